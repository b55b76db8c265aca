// The glyph cache and its atlases: glyphs rendered with FreeType on first use at one of eight
// sub-pixel phases, kept by variant in 64 buckets, their bitmaps packed into shared 1024 x 1024
// atlases by a shelf allocator (large ones get an atlas each). The cache is bounded: past its byte
// or entry limit the least recently used atlases go with all their glyphs, which render again
// when next opened. Everything runs with gtd.mutex held.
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

GlyphCacheEntry RenderGlyph(const AttributeState* state, const GlyphCacheKey& key,
                            FirArray<GlyphCacheEntry>* bucket) {
  GlyphCacheEntry entry = EmptyResult(key.glyph);
  if (state->face.failed) return entry;
  FT_Face face = state->face.face;
  if (FT_Load_Glyph(face, key.glyph, FT_LOAD_DEFAULT)) return entry;
  FT_GlyphSlot slot = face->glyph;
  const FT_Size_Metrics& metrics = face->size->metrics;
  FT_Outline_Translate(&slot->outline, key.phase, 0);

  // The size is the guest's: a glyph larger than any texture would only cost a huge bitmap and
  // then fail to find an atlas, so it draws nothing but keeps its metrics for layout.
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  constexpr FT_Pos kLimit = (FT_Pos)kTextGlyphPixelLimit * 64;
  if (((box.xMax + 63) & -64) - (box.xMin & -64) > kLimit ||
      ((box.yMax + 63) & -64) - (box.yMin & -64) > kLimit) {
    entry.advance = (i32)slot->advance.x;
    entry.ascender = (i32)metrics.ascender;
    entry.descender = (i32)-metrics.descender;
    return entry;
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) return entry;

  const FT_Bitmap* bitmap = &slot->bitmap;
  u32 width = bitmap->width, height = bitmap->rows;
  entry.key = key;
  entry.left = slot->bitmap_left;
  entry.top = (i32)(metrics.ascender / 64) - slot->bitmap_top;
  entry.width = width;
  entry.height = height;
  entry.advance = (i32)slot->advance.x;
  entry.ascender = (i32)metrics.ascender;
  entry.descender = (i32)-metrics.descender;
  // Nothing to draw (a space): not worth a cache entry, but the metrics count.
  if (!width || !height) return entry;
  if (bitmap->pixel_mode != FT_PIXEL_MODE_GRAY && bitmap->pixel_mode != FT_PIXEL_MODE_MONO)
    return EmptyResult(key.glyph);

  u8* pixels = (u8*)ZVMemAlloc(&gZVMemGPA, (u64)width * height, 0);
  if (!pixels) return entry;
  CopyCoverage(bitmap, pixels);
  ZVRectangle place = {};
  TextAtlas* atlas;
  if (width >= kTextAtlasSharedLimit || height >= kTextAtlasSharedLimit)
    atlas = AtlasCreate(width, height, 1);
  else
    atlas = SharedAtlasPlace(width, height, &place);
  if (atlas) {
    textRendererCallbacks.fontAtlasUpdate(atlas->surface, place.l, place.t, height, width, width,
                                          pixels);
    entry.atlas = atlas;
    entry.atlasX = place.l;
    entry.atlasY = place.t;
  }
  ZVMemFree(&gZVMemGPA, pixels);
  if (atlas && !FirArrayAppend(bucket, entry)) {
    CloseGlyph(&entry);
    return EmptyResult(key.glyph);
  }
  if (atlas) {
    ++gtd.glyphTick;
    MarkUsed(atlas);
    KeepWithinLimits(atlas);
  }
  return entry;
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

  FirArray<GlyphCacheEntry>* bucket = &gtd.glyphCache[glyph & (kGlyphCacheBuckets - 1)];
  for (u64 i = 0, count = FirArrayLength(*bucket); i < count; i++) {
    GlyphCacheEntry* entry = &(*bucket)[i];
    if (memcmp(&entry->key, &key, sizeof(key))) continue;
    if (!ContentsLost(entry->atlas)) {
      // Hits only read the clock: the atlases used since the last miss or pin tie, which is
      // order enough to evict by and keeps a hit free of a write to the shared count.
      MarkUsed(entry->atlas);
      return *entry;
    }
    // The pixels are gone: give the place back and render the glyph again elsewhere.
    GlyphCacheEntry lost = *entry;
    FirArrayDelete(*bucket, i);
    CloseGlyph(&lost);
    break;
  }
  return RenderGlyph(state, key, bucket);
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
