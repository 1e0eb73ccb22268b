// Where the audio renderer's samples go: a PCM output device.  The real one
// is ALSA's "default" device; when that cannot be opened (no sound card, a
// test run) the renderer uses the silent output, which consumes samples at
// the rate of the system clock as a device would.
//
// Opening goes through a replaceable function so that no test ever plays a
// sound: tests install their own opener, and while the CINNA_TEST
// environment variable is set (ctest sets it) the default opener opens no
// device at all.
//
// Threads: one thread writes (the renderer's streaming thread); any thread
// may ask for the position, pause, resume and flush.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace media {

struct pcm_format {
  int rate = 0;
  int channels = 0;
  int bits = 16;  // 16, 24 (packed in 3 bytes), 32
  bool is_float = false;
  int frame_bytes() const { return channels * bits / 8; }
};

class pcm_output {
 public:
  virtual ~pcm_output() = default;
  // Queues up to `frames` interleaved frames, waiting at most timeout_ms for
  // room; returns how many were taken (0 when the device stayed full).
  virtual int64_t write(const uint8_t* data, int64_t frames, int timeout_ms) = 0;
  // Frames that have been played since the output was opened; never more
  // than were written, and never going back.
  virtual int64_t frames_played() = 0;
  virtual int64_t frames_written() = 0;
  // Holds or resumes playback; queued frames stay.
  virtual void set_paused(bool paused) = 0;
  // Drops the queued frames (a seek or a stop): afterwards played == written.
  virtual void flush() = 0;
  // True for the silent output (the renderer's clock then follows the system clock).
  virtual bool silent() const = 0;
};

using pcm_output_opener = std::function<std::unique_ptr<pcm_output>(const pcm_format& format)>;

// Installs the opener the audio renderer uses (empty restores the default);
// returns the previous one.  Thread-safe.
pcm_output_opener set_pcm_output_opener(pcm_output_opener opener);
// The installed opener's device, or the default: ALSA "default", none while
// CINNA_TEST is set.  Null when no device opens.
std::unique_ptr<pcm_output> open_pcm_output(const pcm_format& format);
// The ALSA "default" device itself (what the default opener uses); null when it cannot be opened.
std::unique_ptr<pcm_output> open_alsa_output(const pcm_format& format);
// An output that plays nothing, at the speed of the system clock.
std::unique_ptr<pcm_output> make_silent_output(const pcm_format& format);

}  // namespace media
