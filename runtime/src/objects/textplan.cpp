// Text-plan objects and their system calls (WindowTextplanCreate and the Textplan ones). The text
// engine does the work; these handlers check rights and sizes and pack arguments and results. They
// take no lock: a plan handle cannot leave its thread, and the engine's layout takes the engine's
// own lock.
#include "objects/textplan.h"

#include "handle.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "text/text_plan.h"
#include "zv/err.h"
#include "zv/mem.h"
#include "zv/panic.h"

#include <string.h>

#include <algorithm>

namespace zv {

namespace {

i64 SysTextplanClose(SysObject*) {
  return 0;
}

// A create that failed before the plan was made leaves no plan to release.
bool SysTextplanFree(SysObject* object) {
  SysTextplan* textplan = SysTextplanOfObject(object);
  if (textplan->plan) TextPlanRelease(textplan->plan);
  textplan->plan = nullptr;
  return true;
}

ZVTextPlan* PlanOf(SysHandle* handle) {
  return SysTextplanOfObject(handle->object)->plan;
}

// The guest's selection, or an all-zero one for a null pointer.
ZVSysTextplanSelection SelectionIn(GuestValue sel) {
  ZVSysTextplanSelection selection = {};
  if (!GuestValueIsNull(sel)) memcpy(&selection, GuestValuePtr<const void>(sel), sizeof selection);
  return selection;
}

void SelectionOut(GuestValue sel, const ZVSysTextplanSelection& selection) {
  if (!GuestValueIsNull(sel)) memcpy(GuestValuePtr<void>(sel), &selection, sizeof selection);
}

// Done on u64 so that negative values shift without undefined behaviour.
u64 SignExtended(i32 value) {
  return (u64)(i64)value;
}

} // namespace

extern const SysObjectTypeInfo kSysTextplanType = {
    .close = SysTextplanClose,
    .free = SysTextplanFree,
    .defaultRights = ZVSysRight_READ | ZVSysRight_WRITE | ZVSysRight_RESERVED,
};

SysTextplan* SysTextplanOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysTextplan)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysTextplan");
  return (SysTextplan*)object;
}

void TextPlanRetain(ZVTextPlan* plan) {
  ObjectRetain(plan);
}
void TextPlanRelease(ZVTextPlan* plan) {
  ZVTextPlanRelease(plan);
}

i32 SysWindowTextplanCreate(SysThread* thread, SysHandle*, u64 text, u32 length, u32 family,
                            u32 size64, u32 weight, u32 rgba) {
  return TextPlanCreate(thread, GuestPtr<const char>(text), length, family, size64, weight, rgba);
}

i32 TextPlanCreate(SysThread* thread, const char* text, u32 length, u32 family, u32 size64,
                   u32 weight, u32 rgba) {
  SysHandle* handle =
      SysThreadHandleAddObject1(thread, SysObjectType_SysTextplan, sizeof(SysTextplan), 0);
  if (!handle) return ZVSysErr_NO_MEM;
  ZVTextDocument* document =
      TextDocumentCreateForTextplan(text, length, rgba, size64, weight, family);
  ZVTextPlan* plan = nullptr;
  if (document) {
    plan = TextPlanCreateWithDocument(document, nullptr);
    ZVTextDocumentRelease(document); // the plan holds its own reference
  }
  if (!plan) {
    SysThreadHandleUndoAdd(thread, handle);
    return ZVSysErr_NO_MEM;
  }
  SysTextplanOfObject(handle->object)->plan = plan;
  return (i32)handle->handleId;
}

i64 SysTextplanGetSize(SysThread*, SysHandle* handle) {
  TextPlanSize size = ZVTextPlanGetSize(PlanOf(handle));
  return (i64)(((u64)(u32)size.height << 32) | (u32)size.width);
}

i64 SysTextplanLayout(SysThread*, SysHandle* handle, u32 flags, i32 width, i32 height) {
  ZVTextPlanLayout(PlanOf(handle), flags, width, height);
  return 0;
}

i64 SysTextplanGetCaretBounds(SysThread*, SysHandle* handle, u64 position) {
  TextCaretBounds b = ZVTextPlanGetCaretBounds(PlanOf(handle), 0, 0, position, 0);
  return (i64)((SignExtended(b.left) << 40) | (SignExtended(b.top) << 20) | SignExtended(b.bottom));
}

i64 SysTextplanHitTest(SysThread*, SysHandle* handle, i32 x, i32 y) {
  return (i64)ZVTextPlanHitTest(PlanOf(handle), x, y);
}

// The engine writes into runtime memory; only whole rectangles, as many as asked for, reach the
// guest's array.
i64 SysTextplanGetSelectionRects(SysThread*, SysHandle* handle, u64 start, u64 end,
                                 GuestValue rects) {
  const ZVTextPlan* plan = PlanOf(handle);
  u64 n = ZVTextPlanGetSelectionRects(plan, 0, 0, start, end, nullptr, 0);
  u64 count = std::min(n, GuestValueCount(rects));
  if (GuestValueIsNull(rects) || count == 0) return (i64)n;
  u64 bytes = count * sizeof(ZVSysTextplanRect);
  ZVSysTextplanRect* hostRects = (ZVSysTextplanRect*)ZVMemAlloc(&gZVMemGPA, bytes, 0);
  ZVExpectMsg(hostRects != NULL, "failed to allocate selection rect staging");
  ZVTextPlanGetSelectionRects(plan, 0, 0, start, end, hostRects, count);
  memcpy(GuestValuePtr<void>(rects), hostRects, bytes);
  ZVMemFree(&gZVMemGPA, hostRects);
  return (i64)n;
}

i32 SysTextplanMoveSelectionToPoint(SysThread*, SysHandle* handle, u32 flags, i32 x, i32 y,
                                    GuestValue sel) {
  ZVExpectMsg(GuestValueSize(sel) == sizeof(ZVSysTextplanSelection), "unexpected selection size");
  ZVSysTextplanSelection selection = SelectionIn(sel);
  u32 changed = ZVTextPlanMoveSelectionToPoint(PlanOf(handle), flags, x, y, &selection);
  SelectionOut(sel, selection);
  return (i32)changed;
}

i32 SysTextplanMoveSelection(SysThread*, SysHandle* handle, u32 flags, GuestValue sel) {
  ZVExpectMsg(GuestValueSize(sel) == sizeof(ZVSysTextplanSelection), "unexpected selection size");
  ZVSysTextplanSelection selection = SelectionIn(sel);
  u32 changed = ZVTextPlanMoveSelection(PlanOf(handle), flags, &selection);
  SelectionOut(sel, selection);
  return (i32)changed;
}

i32 SysTextplanMoveSelectionVertical(SysThread*, SysHandle* handle, i32 x, u32 up, u32 extend,
                                     GuestValue sel) {
  ZVExpectMsg(GuestValueSize(sel) == sizeof(ZVSysTextplanSelection), "unexpected selection size");
  ZVSysTextplanSelection selection = SelectionIn(sel);
  u32 changed = ZVTextPlanMoveSelectionVertical(PlanOf(handle), x, up, extend, &selection);
  SelectionOut(sel, selection);
  return (i32)changed;
}

} // namespace zv
