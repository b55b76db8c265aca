// The window renderer on the real GPU stack (Dawn on lavapipe) inside the application: the
// library's layout, set-up and its failures, device loss and errors, the surface's size, the
// futures and their timer, close during set-up, shader messages and the test pipeline.
#include "application_support.h"
#include "frame_support.h"

#include "gpu.h"
#include "objects/object.h"
#include "render/render.h"

#include <X11/Xlib.h>
#include <stdlib.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

Renderer* RendererOf(u32 handle) {
  return &WindowOf(handle)->renderer;
}

Renderer* ReadyRenderer(u32 handle = kDefaultWindow) {
  Renderer* r = RendererOf(handle);
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY}) == RendererStatus_READY);
  return r;
}

// Polls the futures on the owner thread, nothing else, until cond holds (at most 30 s).
bool PollUntil(Renderer* r, const std::function<bool()>& cond) {
  u64 deadline = SysTimeNow() + 30000000000;
  while (!cond()) {
    if (SysTimeNow() > deadline) return false;
    RendererEventPollCallback(r);
    usleep(200);
  }
  return true;
}

// Turns the owner thread (tasks, timers, futures) until cond holds (at most 30 s).
bool PumpUntil(Renderer* r, const std::function<bool()>& cond) {
  u64 deadline = SysTimeNow() + 30000000000;
  while (!cond()) {
    if (SysTimeNow() > deadline) return false;
    RendererPump(r);
  }
  return true;
}

// Turns the owner thread until the attempt that asked for a device has ended, whichever way.
bool AwaitFirstAttemptEnd(Renderer* r) {
  return PumpUntil(r, [r] {
    i32 s = r->status.load();
    return r->setupGeneration >= 2 && s != RendererStatus_SETTING_UP &&
           s != RendererStatus_SETUP_RESTART;
  });
}

// Runs the owner thread's posted tasks, nothing else, until cond holds (at most 30 s).
bool RunTasksUntil(const std::function<bool()>& cond) {
  u64 deadline = SysTimeNow() + 30000000000;
  while (!cond()) {
    if (SysTimeNow() > deadline) return false;
    SysThreadRunLoopRunOnce(SysThreadCurrent(), 1000000);
  }
  return true;
}

// Turns the owner thread's run loop and timers, not the renderer, for a while.
void TurnThread(u64 ns) {
  u64 deadline = SysTimeNow() + ns;
  while (SysTimeNow() < deadline) {
    SysThreadRunLoopRunOnce(SysThreadCurrent(), 1000000);
    SysThreadTimersFire(SysThreadCurrent());
  }
}

// Lines of text that begin with prefix.
int CountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) count++;
    at = end + 1;
  }
  return count;
}

std::vector<u64> FutureIds(const Renderer* r) {
  std::vector<u64> ids;
  for (u32 i = 0; i < r->futures.count; i++)
    ids.push_back(r->futures.items[i].future.id);
  return ids;
}

// A device of the test's own from the renderer's adapter; lost[index] counts its losses.
int gLost[3];

WGPUDevice OwnDevice(Renderer* r, int index) {
  static WGPUDevice made;
  made = nullptr;
  WGPUDeviceDescriptor descriptor = {};
  descriptor.deviceLostCallbackInfo.callback = [](const WGPUDevice*, WGPUDeviceLostReason,
                                                  WGPUStringView, void* i,
                                                  void*) { gLost[(uintptr_t)i]++; };
  descriptor.deviceLostCallbackInfo.userdata1 = (void*)(uintptr_t)index;
  WGPURequestDeviceCallbackInfo callback = {};
  callback.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void*,
                         void*) {
    if (status == WGPURequestDeviceStatus_Success) made = device;
  };
  WGPUFuture future = wgpuAdapterRequestDevice(r->adapter, &descriptor, callback);
  CHILD_CHECK(AwaitFuture(r->wgpu, nullptr, future) && made);
  return made;
}

WGPUFuture WorkDone(Renderer* r) {
  WGPUQueueWorkDoneCallbackInfo callback = {};
  callback.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
  return wgpuQueueOnSubmittedWorkDone(r->queue, callback);
}

struct RenderSuite : WindowSuite {};

} // namespace

// ---- The library's layout, checked against the library itself. ----

// The limits record ends at byte 152, and the work-done callback's user data follows its message.
TEST_F(RenderSuite, LimitsAndWorkDoneCallbackMatchTheLibrary) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    alignas(8) u8 buffer[256];
    memset(buffer, 0xA5, sizeof buffer);
    memset(buffer, 0, 8); // no chained record
    CHILD_CHECK(wgpuAdapterGetLimits(r->adapter, (WGPULimits*)buffer) == WGPUStatus_Success);
    size_t end = 0;
    for (size_t i = 0; i < sizeof buffer; i++)
      if (buffer[i] != 0xA5) end = i + 1;
    WGPULimits limits;
    memcpy(&limits, buffer, sizeof limits);
    fprintf(stderr, "limits end at %zu, 2D textures up to %u\n", end, limits.maxTextureDimension2D);

    struct Seen {
      int calls;
      WGPUQueueWorkDoneStatus status;
      void* user1;
      void* user2;
    };
    static Seen seen;
    static int marker;
    WGPUQueueWorkDoneCallbackInfo callback = {};
    callback.callback = [](WGPUQueueWorkDoneStatus status, WGPUStringView, void* user1,
                           void* user2) {
      seen.calls++;
      seen.status = status;
      seen.user1 = user1;
      seen.user2 = user2;
    };
    callback.userdata1 = &seen;
    callback.userdata2 = &marker;
    CHILD_CHECK(AwaitFuture(r->wgpu, r->device, wgpuQueueOnSubmittedWorkDone(r->queue, callback)));
    fprintf(stderr, "work done: %d call, status %d, user data %s\n", seen.calls, (int)seen.status,
            seen.user1 == &seen && seen.user2 == &marker ? "as given" : "moved");
  });
  EXPECT_TRUE(ExitedWriting(result, "limits end at 152, 2D textures up to 16384\n"
                                    "work done: 1 call, status 1, user data as given\n"
                                    "will terminate\n"));
}

// ---- Set-up. ----

TEST_F(RenderSuite, SetUpReachesReadyOnLavapipeAndNamesTheAdapterOnce) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    fprintf(stderr, "ready, generation %u, %s device\n", r->setupGeneration,
            r->device && r->queue && r->testPass.head.pipeline ? "with" : "without");
  });
  EXPECT_TRUE(ExitedWriting(result, "ready, generation 2, with device\nwill terminate\n"));
  EXPECT_EQ(CountLines(result.out, "[renderer] Using WGPU device \"mesa\"/\"llvmpipe"), 1)
      << result;
  EXPECT_NE(result.out.find(" type=CPU/Vulkan "), std::string::npos) << result;
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Without a Vulkan driver the attempt fails once, the renderer stays open and the guest goes on.
TEST_F(RenderSuite, WithoutADriverSetUpFailsOnceAndTheProcessGoesOn) {
  ChildResult result = RunApplicationWithoutGpuDriver([] {
    Renderer* r = RendererOf(kDefaultWindow);
    CHILD_CHECK(PumpUntil(r, [r] {
      return r->setupGeneration > 0 && r->status.load() != RendererStatus_SETTING_UP;
    }));
    TurnThread(300000000);
    RendererEventPollCallback(r);
    fprintf(stderr, "status %s, generation %u\n", RendererStatusStr(r->status.load()),
            r->setupGeneration);
    const char* title = "still here";
    CHILD_CHECK(
        Call(kDefaultWindow, ZVSysOp_WindowSetTitle, (u64)(uintptr_t)title, strlen(title)) == 0);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowCopyTitle, 0, 0) == (i64)strlen(title));
    fprintf(stderr, "guest goes on\n");
  });
  EXPECT_TRUE(result.Exited(0)) << result;
  EXPECT_NE(result.err.find("status OPEN, generation 1\nguest goes on\nwill terminate\n"),
            std::string::npos)
      << result;
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed: "), 1) << result;
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed: wgpuInstanceRequestAdapter "
                                   "unavailable: ") +
                CountLines(result.out, "[renderer] setup failed: wgpuInstanceRequestAdapter "
                                       "error: "),
            1)
      << result;
}

// ---- Device loss and errors. ----

// A lost device sets up again, on a new surface; a restart asked for meanwhile runs once the
// attempt ends; a window closed after a loss closes cleanly.
TEST_F(RenderSuite, DeviceLossSetsUpAgainAndARestartDuringSetUpFollowsIt) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    for (bool restart : {false, true}) {
      u32 generation = r->setupGeneration;
      wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown,
                          {"forced by the test", WGPU_STRLEN});
      CHILD_CHECK(PollUntil(r, [r] { return r->status.load() != RendererStatus_READY; }));
      fprintf(stderr, "lost: status %d, %s device\n", r->status.load(),
              r->device ? "with" : "without");
      if (restart) {
        RenderSetupBegin(r);
        fprintf(stderr, "restart: status %d\n", r->status.load());
      }
      CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED,
                                          RendererStatus_OPEN}) == RendererStatus_READY);
      fprintf(stderr, "ready: generation +%u, %s device\n", r->setupGeneration - generation,
              r->device ? "with" : "without");
    }
    // Closing right after a loss lets go of what the lost device left behind.
    wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown,
                        {"forced by the test", WGPU_STRLEN});
    CHILD_CHECK(PollUntil(r, [r] { return r->status.load() != RendererStatus_READY; }));
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_HandleClose) == 0);
    TurnThread(200000000);
    fprintf(stderr, "closed after a loss\n");
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "lost: status 2, without device\nready: generation +2, with device\n"
                            "lost: status 2, without device\nrestart: status 3\n"
                            "ready: generation +4, with device\n"
                            "closed after a loss\n"
                            "will terminate\n"));
  EXPECT_EQ(CountLines(result.out, "wgpu device lost (0x1 Unknown \"forced by the test"), 3)
      << result;
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed"), 0) << result;
}

TEST_F(RenderSuite, AnUncapturedErrorWhenReadyShutsTheRendererDown) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    wgpuDeviceInjectError(r->device, WGPUErrorType_Validation, {"injected", WGPU_STRLEN});
    CHILD_CHECK(PollUntil(r, [r] { return r->status.load() != RendererStatus_READY; }));
    TurnThread(100000000);
    fprintf(stderr, "status %s\n", RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "status CLOSED\nwill terminate\n"));
  EXPECT_EQ(CountLines(result.out, "error: shutting down renderer (in OnDeviceError)"), 1)
      << result;
}

// A window opened wider than the device's largest texture (8192 with the default limits) sets up
// at that size, which the presenter scales to the window, and a later size within the limit is
// configured as it is.
TEST_F(RenderSuite, AWindowWiderThanTheLargestTextureSetsUpAtThatSize) {
  ChildResult result = RunApplication([] {
    auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 20000, 100));
    Renderer* r = &window->renderer;
    CHILD_CHECK(AwaitFirstAttemptEnd(r));
    RendererSurfaceSize size = SurfaceSize(window);
    fprintf(stderr, "status %s at %ux%u\n", RendererStatusStr(r->status.load()), size.width,
            size.height);
    XResizeWindow(Probe(), xwindow, 400, 100);
    XSync(Probe(), False);
    CHILD_CHECK(WaitUntil([window] { return SurfaceSize(window).width == 400; }));
    fprintf(stderr, "then %s\n", RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "status READY at 8192x100\nthen READY\nwill terminate\n"));
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed"), 0) << result;
}

// An error once the surface is configured fails the attempt; the next size change sets up on a
// new device and surface, later sizes reconfigure it, and the window closes cleanly. The
// library's long message is printed whole.
TEST_F(RenderSuite, AnAttemptThatFailsAfterConfiguringTheSurfaceRecovers) {
  ChildResult result = RunApplication([] {
    ReadyRenderer();
    RendererSetSetupHookForTest([](Renderer* r) {
      static bool injected;
      if (injected) return;
      injected = true;
      std::string message = "injected " + std::string(600, 'x') + " end";
      wgpuDeviceInjectError(r->device, WGPUErrorType_Validation, {message.data(), message.size()});
    });
    auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 200, 100));
    Renderer* r = &window->renderer;
    CHILD_CHECK(AwaitFirstAttemptEnd(r));
    fprintf(stderr, "status %s, %s surface\n", RendererStatusStr(r->status.load()),
            r->surface ? "with" : "without");
    for (u32 width : {400u, 300u}) {
      XResizeWindow(Probe(), xwindow, width, 100);
      XSync(Probe(), False);
      CHILD_CHECK(WaitUntil([window, width] { return SurfaceSize(window).width == width; }));
      i32 status = AwaitRendererStatus(
          r, {RendererStatus_READY, RendererStatus_CLOSED, RendererStatus_OPEN});
      fprintf(stderr, "%ux100: %s\n", width, RendererStatusStr(status));
    }
    CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
    TurnThread(200000000);
    fprintf(stderr, "closed\n");
    RendererSetSetupHookForTest(nullptr);
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "status OPEN, without surface\n400x100: READY\n300x100: READY\nclosed\n"
                            "will terminate\n"));
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed: wgpu device error 0x00000002 "
                                   "Validation: injected " +
                                       std::string(600, 'x') + " end"),
            1)
      << result;
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed"), 1) << result;
  EXPECT_EQ(result.out.find("error: wgpu device error"), std::string::npos) << result;
}

// A pipeline that fails to build closes the renderer for good, whatever the size does next.
TEST_F(RenderSuite, AnInvalidShaderClosesTheRenderer) {
  ChildResult result = RunApplication([] {
    ReadyRenderer();
    static const char kInvalid[] = "@vertex fn main() -> @builtin(position) vec4f {\n"
                                   "  let x: f32 = 1u;\n"
                                   "  return vec4f(x);\n"
                                   "}\n";
    TestRenderPassSetShaderForTest(kInvalid, sizeof kInvalid - 1);
    auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 200, 100));
    Renderer* r = &window->renderer;
    i32 status =
        AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED, RendererStatus_OPEN});
    fprintf(stderr, "status %s\n", RendererStatusStr(status));
    XResizeWindow(Probe(), xwindow, 400, 100);
    XSync(Probe(), False);
    TurnThread(300000000);
    RendererEventPollCallback(r);
    fprintf(stderr, "after a resize: %s, generation %u\n", RendererStatusStr(r->status.load()),
            r->setupGeneration);
    CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
    TestRenderPassSetShaderForTest(nullptr, 0);
  });
  EXPECT_TRUE(ExitedWriting(result, "status CLOSED\nafter a resize: CLOSED, generation 2\n"
                                    "will terminate\n"));
  EXPECT_EQ(CountLines(result.out, "error: wgpuDeviceCreateRenderPipeline failed (in "
                                   "TestRenderPassConfigure)"),
            1)
      << result;
  EXPECT_EQ(CountLines(result.out, "error: TestRenderPassConfigure: #-1 (in SetupDeviceCallback)"),
            1)
      << result;
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed"), 0) << result;
}

// ---- The surface's size. ----

TEST_F(RenderSuite, SurfaceSizesAreClampedAndConfiguredOncePerChange) {
  struct Step {
    const char* name;
    u32 width, height;
    const char* want; // the surface's size, and configurations since the start
  };
  static const Step steps[] = {
      {"0x0", 0, 0, "1x1, configured +1"},
      {"1x1", 1, 1, "1x1, configured +1"},
      {"0x7", 0, 7, "1x7, configured +2"},
      {"300x200", 300, 200, "300x200, configured +3"},
      {"300x200", 300, 200, "300x200, configured +3"},
  };
  ChildResult result = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    Renderer* r = ReadyRenderer();
    static Renderer* gRenderer = r;
    u32 configures;
    {
      ZVMutexGuard lock(&window->renderLock);
      configures = r->surfaceConfigures;
    }
    for (const Step& s : steps) {
      MainQueueSync(
          [](void* step) -> i64 {
            RendererSetSurfaceSize(gRenderer, ((const Step*)step)->width,
                                   ((const Step*)step)->height);
            return 0;
          },
          (void*)&s);
      ZVMutexGuard lock(&window->renderLock);
      fprintf(stderr, "%s: %ux%u, configured +%u\n", s.name, r->surfaceSize.width,
              r->surfaceSize.height, r->surfaceConfigures - configures);
    }
    XResizeWindow(Probe(), window->platform->xwindow, 500, 400);
    XSync(Probe(), False);
    CHILD_CHECK(WaitUntil([&] {
      RendererSurfaceSize size = SurfaceSize(window);
      return size.width == 500 && size.height == 400;
    }));
    ZVMutexGuard lock(&window->renderLock);
    fprintf(stderr, "resized: configured +%u\n", r->surfaceConfigures - configures);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(steps) + "resized: configured +4\nwill terminate\n"));
}

namespace {

// Draws one shape over the whole surface and waits for the frame's work: how the frame went.
i32 DrawAShapeOverTheSurface(const Opened& opened, Renderer* r) {
  Package p;
  p.shapes = {ShapeNode(0, 0, 300, 300, 0xFFFF'FFFF'FFFF'FFFFull)};
  p.commands = {{ZVSysRenderCommand_DRAW_SHAPES, 1}};
  AwaitWorkDone(r);
  CHILD_CHECK(p.Write(opened.handle) == 0);
  i32 drawn = r->frameRequested.load() ? RenderNow(r) : RenderResult_OK;
  AwaitWorkDone(r);
  return drawn;
}

} // namespace

// A size or render flags that come while set-up runs, after it configured the surface, are
// applied when it ends, also in the attempt after a lost device: the first frame draws at the new
// size (a scissor of the new size on the old surface would shut the renderer down) with the new
// present mode.
TEST_F(RenderSuite, SizesAndFlagsThatComeDuringSetUpAreAppliedWhenItEnds) {
  struct Case {
    const char* name;
    bool loseDeviceFirst;
    u32 width, height; // 0: no resize
    u32 renderFlags;   // set during set-up when not 0
    const char* want;
  };
  static const Case cases[] = {
      {"resized", false, 260, 230, 0, "READY, 260x230 configured, Mailbox, frame drawn"},
      {"immediate", false, 0, 0, 1, "READY, 200x200 configured, Immediate, frame drawn"},
      {"both", false, 150, 260, 1, "READY, 150x260 configured, Immediate, frame drawn"},
      {"after a loss", true, 240, 210, 1, "READY, 240x210 configured, Immediate, frame drawn"},
  };
  static const Case* gCase;
  static Opened gOpened;
  ChildResult result = RunApplication([] {
    // On the owner thread, once the surface is configured for the attempt's device.
    RendererSetSetupHookForTest([](Renderer* r) {
      const Case* c = gCase;
      if (!c || r != &gOpened.window->renderer) return;
      gCase = nullptr;
      if (c->width) {
        XResizeWindow(Probe(), gOpened.xwindow, c->width, c->height);
        XSync(Probe(), False);
        CHILD_CHECK(WaitUntil([c] {
          RendererSurfaceSize size = SurfaceSize(gOpened.window);
          return size.width == c->width && size.height == c->height;
        }));
      }
      if (c->renderFlags) {
        CHILD_CHECK(Call(gOpened.handle, ZVSysOp_WindowSetRenderFlags, c->renderFlags) == 0);
        DrainMainQueue();
      }
    });
    for (const Case& c : cases) {
      if (!c.loseDeviceFirst) gCase = &c;
      gOpened = OpenOrStop(Config(0, 0, 200, 200));
      Renderer* r = ReadyRendererOf(gOpened.window);
      if (c.loseDeviceFirst) {
        gCase = &c;
        wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown,
                            {"forced by the test", WGPU_STRLEN});
        CHILD_CHECK(PollUntil(r, [r] { return r->status.load() != RendererStatus_READY; }));
        CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) ==
                    RendererStatus_READY);
      }
      CHILD_CHECK(gCase == nullptr);
      // A validation error of the frame would be reported by one of these polls.
      i32 drawn = DrawAShapeOverTheSurface(gOpened, r);
      TurnThread(100000000);
      RendererEventPollCallback(r);
      ZVMutexGuard lock(&gOpened.window->renderLock);
      fprintf(stderr, "%s: %s, %ux%u configured, %s, frame %s\n", c.name,
              RendererStatusStr(r->status.load()), r->configuredSize.width,
              r->configuredSize.height,
              r->presentMode == WGPUPresentMode_Immediate ? "Immediate"
              : r->presentMode == WGPUPresentMode_Mailbox ? "Mailbox"
                                                          : "another mode",
              drawn == RenderResult_OK ? "drawn" : RenderResultName(drawn));
    }
    RendererSetSetupHookForTest(nullptr);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(cases) + "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// ---- Futures. ----

// Completed futures leave the list and the rest keep their order, across more than one wait's
// worth; once nothing is outstanding the timer that polled them stops.
TEST_F(RenderSuite, FuturesKeepTheirOrderAndTheTimerStopsWhenIdle) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    CHILD_CHECK(PollUntil(r, [r] { return r->futures.count == 0; }));
    WGPUDevice devices[3];
    u64 lost[3];
    for (int i = 0; i < 3; i++) {
      devices[i] = OwnDevice(r, i);
      lost[i] = wgpuDeviceGetLostFuture(devices[i]).id;
    }
    // lost 0, 17 work-done, lost 1, one work-done, lost 2
    RendererAddFuture(r, {lost[0]});
    for (int i = 0; i < 17; i++)
      RendererAddFuture(r, WorkDone(r));
    RendererAddFuture(r, {lost[1]});
    RendererAddFuture(r, WorkDone(r));
    RendererAddFuture(r, {lost[2]});
    fprintf(stderr, "%u futures, polling %d, timer %d\n", r->futures.count, r->pollingActive,
            r->pollTimer.running);

    CHILD_CHECK(PollUntil(r, [r] { return r->futures.count <= 3; }));
    fprintf(stderr, "work done: lost futures %s\n",
            FutureIds(r) == std::vector<u64>{lost[0], lost[1], lost[2]} ? "in order" : "moved");
    wgpuDeviceDestroy(devices[1]);
    CHILD_CHECK(PollUntil(r, [r] { return r->futures.count <= 2; }));
    fprintf(stderr, "one lost (%d %d %d): %s\n", gLost[0], gLost[1], gLost[2],
            FutureIds(r) == std::vector<u64>{lost[0], lost[2]} ? "in order" : "moved");

    // From here only the timer polls.
    wgpuDeviceDestroy(devices[2]);
    wgpuDeviceDestroy(devices[0]);
    u64 deadline = SysTimeNow() + 30000000000;
    while ((r->futures.count || r->pollingActive) && SysTimeNow() < deadline)
      TurnThread(1000000);
    fprintf(stderr, "all lost (%d %d %d): %u futures, polling %d, timer %d, id %llu\n", gLost[0],
            gLost[1], gLost[2], r->futures.count, r->pollingActive, r->pollTimer.running,
            (unsigned long long)r->pollTimer.timerId);
    for (WGPUDevice d : devices)
      wgpuDeviceRelease(d);
  });
  EXPECT_TRUE(ExitedWriting(result, "21 futures, polling 1, timer 1\n"
                                    "work done: lost futures in order\n"
                                    "one lost (0 1 0): in order\n"
                                    "all lost (1 1 1): 0 futures, polling 0, timer 0, id 0\n"
                                    "will terminate\n"));
}

// ---- Close during set-up. ----

// Closing at each point of an attempt ends it quietly: no failure line, closed for good.
TEST_F(RenderSuite, CloseDuringSetUpEndsItQuietly) {
  ChildResult result = RunApplication([] {
    // How many requests of the attempt are out when the window closes: 0 (the set-up task is
    // still queued), 1 (the adapter's) or 2 (the device's).
    for (u32 requests : {0u, 1u, 2u}) {
      auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 200, 100));
      Renderer* r = &window->renderer;
      SysObjectRetain(&window->object);
      DrainMainQueue();
      if (requests > 0) CHILD_CHECK(RunTasksUntil([r] { return r->setupGeneration >= 1; }));
      if (requests > 1) CHILD_CHECK(PollUntil(r, [r] { return r->setupGeneration >= 2; }));
      i32 before = r->status.load();
      u32 generation = r->setupGeneration;
      CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
      TurnThread(300000000);
      fprintf(stderr, "closed with %u out (status %d, generation %u): %s\n", requests, before,
              generation, RendererStatusStr(r->status.load()));
      SysObjectRelease(&window->object);
    }
  });
  EXPECT_TRUE(ExitedWriting(result, "closed with 0 out (status 2, generation 0): CLOSED\n"
                                    "closed with 1 out (status 2, generation 1): CLOSED\n"
                                    "closed with 2 out (status 2, generation 2): CLOSED\n"
                                    "will terminate\n"));
  EXPECT_EQ(CountLines(result.out, "[renderer] setup failed"), 0) << result;
}

// ---- Shader messages and the test pipeline. ----

TEST_F(RenderSuite, ShaderErrorsArePrintedAgainstTheFileName) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    static const char kSource[] = "@vertex fn main() -> @builtin(position) vec4f {\n"
                                  "  let x: f32 = 1u;\n"
                                  "  return vec4f(x);\n"
                                  "}\n";
    WGPUShaderModule module =
        RendererCreateShaderModule(r, kSource, sizeof kSource - 1, "test.wgsl", 9);
    CHILD_CHECK(module != nullptr);
    RendererRequestShaderCompilationInfo(
        r, module, "test.wgsl", 9, TestRenderPassShaderCompilationInfo, &r->testPass, nullptr);
    wgpuShaderModuleRelease(module);
    CHILD_CHECK(PollUntil(r, [r] { return r->futures.count == 0; }));
    fprintf(stderr, "polled\n");
  });
  EXPECT_TRUE(ExitedWriting(result, "polled\nwill terminate\n"));
  EXPECT_EQ(CountLines(result.out, "error: test.wgsl:2:"), 1) << result;
  EXPECT_NE(result.out.find(" (in ShaderCompilationCallback)\n"), std::string::npos) << result;
}

// The test pipeline draws its triangle: red at the top, green bottom left, blue bottom right.
TEST_F(RenderSuite, TheTestPipelineDrawsItsTriangle) {
  struct Sample {
    const char* name;
    u32 x, y;
    const char* want; // the dominant colour
  };
  static const Sample samples[] = {
      {"top", 32, 3, "red"}, {"bottom left", 2, 61, "green"}, {"bottom right", 61, 61, "blue"}};
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    constexpr u32 kSize = 64;
    std::vector<u8> pixels =
        DrawOffscreen(r, kSize, {0, 0, 0, 1}, [r](WGPURenderPassEncoder pass, WGPUTextureView) {
          wgpuRenderPassEncoderSetPipeline(pass, r->testPass.head.pipeline);
          wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
        });
    CHILD_CHECK(pixels.size() == kSize * kSize * 4);
    for (const Sample& p : samples) {
      const u8* px = &pixels[(p.y * kSize + p.x) * 4]; // B, G, R, A
      const char* dominant = px[2] > 2 * px[1] && px[2] > 2 * px[0]   ? "red"
                             : px[1] > 2 * px[2] && px[1] > 2 * px[0] ? "green"
                             : px[0] > 2 * px[2] && px[0] > 2 * px[1] ? "blue"
                                                                      : "mixed";
      fprintf(stderr, "%s: %s\n", p.name, dominant);
    }
    fprintf(stderr, "outside: %u %u %u\n", pixels[0], pixels[1], pixels[2]);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(samples) + "outside: 0 0 0\nwill terminate\n"));
}

// A window larger than the device's largest texture (8192 with the default limits) keeps its
// renderer: the surface is drawn at the largest size the device can configure.
TEST_F(RenderSuite, SurfacesPastTheLargestTextureKeepTheRenderer) {
  static const u32 kSizes[][2] = {{8192, 100}, {8193, 100}, {65535, 1}, {0x7FFFFFFF, 1}};
  ChildResult result = RunApplication([] {
    for (const auto& size : kSizes) {
      Opened opened = OpenOrStop(Config(0, 0, 200, 200));
      Renderer* r = ReadyRendererOf(opened.window);
      RendererSetSurfaceSize(r, size[0], size[1]);
      i32 drawn = DrawAShapeOverTheSurface(opened, r);
      RendererEventPollCallback(r);
      ZVMutexGuard lock(&opened.window->renderLock);
      fprintf(stderr, "%ux%u: %s, frame %s, surface %ux%u\n", size[0], size[1],
              RendererStatusStr(r->status.load()),
              drawn == RenderResult_OK ? "drawn" : RenderResultName(drawn), r->configuredSize.width,
              r->configuredSize.height);
    }
  });
  EXPECT_TRUE(ExitedWriting(result, "8192x100: READY, frame drawn, surface 8192x100\n"
                                    "8193x100: READY, frame drawn, surface 8192x100\n"
                                    "65535x1: READY, frame drawn, surface 8192x1\n"
                                    "2147483647x1: READY, frame drawn, surface 8192x1\n"
                                    "will terminate\n"))
      << result;
}
