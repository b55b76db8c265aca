// Starting the dialog helper and reading its answer on the UI loop. The helper gets a fixed
// argument list from an absolute path (never PATH, never a shell), pipes for its standard input
// and output and nothing else of ours. A pidfd tells when it has ended and keeps its pid from
// being reused until it is reaped, so signalling it by that pid is always safe.
#include "dialog_helper+linux.h"

#include "main_queue.h"
#include "rt_panic.h"
#include "runloop.h"
#include "ui_app.h"
#include "zv/array.h"
#include "zv/err.h"
#include "zv/panic.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv {

namespace {

constexpr char kHelperName[] = "zv-dialog-helper";
constexpr u64 kAnswerHeaderSize = 5; // u8 status, u32 length

// One running helper: the request still to write, the answer read so far, and its process.
struct HelperRun {
  pid_t pid;
  int pidfd;
  int requestFd;      // -1 once the request is written, or the helper stopped reading it
  int answerFd;       // -1 once the helper's output has ended
  ZVAnyArray request; // u8
  u64 written;
  ZVAnyArray answer; // u8
  DialogHelperDoneFn done;
  void* context;
};

struct DialogHelpers {
  const char* testPath;
  bool terminateHookAdded;
  ZVAnyArray runs; // HelperRun*
};
DialogHelpers gHelpers;

HelperRun** Runs() {
  return (HelperRun**)gHelpers.runs.ptr;
}

// Next to the running executable, so that an installed runtime finds its own copy; else the one
// this build made.
void HelperPath(char* path, u64 capacity) {
  if (gHelpers.testPath) {
    snprintf(path, capacity, "%s", gHelpers.testPath);
    return;
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    const char* slash = strrchr(exe, '/');
    u64 dirLength = slash ? (u64)(slash + 1 - exe) : 0;
    if (slash && dirLength + sizeof kHelperName <= capacity) {
      memcpy(path, exe, dirLength);
      memcpy(path + dirLength, kHelperName, sizeof kHelperName);
      if (access(path, X_OK) == 0) return;
    }
  }
  snprintf(path, capacity, "%s", ZV_DIALOG_HELPER_BUILD_PATH);
}

void AppendU32(ZVAnyArray* bytes, u32 value) {
  u8 le[4] = {(u8)value, (u8)(value >> 8), (u8)(value >> 16), (u8)(value >> 24)};
  ZVExpect(ZVAnyArrayInsert(bytes, 1, &gZVMemGPA, bytes->len, le, 4));
}

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

void Unwatch(int* fd) {
  if (*fd < 0) return;
  UIAppUnwatchFd(*fd);
  close(*fd);
  *fd = -1;
}

// The answer when it is whole and says OK; anything else is a cancel.
bool ParseAnswer(const ZVAnyArray& answer, const u8** text, u64* length) {
  const u8* bytes = (const u8*)answer.ptr;
  if (answer.len < kAnswerHeaderSize || bytes[0] != 0) return false;
  u64 declared = (u64)bytes[1] | (u64)bytes[2] << 8 | (u64)bytes[3] << 16 | (u64)bytes[4] << 24;
  if (answer.len - kAnswerHeaderSize < declared) return false;
  *text = bytes + kAnswerHeaderSize;
  *length = declared;
  return true;
}

void ReadAnswer(HelperRun* run) {
  while (run->answerFd >= 0) {
    u8 chunk[4096];
    ssize_t n = read(run->answerFd, chunk, sizeof chunk);
    if (n > 0) {
      ZVExpect(ZVAnyArrayInsert(&run->answer, 1, &gZVMemGPA, run->answer.len, chunk, (u64)n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    Unwatch(&run->answerFd); // its end, or an error: nothing more will come
  }
}

void AnswerReady(void* context, u32) {
  ReadAnswer((HelperRun*)context);
}

void WriteRequest(HelperRun* run) {
  while (run->requestFd >= 0 && run->written < run->request.len) {
    ssize_t n = write(run->requestFd, (const u8*)run->request.ptr + run->written,
                      run->request.len - run->written);
    if (n >= 0) {
      run->written += (u64)n;
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      break; // the helper closed its input or died: its end will tell
    }
  }
  // Closing its input tells the helper the request is complete.
  Unwatch(&run->requestFd);
}

void RequestWritable(void* context, u32) {
  WriteRequest((HelperRun*)context);
}

// The helper has ended: what it wrote before is all in the pipe, unless something it started
// still holds its output, so the answer is taken as it stands now.
void HelperEnded(void* context, u32) {
  HelperRun* run = (HelperRun*)context;
  ReadAnswer(run);
  waitpid(run->pid, nullptr, WNOHANG);
  for (u64 i = 0; i < gHelpers.runs.len; i++)
    if (Runs()[i] == run) ZVAnyArrayRemove(&gHelpers.runs, sizeof(HelperRun*), i, 1);
  Unwatch(&run->requestFd);
  Unwatch(&run->answerFd);
  Unwatch(&run->pidfd);
  const u8* text = nullptr;
  u64 length = 0;
  bool ok = ParseAnswer(run->answer, &text, &length);
  run->done(run->context, ok, text, length);
  ZVAnyArrayFree(&run->request, 1, &gZVMemGPA);
  ZVAnyArrayFree(&run->answer, 1, &gZVMemGPA);
  ZVMemFree(&gZVMemGPA, run);
}

// A helper left running would outlive the application with its dialog still up.
void StopHelpersHook(void*) {
  for (u64 i = 0; i < gHelpers.runs.len; i++)
    pidfd_send_signal(Runs()[i]->pidfd, SIGTERM, nullptr, 0);
}

const char* KindArgument(DialogHelperKind kind) {
  switch (kind) {
  case DialogHelperKind_OPEN:
    return "open";
  case DialogHelperKind_SAVE:
    return "save";
  case DialogHelperKind_LOGIN:
    break;
  }
  return "login";
}

// Starts the process with its input from in[0] and its output to out[1]; 0 or errno.
int Spawn(const char* path, DialogHelperKind kind, int in[2], int out[2], pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // It starts with nothing blocked or ignored, whatever this process set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {path, KindArgument(kind), nullptr};
  int r = posix_spawn(pid, path, &actions, &attributes, (char**)argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

i32 Refuse(const char* function, int error) {
  RTPrintf("error: dialog helper %s (in %s)\n", strerrordesc_np(error), function);
  return ZVSysErr_NOT_SUPPORTED;
}

} // namespace

void DialogHelperSetPathForTest(const char* path) {
  gHelpers.testPath = path;
}

i32 DialogHelperStart(DialogHelperKind kind, u64 parentXID, const ZVStr* strings, u32 count,
                      DialogHelperDoneFn done, void* context) {
  ZVExpect(ThreadIsUIThread());
  ZVExpect(count <= kDialogHelperMaxStrings);
  HelperRun* run = (HelperRun*)ZVMemAllocz(&gZVMemGPA, sizeof(HelperRun));
  if (!run) return ZVSysErr_NO_MEM;
  *run = {-1, -1, -1, -1, {}, 0, {}, done, context};
  AppendU32(&run->request, (u32)parentXID);
  for (u32 i = 0; i < count; i++) {
    u32 length = strings[i].len > U32_MAX ? U32_MAX : (u32)strings[i].len;
    AppendU32(&run->request, length);
    if (length)
      ZVExpect(
          ZVAnyArrayInsert(&run->request, 1, &gZVMemGPA, run->request.len, strings[i].ptr, length));
  }
  char path[PATH_MAX];
  HelperPath(path, sizeof path);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  int error = 0;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) error = errno;
  if (!error) error = Spawn(path, kind, in, out, &run->pid);
  if (!error) {
    run->pidfd = pidfd_open(run->pid, 0);
    if (run->pidfd < 0) {
      error = errno;
      kill(run->pid, SIGKILL);
      waitpid(run->pid, nullptr, 0);
    }
  }
  CloseIfOpen(in[0]);
  CloseIfOpen(out[1]);
  if (error) {
    CloseIfOpen(in[1]);
    CloseIfOpen(out[0]);
    ZVAnyArrayFree(&run->request, 1, &gZVMemGPA);
    ZVMemFree(&gZVMemGPA, run);
    return Refuse(__func__, error);
  }
  run->requestFd = in[1];
  run->answerFd = out[0];
  fcntl(run->requestFd, F_SETFL, O_NONBLOCK);
  fcntl(run->answerFd, F_SETFL, O_NONBLOCK);
  if (!gHelpers.terminateHookAdded) {
    UIAppAddWillTerminateHook(StopHelpersHook, nullptr);
    gHelpers.terminateHookAdded = true;
  }
  ZVExpect(
      ZVAnyArrayInsert(&gHelpers.runs, sizeof(HelperRun*), &gZVMemGPA, gHelpers.runs.len, &run, 1));
  ZVExpect(UIAppWatchFd(run->pidfd, SysIOEvent_READ, HelperEnded, run) == 0);
  ZVExpect(UIAppWatchFd(run->answerFd, SysIOEvent_READ, AnswerReady, run) == 0);
  ZVExpect(UIAppWatchFd(run->requestFd, SysIOEvent_WRITE, RequestWritable, run) == 0);
  return 0;
}

} // namespace zv
