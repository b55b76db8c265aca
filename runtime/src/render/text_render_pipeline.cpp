// Placeholder: the text render pipeline is being written.
#include "render/text_render_pipeline.h"
