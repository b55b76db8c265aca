// The process's names on Linux: glibc's invocation name and the kernel's command name.
#include "process_name.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace zv {

const char* ProcessInvocationName(void) {
  return program_invocation_short_name;
}

void ProcessCommandName(char* out, u64 capacity) {
  out[0] = 0;
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, out, capacity - 1);
  close(fd);
  out[n > 0 ? n : 0] = 0;
  out[strcspn(out, "\n")] = 0;
}

} // namespace zv
