// The home directory lookup.
#include "homedir+posix.h"

#include "env.h"
#include "zv/mem.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

namespace zv {

namespace {

// A copy that lives as long as the process.
const char* KeepCopy(const char* path) {
  u64 len = strlen(path);
  char* copy = (char*)ZVMemAlloc(&gZVMemGPA, len + 1, 0);
  if (!copy) return "/tmp";
  memcpy(copy, path, len + 1);
  return copy;
}

const char* ComputeHomeDir() {
  if (const char* home = RTEnvGet("HOME")) return KeepCopy(home);
  char buffer[16384];
  passwd record, *found = nullptr;
  if (getpwuid_r(getuid(), &record, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0])
    return KeepCopy(found->pw_dir);
  return "/tmp";
}

} // namespace

const char* HomeDir(void) {
  static const char* const home = ComputeHomeDir();
  return home;
}

} // namespace zv
