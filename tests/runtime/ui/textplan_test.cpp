// Text-plan system calls made by a guest main thread on the application's default window, in a
// child process on a private Xvfb: a plan made from the call's arguments, the packing of sizes,
// caret bounds, hit tests and selection rectangles checked against the engine's own answers on the
// same plan, selection moves with their right and size checks, and the calls that stop the runtime.
#include "application_support.h"

#include "gpu.h"
#include "objects/textplan.h"
#include "text/text_plan.h"
#include "zv/err.h"
#include "zv/textplan.h"

#include <string>

using namespace zv;

namespace {

struct TextplanSuite : WindowSuite {};

SysObject* ObjectOf(u32 handle) {
  return SysThreadHandleGet(SysThreadCurrent(), handle)->object;
}
ZVTextPlan* PlanOf(u32 handle) {
  return SysTextplanOfObject(ObjectOf(handle))->plan;
}

// A sans plan of the text at 20 px, not laid out.
u32 Create(const char* text, u32 size64 = 20 * 64) {
  i64 h = ZVSysWindowTextplanCreate(kDefaultWindow, text, (u32)strlen(text), 0, size64, 400,
                                    0x000000FF);
  CHILD_CHECK(h > 0);
  return (u32)h;
}

const ZVTextAttribute* Attribute(const ZVTextPlan* plan, u32 type) {
  const ZVTextDocument* document = plan->document;
  for (u64 i = 0; i < FirArrayLength(document->attributes); i++)
    if (document->attributes[i].attribute.type == type) return &document->attributes[i].attribute;
  CHILD_CHECK(!"attribute missing");
  return nullptr;
}

i32 TextplanHandleCount() {
  return (i32)Call(0, ZVSysOp_HandleList, 0, 0, sizeof(ZVSysHandleInfo), 3,
                   SysObjectType_SysTextplan);
}

// The body, then a wait for the default window's renderer to finish setting up: an exit while
// the GPU libraries are still loading on another thread is not what these tests are about.
ChildResult RunGuest(std::function<void()> body) {
  return RunApplication([body = std::move(body)] {
    body();
    AwaitRendererStatus(&WindowOf(kDefaultWindow)->renderer,
                        {RendererStatus_READY, RendererStatus_CLOSED});
  });
}

bool SameSelection(const ZVSysTextplanSelection& a, const ZVSysTextplanSelection& b) {
  return a.anchor == b.anchor && a.caret == b.caret && a.origin == b.origin;
}

} // namespace

// Each argument lands in its own attribute; a null text without length is an empty plan, with a
// length or too long for a document no plan and no handle remain.
TEST_F(TextplanSuite, CreateMakesThePlanFromItsArguments) {
  ChildResult r = RunGuest([] {
    struct Row {
      const char* what;
      const char* text;
      u64 length;
      u32 family, size64, weight, rgba;
      i64 error; // 0: a plan
      u64 contentsLength;
      const char* familyName;
      f32 size, weight2;
    };
    const Row rows[] = {
        {"null text, length 0", nullptr, 0, 0, 1024, 400, 0x11223344, 0, 0, "sans", 16, 400},
        {"null text, length 5", nullptr, 5, 0, 1024, 400, 0, ZVSysErr_NO_MEM},
        {"weight 0", "Hi", 2, 1, 1024, 0, 0, 0, 2, "mono", 16, 1},
        {"weight 5000", "Hi", 2, 0, 1024, 5000, 0, 0, 2, "sans", 16, 999},
        {"family 7 is sans", "Hi", 2, 7, 2560, 999, 0, 0, 2, "sans", 40, 999},
        {"only the length's low 32 bits", "Hi", (1ull << 32) | 1, 1, 64, 1, 0, 0, 1, "mono", 1, 1},
        {"too long for a document", "Hi", 0x80000000, 0, 1024, 400, 0, ZVSysErr_NO_MEM},
    };
    for (const Row& row : rows) {
      fprintf(stderr, "row %s\n", row.what);
      i32 handlesBefore = TextplanHandleCount();
      i64 h = Call(kDefaultWindow, ZVSysOp_WindowTextplanCreate, (u64)(uintptr_t)row.text,
                   row.length, row.family, row.size64, row.weight, row.rgba);
      if (row.error) {
        CHILD_CHECK(h == row.error);
        CHILD_CHECK(TextplanHandleCount() == handlesBefore);
        continue;
      }
      CHILD_CHECK(h > 0);
      CHILD_CHECK(TextplanHandleCount() == handlesBefore + 1);
      SysHandle* entry = SysThreadHandleGet(SysThreadCurrent(), (u32)h);
      CHILD_CHECK(entry->rights == (ZVSysRight_READ | ZVSysRight_WRITE | ZVSysRight_RESERVED));
      ZVTextPlan* plan = PlanOf((u32)h);
      CHILD_CHECK(plan->referenceCount.load() == 1);
      CHILD_CHECK(!plan->layoutDone);
      CHILD_CHECK(plan->document->contents.length == row.contentsLength);
      FirStr family = Attribute(plan, TextAttributeType_FAMILY)->bytes;
      CHILD_CHECK(family.length == 4 && memcmp(family.pointer, row.familyName, 4) == 0);
      CHILD_CHECK(Attribute(plan, TextAttributeType_SIZE)->number == row.size);
      CHILD_CHECK(Attribute(plan, TextAttributeType_WEIGHT)->number == row.weight2);
      ZVColor color = Attribute(plan, TextAttributeType_COLOR)->color;
      CHILD_CHECK(color.c0 == (f32)(row.rgba >> 24) / 255.0f);
      CHILD_CHECK(color.c1 == (f32)(row.rgba >> 16 & 0xFF) / 255.0f);
      CHILD_CHECK(color.c2 == (f32)(row.rgba >> 8 & 0xFF) / 255.0f);
      CHILD_CHECK(color.alpha == (f32)(row.rgba & 0xFF) / 255.0f);
      CHILD_CHECK(ZVSysTextplanLayout((u32)h, 0, 0, 0) == 0);
      if (row.contentsLength == 0) CHILD_CHECK((u32)ZVSysTextplanGetSize((u32)h) == 0);
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// Size 2560 is 40-pixel text: one line as high as the font's line at 40 px, twice its line at
// 20 px give or take the rounding of each.
TEST_F(TextplanSuite, SizeIsIn64thsOfAPoint) {
  ChildResult r = RunGuest([] {
    u32 big = Create("Hxg", 2560), half = Create("Hxg", 1280);
    CHILD_CHECK(ZVSysTextplanLayout(big, 0, 0, 0) == 0);
    CHILD_CHECK(ZVSysTextplanLayout(half, 0, 0, 0) == 0);
    const ZVTextPlan* plan = PlanOf(big);
    i64 height40 = ZVSysTextplanGetSize(big) >> 32, height20 = ZVSysTextplanGetSize(half) >> 32;
    fprintf(stderr, "heights %lld %lld\n", (long long)height40, (long long)height20);
    CHILD_CHECK(height40 == (plan->maxAscender + plan->maxDescender) / 64);
    CHILD_CHECK(height40 >= 2 * height20 - 1 && height40 <= 2 * height20 + 1);
    CHILD_CHECK(height40 >= 40);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// Size, caret bounds, hit tests and selection rectangles of a three-line plan, each against the
// engine's answer on the same plan.
TEST_F(TextplanSuite, AnswersAreTheEnginesPacked) {
  ChildResult r = RunGuest([] {
    const char* text = "one\ntwo\nthree";
    u32 h = Create(text);
    CHILD_CHECK(ZVSysTextplanLayout(h, 0, 0, 0) == 0);
    const ZVTextPlan* plan = PlanOf(h);
    CHILD_CHECK(FirArrayLength(plan->lines) == 3);

    TextPlanSize size = ZVTextPlanGetSize(plan);
    u64 packedSize = (u64)ZVSysTextplanGetSize(h);
    CHILD_CHECK(size.width > 0 && size.height > 0);
    CHILD_CHECK((packedSize & 0xFFFFFFFF) == (u64)size.width);
    CHILD_CHECK(packedSize >> 32 == (u64)size.height);

    // Bits 0-19 the bottom, 20-39 the top, 40-63 the left x; positions past the text included.
    i32 lastTop = -1;
    for (u64 position : {0ull, 2ull, 3ull, 4ull, 6ull, 8ull, 10ull, 13ull, 14ull, ~0ull}) {
      fprintf(stderr, "caret %llu\n", (unsigned long long)position);
      TextCaretBounds b = ZVTextPlanGetCaretBounds(plan, 0, 0, position, 0);
      u64 packed = (u64)ZVSysTextplanGetCaretBounds(h, position);
      CHILD_CHECK(b.left >= 0 && b.top >= 0 && b.bottom > b.top);
      CHILD_CHECK(packed >> 40 == (u64)b.left);
      CHILD_CHECK((packed >> 20 & 0xFFFFF) == (u64)b.top);
      CHILD_CHECK((packed & 0xFFFFF) == (u64)b.bottom);
      lastTop = b.top;
    }
    CHILD_CHECK(lastTop > 0); // the last line's top is not 0: the middle field is exercised

    // The point's coordinates are the arguments' low 32 bits, signed.
    i32 lineHeight = size.height / 3;
    const i32 xs[] = {-100, 0, 3, 15, 1000, INT32_MIN, I32_MAX};
    const i32 ys[] = {-50,   0,         lineHeight / 2, lineHeight * 3 / 2, lineHeight * 5 / 2,
                      10000, INT32_MIN, I32_MAX};
    for (i32 x : xs) {
      for (i32 y : ys) {
        fprintf(stderr, "hit %d %d\n", x, y);
        i64 expected = (i64)ZVTextPlanHitTest(plan, x, y);
        CHILD_CHECK(ZVSysTextplanHitTest(h, x, y) == expected);
        CHILD_CHECK(Call(h, ZVSysOp_TextplanHitTest, (u32)x, (u32)y) == expected);
      }
    }

    // At most the capacity (the low 32 bits of a5) is written; the count is the whole range's.
    ZVSysTextplanRect whole[3];
    CHILD_CHECK(ZVTextPlanGetSelectionRects(plan, 0, 0, 0, 13, whole, 3) == 3);
    CHILD_CHECK(whole[2].y > whole[0].y);
    struct RectsRow {
      const char* what;
      bool nullArray;
      u64 capacity;
      u64 written;
    };
    const RectsRow rows[] = {
        {"capacity 2", false, 2, 2},
        {"capacity 5", false, 5, 3},
        {"capacity 0", false, 0, 0},
        {"null array", true, 2, 0},
        {"capacity 2^32 + 1", false, (1ull << 32) + 1, 1},
    };
    for (const RectsRow& row : rows) {
      fprintf(stderr, "rects %s\n", row.what);
      ZVSysTextplanRect rects[5];
      memset(rects, 0x5A, sizeof rects);
      u64 at = row.nullArray ? 0 : (u64)(uintptr_t)rects;
      CHILD_CHECK(Call(h, ZVSysOp_TextplanGetSelectionRects, 0, 13, at, row.capacity,
                       sizeof(ZVSysTextplanRect)) == 3);
      for (u64 i = 0; i < 5; i++) {
        if (i < row.written) {
          CHILD_CHECK(memcmp(&rects[i], &whole[i], sizeof rects[i]) == 0);
        } else {
          ZVSysTextplanRect untouched;
          memset(&untouched, 0x5A, sizeof untouched);
          CHILD_CHECK(memcmp(&rects[i], &untouched, sizeof untouched) == 0);
        }
      }
    }
    // A range the other way round or to the text's end (-1) is the engine's to read.
    for (auto [start, end] : {std::pair<u64, u64>{13, 4}, {~0ull, 5}, {4, 4}}) {
      ZVSysTextplanRect expected[3] = {}, got[3] = {};
      u64 n = ZVTextPlanGetSelectionRects(plan, 0, 0, start, end, expected, 3);
      CHILD_CHECK(ZVSysTextplanGetSelectionRects(h, start, end, got, 3) == (i64)n);
      CHILD_CHECK(memcmp(got, expected, sizeof got) == 0);
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

namespace {

std::string Repeated(const char* piece, u64 bytes) {
  std::string text;
  text.reserve(bytes + strlen(piece));
  while (text.size() < bytes)
    text += piece;
  return text;
}

// Lines stack without gaps from y 0, each line's glyphs start at x 0 and run side by side, and
// the plan is as tall as its lines: nothing wrapped past 32 bits or stopped growing.
void CheckLinesInPlace(const ZVTextPlan* plan, bool startsAtZero) {
  i64 y = 0;
  for (u64 l = 0; l < FirArrayLength(plan->lines); l++) {
    const TextLine& line = plan->lines[l];
    CHILD_CHECK(line.y == y);
    y += (i64)line.ascender + line.descender;
    i64 x = startsAtZero || !FirArrayLength(line.glyphs) ? 0 : line.glyphs[0].x;
    for (u64 g = 0; g < FirArrayLength(line.glyphs); g++) {
      if (line.glyphs[g].x != x)
        fprintf(stderr, "line %llu glyph %llu at %d, not %lld\n", (unsigned long long)l,
                (unsigned long long)g, line.glyphs[g].x, (long long)x);
      CHILD_CHECK(line.glyphs[g].x == x);
      x += line.glyphs[g].advance;
    }
  }
  CHILD_CHECK(plan->totalHeight == y);
}

} // namespace

// The sizes, lengths and widths a guest can pass, up to the largest each call takes, through
// creation, layout and every question: lines in place, sizes that grow with the text, answers
// inside the plan. Sizes beyond the largest a face is set to are that size.
TEST_F(TextplanSuite, AnySizeOrLengthKeepsTheLinesInPlace) {
  ChildResult r = RunGuest([] {
    struct Row {
      const char* what;
      std::string text;
      u32 size64, flags;
      i32 width, height;
      u64 lines; // 0: not counted
    };
    const Row rows[] = {
        {"600 lines at 50,000 px", Repeated("a\n", 1200), 3200000, 0, 0, 0, 601},
        {"1,300 glyphs at 50,000 px", Repeated("a", 1300), 3200000, 0, 0, 0, 1},
        {"6 MB paragraph at 12 px in 400 px",
         Repeated("Pack my box with five dozen jugs. ", 6000021), 768, 0, 400, 0, 0},
        {"largest size, one line", Repeated("Wa ", 30), UINT32_MAX, ZVTextPlanLayout_ONE_LINE,
         INT32_MAX, INT32_MAX, 1},
        {"largest size, every flag but one line, widths at the ends", "W a\n b", UINT32_MAX,
         ZVTextPlanLayout_PREFORMATTED | ZVTextPlanLayout_ALWAYS_SET_HEIGHT |
             ZVTextPlanLayout_REPLACE_WITH_BULLETS,
         INT32_MIN, INT32_MIN, 0},
        {"largest size, wrapped at the widest", Repeated("Wa ", 300), UINT32_MAX,
         ZVTextPlanLayout_PREFORMATTED, INT32_MAX, INT32_MAX, 0},
    };
    i32 largestLine = 0;
    for (const Row& row : rows) {
      fprintf(stderr, "row %s\n", row.what);
      i64 h = ZVSysWindowTextplanCreate(kDefaultWindow, row.text.data(), (u32)row.text.size(), 0,
                                        row.size64, 400, 0x000000FF);
      CHILD_CHECK(h > 0);
      CHILD_CHECK(ZVSysTextplanLayout((u32)h, row.flags, row.width, row.height) == 0);
      const ZVTextPlan* plan = PlanOf((u32)h);
      if (row.lines) CHILD_CHECK(FirArrayLength(plan->lines) == row.lines);
      bool oneLine = row.flags & ZVTextPlanLayout_ONE_LINE;
      CheckLinesInPlace(plan, !oneLine);
      u64 size = (u64)ZVSysTextplanGetSize((u32)h);
      i32 width = (i32)(size & 0xFFFFFFFF), height = (i32)(size >> 32);
      fprintf(stderr, "size %d x %d, %llu lines\n", width, height,
              (unsigned long long)FirArrayLength(plan->lines));
      CHILD_CHECK(width > 0 && height > 0);
      // One line at the largest size is as high wherever it is laid out.
      if (row.size64 >= 3200000) {
        i32 line = plan->lines[0].ascender + plan->lines[0].descender;
        if (!largestLine) largestLine = line;
        CHILD_CHECK(line == largestLine);
      }

      u64 length = row.text.size();
      for (u64 position : {(u64)0, length / 2, length, ~(u64)0}) {
        TextCaretBounds b = ZVTextPlanGetCaretBounds(plan, 0, 0, position, 0);
        CHILD_CHECK(b.left >= 0 && b.top >= 0 && b.bottom >= b.top && b.bottom <= height + 1);
        u64 packed = (u64)ZVSysTextplanGetCaretBounds((u32)h, position);
        CHILD_CHECK(packed ==
                    ((u64)(i64)b.left << 40 | (u64)(i64)b.top << 20 | (u64)(i64)b.bottom));
      }
      for (i32 x : {INT32_MIN, 0, width / 2, INT32_MAX}) {
        for (i32 y : {INT32_MIN, 0, height / 2, INT32_MAX}) {
          CHILD_CHECK((u64)ZVSysTextplanHitTest((u32)h, x, y) <= length);
          ZVSysTextplanSelection selection = {0, 0, 0};
          ZVSysTextplanMoveSelectionToPoint((u32)h, 0, x, y, &selection);
          CHILD_CHECK(selection.caret <= length);
        }
      }
      ZVSysTextplanRect rects[4];
      i64 n = ZVSysTextplanGetSelectionRects((u32)h, 0, ~0ull, rects, 4);
      CHILD_CHECK(n >= 1);
      for (i64 i = 0; i < n && i < 4; i++)
        CHILD_CHECK(rects[i].y >= 0 && rects[i].height >= 0 && rects[i].width >= 0);
      CHILD_CHECK(Call((u32)h, ZVSysOp_HandleClose) == 0);
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// The three moves change the guest's record as the engine changes a copy; a null record moves an
// all-zero selection and writes nothing back.
TEST_F(TextplanSuite, SelectionMovesAreTheEngines) {
  ChildResult r = RunGuest([] {
    u32 h = Create("one two\nthree four\nfive");
    CHILD_CHECK(ZVSysTextplanLayout(h, 0, 0, 0) == 0);
    const ZVTextPlan* plan = PlanOf(h);
    i32 lineHeight = (i32)(ZVSysTextplanGetSize(h) >> 32) / 3;
    enum Op { TO_POINT, MOVE, VERTICAL };
    struct Row {
      const char* what;
      Op op;
      u32 flags; // TO_POINT, MOVE; VERTICAL: up
      i32 x, y;  // TO_POINT; VERTICAL: x, and y is extend
      ZVSysTextplanSelection start;
      bool null;
    };
    const Row rows[] = {
        {"point", TO_POINT, 0, 30, lineHeight * 3 / 2, {1, 2, 3}},
        {"point, words", TO_POINT, TextSelectPoint_WORDS, 30, lineHeight * 3 / 2, {0, 0, 0}},
        {"point, extend", TO_POINT, TextSelectPoint_EXTEND, 5, 0, {10, 12, 9}},
        {"point, inside the selection", TO_POINT, TextSelectPoint_KEEP_SELECTION, 5, 0, {0, 7, 0}},
        {"point, null", TO_POINT, 0, 30, lineHeight * 3 / 2, {}, true},
        {"forward", MOVE, 0, 0, 0, {3, 3, 3}},
        {"word back, extend",
         MOVE,
         TextSelectMove_WORD | TextSelectMove_BACKWARD | TextSelectMove_EXTEND,
         0,
         0,
         {12, 12, 4}},
        {"collapse", MOVE, 0, 0, 0, {2, 9, 0}},
        {"forward, null", MOVE, 0, 0, 0, {}, true},
        {"backward, null", MOVE, TextSelectMove_BACKWARD, 0, 0, {}, true},
        {"down", VERTICAL, 0, 20, 0, {2, 2, 2}},
        {"up, extend", VERTICAL, 1, 20, 1, {14, 14, 14}},
        {"up from the first line", VERTICAL, 1, 20, 0, {2, 2, 2}},
        {"down, null", VERTICAL, 0, 0, 0, {}, true},
    };
    for (const Row& row : rows) {
      fprintf(stderr, "row %s\n", row.what);
      ZVSysTextplanSelection expected = row.start, guest = row.start;
      ZVSysTextplanSelection* at = row.null ? nullptr : &guest;
      u32 result = 0;
      i64 got = 0;
      switch (row.op) {
      case TO_POINT:
        result = ZVTextPlanMoveSelectionToPoint(plan, row.flags, row.x, row.y, &expected);
        got = ZVSysTextplanMoveSelectionToPoint(h, row.flags, row.x, row.y, at);
        break;
      case MOVE:
        result = ZVTextPlanMoveSelection(plan, row.flags, &expected);
        got = ZVSysTextplanMoveSelection(h, row.flags, at);
        break;
      case VERTICAL:
        result = ZVTextPlanMoveSelectionVertical(plan, row.x, row.flags, (u32)row.y, &expected);
        got = ZVSysTextplanMoveSelectionVertical(h, row.x, row.flags, (u32)row.y, at);
        break;
      }
      fprintf(stderr, "result %u, got %lld\n", result, (long long)got);
      CHILD_CHECK(got == (i64)result);
      CHILD_CHECK(SameSelection(guest, row.null ? row.start : expected));
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  // The rows move something and keep something: a table of no-ops would prove nothing.
  EXPECT_NE(r.err.find("result 1, got 1"), std::string::npos) << r;
  EXPECT_NE(r.err.find("result 0, got 0"), std::string::npos) << r;
}

// Without the read right the moves refuse before the size check and leave the record alone.
TEST_F(TextplanSuite, SelectionMovesNeedTheReadRight) {
  ChildResult r = RunGuest([] {
    u32 h = Create("one two");
    CHILD_CHECK(ZVSysTextplanLayout(h, 0, 0, 0) == 0);
    u32 writeOnly = SysThreadHandleAdd(SysThreadCurrent(), ZVSysRight_WRITE, ObjectOf(h))->handleId;
    for (u64 size : {24ull, 16ull}) {
      ZVSysTextplanSelection sel = {5, 6, 7}, given = sel;
      u64 at = (u64)(uintptr_t)&sel;
      CHILD_CHECK(Call(writeOnly, ZVSysOp_TextplanMoveSelectionToPoint, 0, 0, 0, at, size) ==
                  ZVSysErr_ACCESS_DENIED);
      CHILD_CHECK(Call(writeOnly, ZVSysOp_TextplanMoveSelection, 0, at, size) ==
                  ZVSysErr_ACCESS_DENIED);
      CHILD_CHECK(Call(writeOnly, ZVSysOp_TextplanMoveSelectionVertical, 0, 0, 0, at, size) ==
                  ZVSysErr_ACCESS_DENIED);
      CHILD_CHECK(SameSelection(sel, given));
    }
    // The layout needs only the write right.
    CHILD_CHECK(ZVSysTextplanLayout(writeOnly, 0, 100, 0) == 0);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// Each broken contract stops the runtime in the function that owns the check.
TEST_F(TextplanSuite, BrokenContractsStopTheRuntime) {
  static ZVSysTextplanSelection sel;
  const u64 at = (u64)(uintptr_t)&sel;
  const std::string notLaidOut = "Call ZVTextPlanLayout first.";
  const std::string flags = "Undefined bits passed to a ZVTextPlanLayoutFlags parameter.";
  const std::string selSize = "Expect assertion failed: unexpected selection size "
                              "(GuestValueSize(sel) == sizeof(ZVSysTextplanSelection))";
  struct Row {
    const char* what;
    bool layOut; // first
    std::function<void(u32)> call;
    std::string message;
    std::string function;
  };
  const Row rows[] = {
      {"size before layout", false, [](u32 h) { ZVSysTextplanGetSize(h); }, notLaidOut,
       "ZVTextPlanGetSize"},
      {"caret before layout", false, [](u32 h) { ZVSysTextplanGetCaretBounds(h, 0); }, notLaidOut,
       "ZVTextPlanGetCaretBounds"},
      {"layout flag 16", false, [](u32 h) { ZVSysTextplanLayout(h, 16, 0, 0); }, flags,
       "ZVTextPlanLayout"},
      {"layout flag 2^32", false, [](u32 h) { Call(h, ZVSysOp_TextplanLayout, 1ull << 32, 0, 0); },
       flags, "ZVTextPlanLayout"},
      {"point, 16 bytes", true,
       [at](u32 h) { Call(h, ZVSysOp_TextplanMoveSelectionToPoint, 0, 0, 0, at, 16); }, selSize,
       "SysTextplanMoveSelectionToPoint"},
      {"move, 16 bytes", true, [at](u32 h) { Call(h, ZVSysOp_TextplanMoveSelection, 0, at, 16); },
       selSize, "SysTextplanMoveSelection"},
      {"move, 2^32 + 24 bytes", true,
       [at](u32 h) { Call(h, ZVSysOp_TextplanMoveSelection, 0, at, (1ull << 32) + 24); }, selSize,
       "SysTextplanMoveSelection"},
      {"move, null of size 0", true, [](u32 h) { Call(h, ZVSysOp_TextplanMoveSelection, 0, 0, 0); },
       selSize, "SysTextplanMoveSelection"},
      {"vertical, 16 bytes", true,
       [at](u32 h) { Call(h, ZVSysOp_TextplanMoveSelectionVertical, 0, 0, 0, at, 16); }, selSize,
       "SysTextplanMoveSelectionVertical"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChildResult r = RunGuest([&row] {
      u32 h = Create("one two");
      if (row.layOut) CHILD_CHECK(ZVSysTextplanLayout(h, 0, 0, 0) == 0);
      row.call(h);
      fprintf(stderr, "returned\n");
    });
    std::string all = r.out + r.err;
    EXPECT_FALSE(r.Exited(0)) << r;
    EXPECT_NE(all.find(row.message), std::string::npos) << r;
    bool inFunction = all.find("(in " + row.function + " at ") != std::string::npos ||
                      all.find("(in " + row.function + ")") != std::string::npos;
    EXPECT_TRUE(inFunction) << r;
    EXPECT_EQ(all.find("returned"), std::string::npos) << r;
  }
}
