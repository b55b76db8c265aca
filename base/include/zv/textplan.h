/* Text plans from the guest's side: the records the text-plan calls exchange, and one inline
   wrapper per call under its guest name. A plan is laid out (TextplanLayout) before any question
   is asked of it; positions are byte offsets into its UTF-8 text, points whole pixels from its
   origin. */
#pragma once

#include "zv/syscall.h"

ZV_BEGIN_C

/* Flags of a layout (TextplanLayout); any other bit stops the runtime. */
enum {
  ZVTextPlanLayout_PREFORMATTED = 1,         /* keep leading spaces; count newlines' height */
  ZVTextPlanLayout_ONE_LINE = 2,             /* one line, cut with an ellipsis when too wide */
  ZVTextPlanLayout_ALWAYS_SET_HEIGHT = 4,    /* an empty text is one line of its font high */
  ZVTextPlanLayout_REPLACE_WITH_BULLETS = 8, /* every cluster drawn as a bullet */
};

/* A selection, in and out of TextplanMoveSelectionToPoint, TextplanMoveSelection and
   TextplanMoveSelectionVertical. It covers [min(anchor, caret), max(anchor, caret)) and is empty
   when anchor = caret. */
typedef struct ZVSysTextplanSelection {
  u64 anchor; /* the fixed end */
  u64 caret;  /* the moving end, where the caret is drawn */
  u64 origin; /* where the current mouse selection started */
} ZVSysTextplanSelection;
ZV_STATIC_ASSERT(sizeof(ZVSysTextplanSelection) == 24, "ZVSysTextplanSelection layout");
ZV_STATIC_ASSERT(offsetof(ZVSysTextplanSelection, caret) == 8, "ZVSysTextplanSelection layout");
ZV_STATIC_ASSERT(offsetof(ZVSysTextplanSelection, origin) == 16, "ZVSysTextplanSelection layout");

/* One selection rectangle of TextplanGetSelectionRects, whole pixels from the plan's origin. */
typedef struct ZVSysTextplanRect {
  i32 x, y, width, height;
} ZVSysTextplanRect;
ZV_STATIC_ASSERT(sizeof(ZVSysTextplanRect) == 16, "ZVSysTextplanRect layout");

/* A new plan of the text in one family (1 mono, else sans), size in 64ths of a point, weight
   (clamped to 1-999) and colour 0xRRGGBBAA; the window handle only vouches for the caller. */
static inline i64 ZVSysWindowTextplanCreate(u32 window, const char* text, u32 length, u32 family,
                                            u32 size64, u32 weight, u32 rgba) {
  return zv_syscall(window, ZVSysOp_WindowTextplanCreate, (u64)(uintptr_t)text, length, family,
                    size64, weight, rgba);
}
/* Width in bits 0-31, height in bits 32-63, whole pixels. */
static inline i64 ZVSysTextplanGetSize(u32 plan) {
  return zv_syscall(plan, ZVSysOp_TextplanGetSize, 0, 0, 0, 0, 0, 0);
}
static inline i64 ZVSysTextplanLayout(u32 plan, u32 flags, i32 width, i32 height) {
  return zv_syscall(plan, ZVSysOp_TextplanLayout, flags, (u64)(i64)width, (u64)(i64)height, 0, 0,
                    0);
}
/* (left << 40) | (top << 20) | bottom, whole pixels. */
static inline i64 ZVSysTextplanGetCaretBounds(u32 plan, u64 position) {
  return zv_syscall(plan, ZVSysOp_TextplanGetCaretBounds, position, 0, 0, 0, 0, 0);
}
static inline i64 ZVSysTextplanHitTest(u32 plan, i32 x, i32 y) {
  return zv_syscall(plan, ZVSysOp_TextplanHitTest, (u64)(i64)x, (u64)(i64)y, 0, 0, 0, 0);
}
/* The number of rectangles the range needs; at most capacity of them are written. */
static inline i64 ZVSysTextplanGetSelectionRects(u32 plan, u64 start, u64 end,
                                                 ZVSysTextplanRect* rects, u32 capacity) {
  return zv_syscall(plan, ZVSysOp_TextplanGetSelectionRects, start, end, (u64)(uintptr_t)rects,
                    capacity, sizeof(ZVSysTextplanRect), 0);
}
/* The three moves: 1 when the selection changed, else 0. */
static inline i64 ZVSysTextplanMoveSelectionToPoint(u32 plan, u32 flags, i32 x, i32 y,
                                                    ZVSysTextplanSelection* selection) {
  return zv_syscall(plan, ZVSysOp_TextplanMoveSelectionToPoint, flags, (u64)(i64)x, (u64)(i64)y,
                    (u64)(uintptr_t)selection, sizeof *selection, 0);
}
static inline i64 ZVSysTextplanMoveSelection(u32 plan, u32 flags,
                                             ZVSysTextplanSelection* selection) {
  return zv_syscall(plan, ZVSysOp_TextplanMoveSelection, flags, (u64)(uintptr_t)selection,
                    sizeof *selection, 0, 0, 0);
}
static inline i64 ZVSysTextplanMoveSelectionVertical(u32 plan, i32 x, u32 up, u32 extend,
                                                     ZVSysTextplanSelection* selection) {
  return zv_syscall(plan, ZVSysOp_TextplanMoveSelectionVertical, (u64)(i64)x, up, extend,
                    (u64)(uintptr_t)selection, sizeof *selection, 0);
}

ZV_END_C
