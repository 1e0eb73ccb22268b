// The BGR24 -> I420 conversion XviD makes of its input (see xvid_input.h).
#include "media/xvid_input.h"

#include <algorithm>

#include "foundation/row_loop.h"

namespace media {

namespace {

constexpr int kBits = 13;
constexpr int fixed(double x) { return static_cast<int>(x * (1 << kBits) + 0.5); }

constexpr int kYR = fixed(0.257), kYG = fixed(0.504), kYB = fixed(0.098);
constexpr int kUR = fixed(0.148), kUG = fixed(0.291), kUB = fixed(0.439);
constexpr int kVR = fixed(0.439), kVG = fixed(0.368), kVB = fixed(0.071);

// A row pair is taken apart into channel rows of 16-bit values first: the
// arithmetic loops then run over packed arrays, which vectorise well.
constexpr int kChunk = 1024;  // pixels a step (even: a chunk holds whole 2 x 2 blocks)

struct C_channels {
  int16_t b[2][kChunk], g[2][kChunk], r[2][kChunk];
};

CINNA_ROW_LOOP void split_row(const uint8_t* __restrict p, int n, int16_t* __restrict b, int16_t* __restrict g,
                              int16_t* __restrict r) {
  for (int x = 0; x < n; ++x) {
    b[x] = p[3 * x];
    g[x] = p[3 * x + 1];
    r[x] = p[3 * x + 2];
  }
}

CINNA_ROW_LOOP void luma_row(const int16_t* __restrict b, const int16_t* __restrict g, const int16_t* __restrict r,
                             int n, uint8_t* __restrict y) {
  for (int x = 0; x < n; ++x)
    y[x] = static_cast<uint8_t>(((kYR * r[x] + kYG * g[x] + kYB * b[x] + (1 << (kBits - 1))) >> kBits) + 16);
}

// One chroma row from the two rows: each sample from its 2 x 2 block's sums.
CINNA_ROW_LOOP void chroma_row(const C_channels& c, int half, uint8_t* __restrict u, uint8_t* __restrict v) {
  for (int x = 0; x < half; ++x) {
    const int b = c.b[0][2 * x] + c.b[0][2 * x + 1] + c.b[1][2 * x] + c.b[1][2 * x + 1];
    const int g = c.g[0][2 * x] + c.g[0][2 * x + 1] + c.g[1][2 * x] + c.g[1][2 * x + 1];
    const int r = c.r[0][2 * x] + c.r[0][2 * x + 1] + c.r[1][2 * x] + c.r[1][2 * x + 1];
    // The shifts of negative sums round down, as the library's do; the
    // result is in -128..127 before the offset.
    u[x] = static_cast<uint8_t>(((-kUR * r - kUG * g + kUB * b + (1 << (kBits + 1))) >> (kBits + 2)) + 128);
    v[x] = static_cast<uint8_t>(((kVR * r - kVG * g - kVB * b + (1 << (kBits + 1))) >> (kBits + 2)) + 128);
  }
}

}  // namespace

void bgr_to_i420(const uint8_t* dib, int stride, int width, int height, uint8_t* out) {
  const size_t half = static_cast<size_t>(width / 2);
  uint8_t* y = out;
  uint8_t* u = out + static_cast<size_t>(width) * height;
  uint8_t* v = u + half * (height / 2);
  C_channels c;
  for (int j = 0; j < height / 2; ++j) {
    // The DIB's last row is the picture's top row.
    const uint8_t* rows[2] = {dib + static_cast<size_t>(height - 1 - 2 * j) * stride,
                              dib + static_cast<size_t>(height - 2 - 2 * j) * stride};
    for (int x0 = 0; x0 < width; x0 += kChunk) {
      const int n = std::min(kChunk, width - x0);
      for (int k = 0; k < 2; ++k) {
        split_row(rows[k] + 3 * static_cast<size_t>(x0), n, c.b[k], c.g[k], c.r[k]);
        luma_row(c.b[k], c.g[k], c.r[k], n, y + static_cast<size_t>(2 * j + k) * width + x0);
      }
      chroma_row(c, n / 2, u + j * half + x0 / 2, v + j * half + x0 / 2);
    }
  }
}

}  // namespace media
