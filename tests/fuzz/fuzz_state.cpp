// The thread's view of its handle table.
#include "fuzz_state.h"

namespace {

// This bounds both the records read in one refresh and FuzzPickHandle's candidate array; live
// comes from at most this many records.
constexpr u32 kListCapacity = 4096;

} // namespace

void FuzzRefreshHandles(FuzzThread* t) {
  // Thread_local static keeps the 4096 records off the stack and gives each fuzzing thread its
  // own.
  static thread_local ZVSysHandleInfo records[kListCapacity];
  i64 n = zv_syscall(0, ZVSysOp_HandleList, (u64)(uintptr_t)records, kListCapacity,
                     sizeof(ZVSysHandleInfo), 0, 0, 0);
  // The reported count may exceed what the array holds, so it is clamped. A negative error result
  // runs no loop and leaves live empty.
  if (n > kListCapacity) n = kListCapacity;
  std::vector<FuzzHandle> live;
  for (i64 i = 0; i < n; i++) {
    const ZVSysHandleInfo& r = records[i];
    if (r.handleId == 0 || r.objectType == ZVSysObjectType_None) continue;
    live.push_back(FuzzHandle{r.handleId, r.rights, r.objectType, r.objectId});
  }
  t->live = std::move(live);
  // Anchors that are no longer live are dropped, so anchors holds only ids found in the latest
  // list.
  for (auto it = t->anchors.begin(); it != t->anchors.end();)
    it = FuzzFindHandle(t, *it) ? std::next(it) : t->anchors.erase(it);
}

const FuzzHandle* FuzzPickHandle(FuzzThread* t, u16 type) {
  const FuzzHandle* candidates[kListCapacity];
  size_t n = 0;
  for (const FuzzHandle& h : t->live)
    if (type == ZVSysObjectType_None || h.type == type) candidates[n++] = &h;
  return n ? candidates[t->rng() % n] : nullptr;
}

const FuzzHandle* FuzzFindHandle(const FuzzThread* t, u32 id) {
  // For example, 0x80000005 finds handle 5.
  id &= 0x7FFFFFFF; // bit 31 is not compared
  for (const FuzzHandle& h : t->live)
    if (h.id == id) return &h;
  return nullptr;
}

bool FuzzKeeps(const FuzzThread* t, const FuzzHandle& h) {
  // The shared lock is taken only for a thread handle that no earlier test kept.
  if (t->anchors.count(h.id) || h.id == ZVSysHandle_SELF_THREAD) return true;
  if (h.type != ZVSysObjectType_Thread) return false;
  std::lock_guard<std::mutex> lock(t->shared->lock);
  return t->shared->fuzzThreads.count(h.objectId) != 0;
}
