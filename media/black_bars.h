// Finds the black bars burnt into a clip's pictures (a 16:9 film in a 4:3
// frame): a thread of its own opens the file again, decodes one picture at
// each of ten points spread over the clip, and measures each side as
// libavfilter's cropdetect does (a row or column whose mean brightness is
// at most the threshold is black).  The area kept is the largest any
// sample needs, so a dark scene never cuts into the picture.
//
// Threads: start() and the destructor on one thread (the reader's owner);
// result() on any.  The finder's thread touches only its own demuxer and
// decoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "media/picture_steps.h"

namespace media {

// A row or column whose mean brightness (0..255, full range) is at most this is black.
inline constexpr int kBlackBarThreshold = 8;
inline constexpr int kBlackBarSamples = 10;

class black_bar_finder {
 public:
  black_bar_finder() = default;
  ~black_bar_finder();
  black_bar_finder(const black_bar_finder&) = delete;
  black_bar_finder& operator=(const black_bar_finder&) = delete;

  // Starts the search in the local file `path` on its video stream
  // `stream_index`; duration in 100-ns units, 0 when unknown.
  void start(const std::string& path, int stream_index, int64_t duration);
  bool started() const { return thread_.joinable(); }
  // Waits up to `ms` for the search; true once it has ended, with the
  // margins (in decoded coordinates; none when there are no bars).
  bool result(int ms, picture_margins& margins);

 private:
  void run(std::string path, int stream_index, int64_t duration);

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;  // under mutex_, as is margins_
  picture_margins margins_;
};

// Tests: called on a search's own thread before it reads anything, with the
// search's cancel flag; the search goes on when it returns (none: at once).
using black_bar_search_hold = std::function<void(const std::atomic<bool>& cancel)>;
void set_black_bar_search_hold(black_bar_search_hold hold);

// The margins of one picture's brightness plane (8-bit, `stride` bytes a
// row); false when the picture is black everywhere (it says nothing).
bool measure_black_bars(const uint8_t* plane, int width, int height, int stride, int threshold,
                        picture_margins& margins);

}  // namespace media
