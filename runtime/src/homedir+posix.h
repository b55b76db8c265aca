// The user's home directory: the root of the guest's file system.
#pragma once

namespace zv {

// HOME when set and not empty, else the home directory of the user's account record, else
// "/tmp". Computed on the first call and kept for the life of the process.
const char* HomeDir(void);

} // namespace zv
