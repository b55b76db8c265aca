// The login prompt on the terminal: a prompt on standard output and one line from standard input,
// on the prompts' serial queue.
#include "ap_auth.h"

#include "zv/err.h"
#include "zv/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace zv {

namespace {

// A descriptor counts as there unless it is plainly not open.
bool Usable(int fd) {
  return fcntl(fd, F_GETFL) != -1 || errno != EBADF;
}

i32 PromptAndRead(i32 kind, ZVAnyArray* line) {
  if (!Usable(0)) return ZVSysErr_NOT_SUPPORTED;
  if (Usable(1) && isatty(0)) {
    const char* prompt = AuthPromptTerminalPrompt(kind);
    if (i32 r = ZVWriteAll(1, prompt, strlen(prompt))) return r;
  } else if (kind == RTApAuthKind_LOGIN_CODE) {
    // The code was mailed to whoever typed the address: it is never taken from a file or pipe.
    return ZVSysErr_NOT_SUPPORTED;
  }
  return AuthPromptReadLineFD(0, line);
}

} // namespace

i32 AuthPromptReadLineFD(int fd, ZVAnyArray* line) {
  u64 begin = line->len;
  // A byte at a time, so that what follows the line stays for the next reader.
  for (;;) {
    u8 byte;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZVSysErrOfErrno(errno);
    if (n == 0 || byte == '\n') break;
    if (byte == '\r') continue;
    u8* slot = (u8*)ZVAnyArrayAlloc(line, 1, &gZVMemGPA, 1);
    if (!slot) return ZVSysErr_NO_MEM;
    *slot = byte;
  }
  const u8* bytes = (const u8*)line->ptr;
  while (line->len > begin && (bytes[line->len - 1] == ' ' || bytes[line->len - 1] == '\t'))
    line->len--;
  return 0;
}

void AuthPromptRunTerminal(void* context) {
  AuthPromptRequest* request = (AuthPromptRequest*)context;
  if (AuthPromptDropUnwanted(request)) return;
  ZVAnyArray line = {};
  i32 error = PromptAndRead(request->kind, &line);
  if (error == 0 && line.len == 0) error = ZVSysErr_CANCELED;
  if (error)
    AuthPromptDeliverResult(request, nullptr, error);
  else
    AuthPromptDeliverText(request, (const u8*)line.ptr, line.len);
  ZVAnyArrayFree(&line, 1, &gZVMemGPA);
}

} // namespace zv
