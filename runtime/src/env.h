// Configuration from environment variables: an empty value counts as unset.
#pragma once

namespace zv {

// The value, or null when unset or empty.
const char* RTEnvGet(const char* name);
// A flag is set when its value is non-empty and does not start with '0'.
bool RTEnvFlag(const char* name);

} // namespace zv
