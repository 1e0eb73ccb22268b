/*
 * Converts a planar picture with half-resolution chroma into bottom-up rows of three-byte pixels,
 * using integer arithmetic throughout.
 */
#include "foundation/yuv_convert.h"

#include <algorithm>
#include <cstring>

namespace {
std::uint8_t clamp_byte(std::int32_t v) { return std::uint8_t(std::clamp(v, 0, 255)); }
}  // namespace

void i420_to_rgb24(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height, std::uint8_t* dib,
                   std::ptrdiff_t stride) {
  // BT.601 studio range to full-range R'G'B', in 1/16384.
  constexpr int kBits = 14;
  // Factors scaled by 16384, so 19077 stands for about 1.164: luma 235 with neutral chroma gives
  // 4186055 >> 14 = 255, and luma 16 gives 0.
  constexpr std::int32_t kY = 19077, kRV = 26149, kGU = 6419, kGV = 13320, kBU = 33050;
  constexpr std::int32_t half = 1 << (kBits - 1);
  // Rounds up, so a width of 5 has 3 chroma samples per row.
  const std::size_t cw = (std::size_t(width) + 1) / 2;
  const std::uint8_t* y = i420;
  const std::uint8_t* u = i420 + std::size_t(width) * height;
  const std::uint8_t* v = u + cw * ((std::size_t(height) + 1) / 2);
  for (std::uint32_t j = 0; j < height; ++j) {
    // Picture row 0 lands in the last row of the buffer.
    std::uint8_t* out = dib + std::ptrdiff_t(height - 1 - j) * stride;
    const std::uint8_t* yr = y + std::size_t(j) * width;
    const std::uint8_t* ur = u + std::size_t(j / 2) * cw;
    const std::uint8_t* vr = v + std::size_t(j / 2) * cw;
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::int32_t l = kY * (std::int32_t(yr[i]) - 16) + half;
      const std::int32_t du = std::int32_t(ur[i / 2]) - 128;
      const std::int32_t dv = std::int32_t(vr[i / 2]) - 128;
      // Blue comes first in each pixel. Luma 255 with u 255 gives 534 here, hence the clamp.
      out[3 * i] = clamp_byte((l + kBU * du) >> kBits);
      out[3 * i + 1] = clamp_byte((l - kGU * du - kGV * dv) >> kBits);
      out[3 * i + 2] = clamp_byte((l + kRV * dv) >> kBits);
    }
    const std::size_t used = std::size_t(width) * 3;
    if (std::size_t(stride) > used) std::memset(out + used, 0, std::size_t(stride) - used);
  }
}
