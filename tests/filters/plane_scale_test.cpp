#include "filters/plane_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A packed I420 picture made from functions of the luma and chroma positions.
template <typename Fy, typename Fc>
std::vector<BYTE> make_i420(std::uint32_t w, std::uint32_t h, Fy luma, Fc chroma) {
  std::vector<BYTE> p(i420_picture_size(w, h));
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p[y * w + x] = luma(x, y);
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x) {
      p[w * h + y * cw + x] = chroma(x, y, 0);
      p[w * h + cw * ch + y * cw + x] = chroma(x, y, 1);
    }
  return p;
}

C_yuv_planes planes_of(const std::vector<BYTE>& p, std::uint32_t w, std::uint32_t h) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  C_yuv_planes s;
  s.y = p.data();
  s.u = p.data() + std::size_t(w) * h;
  s.v = s.u + cw * ch;
  s.y_stride = w;
  s.c_stride = std::ptrdiff_t(cw);
  return s;
}

C_scale_geometry fit(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, int mode) {
  return compute_scale_geometry({w, h, 0, 0, tw, th, mode});
}

TEST(PlaneScale, FilterTablesStayInsideAndKeepTheLevel) {
  const struct {
    double origin, step;
    std::uint32_t count;
    std::int32_t lo, hi;
  } cases[] = {
      {0, 4.0, 480, 0, 1919},     // 1920 -> 480
      {120, 1.5, 320, 120, 599},  // a crop's columns only
      {0, 0.4, 400, 0, 159},      // an enlargement
      {0, 3.0, 2, 0, 2},          // a plane narrower than the kernel
      {-0.25, 2.25, 40, 0, 89},   // a chroma phase before the first sample
  };
  for (const auto& c : cases) {
    const C_filter_table t = make_filter_table(c.origin, c.step, c.count, c.lo, c.hi);
    ASSERT_EQ(t.first.size(), c.count);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      EXPECT_GE(t.first[i], c.lo);
      EXPECT_LE(t.first[i] + std::int32_t(t.taps) - 1, c.hi);
      int sum = 0;
      for (std::uint32_t k = 0; k < t.taps; ++k) sum += t.weights[i * t.taps + k];
      EXPECT_EQ(sum, 16384) << "output " << i;
    }
  }
}

TEST(PlaneScale, FlatPicturesStayFlatInEveryLayout) {
  const struct {
    std::uint32_t w, h, tw, th;
    int mode;
  } cases[] = {
      {1920, 1080, 480, 320, CROP_MODE_NO},    // 480 x 270
      {853, 480, 480, 320, CROP_MODE_FULL},    // odd width, cropped at the sides
      {720, 576, 160, 240, CROP_MODE_MEDIUM},  // taller crop
      {160, 120, 480, 320, CROP_MODE_NO},      // enlarged
      {3840, 2160, 480, 320, CROP_MODE_NO},    // box-reduced first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const C_scale_geometry g = fit(c.w, c.h, c.tw, c.th, c.mode);
    const auto in = make_i420(
        c.w, c.h, [](auto, auto) { return BYTE(100); }, [](auto, auto, int p) { return BYTE(p ? 200 : 60); });
    std::vector<BYTE> out(i420_picture_size(g.output_width, g.output_height), 0);
    C_plane_scaler scaler;
    scaler.scale(g, planes_of(in, c.w, c.h), out.data());
    const std::size_t luma = std::size_t(g.output_width) * g.output_height;
    const std::size_t chroma = luma / 4;
    for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(out[i], 100) << i;
    for (std::size_t i = 0; i < chroma; ++i) {
      ASSERT_EQ(out[luma + i], 60) << i;
      ASSERT_EQ(out[luma + chroma + i], 200) << i;
    }
    // NV12 and YV12 carry the same planes: the same bytes.
    const std::size_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    std::vector<BYTE> nv12(in.begin(), in.begin() + std::ptrdiff_t(c.w) * c.h);
    for (std::size_t i = 0; i < cw * ch; ++i) {
      nv12.push_back(in[c.w * c.h + i]);
      nv12.push_back(in[c.w * c.h + cw * ch + i]);
    }
    C_yuv_planes s = planes_of(nv12, c.w, c.h);
    s.u = nv12.data() + std::size_t(c.w) * c.h;
    s.v = s.u + 1;
    s.c_stride = std::ptrdiff_t(2 * cw);
    s.chroma_step = 2;
    std::vector<BYTE> out_nv12(out.size(), 0);
    scaler.scale(g, s, out_nv12.data());
    EXPECT_EQ(out_nv12, out);
  }
}

TEST(PlaneScale, RampsKeepTheirPhaseInEachPlane) {
  // Ramps of one level a sample (starting again every 200), onto a quarter
  // and, through a box reduction first, an eighth: output luma column i
  // shows source column s i + (s - 1) / 2, and chroma column i, which sits
  // at output luma 2i + c, source chroma (s (2i + c) + (s - 1) / 2 - c) / 2.
  // A cubic passes straight lines through, so away from the ramps' restarts
  // each output is that position's level rounded (at most half a level
  // off); the box's own rounding adds up to another half.
  const struct {
    std::uint32_t w, h, scale;
    double tolerance;
  } sizes[] = {{896, 504, 4, 0.51}, {1792, 1008, 8, 1.01}};
  for (const auto& size : sizes) {
    const std::uint32_t w = size.w, h = size.h;
    const C_scale_geometry g = fit(w, h, 224, 160, CROP_MODE_NO);
    ASSERT_EQ(g.output_width, 224u);
    ASSERT_EQ(g.output_height, 126u);
    for (bool centred : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << " wide, " << (centred ? "centred chroma" : "co-sited chroma"));
      const auto in = make_i420(
          w, h, [](std::uint32_t x, auto) { return BYTE(16 + x % 200); },
          [](std::uint32_t x, auto, int) { return BYTE(16 + x % 200); });
      C_yuv_planes s = planes_of(in, w, h);
      s.chroma_centred = centred;
      std::vector<BYTE> out(i420_picture_size(224, 126));
      C_plane_scaler scaler;
      scaler.scale(g, s, out.data());
      const double f = size.scale, c = centred ? 0.5 : 0.0;
      int luma_n = 0, chroma_n = 0;
      for (std::uint32_t i = 4; i < 108; ++i) {
        const double luma = f * i + (f - 1) / 2;
        const double chroma = (f * (2 * i + c) + (f - 1) / 2 - c) / 2;
        // Samples whose kernel reaches a restart are left out.
        if (std::fmod(luma, 200) > 2 * f + 2 && std::fmod(luma, 200) < 198 - 2 * f) {
          EXPECT_NEAR(out[60 * 224 + i], 16 + std::fmod(luma, 200), size.tolerance) << "luma " << i;
          ++luma_n;
        }
        if (std::fmod(chroma, 200) > 2 * f + 2 && std::fmod(chroma, 200) < 198 - 2 * f) {
          EXPECT_NEAR(out[224 * 126 + 30 * 112 + i], 16 + std::fmod(chroma, 200), size.tolerance) << "chroma " << i;
          ++chroma_n;
        }
      }
      EXPECT_GT(luma_n, 40);
      EXPECT_GT(chroma_n, 20);
    }
  }
}

TEST(PlaneScale, ColourSteps) {
  // Grey stays grey; a BT.709 colour comes out as the BT.601 code values of
  // the same R'G'B'.
  const struct { double r, g, b; } colours[] = {{0.5, 0.5, 0.5}, {0.75, 0.2, 0.1}, {0.1, 0.6, 0.9}};
  for (const auto& c : colours) {
    auto code = [&](double kr, double kb, int* out) {
      const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
      out[0] = int(std::lround(16 + 219 * y));
      out[1] = int(std::lround(128 + 224 * (c.b - y) / (2 * (1 - kb))));
      out[2] = int(std::lround(128 + 224 * (c.r - y) / (2 * (1 - kr))));
    };
    int bt709[3], bt601[3];
    code(0.2126, 0.0722, bt709);
    code(0.299, 0.114, bt601);
    std::vector<BYTE> p = {BYTE(bt709[0]), BYTE(bt709[0]), BYTE(bt709[0]),
                           BYTE(bt709[0]), BYTE(bt709[1]), BYTE(bt709[2])};
    convert_bt709_to_bt601(p.data(), 2, 2);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], bt601[0], 1);
    EXPECT_NEAR(p[4], bt601[1], 1);
    EXPECT_NEAR(p[5], bt601[2], 1);
    // And into RGB24 (B, G, R) for the screen, rows padded with zeros.
    std::vector<BYTE> dib(2 * 8, 0xAA);
    i420_to_rgb24(p.data(), 2, 2, dib.data(), 8);
    EXPECT_NEAR(dib[0], c.b * 255, 2);
    EXPECT_NEAR(dib[1], c.g * 255, 2);
    EXPECT_NEAR(dib[2], c.r * 255, 2);
    EXPECT_EQ(dib[6], 0);
    EXPECT_EQ(dib[15], 0);
  }
}

}  // namespace
