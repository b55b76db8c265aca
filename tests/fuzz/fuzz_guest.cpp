// The system-call fuzzer: a guest that makes random calls with hostile arguments on handles of
// every type it can make, checks each result, and logs each call before making it so that a run
// that dies can be replayed. Set by the environment:
//   ZV_FUZZ_OUT      folder for the call logs and the summary (required)
//   ZV_FUZZ_SEED     the seed (default 1)
//   ZV_FUZZ_SECONDS  how long to run (default 10); with the user interface up to twice that
//                    while an operation has not reached its handler yet
//   ZV_FUZZ_THREADS  fuzzing threads, moving handles between them (default 1)
//   ZV_FUZZ_LARGE    0: no lengths beyond 64 KiB (for sanitizers that shadow every mapping)
//   ZV_FUZZ_KEYS     folder with public.pem and private.pem for the asymmetric calls
//   ZV_FUZZ_REPLAY   a call log to replay instead of fuzzing
//   ZV_FUZZ_HANG_SECONDS  how long a call may take before it counts as a hang (default 60)
// Exit status: 0 clean; 1 a finding (described on stderr); 2 an operation never reached;
// 3 set-up failed; 4 a call that never returned (every thread's stack in stacks.txt).
#include "call.h"
#include "fuzz_gen.h"
#include "fuzz_peers+posix.h"
#include "fuzz_rows.h"
#include "fuzz_run.h"
#include "thread_stacks.h"
#include "zv/err.h"
#include "zv/guest.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr u32 kMaxThreads = 8;

struct Config {
  std::string out;
  u64 seed = 1;
  u64 seconds = 10;
  u32 threads = 1;
  bool large = true;
  std::string replay;
  // A call taking longer is a hang; the window and file-panel calls wait for the UI.
  u64 hangSeconds = 60;
};

Config gConfig;
FuzzShared gShared;
FuzzThread gThreads[kMaxThreads];
std::atomic<u64> gCallStart[kMaxThreads];   // monotonic ns of the call in progress, 0 none
std::atomic<pid_t> gThreadIds[kMaxThreads]; // each fuzzing thread's, as gdb names it ("LWP n")
std::atomic<bool> gFinding{false};
std::atomic<bool> gLoopsOver{false};  // the main thread's loop has ended: no more messages
u64 gStart, gDeadline, gLastDeadline; // monotonic ns: the run's start, end, and latest end

u64 EnvU64(const char* name, u64 fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reports on stderr and in the output folder, once.
void Report(const std::string& text) {
  if (gFinding.exchange(true)) return;
  std::string line = "fuzz: finding: " + text + "\n";
  (void)!write(2, line.data(), line.size());
  std::ofstream(gConfig.out + "/finding.txt") << text << "\n";
}

[[noreturn]] void ExitProcess(i32 status) {
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, (u64)status, 0, 0, 0, 0, 0);
  _exit(status);
}

// Calls that never return end the run: the watchdog reports the call in progress, naming its
// thread as gdb does, and leaves every thread's stack in the output folder.
void Watchdog() {
  for (;;) {
    sleep(1);
    for (u32 i = 0; i < kMaxThreads; i++) {
      u64 start = gCallStart[i].load();
      if (start && FuzzNowNs() - start > gConfig.hangSeconds * 1000000000) {
        Report("thread " + std::to_string(i) + " (LWP " + std::to_string(gThreadIds[i].load()) +
               "): a call has not returned after " + std::to_string(gConfig.hangSeconds) +
               " s (the last line of its log)");
        WriteThreadStacksFile(getpid(), gConfig.out + "/stacks.txt");
        _exit(4);
      }
    }
  }
}

// Operations that make slow or costly things (windows, panels, threads, connections) run a
// bounded number of times per run, and once more in a run that goes on past its time.
constexpr struct {
  u32 op, budget;
} kBudgets[] = {
    {ZVSysOp_ThreadWindowCreate, 4},
    {ZVSysOp_WindowFilePanelCreate, 2},
    {ZVSysOp_ThreadStart, 64},
    {ZVSysOp_AudioOutputInit, 2},
    {ZVSysOp_NetSessionOpen, 24},
    {ZVSysOp_NetTransportOpen, 200},
    {ZVSysOp_ThreadNetConnect, 100},
    {ZVSysOp_WindowCreateTexture, 100},
    {ZVSysOp_WindowCreateTextureFromData, 100},
};
void RefillBudgets() {
  for (const auto& b : kBudgets)
    gShared.budgetLeft[b.op] = b.budget;
}
void SetBudgets() {
  for (auto& b : gShared.budgetLeft)
    b = ~0u;
  RefillBudgets();
}

// True when every operation of the list has reached its handler, but the entry, which runs
// before any check.
bool EveryOperationReached() {
  for (const FuzzRow& row : kFuzzRows)
    if (row.op != ZVSysOp_ThreadEnterMain && gShared.perOp[row.op].reached.load() == 0)
      return false;
  return true;
}

// Whether the fuzzing loops go on: for the run's time, then, while an operation has not reached
// its handler, up to twice that, with the costly operations' budgets once more and half the calls
// aimed at the operations not reached. How many calls a run makes depends on the machine: a loaded
// one may not have reached an operation whose handle comes from a costly call, or went away, in
// the run's own time. Without the user interface the
// window operations are never reached: no time is added.
bool KeepGoing() {
  u64 now = FuzzNowNs();
  if (now < gDeadline) return true;
  if (now >= gLastDeadline || EveryOperationReached()) return false;
  static std::once_flag refilled;
  std::call_once(refilled, [] {
    RefillBudgets();
    gShared.overtime = true;
  });
  return true;
}

void ThreadInit(FuzzThread* t, u32 index, u64 seed) {
  t->index = index;
  gThreadIds[index] = gettid();
  t->rng.seed(seed * 0x9E3779B97F4A7C15ull + index);
  t->shared = &gShared;
  t->logFd = -1;
  if (!FuzzMemoryInit(&t->memory, gConfig.large ? (64ull << 30) : 0)) ExitProcess(3);
  // A handle to the thread itself that cannot end it: the exit calls reach their handlers on it.
  Call(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, ZVSysRight_READ | ZVSysRight_WRITE, 0);
  FuzzRefreshHandles(t);
  // Whatever the thread starts with stays: the loop needs a handle of each shared object.
  for (const FuzzHandle& h : t->live)
    t->anchors.insert(h.id);
  std::lock_guard<std::mutex> lock(gShared.lock);
  if (const FuzzHandle* self = FuzzFindHandle(t, ZVSysHandle_SELF_THREAD))
    gShared.fuzzThreads.insert(self->objectId);
}

// The log starts with the peers' ports, which a replay binds again.
void OpenLog(FuzzThread* t) {
  std::string path = gConfig.out + "/calls." + std::to_string(t->index) + ".log";
  t->logFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::string header = "peers " + std::to_string(gShared.streamPort) + " " +
                       std::to_string(gShared.datagramPort) + " " +
                       std::to_string(gShared.silentPort) + "\n";
  (void)!write(t->logFd, header.data(), header.size());
}

// The ports of the log's peers, or none.
FuzzPeers LoggedPeers(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  unsigned stream = 0, datagram = 0, silent = 0;
  if (in >> word && word == "peers") in >> stream >> datagram >> silent;
  return FuzzPeers{(u16)stream, (u16)datagram, (u16)silent};
}

// The objects every run starts from, made the same way in a replay: a channel pair, a pipe pair,
// an open file, a directory list and a transport with its stream; with a window, text plans (one
// laid out) and a texture.
void MakeStartObjects(FuzzThread* t) {
  u32 second = 0;
  i64 channel = Call(0, ZVSysOp_ChannelCreate, 8, 4, 64, (u64)(uintptr_t)&second, 0);
  u64 ends = 0;
  Call(0, ZVSysOp_StreamOpenPipePair, (u64)(uintptr_t)&ends, 0, 0);
  FuzzRefreshHandles(t);
  const FuzzHandle* root = FuzzPickHandle(t, ZVSysObjectType_File);
  if (root) {
    const char name[] = "f0";
    Call(root->id, ZVSysOp_FileOpen, (u64)(uintptr_t)name, 2,
         ZVSysFileOpenFlag_READ | ZVSysFileOpenFlag_WRITE | ZVSysFileOpenFlag_CREATE |
             (0600 << ZVSysFileOpenFlag_MODE_SHIFT));
    Call(root->id, ZVSysOp_FileListOpen, 0, 0, 0);
  }
  // Ids, not records: a refresh replaces the records.
  const FuzzHandle* windowHandle = FuzzPickHandle(t, ZVSysObjectType_Window);
  if (windowHandle) {
    u32 window = windowHandle->id;
    const char text[] = "The quick brown fox\njumps over the lazy dog.";
    i64 plan = Call(window, ZVSysOp_WindowTextplanCreate, (u64)(uintptr_t)text, sizeof text - 1, 0,
                    16, 400, 0);
    Call(window, ZVSysOp_WindowTextplanCreate, (u64)(uintptr_t)text, 5, 0, 12, 700, 0);
    if (plan > 0 && Call((u32)plan, ZVSysOp_TextplanLayout, 0, 200, 100) == 0) {
      FuzzRefreshHandles(t);
      if (const FuzzHandle* h = FuzzFindHandle(t, (u32)plan))
        gShared.laidOutPlans.insert(h->objectId);
    }
    // The renderer may still be setting up: until then textures are AGAIN.
    constexpr u32 kRgba8 = 1;
    for (int i = 0;
         i < 200 && Call(window, ZVSysOp_WindowCreateTexture, kRgba8, 16, 16, 0) == ZVSysErr_AGAIN;
         i++)
      usleep(50000);
  }
  // A transport to the stream peer, with its stream.
  if (const FuzzHandle* net = FuzzPickHandle(t, ZVSysObjectType_Net)) {
    std::string address = "tcp:127.0.0.1:" + std::to_string(gShared.streamPort);
    ZVSysNetTransportOptions options = {};
    i64 transport = Call(net->id, ZVSysOp_NetTransportOpen, (u64)(uintptr_t)address.data(),
                         address.size(), (u64)(uintptr_t)&options, sizeof options);
    if (transport > 0)
      Call((u32)transport, ZVSysOp_NetTransportOpenStream,
           ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE);
  }
  FuzzRefreshHandles(t);
  for (u32 id : {(u32)channel, second})
    if (const FuzzHandle* h = FuzzFindHandle(t, id)) gShared.channelEntrySize[h->objectId] = 8;
}

void Loop(FuzzThread* t) {
  FuzzCall call;
  std::string finding;
  while (!gFinding.load() && KeepGoing()) {
    // Too many handles: close some, so that descriptors and memory last the run.
    if (t->live.size() > 200) {
      for (const FuzzHandle& h : std::vector<FuzzHandle>(t->live))
        if (!FuzzKeeps(t, h) && t->rng() % 2) Call(h.id, ZVSysOp_HandleClose);
      FuzzRefreshHandles(t);
    }
    if (!FuzzGenerate(t, &call)) continue;
    gCallStart[t->index] = FuzzNowNs();
    FuzzOutcome outcome = FuzzRunCall(t, call, &finding);
    gCallStart[t->index] = 0;
    if (outcome == FuzzOutcome_FINDING)
      Report("thread " + std::to_string(t->index) + ": " + finding);
  }
}

// Empties the thread's inbox and closes every handle but its own. A thread's teardown would do
// the same after it ends, while the main thread may already be ending the process, whose exit
// hooks must not meet a transport still closing.
void Quiesce(FuzzThread* t) {
  alignas(8) u8 data[4096];
  u32 ids[64];
  for (;;) {
    u32 length = sizeof data, count = 64;
    if (Call(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)data, (u64)(uintptr_t)&length,
             (u64)(uintptr_t)ids, (u64)(uintptr_t)&count) != 0)
      break;
  }
  FuzzRefreshHandles(t);
  for (const FuzzHandle& h : std::vector<FuzzHandle>(t->live))
    if (h.id != ZVSysHandle_SELF_THREAD) Call(h.id, ZVSysOp_HandleClose);
}

// A fuzzing thread besides the main one: its handles came with it.
u64 Worker(u64 index, u64) {
  FuzzThread* t = &gThreads[index];
  ThreadInit(t, (u32)index, gConfig.seed);
  OpenLog(t);
  Loop(t);
  while (!gLoopsOver.load())
    usleep(1000);
  Quiesce(t);
  return 0;
}

// Starts the other fuzzing threads, each with duplicates of the main thread's shared handles.
void StartWorkers(FuzzThread* main) {
  for (u32 i = 1; i < gConfig.threads; i++) {
    std::vector<u32> moved;
    for (u16 type : {ZVSysObjectType_Clock, ZVSysObjectType_File, ZVSysObjectType_Net,
                     ZVSysObjectType_Audio, ZVSysObjectType_Hid, ZVSysObjectType_Gui,
                     ZVSysObjectType_Window, ZVSysObjectType_Channel, ZVSysObjectType_Stream}) {
      const FuzzHandle* h = FuzzPickHandle(main, type);
      if (!h) continue;
      i64 dup = Call(h->id, ZVSysOp_HandleDuplicate, ~0ull, 0);
      if (dup > 0) moved.push_back((u32)dup);
    }
    ZVSysThreadConfig config = {};
    config.entry = (u64)(uintptr_t)Worker;
    config.first = i;
    config.rights = -1;
    config.transferHandles = (u64)(uintptr_t)moved.data();
    config.transferCount = (u32)moved.size();
    i64 worker = Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config);
    if (worker < 0) ExitProcess(3);
    FuzzRefreshHandles(main);
    main->anchors.insert((u32)worker);
    std::lock_guard<std::mutex> lock(gShared.lock);
    if (const FuzzHandle* h = FuzzFindHandle(main, (u32)worker))
      gShared.fuzzThreads.insert(h->objectId);
  }
}

// Waits for the end of every thread the main thread holds a handle to: the workers, and the
// children the loop started.
void AwaitThreads(FuzzThread* main) {
  gLoopsOver = true;
  FuzzRefreshHandles(main);
  u32 self = FuzzFindHandle(main, ZVSysHandle_SELF_THREAD)->objectId;
  for (const FuzzHandle& h : std::vector<FuzzHandle>(main->live))
    if (h.type == ZVSysObjectType_Thread && h.objectId != self)
      while (Call(h.id, ZVSysOp_ThreadExitStatus) == ZVSysErr_SHOULD_WAIT)
        usleep(10000);
  // A thread's status comes before its teardown, which closes what its table and its unread
  // messages still hold (transports among them): no guest call tells when that is done, so the
  // end waits a moment for it.
  sleep(2);
}

// Replays a call log on the main thread: calls that would break a contract in the state the
// replay reached (a handle a removed call would have made) are left out.
void Replay(FuzzThread* t) {
  std::string path = gConfig.out + "/replayed.log";
  t->logFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::ifstream in(gConfig.replay);
  std::string line, finding;
  u64 made = 0, skipped = 0;
  FuzzCall call;
  while (std::getline(in, line) && !gFinding.load()) {
    if (!FuzzCallParse(line, &call)) {
      if (line.rfind("peers ", 0) != 0) fprintf(stderr, "fuzz: not a call: %.120s\n", line.c_str());
      continue;
    }
    if (FuzzBreaksContract(t, call) || FuzzEndsALoop(t, call)) {
      skipped++;
      continue;
    }
    gCallStart[0] = FuzzNowNs();
    FuzzOutcome outcome = FuzzRunCall(t, call, &finding);
    gCallStart[0] = 0;
    made++;
    if (outcome == FuzzOutcome_FINDING) Report("replay: " + finding);
  }
  fprintf(stderr, "fuzz: replayed %llu calls, left out %llu\n", (unsigned long long)made,
          (unsigned long long)skipped);
}

// Per operation: calls that reached the handler, those that succeeded, and the mean time of a call.
// False when an operation of the list was never reached.
bool Summarise(u64 loopsEnd) {
  std::string text;
  u64 total = 0;
  char line[160];
  for (const FuzzRow& row : kFuzzRows) {
    const FuzzCounters& c = gShared.perOp[row.op];
    total += c.reached;
    bool entry = row.op == ZVSysOp_ThreadEnterMain;
    snprintf(line, sizeof line, "%-30s %3u %9llu %9llu %9.3f%s\n", kFuzzOps[row.op].name, row.op,
             (unsigned long long)c.reached.load(), (unsigned long long)c.ok.load(),
             c.reached ? (double)c.ns.load() / (double)c.reached.load() / 1e6 : 0.0,
             entry            ? "  (runs before any check: contract child only)"
             : c.reached == 0 ? "  NEVER REACHED"
                              : "");
    text += line;
  }
  snprintf(line, sizeof line, "%-30s     %9llu\n", "(not in the list)",
           (unsigned long long)gShared.unlisted.load());
  text += line;
  double seconds = (double)(loopsEnd - gStart) / 1e9;
  snprintf(line, sizeof line, "calls: %llu in %.0f s, %.0f per second, seed %llu, %u thread(s)\n",
           (unsigned long long)(total + gShared.unlisted), seconds,
           (double)(total + gShared.unlisted) / seconds, (unsigned long long)gConfig.seed,
           gConfig.threads);
  text += line;
  std::string header = "operation                       op   reached        ok   ms/call\n";
  std::ofstream(gConfig.out + "/summary.txt") << header << text;
  (void)!write(2, header.data(), header.size());
  (void)!write(2, text.data(), text.size());
  return EveryOperationReached();
}

void ProcessSetUp() {
  signal(SIGPIPE, SIG_IGN);
  // The scratch folder's files the paths name.
  if (const char* home = getenv("HOME")) {
    std::string h = home;
    mkdir((h + "/d0").c_str(), 0700);
    std::ofstream(h + "/f1") << "some bytes";
    std::ofstream(h + "/d0/f1") << "more bytes";
  }
}

} // namespace

int main() {
  const char* out = getenv("ZV_FUZZ_OUT");
  if (!out || !*out) {
    fprintf(stderr, "fuzz: ZV_FUZZ_OUT names no folder\n");
    ExitProcess(3);
  }
  gConfig.out = out;
  gConfig.seed = EnvU64("ZV_FUZZ_SEED", 1);
  gConfig.seconds = EnvU64("ZV_FUZZ_SECONDS", 10);
  gConfig.threads = (u32)EnvU64("ZV_FUZZ_THREADS", 1);
  if (gConfig.threads < 1 || gConfig.threads > kMaxThreads) gConfig.threads = 1;
  gConfig.large = EnvU64("ZV_FUZZ_LARGE", 1) != 0;
  gConfig.hangSeconds = EnvU64("ZV_FUZZ_HANG_SECONDS", gConfig.hangSeconds);
  if (const char* r = getenv("ZV_FUZZ_REPLAY")) gConfig.replay = r;
  if (const char* keys = getenv("ZV_FUZZ_KEYS"))
    FuzzInputsSet({ReadFile(std::string(keys) + "/public.pem"),
                   ReadFile(std::string(keys) + "/private.pem")});
  ProcessSetUp();
  FuzzPeers peers = gConfig.replay.empty() ? FuzzPeers{} : LoggedPeers(gConfig.replay);
  if (!FuzzPeersStart(&peers)) ExitProcess(3);
  gShared.streamPort = peers.streamPort;
  gShared.datagramPort = peers.datagramPort;
  gShared.silentPort = peers.silentPort;
  // Sessions reach the silent port: nobody answers, and nothing leaves the machine.
  setenv("ZV_AP_HOST", "127.0.0.1", 1);
  setenv("ZV_AP_PORT", std::to_string(peers.silentPort).c_str(), 1);
  SetBudgets();
  std::thread(Watchdog).detach();

  FuzzThread* main = &gThreads[0];
  ThreadInit(main, 0, gConfig.seed);
  MakeStartObjects(main);
  if (!gConfig.replay.empty()) {
    Replay(main);
    ExitProcess(gFinding ? 1 : 0);
  }
  fprintf(stderr, "fuzz: seed %llu, %llu s, %u thread(s)\n", (unsigned long long)gConfig.seed,
          (unsigned long long)gConfig.seconds, gConfig.threads);
  gStart = FuzzNowNs();
  gDeadline = gStart + gConfig.seconds * 1000000000ull;
  const char* headless = getenv("ZV_DEVELOPMENT_DISABLE_GUI");
  gLastDeadline = headless && *headless ? gDeadline : gDeadline + gConfig.seconds * 1000000000ull;
  OpenLog(main);
  StartWorkers(main);
  Loop(main);
  u64 loopsEnd = FuzzNowNs();
  AwaitThreads(main);
  bool everyReached = Summarise(loopsEnd);
  ExitProcess(gFinding ? 1 : everyReached ? 0 : 2);
}
