// Tells damaged packet times from real ones as the demuxer reads: a packet
// dated far past the clip's end, or far ahead of both its own stream and the
// other played stream, is damaged and left out (such packets would
// otherwise move the sound's clock hours ahead, and the conversion would
// fill the gap).  Streams that both go on moving from a new time for a while
// have really jumped, and are followed from there.
#pragma once

#include <cstdint>

namespace media {

class packet_time_filter {
 public:
  // How far past the end, or ahead of the streams, a time may lie (100-ns units).
  static constexpr int64_t kMostAhead = 10 * 10'000'000LL;
  // A jump is taken as real after this many packets of a stream in a row on
  // the new time line, the other stream on it too.
  static constexpr int kPacketsToFollowJump = 16;
  static constexpr int kStreams = 2;

  // `duration` of the clip, 0 when unknown.
  void set_duration(int64_t duration) { duration_ = duration; }
  // Forgets the times seen (a seek).
  void reset();
  // True when the packet of `stream` (0 or 1) at `time` (the clip's time
  // line) is kept.  Times without a value are not given.
  [[nodiscard]] bool keep(int stream, int64_t time);

 private:
  struct seen {
    bool known = false;
    int64_t latest = 0;       // the time of the last packet kept
    int jumped = 0;           // packets in a row left out on one new time line
    int64_t jump_latest = 0;  // the latest of them
  };
  int64_t duration_ = 0;
  seen streams_[kStreams];
};

}  // namespace media
