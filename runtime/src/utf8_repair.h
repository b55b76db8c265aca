// Text from outside the runtime made well-formed UTF-8, for readers that take nothing else.
#pragma once

#include "zv/base.h"

namespace zv {

// The bytes with each ill-formed sequence made one U+FFFD, the longest start of some well-formed
// sequence counting as one sequence; written to out when it is given. The length of the result
// either way.
u64 Utf8Repair(const u8* in, u64 n, u8* out);

} // namespace zv
