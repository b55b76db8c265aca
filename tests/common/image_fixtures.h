// Encoded images written out byte by byte, shared by the decoding tests.
#pragma once

#include "zv/base.h"

// A GIF whose first frame covers two texels of a 4 x 2 canvas and whose second covers all of it.
// Background colour index 0, which is not transparent but must not show either.
// clang-format off
inline constexpr u8 kTwoFrameGif[] = {
    'G', 'I', 'F', '8', '9', 'a',
    // Logical screen: 4 x 2, a global table of 4 colours, background index 0, no aspect ratio.
    0x04, 0x00, 0x02, 0x00, 0x81, 0x00, 0x00,
    // The table: 0 = (10, 20, 30), 1 = red, 2 = green, 3 = blue.
    0x0A, 0x14, 0x1E, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF,
    // Frame 1: 2 x 1 at (1, 0), no local table; LZW with 2-bit codes: clear, 1, 2, end, packed
    // 3 bits each from the low bit up.
    0x2C, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,
    0x02, 0x02, 0x8C, 0x0A, 0x00,
    // Frame 2: 4 x 2 at (0, 0): clear and three times 3 in 3 bits, five times 3 and end in 4 bits
    // (the table reaches 8 entries after the third).
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00,
    0x02, 0x05, 0xDC, 0x36, 0x33, 0x33, 0x05, 0x00,
    0x3B, // trailer
};
// clang-format on

// The first frame in RGBA: red and green at (1, 0) and (2, 0), transparent black elsewhere.
// clang-format off
inline constexpr u8 kTwoFrameGifFirstFrame[4 * 2 * 4] = {
    0, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0,
    0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0,   0, 0, 0, 0,
};
// clang-format on
