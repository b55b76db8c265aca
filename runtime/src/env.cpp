/*
 * Reads settings from environment variables; RTEnvFlag relies on RTEnvGet, so an empty value is an
 * unset flag.
 */
#include "env.h"

#include <stdlib.h>

namespace zv {

const char* RTEnvGet(const char* name) {
  const char* value = getenv(name);
  return value && value[0] ? value : nullptr;
}

bool RTEnvFlag(const char* name) {
  const char* value = RTEnvGet(name);
  return value && value[0] != '0';
}

} // namespace zv
