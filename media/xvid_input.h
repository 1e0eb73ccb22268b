// The XviD encoder's input conversion, done by the compressor's streaming
// thread instead of the encoder's own.
//
// libxvidcore takes a bottom-up BGR24 picture and converts it to planar
// YUV 4:2:0 itself, on the thread that encodes; that is a fifth of its time
// for each frame of a 400 x 320 picture, and the encoding thread is the
// conversion's critical path.  bgr_to_i420 makes the same bytes (13-bit
// fixed-point BT.601 studio-range coefficients, each chroma sample from the
// sum of a 2 x 2 block, rounded as the library does), so the encoder can be
// given I420 and encode exactly what it would have made of the BGR picture.
// Whether the installed library really converts so is checked once a
// process (xvid_conversion_matches); when it does not, the compressor gives
// it the BGR picture as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

// Bytes of an I420 picture of an even size: Y, then U, then V, each plane packed.
constexpr size_t i420_size(int width, int height) {
  return static_cast<size_t>(width) * height + 2 * (static_cast<size_t>(width / 2) * (height / 2));
}

// Converts a bottom-up BGR24 DIB (rows `stride` bytes apart) of an even
// width and height into top-down I420 at `out` (i420_size bytes).
void bgr_to_i420(const uint8_t* dib, int stride, int width, int height, uint8_t* out);

// The library's own conversion of the same DIB, read back through an
// encoder plugin that asks for the original picture: false when the
// library refuses the size or gives nothing back.
[[nodiscard]] bool xvid_library_conversion(const uint8_t* dib, int stride, int width, int height,
                                           std::vector<uint8_t>& i420);

// True when xvid_library_conversion and bgr_to_i420 agree on a probe
// picture of every colour corner and many random pixels; decided once.
bool xvid_conversion_matches();

}  // namespace media
