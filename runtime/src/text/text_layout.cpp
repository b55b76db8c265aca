// Placeholder until the shaping lands: plans exist but are never shaped.
#include "text/text_plan.h"

ZVTextPlan* TextPlanCreateWithDocument(ZVTextDocument*, void*) { return nullptr; }
ZVTextPlan* ZVTextPlanCreate(const char*, u64, const ZVTextPositionedAttribute*, u64, void*) {
  return nullptr;
}
void ZVTextPlanRetain(ZVTextPlan*) {}
void ZVTextPlanRelease(ZVTextPlan*) {}
void ZVTextPlanLayout(ZVTextPlan*, u32, i32, i32) {}
i64 TextPlanLiveCountForTest() { return 0; }
