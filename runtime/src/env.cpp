#include "env.h"

#include <stdlib.h>

const char* RTEnvGet(const char* name) {
  const char* value = getenv(name);
  return value && value[0] ? value : nullptr;
}

bool RTEnvFlag(const char* name) {
  const char* value = RTEnvGet(name);
  return value && value[0] != '0';
}
