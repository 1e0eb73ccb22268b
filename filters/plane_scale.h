#pragma once

// The resizer's work on 4:2:0 pictures: the crop and fit of
// filters/picture_scale.h applied to each plane on its own, luma at full
// size and chroma at half size with its own sampling phase, with a
// separable bicubic filter widened by the reduction (an area-aware kernel),
// into a packed I420 picture.  Beside it the two colour steps of the small
// picture: a BT.709 matrix turned into BT.601 (both limited range), and
// (foundation/yuv_convert.h) I420 into RGB24 for the preview.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "filters/picture_scale.h"
#include "foundation/yuv_convert.h"

// A 4:2:0 picture as the resizer receives it.  Chroma plane u (and v) has
// (width + 1) / 2 samples a row; with chroma_step 2 the two are interleaved
// (NV12: v = u + 1).  Rows run top-down.
struct C_yuv_planes {
  const BYTE* y = nullptr;
  const BYTE* u = nullptr;
  const BYTE* v = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t c_stride = 0;
  int chroma_step = 1;
  // Chroma samples sit between two luma columns (MPEG-1, JPEG) rather than
  // on the even ones (MPEG-2, H.264 and later).
  bool chroma_centred = false;
};

// One output sample of a filter: the first source sample it reads and its
// weights (in 1/16384, summing to 16384) for `taps` samples from there.
struct C_filter_table {
  std::uint32_t taps = 0;
  std::vector<std::int32_t> first;
  std::vector<std::int16_t> weights;  // taps per output sample
};

// The table for `count` outputs whose sample i lies at source coordinate
// origin + (i + 0.5) * step - 0.5 (pixel k centred at k), reading only
// samples lo..hi (a tap outside adds its weight to the nearest edge sample).
[[nodiscard]] C_filter_table make_filter_table(double origin, double step, std::uint32_t count, std::int32_t lo,
                                               std::int32_t hi);

class C_plane_scaler {
 public:
  C_plane_scaler();
  ~C_plane_scaler();
  C_plane_scaler(const C_plane_scaler&) = delete;
  C_plane_scaler& operator=(const C_plane_scaler&) = delete;

  // Writes the output as packed I420 of output_width x output_height (both
  // even) into `output` (i420_picture_size bytes).  Reads only the crop of
  // the source's W x H luma samples and the chroma samples beside them.
  void scale(const C_scale_geometry& geometry, const C_yuv_planes& source, BYTE* output);
  void release();
  // As C_picture_scaler::set_helpers.
  void set_helpers(int helpers) { helpers_ = helpers; }

 private:
  void prepare(const C_scale_geometry& geometry, const C_yuv_planes& source);

  bool prepared_ = false;
  C_scale_geometry prepared_for_;
  bool prepared_centred_ = false;
  int prepared_step_ = 1;
  // Luma, then chroma tables; across (x) and down (y), on the planes or,
  // after a box reduction of `level_` halvings, on the reduced planes.
  C_filter_table x_[2], y_[2];
  std::vector<std::int16_t> x_padded_[2];
  std::uint32_t padded_taps_[2] = {0, 0};
  unsigned level_ = 0;
  // The crop's first and last columns and first row in each plane.
  std::int32_t region_lo_x_[2] = {0, 0}, region_hi_x_[2] = {0, 0}, region_lo_y_[2] = {0, 0};
  std::uint32_t reduced_w_[2] = {0, 0}, reduced_h_[2] = {0, 0};
  std::vector<BYTE> reduced_[2];
  std::vector<std::int16_t> rows_;   // one vertically filtered row per part
  std::vector<std::uint16_t> sums_;  // one row of box sums per part
  std::size_t row_size_ = 0;
  std::size_t sums_size_ = 0;
  std::unique_ptr<C_work_pool> pool_;
  int helpers_ = -1;
};

// Re-expresses a BT.709 limited-range I420 picture (packed, even size) in
// the BT.601 matrix, limited range kept; each luma sample takes the chroma
// of its 2 x 2 block.
void convert_bt709_to_bt601(BYTE* i420, std::uint32_t width, std::uint32_t height);
