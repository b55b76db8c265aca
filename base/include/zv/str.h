/* Owned strings, byte-slice equality, hexadecimal appending to byte buffers and UTF-8 checks. */
#pragma once

#include "zv/array.h"
#include "zv/mem.h"

ZV_BEGIN_C

/* An owned string: len bytes followed by a NUL that len does not count; the block belongs to the
   allocator it was made with, and len stands in for its capacity. */
typedef struct ZVStr {
  char* ptr;
  u64 len;
} ZVStr;

ZV_STATIC_ASSERT(sizeof(ZVStr) == 16, "ZVStr layout");

/* True when both slices have the same length and bytes. */
bool ZVMemEq(const void* a, u64 aLen, const void* b, u64 bLen);

/* A new string holding a copy of the bytes; {NULL, 0} when the allocation fails. */
ZVStr ZVStrFromSlice(const ZVMemAllocator* ma, const void* bytes, u64 len);

/* Replaces the string's contents; false leaves the string unchanged. */
bool ZVStrAssignFromSlice(ZVStr* s, const ZVMemAllocator* ma, const void* bytes, u64 len);

/* Appends 2n lower-case hexadecimal digits, high nibble first, to a buffer of 1-byte elements;
   false leaves the buffer unchanged. */
bool ZVBufAppendHex(ZVAnyArray* buf, const ZVMemAllocator* ma, const void* data, u64 n);

/* The length, 1 to 4, of the well-formed UTF-8 sequence the bytes begin with: no overlong form,
   surrogate or value past U+10FFFF; 0 when none begins there, or len is 0. */
u32 ZVUtf8SequenceLength(const void* bytes, u64 len);

/* How many bytes from the start are well-formed UTF-8 (whole sequences only). */
u64 ZVUtf8ValidPrefix(const void* bytes, u64 len);

/* True when all len bytes are well-formed UTF-8. */
bool ZVUtf8IsValid(const void* bytes, u64 len);

ZV_END_C
