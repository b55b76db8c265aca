// The renderer callback table's defaults, in place until the text render pipeline installs its own.
#include "text/text_callbacks.h"

namespace {

void NoSurfaceRelease(void*) {}
void NoDrawRectangle(void*, u64, u64, const ZVColor*) {}
void NoSetBlendMode(void*) {}
void NoRestoreBlendMode(void*, u64, u64) {}
void* NoFontAtlasCreate(u64) {
  return nullptr;
}
void NoFontAtlasUpdate(void*, i32, i32, u32, u32, u32, const u8*) {}
void NoFontAtlasDraw(void*, i32, i32, i32, i32, u32, u32, void*, const ZVColor*) {}
TextPainterWords NoStartDrawing(void*) {
  return {};
}
bool NoContentsLost(void*, u64) {
  return false;
}
// Without a renderer there is nothing to draw into.
bool NoClip(void*) {
  return true;
}
TextRectangleWords NoClipBounds(void*) {
  return {};
}

} // namespace

TextRendererCallbacks textRendererCallbacks = {
    .renderSurfaceRelease = NoSurfaceRelease,
    .drawRectangle = NoDrawRectangle,
    .painterSetBlendMode = NoSetBlendMode,
    .painterRestoreBlendMode = NoRestoreBlendMode,
    .fontAtlasCreate = NoFontAtlasCreate,
    .fontAtlasUpdate = NoFontAtlasUpdate,
    .fontAtlasDraw = NoFontAtlasDraw,
    .fontAtlasStartDrawing = NoStartDrawing,
    .renderSurfaceGetContentsLostFlag = NoContentsLost,
    .painterIsClipRegionEmpty = NoClip,
    .painterGetBoundingRectangleOfClipRegion = NoClipBounds,
};
