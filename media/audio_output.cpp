/*
 * Plays PCM frames through ALSA, or counts them off against the system clock without a sound. Both
 * devices keep running totals of frames written and played behind their own mutex, so one thread
 * can write while others pause, flush or ask for the position. open_pcm_output() hands over to the
 * installed opener if there is one and otherwise to open_alsa_output(); on null the caller can
 * fall back on make_silent_output().
 */
#include "media/audio_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace media {

namespace {

using steady = std::chrono::steady_clock;

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
pcm_output_opener& installed_opener() {
  static pcm_output_opener opener;
  return opener;
}

// A device that plays at the system clock's pace.  The play position runs
// from an anchor (a frame count and the moment it was reached) while there
// is something to play; when it catches up with what was written the device
// is idle and the anchor moves along with the clock, as a real device's
// would after an underrun.
class silent_output final : public pcm_output {
 public:
  // The queue holds a fifth of a second, 9600 frames at 48000 Hz. The rate is kept at 1 or more
  // because update_locked() divides by it.
  explicit silent_output(const pcm_format& format)
      : rate_(std::max(1, format.rate)), capacity_(std::max<int64_t>(1, rate_ / 5)) {}

  // May take fewer frames than offered: with 9000 of 9600 still queued, an offer of 1000 returns
  // 600. The mutex is released during the sleep so that a pause, a flush or a position query gets
  // through.
  int64_t write(const uint8_t*, int64_t frames, int timeout_ms) override {
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mutex_);
    for (;;) {
      const int64_t played = update_locked();
      const int64_t room = capacity_ - (written_ - played);
      if (room > 0) {
        const int64_t n = std::min(room, frames);
        written_ += n;
        return n;
      }
      if (steady::now() >= deadline) return 0;
      // Sleep until a few milliseconds of room have played, or the deadline.
      lock.unlock();
      std::this_thread::sleep_until(std::min(deadline, steady::now() + std::chrono::milliseconds(5)));
      lock.lock();
    }
  }
  int64_t frames_played() override {
    std::lock_guard lock(mutex_);
    return update_locked();
  }
  int64_t frames_written() override {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Settling the position first credits the frames played so far under the old state. Restarting
  // the anchor time then keeps the paused stretch from counting as playing time after the resume.
  void set_paused(bool paused) override {
    std::lock_guard lock(mutex_);
    update_locked();
    paused_ = paused;
    anchor_time_ = steady::now();
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    update_locked();
    written_ = anchor_frames_;
  }
  bool silent() const override { return true; }

 private:
  // The anchor time moves by the length of the whole frames counted, not to now, so fractions
  // carry over. At 44100 Hz, 1000 microseconds give 44 frames, the anchor advances 997
  // microseconds, and the other 3 count at the next call. The caller holds mutex_.
  int64_t update_locked() {
    const auto now = steady::now();
    if (!paused_) {
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - anchor_time_).count();
      const int64_t advanced = elapsed * rate_ / 1'000'000;
      if (anchor_frames_ + advanced >= written_) {
        anchor_frames_ = written_;
        anchor_time_ = now;
      } else if (advanced > 0) {
        anchor_frames_ += advanced;
        anchor_time_ += std::chrono::microseconds(advanced * 1'000'000 / rate_);
      }
    }
    return anchor_frames_;
  }

  const int rate_;
  const int64_t capacity_;
  std::mutex mutex_;
  int64_t written_ = 0;
  int64_t anchor_frames_ = 0;
  steady::time_point anchor_time_ = steady::now();
  bool paused_ = false;
};

class alsa_output final : public pcm_output {
 public:
  explicit alsa_output(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~alsa_output() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  int64_t write(const uint8_t* data, int64_t frames, int timeout_ms) override {
    std::unique_lock lock(mutex_);
    if (paused_) {
      // A paused device takes nothing; let the caller see its time-out.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
      return 0;
    }
    // The device is opened non-blocking, so a full buffer answers -EAGAIN. The mutex stays held
    // during the wait that follows, so its cap of 50 ms also bounds how long a pause or a position
    // query is held up.
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
    if (n == -EAGAIN) {
      snd_pcm_wait(pcm_, std::min(timeout_ms, 50));
      n = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
    }
    if (n < 0) {
      if (n == -EAGAIN) return 0;
      if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return 0;
      n = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
      if (n < 0) return 0;
    }
    written_ += n;
    return n;
  }
  int64_t frames_played() override {
    std::lock_guard lock(mutex_);
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    // The delay is what is queued but not yet heard: 9600 written with a delay of 2400 gives 7200.
    // Should the next delay read 2600, the clamp keeps 7200, so the position does not go back.
    played_ = std::clamp<int64_t>(written_ - delay, played_, written_);
    return played_;
  }
  int64_t frames_written() override {
    std::lock_guard lock(mutex_);
    return written_;
  }
  void set_paused(bool paused) override {
    std::lock_guard lock(mutex_);
    if (paused == paused_) return;
    paused_ = paused;
    snd_pcm_pause(pcm_, paused ? 1 : 0);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    // A drop leaves the device stopped and unable to take frames until it is prepared again.
    // Preparing also ends a pause, hence paused_ is cleared.
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    played_ = written_;
    paused_ = false;
  }
  bool silent() const override { return false; }

 private:
  snd_pcm_t* pcm_;
  std::mutex mutex_;
  int64_t written_ = 0;
  int64_t played_ = 0;
  bool paused_ = false;
};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

pcm_output_opener set_pcm_output_opener(pcm_output_opener opener) {
  std::lock_guard lock(opener_mutex());
  return std::exchange(installed_opener(), std::move(opener));
}

std::unique_ptr<pcm_output> open_pcm_output(const pcm_format& format) {
  pcm_output_opener opener;
  {
    std::lock_guard lock(opener_mutex());
    // Copied under the lock but called after its release, so an opener may itself call
    // set_pcm_output_opener() without a deadlock.
    opener = installed_opener();
  }
  // An installed opener has the last word: its null is passed on without trying ALSA.
  if (opener) return opener(format);
  // Test runs never reach a sound card, whatever the test forgot to install.
  if (std::getenv("CINNA_TEST")) return nullptr;
  return open_alsa_output(format);
}

std::unique_ptr<pcm_output> open_alsa_output(const pcm_format& format) {
  snd_pcm_format_t sample;
  if (format.is_float && format.bits == 32)
    sample = SND_PCM_FORMAT_FLOAT_LE;
  else if (format.bits == 16)
    sample = SND_PCM_FORMAT_S16_LE;
  else if (format.bits == 24)
    sample = SND_PCM_FORMAT_S24_3LE;
  else if (format.bits == 32)
    sample = SND_PCM_FORMAT_S32_LE;
  else
    return nullptr;
  if (format.rate <= 0 || format.channels <= 0) return nullptr;
  snd_lib_error_set_handler(quiet_alsa);  // a machine without sound is no error worth printing
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, sample, SND_PCM_ACCESS_RW_INTERLEAVED, static_cast<unsigned>(format.channels),
                         static_cast<unsigned>(format.rate), 1, 200000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return std::make_unique<alsa_output>(pcm);
}

std::unique_ptr<pcm_output> make_silent_output(const pcm_format& format) {
  return std::make_unique<silent_output>(format);
}

}  // namespace media
