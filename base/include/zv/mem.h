/* Allocator records, the process-wide general-purpose allocator and buffer growth. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

enum {
  ZVMemFlag_ZERO = 1,     /* zero-fill new memory */
  ZVMemFlag_ROUND_UP = 2, /* round the request up to the allocator's size class */
};

typedef struct ZVMemAllocator ZVMemAllocator;

/* One operation allocates (block null), resizes (block and size), or frees (size null or 0).
   The byte count at size is the request on entry and the usable size on return. */
typedef void* (*ZVMemAllocImpl)(const ZVMemAllocator* ma, void* block, u64* size, u32 flags);

struct ZVMemAllocator {
  ZVMemAllocImpl impl;
};

extern const ZVMemAllocator gZVMemGPA;

void* ZVMemGPAImpl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags);

/* The size-class rounding of gZVMemGPA (saturating at U64_MAX). */
u64 ZVMemGPASizeClass(u64 n);

static inline void* ZVMemAlloc(const ZVMemAllocator* ma, u64 size, u32 flags) {
  return ma->impl(ma, NULL, &size, flags);
}
static inline void ZVMemFree(const ZVMemAllocator* ma, void* block) {
  if (block) ma->impl(ma, block, NULL, 0);
}
void* ZVMemAllocz(const ZVMemAllocator* ma, u64 size);

/* Makes *ptr (capacity *cap elements) hold exactly count elements; false leaves both unchanged. */
bool ZVMemResize(const ZVMemAllocator* ma, u64 elemSize, void** ptr, u64* cap, u64 count,
                 u32 flags);

/* Grows *ptr so that at least max(minAdd, 1) more elements than *cap fit (1.5x policy). */
bool ZVMemGrow(const ZVMemAllocator* ma, u64 elemSize, void** ptr, u64* cap, u64 minAdd, u32 flags);

/* The heap under gZVMemGPA, under names that never replace the C library's allocator. */
void* __zv_malloc(size_t n);
void __zv_free(void* p);
void* __zv_calloc(size_t count, size_t size);
void* __zv_realloc(void* p, size_t n);
size_t __zv_malloc_usable_size(void* p);

ZV_END_C
