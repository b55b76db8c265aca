// Placeholder: text drawing is being written; until then nothing is drawn.
#include "text/text_plan.h"

void ZVDrawTextFlute(void*, ZVTextPlan*, i32, i32, const ZVColor*) {}
void ZVDrawTextUnderline(void*, ZVTextPlan*, i32, i32, i64, i64, TextDecoration, u32) {}
