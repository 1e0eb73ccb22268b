// The video surface: where the video renderer's frames become pixels in a
// window.  The renderer (media) creates one for the owner window
// that IVideoWindow::put_Owner names; the Qt layer installs a factory that
// makes a child widget of that window.  Without a factory the renderer gets
// a memory surface that keeps the last frame, which tests read back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/types.h"

class video_surface {
 public:
  virtual ~video_surface() = default;

  // Any thread (the renderer's streaming thread): copies one frame and
  // schedules its painting; never waits for the user-interface thread.
  // `bits` point at the first stored row; `stride` is the byte distance
  // between stored rows; `bottom_up` says the first stored row is the
  // picture's bottom row (a DIB with positive height).
  virtual void present(const uint8_t* bits, int width, int height, int stride, int bits_per_pixel, bool bottom_up) = 0;

  // User-interface thread: place the surface inside its owner (owner
  // client coordinates), show or hide it, forward its mouse and key input
  // to `drain` (a window, or null for none).
  virtual void set_position(const RECT& rect) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_message_drain(HWND drain) = 0;
};

// The surface used when no user interface is installed: it keeps a copy of
// the last frame, converted to top-down rows of 3 or 4 bytes a pixel.
class memory_video_surface : public video_surface {
 public:
  void present(const uint8_t* bits, int width, int height, int stride, int bits_per_pixel, bool bottom_up) override;
  void set_position(const RECT& rect) override;
  void set_visible(bool visible) override;
  void set_message_drain(HWND drain) override;

  struct frame {
    int width = 0, height = 0, bytes_per_pixel = 0;
    std::vector<uint8_t> pixels;  // top-down, width * bytes_per_pixel a row
  };
  frame last_frame() const;
  uint64_t frames_presented() const;
  RECT position() const;
  bool visible() const;
  HWND drain() const;

 private:
  mutable std::mutex mutex_;
  frame last_;
  uint64_t presented_ = 0;
  RECT position_{};
  bool visible_ = false;
  HWND drain_ = nullptr;
};

using video_surface_factory = std::function<std::shared_ptr<video_surface>(HWND owner)>;
// Installs the factory (empty restores memory surfaces); returns the previous one.
video_surface_factory set_video_surface_factory(video_surface_factory factory);
// A surface for `owner`: the installed factory's, or a memory surface.
std::shared_ptr<video_surface> create_video_surface(HWND owner);
