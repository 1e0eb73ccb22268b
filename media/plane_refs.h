#pragma once

// A 4:2:0 picture handed downstream by reference: the sample's buffer holds
// where the planes are, not the pixels, so the decoder's picture reaches the
// resizer without a copy.  The format block is the I420 one (size, aspect,
// colour fields); only the subtype and the sample size differ.
//
// The planes stay valid while the receiving pin's Receive runs; the source
// frees the picture once Receive has returned.  A filter that reads them
// later takes a hold first: `keep(picture)` gives a handle that keeps the
// planes until `drop(handle)` (from any thread; null when it cannot).  Only
// the resizer accepts the type; every other filter takes the packed I420
// offered after it.

#include <cstddef>
#include <cstdint>

#include "platform/com/guid.h"

namespace media {

inline constexpr GUID MEDIASUBTYPE_PlaneRefs = guid_from_string("5C1E0B7A-2F43-4D86-A1C9-3E7B2D8F6A14");

struct plane_refs {
  int width = 0, height = 0;  // the picture's, as the format names them
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  std::ptrdiff_t y_stride = 0;  // bytes from a row to the next, top-down
  std::ptrdiff_t c_stride = 0;  // the same for each chroma plane
  const void* picture = nullptr;
  void* (*keep)(const void* picture) = nullptr;
  void (*drop)(void* kept) = nullptr;
};

}  // namespace media
