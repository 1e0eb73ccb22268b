#include "filters/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/row_loop.h"
#include "foundation/work_pool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CINNA_X86_VECTORS 1
#endif

namespace {

// The integer part of x + 0.5; every rounded size of the geometry uses it.
std::uint32_t round_half_up(double x) {
  if (!(x > 0.0)) return 0;
  double r = std::floor(x + 0.5);
  return r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r);
}

std::uint32_t even_up(std::uint32_t v) { return (v & 1u) ? v + 1 : v; }

float to_float(double v) { return static_cast<float>(v); }

}  // namespace

C_scale_geometry compute_scale_geometry(const C_scale_request& request) {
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
  if (W == 0 || H == 0 || TW == 0 || TH == 0) return g;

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
    if (g.output_height < kLeastOutputSide && TH >= kLeastOutputSide) {
      g.output_height = kLeastOutputSide;
      const float ys_least = to_float(double(k) * H / g.output_height);
      g.crop_width = even_up(round_half_up(double(W) * to_float(double(ys_least) / xs)));
      sx = ys_least;
    }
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
    if (g.output_width < kLeastOutputSide && TW >= kLeastOutputSide) {
      g.output_width = kLeastOutputSide;
      const float xs_least = to_float(double(W) / g.output_width);
      g.crop_height = even_up(round_half_up(double(H) * to_float(double(xs_least) / ys)));
      sx = xs_least;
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

std::vector<C_sample_point> make_sample_table(float scale, std::uint32_t count, std::uint32_t size, bool clamp_all) {
  // Output pixel i covers [i, i + 1) * scale of the picture, whose pixel k
  // has its centre at k: its own centre is (i + 0.5) * scale - 0.5.  Each
  // point is computed from i (no sum that drifts along the row).
  std::vector<C_sample_point> table(count);
  const double step = double(scale);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double point = (double(i) + 0.5) * step - 0.5;
    if (point <= 0.0) {
      // Before the first centre (an enlargement's first columns): the first pixel alone.
      table[i] = {0, 0};
      continue;
    }
    double whole = std::floor(point);
    std::int32_t weight = static_cast<std::int32_t>(std::nearbyint((point - whole) * 2048.0));
    if (weight == 2048) {
      whole += 1.0;
      weight = 0;
    }
    table[i].position = static_cast<std::int32_t>(std::min(whole, 2147483647.0));
    table[i].weight = weight;
  }
  const std::int32_t last = static_cast<std::int32_t>(size) - 1;
  const C_sample_point pinned{last - 1, 2048};
  if (clamp_all) {
    for (auto& e : table)
      if (e.position >= last) e = pinned;
  } else if (!table.empty() && table.back().position >= last) {
    table.back() = pinned;
  }
  return table;
}

namespace {

// The reductions and the blend work row by row, each row in two passes: a
// pass over whole rows of bytes that the compiler vectorises, then a pass
// that picks the bytes each output pixel needs.  The integer formulas are
// those of one pixel at a time, so the results are bit-exact.

// Keeps bytes 0..2 of every 6 of `sums` (the left pixel of each pair, which
// holds the pair's result): w pixels into out.
bool vector_code_allowed = true;

#ifdef CINNA_X86_VECTORS
// Three pixels a step: bytes 0-2, 6-8 and 12-14 of the 16 read; of the 16
// written, the 7 after the nine are overwritten by the next step, and the
// last step ends inside the row.  Returns the pixels done.
__attribute__((target("ssse3"))) std::uint32_t pick_pairs_ssse3(const BYTE* sums, BYTE* out, std::uint32_t w) {
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1);
  if (3 * std::size_t(w) < 16) return 0;
  const std::uint32_t steps = (3 * w - 16) / 9 + 1;  // the last one writes up to byte 9 * (steps - 1) + 15
  for (std::uint32_t k = 0; k < steps; ++k, sums += 18, out += 9) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(in, pick));
  }
  return 3 * steps;
}
#endif

void pick_pairs(const BYTE* sums, BYTE* out, std::uint32_t w) {
  std::uint32_t j = 0;
#ifdef CINNA_X86_VECTORS
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3 && vector_code_allowed) j = pick_pairs_ssse3(sums, out, w);
#endif
  // Four bytes at a time; the fourth is overwritten by the next pixel.
  for (; j + 1 < w; ++j) std::memcpy(out + 3 * j, sums + 6 * j, 4);
  for (; j < w; ++j) std::memcpy(out + 3 * j, sums + 6 * j, 3);
}

// 2 x 2 box: each byte is the rounded mean of the four.  Rows [first, end)
// of the w x h result.
CINNA_ROW_LOOP void reduce_both(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                                std::uint32_t first, std::uint32_t end, BYTE* __restrict sums) {
  if (w == 0) return;
  const std::size_t row_bytes = std::size_t(w) * 3;
  const std::size_t n = 6 * std::size_t(w) - 3;
  for (std::uint32_t i = first; i < end; ++i) {
    const BYTE* __restrict a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* __restrict b = a + src_stride;
    // (a + b + c + d + 2) >> 2 as the byte averages the vector units have:
    // the mean of the two rounded-up pair means, less one where both
    // roundings went up (exactly equal for every four bytes).
    for (std::size_t k = 0; k < n; ++k) {
      const BYTE a0 = a[k], a1 = a[k + 3], b0 = b[k], b1 = b[k + 3];
      const BYTE upper = BYTE((unsigned(a0) + a1 + 1) >> 1);
      const BYTE lower = BYTE((unsigned(b0) + b1 + 1) >> 1);
      const BYTE mean = BYTE((unsigned(upper) + lower + 1) >> 1);
      sums[k] = BYTE(mean - (((a0 ^ a1) | (b0 ^ b1)) & (upper ^ lower) & 1));
    }
    pick_pairs(sums, dst + i * row_bytes, w);
  }
}

CINNA_ROW_LOOP void reduce_across(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                                  std::uint32_t first, std::uint32_t end, BYTE* __restrict sums) {
  if (w == 0) return;
  const std::size_t row_bytes = std::size_t(w) * 3;
  const std::size_t n = 6 * std::size_t(w) - 3;
  for (std::uint32_t i = first; i < end; ++i) {
    const BYTE* __restrict a = src + std::ptrdiff_t(i) * src_stride;
    for (std::size_t k = 0; k < n; ++k) sums[k] = BYTE((unsigned(a[k]) + a[k + 3] + 1) >> 1);
    pick_pairs(sums, dst + i * row_bytes, w);
  }
}

CINNA_ROW_LOOP void reduce_down(const BYTE* src, std::ptrdiff_t src_stride, BYTE* dst, std::uint32_t w,
                                std::uint32_t first, std::uint32_t end) {
  const std::size_t row_bytes = std::size_t(w) * 3;
  for (std::uint32_t i = first; i < end; ++i) {
    const BYTE* __restrict a = src + std::ptrdiff_t(2 * i) * src_stride;
    const BYTE* __restrict b = a + src_stride;
    BYTE* __restrict out = dst + i * row_bytes;
    for (std::size_t n = 0; n < row_bytes; ++n) out[n] = BYTE((unsigned(a[n]) + b[n] + 1) >> 1);
  }
}

// The horizontal half of the blend for one output row: each output byte
// from the two vertically blended pixels its column reads, (l*ux + r*wx +
// 2^21) >> 22 with every product below 2^31.  `v` has 4 bytes of room
// after the row (the vector version reads a fourth value it discards).
void blend_across_plain(const std::uint32_t* __restrict v, const C_sample_point* __restrict table,
                        const std::uint32_t* __restrict lefts, const std::uint32_t* __restrict rights, std::uint32_t n,
                        BYTE* __restrict out) {
  for (std::uint32_t i = 0; i < n; ++i, out += 3) {
    const std::uint32_t wx = std::uint32_t(table[i].weight);
    const std::uint32_t ux = 2048 - wx;
    const std::uint32_t* l = v + lefts[i];
    const std::uint32_t* r = v + rights[i];
    const std::uint32_t b0 = (l[0] * ux + r[0] * wx + (1u << 21)) >> 22;
    const std::uint32_t b1 = (l[1] * ux + r[1] * wx + (1u << 21)) >> 22;
    const std::uint32_t b2 = (l[2] * ux + r[2] * wx + (1u << 21)) >> 22;
    if (i + 1 < n) {
      // Four bytes at once; the fourth is overwritten by the next pixel.
      const std::uint32_t packed = (b0 & 0xff) | (b1 & 0xff) << 8 | (b2 & 0xff) << 16;
      std::memcpy(out, &packed, 4);
    } else {
      out[0] = BYTE(b0);
      out[1] = BYTE(b1);
      out[2] = BYTE(b2);
    }
  }
}

#ifdef CINNA_X86_VECTORS
// The same integers, one pixel's three channels in one vector: 32-bit
// products (their low halves are the unsigned ones), a logical shift, and
// the three low bytes picked out.
__attribute__((target("sse4.1"))) void blend_across_sse41(const std::uint32_t* __restrict v,
                                                          const C_sample_point* __restrict table,
                                                          const std::int32_t* __restrict weights,
                                                          const std::uint32_t* __restrict lefts,
                                                          const std::uint32_t* __restrict rights, std::uint32_t n,
                                                          BYTE* __restrict out) {
  if (n == 0) return;
  const __m128i round = _mm_set1_epi32(1 << 21);
  const __m128i pick = _mm_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (std::uint32_t i = 0; i + 1 < n; ++i, out += 3) {
    const __m128i ux = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * i));
    const __m128i wx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * i + 4));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + lefts[i]));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + rights[i]));
    __m128i sum = _mm_add_epi32(_mm_mullo_epi32(l, ux), _mm_mullo_epi32(r, wx));
    sum = _mm_srli_epi32(_mm_add_epi32(sum, round), 22);
    const int packed = _mm_cvtsi128_si32(_mm_shuffle_epi8(sum, pick));
    std::memcpy(out, &packed, 4);  // the fourth byte is overwritten by the next pixel
  }
  blend_across_plain(v, table + (n - 1), lefts + (n - 1), rights + (n - 1), 1, out);
}
#endif

// weights: per column ux four times, then wx four times (for the vectors).
void blend_across(const std::uint32_t* v, const C_sample_point* table, const std::int32_t* weights,
                  const std::uint32_t* lefts, const std::uint32_t* rights, std::uint32_t n, BYTE* out) {
#ifdef CINNA_X86_VECTORS
  static const bool sse41 = __builtin_cpu_supports("sse4.1");
  if (sse41 && vector_code_allowed) {
    blend_across_sse41(v, table, weights, lefts, rights, n, out);
    return;
  }
#endif
  blend_across_plain(v, table, lefts, rights, n, out);
}

// What one frame's parts share.
struct C_frame_work {
  enum { both, across, down, blend, clear } step;
  const BYTE* src;
  std::ptrdiff_t src_stride;
  BYTE* dst;
  std::ptrdiff_t dst_stride;
  std::uint32_t w, h;  // of the result (blend: of the picture read)
  std::uint32_t rows;  // rows of the result to share out
  BYTE* pair_rows;
  std::size_t pair_row_size;
  std::int32_t* blend_rows;
  std::size_t blend_row_size;
  std::uint32_t out_width;
  const std::uint32_t* left;
  const std::uint32_t* right;
  const C_sample_point* xt;
  const std::int32_t* weights;
  const C_sample_point* yt;

  CINNA_ROW_LOOP void blend_rows_of(std::uint32_t first, std::uint32_t end, std::int32_t* __restrict v) const {
    const std::int32_t last_row = static_cast<std::int32_t>(h) - 1;
    const std::size_t in_bytes = std::size_t(w) * 3;
    for (std::uint32_t j = first; j < end; ++j) {
      const std::int32_t row = std::clamp(yt[j].position, 0, last_row);
      const std::int32_t next = std::min(row + 1, last_row);
      const std::int16_t wy = std::int16_t(yt[j].weight);
      const BYTE* __restrict up = src + std::ptrdiff_t(row) * src_stride;
      const BYTE* __restrict lo = src + std::ptrdiff_t(next) * src_stride;
      // (a*ux + b*wx)*uy + (c*ux + d*wx)*wy regrouped as (a*uy + c*wy)*ux +
      // (b*uy + d*wy)*wx: the same integer, below 2^31 either way.  a*uy +
      // c*wy is written a*2048 + (c - a)*wy, 16-bit products the vector
      // units multiply.
      for (std::size_t k = 0; k < in_bytes; ++k)
        v[k] = (std::int32_t(up[k]) << 11) + std::int32_t(std::int16_t(lo[k] - up[k])) * std::int32_t(wy);
      blend_across(reinterpret_cast<const std::uint32_t*>(v), xt, weights, left, right, out_width,
                   dst + std::ptrdiff_t(j) * dst_stride);
    }
  }

  void operator()(unsigned part, unsigned parts) const {
    std::uint32_t first = 0, end = 0;
    C_work_pool::share(rows, part, parts, first, end);
    if (first >= end) return;
    BYTE* sums = pair_rows + part * pair_row_size;
    switch (step) {
      case both:
        reduce_both(src, src_stride, dst, w, first, end, sums);
        break;
      case across:
        reduce_across(src, src_stride, dst, w, first, end, sums);
        break;
      case down:
        reduce_down(src, src_stride, dst, w, first, end);
        break;
      case blend:
        blend_rows_of(first, end, blend_rows + part * blend_row_size);
        break;
      case clear:
        for (std::uint32_t j = first; j < end; ++j)
          std::memset(dst + std::ptrdiff_t(j) * dst_stride, 0, std::size_t(out_width) * 3);
        break;
    }
  }
};

// Below this many source pixels a frame stays on one thread: handing rows
// out would cost more than it saves.
constexpr std::uint64_t kPixelsWorthSharing = 640 * 360;
// More helpers than this gain little: the rows then wait for memory.
constexpr unsigned kMostHelpers = 3;

}  // namespace

void C_picture_scaler::set_vector_code(bool allowed) { vector_code_allowed = allowed; }

C_picture_scaler::C_picture_scaler() = default;
C_picture_scaler::~C_picture_scaler() = default;

void C_picture_scaler::release() {
  prepared_ = false;
  scratch_ = {};
  scratch2_ = {};
  pair_rows_ = {};
  blend_rows_ = {};
  pair_row_size_ = blend_row_size_ = 0;
  pool_.reset();
  x_table_ = {};
  y_table_ = {};
  x_left_ = {};
  x_right_ = {};
  x_weights_ = {};
  reduced_width_ = reduced_height_ = 0;
  reduced_is_output_ = false;
}

void C_picture_scaler::prepare(const C_scale_geometry& g) {
  // The sizes and steps the interpolation will see after the reductions,
  // and the largest picture each of the two scratch buffers receives.
  float sx = g.scale_x;
  float sy = g.scale_y;
  std::uint32_t w = std::min(g.crop_width, g.source_width);
  std::uint32_t h = std::min(g.crop_height, g.source_height);
  std::size_t sizes[2] = {0, 0};
  std::size_t widest = 0;
  unsigned step = 0;
  auto reduced = [&] {
    sizes[step % 2] = std::max(sizes[step % 2], std::size_t(w) * h * 3);
    widest = std::max(widest, std::size_t(w));
    ++step;
  };
  while (sx >= 2.0f && sy >= 2.0f) {
    widest = std::max(widest, std::size_t(w));
    w /= 2;
    h /= 2;
    sx = to_float(double(sx) * 0.5);
    sy = to_float(double(sy) * 0.5);
    reduced();
  }
  while (sx >= 2.0f) {
    widest = std::max(widest, std::size_t(w));
    w /= 2;
    sx = to_float(double(sx) * 0.5);
    reduced();
  }
  while (sy >= 2.0f) {
    h /= 2;
    sy = to_float(double(sy) * 0.5);
    reduced();
  }
  scratch_.assign(sizes[0], 0);
  scratch2_.assign(sizes[1], 0);
  reduced_width_ = w;
  reduced_height_ = h;
  reduced_is_output_ = w == g.output_width && h == g.output_height;
  // The tables spread what is left of the crop over the whole output.  The
  // scales keep the picture's aspect, but the output sizes were rounded
  // down (to a multiple of 4 across, to even down), so steps of sx and sy
  // would leave the last columns or rows of the crop unshown.
  x_table_ = make_sample_table(to_float(double(w) / g.output_width), g.output_width, w, true);
  y_table_ = make_sample_table(to_float(double(h) / g.output_height), g.output_height, h, false);

  x_left_.resize(x_table_.size());
  x_right_.resize(x_table_.size());
  x_weights_.resize(x_table_.size() * 8);
  const std::int32_t last = static_cast<std::int32_t>(w) - 1;
  for (std::size_t i = 0; i < x_table_.size(); ++i) {
    const std::int32_t left = std::clamp(x_table_[i].position, 0, std::max(last, 0));
    const std::int32_t right = std::min(left + 1, std::max(last, 0));
    x_left_[i] = std::uint32_t(left) * 3;
    x_right_[i] = std::uint32_t(right) * 3;
    for (int k = 0; k < 4; ++k) {
      x_weights_[8 * i + k] = 2048 - x_table_[i].weight;
      x_weights_[8 * i + 4 + k] = x_table_[i].weight;
    }
  }

  unsigned helpers = 0;
  if (helpers_ >= 0) {
    helpers = unsigned(helpers_);
  } else if (std::uint64_t(g.crop_width) * g.crop_height >= kPixelsWorthSharing) {
    helpers = std::min(C_work_pool::usable_cores() - 1, kMostHelpers);
  }
  if (!pool_ || pool_->parts() != helpers + 1) pool_ = std::make_unique<C_work_pool>(helpers);
  const unsigned parts = pool_->parts();
  // A reduction's pair sums span the row it reads (less the last pixel).
  pair_row_size_ = widest * 3;
  pair_rows_.assign(pair_row_size_ * parts, 0);
  // Each part's row has room for the vector blend's extra read after it.
  blend_row_size_ = std::size_t(w) * 3 + 4;
  blend_rows_.assign(blend_row_size_ * parts, 0);

  prepared_for_ = g;
  prepared_ = true;
}

void C_picture_scaler::scale(const C_scale_geometry& g, const BYTE* source, std::ptrdiff_t source_stride, BYTE* output,
                             std::ptrdiff_t output_stride) {
  const std::uint32_t ow = g.output_width;
  const std::uint32_t oh = g.output_height;
  if (ow == 0 || oh == 0) return;

  // The crop is centred; odd differences lose their extra column or row at
  // the end.
  std::uint32_t w = std::min(g.crop_width, g.source_width);
  std::uint32_t h = std::min(g.crop_height, g.source_height);
  const BYTE* current =
      source + std::ptrdiff_t((g.source_height - h) / 2) * source_stride + std::ptrdiff_t((g.source_width - w) / 2) * 3;
  std::ptrdiff_t current_stride = source_stride;

  if (w == ow && h == oh) {
    for (std::uint32_t j = 0; j < oh; ++j)
      std::memcpy(output + std::ptrdiff_t(j) * output_stride, current + std::ptrdiff_t(j) * current_stride,
                  std::size_t(ow) * 3);
    return;
  }

  if (!prepared_ || !(prepared_for_ == g)) prepare(g);

  C_frame_work work{};
  work.pair_rows = pair_rows_.data();
  work.pair_row_size = pair_row_size_;
  work.blend_rows = blend_rows_.data();
  work.blend_row_size = blend_row_size_;
  work.out_width = ow;

  float sx = g.scale_x;
  float sy = g.scale_y;
  BYTE* scratch[2] = {scratch_.data(), scratch2_.data()};
  unsigned next = 0;
  auto reduce = [&](decltype(C_frame_work::both) step) {
    work.step = step;
    work.src = current;
    work.src_stride = current_stride;
    work.dst = scratch[next % 2];
    work.w = w;
    work.h = h;
    work.rows = h;
    pool_->run(work);
    current = scratch[next % 2];
    current_stride = std::ptrdiff_t(w) * 3;
    ++next;
  };
  while (sx >= 2.0f && sy >= 2.0f) {
    w /= 2;
    h /= 2;
    reduce(C_frame_work::both);
    sx = to_float(double(sx) * 0.5);
    sy = to_float(double(sy) * 0.5);
  }
  while (sx >= 2.0f) {
    w /= 2;
    reduce(C_frame_work::across);
    sx = to_float(double(sx) * 0.5);
  }
  while (sy >= 2.0f) {
    h /= 2;
    reduce(C_frame_work::down);
    sy = to_float(double(sy) * 0.5);
  }

  work.dst = output;
  work.dst_stride = output_stride;
  work.rows = oh;
  if (w == 0 || h == 0) {
    // Nothing left to sample (a crop narrower than one reduction step).
    work.step = C_frame_work::clear;
    pool_->run(work);
    return;
  }
  if (reduced_is_output_) {
    // An exact reduction (1920 x 1080 onto 480 x 270): every sample falls
    // on a pixel of the reduced picture, so it is the output.
    for (std::uint32_t j = 0; j < oh; ++j)
      std::memcpy(output + std::ptrdiff_t(j) * output_stride, current + std::ptrdiff_t(j) * current_stride,
                  std::size_t(ow) * 3);
    return;
  }
  work.step = C_frame_work::blend;
  work.src = current;
  work.src_stride = current_stride;
  work.w = w;
  work.h = h;
  work.left = x_left_.data();
  work.right = x_right_.data();
  work.xt = x_table_.data();
  work.weights = x_weights_.data();
  work.yt = y_table_.data();
  pool_->run(work);
}
