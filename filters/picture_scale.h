#pragma once

// The per-frame picture work of the video resizer: the crop and scale
// geometry, 2:1 box reductions and bilinear interpolation of RGB24 pictures.
// Nothing here knows about filters or media types; the resizer owns one
// C_picture_scaler and calls it under its own lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/types.h"

class C_work_pool;

// Crop modes, as the user chooses them.
enum : int {
  CROP_MODE_NO = 0,
  CROP_MODE_MEDIUM = 1,
  CROP_MODE_FULL = 2,
};

// What the resizer knows about a source and the screen area to fill.
struct C_scale_request {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t aspect_x = 0;  // picture aspect; 0 when the format gives none
  std::uint32_t aspect_y = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  int crop_mode = CROP_MODE_NO;
};

// The derived geometry of one source on one target.
struct C_scale_geometry {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t crop_width = 0;  // the centred part of the source that is shown
  std::uint32_t crop_height = 0;
  std::uint32_t output_width = 0;  // size of every output frame
  std::uint32_t output_height = 0;
  float scale_x = 1.0f;  // source pixels per output pixel, across and down
  float scale_y = 1.0f;
  bool operator==(const C_scale_geometry&) const = default;
};

// The least output side: the compressors take no thinner picture.
inline constexpr std::uint32_t kLeastOutputSide = 16;

// Fits the source on the target at its true aspect.  The arithmetic (32-bit
// floats, double-precision products and quotients, rounding by "integer part
// of x + 0.5") is fixed: stored sizes and the preview box depend on the exact
// results.  The crop never exceeds the source.  A fit thinner than
// kLeastOutputSide (a banner of 40:1) is kLeastOutputSide thick, the source
// cut at its long sides as "Medium" cuts it.
[[nodiscard]] C_scale_geometry compute_scale_geometry(const C_scale_request& request);

// Bytes per row of an RGB24 DIB: width * 3 raised to a multiple of 4.
[[nodiscard]] constexpr std::size_t rgb24_stride(std::uint32_t width) {
  return (std::size_t(width) * 3 + 3) & ~std::size_t(3);
}

// One entry of a sampling table: the left (upper) pixel to read and the
// weight of its right (lower) neighbour, in 1/2048.
struct C_sample_point {
  std::int32_t position = 0;
  std::int32_t weight = 0;
  bool operator==(const C_sample_point&) const = default;
};

// Builds a sampling table of `count` entries for the step `scale` over a
// picture `size` pixels long.  Entry i samples the point (i + 0.5) * scale
// - 0.5, on the scale on which pixel k lies at k: a step of 1 samples every
// pixel itself.  A point before the first pixel reads the first pixel
// alone; with `clamp_all`, every entry that would read the last pixel or
// beyond is pinned to (size - 2, 2048); otherwise only the last entry is.
[[nodiscard]] std::vector<C_sample_point> make_sample_table(float scale, std::uint32_t count, std::uint32_t size,
                                                            bool clamp_all);

// Cuts the crop region out of a frame and scales it to the output size.
// Keeps the scratch pictures and the two sampling tables from frame to
// frame; release() drops them so that the next frame makes them again for a
// new geometry.  Not thread-safe: the owner serialises calls.
//
// A large picture's rows are shared out among a few helper threads of the
// scaler's own (made with the tables, ended by release()); each output byte
// is the same whichever thread computes it.
class C_picture_scaler {
 public:
  C_picture_scaler();
  ~C_picture_scaler();
  C_picture_scaler(const C_picture_scaler&) = delete;
  C_picture_scaler& operator=(const C_picture_scaler&) = delete;

  // Writes output_height rows of output_width RGB24 pixels, row j at
  // output + j * output_stride.  Source row r (in the picture's bottom-up
  // order) starts at source + r * source_stride; a top-down source is
  // passed as its last row with a negative stride.  Never reads outside
  // the source's W x H pixels.
  void scale(const C_scale_geometry& geometry, const BYTE* source, std::ptrdiff_t source_stride, BYTE* output,
             std::ptrdiff_t output_stride);

  void release();

  // Helper threads for the following frames: -1 (the default) chooses from
  // the picture's size and the usable cores, 0 keeps every row on the
  // caller's thread.  Takes effect at the next new geometry or release().
  void set_helpers(int helpers) { helpers_ = helpers; }

  // Whether the blend may use the processor's vector instructions where it
  // has them (the default); both ways give the same bytes.  Process-wide,
  // for tests: set it while no scaler is working.
  static void set_vector_code(bool allowed);

  // The tables of the current geometry (empty until a frame made them).
  [[nodiscard]] const std::vector<C_sample_point>& x_table() const { return x_table_; }
  [[nodiscard]] const std::vector<C_sample_point>& y_table() const { return y_table_; }

 private:
  void prepare(const C_scale_geometry& geometry);

  bool prepared_ = false;
  C_scale_geometry prepared_for_;
  // Two scratch pictures: every 2:1 reduction reads one and writes the
  // other, so that rows can be reduced on several threads at once.
  std::vector<BYTE> scratch_;
  std::vector<BYTE> scratch2_;
  // One row of work space per part of a frame (see C_work_pool).
  std::vector<BYTE> pair_rows_;
  std::vector<std::int32_t> blend_rows_;
  std::size_t pair_row_size_ = 0;
  std::size_t blend_row_size_ = 0;
  std::unique_ptr<C_work_pool> pool_;
  int helpers_ = -1;
  std::vector<C_sample_point> x_table_;
  std::vector<C_sample_point> y_table_;
  // Byte offsets of the two pixels each output column blends, precomputed
  // from the X table so that the inner loop does no bounds arithmetic.
  std::vector<std::uint32_t> x_left_;
  std::vector<std::uint32_t> x_right_;
  // Per output column its two weights, each four times over (for the vector blend).
  std::vector<std::int32_t> x_weights_;
  // Size of the picture the tables were made for (after reductions).
  std::uint32_t reduced_width_ = 0;
  std::uint32_t reduced_height_ = 0;
  // The reductions leave exactly the output: the blend would copy it.
  bool reduced_is_output_ = false;
};
