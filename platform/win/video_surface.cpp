/*
 * Keeps the newest picture in memory for later reading and decides which kind of surface a
 * renderer gets. A presenting thread swaps in a finished copy under the surface's mutex, and the
 * readers take copies under that same mutex. Creation goes through one process-wide factory with a
 * mutex of its own, and the memory surface is the fallback.
 */
#include "platform/win/video_surface.h"

#include <cstring>

void memory_video_surface::present(const uint8_t* bits, int width, int height, int stride, int bits_per_pixel,
                                   bool bottom_up) {
  if (!bits || width <= 0 || height <= 0 || (bits_per_pixel != 24 && bits_per_pixel != 32)) return;
  const int bpp = bits_per_pixel / 8;
  frame f;
  f.width = width;
  f.height = height;
  f.bytes_per_pixel = bpp;
  f.pixels.resize(static_cast<size_t>(width) * height * bpp);
  for (int y = 0; y < height; ++y) {
    // Copying row by row flips a bottom-up picture and drops the stride padding: with height 3,
    // output row 0 reads stored row 2.
    const int src_row = bottom_up ? height - 1 - y : y;
    std::memcpy(&f.pixels[static_cast<size_t>(y) * width * bpp], bits + static_cast<ptrdiff_t>(src_row) * stride,
                static_cast<size_t>(width) * bpp);
  }
  // The lock covers only the move and the count, so readers do not wait while pixels are copied
  // in.
  std::lock_guard lock(mutex_);
  last_ = std::move(f);
  ++presented_;
}

void memory_video_surface::set_position(const RECT& rect) {
  std::lock_guard lock(mutex_);
  position_ = rect;
}
void memory_video_surface::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}
void memory_video_surface::set_message_drain(HWND drain) {
  std::lock_guard lock(mutex_);
  drain_ = drain;
}
memory_video_surface::frame memory_video_surface::last_frame() const {
  std::lock_guard lock(mutex_);
  return last_;
}
uint64_t memory_video_surface::frames_presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}
RECT memory_video_surface::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
bool memory_video_surface::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
HWND memory_video_surface::drain() const {
  std::lock_guard lock(mutex_);
  return drain_;
}

namespace {
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
video_surface_factory& factory() {
  static video_surface_factory f;
  return f;
}
}  // namespace

video_surface_factory set_video_surface_factory(video_surface_factory f) {
  std::lock_guard lock(factory_mutex());
  auto previous = std::move(factory());
  factory() = std::move(f);
  return previous;
}

std::shared_ptr<video_surface> create_video_surface(HWND owner) {
  // The factory is called through a copy, outside the lock, so it may itself call
  // set_video_surface_factory without a deadlock.
  video_surface_factory f;
  {
    std::lock_guard lock(factory_mutex());
    f = factory();
  }
  if (f) {
    // A factory that returns null also leads to the memory surface.
    if (auto s = f(owner)) return s;
  }
  return std::make_shared<memory_video_surface>();
}
