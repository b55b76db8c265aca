// Text-plan objects: a handle's hold on one of the text engine's plans, and the system calls that
// make a plan, lay it out and ask it where positions and points lie.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;
struct ZVTextPlan;

struct SysTextplan {
  SysObject object;
  ZVTextPlan* plan; // one reference; null only while the create is still making it
};

// The record of an object that must be a text plan; any other type panics.
SysTextplan* SysTextplanOfObject(SysObject* object);

// The package writer's references to plans: a plan named by a package outlives its handle.
void TextPlanRetain(ZVTextPlan* plan);
void TextPlanRelease(ZVTextPlan* plan);

// WindowTextplanCreate on a window handle, after the dispatcher's null-text check (text: the
// guest's address). The window only vouches for the caller: the plan is not tied to it.
i32 SysWindowTextplanCreate(SysThread* thread, SysHandle* window, u64 text, u32 length, u32 family,
                            u32 size64, u32 weight, u32 rgba);
// A handle to a new plan of the text in one family (1 mono, else sans), size in 64ths of a point,
// weight and colour 0xRRGGBBAA; NO_MEM when the engine cannot make it (nothing then remains).
i32 TextPlanCreate(SysThread* thread, const char* text, u32 length, u32 family, u32 size64,
                   u32 weight, u32 rgba);
// TextplanGetSize: width in bits 0-31, height in bits 32-63, whole pixels.
i64 SysTextplanGetSize(SysThread* thread, SysHandle* handle);
// TextplanLayout: 0.
i64 SysTextplanLayout(SysThread* thread, SysHandle* handle, u32 flags, i32 width, i32 height);
// TextplanGetCaretBounds: (left << 40) | (top << 20) | bottom, each sign-extended from 32 bits
// first.
i64 SysTextplanGetCaretBounds(SysThread* thread, SysHandle* handle, u64 position);
// TextplanHitTest: the engine's text position at the point, unchanged.
i64 SysTextplanHitTest(SysThread* thread, SysHandle* handle, i32 x, i32 y);
// TextplanGetSelectionRects: the number of rectangles [start, end) needs; at most the guest value's
// count of them are written to it (its element size is not looked at).
i64 SysTextplanGetSelectionRects(SysThread* thread, SysHandle* handle, u64 start, u64 end,
                                 GuestValue rects);
// TextplanMoveSelectionToPoint, TextplanMoveSelection, TextplanMoveSelectionVertical: the selection
// (a ZVSysTextplanSelection, or null for an all-zero one that is not written back) moved by the
// engine; 1 when it changed, else 0.
i32 SysTextplanMoveSelectionToPoint(SysThread* thread, SysHandle* handle, u32 flags, i32 x, i32 y,
                                    GuestValue sel);
i32 SysTextplanMoveSelection(SysThread* thread, SysHandle* handle, u32 flags, GuestValue sel);
i32 SysTextplanMoveSelectionVertical(SysThread* thread, SysHandle* handle, i32 x, u32 up,
                                     u32 extend, GuestValue sel);

} // namespace zv
