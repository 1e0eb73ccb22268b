#include "filters/picture_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct C_geometry_case {
  std::uint32_t w, h, ax, ay, tw, th;
  int mode;
  std::uint32_t ow, oh, cw, ch;
  float sx, sy;
};

// The reference fits: four sources on two targets in each crop mode, and the
// 5 % stretch rule.
const C_geometry_case geometry_cases[] = {
    {640, 480, 0, 0, 480, 320, CROP_MODE_NO, 424, 320, 640, 480, 1.5f, 1.5f},
    {640, 480, 0, 0, 480, 320, CROP_MODE_MEDIUM, 452, 320, 640, 452, 1.4128035f, 1.4128035f},
    {640, 480, 0, 0, 480, 320, CROP_MODE_FULL, 480, 320, 640, 428, 1.3333334f, 1.3333334f},
    {720, 576, 16, 9, 480, 320, CROP_MODE_NO, 480, 270, 720, 576, 1.5f, 2.1333334f},
    {720, 576, 16, 9, 480, 320, CROP_MODE_MEDIUM, 480, 294, 660, 576, 1.3728814f, 1.9525424f},
    {720, 576, 16, 9, 480, 320, CROP_MODE_FULL, 480, 320, 608, 576, 1.265625f, 1.8f},
    {720, 480, 4, 3, 320, 480, CROP_MODE_NO, 320, 240, 720, 480, 2.25f, 2.0f},
    {720, 480, 4, 3, 320, 480, CROP_MODE_MEDIUM, 320, 360, 480, 480, 1.5f, 1.3333334f},
    {720, 480, 4, 3, 320, 480, CROP_MODE_FULL, 320, 480, 360, 480, 1.125f, 1.0f},
    {640, 320, 0, 0, 480, 320, CROP_MODE_NO, 480, 240, 640, 320, 1.3333334f, 1.3333334f},
    {640, 320, 0, 0, 480, 320, CROP_MODE_MEDIUM, 480, 280, 550, 320, 1.1428572f, 1.1428572f},
    {640, 320, 0, 0, 480, 320, CROP_MODE_FULL, 480, 320, 480, 320, 1.0f, 1.0f},
    // Same aspect within 5 %: stretched, whatever the crop mode.
    {640, 480, 0, 0, 320, 240, CROP_MODE_FULL, 320, 240, 640, 480, 2.0f, 2.0f},
    {330, 240, 0, 0, 320, 240, CROP_MODE_NO, 320, 240, 330, 240, 1.03125f, 1.0f},
    // 352 x 288 onto 320 x 240 is outside the 5 %: fitted.
    {352, 288, 0, 0, 320, 240, CROP_MODE_NO, 292, 240, 352, 288, 1.2f, 1.2f},
    // Fitted thinner than 16 (the least a compressor takes): 16, the source
    // cut at its long sides as Medium cuts it.
    {4000, 100, 0, 0, 480, 320, CROP_MODE_NO, 480, 16, 3000, 100, 6.25f, 6.25f},
    {100, 4000, 0, 0, 320, 480, CROP_MODE_NO, 16, 480, 100, 3000, 6.25f, 6.25f},
};

TEST(PictureScaleGeometry, ReferenceFits) {
  for (const auto& c : geometry_cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.ax << ":" << c.ay << " on " << c.tw << "x"
                                      << c.th << " mode " << c.mode);
    const C_scale_geometry g = compute_scale_geometry({c.w, c.h, c.ax, c.ay, c.tw, c.th, c.mode});
    EXPECT_EQ(g.output_width, c.ow);
    EXPECT_EQ(g.output_height, c.oh);
    EXPECT_EQ(g.crop_width, c.cw);
    EXPECT_EQ(g.crop_height, c.ch);
    EXPECT_EQ(g.scale_x, c.sx);
    EXPECT_EQ(g.scale_y, c.sy);
    EXPECT_EQ(g.source_width, c.w);
    EXPECT_EQ(g.source_height, c.h);
  }
}

TEST(PictureScaleGeometry, EmptySourceOrTargetIsHarmless) {
  for (const C_scale_request& r : {C_scale_request{0, 0, 0, 0, 480, 320, 1}, C_scale_request{640, 480, 0, 0, 0, 0, 2},
                                   C_scale_request{640, 480, 0, 0, 1, 1, 1}}) {
    const C_scale_geometry g = compute_scale_geometry(r);
    EXPECT_LE(g.crop_width, r.source_width);
    EXPECT_LE(g.crop_height, r.source_height);
    EXPECT_LE(g.output_width, r.target_width);
    EXPECT_LE(g.output_height, r.target_height);
  }
}

TEST(PictureScaleGeometry, OddTinySourcesAreNotOverCropped) {
  // Rounding the crop up to even would exceed these sources; scaling them
  // must stay inside the picture (checked by the address sanitizer).
  const C_scale_request requests[] = {{3, 5, 0, 0, 320, 480, CROP_MODE_MEDIUM},
                                      {5, 3, 0, 0, 480, 320, CROP_MODE_MEDIUM},
                                      {3, 4, 0, 0, 320, 480, CROP_MODE_MEDIUM},
                                      {5, 7, 0, 0, 160, 240, CROP_MODE_FULL}};
  for (const auto& r : requests) {
    const C_scale_geometry g = compute_scale_geometry(r);
    EXPECT_LE(g.crop_width, r.source_width);
    EXPECT_LE(g.crop_height, r.source_height);
    std::vector<BYTE> src(rgb24_stride(r.source_width) * r.source_height, 0x33);
    std::vector<BYTE> out(std::size_t(g.output_width) * g.output_height * 3, 0);
    C_picture_scaler scaler;
    scaler.scale(g, src.data(), std::ptrdiff_t(rgb24_stride(r.source_width)), out.data(),
                 std::ptrdiff_t(g.output_width) * 3);
    EXPECT_EQ(out, std::vector<BYTE>(out.size(), 0x33));
  }
}

TEST(PictureScaleTables, PhaseCases) {
  // Entry i samples (i + 0.5) * step - 0.5, pixel k lying at k: (position,
  // weight of the next pixel in 1/2048).
  struct C_case {
    const char* what;
    float step;
    std::uint32_t count, size;
    bool clamp_all;
    std::uint32_t index;
    C_sample_point expected;
  };
  const C_case cases[] = {
      {"step 1: each pixel itself", 1.0f, 320, 320, true, 0, {0, 0}},
      {"step 1, middle", 1.0f, 320, 320, true, 200, {200, 0}},
      {"step 1, last (pinned, same pixel)", 1.0f, 320, 320, true, 319, {318, 2048}},
      {"720 onto 480: 0.25", 1.5f, 480, 720, true, 0, {0, 512}},
      {"720 onto 480: 1.75", 1.5f, 480, 720, true, 1, {1, 1536}},
      {"720 onto 480: 3.25", 1.5f, 480, 720, true, 2, {3, 512}},
      {"720 onto 480: last, 718.75", 1.5f, 480, 720, true, 479, {718, 1536}},
      {"step 1.125: 0.0625", 1.125f, 320, 360, true, 0, {0, 128}},
      {"step 1.125: 5.6875", 1.125f, 320, 360, true, 5, {5, 1408}},
      {"step 1.125: last, 358.9375, not pinned", 1.125f, 320, 360, true, 319, {358, 1920}},
      {"a weight rounding to 2048 moves on a pixel", 5.0f / 3.0f, 288, 480, true, 1, {2, 0}},
      {"enlarged 2x: -0.25 reads the first pixel", 0.5f, 8, 4, true, 0, {0, 0}},
      {"enlarged 2x: 0.25", 0.5f, 8, 4, true, 1, {0, 512}},
      {"enlarged 2x: 2.75", 0.5f, 8, 4, true, 6, {2, 1536}},
      {"enlarged 2x: 3.25 is past the last pixel", 0.5f, 8, 4, true, 7, {2, 2048}},
      {"rows: the first row alone too", 0.5f, 8, 4, false, 0, {0, 0}},
      {"rows: only the last entry pinned", 0.5f, 8, 4, false, 7, {2, 2048}},
      {"enlarged 4x: three entries before the first centre", 0.25f, 16, 4, true, 1, {0, 0}},
      {"enlarged 4x: 0.125", 0.25f, 16, 4, true, 2, {0, 256}},
  };
  for (const C_case& c : cases) {
    const std::vector<C_sample_point> t = make_sample_table(c.step, c.count, c.size, c.clamp_all);
    ASSERT_EQ(t.size(), c.count) << c.what;
    EXPECT_EQ(t[c.index], c.expected) << c.what << ": got (" << t[c.index].position << ", " << t[c.index].weight << ")";
  }
  // A step of 1 is every pixel itself, all along.
  const std::vector<C_sample_point> same = make_sample_table(1.0f, 270, 270, false);
  for (std::int32_t i = 0; i + 1 < 270; ++i) ASSERT_EQ(same[std::size_t(i)], (C_sample_point{i, 0})) << i;
}

// An RGB24 DIB with its rows at the DIB stride and nothing after the last
// row, so that any read past the picture is caught by the address sanitizer.
struct C_picture {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<BYTE> bytes;
  C_picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(rgb24_stride(w)), bytes(stride * h, 0) {}
  BYTE* pixel(std::uint32_t row, std::uint32_t column) { return &bytes[row * stride + column * 3]; }
};

std::vector<BYTE> scale(C_picture& source, const C_scale_geometry& g, C_picture_scaler& scaler) {
  std::vector<BYTE> out(std::size_t(g.output_width) * g.output_height * 3, 0xEE);
  scaler.scale(g, source.bytes.data(), std::ptrdiff_t(source.stride), out.data(), std::ptrdiff_t(g.output_width) * 3);
  return out;
}

TEST(PictureScaler, ReducesThenBlends) {
  // 4 x 2 onto 2 x 1: one 2 x 2 box (truncating after adding 2); what is
  // left has the output's size and is the output.
  C_picture src(4, 2);
  const BYTE row0[] = {10, 20, 30, 40}, row1[] = {50, 60, 70, 81};
  for (std::uint32_t i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) {
      src.pixel(0, i)[c] = BYTE(row0[i] + c);
      src.pixel(1, i)[c] = BYTE(row1[i] + c);
    }
  const C_scale_geometry g = compute_scale_geometry({4, 2, 0, 0, 2, 1, CROP_MODE_NO});
  ASSERT_EQ(g.scale_x, 2.0f);
  C_picture_scaler scaler;
  const std::vector<BYTE> out = scale(src, g, scaler);
  // Box means 35 and 55 (for byte 0).
  const std::vector<BYTE> expected = {35, 36, 37, 55, 56, 57};
  EXPECT_EQ(out, expected);
}

TEST(PictureScaler, AcrossOnlyAndDownOnlyReductions) {
  // 8 x 2 onto 2 x 2 with scales 4 and 1: two horizontal halvings.
  C_picture src(8, 2);
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t i = 0; i < 8; ++i)
      for (int c = 0; c < 3; ++c) src.pixel(r, i)[c] = BYTE(i * 10 + r * 100 + c);
  C_scale_geometry g{8, 2, 8, 2, 2, 2, 4.0f, 1.0f};
  C_picture_scaler scaler;
  std::vector<BYTE> out = scale(src, g, scaler);
  // Columns 0..3 -> (0+10+1)/2=5, (20+30+1)/2=25 -> (5+25+1)/2=15; 4..7 ->
  // 55.  Rows are kept (row 1 is +100).
  std::vector<BYTE> expected = {15, 16, 17, 55, 56, 57, 115, 116, 117, 155, 156, 157};
  EXPECT_EQ(out, expected);

  // The same picture turned: 2 x 8 onto 2 x 2 with scales 1 and 4.
  C_picture tall(2, 8);
  for (std::uint32_t r = 0; r < 8; ++r)
    for (std::uint32_t i = 0; i < 2; ++i)
      for (int c = 0; c < 3; ++c) tall.pixel(r, i)[c] = BYTE(r * 10 + i * 100 + c);
  C_scale_geometry gt{2, 8, 2, 8, 2, 2, 1.0f, 4.0f};
  out = scale(tall, gt, scaler);
  expected = {15, 16, 17, 115, 116, 117, 55, 56, 57, 155, 156, 157};
  EXPECT_EQ(out, expected);
}

TEST(PictureScaler, CopiesWhenCropMatchesOutput) {
  // No crop, equal sizes: bytes unchanged.  350 is not a multiple of 4, so
  // the source rows are padded and the output rows packed.
  C_picture src(350, 6);
  for (std::uint32_t r = 0; r < 6; ++r)
    for (std::uint32_t i = 0; i < 350 * 3; ++i) src.bytes[r * src.stride + i] = BYTE(i * 7 + r * 31);
  C_picture_scaler scaler;
  std::vector<BYTE> out = scale(src, {350, 6, 350, 6, 350, 6, 1.0f, 1.0f}, scaler);
  for (std::uint32_t r = 0; r < 6; ++r)
    ASSERT_EQ(0, std::memcmp(&out[r * 350 * 3], &src.bytes[r * src.stride], 350 * 3)) << r;

  // 640 x 320 onto 480 x 320 in Full: the centre 480 columns.
  C_picture wide(640, 320);
  for (std::uint32_t r = 0; r < 320; ++r)
    for (std::uint32_t i = 0; i < 640 * 3; ++i) wide.bytes[r * wide.stride + i] = BYTE(i + r);
  const C_scale_geometry g = compute_scale_geometry({640, 320, 0, 0, 480, 320, CROP_MODE_FULL});
  out = scale(wide, g, scaler);
  for (std::uint32_t r = 0; r < 320; ++r) ASSERT_EQ(0, std::memcmp(&out[r * 480 * 3], wide.pixel(r, 80), 480 * 3)) << r;

  // An odd difference in height: the first row shown is (7 - 4) / 2 = 1.
  C_picture odd(8, 7);
  for (std::uint32_t r = 0; r < 7; ++r) std::memset(odd.pixel(r, 0), int(r + 1), 8 * 3);
  out = scale(odd, {8, 7, 8, 4, 8, 4, 1.0f, 1.0f}, scaler);
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(out[r * 24], BYTE(r + 2)) << r;
}

TEST(PictureScaler, UniformGreyStaysGrey) {
  const C_scale_request requests[] = {
      {1920, 1080, 0, 0, 480, 270, CROP_MODE_NO},   {720, 576, 16, 9, 480, 320, CROP_MODE_MEDIUM},
      {720, 480, 4, 3, 320, 480, CROP_MODE_FULL},   {350, 288, 0, 0, 480, 320, CROP_MODE_NO},
      {176, 144, 0, 0, 480, 320, CROP_MODE_FULL},   {1000, 100, 0, 0, 160, 160, CROP_MODE_NO},
      {100, 1000, 0, 0, 160, 160, CROP_MODE_MEDIUM}};
  for (const auto& r : requests) {
    SCOPED_TRACE(::testing::Message() << r.source_width << "x" << r.source_height << " mode " << r.crop_mode);
    C_picture src(r.source_width, r.source_height);
    std::memset(src.bytes.data(), 0x80, src.bytes.size());
    const C_scale_geometry g = compute_scale_geometry(r);
    C_picture_scaler scaler;
    const std::vector<BYTE> out = scale(src, g, scaler);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0x80) << i;
    // A second frame through the kept tables gives the same result.
    EXPECT_EQ(scale(src, g, scaler), out);
  }
}

TEST(PictureScaler, PaddedRowsAreNotSheared) {
  // Every column has its own colour and every row is the same: any row
  // read at the wrong stride would shift.
  C_picture src(350, 300);
  for (std::uint32_t r = 0; r < 300; ++r)
    for (std::uint32_t i = 0; i < 350; ++i)
      for (int c = 0; c < 3; ++c) src.pixel(r, i)[c] = BYTE(i * 3 + c);
  for (int mode : {CROP_MODE_NO, CROP_MODE_MEDIUM, CROP_MODE_FULL}) {
    const C_scale_geometry g = compute_scale_geometry({350, 300, 0, 0, 160, 160, mode});
    C_picture_scaler scaler;
    const std::vector<BYTE> out = scale(src, g, scaler);
    const std::size_t row = std::size_t(g.output_width) * 3;
    for (std::uint32_t r = 1; r < g.output_height; ++r)
      ASSERT_EQ(0, std::memcmp(&out[0], &out[r * row], row)) << "mode " << mode << " row " << r;
  }
}

TEST(PictureScaler, EnlargementEndsOnTheLastPixel) {
  // 100 x 50 (rows a multiple of 4 bytes: no padding to hide an over-read)
  // up to 480 x 240.
  C_picture src(100, 50);
  for (std::uint32_t r = 0; r < 50; ++r)
    for (std::uint32_t i = 0; i < 100; ++i)
      for (int c = 0; c < 3; ++c) src.pixel(r, i)[c] = BYTE((i * 2 + r * 5 + c * 50) & 0xff);
  const C_scale_geometry g = compute_scale_geometry({100, 50, 0, 0, 480, 240, CROP_MODE_NO});
  ASSERT_EQ(g.output_width, 480u);
  ASSERT_EQ(g.output_height, 240u);
  C_picture_scaler scaler;
  const std::vector<BYTE> out = scale(src, g, scaler);
  const std::size_t row = 480 * 3;
  // The last row samples the last source row alone; its last pixel is the
  // source's last pixel.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(out[239 * row + 479 * 3 + c], src.pixel(49, 99)[c]);
  // The first samples lie before the first pixel's centre: they read it alone.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], src.pixel(0, 0)[c]);
  for (std::uint32_t r = 0; r < 240; ++r)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(out[r * row + 479 * 3 + c], out[r * row + 478 * 3 + c] + 0) << r;
}

TEST(PictureScaler, SamplesArePixelCentred) {
  // A ramp of 4 a pixel, across or down: output pixel i shows the ramp at
  // (i + 0.5) * step - 0.5, within the rounding, whether it comes from 2:1
  // boxes, the blend or both, and exact reductions give the box means.
  struct C_case {
    std::uint32_t size, out;
    float step;
  };
  const C_case cases[] = {{60, 40, 1.5f}, {60, 48, 1.25f}, {60, 30, 2.0f}, {60, 15, 4.0f},
                          {60, 20, 3.0f}, {30, 60, 0.5f},  {40, 50, 0.8f}};
  for (bool down : {false, true}) {
    for (const C_case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (down ? "down " : "across ") << c.size << " -> " << c.out);
      const std::uint32_t w = down ? 4 : c.size, h = down ? c.size : 4;
      C_picture src(w, h);
      for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t i = 0; i < w; ++i) std::memset(src.pixel(r, i), int(4 * (down ? r : i) + 8), 3);
      const C_scale_geometry g = down ? C_scale_geometry{w, h, w, h, 4, c.out, 1.0f, c.step}
                                      : C_scale_geometry{w, h, w, h, c.out, 4, c.step, 1.0f};
      C_picture_scaler scaler;
      const std::vector<BYTE> out = scale(src, g, scaler);
      for (std::uint32_t k = 0; k < c.out; ++k) {
        const double point = std::clamp((k + 0.5) * c.step - 0.5, 0.0, double(c.size - 1));
        const BYTE value = down ? out[std::size_t(k) * 4 * 3] : out[std::size_t(k) * 3];
        EXPECT_NEAR(value, 4 * point + 8, 1.0) << k;
      }
    }
  }
}

TEST(PictureScaler, RoundedOutputSizesStillShowTheWholeCrop) {
  // 320 x 240 onto 480 x 320, crop No: 424 x 320 (426.7 rounded down to a
  // multiple of 4), scale 0.75.  The last column shows the source's last
  // column and the middle one the source's middle: the picture is spread
  // over the output, not cut at its right edge.
  C_picture src(320, 240);
  for (std::uint32_t r = 0; r < 240; ++r)
    for (std::uint32_t i = 0; i < 320; ++i) std::memset(src.pixel(r, i), int(i * 255 / 319), 3);
  const C_scale_geometry g = compute_scale_geometry({320, 240, 0, 0, 480, 320, CROP_MODE_NO});
  ASSERT_EQ(g.output_width, 424u);
  ASSERT_EQ(g.scale_x, 0.75f);
  C_picture_scaler scaler;
  const std::vector<BYTE> out = scale(src, g, scaler);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[423 * 3], 255);
  EXPECT_NEAR(out[211 * 3] + out[212 * 3], 255, 2);
}

TEST(PictureScaler, TopDownSourceIsShownUpright) {
  // The same picture stored bottom-up and top-down gives the same output
  // when the top-down one is passed from its last row with a negative stride.
  C_picture up(64, 48), down(64, 48);
  for (std::uint32_t r = 0; r < 48; ++r)
    for (std::uint32_t i = 0; i < 64 * 3; ++i) {
      up.bytes[r * up.stride + i] = BYTE(i ^ (r * 5));
      down.bytes[(47 - r) * down.stride + i] = BYTE(i ^ (r * 5));
    }
  const C_scale_geometry g = compute_scale_geometry({64, 48, 0, 0, 48, 32, CROP_MODE_MEDIUM});
  C_picture_scaler a, b;
  std::vector<BYTE> out_up(std::size_t(g.output_width) * g.output_height * 3);
  std::vector<BYTE> out_down(out_up.size());
  a.scale(g, up.bytes.data(), std::ptrdiff_t(up.stride), out_up.data(), g.output_width * 3);
  b.scale(g, down.bytes.data() + 47 * down.stride, -std::ptrdiff_t(down.stride), out_down.data(), g.output_width * 3);
  EXPECT_EQ(out_up, out_down);
}

TEST(PictureScaler, NewGeometryRemakesTables) {
  C_picture src(64, 64);
  std::memset(src.bytes.data(), 0x40, src.bytes.size());
  C_picture_scaler scaler;
  (void)scale(src, compute_scale_geometry({64, 64, 0, 0, 48, 48, CROP_MODE_NO}), scaler);
  EXPECT_EQ(scaler.x_table().size(), 48u);
  const std::vector<BYTE> out = scale(src, compute_scale_geometry({64, 64, 0, 0, 16, 16, CROP_MODE_NO}), scaler);
  EXPECT_EQ(scaler.x_table().size(), 16u);
  EXPECT_EQ(out, std::vector<BYTE>(16 * 16 * 3, 0x40));
  scaler.release();
  EXPECT_TRUE(scaler.x_table().empty());
}

}  // namespace
