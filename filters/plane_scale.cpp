#include "filters/plane_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/row_loop.h"
#include "foundation/work_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The across pass has an AVX2 form (eight output samples at once) that the
// scaler picks when the processor has it: the same integer sums, so the
// same bytes.  Only with g++ on x86-64 outside the sanitizer builds, as
// foundation/row_loop.h.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define CINNA_ACROSS_AVX2 1
#include <immintrin.h>
#endif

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

bool has_avx2() {
#if defined(CINNA_ACROSS_AVX2)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace

C_filter_table make_filter_table(double origin, double step, std::uint32_t count, std::int32_t lo, std::int32_t hi) {
  C_filter_table t;
  if (hi < lo) hi = lo;
  // A reduction widens the kernel over the source samples each output covers.
  const double stretch = std::max(step, 1.0);
  const double radius = 2.0 * stretch;
  // The open interval (p - radius, p + radius) holds at most ceil(2 radius) samples.
  const std::uint32_t widest = std::uint32_t(std::ceil(2.0 * radius));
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

// A 2^L x 2^L box reduction of a plane's region [x0, x0 + f w) x [y0, y0 +
// f h) into w x h samples (rounded means), rows of output [first, end).
struct C_box_work {
  const BYTE* src;
  std::ptrdiff_t src_stride;
  int step;
  std::int32_t x0, y0;
  std::uint32_t w, h;
  unsigned level;
  BYTE* dst;
  std::ptrdiff_t dst_stride;
  std::uint16_t* sums;  // per part: f w step 16-bit sums
  std::size_t sums_size;
  bool avx2;  // the processor has AVX2 (the 2 x 2 box's wider form)

  CINNA_ROW_LOOP static void add_row(const BYTE* __restrict src, std::size_t n, std::uint16_t* __restrict sums) {
    for (std::size_t k = 0; k < n; ++k) sums[k] = std::uint16_t(sums[k] + src[k]);
  }

  CINNA_ROW_LOOP static void halve_pairs(const std::uint16_t* __restrict row, std::uint32_t w, BYTE* __restrict out) {
    for (std::uint32_t c = 0; c < w; ++c) out[c] = BYTE((unsigned(row[2 * c]) + row[2 * c + 1] + 2) >> 2);
  }

#if defined(CINNA_ACROSS_AVX2)
  // The 2 x 2 box of one-sample-step rows a and b straight from the bytes:
  // each vector's adjacent pairs summed (a multiply-add by ones), the two
  // rows' pair sums added, rounded and halved twice, as halve_pairs does.
  __attribute__((target("avx2"))) static std::uint32_t box_two(const BYTE* a, const BYTE* b, std::uint32_t w,
                                                               BYTE* out) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    std::uint32_t c = 0;
    for (; c + 16 <= w; c += 16) {
      const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * c));
      const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * c));
      const __m256i sum =
          _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(ra, ones), _mm256_maddubs_epi16(rb, ones)), two);
      const __m256i q = _mm256_srli_epi16(sum, 2);
      const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), packed);
    }
    return c;
  }
#endif

  void operator()(unsigned part, unsigned parts) const {
    std::uint32_t first = 0, end = 0;
    C_work_pool::share(h, part, parts, first, end);
#if defined(CINNA_ACROSS_AVX2)
    if (avx2 && level == 1 && step == 1) {
      for (std::uint32_t r = first; r < end; ++r) {
        const BYTE* a = src + std::ptrdiff_t(y0 + std::int32_t(2 * r)) * src_stride + x0;
        const BYTE* b = a + src_stride;
        BYTE* out = dst + std::ptrdiff_t(r) * dst_stride;
        for (std::uint32_t c = box_two(a, b, w, out); c < w; ++c)
          out[c] = BYTE((unsigned(a[2 * c]) + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + 2) >> 2);
      }
      return;
    }
#endif
    const unsigned f = 1u << level;
    const std::size_t n = std::size_t(f) * w * std::size_t(step);
    std::uint16_t* row = sums + part * sums_size;
    const unsigned half = (f * f) / 2;
    for (std::uint32_t r = first; r < end; ++r) {
      std::fill(row, row + n, std::uint16_t(0));
      for (unsigned dy = 0; dy < f; ++dy)
        add_row(src + std::ptrdiff_t(y0 + std::int32_t(f * r + dy)) * src_stride + std::ptrdiff_t(x0) * step, n, row);
      BYTE* out = dst + std::ptrdiff_t(r) * dst_stride;
      if (level == 1 && step == 1) {
        halve_pairs(row, w, out);
        continue;
      }
      for (std::uint32_t c = 0; c < w; ++c)
        for (int p = 0; p < step; ++p) {
          unsigned sum = half;
          for (unsigned dx = 0; dx < f; ++dx) sum += row[(std::size_t(f) * c + dx) * step + std::size_t(p)];
          out[std::size_t(c) * step + std::size_t(p)] = BYTE(sum >> (2 * level));
        }
    }
  }
};

// Rows [first, end) of one output plane.  `source` is the plane's sample
// 0 of row 0; columns lo..hi (each `step` bytes apart) are filtered down.
struct C_plane_work {
  const BYTE* source;
  std::ptrdiff_t stride;
  int step;
  std::int32_t lo, hi;  // columns the vertical pass filters
  const C_filter_table* x;
  const std::int16_t* x_weights;  // x's weights, each sample's padded to x_taps with zeros
  std::uint32_t x_taps;
  const C_filter_table* y;
  BYTE* out[2];  // one or (interleaved source) two output planes
  std::uint32_t out_width;
  std::uint32_t out_height;
  std::int16_t* rows;
  std::size_t row_size;
  bool avx2;  // the processor has AVX2 (the across pass's wider form)

  CINNA_ROW_LOOP static void accumulate(const BYTE* __restrict src, std::int32_t weight, std::size_t n,
                                        std::int32_t* __restrict acc) {
    for (std::size_t k = 0; k < n; ++k) acc[k] += weight * std::int32_t(src[k]);
  }
#if defined(CINNA_ACROSS_AVX2)
  // Two rows at once, as two `accumulate` calls: each pair of samples
  // (one from either row) interleaved into 16 bits and multiplied by the
  // pair of weights with one multiply-add.
  __attribute__((target("avx2"))) static void accumulate_two(const BYTE* __restrict a, const BYTE* __restrict b,
                                                             std::int32_t wa, std::int32_t wb, std::size_t n,
                                                             std::int32_t* __restrict acc) {
    const __m256i w = _mm256_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(wa)) | std::uint32_t(wb) << 16));
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      const __m256i lo = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(ra, rb)), w);
      const __m256i hi = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(ra, rb)), w);
      __m256i* out = reinterpret_cast<__m256i*>(acc + k);
      _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), lo));
      _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), hi));
    }
    for (; k < n; ++k) acc[k] += wa * std::int32_t(a[k]) + wb * std::int32_t(b[k]);
  }
#endif
  CINNA_ROW_LOOP static void narrow(const std::int32_t* __restrict acc, std::size_t n, std::int16_t* __restrict row) {
    for (std::size_t k = 0; k < n; ++k) row[k] = std::int16_t((acc[k] + (1 << (kRowShift - 1))) >> kRowShift);
  }

  // One output sample across: the dot product of its weights with the
  // row's samples from its first, eight at a time where the processor can.
  std::int32_t across(const std::int16_t* s, std::uint32_t i) const {
    const std::int16_t* w = x_weights + std::size_t(i) * x_taps;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < x_taps; k += 8)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return _mm_cvtsi128_si32(acc);
#else
    std::int32_t sum = 0;
    for (std::uint32_t k = 0; k < x_taps; ++k) sum += std::int32_t(w[k]) * s[k];
    return sum;
#endif
  }

#if defined(__SSE2__)
  // Four output samples i .. i + 3 at once: their four sums gathered into
  // one vector, rounded, shifted and saturated to bytes together (the same
  // integers as `across` and clamp_byte).  `row` is indexed by column.
  // kTaps: x_taps when it is known here (the loop unrolled), else 0.
  template <std::uint32_t kTaps>
  void across4(const std::int16_t* row, std::uint32_t i, BYTE* out) const {
    const std::uint32_t taps = kTaps != 0 ? kTaps : x_taps;
    __m128i a[4];
    for (int q = 0; q < 4; ++q) {
      const std::int16_t* s = row + x->first[i + q];
      const std::int16_t* w = x_weights + std::size_t(i + q) * taps;
      __m128i acc = _mm_setzero_si128();
      for (std::uint32_t k = 0; k < taps; k += 8)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
      a[q] = acc;
    }
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a[0], a[1]), _mm_unpackhi_epi32(a[0], a[1]));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a[2], a[3]), _mm_unpackhi_epi32(a[2], a[3]));
    __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kOutShift - 1))), kOutShift);
    const __m128i words = _mm_packs_epi32(sum, sum);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bytes, 4);
  }

  // Output samples [i, end) four at a time; returns where it stopped.
  template <std::uint32_t kTaps>
  std::uint32_t across_fours(const std::int16_t* row, std::uint32_t i, std::uint32_t end, BYTE* out) const {
    for (; i + 4 <= end; i += 4) across4<kTaps>(row, i, out + i);
    return i;
  }
#endif

#if defined(CINNA_ACROSS_AVX2)
  // Eight output samples i .. i + 7: two samples' products in each 256-bit
  // vector (sample 2q in the low half, 2q + 1 in the high), summed pairwise
  // into one vector of the eight sums, put in order, then as across4.
  template <std::uint32_t kTaps>
  __attribute__((target("avx2"))) std::uint32_t across_eights(const std::int16_t* row, std::uint32_t i,
                                                              std::uint32_t end, BYTE* out) const {
    for (; i + 8 <= end; i += 8) {
      __m256i a[4];
      for (int q = 0; q < 4; ++q) {
        const std::int16_t* s0 = row + x->first[i + 2 * q];
        const std::int16_t* s1 = row + x->first[i + 2 * q + 1];
        const std::int16_t* w0 = x_weights + std::size_t(i + 2 * q) * kTaps;
        __m256i acc = _mm256_setzero_si256();
        for (std::uint32_t k = 0; k < kTaps; k += 8) {
          const __m256i sv =
              _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + k))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + k)), 1);
          const __m256i wv =
              _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w0 + k))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w0 + kTaps + k)), 1);
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(sv, wv));
        }
        a[q] = acc;
      }
      // Low halves: samples 0 2 4 6, high halves 1 3 5 7.
      const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
      __m256i sum = _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      sum = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kOutShift - 1))), kOutShift);
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    return i;
  }
#endif

  // Output samples [0, end) of one row of a one-sample-step plane, as many
  // as the vector forms take; returns the first left to `across`.
  std::uint32_t across_vectors(const std::int16_t* row, std::uint32_t end, BYTE* out) const {
    std::uint32_t i = 0;
#if defined(CINNA_ACROSS_AVX2)
    if (avx2) {
      if (x_taps == 8) i = across_eights<8>(row, i, end, out);
      if (x_taps == 16) i = across_eights<16>(row, i, end, out);
    }
#endif
#if defined(__SSE2__)
    if (x_taps == 8) return across_fours<8>(row, i, end, out);
    if (x_taps == 16) return across_fours<16>(row, i, end, out);
    return across_fours<0>(row, i, end, out);
#else
    (void)row;
    (void)out;
    return i;
#endif
  }

  void operator()(unsigned part, unsigned parts) const {
    std::uint32_t first = 0, end = 0;
    C_work_pool::share(out_height, part, parts, first, end);
    if (first >= end) return;
    const std::size_t n = std::size_t(hi - lo + 1) * std::size_t(step);
    std::int16_t* row = rows + part * row_size;
    // The accumulator shares the part's room: it sits after the 16-bit row
    // and its slack (which the padded weights read as zeros' partners).
    std::int32_t* acc = reinterpret_cast<std::int32_t*>(row + ((n + 15) & ~std::size_t(7)));
    const BYTE* base = source + std::ptrdiff_t(lo) * step;
    for (std::uint32_t j = first; j < end; ++j) {
      std::fill(acc, acc + n, 0);
      const std::int16_t* wy = &y->weights[std::size_t(j) * y->taps];
      const BYTE* top = base + std::ptrdiff_t(y->first[j]) * stride;
      std::uint32_t k = 0;
#if defined(CINNA_ACROSS_AVX2)
      if (avx2)
        for (; k + 2 <= y->taps; k += 2)
          accumulate_two(top + std::ptrdiff_t(k) * stride, top + std::ptrdiff_t(k + 1) * stride, wy[k], wy[k + 1], n,
                         acc);
#endif
      for (; k < y->taps; ++k) accumulate(top + std::ptrdiff_t(k) * stride, wy[k], n, acc);
      narrow(acc, n, row);
      for (int plane = 0; plane < step; ++plane) {
        BYTE* o = out[plane] + std::size_t(j) * out_width;
        if (step == 1) {
          std::uint32_t i = across_vectors(row - lo, out_width, o);
          for (; i < out_width; ++i)
            o[i] = clamp_byte((across(row + (x->first[i] - lo), i) + (1 << (kOutShift - 1))) >> kOutShift);
          continue;
        }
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
  for (int p = 0; p < 2; ++p) {
    x_[p] = y_[p] = {};
    x_padded_[p] = {};
    reduced_[p] = {};
  }
  rows_ = {};
  sums_ = {};
  row_size_ = sums_size_ = 0;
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
  // Large reductions first average 2^L x 2^L boxes (cheap, and what a wide
  // kernel would mostly do), leaving the filter a step between 2 and 4.
  level_ = 0;
  while (sx / double(1u << level_) >= 8.0 && sy / double(1u << level_) >= 8.0 && level_ < 4) ++level_;
  const double f = double(1u << level_);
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
  const double origins_x[2] = {double(x0), chroma_origin(cx, sx, x0)};
  const double origins_y[2] = {double(y0), chroma_origin(cy, sy, y0)};
  const std::int32_t lo_x[2] = {x0, x0 / 2}, hi_x[2] = {x0 + std::int32_t(cw) - 1, (x0 + std::int32_t(cw) - 1) / 2};
  const std::int32_t lo_y[2] = {y0, y0 / 2}, hi_y[2] = {y0 + std::int32_t(ch) - 1, (y0 + std::int32_t(ch) - 1) / 2};
  const std::uint32_t counts_x[2] = {g.output_width, g.output_width / 2};
  const std::uint32_t counts_y[2] = {g.output_height, g.output_height / 2};
  std::size_t widest = 0;
  for (int p = 0; p < 2; ++p) {
    region_lo_x_[p] = lo_x[p];
    region_lo_y_[p] = lo_y[p];
    region_hi_x_[p] = hi_x[p];
    std::int32_t lx = lo_x[p], hx = hi_x[p], ly = lo_y[p], hy = hi_y[p];
    double ox = origins_x[p], oy = origins_y[p];
    if (level_ > 0) {
      // Reduced sample k covers region samples f k .. f k + f - 1, centred
      // at lo + f k + (f - 1) / 2.
      reduced_w_[p] = std::uint32_t(std::max(1, (hx - lx + 1) / std::int32_t(f)));
      reduced_h_[p] = std::uint32_t(std::max(1, (hy - ly + 1) / std::int32_t(f)));
      ox = (ox - lx - (f - 1) / 2) / f;
      oy = (oy - ly - (f - 1) / 2) / f;
      lx = ly = 0;
      hx = std::int32_t(reduced_w_[p]) - 1;
      hy = std::int32_t(reduced_h_[p]) - 1;
      reduced_[p].assign(std::size_t(reduced_w_[p]) * reduced_h_[p] * std::size_t(source.chroma_step), 0);
      widest = std::max(widest, std::size_t(f) * reduced_w_[p] * std::size_t(p == 0 ? 1 : source.chroma_step));
    }
    x_[p] = make_filter_table(ox, sx / f, counts_x[p], lx, hx);
    y_[p] = make_filter_table(oy, sy / f, counts_y[p], ly, hy);
    // Each sample's weights padded to a multiple of eight (the vector dot product).
    padded_taps_[p] = (x_[p].taps + 7) & ~7u;
    x_padded_[p].assign(std::size_t(counts_x[p]) * padded_taps_[p], 0);
    for (std::uint32_t i = 0; i < counts_x[p]; ++i)
      std::copy_n(&x_[p].weights[std::size_t(i) * x_[p].taps], x_[p].taps,
                  &x_padded_[p][std::size_t(i) * padded_taps_[p]]);
  }

  // On two cores the decoder's and the compressor's threads keep both busy:
  // helpers there only add hand-overs (576p on two cores: 4 % more CPU).
  unsigned helpers = 0;
  if (helpers_ >= 0)
    helpers = unsigned(helpers_);
  else if (std::uint64_t(cw) * ch >= kPixelsWorthSharing && C_work_pool::usable_cores() > 2)
    helpers = std::min(C_work_pool::usable_cores() - 1, kMostHelpers);
  if (!pool_ || pool_->parts() != helpers + 1) pool_ = std::make_unique<C_work_pool>(helpers);
  // Each part: a 16-bit row with slack for the padded weights, and a 32-bit
  // accumulator, of the widest plane row.
  const std::size_t row = std::max<std::size_t>(cw, 2 * (std::size_t(cw) / 2 + 2)) + 32;
  row_size_ = ((row + 7) & ~std::size_t(7)) * 3;
  rows_.assign(row_size_ * pool_->parts(), 0);
  sums_size_ = widest + 8;
  sums_.assign(level_ > 0 ? sums_size_ * pool_->parts() : 0, 0);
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

  // One plane (or NV12's interleaved pair) through the box and the filter.
  auto plane = [&](int p, const BYTE* data, std::ptrdiff_t stride, int step, BYTE* first_out, BYTE* second_out) {
    C_plane_work work{};
    work.avx2 = has_avx2();
    work.rows = rows_.data();
    work.row_size = row_size_;
    work.source = data;
    work.stride = stride;
    work.step = step;
    work.lo = region_lo_x_[p];
    work.hi = region_hi_x_[p];
    if (level_ > 0) {
      C_box_work box{};
      box.avx2 = has_avx2();
      box.src = data;
      box.src_stride = stride;
      box.step = step;
      box.x0 = region_lo_x_[p];
      box.y0 = region_lo_y_[p];
      box.w = reduced_w_[p];
      box.h = reduced_h_[p];
      box.level = level_;
      box.dst = reduced_[p].data();
      box.dst_stride = std::ptrdiff_t(reduced_w_[p]) * step;
      box.sums = sums_.data();
      box.sums_size = sums_size_;
      pool_->run(box);
      work.source = reduced_[p].data();
      work.stride = box.dst_stride;
      work.lo = 0;
      work.hi = std::int32_t(reduced_w_[p]) - 1;
    }
    work.x = &x_[p];
    work.x_weights = x_padded_[p].data();
    work.x_taps = padded_taps_[p];
    work.y = &y_[p];
    work.out[0] = first_out;
    work.out[1] = second_out;
    work.out_width = p == 0 ? ow : ow / 2;
    work.out_height = p == 0 ? oh : oh / 2;
    pool_->run(work);
  };
  plane(0, source.y, source.y_stride, 1, output, nullptr);
  if (source.chroma_step == 2) {
    plane(1, source.u, source.c_stride, 2, out_u, out_v);
  } else {
    plane(1, source.u, source.c_stride, 1, out_u, nullptr);
    plane(1, source.v, source.c_stride, 1, out_v, nullptr);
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
