#include "filters/plane_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/row_loop.h"
#include "foundation/work_pool.h"

namespace {

constexpr int kWeightBits = 14;
// The vertical pass keeps six bits below the sample: its sums fit 16 bits
// with the kernel's overshoot, and the horizontal pass's products 32 bits.
constexpr int kRowShift = 8;
constexpr int kOutShift = 2 * kWeightBits - kRowShift;

// Keys' cubic with a = -0.5 (Catmull-Rom): support two samples either side.
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return 0.0;
}

BYTE clamp_byte(std::int32_t v) { return BYTE(std::clamp(v, 0, 255)); }

// Below this many source pixels a frame stays on one thread.
constexpr std::uint64_t kPixelsWorthSharing = 640 * 360;
constexpr unsigned kMostHelpers = 3;

}  // namespace

C_filter_table make_filter_table(double origin, double step, std::uint32_t count, std::int32_t lo, std::int32_t hi) {
  C_filter_table t;
  if (hi < lo) hi = lo;
  // A reduction widens the kernel over the source samples each output covers.
  const double stretch = std::max(step, 1.0);
  const double radius = 2.0 * stretch;
  const std::uint32_t widest = std::uint32_t(std::ceil(2.0 * radius)) + 1;
  t.taps = std::min<std::uint32_t>(widest, std::uint32_t(hi - lo + 1));
  t.first.resize(count);
  t.weights.assign(std::size_t(count) * t.taps, 0);
  std::vector<double> w(t.taps);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double p = origin + (double(i) + 0.5) * step - 0.5;
    const std::int32_t left = std::int32_t(std::floor(p - radius)) + 1;
    const std::int32_t start = std::clamp(left, lo, std::max(lo, hi - std::int32_t(t.taps) + 1));
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0.0;
    for (std::uint32_t k = 0; k < widest; ++k) {
      const std::int32_t q = left + std::int32_t(k);
      const double weight = cubic((double(q) - p) / stretch);
      w[std::size_t(std::clamp(q, lo, hi) - start)] += weight;
      sum += weight;
    }
    std::int16_t* out = &t.weights[std::size_t(i) * t.taps];
    std::int32_t total = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < t.taps; ++k) {
      out[k] = std::int16_t(std::lround(w[k] / sum * (1 << kWeightBits)));
      total += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    out[largest] = std::int16_t(out[largest] + ((1 << kWeightBits) - total));
    t.first[i] = start;
  }
  return t;
}

namespace {

// Rows [first, end) of one output plane.  `source` is the plane's sample
// 0 of row 0; columns lo..hi (each `step` bytes apart) are filtered down.
struct C_plane_work {
  const BYTE* source;
  std::ptrdiff_t stride;
  int step;
  std::int32_t lo, hi;  // columns the vertical pass filters
  const C_filter_table* x;
  const C_filter_table* y;
  BYTE* out[2];  // one or (interleaved source) two output planes
  std::uint32_t out_width;
  std::uint32_t out_height;
  std::int16_t* rows;
  std::size_t row_size;

  CINNA_ROW_LOOP static void accumulate(const BYTE* __restrict src, std::int32_t weight, std::size_t n,
                                        std::int32_t* __restrict acc) {
    for (std::size_t k = 0; k < n; ++k) acc[k] += weight * std::int32_t(src[k]);
  }
  CINNA_ROW_LOOP static void narrow(const std::int32_t* __restrict acc, std::size_t n, std::int16_t* __restrict row) {
    for (std::size_t k = 0; k < n; ++k) row[k] = std::int16_t((acc[k] + (1 << (kRowShift - 1))) >> kRowShift);
  }

  void operator()(unsigned part, unsigned parts) const {
    std::uint32_t first = 0, end = 0;
    C_work_pool::share(out_height, part, parts, first, end);
    if (first >= end) return;
    const std::size_t n = std::size_t(hi - lo + 1) * std::size_t(step);
    std::int16_t* row = rows + part * row_size;
    // The accumulator shares the part's room: it sits after the 16-bit row.
    std::int32_t* acc = reinterpret_cast<std::int32_t*>(row + ((n + 7) & ~std::size_t(7)));
    const BYTE* base = source + std::ptrdiff_t(lo) * step;
    for (std::uint32_t j = first; j < end; ++j) {
      std::fill(acc, acc + n, 0);
      const std::int16_t* wy = &y->weights[std::size_t(j) * y->taps];
      for (std::uint32_t k = 0; k < y->taps; ++k)
        accumulate(base + std::ptrdiff_t(y->first[j] + std::int32_t(k)) * stride, wy[k], n, acc);
      narrow(acc, n, row);
      for (int plane = 0; plane < step; ++plane) {
        BYTE* o = out[plane] + std::size_t(j) * out_width;
        for (std::uint32_t i = 0; i < out_width; ++i) {
          const std::int16_t* wx = &x->weights[std::size_t(i) * x->taps];
          const std::int16_t* s = row + std::size_t(x->first[i] - lo) * step + plane;
          std::int32_t sum = 0;
          for (std::uint32_t k = 0; k < x->taps; ++k) sum += std::int32_t(wx[k]) * s[std::size_t(k) * step];
          o[i] = clamp_byte((sum + (1 << (kOutShift - 1))) >> kOutShift);
        }
      }
    }
  }
};

}  // namespace

C_plane_scaler::C_plane_scaler() = default;
C_plane_scaler::~C_plane_scaler() = default;

void C_plane_scaler::release() {
  prepared_ = false;
  for (int p = 0; p < 2; ++p) x_[p] = y_[p] = {};
  rows_ = {};
  row_size_ = 0;
  pool_.reset();
}

void C_plane_scaler::prepare(const C_scale_geometry& g, const C_yuv_planes& source) {
  const std::uint32_t cw = std::min(g.crop_width, g.source_width);
  const std::uint32_t ch = std::min(g.crop_height, g.source_height);
  const std::int32_t x0 = std::int32_t((g.source_width - cw) / 2);
  const std::int32_t y0 = std::int32_t((g.source_height - ch) / 2);
  // The steps spread the whole crop over the whole output (as the RGB24
  // path's tables do).
  const double sx = double(cw) / g.output_width;
  const double sy = double(ch) / g.output_height;
  x_[0] = make_filter_table(x0, sx, g.output_width, x0, x0 + std::int32_t(cw) - 1);
  y_[0] = make_filter_table(y0, sy, g.output_height, y0, y0 + std::int32_t(ch) - 1);
  // Chroma sample k sits at luma coordinate 2k + c (c = 0.5 centred, 0 on
  // the even column; always centred down).  Output chroma sample i sits at
  // output luma 2i + c, which the luma mapping takes to source luma u; the
  // source chroma coordinate is (u - c) / 2.
  const double cx = source.chroma_centred ? 0.5 : 0.0;
  const double cy = 0.5;
  auto chroma_origin = [](double c, double step, std::int32_t luma_origin) {
    // u(i) = luma_origin + (2i + c + 0.5) * step - 0.5; in chroma units
    // (u - c) / 2 = origin' + (i + 0.5) * step - 0.5 for origin' below.
    return (luma_origin + (c + 0.5) * step - 0.5 - c) / 2.0 - 0.5 * step + 0.5;
  };
  x_[1] = make_filter_table(chroma_origin(cx, sx, x0), sx, g.output_width / 2, x0 / 2, (x0 + std::int32_t(cw) - 1) / 2);
  y_[1] =
      make_filter_table(chroma_origin(cy, sy, y0), sy, g.output_height / 2, y0 / 2, (y0 + std::int32_t(ch) - 1) / 2);

  unsigned helpers = 0;
  if (helpers_ >= 0)
    helpers = unsigned(helpers_);
  else if (std::uint64_t(cw) * ch >= kPixelsWorthSharing)
    helpers = std::min(C_work_pool::usable_cores() - 1, kMostHelpers);
  if (!pool_ || pool_->parts() != helpers + 1) pool_ = std::make_unique<C_work_pool>(helpers);
  // Each part: a 16-bit row and a 32-bit accumulator of the widest plane row.
  const std::size_t widest = std::max<std::size_t>(cw, 2 * (std::size_t(cw) / 2 + 2)) + 8;
  row_size_ = ((widest + 7) & ~std::size_t(7)) * 3;
  rows_.assign(row_size_ * pool_->parts(), 0);
  prepared_for_ = g;
  prepared_centred_ = source.chroma_centred;
  prepared_step_ = source.chroma_step;
  prepared_ = true;
}

void C_plane_scaler::scale(const C_scale_geometry& g, const C_yuv_planes& source, BYTE* output) {
  const std::uint32_t ow = g.output_width;
  const std::uint32_t oh = g.output_height;
  if (ow == 0 || oh == 0) return;
  if (!prepared_ || !(prepared_for_ == g) || prepared_centred_ != source.chroma_centred ||
      prepared_step_ != source.chroma_step)
    prepare(g, source);
  BYTE* out_u = output + std::size_t(ow) * oh;
  BYTE* out_v = out_u + std::size_t(ow / 2) * (oh / 2);

  C_plane_work work{};
  work.rows = rows_.data();
  work.row_size = row_size_;
  work.source = source.y;
  work.stride = source.y_stride;
  work.step = 1;
  work.x = &x_[0];
  work.y = &y_[0];
  work.out[0] = output;
  work.out[1] = nullptr;
  work.out_width = ow;
  work.out_height = oh;
  // The columns the luma tables read: the crop.
  work.lo = std::int32_t((g.source_width - std::min(g.crop_width, g.source_width)) / 2);
  work.hi = work.lo + std::int32_t(std::min(g.crop_width, g.source_width)) - 1;
  pool_->run(work);

  work.x = &x_[1];
  work.y = &y_[1];
  work.stride = source.c_stride;
  work.out_width = ow / 2;
  work.out_height = oh / 2;
  work.lo /= 2;
  work.hi /= 2;
  if (source.chroma_step == 2) {
    work.source = source.u;
    work.step = 2;
    work.out[0] = out_u;
    work.out[1] = out_v;
    pool_->run(work);
  } else {
    work.source = source.u;
    work.out[0] = out_u;
    pool_->run(work);
    work.source = source.v;
    work.out[0] = out_v;
    pool_->run(work);
  }
}

namespace {

// BT.709 limited range to BT.601 limited range, in 1/16384: luma takes
// parts of both chroma differences, chroma mixes the two differences.
struct C_matrix_change {
  std::int32_t y_u, y_v, u_u, u_v, v_u, v_v;
};

C_matrix_change make_matrix_change() {
  // Normalised components (E'Y, P'b, P'r) through R'G'B'.
  auto to_rgb_709 = [](double y, double pb, double pr, double rgb[3]) {
    rgb[0] = y + 1.5748 * pr;
    rgb[1] = y - 0.187324 * pb - 0.468124 * pr;
    rgb[2] = y + 1.8556 * pb;
  };
  auto from_rgb_601 = [](const double rgb[3], double out[3]) {
    out[0] = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    out[1] = (rgb[2] - out[0]) / 1.772;
    out[2] = (rgb[0] - out[0]) / 1.402;
  };
  double rgb[3], pb[3], pr[3];
  to_rgb_709(0, 1, 0, rgb);
  from_rgb_601(rgb, pb);
  to_rgb_709(0, 0, 1, rgb);
  from_rgb_601(rgb, pr);
  // Code values: luma 219 steps, chroma 224 steps over the same ranges.
  auto fixed = [](double v) { return std::int32_t(std::lround(v * (1 << kWeightBits))); };
  return {fixed(pb[0] * 219.0 / 224.0),
          fixed(pr[0] * 219.0 / 224.0),
          fixed(pb[1]),
          fixed(pr[1]),
          fixed(pb[2]),
          fixed(pr[2])};
}

}  // namespace

void convert_bt709_to_bt601(BYTE* i420, std::uint32_t width, std::uint32_t height) {
  static const C_matrix_change m = make_matrix_change();
  const std::uint32_t cw = width / 2, ch = height / 2;
  BYTE* y = i420;
  BYTE* u = i420 + std::size_t(width) * height;
  BYTE* v = u + std::size_t(cw) * ch;
  constexpr std::int32_t half = 1 << (kWeightBits - 1);
  for (std::uint32_t j = 0; j < ch; ++j) {
    for (std::uint32_t i = 0; i < cw; ++i) {
      const std::int32_t du = std::int32_t(u[j * cw + i]) - 128;
      const std::int32_t dv = std::int32_t(v[j * cw + i]) - 128;
      const std::int32_t dy = m.y_u * du + m.y_v * dv;
      for (std::uint32_t r = 0; r < 2; ++r) {
        BYTE* row = y + std::size_t(2 * j + r) * width + 2 * i;
        row[0] = clamp_byte(row[0] + ((dy + half) >> kWeightBits));
        row[1] = clamp_byte(row[1] + ((dy + half) >> kWeightBits));
      }
      u[j * cw + i] = clamp_byte(128 + ((m.u_u * du + m.u_v * dv + half) >> kWeightBits));
      v[j * cw + i] = clamp_byte(128 + ((m.v_u * du + m.v_v * dv + half) >> kWeightBits));
    }
  }
}
