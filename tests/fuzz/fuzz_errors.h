// The error codes each operation may return, as the errors column of the operation list
// (zv/sysop.h) names them, so the fuzzer can flag a negative result that no path of the operation
// produces.
#pragma once

#include "fuzz_rows.h"
#include "zv/err.h"
#include "zv/syscall.h"

#include <array>
#include <initializer_list>

// The names the list gives the codes, and ANY for an open-ended set.
namespace fuzz_error_names {
enum : i32 {
  INVALID = ZVSysErr_INVALID,
  NO_MEM = ZVSysErr_NO_MEM,
  BAD_HANDLE = ZVSysErr_BAD_HANDLE,
  BAD_NAME = ZVSysErr_BAD_NAME,
  NOT_FOUND = ZVSysErr_NOT_FOUND,
  NAME_TOO_LONG = ZVSysErr_NAME_TOO_LONG,
  CANCELED = ZVSysErr_CANCELED,
  NOT_SUPPORTED = ZVSysErr_NOT_SUPPORTED,
  EXISTS = ZVSysErr_EXISTS,
  END = ZVSysErr_END,
  ACCESS_DENIED = ZVSysErr_ACCESS_DENIED,
  AGAIN = ZVSysErr_AGAIN,
  DEFERRED = ZVSysErr_DEFERRED,
  ALREADY = ZVSysErr_ALREADY,
  IO_ERR = ZVSysErr_IO_ERR,
  BAD_ADDRESS = ZVSysErr_BAD_ADDRESS,
  SHOULD_WAIT = ZVSysErr_SHOULD_WAIT,
  TIMEOUT = ZVSysErr_TIMEOUT,
  BUFFER_TOO_SMALL = ZVSysErr_BUFFER_TOO_SMALL,
  BAD_MODE = ZVSysErr_BAD_MODE,
  TOO_LARGE = ZVSysErr_TOO_LARGE,
  ANY = 1,
};
} // namespace fuzz_error_names

constexpr u64 kFuzzAnyError = ~0ull;

// Codes as a bit set (bit n: code -n).
constexpr u64 FuzzErrorBits(std::initializer_list<i32> codes) {
  u64 bits = 0;
  for (i32 code : codes)
    bits |= code == fuzz_error_names::ANY ? kFuzzAnyError : 1ull << -code;
  return bits;
}

constexpr std::array<u64, ZVSysOp_COUNT> kFuzzErrors = [] {
  using namespace fuzz_error_names;
  std::array<u64, ZVSysOp_COUNT> sets{};
#define FUZZ_ERRORS_ROW(name, number, handle, type, right, checkedBy, bits, args, errors)          \
  sets[number] = FuzzErrorBits({FUZZ_UNPAREN errors});
  ZV_SYS_OP_LIST(FUZZ_ERRORS_ROW)
#undef FUZZ_ERRORS_ROW
  return sets;
}();

// The codes op may return as a bit set; 0 for a number that names no operation.
constexpr u64 FuzzErrorsOf(u32 op) {
  return op < ZVSysOp_COUNT ? kFuzzErrors[op] : 0;
}
