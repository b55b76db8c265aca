// Placeholder until line breaking lands: a layout makes no lines.
#include "text/text_plan.h"

void TextPlanBuildLinesLocked(ZVTextPlan*) {}
void TextPlanFreeLines(ZVTextPlan*) {}
i32 TextPlanTabStop(const ZVTextPlan*) { return 2304; }
i32 TextLineOffset(const ZVTextPlan*, const TextLine*) { return 0; }
i32 TextLineGapExtra(const ZVTextPlan*, const TextLine*) { return 0; }
TextPlanSize ZVTextPlanGetSize(const ZVTextPlan*) { return {}; }
