// The WGSL shaders the build embeds from data/shaders, with their lengths.
#pragma once

#include "zv/base.h"

namespace zv {

extern const char kShaderTestWgsl[];
extern const u64 kShaderTestWgslLength;
extern const char kShaderShapesWgsl[];
extern const u64 kShaderShapesWgslLength;
extern const char kShaderTextWgsl[];
extern const u64 kShaderTextWgslLength;

} // namespace zv
