/* Common types and helpers of the base library. C-compatible: guests may be C or C++. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZV_BEGIN_C extern "C" {
#define ZV_END_C }
#define ZV_STATIC_ASSERT static_assert
#else
#define ZV_BEGIN_C
#define ZV_END_C
#define ZV_STATIC_ASSERT _Static_assert
#endif

#define ZV_NORETURN __attribute__((noreturn))
#define ZV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define ZV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ZV_COUNTOF(a) (sizeof(a) / sizeof((a)[0]))

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;

#define U32_MAX 0xFFFFFFFFu
#define U64_MAX 0xFFFFFFFFFFFFFFFFull
#define I32_MAX 0x7FFFFFFF

/* Overflow-checked arithmetic: true when the result does not fit. */
#define ZVCheckOverflowMul(a, b, out) __builtin_mul_overflow((a), (b), (out))
#define ZVCheckOverflowAdd(a, b, out) __builtin_add_overflow((a), (b), (out))
#define ZVCheckOverflowSub(a, b, out) __builtin_sub_overflow((a), (b), (out))
