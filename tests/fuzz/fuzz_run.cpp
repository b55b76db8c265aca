// One call made and checked.
#include "fuzz_run.h"

#include "fuzz_errors.h"
#include "fuzz_gen.h"
#include "fuzz_rows.h"
#include "zv/err.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Operations after which the handle list may have changed.
bool ChangesHandles(u32 op) {
  // Each of these operations returns a handle or closes or moves handles. After any of them,
  // FuzzRunCall rereads the handle list before checking the result and before later picks.
  switch (op) {
  case ZVSysOp_ThreadStart:
  case ZVSysOp_WindowTextplanCreate:
  case ZVSysOp_ThreadWindowCreate:
  case ZVSysOp_ThreadNetConnect:
  case ZVSysOp_ChannelCreate:
  case ZVSysOp_HandleClose:
  case ZVSysOp_HandleDuplicate:
  case ZVSysOp_ThreadWrite:
  case ZVSysOp_ThreadRead:
  case ZVSysOp_NetSessionOpen:
  case ZVSysOp_NetSessionOpenStream:
  case ZVSysOp_StreamOpenPipePair:
  case ZVSysOp_FileListOpen:
  case ZVSysOp_FileOpen:
  case ZVSysOp_WindowCreateTexture:
  case ZVSysOp_WindowCreateTextureFromData:
  case ZVSysOp_NetTransportOpen:
  case ZVSysOp_NetTransportOpenStream:
  case ZVSysOp_WindowFilePanelCreate:
    return true;
  default:
    return false;
  }
}

// The object type of the handle a successful call returns, for the calls that return one.
u16 ReturnedType(u32 op) {
  // Every operation listed here is also in ChangesHandles, so live is fresh when the returned id
  // is looked up. Operations that only close or move handles fall to None and skip that check.
  switch (op) {
  case ZVSysOp_ThreadStart:
    return ZVSysObjectType_Thread;
  case ZVSysOp_WindowTextplanCreate:
    return ZVSysObjectType_Textplan;
  case ZVSysOp_ThreadWindowCreate:
    return ZVSysObjectType_Window;
  case ZVSysOp_ThreadNetConnect:
    return ZVSysObjectType_Stream;
  case ZVSysOp_ChannelCreate:
    return ZVSysObjectType_Channel;
  case ZVSysOp_NetSessionOpen:
    return ZVSysObjectType_NetSession;
  case ZVSysOp_NetSessionOpenStream:
    return ZVSysObjectType_Stream;
  case ZVSysOp_FileListOpen:
    return ZVSysObjectType_FileList;
  case ZVSysOp_FileOpen:
    return ZVSysObjectType_File;
  case ZVSysOp_WindowCreateTexture:
  case ZVSysOp_WindowCreateTextureFromData:
    return ZVSysObjectType_Texture;
  case ZVSysOp_NetTransportOpen:
    return ZVSysObjectType_NetTransport;
  case ZVSysOp_NetTransportOpenStream:
    return ZVSysObjectType_Stream;
  case ZVSysOp_WindowFilePanelCreate:
    return ZVSysObjectType_FilePanel;
  default:
    return ZVSysObjectType_None;
  }
}

// 64-bit results that are a count or an error code.
bool CountOrError(u32 op) {
  // For these operations a negative 64-bit result must pass the error checks; other 64-bit results
  // are not checked for sign.
  switch (op) {
  case ZVSysOp_StreamWrite:
  case ZVSysOp_StreamRead:
  case ZVSysOp_FileRead:
  case ZVSysOp_FileWrite:
  case ZVSysOp_WindowClipboardReadText:
  case ZVSysOp_FilePanelGetResult:
  case ZVSysOp_TextplanLayout:
  case ZVSysOp_TextplanGetSelectionRects:
    return true;
  default:
    return false;
  }
}

// The known codes form one contiguous range, from INVALID down to TOO_LARGE. UNKNOWN lies outside
// that range and is accepted separately.
bool KnownError(i64 r) {
  return (r <= ZVSysErr_INVALID && r >= ZVSysErr_TOO_LARGE) || r == ZVSysErr_UNKNOWN;
}

// args are the six raw syscall arguments, and buffers[i] is where the call's buffer i was placed.
// fits is false when the call has more than 64 buffers or a buffer did not fit the memory; args
// are then left at zero.
struct Laid {
  u64 args[6];
  u8* buffers[64];
  bool fits;
};

// The reset comes first: it frees every slot and gives back the previous call's large pages, so
// each call starts from empty memory.
Laid LayOut(FuzzThread* t, const FuzzCall& call) {
  Laid laid{};
  laid.fits = call.buffers.size() <= 64;
  FuzzMemoryReset(&t->memory);
  for (size_t i = 0; laid.fits && i < call.buffers.size(); i++) {
    const FuzzBuffer& b = call.buffers[i];
    laid.buffers[i] = FuzzMemoryTake(&t->memory, b.len, b.align8);
    if (!laid.buffers[i])
      laid.fits = false;
    else
      FuzzBufferFill(b, laid.buffers[i]);
  }
  if (!laid.fits) return laid;
  // Fixups run only after every buffer is placed, because one may point at a later buffer. A
  // negative target stores FuzzChildEntry's address; any other target stores that buffer's address
  // plus targetOffset. memcpy is used because the offset need not be 8-aligned.
  for (const FuzzFixup& f : call.fixups) {
    u64 address = f.target < 0 ? (u64)(uintptr_t)&FuzzChildEntry
                               : (u64)(uintptr_t)laid.buffers[f.target] + f.targetOffset;
    memcpy(laid.buffers[f.buffer] + f.offset, &address, 8);
  }
  for (int i = 0; i < 6; i++) {
    const FuzzArg& a = call.args[i];
    laid.args[i] =
        a.kind == FuzzArg_VALUE ? a.value : (u64)(uintptr_t)laid.buffers[a.value] + a.offset;
  }
  return laid;
}

// The bytes the call's I/O vectors cover, for the count checks; the vectors are read back from
// the array as the call left it.
u64 VectorBytes(const FuzzCall& call) {
  // The array is args[0] and its count is args[1]. Each 16-byte record has its length in the
  // second 8 bytes, and the lengths are read from the buffer's generated bytes. ~0 means no bound,
  // so the count check always passes when this cannot be worked out.
  const FuzzArg& array = call.args[0];
  if (array.kind != FuzzArg_BUFFER || call.args[1].kind != FuzzArg_VALUE) return ~0ull;
  const FuzzBuffer& b = call.buffers[array.value];
  if (b.fill != FuzzFill_BYTES) return ~0ull; // vectors of the large region: all empty
  u64 total = 0;
  // The loop stops at the count or at the last whole record, whichever comes first. For example, a
  // count of 5 over 40 bytes reads two vectors.
  for (u64 k = 0; k < call.args[1].value && (k + 1) * 16 <= b.bytes.size(); k++) {
    u64 len;
    memcpy(&len, b.bytes.data() + k * 16 + 8, 8);
    total += len;
  }
  return total;
}

// Learn records only successful results that later calls depend on. It stores a channel's entry
// size for both ends, marks text plans that have been laid out, and keeps up to 64 positive sound
// ids.
void Learn(FuzzThread* t, const FuzzCall& call, const Laid& laid, i64 r) {
  FuzzShared* s = t->shared;
  if (r < 0) return;
  switch (call.op) {
  case ZVSysOp_ChannelCreate: {
    u32 second = 0;
    // When args[3] is not a buffer, second stays 0. Refresh never adds id 0 to live, so nothing is
    // recorded for it.
    if (call.args[3].kind == FuzzArg_BUFFER) memcpy(&second, laid.buffers[call.args[3].value], 4);
    std::lock_guard<std::mutex> lock(s->lock);
    for (u32 id : {(u32)r, second})
      if (const FuzzHandle* h = FuzzFindHandle(t, id))
        s->channelEntrySize[h->objectId] = (u32)call.args[0].value;
    break;
  }
  case ZVSysOp_TextplanLayout: {
    // The lookup runs before the lock is taken because it reads only this thread's live list.
    const FuzzHandle* h = FuzzFindHandle(t, call.handle);
    std::lock_guard<std::mutex> lock(s->lock);
    if (h) s->laidOutPlans.insert(h->objectId);
    break;
  }
  case ZVSysOp_AudioBufferCreate:
  case ZVSysOp_AudioBufferCreateFromFile:
  case ZVSysOp_AudioBufferPlay: {
    std::lock_guard<std::mutex> lock(s->lock);
    if (r > 0 && s->soundIds.size() < 64) s->soundIds.push_back((u64)r);
    break;
  }
  default:
    break;
  }
}

// For example: "FileRead returned -3: not an error code".
std::string Describe(const FuzzCall& call, i64 r, const std::string& what) {
  const char* name =
      call.op < ZVSysOp_COUNT && kFuzzOps[call.op].name ? kFuzzOps[call.op].name : "unlisted";
  return std::string(name) + " returned " + std::to_string(r) + ": " + what;
}

#ifdef ZV_FUZZ_PLANTED_HANG
// The fuzzer's own test makes every call hang here, and the driver must show this function in the
// hung thread's stack.
[[noreturn, gnu::noinline]] void FuzzPlantedHang() {
  for (;;)
    pause();
}
#endif

} // namespace

// Seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
u64 FuzzNowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// The fence check comes first because a stray write is a finding whatever the result. Any finding
// returns at once, skipping the handle refresh and Learn.
FuzzOutcome FuzzRunCall(FuzzThread* t, const FuzzCall& call, std::string* finding) {
  Laid laid = LayOut(t, call);
  if (!laid.fits) return FuzzOutcome_SKIPPED;
  // The line is written before the call so that it survives a crash or hang inside the call.
  if (t->logFd >= 0) {
    std::string line = FuzzCallFormat(call) + "\n";
    (void)!write(t->logFd, line.data(), line.size());
  }
#ifdef ZV_FUZZ_PLANTED_HANG
  FuzzPlantedHang();
#endif
  FuzzShared* s = t->shared;
  bool listed = call.op < ZVSysOp_COUNT && kFuzzOps[call.op].name;
  u64 start = FuzzNowNs();
  i64 r = zv_syscall(call.handle, call.op, laid.args[0], laid.args[1], laid.args[2], laid.args[3],
                     laid.args[4], laid.args[5]);
  u64 spent = FuzzNowNs() - start;
  const u8* stray = nullptr;
  if (!FuzzMemoryFencesIntact(&t->memory, &stray)) {
    *finding = Describe(call, r, "wrote outside its buffers");
    return FuzzOutcome_FINDING;
  }
  if (!listed) {
    // Unlisted operations get no per-op counters or budget; they are only counted and must answer
    // NOT_SUPPORTED.
    s->unlisted++;
    if (r != ZVSysErr_NOT_SUPPORTED) {
      *finding = Describe(call, r, "an operation that is not in the list must be NOT_SUPPORTED");
      return FuzzOutcome_FINDING;
    }
    return FuzzOutcome_MADE;
  }
  FuzzCounters& counters = s->perOp[call.op];
  counters.reached++;
  counters.ns += spent;
  if (r >= 0) counters.ok++;
  // ~0u means unlimited, and 0 stays 0. A failed compare_exchange_weak reloads left and retries,
  // so concurrent threads each take one unit and never go below 0.
  u32 left = s->budgetLeft[call.op].load();
  while (left != ~0u && left > 0 && !s->budgetLeft[call.op].compare_exchange_weak(left, left - 1)) {
  }
  // A thread's exit status is whatever it returned: any value.
  bool bits32 = kFuzzOps[call.op].bits == 32 && call.op != ZVSysOp_ThreadExitStatus;
  // A negative result must be a known code whose bit -r is set in the operation's mask. For
  // example, r = -3 needs bit 3 (value 8). UNKNOWN and kFuzzAnyError pass any code.
  if (r < 0 && (bits32 || CountOrError(call.op))) {
    if (!KnownError(r)) {
      *finding = Describe(call, r, "not an error code");
      return FuzzOutcome_FINDING;
    }
    u64 allowed = FuzzErrorsOf(call.op);
    if (r != ZVSysErr_UNKNOWN && allowed != kFuzzAnyError && !(allowed & (1ull << -r))) {
      *finding = Describe(call, r, "an error code the operation does not return");
      return FuzzOutcome_FINDING;
    }
  }
  // The selection moves answer whether the selection changed.
  if (r > 1 && (call.op == ZVSysOp_TextplanMoveSelection ||
                call.op == ZVSysOp_TextplanMoveSelectionToPoint ||
                call.op == ZVSysOp_TextplanMoveSelectionVertical)) {
    *finding = Describe(call, r, "neither 0 nor 1");
    return FuzzOutcome_FINDING;
  }
  // A read or write can move no more bytes than the lengths its vectors add up to.
  if (r >= 0 &&
      (call.op == ZVSysOp_StreamRead || call.op == ZVSysOp_StreamWrite ||
       call.op == ZVSysOp_FileRead || call.op == ZVSysOp_FileWrite) &&
      (u64)r > VectorBytes(call)) {
    *finding = Describe(call, r, "more bytes than its vectors hold");
    return FuzzOutcome_FINDING;
  }
  // EventPoll's result can be no larger than args[1], the buffer length it was given.
  if (r >= 0 && call.op == ZVSysOp_EventPoll && (u64)r > call.args[1].value) {
    *finding = Describe(call, r, "more than the buffer holds");
    return FuzzOutcome_FINDING;
  }
  // The refresh runs before the type check so that a newly made handle is in live.
  if (ChangesHandles(call.op)) FuzzRefreshHandles(t);
  u16 type = ReturnedType(call.op);
  // FuzzFindHandle ignores bit 31 of r, so the check compares only the low 31 bits of the id.
  if (r >= 0 && type != ZVSysObjectType_None) {
    const FuzzHandle* h = FuzzFindHandle(t, (u32)r);
    if (!h || h->type != type) {
      *finding = Describe(call, r, "not a live handle of the type it makes");
      return FuzzOutcome_FINDING;
    }
  }
  Learn(t, call, laid, r);
  return FuzzOutcome_MADE;
}
