// The glyph cache and its atlases: glyphs rendered with FreeType on first use at one of eight
// sub-pixel phases, kept by variant in 64 buckets, their bitmaps packed into shared 1024 x 1024
// atlases by a shelf allocator (large ones get an atlas each). The cache is bounded: past its byte
// or entry limit the least recently used atlases go with all their glyphs, which render again
// when next opened. A draw renders only what can show: a glyph outside the clip not at all, and a
// large glyph in tiles, each rendered the first time part of it shows, so that a frame costs what
// it shows however large its text. Everything runs with gtd.mutex held.
#include "rt_panic.h"
#include "text/text_callbacks.h"
#include "text/text_internal.h"
#include "zv/mem.h"

#include FT_OUTLINE_H

#include <string.h>

namespace zv {

namespace {

// Pins this thread holds: what it opens meanwhile is drawn into a frame not yet submitted.
constexpr u32 kPinsPerThread = 4;
thread_local u64 tPins[kPinsPerThread];
thread_local u32 tPinsHeld;

bool PinHeld(u64 pin) {
  for (u64 i = 0; i < FirArrayLength(gtd.glyphPins); i++)
    if (gtd.glyphPins[i] == pin) return true;
  return false;
}

// The frame of the pin draws from the atlas. Only the atlases of its own frame are held by a pin,
// so that a frame letting go of its pin frees them also while other frames hold older pins.
void RecordPin(TextAtlas* atlas, u64 pin) {
  for (u64 i = 0; i < FirArrayLength(atlas->pins); i++)
    if (atlas->pins[i] == pin) return;
  for (u64 i = FirArrayLength(atlas->pins); i-- > 0;)
    if (!PinHeld(atlas->pins[i])) FirArrayDelete(atlas->pins, i);
  // Without room to record it, every pin held now keeps the atlas.
  if (!FirArrayAppend(&atlas->pins, pin)) atlas->pinnedUse = gtd.glyphTick;
}

// The atlas was used now, by the frames of the pins this thread holds.
void MarkUsed(TextAtlas* atlas) {
  atlas->lastUse = gtd.glyphTick;
  for (u32 i = 0; i < tPinsHeld; i++)
    RecordPin(atlas, tPins[i]);
}

// floor: the oldest pin held.
bool Pinned(const TextAtlas* atlas, u64 floor) {
  if (atlas->pinnedUse >= floor) return true;
  for (u64 i = 0; i < FirArrayLength(atlas->pins); i++)
    if (PinHeld(atlas->pins[i])) return true;
  return false;
}

GlyphCacheEntry EmptyResult(u32 glyph) {
  GlyphCacheEntry result = {};
  result.key.glyph = glyph;
  return result;
}

// The empty result with the glyph's advance and face metrics, which layout still counts.
GlyphCacheEntry MetricsOnly(const GlyphCacheEntry& entry) {
  GlyphCacheEntry result = EmptyResult(entry.key.glyph);
  result.advance = entry.advance;
  result.ascender = entry.ascender;
  result.descender = entry.descender;
  return result;
}

bool ContentsLost(const TextAtlas* atlas) {
  return textRendererCallbacks.renderSurfaceGetContentsLostFlag(atlas->surface, 0);
}

void AtlasFree(TextAtlas* atlas) {
  for (u64 i = 0; i < FirArrayLength(atlas->rows); i++)
    FirArrayFree(&atlas->rows[i].segments);
  FirArrayFree(&atlas->rows);
  FirArrayFree(&atlas->pins);
  textRendererCallbacks.renderSurfaceRelease(atlas->surface);
  gtd.atlasBytes -= atlas->bytes;
  ZVMemFree(&gZVMemGPA, atlas);
}

TextAtlas* AtlasCreate(u32 width, u32 height, u8 own) {
  void* surface = textRendererCallbacks.fontAtlasCreate((u64)width | (u64)height << 32);
  if (!surface) return nullptr;
  TextAtlas* atlas = (TextAtlas*)ZVMemAllocz(&gZVMemGPA, sizeof(TextAtlas));
  if (!atlas) {
    textRendererCallbacks.renderSurfaceRelease(surface);
    return nullptr;
  }
  atlas->surface = surface;
  atlas->own = own;
  atlas->bytes = (u64)width * height;
  gtd.atlasBytes += atlas->bytes;
  return atlas;
}

u64 CachedGlyphCount() {
  u64 count = 0;
  for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
    count += FirArrayLength(bucket);
  return count;
}

// The least recently used atlas that neither a pin nor the caller holds; null when none.
TextAtlas* EvictionCandidate(const TextAtlas* keep) {
  u64 floor = UINT64_MAX;
  for (u64 i = 0; i < FirArrayLength(gtd.glyphPins); i++)
    if (gtd.glyphPins[i] < floor) floor = gtd.glyphPins[i];
  TextAtlas* oldest = nullptr;
  for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
    for (u64 i = 0; i < FirArrayLength(bucket); i++) {
      TextAtlas* atlas = bucket[i].atlas;
      if (atlas == keep || Pinned(atlas, floor)) continue;
      if (!oldest || atlas->lastUse < oldest->lastUse) oldest = atlas;
    }
  return oldest;
}

// Drops every entry in the atlas and frees it whole.
void Evict(TextAtlas* atlas) {
  for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache) {
    u64 kept = 0, count = FirArrayLength(bucket);
    for (u64 i = 0; i < count; i++)
      if (bucket[i].atlas != atlas) bucket[kept++] = bucket[i];
    if (count) FirArrayHeaderOf(bucket)->used = kept;
  }
  for (u64 i = 0; !atlas->own && i < FirArrayLength(gtd.atlases); i++)
    if (gtd.atlases[i] == atlas) {
      FirArrayDelete(gtd.atlases, i);
      break;
    }
  AtlasFree(atlas);
}

bool OverLimits() {
  return gtd.atlasBytes > kGlyphCacheByteLimit || CachedGlyphCount() > kGlyphCacheEntryLimit;
}

// Back within the limits, keeping the atlas of the glyph just opened; what pins hold may stay over.
void KeepWithinLimits(const TextAtlas* keep) {
  while (OverLimits()) {
    TextAtlas* oldest = EvictionCandidate(keep);
    if (!oldest) return;
    Evict(oldest);
  }
}

// The newest shared atlas with room and intact contents, or a new one; null when none can be made.
TextAtlas* SharedAtlasPlace(u32 width, u32 height, ZVRectangle* place) {
  for (u64 i = FirArrayLength(gtd.atlases); i-- > 0;) {
    TextAtlas* atlas = gtd.atlases[i];
    if (!ContentsLost(atlas) && AtlasAllocate(atlas, width, height, place)) return atlas;
  }
  TextAtlas* atlas = AtlasCreate(kTextAtlasSize, kTextAtlasSize, 0);
  if (!atlas) return nullptr;
  if (!FirArrayAppend(&gtd.atlases, atlas)) {
    AtlasFree(atlas);
    return nullptr;
  }
  // A fresh atlas always has room; only a failed allocation of its rows refuses.
  if (!AtlasAllocate(atlas, width, height, place)) {
    FirArrayDelete(gtd.atlases, FirArrayLength(gtd.atlases) - 1);
    AtlasFree(atlas);
    return nullptr;
  }
  return atlas;
}

// Coverage bytes, one per pixel and tightly packed, from a gray or a one-bit bitmap.
void CopyCoverage(const FT_Bitmap* bitmap, u8* pixels) {
  u32 width = bitmap->width;
  i64 pitch = bitmap->pitch;
  const u8* row = bitmap->buffer;
  if (pitch < 0) row -= pitch * (i64)(bitmap->rows - 1); // rows stored bottom up
  for (u32 y = 0; y < bitmap->rows; y++, row += pitch, pixels += width) {
    if (bitmap->pixel_mode == FT_PIXEL_MODE_GRAY) {
      memcpy(pixels, row, width);
      continue;
    }
    for (u32 x = 0; x < width; x++)
      pixels[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  }
}

// FreeType's smooth rasteriser refuses a bitmap with a side beyond these, in pixels; a part is cut
// from a bitmap no wider than kRasterSpanLimit, the largest x of a span.
constexpr FT_Pos kRasterLow = -0x8000;
constexpr FT_Pos kRasterHigh = 0x7FFF;
constexpr FT_Pos kRasterSpanLimit = 0x7FFF;

// Loads the glyph into the active face's slot, moved right by its phase; false when it cannot be.
bool LoadGlyph(const AttributeState* state, const GlyphCacheKey& key) {
  if (state->face.failed) return false;
  FT_Face face = state->face.face;
  if (FT_Load_Glyph(face, key.glyph, FT_LOAD_DEFAULT)) return false;
  FT_Outline_Translate(&face->glyph->outline, key.phase, 0);
  return true;
}

// The box of the loaded glyph's bitmap in the rasteriser's pixels (y up): its control box rounded
// out to whole pixels, as the smooth renderer sizes the bitmap.
struct RasterBox {
  FT_Pos xMin, yMin, xMax, yMax;
};

RasterBox LoadedRasterBox(FT_GlyphSlot slot) {
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  return {box.xMin >> 6, box.yMin >> 6, (box.xMax + 63) >> 6, (box.yMax + 63) >> 6};
}

// The loaded glyph's metrics and its whole bitmap's place and size, without pixels. A glyph the
// rasteriser cannot take whole has width and height 0, like a space: nothing of it is drawn.
GlyphCacheEntry LoadedMetrics(const AttributeState* state, const GlyphCacheKey& key) {
  FT_GlyphSlot slot = state->face.face->glyph;
  const FT_Size_Metrics& metrics = state->face.face->size->metrics;
  GlyphCacheEntry entry = EmptyResult(key.glyph);
  entry.key = key;
  entry.advance = (i32)slot->advance.x;
  entry.ascender = (i32)metrics.ascender;
  entry.descender = (i32)-metrics.descender;
  if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
    entry.left = slot->bitmap_left;
    entry.top = (i32)(metrics.ascender / 64) - slot->bitmap_top;
    entry.width = slot->bitmap.width;
    entry.height = slot->bitmap.rows;
    return entry;
  }
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return entry;
  RasterBox box = LoadedRasterBox(slot);
  if (box.xMin < kRasterLow || box.xMax > kRasterHigh || box.yMin < kRasterLow ||
      box.yMax > kRasterHigh || box.xMax - box.xMin > kRasterSpanLimit)
    return MetricsOnly(entry);
  entry.left = (i32)box.xMin;
  entry.top = (i32)(metrics.ascender / 64 - box.yMax);
  entry.width = (u32)(box.xMax - box.xMin);
  entry.height = (u32)(box.yMax - box.yMin);
  return entry;
}

// Gives the bitmap a place (a shared atlas, or one of its own when large), uploads it and caches
// the entry; the entry without atlas when no place can be made, the empty result when it cannot
// be cached.
GlyphCacheEntry PlaceAndCache(GlyphCacheEntry entry, const u8* pixels,
                              FirArray<GlyphCacheEntry>* bucket) {
  u32 width = entry.width, height = entry.height;
  ZVRectangle place = {};
  TextAtlas* atlas;
  if (width >= kTextAtlasSharedLimit || height >= kTextAtlasSharedLimit)
    atlas = AtlasCreate(width, height, 1);
  else
    atlas = SharedAtlasPlace(width, height, &place);
  if (!atlas) return entry;
  textRendererCallbacks.fontAtlasUpdate(atlas->surface, place.l, place.t, height, width, width,
                                        pixels);
  entry.atlas = atlas;
  entry.atlasX = place.l;
  entry.atlasY = place.t;
  if (!FirArrayAppend(bucket, entry)) {
    CloseGlyph(&entry);
    return EmptyResult(entry.key.glyph);
  }
  ++gtd.glyphTick;
  MarkUsed(atlas);
  KeepWithinLimits(atlas);
  return entry;
}

// Renders the loaded glyph whole and caches it.
GlyphCacheEntry RenderLoaded(const AttributeState* state, const GlyphCacheKey& key,
                             FirArray<GlyphCacheEntry>* bucket) {
  // The size is the guest's: a glyph larger than any texture would only cost a huge bitmap and
  // then fail to find an atlas, so it draws nothing but keeps its metrics for layout.
  GlyphCacheEntry metrics = LoadedMetrics(state, key);
  if (metrics.width > kTextGlyphPixelLimit || metrics.height > kTextGlyphPixelLimit)
    return MetricsOnly(metrics);
  // Nothing to draw (a space): not worth a cache entry, but the metrics count.
  if (!metrics.width || !metrics.height) return metrics;
  FT_GlyphSlot slot = state->face.face->glyph;
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) return EmptyResult(key.glyph);

  const FT_Bitmap* bitmap = &slot->bitmap;
  const FT_Size_Metrics& size = state->face.face->size->metrics;
  GlyphCacheEntry entry = metrics;
  entry.left = slot->bitmap_left;
  entry.top = (i32)(size.ascender / 64) - slot->bitmap_top;
  entry.width = bitmap->width;
  entry.height = bitmap->rows;
  if (!entry.width || !entry.height) return entry;
  if (bitmap->pixel_mode != FT_PIXEL_MODE_GRAY && bitmap->pixel_mode != FT_PIXEL_MODE_MONO)
    return EmptyResult(key.glyph);

  u8* pixels = (u8*)ZVMemAlloc(&gZVMemGPA, (u64)entry.width * entry.height, 0);
  if (!pixels) return entry;
  CopyCoverage(bitmap, pixels);
  entry = PlaceAndCache(entry, pixels, bucket);
  ZVMemFree(&gZVMemGPA, pixels);
  return entry;
}

GlyphCacheEntry RenderGlyph(const AttributeState* state, const GlyphCacheKey& key,
                            FirArray<GlyphCacheEntry>* bucket) {
  if (!LoadGlyph(state, key)) return EmptyResult(key.glyph);
  return RenderLoaded(state, key, bucket);
}

// Where the spans of a part go.
struct PartTarget {
  u8* pixels; // the part's rows, top first
  u32 width;
  u32 x;   // the part's first column in the bitmap
  u32 top; // the rasteriser's row (counted up from the bitmap's bottom) of the part's first row
};

// The smooth rasteriser's spans, as it writes them into a bitmap.
void WriteSpans(int y, int count, const FT_Span* spans, void* user) {
  const PartTarget* t = (const PartTarget*)user;
  u8* row = t->pixels + (u64)(t->top - (u32)y) * t->width;
  for (; count-- > 0; spans++)
    memset(row + (spans->x - t->x), spans->coverage, spans->len);
}

// Coverage of the part of the loaded glyph's bitmap at (x, y) from its top-left corner, width x
// height, into zeroed pixels: the smooth rasteriser over the outline placed as FreeType places it
// to render the whole bitmap, clipped to the part, so that each pixel is the one FreeType renders
// there. (Placed anywhere else, some pixels come out a level or two apart. FreeType samples
// outlines flagged as overlapping four times over each way; no embedded font has such glyphs.)
bool RasterisePart(FT_GlyphSlot slot, u32 x, u32 y, u32 width, u32 height, u8* pixels) {
  FT_Outline* outline = &slot->outline;
  RasterBox box = LoadedRasterBox(slot);
  FT_Pos rows = box.yMax - box.yMin;
  FT_Outline_Translate(outline, -box.xMin * 64, -box.yMin * 64);
  PartTarget target = {pixels, width, x, (u32)(rows - 1 - (FT_Pos)y)};
  FT_Raster_Params params = {};
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = WriteSpans;
  params.user = &target;
  params.clip_box = {(FT_Pos)x, rows - (FT_Pos)y - (FT_Pos)height, (FT_Pos)(x + width),
                     rows - (FT_Pos)y};
  bool ok = !FT_Outline_Render(gtd.library, outline, &params);
  FT_Outline_Translate(outline, box.xMin * 64, box.yMin * 64);
  return ok;
}

// Renders the tile the key names of the loaded glyph, whose whole bitmap the entry describes, and
// caches it.
GlyphCacheEntry RenderPart(const AttributeState* state, const GlyphCacheKey& key,
                           GlyphCacheEntry whole, FirArray<GlyphCacheEntry>* bucket) {
  GlyphCacheEntry entry = whole;
  entry.key = key;
  entry.left += key.partX;
  entry.top += key.partY;
  entry.width = key.partWidth;
  entry.height = key.partHeight;
  u8* pixels = (u8*)ZVMemAllocz(&gZVMemGPA, (u64)entry.width * entry.height);
  if (!pixels) return EmptyResult(key.glyph);
  if (RasterisePart(state->face.face->glyph, key.partX, key.partY, key.partWidth, key.partHeight,
                    pixels))
    entry = PlaceAndCache(entry, pixels, bucket);
  else
    entry = EmptyResult(key.glyph);
  ZVMemFree(&gZVMemGPA, pixels);
  return entry;
}

GlyphCacheKey KeyOf(const AttributeState* state, u32 glyph, u32 subpixel) {
  GlyphCacheKey key;
  memset(&key, 0, sizeof(key)); // compared bytewise
  key.fontIndex = state->face.fontIndex;
  key.size = state->face.size;
  key.weight = state->face.weight;
  key.slant = state->face.slant;
  key.failed = state->face.failed;
  key.glyph = glyph;
  key.phase = subpixel & 0x38;
  key.axisHash = state->axisHash;
  return key;
}

FirArray<GlyphCacheEntry>* BucketOf(FirArray<GlyphCacheEntry>* buckets, u32 glyph) {
  return &buckets[glyph & (kGlyphCacheBuckets - 1)];
}

// The cached entry of the key whose pixels are intact; null when there is none. An entry whose
// atlas lost its contents gives its place back, so that the glyph is rendered again elsewhere.
GlyphCacheEntry* FindEntry(FirArray<GlyphCacheEntry>* bucket, const GlyphCacheKey& key) {
  for (u64 i = 0, count = FirArrayLength(*bucket); i < count; i++) {
    GlyphCacheEntry* entry = &(*bucket)[i];
    if (memcmp(&entry->key, &key, sizeof(key))) continue;
    if (!ContentsLost(entry->atlas)) return entry;
    GlyphCacheEntry lost = *entry;
    FirArrayDelete(*bucket, i);
    CloseGlyph(&lost);
    return nullptr;
  }
  return nullptr;
}

const GlyphCacheEntry* FindBox(const GlyphCacheKey& key) {
  FirArray<GlyphCacheEntry>* bucket = BucketOf(gtd.glyphBoxes, key.glyph);
  for (u64 i = 0, count = FirArrayLength(*bucket); i < count; i++)
    if (!memcmp(&(*bucket)[i].key, &key, sizeof(key))) return &(*bucket)[i];
  return nullptr;
}

// Keeps the measured box of a glyph not rendered whole; the boxes start afresh at their limit.
void StoreBox(const GlyphCacheEntry& box) {
  if (gtd.glyphBoxCount >= kGlyphBoxLimit) {
    for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphBoxes)
      FirArrayFree(&bucket);
    gtd.glyphBoxCount = 0;
  }
  if (FirArrayAppend(BucketOf(gtd.glyphBoxes, box.key.glyph), box)) gtd.glyphBoxCount++;
}

// The part of the entry's bitmap inside visible, from the bitmap's top-left corner.
ZVRectangle VisiblePart(const GlyphCacheEntry& entry, ZVRectangle visible) {
  i64 l = visible.l > entry.left ? visible.l : entry.left;
  i64 t = visible.t > entry.top ? visible.t : entry.top;
  i64 r = (i64)entry.left + entry.width, b = (i64)entry.top + entry.height;
  if (visible.r < r) r = visible.r;
  if (visible.b < b) b = visible.b;
  if (l >= r || t >= b) return {};
  return {(i32)(l - entry.left), (i32)(r - entry.left), (i32)(t - entry.top), (i32)(b - entry.top)};
}

GlyphCacheEntry WithoutPixels(GlyphCacheEntry entry) {
  entry.atlas = nullptr;
  return entry;
}

// Too large for a shared atlas: drawn in tiles.
bool Tiled(const GlyphCacheEntry& glyph) {
  return glyph.width >= kTextAtlasSharedLimit || glyph.height >= kTextAtlasSharedLimit;
}

// The atlas that holds the renderer's surface; null when none does.
TextAtlas* AtlasOfSurface(const void* surface) {
  for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
    for (u64 i = 0; i < FirArrayLength(bucket); i++)
      if (bucket[i].atlas->surface == surface) return bucket[i].atlas;
  return nullptr;
}

// A new pin on the clock; 0 when there is no room to hold it.
u64 PinLocked() {
  u64 pin = ++gtd.glyphTick;
  // Without room for the pin the frame holds nothing: its atlases may go, as before pins.
  if (tPinsHeld == kPinsPerThread || !FirArrayAppend(&gtd.glyphPins, pin)) return 0;
  tPins[tPinsHeld++] = pin;
  return pin;
}

void UnpinLocked(u64 pin) {
  if (!pin) return;
  for (u32 i = 0; i < tPinsHeld; i++)
    if (tPins[i] == pin) {
      tPins[i] = tPins[--tPinsHeld];
      break;
    }
  for (u64 i = 0; i < FirArrayLength(gtd.glyphPins); i++)
    if (gtd.glyphPins[i] == pin) {
      FirArrayDelete(gtd.glyphPins, i);
      break;
    }
}

// The x of each segment is the sum of the widths before it, and the y of each row the sum of the
// heights above it.
u32 RowTop(const TextAtlas* atlas, u64 row) {
  u32 y = 0;
  for (u64 i = 0; i < row; i++)
    y += atlas->rows[i].height;
  return y;
}

u32 SegmentLeft(const TextAtlasRow* row, u64 segment) {
  u32 x = 0;
  for (u64 i = 0; i < segment; i++)
    x += row->segments[i].size + row->segments[i].free;
  return x;
}

} // namespace

GlyphCacheEntry AttributeStateOpenGlyph(AttributeState* state, u32 glyph, u32 subpixel,
                                        u32 fontIndex) {
  AttributeStateReloadActiveFont(state, fontIndex);
  GlyphCacheKey key = KeyOf(state, glyph, subpixel);
  FirArray<GlyphCacheEntry>* bucket = BucketOf(gtd.glyphCache, glyph);
  if (GlyphCacheEntry* entry = FindEntry(bucket, key)) {
    // Hits only read the clock: the atlases used since the last miss or pin tie, which is order
    // enough to evict by and keeps a hit free of a write to the shared count.
    MarkUsed(entry->atlas);
    return *entry;
  }
  return RenderGlyph(state, key, bucket);
}

GlyphCacheEntry AttributeStateOpenGlyphIn(AttributeState* state, u32 glyph, u32 subpixel,
                                          u32 fontIndex, ZVRectangle visible) {
  AttributeStateReloadActiveFont(state, fontIndex);
  GlyphCacheKey key = KeyOf(state, glyph, subpixel);
  FirArray<GlyphCacheEntry>* bucket = BucketOf(gtd.glyphCache, glyph);
  if (GlyphCacheEntry* entry = FindEntry(bucket, key)) {
    if (!ZVRectangleFluteValid(VisiblePart(*entry, visible))) return WithoutPixels(*entry);
    MarkUsed(entry->atlas);
    return *entry;
  }

  GlyphCacheEntry whole;
  bool loaded = false;
  if (const GlyphCacheEntry* box = FindBox(key)) {
    whole = *box;
  } else {
    if (!LoadGlyph(state, key)) return EmptyResult(glyph);
    loaded = true;
    // A bitmap glyph has no outline to cut; bitmap strikes are small anyway.
    if (state->face.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
      return RenderLoaded(state, key, bucket);
    whole = LoadedMetrics(state, key);
    // Nothing to draw (a space): measured again on every use, like the cache renders it again.
    if (!whole.width || !whole.height) return whole;
  }
  if (ZVRectangleFluteValid(VisiblePart(whole, visible)) && !Tiled(whole)) {
    if (!loaded && !LoadGlyph(state, key)) return EmptyResult(glyph);
    return RenderLoaded(state, key, bucket);
  }
  if (loaded) StoreBox(whole);
  return whole;
}

ZVRectangle GlyphTilesIn(const GlyphCacheEntry& glyph, ZVRectangle visible) {
  ZVRectangle part = VisiblePart(glyph, visible);
  if (glyph.atlas || !Tiled(glyph) || !ZVRectangleFluteValid(part)) return {};
  constexpr i32 kSide = (i32)kGlyphTileSize;
  return {part.l / kSide, (part.r + kSide - 1) / kSide, part.t / kSide,
          (part.b + kSide - 1) / kSide};
}

GlyphCacheEntry AttributeStateOpenGlyphTile(AttributeState* state, const GlyphCacheEntry& glyph,
                                            u32 fontIndex, u32 column, u32 row) {
  u32 x = column * kGlyphTileSize, y = row * kGlyphTileSize;
  if (!Tiled(glyph) || x >= glyph.width || y >= glyph.height) return EmptyResult(glyph.key.glyph);
  AttributeStateReloadActiveFont(state, fontIndex);
  GlyphCacheKey key = glyph.key;
  key.partX = (u16)x;
  key.partY = (u16)y;
  key.partWidth = (u16)(glyph.width - x < kGlyphTileSize ? glyph.width - x : kGlyphTileSize);
  key.partHeight = (u16)(glyph.height - y < kGlyphTileSize ? glyph.height - y : kGlyphTileSize);
  FirArray<GlyphCacheEntry>* bucket = BucketOf(gtd.glyphCache, key.glyph);
  if (GlyphCacheEntry* entry = FindEntry(bucket, key)) {
    MarkUsed(entry->atlas);
    return *entry;
  }
  if (!LoadGlyph(state, key)) return EmptyResult(key.glyph);
  return RenderPart(state, key, glyph, bucket);
}

bool AtlasAllocate(TextAtlas* atlas, u32 width, u32 height, ZVRectangle* rectangle) {
  if ((!width && !height) || width >= kTextAtlasSharedLimit || height >= kTextAtlasSharedLimit)
    return false;
  if (!FirArrayLength(atlas->rows)) {
    TextAtlasRow first = {kTextAtlasSize, nullptr};
    if (!FirArrayAppend(&atlas->rows, first)) return false;
  }
  u64 rowCount = FirArrayLength(atlas->rows);

  // Best fit: the free run that wastes the least area around the glyph.
  bool found = false;
  u64 bestRow = 0, bestSegment = 0, bestScore = 0;
  for (u64 r = 0; r < rowCount; r++) {
    const TextAtlasRow* row = &atlas->rows[r];
    if (row->height < height) continue;
    for (u64 s = 0; s < FirArrayLength(row->segments); s++) {
      const TextAtlasSegment* segment = &row->segments[s];
      if (segment->free < width) continue;
      u64 score = (u64)(segment->free - width) * (row->height - height);
      if (found && score >= bestScore) continue;
      found = true;
      bestRow = r, bestSegment = s, bestScore = score;
    }
  }

  u32 x, y;
  if (found) {
    TextAtlasRow* row = &atlas->rows[bestRow];
    TextAtlasSegment* segment = &row->segments[bestSegment];
    if (!segment->size) {
      segment->size = width;
      segment->free -= width;
      segment->height = height;
    } else {
      TextAtlasSegment next = {width, segment->free - width, height};
      if (!FirArrayInsert(&row->segments, &next, bestSegment + 1, 1)) return false;
      row->segments[bestSegment].free = 0;
      bestSegment++;
    }
    x = SegmentLeft(row, bestSegment);
    y = RowTop(atlas, bestRow);
  } else {
    // Split the row with the most height left under its tallest glyph.
    bool split = false;
    u64 chosen = 0;
    u32 bestSpare = 0;
    for (u64 r = 0; r < rowCount; r++) {
      const TextAtlasRow* row = &atlas->rows[r];
      if (row->height < height) continue;
      u32 tallest = 0;
      for (u64 s = 0; s < FirArrayLength(row->segments); s++)
        if (row->segments[s].height > tallest) tallest = row->segments[s].height;
      u32 spare = row->height - tallest;
      if (spare < height || (split && spare <= bestSpare)) continue;
      split = true;
      chosen = r, bestSpare = spare;
    }
    if (!split) return false;
    TextAtlasRow below = {bestSpare, nullptr};
    TextAtlasSegment segment = {width, kTextAtlasSize - width, height};
    if (!FirArrayAppend(&below.segments, segment)) return false;
    if (!FirArrayInsert(&atlas->rows, &below, chosen + 1, 1)) {
      FirArrayFree(&below.segments);
      return false;
    }
    atlas->rows[chosen].height -= bestSpare;
    x = 0;
    y = RowTop(atlas, chosen + 1);
  }
  *rectangle = {(i32)x, (i32)(x + width), (i32)y, (i32)(y + height)};
  return true;
}

void AtlasDeallocate(TextAtlas* atlas, ZVRectangle rectangle) {
  u64 rowCount = FirArrayLength(atlas->rows);
  if (rowCount && FirArrayLength(atlas->rows[0].segments))
    RT_PANIC("Expect assertion failed: %s", "!FirArrayLength(atlas->rows[0].segments)");
  u64 r = 1;
  for (u32 y = rowCount ? atlas->rows[0].height : 0; r < rowCount; y += atlas->rows[r++].height)
    if ((i64)y == rectangle.t) break;
  if (r >= rowCount) RT_PANIC("Expect assertion failed: %s", "false");
  TextAtlasRow* row = &atlas->rows[r];
  u64 count = FirArrayLength(row->segments), s = 0;
  for (u32 x = 0; s < count; x += row->segments[s].size + row->segments[s].free, s++)
    if ((i64)x == rectangle.l) break;
  if (s >= count) RT_PANIC("Expect assertion failed: %s", "false");
  TextAtlasSegment segment = row->segments[s];
  if (!(segment.size == (uint32_t)ZV_RECT_WIDTH(rectangle) &&
        segment.height == (uint32_t)ZV_RECT_HEIGHT(rectangle)))
    RT_PANIC("Expect assertion failed: %s",
             "segment.size == (uint32_t)ZV_RECT_WIDTH(rectangle) && "
             "segment.height == (uint32_t)ZV_RECT_HEIGHT(rectangle)");

  // A row left without glyphs hands its height back to the row above.
  bool rowEmpties = count == 1 || (count == 2 && s == 1 && !row->segments[0].size);
  if (rowEmpties) {
    FirArrayFree(&row->segments);
    atlas->rows[r - 1].height += row->height;
    FirArrayDelete(atlas->rows, r);
  } else if (s) {
    row->segments[s - 1].free += segment.size + segment.free;
    FirArrayDelete(row->segments, s);
  } else {
    row->segments[0].free += segment.size;
    row->segments[0].size = 0;
    row->segments[0].height = 0;
  }
}

void CloseGlyph(GlyphCacheEntry* entry) {
  TextAtlas* atlas = entry->atlas;
  if (!atlas) return;
  if (!atlas->own) {
    ZVRectangle place = {entry->atlasX, entry->atlasX + (i32)entry->width, entry->atlasY,
                         entry->atlasY + (i32)entry->height};
    AtlasDeallocate(atlas, place);
    if (FirArrayLength(atlas->rows) > 1) return;
    u64 i = 0, count = FirArrayLength(gtd.atlases);
    while (i < count && gtd.atlases[i] != atlas)
      i++;
    if (i == count) RT_PANIC("Expect assertion failed: %s", "found");
    FirArrayDelete(gtd.atlases, i);
  }
  AtlasFree(atlas);
}

u64 TextGlyphCachePin() {
  TextInitialise();
  MutexLock(gtd.mutex);
  u64 pin = PinLocked();
  MutexUnlock(gtd.mutex);
  return pin;
}

void TextGlyphCacheUnpin(u64 pin) {
  if (!pin) return;
  MutexLock(gtd.mutex);
  UnpinLocked(pin);
  MutexUnlock(gtd.mutex);
}

bool TextGlyphCacheOverLimitsLocked() {
  return OverLimits();
}

u64 TextGlyphCacheRenewPinLocked(u64 pin, const void* keepSurface) {
  UnpinLocked(pin);
  u64 renewed = PinLocked();
  TextAtlas* keep = AtlasOfSurface(keepSurface);
  if (keep) MarkUsed(keep);
  KeepWithinLimits(keep);
  return renewed;
}

} // namespace zv
