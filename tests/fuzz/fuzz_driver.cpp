// The fuzzer's driver: runs the fuzzing guest in the environment it needs (a scratch home, keys,
// a private X server), tells how the run ended, and for a failure writes a short call log whose
// replay by the same guest fails the same way.
//
// Usage: zv_fuzz_driver <guest> <out-folder> <seconds> <seed> [--threads N] [--headless]
//                       [--small] [--expect-finding] [--hang-seconds N]
//   --headless        no X server: the guest runs without its user interface, so operations it
//                     never reaches fail no run
//   --small           no lengths beyond 64 KiB (for sanitizers that shadow every mapping)
//   --expect-finding  succeed only on a failure that the replay file reproduces
//   --hang-seconds N  a call that takes longer is a hang (the guest's default: 60)
// A run that hung leaves every thread's stack in <out-folder>/stacks.txt; the driver prints the
// hung thread's.
// Exit status: 0 a clean run (with --expect-finding: a reproduced failure), 1 otherwise, 2 bad
// usage.
#include "thread_stacks.h"
#include "xvfb.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Past the run's own length: start-up, the summary, and the guest's own watchdog, which ends a
// call that has not returned after 60 s once gdb has written the stacks (up to 60 s more).
constexpr double kDeadlineSlackSeconds = 180;
// What minimising may spend.
constexpr int kMinimiseReplays = 60;
constexpr double kMinimiseSeconds = 90;
// Lines of a sanitizer report or a panic shown.
constexpr size_t kReportLines = 20;
constexpr char kSanitizerOptions[] = "allocator_may_return_null=1:max_allocation_size_mb=1024";
constexpr char kLavapipe[] = "/usr/share/vulkan/icd.d/lvp_icd.json";
// The guest's exit status for a call that never returned.
constexpr int kGuestHangStatus = 4;

struct Options {
  std::string guest;
  std::string out;
  unsigned long long seconds = 0;
  unsigned long long seed = 0;
  unsigned threads = 1;
  bool headless = false;
  bool small = false;
  bool expectFinding = false;
  unsigned long long hangSeconds = 0; // 0: the guest's own
};

// What an interrupted driver ends: the guest's process group and the X server.
volatile sig_atomic_t gGuestGroup = 0;
volatile sig_atomic_t gXvfbPid = 0;

void OnInterrupt(int number) {
  if (gGuestGroup > 0) kill(-gGuestGroup, SIGKILL);
  if (gXvfbPid > 0) kill(gXvfbPid, SIGTERM);
  _exit(128 + number);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Shell quoting, for a command line to paste.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- Running a program ----

struct Variable {
  std::string name;
  std::string value;
};

// Every variable the guest's environment names, an empty value for one left unset: a replay
// differs from the run only in naming its log.
std::vector<Variable> GuestVariables(const Options& o, const std::string& display,
                                     const std::string& folder, const std::string& replay) {
  return {
      {"HOME", folder + "/home"},
      {"ZV_FUZZ_OUT", folder},
      {"ZV_FUZZ_SEED", std::to_string(o.seed)},
      {"ZV_FUZZ_SECONDS", std::to_string(o.seconds)},
      {"ZV_FUZZ_THREADS", std::to_string(o.threads)},
      {"ZV_FUZZ_LARGE", o.small ? "0" : ""},
      {"ZV_FUZZ_KEYS", o.out + "/keys"},
      {"ZV_FUZZ_REPLAY", replay},
      {"ZV_FUZZ_HANG_SECONDS", o.hangSeconds ? std::to_string(o.hangSeconds) : ""},
      {"SDL_AUDIODRIVER", "disk"},
      {"SDL_DISKAUDIOFILE", "/dev/null"},
      // Reports go to files of their own: stderr, flooded by the guest's log on purpose, keeps only
      // its start and end.
      {"ASAN_OPTIONS", kSanitizerOptions + (":log_path=" + folder + "/sanitizer")},
      {"TSAN_OPTIONS", kSanitizerOptions + (":log_path=" + folder + "/sanitizer")},
      {"UBSAN_OPTIONS", "print_stacktrace=1"},
      {"LSAN_OPTIONS", "suppressions=" ZV_LSAN_SUPPRESSIONS ":print_suppressions=0"},
      {"VK_ICD_FILENAMES", o.headless ? "" : kLavapipe},
      {"DISPLAY", display},
      {"ZV_DEVELOPMENT_DISABLE_GUI", o.headless ? "1" : ""},
      // A fatal signal goes to the sanitizer, whose report names the fault and where it was.
      {"ZV_DISABLE_CRASH_REPORT", "1"},
  };
}

// The driver's environment with the variables given in place of its own: none of those it
// inherits reaches the guest, so that an exported ZV_FUZZ_REPLAY, say, cannot turn a run into a
// replay.
std::vector<std::string> GuestEnvironment(const std::vector<Variable>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool named = false;
    for (const Variable& v : vars)
      named |= name == v.name;
    if (!named) env.push_back(entry);
  }
  for (const Variable& v : vars)
    if (!v.value.empty()) env.push_back(v.name + "=" + v.value);
  return env;
}

struct Exit {
  int status = 0;      // as waitpid gives it
  bool killed = false; // at the deadline
  double seconds = 0;
};

// What is kept of a program's stderr: its start, and its end, where a sanitizer's report and the
// guest's summary are. A file would stop taking the guest's log at the file size limit the guest
// sets itself, and a report after that would be lost.
constexpr size_t kErrHead = 256 * 1024;
constexpr size_t kErrTail = 1024 * 1024;

struct Capture {
  std::string head;
  std::string tail;
  unsigned long long leftOut = 0;
};

// Reads what the descriptor has; false at its end.
bool Drain(int fd, Capture* c) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    size_t toHead = std::min((size_t)n, kErrHead - c->head.size());
    c->head.append(buffer, toHead);
    c->tail.append(buffer + toHead, (size_t)n - toHead);
    if (c->tail.size() > 2 * kErrTail) {
      size_t cut = c->tail.size() - kErrTail;
      c->leftOut += cut;
      c->tail.erase(0, cut);
    }
  }
}

void WriteCapture(const Capture& c, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << c.head;
  if (c.leftOut) out << "\n[" << c.leftOut << " bytes left out]\n";
  out << c.tail;
}

// Runs argv in dir with the environment, its stdout in outPath and what is kept of its stderr in
// errPath, in a process group of its own so that whatever it starts ends with it; at the deadline
// (seconds from now) writes every thread's stack of the program to dir/stacks.txt and kills the
// group. False when it cannot start.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::string& dir, const std::string& outPath, const std::string& errPath,
         double deadline, Exit* exit) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv)
    args.push_back((char*)a.c_str());
  args.push_back(nullptr);
  for (const std::string& v : env)
    vars.push_back((char*)v.c_str());
  vars.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  double start = Now();
  pid_t pid = -1;
  int r = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err[1]);
  if (r != 0) {
    close(err[0]);
    fprintf(stderr, "fuzz: cannot start %s: %s\n", argv[0].c_str(), strerror(r));
    return false;
  }
  gGuestGroup = pid;
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  Capture capture;
  bool open = true;
  *exit = Exit{};
  // Waited for without reaping it: while it is a zombie its group id cannot be reused, so the
  // group can be ended after it.
  siginfo_t info;
  for (;;) {
    struct pollfd readable = {err[0], POLLIN, 0};
    if (open && poll(&readable, 1, 20) > 0) open = Drain(err[0], &capture);
    if (!open) usleep(20000);
    info.si_pid = 0;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
    if (info.si_pid == pid) break;
    if (!exit->killed && Now() - start > deadline) {
      WriteThreadStacksFile(pid, dir + "/stacks.txt");
      kill(-pid, SIGKILL);
      exit->killed = true;
    }
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &exit->status, 0);
  gGuestGroup = 0;
  exit->seconds = Now() - start;
  // The rest of it; a process of another group that still holds the pipe is not waited for.
  for (double end = Now() + 2; open && Now() < end;) {
    struct pollfd readable = {err[0], POLLIN, 0};
    if (poll(&readable, 1, 20) > 0) open = Drain(err[0], &capture);
  }
  close(err[0]);
  WriteCapture(capture, errPath);
  return true;
}

bool MakeKeys(const std::string& keys) {
  std::vector<std::string> env = GuestEnvironment({});
  Exit made, derived;
  return Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
              "private.pem"},
             env, keys, "/dev/null", keys + "/openssl.txt", 60, &made) &&
         made.status == 0 && !made.killed &&
         Run({"openssl", "pkey", "-in", "private.pem", "-pubout", "-out", "public.pem"}, env, keys,
             "/dev/null", keys + "/openssl-public.txt", 60, &derived) &&
         derived.status == 0 && !derived.killed;
}

// ---- How a run ended ----

enum EndKind {
  End_CLEAN,
  End_UNREACHED, // an operation was never reached
  End_SET_UP,    // the guest could not set up its run
  End_FAILURE,
};

struct End {
  EndKind kind = End_FAILURE;
  std::string failure;  // what a replay has to fail with to fail the same way
  std::string report;   // what is shown
  int thread = -1;      // the fuzzing thread a finding names
  pid_t hungThread = 0; // the OS thread of a call that never returned, as gdb names it: "LWP n"
};

// Addresses differ from run to run.
std::string MaskAddresses(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] == 'x') {
      out += 'x';
      i++;
      while (i + 1 < text.size() && isxdigit((unsigned char)text[i + 1]))
        i++;
    }
  }
  return out;
}

// Counts and returned values differ when calls before the failing one are left out.
std::string MaskNumbers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (!isdigit((unsigned char)text[i]))
      out += text[i];
    else if (i == 0 || !isdigit((unsigned char)text[i - 1]))
      out += '#';
  }
  return out;
}

// The kind of error a sanitizer's report line names: "AddressSanitizer: SEGV" from
// "==1==ERROR: AddressSanitizer: SEGV on unknown address 0x... (pc ...)".
bool SanitizerKind(const std::string& line, std::string* kind) {
  for (const char* prefix : {"ERROR: ", "WARNING: "}) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + strlen(prefix));
    size_t name = rest.find("Sanitizer: ");
    if (name == std::string::npos || rest.find(' ') < name) continue;
    std::string what = rest.substr(name + strlen("Sanitizer: "));
    what = what.substr(0, std::min(what.find(" on "), what.find(" (")));
    *kind = rest.substr(0, name + strlen("Sanitizer")) + ": " + MaskAddresses(what);
    return true;
  }
  // Undefined behaviour: "file:line:column: runtime error: message", where the line may begin
  // with the end of a log line that had no newline.
  size_t at = line.find(": runtime error: ");
  if (at == std::string::npos) return false;
  size_t place = line.rfind(' ', at);
  place = place == std::string::npos ? 0 : place + 1;
  *kind = "UndefinedBehaviorSanitizer: " + line.substr(place, at - place) +
          MaskNumbers(MaskAddresses(line.substr(at)));
  return true;
}

std::string Lines(const std::vector<std::string>& lines, size_t from, size_t count) {
  std::string text;
  for (size_t i = from; i < lines.size() && i < from + count; i++)
    text += lines[i] + "\n";
  return text;
}

// A finding's first line, "thread N: what" or, for a call that never returned,
// "thread N (LWP n): what" from a run, or "replay: what" from a replay.
void ReadFinding(const std::string& line, End* end) {
  std::string what = line;
  if (StartsWith(what, "thread ")) {
    end->thread = atoi(what.c_str() + strlen("thread "));
    size_t lwp = what.find(" (LWP ");
    if (lwp < what.find(": ")) end->hungThread = atoi(what.c_str() + lwp + strlen(" (LWP "));
    what = what.substr(std::min(what.size(), what.find(": ") + 2));
  } else if (StartsWith(what, "replay: ")) {
    what = what.substr(strlen("replay: "));
  }
  end->failure = "finding: " + MaskNumbers(what);
  end->report = "fuzz: finding: " + line + "\n";
}

// The sanitizers' reports of the run in folder (each in a file of its own), then its stderr.
std::vector<std::string> ReportLines(const std::string& folder) {
  std::vector<std::string> lines;
  glob_t found = {};
  if (glob((folder + "/sanitizer.*").c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; i++)
      for (std::string& line : ReadLines(found.gl_pathv[i]))
        lines.push_back(std::move(line));
  globfree(&found);
  for (std::string& line : ReadLines(folder + "/stderr.txt"))
    lines.push_back(std::move(line));
  return lines;
}

End Classify(const std::string& folder, const Exit& exit) {
  End end;
  std::vector<std::string> finding = ReadLines(folder + "/finding.txt");
  std::vector<std::string> err = ReportLines(folder);
  if (exit.killed) {
    end.failure = "hang";
    end.report =
        "fuzz: the guest had not ended after " + std::to_string((int)exit.seconds) + " s: killed\n";
    return end;
  }
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) {
    end.kind = End_CLEAN;
    return end;
  }
  if (!finding.empty() && !finding[0].empty()) {
    ReadFinding(finding[0], &end);
    return end;
  }
  for (size_t i = 0; i < err.size(); i++) {
    if (SanitizerKind(err[i], &end.failure)) {
      end.report = Lines(err, i, kReportLines);
      return end;
    }
    if (StartsWith(err[i], "Runtime panic: ")) {
      end.failure = MaskAddresses(err[i]);
      end.report = Lines(err, i, kReportLines);
      return end;
    }
  }
  if (WIFSIGNALED(exit.status)) {
    int number = WTERMSIG(exit.status);
    end.failure = "signal " + std::to_string(number);
    end.report = "fuzz: the guest died of signal " + std::to_string(number) + " (" +
                 strsignal(number) + ")\n";
    return end;
  }
  int status = WEXITSTATUS(exit.status);
  if (status == 2) end.kind = End_UNREACHED;
  if (status == 3) end.kind = End_SET_UP;
  end.failure = "exit status " + std::to_string(status);
  end.report = "fuzz: the guest exited with status " + std::to_string(status) + "\n";
  return end;
}

// ---- The stacks of a hang ----

// gdb's lines for the thread "LWP n": its header, then its frames up to a blank line or one of
// gdb's notes in brackets ("[Inferior 1 (process n) detached]").
std::vector<std::string> ThreadStack(const std::vector<std::string>& stacks, pid_t thread) {
  std::string name = "(LWP " + std::to_string(thread) + ")";
  std::vector<std::string> block;
  bool in = false;
  for (const std::string& line : stacks) {
    if (StartsWith(line, "Thread "))
      in = line.find(name) != std::string::npos;
    else if (line.empty() || StartsWith(line, "["))
      in = false;
    if (in) block.push_back(line);
  }
  return block;
}

// What a hang left in the run's folder: the hung thread's stack when the finding names it, else
// all that gdb wrote (every thread's stack, or why there is none).
void PrintStacks(const std::string& folder, pid_t hungThread) {
  std::string path = folder + "/stacks.txt";
  std::vector<std::string> stacks = ReadLines(path);
  if (stacks.empty()) {
    printf("fuzz: no stacks in %s\n", path.c_str());
    return;
  }
  std::vector<std::string> shown = ThreadStack(stacks, hungThread);
  if (!shown.empty()) {
    printf("fuzz: the hung thread's stack (every thread's in %s):\n", path.c_str());
  } else {
    printf("fuzz: every thread's stack (from %s):\n", path.c_str());
    shown = stacks;
  }
  for (const std::string& line : shown)
    printf("  %s\n", line.c_str());
}

// ---- Replaying and minimising ----

struct CallLog {
  std::string header; // "peers a b c": the ports a replay binds again
  std::vector<std::string> calls;
};

CallLog ReadCallLog(const std::string& path) {
  CallLog log;
  for (const std::string& line : ReadLines(path)) {
    if (StartsWith(line, "peers ") && log.header.empty() && log.calls.empty())
      log.header = line;
    else if (!line.empty())
      log.calls.push_back(line);
  }
  return log;
}

void WriteCallLog(const CallLog& log, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  if (!log.header.empty()) out << log.header << "\n";
  for (const std::string& call : log.calls)
    out << call << "\n";
}

struct Replayer {
  const Options* options;
  std::string display;
  std::string failure; // the failure a replay has to end with
  std::string folder;  // each replay's scratch folder, made afresh
  int replays = 0;
};

// Whether the guest, replaying the log at path, fails the same way.
bool Reproduces(Replayer* r, const std::string& path) {
  std::error_code ignored;
  fs::remove_all(r->folder, ignored);
  fs::create_directories(r->folder + "/home", ignored);
  const Options& o = *r->options;
  Exit exit;
  r->replays++;
  if (!Run({o.guest}, GuestEnvironment(GuestVariables(o, r->display, r->folder, path)), r->folder,
           r->folder + "/stdout.txt", r->folder + "/stderr.txt",
           (double)o.seconds + kDeadlineSlackSeconds, &exit))
    return false;
  End end = Classify(r->folder, exit);
  return end.kind == End_FAILURE && end.failure == r->failure;
}

bool ReproducesLog(Replayer* r, const CallLog& log, const std::string& path) {
  WriteCallLog(log, path);
  return Reproduces(r, path);
}

// Leaves out calls while the replay still fails the same way: chunks of the calls before the
// failing one (the last), halves first, then quarters and so on down to single calls, until every
// size was tried or the replays or the time allowed are spent.
CallLog Minimise(Replayer* r, const CallLog& full, const std::string& candidate) {
  CallLog best = full;
  if (best.calls.size() < 2) return best;
  double deadline = Now() + kMinimiseSeconds;
  auto spent = [&] { return r->replays >= kMinimiseReplays || Now() > deadline; };
  std::string failing = best.calls.back();
  std::vector<std::string> before(best.calls.begin(), best.calls.end() - 1);
  for (size_t chunk = before.size(); chunk > 0 && !before.empty() && !spent();) {
    for (size_t start = 0; start < before.size() && !spent();) {
      CallLog trial = best;
      trial.calls.assign(before.begin(), before.begin() + (long)start);
      size_t end = std::min(before.size(), start + chunk);
      trial.calls.insert(trial.calls.end(), before.begin() + (long)end, before.end());
      trial.calls.push_back(failing);
      if (ReproducesLog(r, trial, candidate)) {
        best = trial;
        before.assign(trial.calls.begin(), trial.calls.end() - 1);
      } else {
        start = end;
      }
    }
    chunk = chunk == 1 ? 0 : (chunk + 1) / 2;
  }
  return best;
}

// The call logs the failure may have come from: the named thread's, else every thread's.
std::vector<std::string> CandidateLogs(const Options& o, int thread) {
  std::vector<std::string> logs;
  for (unsigned i = 0; i < o.threads; i++) {
    std::string path = o.out + "/calls." + std::to_string(i) + ".log";
    if ((thread < 0 || (unsigned)thread == i) && fs::exists(path)) logs.push_back(path);
  }
  return logs;
}

void PrintReplayCommand(const Options& o, const std::string& log) {
  std::string folder = o.out + "/replay-run";
  std::string command = "rm -rf " + Quoted(folder) + " && mkdir -p " + Quoted(folder + "/home") +
                        " && cd " + Quoted(folder) + " && env";
  for (const Variable& v : GuestVariables(o, "", folder, log))
    if (!v.value.empty()) command += " " + v.name + "=" + Quoted(v.value);
  command += " " + Quoted(o.guest) + " > stdout.txt";
  printf("fuzz: replay it with: %s\n", command.c_str());
  if (!o.headless) printf("fuzz: (on the X display that DISPLAY names)\n");
}

// Finds the log that reproduces the failure, minimises it and writes it as replay.log. True when
// the written file reproduces the failure.
bool MakeReplayFile(const Options& o, const std::string& display, const End& end) {
  Replayer r{&o, display, end.failure, o.out + "/replay-run"};
  std::string candidate = o.out + "/candidate.log";
  std::vector<std::string> logs = CandidateLogs(o, end.thread);
  if (logs.empty()) {
    printf("fuzz: no call log to replay: the guest failed before it logged\n");
    return false;
  }
  CallLog full;
  bool reproduced = false;
  for (const std::string& path : logs) {
    full = ReadCallLog(path);
    if (Reproduces(&r, path)) {
      printf("fuzz: %s (%zu calls) reproduces it\n", path.c_str(), full.calls.size());
      reproduced = true;
      break;
    }
  }
  if (!reproduced) {
    printf("fuzz: not reproduced by a replay; the call logs stay in %s\n", o.out.c_str());
    return false;
  }
  double start = Now();
  int before = r.replays;
  CallLog small = Minimise(&r, full, candidate);
  printf("fuzz: minimised %zu calls to %zu in %d replays, %.0f s\n", full.calls.size(),
         small.calls.size(), r.replays - before, Now() - start);
  std::string path = o.out + "/replay.log";
  WriteCallLog(small, path);
  fs::remove(candidate);
  bool confirmed = Reproduces(&r, path);
  printf("fuzz: replay file %s (%zu calls)%s\n", path.c_str(), small.calls.size(),
         confirmed ? "" : ": its last replay did not reproduce the failure");
  PrintReplayCommand(o, path);
  return confirmed;
}

// ---- The run ----

// The guest's per-operation table from its stderr.
std::vector<std::string> Summary(const std::vector<std::string>& err) {
  std::vector<std::string> table;
  bool in = false;
  for (const std::string& line : err) {
    in |= StartsWith(line, "operation ");
    if (in) table.push_back(line);
    if (in && StartsWith(line, "calls: ")) break;
  }
  return table;
}

// Removes what an earlier run into the same folder left, and nothing else.
void ClearOut(const std::string& out) {
  std::error_code ignored;
  for (const char* name : {"home", "keys", "replay-run", "finding.txt", "summary.txt", "stdout.txt",
                           "stderr.txt", "replay.log", "candidate.log", "stacks.txt"})
    fs::remove_all(out + "/" + name, ignored);
  for (unsigned i = 0; i < 64; i++)
    fs::remove(out + "/calls." + std::to_string(i) + ".log", ignored);
  glob_t found = {};
  if (glob((out + "/sanitizer.*").c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; i++)
      fs::remove(found.gl_pathv[i], ignored);
  globfree(&found);
}

int Drive(const Options& o, const std::string& display) {
  fs::create_directories(o.out + "/home");
  Exit exit;
  // A run goes on for up to twice its seconds while an operation has not been reached.
  if (!Run({o.guest}, GuestEnvironment(GuestVariables(o, display, o.out, "")), o.out,
           o.out + "/stdout.txt", o.out + "/stderr.txt",
           2.0 * (double)o.seconds + kDeadlineSlackSeconds, &exit))
    return 1;
  printf("fuzz: the guest ended after %.1f s\n", exit.seconds);
  std::vector<std::string> err = ReadLines(o.out + "/stderr.txt");
  std::vector<std::string> summary = Summary(err);
  for (const std::string& line : summary)
    printf("%s\n", line.c_str());
  End end = Classify(o.out, exit);
  switch (end.kind) {
  case End_CLEAN:
    printf("fuzz: clean\n");
    return o.expectFinding ? 1 : 0;
  case End_UNREACHED:
    for (const std::string& line : summary)
      if (line.find("NEVER REACHED") != std::string::npos)
        printf("fuzz: never reached: %s\n", line.substr(0, line.find(' ')).c_str());
    // Without a user interface the window operations cannot be reached.
    if (!o.headless) return 1;
    printf("fuzz: clean (headless)\n");
    return o.expectFinding ? 1 : 0;
  case End_SET_UP:
    printf("fuzz: the guest could not set up its run:\n%s", Lines(err, 0, kReportLines).c_str());
    return 1;
  case End_FAILURE:
    break;
  }
  printf("%s", end.report.c_str());
  if (exit.killed || end.hungThread ||
      (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == kGuestHangStatus))
    PrintStacks(o.out, end.hungThread);
  fflush(stdout);
  bool reproduced = MakeReplayFile(o, display, end);
  return o.expectFinding && reproduced ? 0 : 1;
}

bool ParseNumber(const char* text, unsigned long long* out) {
  char* end = nullptr;
  *out = strtoull(text, &end, 10);
  return *text && !*end;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 5) return false;
  o->guest = fs::absolute(argv[1]).string();
  o->out = fs::absolute(argv[2]).string();
  if (!ParseNumber(argv[3], &o->seconds) || !ParseNumber(argv[4], &o->seed)) return false;
  for (int i = 5; i < argc; i++) {
    unsigned long long threads = 0, hang = 0;
    if (!strcmp(argv[i], "--headless"))
      o->headless = true;
    else if (!strcmp(argv[i], "--small"))
      o->small = true;
    else if (!strcmp(argv[i], "--expect-finding"))
      o->expectFinding = true;
    else if (!strcmp(argv[i], "--hang-seconds") && i + 1 < argc && ParseNumber(argv[++i], &hang) &&
             hang >= 1)
      o->hangSeconds = hang;
    else if (!strcmp(argv[i], "--threads") && i + 1 < argc && ParseNumber(argv[++i], &threads) &&
             threads >= 1 && threads <= 8)
      o->threads = (unsigned)threads;
    else
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr, "usage: zv_fuzz_driver <guest> <out-folder> <seconds> <seed> [--threads N] "
                    "[--headless] [--small] [--expect-finding] [--hang-seconds N]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("fuzz: seed %llu\n", o.seed);
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  signal(SIGHUP, OnInterrupt);
  std::error_code error;
  fs::create_directories(o.out, error);
  ClearOut(o.out);
  fs::create_directories(o.out + "/keys", error);
  if (error || !MakeKeys(o.out + "/keys")) {
    fprintf(stderr, "fuzz: cannot make the keys in %s/keys\n", o.out.c_str());
    return 1;
  }
  XvfbServer xvfb;
  if (!o.headless) {
    xvfb = XvfbStart("1024x768x24");
    gXvfbPid = xvfb.pid;
    if (xvfb.display.empty()) {
      fprintf(stderr, "fuzz: Xvfb did not start\n");
      XvfbStop(&xvfb);
      return 1;
    }
  }
  int status = Drive(o, xvfb.display);
  gXvfbPid = 0;
  XvfbStop(&xvfb);
  return status;
}
