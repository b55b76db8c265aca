// The shared audio object every main thread gets a handle to.
#pragma once

#include "objects/object.h"

SysObject* SysAudioGetDefault(void);
