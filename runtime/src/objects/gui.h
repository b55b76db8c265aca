// The shared GUI object every main thread gets a handle to.
#pragma once

#include "objects/object.h"

SysObject* SysGuiGetDefault(void);
