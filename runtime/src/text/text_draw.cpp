// Placeholder: text drawing is being written.
#include "text/text_plan.h"
