// Reading the clipboard through a window (the hand-over to the UI loop, the conversion, INCR for
// the large text) beside a bare Xlib reader on a connection of its own, both from the same owner
// on a third connection; and a window operation that queues UI work (the cursor) beside an empty
// main-queue block.
#include "clipboard_peer.h"
#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

// Text above this many bytes is served by the owner in INCR chunks of this size: the 4096-byte run
// goes whole, while the 1 MiB run goes in four chunks of 256 KiB.
constexpr size_t kIncrChunk = 256 * 1024;

// The static initializer starts the UI thread once per process, and later calls return that first
// result, so a failed start skips every benchmark without trying again.
bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

// The owner's text is the alphabet repeated: a size of 30 gives a to z, then a to d.
std::string OwnersText(size_t size) {
  std::string text(size, 'x');
  for (size_t i = 0; i < size; i++)
    text[i] = (char)('a' + i % 26);
  return text;
}

// An owner of the text of the benchmark's size, INCR above one chunk.
bool StartOwner(ClipboardOwner* owner, benchmark::State& state) {
  size_t size = (size_t)state.range(0);
  // The chunk size is 0 for sizes up to kIncrChunk, so 4096 gives 0 and 1 << 20 gives 262144.
  return ClipboardOwnerStart(
      owner, {OwnersText(size), ClipboardOwnerMode::UTF8, size > kIncrChunk ? kIncrChunk : 0, 0});
}

i64 OpenWindow() {
  ZVSysWindowConfig config = {};
  config.x = 10;
  config.y = 10;
  config.width = 320;
  config.height = 200;
  // The window belongs to the calling runtime thread; a negative result means the open failed, and
  // callers skip the run.
  return zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, (u64)(uintptr_t)&config, 0,
                    0, 0, 0, 0);
}

void Zv_ClipboardRead(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  i64 window = OpenWindow();
  ClipboardOwner owner;
  if (window < 0 || !StartOwner(&owner, state)) return state.SkipWithError("set-up failed");
  // The buffer is exactly the text's size, so any read count other than that size ends the run as
  // a short read.
  std::vector<char> buffer((size_t)state.range(0));
  for (auto _ : state) {
    i64 n = zv_syscall((u32)window, ZVSysOp_WindowClipboardReadText, (u64)(uintptr_t)buffer.data(),
                       buffer.size(), 0, 0, 0, 0);
    if (n != state.range(0)) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed((i64)state.iterations() * state.range(0));
  ClipboardOwnerStop(&owner);
  zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}
BENCHMARK(Zv_ClipboardRead)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void Base_ClipboardRead(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  ClipboardOwner owner;
  if (!StartOwner(&owner, state)) return state.SkipWithError("set-up failed");
  // The baseline reads on a display connection of its own, apart from the owner's connection.
  Display* display = XOpenDisplay(nullptr);
  Window window = ClipboardReaderWindow(display);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "BENCH_CLIPBOARD", False);
  for (auto _ : state) {
    ClipboardReply reply = ClipboardConvert(display, window, utf8, property);
    if (reply.bytes.size() != (size_t)state.range(0)) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed((i64)state.iterations() * state.range(0));
  XCloseDisplay(display);
  ClipboardOwnerStop(&owner);
}
BENCHMARK(Base_ClipboardRead)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void Zv_SetCursor(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  i64 window = OpenWindow();
  if (window < 0) return state.SkipWithError("window open failed");
  // XOR with 2 alternates kind between 2 and 0, so consecutive calls ask for different cursors.
  u64 kind = 2;
  for (auto _ : state) {
    zv_syscall((u32)window, ZVSysOp_WindowSetCursor, kind, 0, 0, 0, 0, 0);
    kind ^= 2;
  }
  zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}
BENCHMARK(Zv_SetCursor)->UseRealTime();

void Base_SetCursor(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  for (auto _ : state)
    MainQueueAsync([](void*) {}, nullptr);
}
BENCHMARK(Base_SetCursor)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
