/* The base library's own standard functions for a freestanding guest. strlen, memcmp, roundf,
   floorf, ceilf, atan2f and __stack_chk_fail keep their C library declarations; their
   definitions are hidden, so they serve only the executable's own code and never the shared
   libraries it loads. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

/* |x|. */
__attribute__((visibility("hidden"))) f32 ZVAbsF32(f32 x);

ZV_END_C
