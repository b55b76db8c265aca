// The shared HID object every main thread gets a handle to.
#pragma once

#include "objects/object.h"

SysObject* SysHidGetDefault(void);
