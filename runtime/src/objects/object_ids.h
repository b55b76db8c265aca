// Object ids. They come from one process-wide counter and stay unique among live objects: once the
// counter has gone round, an id still held by a live object is passed over, and so are 0 (no
// object), 1 (the main thread) and 2 (the root file system), so a long-running process never runs
// out of what it freed long ago. Before that, the counter starts at 2: the first object made, the
// main thread's standard output, shares 2 with the root file system, which guests tell apart by
// its type.
//
// Threads: any thread takes and gives back ids; each of the registry's shards has its own lock.
#pragma once

#include "zv/base.h"

namespace zv {

// A fresh id, registered as in use; 0 when memory for the registry runs out. Stops the process
// with "too many objects" when every id is held by a live object.
u32 SysObjectIdTake(void);
// Lets an id taken above be given again. Ids never taken (those of static objects) are ignored.
void SysObjectIdGiveBack(u32 id);
// Moves the counter, so that tests can reach the wrap: 2^32 and above count as gone round.
void SysObjectIdCounterSetForTest(u64 next);

} // namespace zv
