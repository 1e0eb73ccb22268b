#include "filters/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The integer part of x + 0.5; every rounded size of the geometry uses it.
std::uint32_t round_half_up(double x)
{
  if (!(x > 0.0))
    return 0;
  double r = std::floor(x + 0.5);
  return r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r);
}

std::uint32_t even_up(std::uint32_t v) { return (v & 1u) ? v + 1 : v; }

float to_float(double v) { return static_cast<float>(v); }

} // namespace

C_scale_geometry compute_scale_geometry(const C_scale_request& request)
{
  const std::uint32_t W = request.source_width;
  const std::uint32_t H = request.source_height;
  const std::uint32_t TW = request.target_width;
  const std::uint32_t TH = request.target_height;

  C_scale_geometry g;
  g.source_width = W;
  g.source_height = H;
  g.crop_width = W;
  g.crop_height = H;
  g.output_width = TW;
  g.output_height = TH;
  if (W == 0 || H == 0 || TW == 0 || TH == 0)
    return g;

  // k: the height of a source pixel over its width.
  const float k = (request.aspect_x != 0 && request.aspect_y != 0)
                      ? to_float(double(request.aspect_y) * W / (double(request.aspect_x) * H))
                      : 1.0f;
  const float xs = to_float(double(W) / TW);
  const float ys0 = to_float(double(H) / TH);
  const float ys = to_float(double(k) * ys0);

  // Within 5 % of the target's aspect the picture is stretched, not fitted.
  if (std::fabs(1.0 - double(xs) / double(ys)) <= 0.05) {
    g.scale_x = xs;
    g.scale_y = ys0;
    return g;
  }

  float sx = 0.0f;
  if (xs > ys) {
    // Wider than the target: bars above and below, or a crop at the sides.
    const float v = to_float(double(ys) / xs);
    const std::uint32_t fitted_height = round_half_up(double(TH) * v);
    switch (request.crop_mode) {
    case CROP_MODE_MEDIUM: {
      g.output_height = (fitted_height + TH) / 2;
      const float ys_medium = to_float(double(k) * H / std::max<std::uint32_t>(g.output_height, 1));
      const float v_medium = to_float(double(ys_medium) / xs);
      g.crop_width = even_up(round_half_up(double(W) * v_medium));
      sx = ys_medium;
      break;
    }
    case CROP_MODE_FULL:
      g.crop_width = even_up(round_half_up(double(W) * v));
      sx = ys;
      break;
    default:
      g.output_height = fitted_height;
      sx = xs;
      break;
    }
    g.output_height &= ~1u;
  } else {
    // Taller than the target: bars at the sides, or a crop above and below.
    const float r = to_float(double(xs) / ys);
    const std::uint32_t fitted_width = round_half_up(double(TW) * r);
    switch (request.crop_mode) {
    case CROP_MODE_MEDIUM: {
      const std::uint32_t width = (fitted_width + TW) / 2;
      const float xs_medium = to_float(double(W) / std::max<std::uint32_t>(width, 1));
      const float r_medium = to_float(double(xs_medium) / ys);
      g.crop_height = even_up(round_half_up(double(H) * r_medium));
      g.output_width = width & ~3u;
      sx = xs_medium;
      break;
    }
    case CROP_MODE_FULL:
      g.crop_height = even_up(round_half_up(double(H) * r));
      g.output_width = TW & ~3u;
      sx = xs;
      break;
    default:
      g.output_width = fitted_width & ~3u;
      sx = ys;
      break;
    }
  }
  // Rounding an odd source up to even must not make the crop larger than
  // the source: the scaler would read past the end of every row.
  g.crop_width = std::min(g.crop_width, W);
  g.crop_height = std::min(g.crop_height, H);
  g.scale_x = sx;
  g.scale_y = to_float(double(sx) / k);
  return g;
}

std::vector<C_sample_point> make_sample_table(float scale, std::uint32_t count, std::uint32_t size,
                                              bool clamp_all)
{
  std::vector<C_sample_point> table(count);
  float frac = to_float(double(scale) * 0.5);
  std::int32_t pos = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    table[i].position = pos;
    table[i].weight = static_cast<std::int32_t>(std::nearbyint(double(frac) * 2048.0));
    const float t = to_float(double(frac) + double(scale));
    const double n = std::floor(double(t));
    pos += static_cast<std::int32_t>(n);
    frac = to_float(double(t) - n);
  }
  const std::int32_t last = static_cast<std::int32_t>(size) - 1;
  const C_sample_point pinned{last - 1, 2048};
  if (clamp_all) {
    for (auto& e : table)
      if (e.position >= last)
        e = pinned;
  } else if (!table.empty() && table.back().position >= last) {
    table.back() = pinned;
  }
  return table;
}

namespace {

// 2 x 2 box: each byte is the rounded mean of the four.  dst may equal src
// (in place): row i is written at or before where rows 2i and 2i + 1 are read.
void reduce_both(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                 std::uint32_t h)
{
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* b = a + src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::uint32_t j = 0; j < w; ++j, a += 6, b += 6, out += 3) {
      for (int c = 0; c < 3; ++c)
        out[c] = BYTE((unsigned(a[c]) + a[c + 3] + b[c] + b[c + 3] + 2) >> 2);
    }
  }
}

void reduce_across(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                   std::uint32_t h)
{
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(i) * src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::uint32_t j = 0; j < w; ++j, a += 6, out += 3) {
      for (int c = 0; c < 3; ++c)
        out[c] = BYTE((unsigned(a[c]) + a[c + 3] + 1) >> 1);
    }
  }
}

void reduce_down(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                 std::uint32_t h)
{
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = 0; i < h; ++i) {
    const BYTE* a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* b = a + src_stride;
    BYTE* out = dst + i * row_bytes;
    for (std::size_t n = 0; n < row_bytes; ++n)
      out[n] = BYTE((unsigned(a[n]) + b[n] + 1) >> 1);
  }
}

} // namespace

void C_picture_scaler::release()
{
  prepared_ = false;
  scratch_ = {};
  x_table_ = {};
  y_table_ = {};
  x_left_ = {};
  x_right_ = {};
  reduced_width_ = reduced_height_ = 0;
}

void C_picture_scaler::prepare(const C_scale_geometry& g)
{
  // Sized for the first reduction; later passes only shrink the picture.
  const std::uint32_t w1 = g.scale_x >= 2.0f ? g.crop_width / 2 : g.crop_width;
  const std::uint32_t h1 = g.scale_y >= 2.0f ? g.crop_height / 2 : g.crop_height;
  const bool reduces = g.scale_x >= 2.0f || g.scale_y >= 2.0f;
  scratch_.assign(reduces ? std::size_t(w1) * h1 * 3 : 0, 0);

  // The sizes and steps the interpolation will see after the reductions.
  float sx = g.scale_x;
  float sy = g.scale_y;
  std::uint32_t w = g.crop_width;
  std::uint32_t h = g.crop_height;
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
  reduced_width_ = w;
  reduced_height_ = h;
  x_table_ = make_sample_table(sx, g.output_width, w, true);
  y_table_ = make_sample_table(sy, g.output_height, h, false);

  x_left_.resize(x_table_.size());
  x_right_.resize(x_table_.size());
  const std::int32_t last = static_cast<std::int32_t>(w) - 1;
  for (std::size_t i = 0; i < x_table_.size(); ++i) {
    const std::int32_t left = std::clamp(x_table_[i].position, 0, std::max(last, 0));
    const std::int32_t right = std::min(left + 1, std::max(last, 0));
    x_left_[i] = std::uint32_t(left) * 3;
    x_right_[i] = std::uint32_t(right) * 3;
  }
  prepared_for_ = g;
  prepared_ = true;
}

void C_picture_scaler::scale(const C_scale_geometry& g, const BYTE* source,
                             std::ptrdiff_t source_stride, BYTE* output,
                             std::ptrdiff_t output_stride)
{
  const std::uint32_t ow = g.output_width;
  const std::uint32_t oh = g.output_height;
  if (ow == 0 || oh == 0)
    return;
  const std::size_t out_row_bytes = std::size_t(ow) * 3;

  // The crop is centred; odd differences lose their extra column or row at
  // the end.
  std::uint32_t w = std::min(g.crop_width, g.source_width);
  std::uint32_t h = std::min(g.crop_height, g.source_height);
  const BYTE* current = source + std::ptrdiff_t((g.source_height - h) / 2) * source_stride +
                        std::ptrdiff_t((g.source_width - w) / 2) * 3;
  std::ptrdiff_t current_stride = source_stride;

  if (w == ow && h == oh) {
    for (std::uint32_t j = 0; j < oh; ++j)
      std::memcpy(output + std::ptrdiff_t(j) * output_stride,
                  current + std::ptrdiff_t(j) * current_stride, out_row_bytes);
    return;
  }

  if (!prepared_ || !(prepared_for_ == g))
    prepare(g);

  float sx = g.scale_x;
  float sy = g.scale_y;
  BYTE* scratch = scratch_.data();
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

  if (w == 0 || h == 0) {
    // Nothing left to sample (a crop narrower than one reduction step).
    for (std::uint32_t j = 0; j < oh; ++j)
      std::memset(output + std::ptrdiff_t(j) * output_stride, 0, out_row_bytes);
    return;
  }

  const std::int32_t last_row = static_cast<std::int32_t>(h) - 1;
  const std::uint32_t* left = x_left_.data();
  const std::uint32_t* right = x_right_.data();
  const C_sample_point* xt = x_table_.data();
  for (std::uint32_t j = 0; j < oh; ++j) {
    const std::int32_t row = std::clamp(y_table_[j].position, 0, last_row);
    const std::int32_t next = std::min(row + 1, last_row);
    const std::uint32_t wy = std::uint32_t(y_table_[j].weight);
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
        out[c] = BYTE((upper * uy + lower * wy + (1u << 21)) >> 22);
      }
    }
  }
}
