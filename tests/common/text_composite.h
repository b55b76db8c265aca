// What glyph draws should look like, computed on the CPU: each draw's coverage bytes times its
// colour, blended SrcAlpha / OneMinusSrcAlpha over what is already there, as the text pipeline's
// GPU blending does. Tests record the glyph draws of a run and compare the GPU's pixels with this.
#pragma once

#include "zv/base.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

// One glyph as the atlas-drawing callback received it, with the atlas's coverage bytes.
struct TextGlyphDraw {
  i32 x, y;       // top-left in surface pixels
  i32 srcX, srcY; // top-left in the atlas
  u32 width, height;
  const u8* atlas; // the atlas's coverage bytes, row after row
  u32 atlasWidth;
  f32 rgba[4]; // not premultiplied
};

// An image of B, G, R, A bytes (the surfaces' BGRA8Unorm), filled with one colour.
struct TextCompositeImage {
  u32 width = 0, height = 0;
  std::vector<u8> bgra;

  TextCompositeImage(u32 w, u32 h, const f32 rgba[4]) : width(w), height(h), bgra((u64)w * h * 4) {
    for (u64 i = 0; i < (u64)w * h; i++)
      for (int c = 0; c < 4; c++)
        bgra[i * 4 + c] = ToByte(rgba[c == 3 ? 3 : 2 - c]);
  }
  static u8 ToByte(f32 v) { return (u8)std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255); }
  // Channel c (0 red, 1 green, 2 blue, 3 alpha) of pixel (x, y), 0 to 1.
  f32 At(u32 x, u32 y, int c) const {
    return bgra[((u64)y * width + x) * 4 + (c == 3 ? 3 : 2 - c)] / 255.0f;
  }
};

// Blends the draws in order; the parts outside the image are cut off.
inline void TextCompositeGlyphs(TextCompositeImage* image,
                                const std::vector<TextGlyphDraw>& draws) {
  for (const TextGlyphDraw& d : draws)
    for (u32 row = 0; row < d.height; row++)
      for (u32 col = 0; col < d.width; col++) {
        i64 x = (i64)d.x + col, y = (i64)d.y + row;
        if (x < 0 || y < 0 || x >= image->width || y >= image->height) continue;
        f32 coverage = d.atlas[(u64)(d.srcY + row) * d.atlasWidth + d.srcX + col] / 255.0f;
        f32 a = d.rgba[3] * coverage;
        u8* p = &image->bgra[((u64)y * image->width + x) * 4];
        for (int c = 0; c < 4; c++) {
          int byte = c == 3 ? 3 : 2 - c;
          f32 dst = p[byte] / 255.0f;
          f32 src = c == 3 ? a : d.rgba[c];
          p[byte] = TextCompositeImage::ToByte(src * a + dst * (1 - a));
        }
      }
}

// The largest difference of any channel between two images of the same size, in bytes; 256 when
// the sizes differ. Only pixels inside [x0, x1) x [y0, y1) are compared.
inline int TextCompositeMaxDifference(const std::vector<u8>& bgra, const TextCompositeImage& want,
                                      u32 x0, u32 y0, u32 x1, u32 y1) {
  if (bgra.size() != want.bgra.size()) return 256;
  int worst = 0;
  for (u32 y = y0; y < y1 && y < want.height; y++)
    for (u32 x = x0; x < x1 && x < want.width; x++)
      for (int c = 0; c < 3; c++) {
        u64 i = ((u64)y * want.width + x) * 4 + c;
        worst = std::max(worst, std::abs((int)bgra[i] - (int)want.bgra[i]));
      }
  return worst;
}
