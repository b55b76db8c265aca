// The render package write (WindowRendererPackageWrite) on a bare window: the header's checks and
// their order, the copy into the write buffer with its plan and texture references, a plan
// outliving its handle, the fatal handle misuse, running out of memory, the steady state that
// allocates nothing, and the background colour.
#include "kernel_support.h"

#include "test_support.h"
#include "main_queue.h"
#include "objects/window+linux.h"
#include "render/render_package.h"

#include <sys/mman.h>

#include <functional>
#include <thread>

using namespace zv;

namespace {

// What a package points at; Header() fills the addresses (null when empty) and the counts.
struct Content {
  u64 bgColor = 0;
  std::vector<ZVSysRenderNode> shapes;
  std::vector<ZVSysRenderTextItem> texts;
  std::vector<ZVSysRenderCommand> commands;
  std::vector<ZVSysRenderClip> clips;

  template <class T> static u64 At(const std::vector<T>& v) {
    return v.empty() ? 0 : (u64)(uintptr_t)v.data();
  }
  ZVSysRendererPackage Header() const {
    return {bgColor,
            At(shapes),
            (u32)shapes.size(),
            sizeof(ZVSysRenderNode),
            At(texts),
            (u32)texts.size(),
            sizeof(ZVSysRenderTextItem),
            At(commands),
            (u32)commands.size(),
            sizeof(ZVSysRenderCommand),
            At(clips),
            (u32)clips.size(),
            sizeof(ZVSysRenderClip)};
  }
};

// Records whose every byte, padding included, depends on seed and index.
template <class T> std::vector<T> Patterned(size_t n, u8 seed) {
  std::vector<T> out(n);
  u8* bytes = (u8*)out.data();
  for (size_t i = 0; i < n * sizeof(T); i++)
    bytes[i] = (u8)(seed + i * 7 + i / 251);
  return out;
}

template <class T> std::vector<T> Elements(const ZVAnyArray& a) {
  const T* p = (const T*)a.ptr;
  return std::vector<T>(p, p + a.len);
}

template <class T> bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || !memcmp(a.data(), b.data(), a.size() * sizeof(T)));
}

struct WindowPackageTest : KernelTest {
  u32 window = 0;
  SysWindow* w = nullptr;

  // A bare window with the two package buffers an opened one has.
  void SetUp() override {
    KernelTest::SetUp();
    window = NewObject(SysObjectType_SysWindow);
    w = SysWindowOfObject(Get(window)->object);
    for (RendererPackageBuffers** b : {&w->writeBuffer, &w->renderBuffer})
      *b = (RendererPackageBuffers*)ZVMemAllocz(th->ma, sizeof(RendererPackageBuffers));
    w->renderer.host = SysWindowRendererHost(w);
    // No native window: the frame-sync vote a write switches on goes straight to the owner.
    w->platform = (SysWindowPlatform*)ZVMemAllocz(&gZVMemGPA, sizeof(SysWindowPlatform));
    w->platform->window = w;
    w->nativeReady.store(true);
  }
  // Runs the background hand-offs, which hold window references, so that the window is freed.
  void TearDown() override {
    std::thread([] {
      ThreadMarkUIThread();
      MainQueueRun();
    }).join();
    KernelTest::TearDown();
  }

  i64 Write(const ZVSysRendererPackage& p, u64 size = sizeof(ZVSysRendererPackage)) {
    return Call(window, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&p, size);
  }
  i64 Write(const Content& c) { return Write(c.Header()); }

  RendererPackageBuffers* Written() { return w->writeBuffer; }
  i32 Refs(u32 handle) { return Get(handle)->object->refCount.load(); }

  ZVTextPlan* PlanOf(u32 handle) { return SysTextplanOfObject(Get(handle)->object)->plan; }
  i32 PlanRefs(const ZVTextPlan* plan) { return plan->referenceCount.load(); }

  // The write buffer holds exactly c: shapes and clips byte for byte, text items with the plan
  // their handle names in place of the handle, every command, and the given texture entries.
  void ExpectHolds(const Content& c, const std::vector<SysObject*>& textures) {
    RendererPackageBuffers* b = Written();
    EXPECT_TRUE(SameBytes(Elements<ZVSysRenderNode>(b->shapeArray), c.shapes));
    EXPECT_TRUE(SameBytes(Elements<ZVSysRenderClip>(b->clipArray), c.clips));
    EXPECT_TRUE(SameBytes(Elements<ZVSysRenderCommand>(b->commandArray), c.commands));
    std::vector<ZVSysRenderTextItem> texts = c.texts;
    for (ZVSysRenderTextItem& t : texts) {
      ZVTextPlan* plan = PlanOf(t.textplan);
      memcpy((u8*)&t + kRenderTextItemPlanOffset, &plan, sizeof plan);
    }
    EXPECT_TRUE(SameBytes(Elements<ZVSysRenderTextItem>(b->textArray), texts));
    EXPECT_EQ(Elements<SysObject*>(b->textureArray), textures);
  }
};

TEST_F(WindowPackageTest, HeaderChecksInOrder) {
  Content held;
  held.shapes = Patterned<ZVSysRenderNode>(2, 1);
  held.clips = Patterned<ZVSysRenderClip>(1, 2);
  ASSERT_EQ(Write(held), 0);

  using Change = std::function<void(ZVSysRendererPackage&)>;
  struct Row {
    const char* what;
    bool nullPackage;
    u64 size;
    Change change;
    i64 expected;
  };
  const Row rows[] = {
      {"size 71", false, 71, nullptr, ZVSysErr_INVALID},
      {"size 73", false, 73, nullptr, ZVSysErr_INVALID},
      {"size 2^32 + 72 does not wrap", false, (1ull << 32) + 72, nullptr, ZVSysErr_INVALID},
      {"shape size 104", false, 72, [](auto& p) { p.shapesElemSize = 104; }, ZVSysErr_INVALID},
      {"text size 48", false, 72, [](auto& p) { p.textsElemSize = 48; }, ZVSysErr_INVALID},
      {"command size 16", false, 72, [](auto& p) { p.commandsElemSize = 16; }, ZVSysErr_INVALID},
      {"clip size 8", false, 72, [](auto& p) { p.clipsElemSize = 8; }, ZVSysErr_INVALID},
      {"null package", true, 72, nullptr, ZVSysErr_NO_MEM},
      {"null package of size 71", true, 71, nullptr, ZVSysErr_NO_MEM},
      {"null package of size 0", true, 0, nullptr, ZVSysErr_NO_MEM},
      {"3 shapes at null", false, 72, [](auto& p) { p.shapes = 0; }, ZVSysErr_NO_MEM},
      {"1 text at null", false, 72, [](auto& p) { p.texts = 0; }, ZVSysErr_NO_MEM},
      {"2 commands at null", false, 72, [](auto& p) { p.commands = 0; }, ZVSysErr_NO_MEM},
      {"1 clip at null", false, 72, [](auto& p) { p.clips = 0; }, ZVSysErr_NO_MEM},
      {"a size is checked before a null array", false, 72,
       [](auto& p) {
         p.clips = 0;
         p.shapesElemSize = 104;
       },
       ZVSysErr_INVALID},
      {"the package size before the element sizes", false, 71,
       [](auto& p) { p.shapesElemSize = 104; }, ZVSysErr_INVALID},
  };
  u32 plan = NewObject(SysObjectType_SysTextplan);
  Content c;
  c.shapes = Patterned<ZVSysRenderNode>(3, 3);
  c.texts = {ZVSysRenderTextItem{.textplan = plan}};
  c.commands = {{ZVSysRenderCommand_DRAW_SHAPES, 3}, {ZVSysRenderCommand_DRAW_TEXTS, 1}};
  c.clips = Patterned<ZVSysRenderClip>(1, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZVSysRendererPackage p = c.Header();
    if (row.change) row.change(p);
    u64 at = row.nullPackage ? 0 : (u64)(uintptr_t)&p;
    EXPECT_EQ(Call(window, ZVSysOp_WindowRendererPackageWrite, at, row.size), row.expected);
    ExpectHolds(held, {}); // a refused package changes nothing
  }
}

TEST_F(WindowPackageTest, EmptyArraysMayBeNull) {
  Content c;
  c.shapes = Patterned<ZVSysRenderNode>(1, 5);
  ASSERT_EQ(Write(c), 0);
  Content empty;
  ZVSysRendererPackage p = empty.Header();
  EXPECT_EQ(p.shapes | p.texts | p.commands | p.clips, 0u);
  EXPECT_EQ(Write(p), 0);
  ExpectHolds(empty, {});
}

// Without the right nothing is read: the package sits on a page that cannot be read.
TEST_F(WindowPackageTest, NoWriteRightRefusesBeforeReading) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  i32 readOnly = SysHandleDuplicate(th, Get(window), ZVSysRight_READ, 0);
  ASSERT_GT(readOnly, 0);
  EXPECT_EQ(Call((u32)readOnly, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)page, 72),
            ZVSysErr_ACCESS_DENIED);
  munmap(page, 4096);
}

TEST_F(WindowPackageTest, CopiesTheArraysAndResolvesTextures) {
  u32 plan = NewObject(SysObjectType_SysTextplan);
  u32 texture = NewObject(SysObjectType_SysTexture);
  SysObject* textureObject = Get(texture)->object;
  i32 textureRefs = Refs(texture);
  ZVTextPlan* planRecord = PlanOf(plan);
  i32 planRefs = PlanRefs(planRecord);

  Content c;
  c.shapes = Patterned<ZVSysRenderNode>(5, 11);
  c.texts = Patterned<ZVSysRenderTextItem>(2, 12);
  for (ZVSysRenderTextItem& t : c.texts)
    t.textplan = plan;
  c.clips = Patterned<ZVSysRenderClip>(3, 13);
  c.commands = {
      {ZVSysRenderCommand_BIND_TEXTURE, texture}, {ZVSysRenderCommand_DRAW_SHAPES, 2},
      {ZVSysRenderCommand_PUSH_CLIP, 77},         {9, 0xDEADBEEF}, // unknown kinds are kept
      {ZVSysRenderCommand_BIND_TEXTURE, 0},       {ZVSysRenderCommand_DRAW_TEXTS, 2},
      {ZVSysRenderCommand_POP_CLIP, 0},           {ZVSysRenderCommand_BIND_TEXTURE, texture}};
  ASSERT_EQ(Write(c), 0);
  ExpectHolds(c, {textureObject, nullptr, textureObject});
  EXPECT_EQ(Refs(texture), textureRefs + 2);
  EXPECT_EQ(PlanRefs(planRecord), planRefs + 2);
  EXPECT_EQ(w->renderBuffer->shapeArray.len, 0u); // writes go to the write buffer only

  // The same package again holds each texture and plan as often as it is named, not twice as
  // often.
  ASSERT_EQ(Write(c), 0);
  EXPECT_EQ(Refs(texture), textureRefs + 2);
  EXPECT_EQ(PlanRefs(planRecord), planRefs + 2);

  // Two writes without a render between them leave only the second, and its references.
  Content second;
  second.shapes = Patterned<ZVSysRenderNode>(1, 21);
  second.commands = {{ZVSysRenderCommand_BIND_TEXTURE, 0}, {ZVSysRenderCommand_DRAW_SHAPES, 1}};
  ASSERT_EQ(Write(second), 0);
  ExpectHolds(second, {nullptr});
  EXPECT_EQ(Refs(texture), textureRefs);
  EXPECT_EQ(PlanRefs(planRecord), planRefs);

  // A held texture outlives its handle until the buffer is written again.
  ASSERT_EQ(Write(c), 0);
  ASSERT_EQ(Call(texture, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(textureObject->refCount.load(), 2);
  ASSERT_EQ(Write(second), 0);
  EXPECT_EQ(Written()->textureArray.len, 1u);
}

// A package's plan outlives the handle that named it: closing the handle frees the object and
// its reference only, and the plan stays answerable through the write buffer until the buffer is
// written again.
TEST_F(WindowPackageTest, PlanOutlivesItsHandleUntilTheNextWrite) {
  i64 liveBefore = TextPlanLiveCountForTest();
  u32 plan = NewObject(SysObjectType_SysTextplan);
  ZVTextPlan* record = PlanOf(plan);
  ASSERT_EQ(Call(plan, ZVSysOp_TextplanLayout, 0, 0, 0), 0);
  TextPlanSize size = ZVTextPlanGetSize(record);
  ASSERT_GT(size.width, 0);
  Content c;
  c.texts = {ZVSysRenderTextItem{.textplan = plan}};
  c.commands = {{ZVSysRenderCommand_DRAW_SHAPES, 0}}; // draws no text
  ASSERT_EQ(Write(c), 0);
  EXPECT_EQ(PlanRefs(record), 2);

  ASSERT_EQ(Call(plan, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PlanRefs(record), 1); // the object's reference went with the object
  EXPECT_EQ(TextPlanLiveCountForTest(), liveBefore + 1);
  ZVTextPlan* held = RenderTextItemPlan(Written(), 0);
  ASSERT_EQ(held, record);
  TextPlanSize heldSize = ZVTextPlanGetSize(held);
  EXPECT_EQ(heldSize.width, size.width);
  EXPECT_EQ(heldSize.height, size.height);

  ASSERT_EQ(Write(Content{}), 0);
  EXPECT_EQ(TextPlanLiveCountForTest(), liveBefore);
}

// Handles named inside the package are resolved like any other: misuse stops the process.
TEST_F(WindowPackageTest, HandleMisuseInsideThePackageStops) {
  u32 texture = NewObject(SysObjectType_SysTexture);
  u32 plan = NewObject(SysObjectType_SysTextplan);
  u32 gui = NewObject(SysObjectType_SysGui);
  u32 closed = NewObject(SysObjectType_SysTexture);
  ASSERT_EQ(Call(closed, ZVSysOp_HandleClose), 0);
  u32 reused = NewObject(SysObjectType_SysGui); // the closed handle's slot, next generation
  ASSERT_EQ(reused & kSysHandleIndexMask, closed & kSysHandleIndexMask);

  struct Row {
    const char* what;
    std::vector<u32> textHandles;
    std::vector<ZVSysRenderCommand> commands;
    std::string message;
  };
  const Row rows[] = {
      {"closed texture",
       {},
       {{4, closed}},
       "Attempt to use closed handle " + std::to_string(closed)},
      {"invalid texture", {}, {{4, 0x7F}}, "Attempt to use invalid handle 127"},
      {"texture of another type",
       {},
       {{4, texture}, {4, gui}},
       "Expect assertion failed: object->type == SysObjectType_SysTexture "
       "\\(in SysTextureOfObject"},
      {"plan of another type",
       {plan, texture},
       {},
       "Expect assertion failed: object->type == SysObjectType_SysTextplan "
       "\\(in SysTextplanOfObject"},
      {"closed plan", {closed}, {}, "Attempt to use closed handle " + std::to_string(closed)},
      {"plan handle 0", {0}, {}, "Attempt to use invalid handle 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Content c;
    for (u32 h : row.textHandles)
      c.texts.push_back(ZVSysRenderTextItem{.textplan = h});
    c.commands = row.commands;
    EXPECT_DEATH(Write(c), row.message);
  }
}

// Each array in turn cannot grow: the write fails and the previous package stays, references
// and all. Reserving everything first is what makes that possible.
TEST_F(WindowPackageTest, NoMemoryKeepsThePreviousPackage) {
  u32 texture = NewObject(SysObjectType_SysTexture);
  Content small;
  small.shapes = Patterned<ZVSysRenderNode>(1, 31);
  small.texts = Patterned<ZVSysRenderTextItem>(1, 32);
  small.texts[0].textplan = NewObject(SysObjectType_SysTextplan);
  small.commands = {{ZVSysRenderCommand_BIND_TEXTURE, texture}};
  small.clips = Patterned<ZVSysRenderClip>(1, 33);
  Content large = small;
  large.shapes = Patterned<ZVSysRenderNode>(100, 34);
  large.texts.resize(100, small.texts[0]);
  large.commands.resize(100, small.commands[0]);
  large.clips = Patterned<ZVSysRenderClip>(100, 35);

  const ZVMemAllocator* ownerAllocator = th->ma;
  for (u64 grants = 0; grants < 5; grants++) {
    SCOPED_TRACE(grants);
    ASSERT_EQ(Write(small), 0);
    // Room for the small package only, so that every array must grow for the large one.
    RendererPackageBuffers* b = Written();
    std::pair<ZVAnyArray*, u64> arrays[] = {{&b->shapeArray, kRenderNodeSize},
                                            {&b->textArray, kRenderTextItemSize},
                                            {&b->commandArray, kRenderCommandSize},
                                            {&b->clipArray, kRenderClipSize},
                                            {&b->textureArray, kRenderTextureRefSize}};
    for (auto [a, elemSize] : arrays)
      ASSERT_TRUE(ZVAnyArrayResize(a, elemSize, th->ma, a->len, 0));
    i32 refs = Refs(texture);
    i32 planRefs = PlanRefs(PlanOf(small.texts[0].textplan));
    RecordingAllocator failing;
    failing.grantsLeft = grants;
    th->ma = &failing.ma;
    EXPECT_EQ(Write(large), ZVSysErr_NO_MEM);
    th->ma = ownerAllocator;
    EXPECT_EQ(failing.Requests().size(), grants + 1);
    ExpectHolds(small, {Get(texture)->object});
    EXPECT_EQ(Refs(texture), refs);
    EXPECT_EQ(PlanRefs(PlanOf(small.texts[0].textplan)), planRefs);
  }
  ASSERT_EQ(Write(large), 0);
  ExpectHolds(large, std::vector<SysObject*>(100, Get(texture)->object));
}

// The arrays keep their room: packages no larger than one already written allocate nothing.
TEST_F(WindowPackageTest, SameSizedPackagesAllocateNothing) {
  u32 texture = NewObject(SysObjectType_SysTexture);
  Content c;
  c.shapes = Patterned<ZVSysRenderNode>(40, 41);
  c.texts = Patterned<ZVSysRenderTextItem>(4, 42);
  for (ZVSysRenderTextItem& t : c.texts)
    t.textplan = NewObject(SysObjectType_SysTextplan);
  c.commands = {{ZVSysRenderCommand_BIND_TEXTURE, texture}, {ZVSysRenderCommand_DRAW_SHAPES, 40}};
  c.clips = Patterned<ZVSysRenderClip>(6, 43);
  ASSERT_EQ(Write(c), 0);

  const ZVMemAllocator* ownerAllocator = th->ma;
  RecordingAllocator counting;
  th->ma = &counting.ma;
  for (u8 seed = 0; seed < 3; seed++) {
    c.shapes = Patterned<ZVSysRenderNode>(40, seed);
    c.bgColor = seed;
    EXPECT_EQ(Write(c), 0);
  }
  Content smaller = c;
  smaller.shapes.resize(10);
  smaller.clips.clear();
  EXPECT_EQ(Write(smaller), 0);
  th->ma = ownerAllocator;
  EXPECT_TRUE(counting.calls.empty()) << counting.calls.size() << " allocator calls";
  ExpectHolds(smaller, {Get(texture)->object});
}

// The colour's alpha is ignored; each change (and only a change) is handed to the UI thread,
// seen here as the window reference the queued hand-off holds.
TEST_F(WindowPackageTest, BackgroundIsTheColourWithAlphaOne) {
  struct Row {
    u64 argb;
    f32 red, green, blue;
    bool changes;
  };
  const Row rows[] = {
      {0xFFFF'FFFF'8000'0000, 1, 32768 / 65535.0f, 0, true},
      {0x0000'FFFF'8000'0000, 1, 32768 / 65535.0f, 0, false}, // another alpha only
      {0x1234'0001'FFFE'4321, 1 / 65535.0f, 65534 / 65535.0f, 0x4321 / 65535.0f, true},
      {0x0000'0000'0000'0000, 0, 0, 0, true},
      {0xFFFF'0000'0000'0000, 0, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.argb);
    i32 refs = w->object.refCount.load();
    Content c;
    c.bgColor = row.argb;
    ASSERT_EQ(Write(c), 0);
    EXPECT_EQ(w->background[0], row.red);
    EXPECT_EQ(w->background[1], row.green);
    EXPECT_EQ(w->background[2], row.blue);
    EXPECT_EQ(w->background[3], 1.0f);
    EXPECT_EQ(w->object.refCount.load(), refs + (row.changes ? 1 : 0));
  }
}

} // namespace
