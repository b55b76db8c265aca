// A runtime thread made current on the test's own OS thread, without the full thread start.
#pragma once

#include "call.h"
#include "runtime_thread.h"
#include "handle.h"
#include "objects/file.h"
#include "objects/file_list.h"
#include "objects/net_transport.h"
#include "objects/object.h"
#include "objects/stream.h"
#include "objects/textplan.h"
#include "objects/window.h"
#include "text/text_plan.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/syscall.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

using namespace zv;

inline SysThread* TestThreadStart() {
  i32 init;
  SysThread* th = RuntimeThreadNew(&init);
  EXPECT_EQ(init, 0);
  EXPECT_TRUE(RuntimeThreadAttach(th));
  return th;
}

// Tears the thread down (closing its handles) and frees it; the OS thread can host another.
inline void TestThreadEnd(SysThread* th) {
  RuntimeThreadEnd(th);
}

// Large enough for the record of any object type the tests make bare.
constexpr u64 kBareObjectSize = 2048;
static_assert(sizeof(SysStream) <= kBareObjectSize && sizeof(SysFile) <= kBareObjectSize &&
              sizeof(SysFileList) <= kBareObjectSize && sizeof(SysWindow) <= kBareObjectSize &&
              sizeof(SysTextplan) <= kBareObjectSize && sizeof(SysNetTransport) <= kBareObjectSize);

struct KernelTest : ::testing::Test {
  SysThread* th = nullptr;
  void SetUp() override { th = TestThreadStart(); }
  void TearDown() override { TestThreadEnd(th); }

  // A bare object of any type with one handle in the test thread's table; types whose close
  // hooks release a descriptor get a harmless one of their own, a window the owner it retains
  // (no native side: it was never listed), a text plan a plan of its own, not laid out, and a
  // network transport no socket.
  u32 NewObject(u16 type, u32 state = 0) {
    SysHandle* h = SysThreadHandleAddObject1(th, type, kBareObjectSize, state);
    switch (type) {
    case SysObjectType_SysStream:
      ((SysStream*)h->object)->fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      break;
    case SysObjectType_SysFile:
      ((SysFile*)h->object)->fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
    case SysObjectType_SysFileList:
      ((SysFileList*)h->object)->dir = opendir("/");
      break;
    case SysObjectType_SysWindow:
      SysObjectRetain(&th->object);
      ((SysWindow*)h->object)->owner = th;
      break;
    case SysObjectType_SysNetTransport:
      ((SysNetTransport*)h->object)->platform.socket = -1;
      break;
    case SysObjectType_SysTextplan:
      ((SysTextplan*)h->object)->plan = ZVTextPlanCreate("plan", 4, nullptr, 0, nullptr);
      EXPECT_NE(((SysTextplan*)h->object)->plan, nullptr);
      break;
    default:
      break;
    }
    return h->handleId;
  }
  SysHandle* Get(u32 id) { return SysThreadHandleGet(th, id); }
  // Every record the next poll hands out, without waiting.
  std::vector<ZVSysSignalEvent> PollSignals() {
    alignas(8) u8 buf[4096];
    std::vector<ZVSysSignalEvent> out;
    i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, 0);
    EXPECT_GE(n, 0);
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      ZVSysEvent* e = (ZVSysEvent*)(buf + at);
      if (e->type == ZVSysEventType_SIGNAL) out.push_back(*(ZVSysSignalEvent*)e);
      at += e->size;
    }
    return out;
  }
};
