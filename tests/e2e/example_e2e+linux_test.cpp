// The example program from end to end, as a user meets it: started on a private Xvfb, driven
// with XTest, read back from the X server. Each step's pixels must match an image computed here:
// the grey background, the square in its colour where the pointer is, and the two status lines
// drawn by the text engine in this process through a CPU atlas (the same glyphs at the same
// places the window's GPU draws), blended on the CPU. A PNG of each step is left in the build
// folder.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include "text_support.h"

#include "text_composite.h"
#include "thread_stacks.h"
#include "xvfb.h"
#include "text/text.h"
#include "text/text_plan.h"
#include "x_session+linux.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr f32 kGrey[4] = {0.8f, 0.8f, 0.8f, 1};
constexpr u8 kGreen[3] = {17, 153, 17};
constexpr u8 kBlue[3] = {34, 85, 170};
constexpr i32 kHalfSquare = 20;
// The runtime's default window is 1024 x 768, centred on the screen.
constexpr const char* kScreen = "1280x1024x24";
constexpr const char* kTitle = "zorvan";

u64 NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (u64)t.tv_sec * 1000 + (u64)t.tv_nsec / 1000000;
}

std::string OutPath(const std::string& name) {
  return std::string(ZV_E2E_OUT_DIR) + "/" + name;
}

// ---- The status lines as the window draws them, computed in this process. ----

std::vector<TextGlyphDraw>* gRecorded;

// A plan made as WindowTextplanCreate makes it (sans, 40 px, weight 500, opaque black), laid out on
// one line and drawn at (x, y) with its own colour: the glyph draws it asks of the atlases.
std::vector<TextGlyphDraw> StatusLineDraws(const char* text, i32 x, i32 y) {
  ZVTextDocument* document =
      TextDocumentCreateForTextplan(text, strlen(text), 0x000000FF, 40 * 64, 500, 0);
  EXPECT_NE(document, nullptr);
  if (!document) return {};
  ZVTextPlan* plan = TextPlanCreateWithDocument(document, nullptr);
  ZVTextDocumentRelease(document);
  EXPECT_NE(plan, nullptr);
  if (!plan) return {};
  ZVTextPlanLayout(plan, ZVTextPlanLayout_ONE_LINE, 0, 0);
  std::vector<TextGlyphDraw> draws;
  gRecorded = &draws;
  int painter = 0; // the recording table never looks at it
  ZVDrawTextFlute(&painter, plan, x, y, nullptr);
  gRecorded = nullptr;
  ZVTextPlanRelease(plan);
  // Every character but the spaces is ink: a line drawn with fewer glyphs is no line at all.
  u64 ink = 0;
  for (const char* c = text; *c; c++)
    ink += *c != ' ';
  EXPECT_EQ(draws.size(), ink) << "glyph draws for \"" << text << "\"";
  return draws;
}

struct Expected {
  i32 squareX, squareY; // the square's centre, window pixels
  const u8* square;     // red, green, blue
  const char* line1;
  const char* line2;
};

// What the window should show: the square first, the status lines blended over everything.
TextCompositeImage ExpectedImage(u32 width, u32 height, const Expected& e) {
  TextCompositeImage image(width, height, kGrey);
  for (i32 y = e.squareY - kHalfSquare; y < e.squareY + kHalfSquare; y++)
    for (i32 x = e.squareX - kHalfSquare; x < e.squareX + kHalfSquare; x++) {
      if (x < 0 || y < 0 || x >= (i32)width || y >= (i32)height) continue;
      u8* p = &image.bgra[((u64)y * width + x) * 4];
      p[0] = e.square[2];
      p[1] = e.square[1];
      p[2] = e.square[0];
    }
  TextCompositeGlyphs(&image, StatusLineDraws(e.line1, 16, 16));
  TextCompositeGlyphs(&image, StatusLineDraws(e.line2, 16, 64));
  return image;
}

// Where the first pixel off by more than 1 is, for the failure message.
std::string FirstDifference(const std::vector<u8>& got, const TextCompositeImage& want) {
  if (got.size() != want.bgra.size()) return "sizes differ";
  for (u32 y = 0; y < want.height; y++)
    for (u32 x = 0; x < want.width; x++)
      for (int c = 0; c < 3; c++) {
        u64 i = ((u64)y * want.width + x) * 4;
        if (std::abs((int)got[i + c] - (int)want.bgra[i + c]) <= 1) continue;
        char text[128];
        snprintf(text, sizeof text, "at (%u, %u): got rgb(%d, %d, %d), want rgb(%d, %d, %d)", x, y,
                 got[i + 2], got[i + 1], got[i], want.bgra[i + 2], want.bgra[i + 1], want.bgra[i]);
        return text;
      }
  return "none";
}

bool WriteImagePng(const std::string& path, const TextCompositeImage& image) {
  XCapture capture;
  capture.width = image.width;
  capture.height = image.height;
  capture.bgra = image.bgra;
  return XSessionWritePng(path.c_str(), capture);
}

// ---- The example on a private X server. ----

struct ExampleSession : TextRendererTest {
  XvfbServer server;
  Display* display = nullptr;
  pid_t example = -1;
  Window window = 0;

  void SetUp() override {
    TextRendererTest::SetUp();
    // Glyph draws are recorded with the atlas bytes they read.
    textRendererCallbacks.fontAtlasDraw = [](void*, i32 x, i32 y, i32 srcX, i32 srcY, u32 width,
                                             u32 height, void* surface, const ZVColor* color) {
      ASSERT_NE(color, nullptr);
      const TextTestSurface* s = (const TextTestSurface*)surface;
      TextGlyphDraw draw = {x, y, srcX, srcY, width, height, s->pixels.data(), s->width, {}};
      const f32 rgba[4] = {color->c0, color->c1, color->c2, color->alpha};
      memcpy(draw.rgba, rgba, sizeof rgba);
      gRecorded->push_back(draw);
    };
    server = XvfbStart(kScreen);
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    display = XOpenDisplay(server.display.c_str());
    ASSERT_NE(display, nullptr);
    // The pointer starts outside where the window will be, so the square starts at (0, 0).
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 0, 0);
    XSync(display, False);
  }

  void TearDown() override {
    StopByPid(&example);
    if (display) XCloseDisplay(display);
    XvfbStop(&server);
    TextRendererTest::TearDown();
  }

  // Spawns the example on the private server, its output in a log file, and waits for its window
  // to be shown.
  void Start() {
    std::string displayVar = "DISPLAY=" + server.display;
    std::vector<char*> env = {(char*)displayVar.c_str()};
    for (char** e = environ; *e; e++)
      if (strncmp(*e, "DISPLAY=", 8) && strncmp(*e, "ZV_DEVELOPMENT_DISABLE_GUI=", 27))
        env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = OutPath("example.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {ZV_EXAMPLE, nullptr};
    int r = posix_spawn(&example, ZV_EXAMPLE, &actions, nullptr, (char**)argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(r, 0) << "cannot start " << ZV_EXAMPLE;
    // The window is shown with its first frame, after the GPU's set-up on a software driver.
    window = XSessionFindWindow(display, kTitle, 30000);
    ASSERT_NE(window, 0u) << "no window named " << kTitle << "\n" << Log();
    ASSERT_TRUE(XSessionAwaitViewable(display, window, 30000)) << "never shown\n" << Log();
  }

  std::string Log() {
    std::string text;
    if (FILE* f = fopen(OutPath("example.log").c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
      fclose(f);
    }
    return "--- example's output:\n" + text;
  }

  // Polls the window's pixels until they match the expected image (±1 a channel) or the
  // deadline passes; the last capture is saved as the step's PNG either way.
  void ExpectShows(const std::string& step, const Expected& e, u32 timeoutMs = 10000) {
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    TextCompositeImage want = ExpectedImage((u32)attributes.width, (u32)attributes.height, e);
    XCapture got;
    int difference = 256;
    u64 deadline = NowMs() + timeoutMs;
    do {
      if (!XSessionCapture(display, window, &got)) break;
      difference = TextCompositeMaxDifference(got.bgra, want, 0, 0, want.width, want.height);
      if (difference <= 1) break;
      usleep(20000);
    } while (NowMs() < deadline);
    std::string png = OutPath("example-" + step + ".png");
    EXPECT_TRUE(XSessionWritePng(png.c_str(), got)) << png;
    if (difference <= 1) return;
    WriteImagePng(OutPath("example-" + step + "-expected.png"), want);
    ADD_FAILURE() << "step " << step << ": the window differs from the expected image by "
                  << difference << ", first " << FirstDifference(got.bgra, want) << "; see " << png
                  << "\n"
                  << Log();
  }

  // Waits up to timeoutMs for the example to exit; its wait status, or -1 while it runs on.
  int AwaitExit(u32 timeoutMs) {
    u64 deadline = NowMs() + timeoutMs;
    for (;;) {
      int status;
      if (waitpid(example, &status, WNOHANG) == example) {
        example = -1;
        return status;
      }
      if (NowMs() >= deadline) return -1;
      usleep(10000);
    }
  }
};

// What a step does before its pixels are checked.
enum StepKind {
  Step_NONE,
  Step_POINTER, // to (x, y) in the window
  Step_KEY,     // a key tapped
  // Left and right clicks and both wheel directions, then P: P's frame shows that none of the
  // four moved the square or changed a line, with no waiting for something not to happen.
  Step_CLICKS_AND_SCROLL_THEN_P,
};

struct Step {
  const char* name;
  StepKind kind;
  i32 x, y;
  KeySym key;
  Expected shows;
};

constexpr const char* kFifo = "presentMode: fifo (P)";
constexpr const char* kImmediate = "presentMode: immediate (P)";
constexpr const char* kSyncOn = "frame sync: on (F)";
constexpr const char* kSyncOff = "frame sync: off (F)";

TEST_F(ExampleSession, FollowsThePointerAndSwitchesModesFromTheKeyboardThenClosesOnRequest) {
  const Step steps[] = {
      {"1-shown", Step_NONE, 0, 0, 0, {0, 0, kGreen, kFifo, kSyncOn}},
      {"2-pointer", Step_POINTER, 200, 150, 0, {200, 150, kGreen, kFifo, kSyncOn}},
      {"3-p", Step_KEY, 0, 0, XK_p, {200, 150, kBlue, kImmediate, kSyncOn}},
      {"4-p-again", Step_KEY, 0, 0, XK_p, {200, 150, kGreen, kFifo, kSyncOn}},
      {"5-f", Step_KEY, 0, 0, XK_f, {200, 150, kGreen, kFifo, kSyncOff}},
      {"6-unsynced", Step_POINTER, 300, 200, 0, {300, 200, kGreen, kFifo, kSyncOff}},
      {"7-clicks", Step_CLICKS_AND_SCROLL_THEN_P, 0, 0, 0, {300, 200, kBlue, kImmediate, kSyncOff}},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(XSessionFocus(display, window));
  for (const Step& step : steps) {
    switch (step.kind) {
    case Step_NONE:
      break;
    case Step_POINTER:
      ASSERT_TRUE(XSessionPointerTo(display, window, step.x, step.y));
      break;
    case Step_KEY:
      XSessionKeyTap(display, step.key);
      break;
    case Step_CLICKS_AND_SCROLL_THEN_P:
      for (u32 button : {1u, 3u, 4u, 5u})
        XSessionButtonClick(display, button);
      XSessionKeyTap(display, XK_p);
      break;
    }
    // The first frame comes after the GPU's set-up; later ones follow the input at once.
    ExpectShows(step.name, step.shows, step.kind == Step_NONE ? 30000 : 10000);
    if (HasFailure()) return;
  }

  // A user's close ends the process with status 0.
  XSessionRequestClose(display, window);
  int status = AwaitExit(5000);
  ASSERT_NE(status, -1) << "still running 5 s after the close\n"
                        << Log() << "--- every thread's stack:\n"
                        << ThreadStacks(example);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status 0x" << std::hex << status << "\n"
      << Log();
}

// scripts/run.sh without a display: its helper finds the window, moves the pointer to the
// window's centre and saves a PNG, which must show the square there and both status lines.
TEST_F(ExampleSession, TheRunScriptsScreenshotShowsTheSquareAndBothStatusLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string png = OutPath("example-screenshot.png");
  unlink(png.c_str());
  std::string displayVar = "DISPLAY=" + server.display;
  std::vector<char*> env = {(char*)displayVar.c_str()};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "DISPLAY=", 8)) env.push_back(*e);
  env.push_back(nullptr);
  const char* argv[] = {ZV_CAPTURE, kTitle, png.c_str(), "3000", nullptr};
  pid_t helper;
  ASSERT_EQ(posix_spawn(&helper, ZV_CAPTURE, nullptr, nullptr, (char**)argv, env.data()), 0);
  int status;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "helper status 0x" << std::hex << status;

  int width, height, channels;
  u8* rgb = stbi_load(png.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(rgb, nullptr) << "cannot read " << png;
  std::vector<u8> bgra((u64)width * height * 4);
  for (u64 i = 0; i < (u64)width * height; i++) {
    bgra[i * 4 + 0] = rgb[i * 3 + 2];
    bgra[i * 4 + 1] = rgb[i * 3 + 1];
    bgra[i * 4 + 2] = rgb[i * 3 + 0];
    bgra[i * 4 + 3] = 255;
  }
  stbi_image_free(rgb);
  TextCompositeImage want =
      ExpectedImage((u32)width, (u32)height, {width / 2, height / 2, kGreen, kFifo, kSyncOn});
  int difference = TextCompositeMaxDifference(bgra, want, 0, 0, want.width, want.height);
  if (difference > 1) WriteImagePng(OutPath("example-screenshot-expected.png"), want);
  EXPECT_LE(difference, 1) << "first " << FirstDifference(bgra, want) << "\n" << Log();
}

} // namespace
