// Placeholder until hit testing lands: every question has the answer of a plan without lines.
#include "text/text_plan.h"

u64 ZVTextPlanHitTest(const ZVTextPlan*, i32, i32) { return 0; }
TextCaretBounds TextPlanGetCaretInformation(const ZVTextPlan*, i32, i32, u64, f32, u64* line) {
  *line = 0;
  return {};
}
TextCaretBounds ZVTextPlanGetCaretBounds(const ZVTextPlan*, i32, i32, u64, f32) { return {}; }
u32 ZVTextPlanMoveSelectionToPoint(const ZVTextPlan*, u32, i32, i32, ZVSysTextplanSelection*) {
  return 0;
}
u32 TextPlanMoveCaretToMouse(const ZVTextPlan*, u32, i32, i32, u64*) { return 0; }
u32 ZVTextPlanMoveSelection(const ZVTextPlan*, u32, ZVSysTextplanSelection*) { return 0; }
u32 ZVTextPlanMoveSelectionVertical(const ZVTextPlan*, i32, u32, u32, ZVSysTextplanSelection*) {
  return 0;
}
u64 ZVTextPlanGetSelectionRects(const ZVTextPlan*, i32, i32, u64, u64, ZVSysTextplanRect*, u64) {
  return 0;
}
