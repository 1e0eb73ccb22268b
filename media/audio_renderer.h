// The system's audio renderer: plays PCM (16, 24, 32 bits) and 32-bit float
// audio of any channel count on a PCM output (media/audio_output.h:
// ALSA's "default" device, or the silent output when none opens), and is
// the graph's reference clock.
//
// The clock.  While the renderer runs and its output has samples queued,
// the clock is the stream start plus the stream time of the sample now
// leaving the output, so pictures shown against it keep in step with what
// is heard.  Otherwise (stopped, paused, starved, after the end) it runs on
// with the system clock.  It never goes back.
//
// Streaming (the state and the cue as media/renderer_base.h).  Receive
// writes the sample to the output on the upstream thread, waiting while the
// output is full; a gap in the time stamps is filled with silence; while
// paused the first sample is held (cued) until Run, a flush or Stop.  End of
// stream is signalled once the output has played everything written.
//
// Locks.  render_mutex_ guards the streaming state (mirrored filter state,
// stream start, flags, the write cursor); clock_mutex_ guards the clock's
// anchors; advise_mutex_ the advise list.  Order: render, then clock.  The
// output is written with no lock held.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "media/audio_output.h"
#include "media/renderer_base.h"
#include "media/renderer_pin.h"

namespace media {

class audio_renderer;

class audio_renderer_pin final : public renderer_pin<audio_renderer> {
 public:
  audio_renderer_pin(audio_renderer* renderer, CCritSec* lock, HRESULT* phr);
};

class audio_renderer final : public renderer_base, public IReferenceClock {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN owner, HRESULT* phr);
  audio_renderer(LPUNKNOWN owner, HRESULT* phr);
  ~audio_renderer() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  CBasePin* GetPin(int n) override;

  // Holds no reference when the clock is this renderer's own (no cycle).
  HRESULT SetSyncSource(IReferenceClock* pClock) override;

  // IReferenceClock
  HRESULT GetTime(REFERENCE_TIME* pTime) override;
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                     DWORD_PTR* pdwAdviseCookie) override;
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                         DWORD_PTR* pdwAdviseCookie) override;
  HRESULT Unadvise(DWORD_PTR dwAdviseCookie) override;

  // For tests: whether the open output is the silent one, and how many frames it was given.
  bool output_is_silent() const;
  int64_t frames_written() const;

 private:
  friend class renderer_pin<audio_renderer>;
  using format_type = pcm_format;
  static bool parse_format(const CMediaType& type, pcm_format& format);

  HRESULT render(IMediaSample* sample);
  HRESULT wait_for_end_of_stream();
  bool write_frames(std::unique_lock<std::mutex>& lock, const uint8_t* data, int64_t frames);
  void open_output();
  void set_format(const pcm_format& format);
  // The output follows the filter's state and flushes.
  void stopped_locked() override;
  void paused_locked(FILTER_STATE before) override;
  void running_locked(REFERENCE_TIME start) override;
  void flushing_locked() override;
  // At Run: drops what the output still holds when it lies behind where the
  // stream starts running (render_mutex_ held).
  void drop_audio_behind_locked(REFERENCE_TIME run_start);
  REFERENCE_TIME system_time() const;
  // Switches the clock between following the output and the system clock (clock_mutex_ held).
  REFERENCE_TIME clock_time_locked();
  void advise_loop();

  std::unique_ptr<audio_renderer_pin> pin_;
  bool self_clock_ = false;  // m_pClock is this renderer (held without a reference)

  // Under render_mutex_, with the base's streaming state.
  pcm_format format_;
  std::shared_ptr<pcm_output> output_;  // opened at the first pause after connection
  // The write cursor: output frame `cursor_frame_` plays stream time `cursor_time_`.
  int64_t cursor_frame_ = 0;
  REFERENCE_TIME cursor_time_ = 0;
  bool cursor_valid_ = false;
  uint64_t dropped_generation_ = 0;  // counts drops of queued audio; a sample being written stops at one
  std::vector<uint8_t> silence_;

  // The clock (clock_mutex_).  Stream-time anchors are copied from the render state.
  mutable std::mutex clock_mutex_;
  REFERENCE_TIME last_time_ = 0;
  REFERENCE_TIME system_anchor_ = 0;  // system time at last_time_
  struct clock_view {
    bool running = false;
    REFERENCE_TIME stream_start = 0;
    int64_t cursor_frame = 0;
    REFERENCE_TIME cursor_time = 0;
    bool cursor_valid = false;
    int rate = 0;
    std::shared_ptr<pcm_output> output;
  } clock_view_;
  void update_clock_view_locked();  // render_mutex_ held

  struct advise {
    DWORD_PTR cookie;
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0: once
    DWORD_PTR event;
  };
  std::mutex advise_mutex_;
  std::condition_variable advise_changed_;
  std::vector<advise> advises_;
  DWORD_PTR next_cookie_ = 1;
  bool advise_exit_ = false;
  std::thread advise_thread_;
};

}  // namespace media
