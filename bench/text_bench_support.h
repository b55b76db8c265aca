// A renderer for text benchmarks whose atlases hold nothing: the glyph cache gets surfaces to
// place glyphs in, as it would with a real renderer, and no pixels are kept.
#pragma once

#include "text/text_callbacks.h"

inline u8 gTextBenchSurface;

inline const TextRendererCallbacks kTextBenchQuietRenderer = {
    .renderSurfaceRelease = [](void*) {},
    .drawRectangle = [](void*, u64, u64, const ZVColor*) {},
    .painterSetBlendMode = [](void*) {},
    .painterRestoreBlendMode = [](void*, u64, u64) {},
    .fontAtlasCreate = [](u64) -> void* { return &gTextBenchSurface; },
    .fontAtlasUpdate = [](void*, i32, i32, u32, u32, u32, const u8*) {},
    .fontAtlasDraw = [](void*, i32, i32, i32, i32, u32, u32, void*, const ZVColor*) {},
    .fontAtlasStartDrawing = [](void*) -> TextPainterWords { return {}; },
    .renderSurfaceGetContentsLostFlag = [](void*, u64) { return false; },
    .painterIsClipRegionEmpty = [](void*) { return false; },
    .painterGetBoundingRectangleOfClipRegion = [](void*) -> TextRectangleWords { return {}; },
};
