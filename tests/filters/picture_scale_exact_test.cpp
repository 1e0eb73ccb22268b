// The scaler against the plain one-pixel-at-a-time formulas it must match
// byte for byte, on pseudo-random pictures of many shapes, with and
// without its helper threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "filters/picture_scale.h"

namespace {

// Narrows at fixed points, so that the comparisons with 2.0 and the table steps see
// single-precision values and not wider intermediates.
float to_float(double v) { return static_cast<float>(v); }

// The tables of one geometry, made as the scaler makes them.
struct C_reference_tables {
  // Holds the first reduced picture. Later reductions are smaller and overwrite it in place.
  std::vector<BYTE> scratch;
  std::vector<C_sample_point> x_table, y_table;
  // Byte offsets of the two source pixels blended for each output column, already clamped to the
  // row.
  std::vector<std::uint32_t> x_left, x_right;

  explicit C_reference_tables(const C_scale_geometry& g) {
    // An axis is halved here only if its own scale calls for it: a crop of 8 x 2 with scales 4 and
    // 1 needs 4 x 2 pixels, or 24 bytes.
    const std::uint32_t w1 = g.scale_x >= 2.0f ? g.crop_width / 2 : g.crop_width;
    const std::uint32_t h1 = g.scale_y >= 2.0f ? g.crop_height / 2 : g.crop_height;
    const bool reduces = g.scale_x >= 2.0f || g.scale_y >= 2.0f;
    scratch.assign(reduces ? std::size_t(w1) * h1 * 3 : 0, 0);
    float sx = g.scale_x;
    float sy = g.scale_y;
    std::uint32_t w = g.crop_width;
    std::uint32_t h = g.crop_height;
    // These three loops must take the same steps as those in reference_scale, or the tables would
    // describe a picture of another size. Scales of 4 and 2.5 take one step both ways, leaving 2
    // and 1.25, then one step across.
    while (sx >= 2.0f && sy >= 2.0f) {
      w /= 2;
      h /= 2;
      sx = to_float(double(sx) * 0.5);
      sy = to_float(double(sy) * 0.5);
    }
    while (sx >= 2.0f) {
      w /= 2;
      sx = to_float(double(sx) * 0.5);
    }
    while (sy >= 2.0f) {
      h /= 2;
      sy = to_float(double(sy) * 0.5);
    }
    // The whole (reduced) crop over the whole output.
    x_table = make_sample_table(to_float(double(w) / g.output_width), g.output_width, w, true);
    // Steps come from the real sizes, not from the leftover scale, since output sizes are rounded.
    // For 320 columns onto 424 at scale 0.75, a step of 0.75 would stop near column 318, while 320
    // / 424 spans them all. Columns are clamped just below; rows are clamped when reference_scale
    // reads them.
    y_table = make_sample_table(to_float(double(h) / g.output_height), g.output_height, h, false);
    x_left.resize(x_table.size());
    x_right.resize(x_table.size());
    // This is -1 when halving has left no columns, so the bounds below use at least 0; std::clamp
    // requires its low bound not to exceed its high one.
    const std::int32_t last = static_cast<std::int32_t>(w) - 1;
    for (std::size_t i = 0; i < x_table.size(); ++i) {
      const std::int32_t left = std::clamp(x_table[i].position, 0, std::max(last, 0));
      // In the last column both neighbours are the same pixel, so the blend returns it whatever
      // the weight.
      const std::int32_t right = std::min(left + 1, std::max(last, 0));
      x_left[i] = std::uint32_t(left) * 3;
      x_right[i] = std::uint32_t(right) * 3;
    }
  }
};

// 2 x 2 box: each byte is the rounded mean of the four.  dst may equal src
// (in place): row i is written at or before where rows 2i and 2i + 1 are read.
void reduce_both(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w, std::uint32_t h) {
  // Here w and h are the reduced sizes, and output rows are packed without padding, unlike the
  // source rows.
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* b = a + src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::uint32_t j = 0; j < w; ++j, a += 6, b += 6, out += 3) {
      // Adding 2 before the shift rounds halves up: 10, 20, 50 and 60 sum to 140 and give 35. The
      // sum is taken in unsigned, as it can reach 1022.
      for (int c = 0; c < 3; ++c) out[c] = BYTE((unsigned(a[c]) + a[c + 3] + b[c] + b[c + 3] + 2) >> 2);
    }
  }
}

// Halves the width and keeps the row count. A mean ending in one half rounds up, so 0 and 1 give
// 1. It may run in place because the write position never overtakes the pair being read.
void reduce_across(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w, std::uint32_t h) {
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(i) * src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::uint32_t j = 0; j < w; ++j, a += 6, out += 3) {
      for (int c = 0; c < 3; ++c) out[c] = BYTE((unsigned(a[c]) + a[c + 3] + 1) >> 1);
    }
  }
}

// Halves the row count and keeps the width. Each byte is paired with the one directly below, so
// colour channels need no separate loop.
void reduce_down(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w, std::uint32_t h) {
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* b = a + src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::size_t n = 0; n < row_bytes; ++n) out[n] = BYTE((unsigned(a[n]) + b[n] + 1) >> 1);
  }
}

void reference_scale(const C_scale_geometry& g, const BYTE* source, std::ptrdiff_t source_stride, BYTE* output,
                     std::ptrdiff_t output_stride) {
  const std::uint32_t ow = g.output_width;
  const std::uint32_t oh = g.output_height;
  // Must come before the tables are built, since their steps divide by the output size.
  if (ow == 0 || oh == 0) return;
  const std::size_t out_row_bytes = std::size_t(ow) * 3;

  // The crop is centred; odd differences lose their extra column or row at
  // the end.
  std::uint32_t w = std::min(g.crop_width, g.source_width);
  // Limiting the crop to the source keeps the unsigned subtractions below from wrapping. With 7
  // source rows and 4 shown, the first one used is (7 - 4) / 2 = 1.
  std::uint32_t h = std::min(g.crop_height, g.source_height);
  const BYTE* current =
      source + std::ptrdiff_t((g.source_height - h) / 2) * source_stride + std::ptrdiff_t((g.source_width - w) / 2) * 3;
  std::ptrdiff_t current_stride = source_stride;

  // Equal sizes are a plain row copy of the pixel bytes, leaving the padding of the output rows
  // alone.
  if (w == ow && h == oh) {
    for (std::uint32_t j = 0; j < oh; ++j)
      std::memcpy(output + std::ptrdiff_t(j) * output_stride, current + std::ptrdiff_t(j) * current_stride,
                  out_row_bytes);
    return;
  }

  // Owns the scratch picture and the offsets that the pointers below refer to, so it has to
  // outlive the blend.
  C_reference_tables t(g);

  float sx = g.scale_x;
  float sy = g.scale_y;
  BYTE* scratch = t.scratch.data();
  // The first reduction reads the caller's picture, possibly with a negative stride, and later
  // ones read scratch. From then on the stride is positive and packed. The source itself is not
  // written.
  while (sx >= 2.0f && sy >= 2.0f) {
    w /= 2;
    h /= 2;
    reduce_both(current, current_stride, scratch, w, h);
    current = scratch;
    current_stride = std::ptrdiff_t(w) * 3;
    sx = to_float(double(sx) * 0.5);
    sy = to_float(double(sy) * 0.5);
  }
  while (sx >= 2.0f) {
    w /= 2;
    reduce_across(current, current_stride, scratch, w, h);
    current = scratch;
    current_stride = std::ptrdiff_t(w) * 3;
    sx = to_float(double(sx) * 0.5);
  }
  while (sy >= 2.0f) {
    h /= 2;
    reduce_down(current, current_stride, scratch, w, h);
    current = scratch;
    current_stride = std::ptrdiff_t(w) * 3;
    sy = to_float(double(sy) * 0.5);
  }

  // A crop one pixel wide reduced by 2 has width 1 / 2 = 0. Leaving here also keeps last_row from
  // becoming -1 and the blend from reading pixels that do not exist.
  if (w == 0 || h == 0) {
    // Nothing left to sample (a crop narrower than one reduction step).
    for (std::uint32_t j = 0; j < oh; ++j) std::memset(output + std::ptrdiff_t(j) * output_stride, 0, out_row_bytes);
    return;
  }

  const std::int32_t last_row = static_cast<std::int32_t>(h) - 1;
  const std::uint32_t* left = t.x_left.data();
  const std::uint32_t* right = t.x_right.data();
  const C_sample_point* xt = t.x_table.data();
  for (std::uint32_t j = 0; j < oh; ++j) {
    const std::int32_t row = std::clamp(t.y_table[j].position, 0, last_row);
    const std::int32_t next = std::min(row + 1, last_row);
    const std::uint32_t wy = std::uint32_t(t.y_table[j].weight);
    // The two weights add up to 2048. A table weight can be 2048 itself, which leaves 0 here and
    // takes the lower row alone.
    const std::uint32_t uy = 2048 - wy;
    const BYTE* up = current + std::ptrdiff_t(row) * current_stride;
    const BYTE* lo = current + std::ptrdiff_t(next) * current_stride;
    BYTE* out = output + std::ptrdiff_t(j) * output_stride;
    for (std::uint32_t i = 0; i < ow; ++i, out += 3) {
      const std::uint32_t wx = std::uint32_t(xt[i].weight);
      const std::uint32_t ux = 2048 - wx;
      const BYTE* ul = up + left[i];
      const BYTE* ur = up + right[i];
      const BYTE* ll = lo + left[i];
      const BYTE* lr = lo + right[i];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t upper = ul[c] * ux + ur[c] * wx;
        const std::uint32_t lower = ll[c] * ux + lr[c] * wx;
        // Both weightings together multiply by 2048 * 2048 = 1 << 22, so 1 << 21 is the half that
        // rounds to nearest. The largest sum, 255 * (1 << 22) plus that half, still fits 32 bits.
        // Rounding happens once, at the end, and not after the horizontal blend.
        out[c] = BYTE((upper * uy + lower * wy + (1u << 21)) >> 22);
      }
    }
  }
}

// A linear congruential generator, so the same seed gives the same picture in each run. The bytes
// come from high bits of the state, because the low bits of such a generator repeat after short
// periods.
std::vector<BYTE> noise(std::size_t size, std::uint32_t seed) {
  std::vector<BYTE> bytes(size);
  for (BYTE& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = BYTE(seed >> 23);
  }
  return bytes;
}

struct C_exact_case {
  C_scale_request request;
};

// Reductions both ways, across only, down only, none; enlargements; every
// crop mode; odd sizes; tiny pictures.
const C_scale_request exact_cases[] = {
    {1920, 1080, 0, 0, 480, 320, CROP_MODE_NO},    {1920, 1080, 0, 0, 480, 320, CROP_MODE_FULL},
    {720, 576, 0, 0, 480, 320, CROP_MODE_NO},      {720, 576, 16, 9, 480, 320, CROP_MODE_MEDIUM},
    {720, 576, 16, 9, 320, 480, CROP_MODE_FULL},   {1280, 720, 0, 0, 320, 480, CROP_MODE_NO},
    {1280, 720, 0, 0, 160, 160, CROP_MODE_MEDIUM}, {2000, 200, 1, 1, 320, 320, CROP_MODE_NO},
    {200, 1500, 1, 1, 320, 320, CROP_MODE_NO},     {1366, 768, 0, 0, 320, 240, CROP_MODE_NO},
    {321, 241, 0, 0, 480, 320, CROP_MODE_NO},      {176, 144, 16, 11, 480, 320, CROP_MODE_NO},
    {97, 53, 0, 0, 320, 480, CROP_MODE_FULL},      {3, 2, 0, 0, 160, 160, CROP_MODE_NO},
    {640, 480, 0, 0, 640, 480, CROP_MODE_NO},
};

}  // namespace

TEST(PictureScalerExact, MatchesTheOnePixelFormulasOnAnyThreadCount) {
  for (const C_scale_request& r : exact_cases) {
    const C_scale_geometry g = compute_scale_geometry(r);
    SCOPED_TRACE(::testing::Message() << r.source_width << "x" << r.source_height << " -> " << g.output_width << "x"
                                      << g.output_height << " mode " << r.crop_mode);
    const std::ptrdiff_t src_stride = std::ptrdiff_t(rgb24_stride(r.source_width));
    const std::ptrdiff_t out_stride = std::ptrdiff_t(rgb24_stride(g.output_width));
    const std::vector<BYTE> src =
        noise(std::size_t(src_stride) * r.source_height, r.source_width * 7 + r.source_height);
    const std::size_t out_size = std::size_t(out_stride) * g.output_height;
    // The whole buffer is compared later, row padding included, so a scaler that writes into the
    // padding fails as well.
    std::vector<BYTE> expected(out_size, 0xAB);
    reference_scale(g, src.data(), src_stride, expected.data(), out_stride);
    // Top-down too: the last row first, with a negative stride.
    std::vector<BYTE> expected_flipped(out_size, 0xAB);
    // Starting at the last row and stepping backwards reads the same bytes as a vertically flipped
    // picture, so the expected result differs from the one above.
    reference_scale(g, src.data() + (std::ptrdiff_t(r.source_height) - 1) * src_stride, -src_stride,
                    expected_flipped.data(), out_stride);
    for (int helpers : {0, 1, 3, -1, -2}) {
      // -2: no helpers and no vector instructions in the blend.
      SCOPED_TRACE(::testing::Message() << "helpers " << helpers);
      // This switch is static and applies to the class as a whole, so it is set on each pass and
      // not just for -2.
      C_picture_scaler::set_vector_code(helpers != -2);
      C_picture_scaler scaler;
      scaler.set_helpers(helpers == -2 ? 0 : helpers);
      for (int frame = 0; frame < 2; ++frame) {  // the second frame reuses the tables
        std::vector<BYTE> out(out_size, 0xAB);
        scaler.scale(g, src.data(), src_stride, out.data(), out_stride);
        EXPECT_TRUE(out == expected);
        std::vector<BYTE> flipped(out_size, 0xAB);
        scaler.scale(g, src.data() + (std::ptrdiff_t(r.source_height) - 1) * src_stride, -src_stride, flipped.data(),
                     out_stride);
        EXPECT_TRUE(flipped == expected_flipped);
      }
    }
    // Restores the shared switch for later tests. The checks above are EXPECT and do not return
    // early, so a mismatch does not skip this line.
    C_picture_scaler::set_vector_code(true);
  }
}

TEST(PictureScalerExact, BoxMeansOfExtremeBytes) {
  // Every combination of 0, 1, 254 and 255 in the four bytes of a 2 x 2
  // box, where the rounding of the byte averages matters most.
  const BYTE values[] = {0, 1, 2, 127, 128, 254, 255};
  const std::uint32_t n = sizeof values;
  // There are 7 values and four bytes to a box, which makes 7^4 = 2401 combinations. A picture of
  // 98 x 98 holds 49 x 49 = 2401 boxes, one for each.
  const std::uint32_t w = 2 * n * n, h = 2 * n * n;
  std::vector<BYTE> src(rgb24_stride(w) * h);
  for (std::uint32_t y = 0; y < h; y += 2)
    for (std::uint32_t x = 0; x < w; x += 2)
      for (int c = 0; c < 3; ++c) {
        // Read as a base 7 number, k picks one value per digit: 8 has the digits 1, 1, 0, 0 from
        // the lowest up, so the top pair is 1 and the bottom pair 0. Adding c shifts the sequence
        // by one box per channel, and 2401 comes round to the same digits as 0.
        const std::uint32_t k = (y / 2) * (w / 2) + x / 2 + std::uint32_t(c);
        BYTE* top = &src[y * rgb24_stride(w) + x * 3 + std::uint32_t(c)];
        BYTE* bottom = top + rgb24_stride(w);
        top[0] = values[k % n];
        top[3] = values[(k / n) % n];
        bottom[0] = values[(k / (n * n)) % n];
        bottom[3] = values[(k / (n * n * n)) % n];
      }
  // A target of 98 / 4 = 24 each way is a little over 4 to 1, so the sizes halve twice, 98 to 49
  // to 24, and the second pass averages means that are already rounded.
  const C_scale_geometry g = compute_scale_geometry({w, h, 0, 0, w / 4, h / 4, CROP_MODE_NO});
  std::vector<BYTE> expected(rgb24_stride(g.output_width) * g.output_height);
  std::vector<BYTE> out(expected.size());
  reference_scale(g, src.data(), std::ptrdiff_t(rgb24_stride(w)), expected.data(),
                  std::ptrdiff_t(rgb24_stride(g.output_width)));
  C_picture_scaler scaler;
  scaler.scale(g, src.data(), std::ptrdiff_t(rgb24_stride(w)), out.data(),
               std::ptrdiff_t(rgb24_stride(g.output_width)));
  EXPECT_TRUE(out == expected);
}
