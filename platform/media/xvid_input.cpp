// The BGR24 -> I420 conversion XviD makes of its input (see xvid_input.h).
#include "platform/media/xvid_input.h"

namespace media {

namespace {

constexpr int kBits = 13;
constexpr int fixed(double x) { return static_cast<int>(x * (1 << kBits) + 0.5); }

constexpr int kYR = fixed(0.257), kYG = fixed(0.504), kYB = fixed(0.098);
constexpr int kUR = fixed(0.148), kUG = fixed(0.291), kUB = fixed(0.439);
constexpr int kVR = fixed(0.439), kVG = fixed(0.368), kVB = fixed(0.071);

// Built for AVX2 and for the baseline, picked at load time: the same
// integer operations either way, so the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define CINNA_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define CINNA_ROW_LOOP
#endif

CINNA_ROW_LOOP void luma_row(const uint8_t* __restrict p, int width, uint8_t* __restrict y) {
  for (int x = 0; x < width; ++x) {
    const int b = p[3 * x], g = p[3 * x + 1], r = p[3 * x + 2];
    y[x] = static_cast<uint8_t>(((kYR * r + kYG * g + kYB * b + (1 << (kBits - 1))) >> kBits) + 16);
  }
}

// One chroma row from two picture rows: each sample from its 2 x 2 block's sums.
CINNA_ROW_LOOP void chroma_row(const uint8_t* __restrict p0, const uint8_t* __restrict p1, int half,
                               uint8_t* __restrict u, uint8_t* __restrict v) {
  for (int x = 0; x < half; ++x) {
    const int b = p0[6 * x] + p0[6 * x + 3] + p1[6 * x] + p1[6 * x + 3];
    const int g = p0[6 * x + 1] + p0[6 * x + 4] + p1[6 * x + 1] + p1[6 * x + 4];
    const int r = p0[6 * x + 2] + p0[6 * x + 5] + p1[6 * x + 2] + p1[6 * x + 5];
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
  for (int j = 0; j < height / 2; ++j) {
    // The DIB's last row is the picture's top row.
    const uint8_t* top = dib + static_cast<size_t>(height - 1 - 2 * j) * stride;
    const uint8_t* below = top - stride;
    luma_row(top, width, y + static_cast<size_t>(2 * j) * width);
    luma_row(below, width, y + static_cast<size_t>(2 * j + 1) * width);
    chroma_row(top, below, static_cast<int>(half), u + j * half, v + j * half);
  }
}

}  // namespace media
