/* ZVMutex (a writer-preferring reader/writer lock) and ZVSemaphore: one 32-bit word each,
   all zero when free, waiting on the word's address. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

typedef struct ZVMutex {
  u32 word; /* bit 31 writer, bits 0-30 readers; accessed atomically */
} ZVMutex;

typedef struct ZVSemaphore {
  u32 count; /* accessed atomically */
} ZVSemaphore;

ZV_STATIC_ASSERT(sizeof(ZVMutex) == 4, "ZVMutex is one word");
ZV_STATIC_ASSERT(sizeof(ZVSemaphore) == 4, "ZVSemaphore is one word");

#define ZVMutex_WRITER 0x80000000u
#define ZVMutex_READER_MASK 0x7fffffffu

void ZVMutexLock(ZVMutex* m);
void ZVMutexUnlock(ZVMutex* m);
void ZVMutexRLock(ZVMutex* m);
void ZVMutexRUnlock(ZVMutex* m);
bool ZVMutexIsLocked(ZVMutex* m);

void ZVSemaphoreWait(ZVSemaphore* s);
void ZVSemaphoreSignal(ZVSemaphore* s, u32 count);

ZV_END_C

#ifdef __cplusplus
/* Scoped exclusive lock for runtime code. */
struct ZVMutexGuard {
  explicit ZVMutexGuard(ZVMutex* m) : m_(m) { ZVMutexLock(m_); }
  ~ZVMutexGuard() { ZVMutexUnlock(m_); }
  ZVMutexGuard(const ZVMutexGuard&) = delete;
  ZVMutexGuard& operator=(const ZVMutexGuard&) = delete;

private:
  ZVMutex* m_;
};
#endif
