// Helpers of the base library's tests, which some runtime tests use too: an allocator that records
// and can refuse requests, a heap dirtied with a pattern, and the exact-text matcher for panic
// reports.
#pragma once

#include "panic_report.h"
#include "zv/mem.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// Under AddressSanitizer the heap reports exactly the requested size as a block's usable size, so
// the sizes the allocator asked for can be checked exactly; glibc's heap reports a little more.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapReportsRequestedSize = true;
#else
constexpr bool kHeapReportsRequestedSize = false;
#endif

struct AllocCall {
  bool hadBlock;
  u64 request; // *size on entry (0 when size was null)
  u32 flags;
  bool granted; // a block came back
};

// A ZVMemAllocator over gZVMemGPA that records every call; once `grantsLeft` allocations and
// resizes have been served it refuses the rest (frees always go through).
struct RecordingAllocator {
  ZVMemAllocator ma{Impl};
  u64 grantsLeft = U64_MAX;
  std::vector<AllocCall> calls;

  std::vector<AllocCall> Requests() const { // allocations and resizes, frees left out
    std::vector<AllocCall> out;
    for (const AllocCall& c : calls)
      if (c.request != 0) out.push_back(c);
    return out;
  }
  size_t Frees() const {
    size_t n = 0;
    for (const AllocCall& c : calls)
      n += c.hadBlock && c.request == 0;
    return n;
  }

  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    auto* self = reinterpret_cast<RecordingAllocator*>(const_cast<ZVMemAllocator*>(ma));
    AllocCall call{block != nullptr, size ? *size : 0, flags, false};
    if (call.request != 0) {
      if (self->grantsLeft == 0) {
        if (!block) *size = 0;
        self->calls.push_back(call);
        return nullptr;
      }
      self->grantsLeft--;
    }
    void* result = gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
    call.granted = result != nullptr;
    self->calls.push_back(call);
    return result;
  }
};
static_assert(std::is_standard_layout_v<RecordingAllocator>, "ma must be at offset 0");

// Frees patterned blocks of many sizes so that later allocations are likely to reuse dirty memory.
inline void DirtyHeap(unsigned char pattern = 0xA5) {
  std::vector<void*> blocks;
  for (u64 size = 16; size <= 96 * 1024; size = size * 5 / 4 + 16) {
    for (int copies = 0; copies < 3; copies++) {
      void* p = __zv_malloc(size);
      memset(p, pattern, size);
      blocks.push_back(p);
    }
  }
  for (size_t i = blocks.size(); i-- > 0;)
    __zv_free(blocks[i]);
}

inline bool AllBytesAre(const void* p, u64 from, u64 to, unsigned char value) {
  for (u64 i = from; i < to; i++)
    if (((const unsigned char*)p)[i] != value) return false;
  return true;
}

// The start of the panic report for `message` raised in function `func`.
inline std::string PanicReport(const std::string& message, const std::string& func) {
  return RegexEscape("panic: " + message + "\nin " + func + " at ");
}
