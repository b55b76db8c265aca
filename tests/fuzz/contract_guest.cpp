// A guest that breaks one guest contract on purpose. ZV_FUZZ_CONTRACT names the case (a row of
// contract_cases.h) and ZV_FUZZ_SEED picks the hostile values. It sets up what the case needs
// through zv_syscall alone, prints the call it is about to make on one line, "call <operation>"
// and key=value pairs, and makes it: the call must stop the process. A call that returns prints
// "returned <result>" and exits with status 1; a set-up step that fails exits with status 2.
#include "call.h"
#include "contract_cases.h"

#include "zv/syscall.h"
#include "zv/textplan.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr u32 kIndexMask = 0x0FFFFFFF;
constexpr u32 kGenShift = 28;
constexpr u32 kBit31 = 0x80000000; // not compared when a handle is resolved
constexpr u32 kMaxSlots = 256;
constexpr u64 kU32Max = 0xFFFFFFFF;
constexpr u64 k2To32 = 1ull << 32;
constexpr u64 kU64Max = ~0ull;

// splitmix64: the seed alone fixes every value drawn. A case's main hostile value is the one its
// list holds at the seed's remainder, so that a few consecutive seeds meet the first of each.
struct Rng {
  u64 seed;
  u64 state;
  u64 Next() {
    u64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  u64 Below(u64 n) { return Next() % n; }
  bool Coin() { return Next() & 1; }
  template <typename T, size_t N> T Pick(const T (&choices)[N]) { return choices[Below(N)]; }
  template <typename T, size_t N> T Main(const T (&choices)[N]) { return choices[seed % N]; }
  u32 Bit31() { return Coin() ? kBit31 : 0; }
  u32 GenBits() { return (u32)Below(8) << kGenShift; }
};

struct OpRow {
  const char* name;
  u32 op;
  u32 handleKind; // ZVSysOpHandle_
  u16 type;       // the object type of a TYPED operation
};

#define ZV_FUZZ_OP_ROW(name, number, handle, type, ...)                                            \
  {"ZVSysOp_" #name, ZVSysOp_##name, ZVSysOpHandle_##handle, ZVSysObjectType_##type},
constexpr OpRow kOps[] = {ZV_SYS_OP_LIST(ZV_FUZZ_OP_ROW)};
#undef ZV_FUZZ_OP_ROW

const char* OpName(u32 op) {
  for (const OpRow& row : kOps)
    if (row.op == op) return row.name;
  return "?";
}

const char* TypeName(u16 type) {
#define ZV_FUZZ_TYPE_NAME(name, number)                                                            \
  case number:                                                                                     \
    return #name;
  switch (type) {
    ZV_SYS_OBJECT_TYPE_LIST(ZV_FUZZ_TYPE_NAME)
  default:
    return "None";
  }
#undef ZV_FUZZ_TYPE_NAME
}

// An operation of the list that takes a handle: of any type, or (typed) of one type.
const OpRow& PickOp(Rng& rng, bool typed) {
  for (;;) {
    const OpRow& row = kOps[rng.Below(sizeof kOps / sizeof kOps[0])];
    if (typed ? row.handleKind == ZVSysOpHandle_TYPED : row.handleKind != ZVSysOpHandle_NONE)
      return row;
  }
}

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

[[noreturn]] void SetupFailed(const char* what, i64 result) {
  printf("setup: %s gave %lld\n", what, (long long)result);
  fflush(stdout);
  _Exit(2);
}

u32 Expect(i64 result, const char* what) {
  if (result < 0) SetupFailed(what, result);
  return (u32)result;
}

struct CallRecord {
  u32 handle;
  u32 op;
  u64 a[6]; // a2 to a7
};

// The case's own key=value pairs for the call line, each after a space.
__attribute__((format(printf, 1, 2))) const char* Keys(const char* format, ...) {
  static char keys[256];
  va_list args;
  va_start(args, format);
  vsnprintf(keys, sizeof keys, format, args);
  va_end(args);
  return keys;
}

// Announces the call with the case's keys, then makes it.
[[noreturn]] void Make(const CallRecord& c, const char* keys = "") {
  printf("call %s handle=%d op=0x%x a2=0x%llx a3=0x%llx a4=0x%llx a5=0x%llx a6=0x%llx "
         "a7=0x%llx%s\n",
         OpName(c.op), (int)c.handle, c.op, (unsigned long long)c.a[0], (unsigned long long)c.a[1],
         (unsigned long long)c.a[2], (unsigned long long)c.a[3], (unsigned long long)c.a[4],
         (unsigned long long)c.a[5], keys);
  fflush(stdout);
  i64 result = Call(c.handle, c.op, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]);
  printf("returned %lld\n", (long long)result);
  fflush(stdout);
  _Exit(1);
}

// The calling thread's handle table: slot i + 1 at i, free slots of type None.
struct Table {
  ZVSysHandleInfo slots[kMaxSlots];
  u32 maxidx;
};

const Table& ListHandles() {
  static Table t;
  i64 n = Call(0, ZVSysOp_HandleList, Addr(t.slots), kMaxSlots, sizeof(ZVSysHandleInfo));
  if (n < 0 || n > kMaxSlots) SetupFailed("handle list", n);
  t.maxidx = (u32)n;
  return t;
}

u32 Index(u32 id) {
  return id & kIndexMask;
}

bool IsFree(const ZVSysHandleInfo& slot) {
  return slot.objectType == ZVSysObjectType_None;
}

// The slot the next new handle takes: the lowest free one, else one past the highest.
u32 NextSlot() {
  const Table& t = ListHandles();
  for (u32 i = 0; i < t.maxidx; i++)
    if (IsFree(t.slots[i])) return i + 1;
  return t.maxidx + 1;
}

// What resolving the id finds now: "invalid" (index 0, beyond the table, a free slot), "closed"
// (another generation) or "live".
const char* Resolve(u32 id) {
  const Table& t = ListHandles();
  u32 index = Index(id);
  if (index == 0 || index > t.maxidx || IsFree(t.slots[index - 1])) return "invalid";
  if ((t.slots[index - 1].handleId ^ id) & (7u << kGenShift)) return "closed";
  return "live";
}

u32 FirstOfType(u16 type) {
  const Table& t = ListHandles();
  for (u32 i = 0; i < t.maxidx; i++)
    if (t.slots[i].objectType == type) return t.slots[i].handleId;
  return 0;
}

u32 NewChannel(u32 entrySize = 8) {
  return Expect(Call(0, ZVSysOp_ChannelCreate, entrySize, 2, 2, 0, 0), "channel create");
}

void Close(u32 handle) {
  Expect(Call(handle, ZVSysOp_HandleClose), "close");
}

// How many slots the thread started with, all live.
u32 gStartSlots;

// The kinds of bad handle id. Invalid: index 0, beyond the table, or a free slot; closed: a slot
// in use under another generation than its entry's.
enum class BadId {
  kIndex0,
  kPastHighest,
  kHighestIndex,
  kFreedSlot,
  kFreedHighest,
  kReusedSlot,
  kOtherGeneration,
  kListedTwice, // in a list, after the entry that moves it away
};

const char* BadIdName(BadId kind) {
  switch (kind) {
  case BadId::kIndex0:
    return "index-0";
  case BadId::kPastHighest:
    return "past-highest";
  case BadId::kHighestIndex:
    return "highest-index";
  case BadId::kFreedSlot:
    return "freed-slot";
  case BadId::kFreedHighest:
    return "freed-highest";
  case BadId::kReusedSlot:
    return "reused-slot";
  case BadId::kOtherGeneration:
    return "other-generation";
  case BadId::kListedTwice:
    return "listed-twice";
  }
  return "?";
}

// Most fault-finding first: consecutive seeds meet them first.
constexpr BadId kInvalidIds[] = {BadId::kPastHighest, BadId::kFreedSlot, BadId::kFreedHighest,
                                 BadId::kIndex0, BadId::kHighestIndex};
constexpr BadId kClosedIds[] = {BadId::kReusedSlot, BadId::kOtherGeneration};

u32 MakeBadId(Rng& rng, BadId kind) {
  switch (kind) {
  case BadId::kIndex0:
    return rng.Pick<u32>({0, kBit31, 7u << kGenShift, kBit31 | (3u << kGenShift)});
  case BadId::kPastHighest:
    return (ListHandles().maxidx + 1) | rng.GenBits() | rng.Bit31();
  case BadId::kHighestIndex:
    return rng.Pick<u32>({kIndexMask, 0xFFFFFFFF, kIndexMask - 1, 0x7FFFFFFF});
  case BadId::kFreedSlot: {
    // Below the highest: the slot's last id, or the one its next entry will get.
    u32 freed = NewChannel();
    NewChannel();
    Close(freed);
    return rng.Coin() ? freed : ListHandles().slots[Index(freed) - 1].handleId;
  }
  case BadId::kFreedHighest: {
    // The table ends below it now.
    u32 top = NewChannel();
    Close(top);
    return top | rng.Bit31();
  }
  case BadId::kReusedSlot: {
    // A closed handle's id once its slot has been taken again, 1 to 7 times (8 would wrap).
    u32 old = NewChannel(), now = old;
    u32 times = rng.Pick<u32>({1, 7, 1 + (u32)rng.Below(7)});
    for (u32 i = 0; i < times; i++) {
      Close(now);
      now = NewChannel();
      if (Index(now) != Index(old)) SetupFailed("the slot was not taken again", now);
    }
    return old | rng.Bit31();
  }
  case BadId::kOtherGeneration: {
    // A handle the thread started with.
    u32 live = ListHandles().slots[rng.Below(gStartSlots)].handleId;
    return (live ^ ((1u + (u32)rng.Below(7)) << kGenShift)) | rng.Bit31();
  }
  case BadId::kListedTwice:
    break;
  }
  SetupFailed("no id of this kind here", (i32)kind);
}

// A bad id of the kind, once resolving it finds what the kind says it does.
u32 CheckedBadId(Rng& rng, BadId kind) {
  u32 id = MakeBadId(rng, kind);
  bool closed = kind == BadId::kReusedSlot || kind == BadId::kOtherGeneration;
  if (strcmp(Resolve(id), closed ? "closed" : "invalid") != 0)
    SetupFailed(BadIdName(kind), (i32)id);
  return id;
}

void BadHandle(Rng& rng, BadId kind) {
  u32 id = CheckedBadId(rng, kind);
  Make({id, PickOp(rng, false).op, {}}, Keys(" how=%s", BadIdName(kind)));
}

// A live handle of another type than the operation's: the start handles and a few more objects.
void WrongType(Rng& rng) {
  NewChannel();
  u64 ends = 0;
  Expect(Call(0, ZVSysOp_StreamOpenPipePair, Addr(&ends)), "pipe pair");
  if (u32 root = FirstOfType(ZVSysObjectType_File))
    Expect(Call(root, ZVSysOp_FileListOpen), "file list open");
  const OpRow& op = PickOp(rng, true);
  const Table& t = ListHandles();
  u32 live[kMaxSlots], n = 0;
  for (u32 i = 0; i < t.maxidx; i++)
    if (!IsFree(t.slots[i]) && t.slots[i].objectType != op.type) live[n++] = i;
  const ZVSysHandleInfo& slot = t.slots[live[rng.Below(n)]];
  Make({slot.handleId | rng.Bit31(), op.op, {}}, Keys(" type=%s", TypeName(slot.objectType)));
}

void ClockInfoTooSmall(Rng& rng) {
  static ZVSysClockInfo info;
  u64 size = rng.Main<u64>({63, 0, 1, 62, rng.Below(64)});
  u64 at = rng.Coin() ? Addr(&info) : 0;
  Make({FirstOfType(ZVSysObjectType_Clock), ZVSysOp_ClockReadInfo, {at, size}});
}

void ChannelEntrySize(Rng& rng) {
  static u8 entries[2 * 4096 + 2];
  u32 entry = rng.Pick<u32>({1, 4, 8, 24, 4096});
  u32 readEnd = 0;
  bool twoHandles = rng.Coin();
  u32 first = Expect(Call(0, ZVSysOp_ChannelCreate, entry, 2, 2, twoHandles ? Addr(&readEnd) : 0),
                     "channel create");
  bool write = rng.Coin();
  u32 handle = write || !twoHandles ? first : readEnd;
  // Sizes beyond 32 bits reach the check as the largest 32-bit size, never wrapped.
  u64 given = rng.Main<u64>({k2To32 | entry, entry + 1, 0, entry - 1, 2 * entry, kU32Max, kU64Max});
  u64 shown = given > kU32Max ? kU32Max : given;
  u64 count = rng.Pick<u64>({0, 1, 2});
  Make({handle,
        write ? (u32)ZVSysOp_ChannelWrite : (u32)ZVSysOp_ChannelRead,
        {Addr(entries), given, count}},
       Keys(" given=%llu entry=%u", (unsigned long long)shown, entry));
}

u64 NeverRuns(u64, u64) {
  return 0;
}

[[noreturn]] void StartThread(const u32* ids, u32 count, const char* keys) {
  ZVSysThreadConfig config = {};
  config.entry = Addr((const void*)NeverRuns);
  config.rights = -1;
  config.transferHandles = Addr(ids);
  config.transferCount = count;
  Make({ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, {0, Addr(&config)}}, keys);
}

void ThreadStartNullTransfers(Rng& rng) {
  u32 count = rng.Main<u32>({1, 0xFFFFFFFF, 2, 0x7FFFFFFF});
  StartThread(nullptr, count, Keys(" count=%u", count));
}

// A transfer list of valid ids around one bad id, which is met after the valid ids ahead of it
// (moved first, when the list is a thread start's). Built in this order so that no new handle
// takes a slot that a bad id names.
struct TransferList {
  u32 ids[8];
  u32 count;
  u32 bad;
  BadId kind;
};

constexpr BadId kInvalidListIds[] = {BadId::kListedTwice,  BadId::kFreedSlot, BadId::kPastHighest,
                                     BadId::kFreedHighest, BadId::kIndex0,    BadId::kHighestIndex};

TransferList BadTransferList(Rng& rng, bool closed) {
  TransferList list = {};
  list.kind = closed ? rng.Main(kClosedIds) : rng.Main(kInvalidListIds);
  u32 before = (u32)rng.Below(3), valid[3];
  if (list.kind == BadId::kListedTwice && before == 0) before = 1;
  for (u32 i = 0; i < before; i++)
    valid[i] = NewChannel();
  u32 trailing = rng.Coin() ? NewChannel() : 0;
  list.bad =
      list.kind == BadId::kListedTwice ? valid[rng.Below(before)] : CheckedBadId(rng, list.kind);
  for (u32 i = 0; i < before; i++)
    list.ids[list.count++] = valid[i];
  list.ids[list.count++] = list.bad;
  if (trailing) list.ids[list.count++] = trailing;
  return list;
}

// Thread start adds its handle to the child before it looks at the list: a freed slot lowest of
// all (the cushion, below the highest) takes it, so that it takes no slot a bad id names.
void ThreadStartBadTransfer(Rng& rng, bool closed) {
  u32 cushion = NewChannel();
  NewChannel();
  TransferList list = BadTransferList(rng, closed);
  Close(cushion);
  if (NextSlot() != Index(cushion)) SetupFailed("the cushion is not the next slot", NextSlot());
  StartThread(list.ids, list.count, Keys(" bad=%d how=%s", (i32)list.bad, BadIdName(list.kind)));
}

// The message goes to the thread itself: the ids are looked up when the send begins and again
// when it commits.
void ThreadWriteBadId(Rng& rng, bool closed) {
  TransferList list = BadTransferList(rng, closed);
  static const char payload[] = "payload";
  u64 length = rng.Pick<u64>({0, sizeof payload - 1});
  Make({ZVSysHandle_SELF_THREAD,
        ZVSysOp_ThreadWrite,
        {Addr(payload), length, Addr(list.ids), list.count}},
       Keys(" bad=%d how=%s", (i32)list.bad, BadIdName(list.kind)));
}

void EventPollNullBuffer(Rng& rng) {
  // The operation takes no handle: whatever the handle argument holds is not looked at.
  u32 handle = rng.Pick<u32>({0, 0xFFFFFFFF});
  u64 size = rng.Main<u64>({k2To32, 1, kU64Max, 8, 24, 16384, kU32Max});
  Make({handle, ZVSysOp_EventPoll, {0, size, 0}});
}

void UserSignalsUnobservable(Rng& rng) {
  u32 root = FirstOfType(ZVSysObjectType_File);
  if (root == 0) SetupFailed("no file system", 0);
  const u32 candidates[] = {Expect(Call(root, ZVSysOp_FileListOpen), "file list open"),
                            FirstOfType(ZVSysObjectType_Net), FirstOfType(ZVSysObjectType_Hid)};
  u32 handle = rng.Main(candidates);
  if (handle == 0) SetupFailed("no unobservable handle", 0);
  const u64 bits[] = {0, 0x01000000, 0x80000000, 0xFF000000};
  Make({handle, ZVSysOp_UserSignals, {rng.Pick(bits), rng.Pick(bits), rng.Pick(bits)}});
}

void HandleListCapacity(Rng& rng) {
  // The capacity alone breaks the contract: the records are never reached.
  static ZVSysHandleInfo records[4];
  u64 capacity = rng.Main<u64>({1ull << 31, kU32Max, k2To32 + 5, kU64Max});
  Make({0, ZVSysOp_HandleList, {Addr(records), capacity, sizeof(ZVSysHandleInfo), 0, 0}});
}

// Entering main a second time, on a thread that is already the runtime's.
void SecondThreadEntry(Rng& rng) {
  Make({rng.Pick<u32>({0, ZVSysHandle_SELF_THREAD, 0xFFFFFFFF}),
        ZVSysOp_ThreadEnterMain,
        {rng.Pick<u64>({0, 1, kU64Max})}});
}

// A new plan on the thread's window, laid out with valid flags or not at all.
u32 NewPlan(Rng& rng, bool layOut) {
  u32 window = FirstOfType(ZVSysObjectType_Window);
  if (window == 0) SetupFailed("no window", 0);
  static const char text[] = "one two three\nfour five";
  u64 length = rng.Pick<u64>({0, 3, sizeof text - 1});
  u32 plan = Expect(
      Call(window, ZVSysOp_WindowTextplanCreate, Addr(text), length, 0, 20 * 64, 400, 0x000000FF),
      "text plan create");
  if (layOut) Expect(Call(plan, ZVSysOp_TextplanLayout, rng.Below(16), 200, 0), "layout");
  return plan;
}

i32 AnyCoordinate(Rng& rng) {
  return rng.Pick<i32>({0, -1, 5, 100000, -2147483647 - 1, 2147483647});
}

void TextplanLayoutFlags(Rng& rng) {
  u32 plan = NewPlan(rng, rng.Coin());
  u64 flags = rng.Main<u64>({k2To32, 16, kU32Max, 17, 0x20, 0x80000000, k2To32 | 15, kU64Max});
  Make({plan,
        ZVSysOp_TextplanLayout,
        {flags, (u64)(i64)AnyCoordinate(rng), (u64)(i64)AnyCoordinate(rng)}});
}

void TextplanBeforeLayout(Rng& rng) {
  static ZVSysTextplanSelection selection;
  static ZVSysTextplanRect rects[8];
  u32 plan = NewPlan(rng, false);
  u64 x = (u64)(i64)AnyCoordinate(rng), y = (u64)(i64)AnyCoordinate(rng);
  u64 position = rng.Pick<u64>({0, 3, kU64Max});
  const CallRecord calls[] = {
      {plan, ZVSysOp_TextplanGetSize, {}},
      {plan, ZVSysOp_TextplanHitTest, {x, y}},
      {plan,
       ZVSysOp_TextplanGetSelectionRects,
       {0, position, rng.Coin() ? Addr(rects) : 0, rng.Below(9), sizeof rects[0]}},
      {plan, ZVSysOp_TextplanGetCaretBounds, {position}},
      {plan,
       ZVSysOp_TextplanMoveSelectionVertical,
       {x, rng.Below(2), rng.Below(2), rng.Coin() ? Addr(&selection) : 0, sizeof selection}},
  };
  Make(rng.Main(calls));
}

void TextplanSelectionSize(Rng& rng) {
  static ZVSysTextplanSelection selection;
  u32 plan = NewPlan(rng, rng.Coin());
  u64 at = rng.Coin() ? Addr(&selection) : 0;
  // Sizes beyond 32 bits reach the check as the largest 32-bit size: 2^32 + 24 is not 24.
  u64 size = rng.Main<u64>({k2To32 + 24, 23, 0, 25, 1, 16, 48, kU32Max});
  u64 x = (u64)(i64)AnyCoordinate(rng), y = (u64)(i64)AnyCoordinate(rng);
  CallRecord calls[] = {
      {plan, ZVSysOp_TextplanMoveSelectionToPoint, {rng.Below(4), x, y, at, size}},
      {plan, ZVSysOp_TextplanMoveSelection, {rng.Below(64), at, size}},
      {plan, ZVSysOp_TextplanMoveSelectionVertical, {x, rng.Below(2), rng.Below(2), at, size}},
  };
  Make(calls[rng.Below(sizeof calls / sizeof calls[0])]);
}

struct Breach {
  const char* name;
  void (*run)(Rng&);
};

const Breach kBreaches[] = {
    {"invalid_handle", [](Rng& rng) { BadHandle(rng, rng.Main(kInvalidIds)); }},
    {"closed_handle", [](Rng& rng) { BadHandle(rng, rng.Main(kClosedIds)); }},
    {"wrong_type", WrongType},
    {"clock_info_too_small", ClockInfoTooSmall},
    {"channel_entry_size", ChannelEntrySize},
    {"thread_start_null_transfers", ThreadStartNullTransfers},
    {"thread_start_invalid_transfer", [](Rng& rng) { ThreadStartBadTransfer(rng, false); }},
    {"thread_start_closed_transfer", [](Rng& rng) { ThreadStartBadTransfer(rng, true); }},
    {"thread_write_invalid_id", [](Rng& rng) { ThreadWriteBadId(rng, false); }},
    {"thread_write_closed_id", [](Rng& rng) { ThreadWriteBadId(rng, true); }},
    {"event_poll_null_buffer", EventPollNullBuffer},
    {"user_signals_unobservable", UserSignalsUnobservable},
    {"handle_list_capacity", HandleListCapacity},
    {"second_thread_entry", SecondThreadEntry},
    {"textplan_layout_flags", TextplanLayoutFlags},
    {"textplan_before_layout", TextplanBeforeLayout},
    {"textplan_selection_size", TextplanSelectionSize},
};

} // namespace

int main() {
  const char* name = getenv("ZV_FUZZ_CONTRACT");
  const char* seed = getenv("ZV_FUZZ_SEED");
  if (!name || !ContractCaseNamed(name)) SetupFailed("ZV_FUZZ_CONTRACT names no case", 0);
  u64 value = seed ? strtoull(seed, nullptr, 0) : 0;
  Rng rng = {value, value};
  gStartSlots = ListHandles().maxidx;
  for (const Breach& breach : kBreaches)
    if (strcmp(breach.name, name) == 0) breach.run(rng);
  SetupFailed("the case has no breach here", 0);
}
