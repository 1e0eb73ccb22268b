/*
 * Places PCM audio on an output at the times its samples carry, and derives a clock from the
 * output's progress. render runs on the upstream thread: it waits while paused, skips late frames
 * or fills holes, then hands the rest to write_frames. The cursor ties an output frame number to a
 * stream time; update_clock_view_locked copies it, with the run state, into clock_view_, from
 * which clock_time_locked computes. A change to the cursor, the output or the run state therefore
 * has to be followed by that copy. A separate thread watches the clock and signals the advises
 * that fall due.
 */
#include "media/audio_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace media {

namespace {

// Time stamps this far from where the previous sample ended count as continuous.
constexpr REFERENCE_TIME kGapTolerance = 20 * MILLISECONDS;
// Bounds each write made without the lock, and so how long write_frames takes to notice a flush, a
// stop or a drop.
constexpr int kWriteTimeoutMs = 20;
constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

// ---- Pin ---------------------------------------------------------------------

audio_renderer_pin::audio_renderer_pin(audio_renderer* renderer, CCritSec* lock, HRESULT* phr)
    : renderer_pin(NAME("Audio Renderer input"), renderer, lock, phr, u"Audio Input pin (rendered)") {}

// ---- Filter ------------------------------------------------------------------

CUnknown* audio_renderer::CreateInstance(LPUNKNOWN owner, HRESULT* phr) { return new audio_renderer(owner, phr); }

// Errors of the pin and the position are collected apart and copied only on failure, so success
// here does not overwrite an error the base has left in phr. Both clock anchors get the same
// reading: the clock starts at the system time and runs on from there.
audio_renderer::audio_renderer(LPUNKNOWN owner, HRESULT* phr)
    : renderer_base(NAME("Audio Renderer"), owner, CLSID_AudioRender, phr) {
  HRESULT hr = S_OK;
  pin_ = std::make_unique<audio_renderer_pin>(this, &m_csFilter, &hr);
  make_position(NAME("Audio Renderer position"), pin_.get(), &hr);
  system_anchor_ = system_time();
  last_time_ = system_anchor_;
  if (phr && FAILED(hr)) *phr = hr;
}

// The exit flag is set under advise_mutex_ so that advise_loop cannot miss it between its test and
// its wait. The lock is released before the join because the loop needs it to wake and leave.
audio_renderer::~audio_renderer() {
  {
    std::lock_guard lock(advise_mutex_);
    advise_exit_ = true;
    advise_changed_.notify_all();
  }
  if (advise_thread_.joinable()) advise_thread_.join();
  if (self_clock_) m_pClock = nullptr;  // never counted: the base must not release it
}

HRESULT audio_renderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return renderer_base::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* audio_renderer::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

// Accepts a type only when its format block is large enough for the structure read from it. An
// extensible header is reduced to the plain tag of its subformat, so both layouts pass the same
// checks below. On false, format is left as it was.
bool audio_renderer::parse_format(const CMediaType& type, pcm_format& format) {
  if (type.majortype != MEDIATYPE_Audio || type.formattype != FORMAT_WaveFormatEx || !type.pbFormat ||
      type.cbFormat < sizeof(WAVEFORMATEX))
    return false;
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
  WORD tag = wfx->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (type.cbFormat < sizeof(WAVEFORMATEXTENSIBLE) || wfx->cbSize < 22) return false;
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(type.pbFormat);
    if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
      tag = WAVE_FORMAT_PCM;
    else if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else
      return false;
  }
  const int bits = wfx->wBitsPerSample;
  if (tag == WAVE_FORMAT_PCM) {
    if (bits != 16 && bits != 24 && bits != 32) return false;
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
    if (bits != 32) return false;
  } else {
    return false;
  }
  if (wfx->nChannels == 0 || wfx->nChannels > 32 || wfx->nSamplesPerSec == 0 || wfx->nSamplesPerSec > 768000)
    return false;
  // Samples must be packed: stereo at 24 bits needs 2 * 24 / 8 = 6 bytes a frame, so 24-bit
  // samples kept in 4-byte slots (8 bytes) are refused.
  if (wfx->nBlockAlign != wfx->nChannels * bits / 8) return false;
  format.rate = static_cast<int>(wfx->nSamplesPerSec);
  format.channels = wfx->nChannels;
  format.bits = bits;
  format.is_float = tag == WAVE_FORMAT_IEEE_FLOAT;
  return true;
}

// The cursor counts frames of the output it was set on, so it goes when the output does.
// clock_view_ keeps its own reference to the old output, which lets the update settle the clock by
// it once more before letting go. An identical format keeps the output and its queue.
void audio_renderer::set_format(const pcm_format& format) {
  std::lock_guard lock(render_mutex_);
  const bool same = format.rate == format_.rate && format.channels == format_.channels && format.bits == format_.bits &&
                    format.is_float == format_.is_float;
  format_ = format;
  if (!same) {
    output_.reset();  // reopened for the new format at the next pause
    cursor_valid_ = false;
    update_clock_view_locked();
  }
}

// Needs render_mutex_ held. Does nothing when an output is already open, so callers need not test
// first.
void audio_renderer::open_output() {
  if (output_ || format_.rate <= 0) return;
  std::unique_ptr<pcm_output> output = open_pcm_output(format_);
  // No sound card is no reason for a clip not to play: it plays silently.
  output_ = output ? std::move(output) : make_silent_output(format_);
  update_clock_view_locked();
}

bool audio_renderer::output_is_silent() const {
  std::lock_guard lock(render_mutex_);
  return !output_ || output_->silent();
}

int64_t audio_renderer::frames_written() const {
  std::lock_guard lock(render_mutex_);
  return output_ ? output_->frames_written() : 0;
}

// Copies what the clock needs so that GetTime gets by with clock_mutex_ alone; render calls
// GetTime while holding render_mutex_, which cannot be taken twice.
void audio_renderer::update_clock_view_locked() {
  std::lock_guard lock(clock_mutex_);
  clock_time_locked();  // settle the clock under the old view first, so it stays continuous
  clock_view_.running = render_state_ == State_Running;
  clock_view_.stream_start = stream_start_;
  clock_view_.cursor_frame = cursor_frame_;
  clock_view_.cursor_time = cursor_time_;
  clock_view_.cursor_valid = cursor_valid_;
  clock_view_.rate = format_.rate;
  clock_view_.output = output_;
}

// Writes all the frames unless a flush, a stop or a drop of queued audio comes first; then it
// returns false and the rest is lost. The lock is released around each write so that state changes
// can get in, and the tests are made again before the next. The local shared_ptr keeps the output
// alive should set_format reset output_ meanwhile. A pause in mid-sample waits here and resumes at
// the next unwritten frame.
bool audio_renderer::write_frames(std::unique_lock<std::mutex>& lock, const uint8_t* data, int64_t frames) {
  const int frame_bytes = format_.frame_bytes();
  std::shared_ptr<pcm_output> output = output_;
  const uint64_t generation = dropped_generation_;
  while (frames > 0) {
    if (flushing_ || render_state_ == State_Stopped || generation != dropped_generation_) return false;
    if (render_state_ == State_Paused) {
      render_changed_.wait(lock);
      continue;
    }
    lock.unlock();
    const int64_t n = output->write(data, frames, kWriteTimeoutMs);
    lock.lock();
    data += n * frame_bytes;
    frames -= n;
  }
  return true;
}

// Answers S_OK even when the sample is late, empty or cut short by a flush, so upstream does not
// take a dropped sample for a failure.
HRESULT audio_renderer::render(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));

  std::unique_lock lock(render_mutex_);
  const int frame_bytes = format_.frame_bytes();
  if (frame_bytes <= 0) return S_OK;
  int64_t frames = std::max<LONG>(0, sample->GetActualDataLength()) / frame_bytes;
  // Each wake-up starts the tests over, since a flush or a stop can end the wait as well as Run.
  for (;;) {
    if (flushing_ || render_state_ == State_Stopped) return S_OK;
    if (render_state_ != State_Paused) break;
    if (!cued_) {
      cued_ = true;
      render_changed_.notify_all();
    }
    render_changed_.wait(lock);
  }
  // Covers an output dropped by set_format without a stop since; paused_locked opens one only on
  // the way out of Stopped.
  if (!output_) open_output();
  const int rate = format_.rate;
  auto frames_for = [&](REFERENCE_TIME t) { return t * rate / UNITS; };

  if (timed) {
    // With nothing left to play, the clock has gone over to system time, so the end of the written
    // audio no longer says where new audio belongs and the cursor is set afresh.
    const bool starved = !cursor_valid_ || output_->frames_played() >= output_->frames_written();
    if (starved) {
      // Starting, or starting again after running dry: the sample's place is
      // where the stream is now; what is already late is skipped.
      REFERENCE_TIME now = 0;
      GetTime(&now);
      const REFERENCE_TIME stream_now = now - stream_start_;
      if (stop <= stream_now) return S_OK;
      cursor_frame_ = output_->frames_written();
      // Just ahead of the stream plays on time; further ahead, silence fills the gap.
      cursor_time_ = start > stream_now && start - stream_now <= kGapTolerance ? start : stream_now;
      cursor_valid_ = true;
      // With the stream at 1,000,000 (100 ms) and a sample starting at 800,000, 200,000 * 48000 /
      // 10,000,000 = 960 frames are skipped at 48 kHz. start then equals cursor_time_, so neither
      // correction below cuts or pads it again.
      if (start < cursor_time_) {
        const int64_t skip = std::min(frames, frames_for(cursor_time_ - start));
        data += skip * frame_bytes;
        frames -= skip;
        start = cursor_time_;
      }
      update_clock_view_locked();
    }
    // The stream time at which the frames written so far end: a cursor at 1,000,000 and 4800
    // frames since then at 48 kHz give 2,000,000.
    const REFERENCE_TIME written_end =
        cursor_time_ + (output_->frames_written() - cursor_frame_) * UNITS / std::max(1, rate);
    if (start > written_end + kGapTolerance) {
      // A hole in the stream: fill it with silence so the clock keeps the stream's time.
      int64_t gap = frames_for(start - written_end);
      // Silence goes out in pieces of at most a tenth of a second, which keeps the buffer small: a
      // gap of 12000 frames at 48 kHz becomes 4800, 4800 and 2400. Zero bytes are silence in each
      // format parse_format accepts.
      silence_.assign(static_cast<size_t>(std::min<int64_t>(gap, rate / 10)) * frame_bytes, 0);
      while (gap > 0) {
        const int64_t n = std::min<int64_t>(gap, static_cast<int64_t>(silence_.size()) / frame_bytes);
        if (!write_frames(lock, silence_.data(), n)) return S_OK;
        gap -= n;
      }
    } else if (start < written_end - kGapTolerance) {
      // The sample overlaps what is already written: the frames whose time is taken are left out,
      // at most the whole sample.
      const int64_t skip = std::min(frames, frames_for(written_end - start));
      data += skip * frame_bytes;
      frames -= skip;
    }
  }
  write_frames(lock, data, frames);
  return S_OK;
}

HRESULT audio_renderer::wait_for_end_of_stream() {
  std::unique_lock lock(render_mutex_);
  if (!mark_end_of_stream_locked()) return S_FALSE;
  // Nothing here signals render_changed_ as frames are played, so the wait wakes at short
  // intervals to look. A stop ends it with S_OK, a flush with S_FALSE.
  while (!flushing_ && render_state_ != State_Stopped && output_ &&
         output_->frames_played() < output_->frames_written())
    render_changed_.wait_for(lock, kPoll);
  return flushing_ ? S_FALSE : S_OK;
}

void audio_renderer::flushing_locked() {
  if (output_) output_->flush();
  cursor_valid_ = false;
  update_clock_view_locked();
}

// Flushes the output but keeps it open for the next start. Without a cursor the clock runs on
// system time, and the next timed sample sets a new one.
void audio_renderer::stopped_locked() {
  if (output_) {
    output_->flush();
    output_->set_paused(false);
  }
  cursor_valid_ = false;
  update_clock_view_locked();
}

// A pause from running keeps the queue and the cursor, which drop_audio_behind_locked needs at the
// next Run to tell whether that audio is still in place.
void audio_renderer::paused_locked(FILTER_STATE before) {
  if (before == State_Stopped && pin_->IsConnected()) open_output();
  if (output_) output_->set_paused(true);
  update_clock_view_locked();
}

// Audio left behind must go before the output leaves its pause, or its first frames would be
// heard.
void audio_renderer::running_locked(REFERENCE_TIME start) {
  drop_audio_behind_locked(start);
  if (output_) output_->set_paused(false);
  update_clock_view_locked();
}

// A cursor of frame 0 at time 0 with 48000 frames played at 48 kHz puts the queue at 10,000,000 (1
// s); if the graph's clock has the stream at 30,000,000, the queue is flushed. Without queued
// frames or a graph clock nothing is dropped.
void audio_renderer::drop_audio_behind_locked(REFERENCE_TIME run_start) {
  if (!output_ || !cursor_valid_ || format_.rate <= 0) return;
  const int64_t played = output_->frames_played();
  if (played >= output_->frames_written()) return;
  // Resuming where it paused, the queued audio is where the stream is.  It
  // is behind when the stream has moved on without it (frame steps run the
  // graph only for a moment each, and the position follows the pictures):
  // playing it would hold the clock back until it had caught up.
  const REFERENCE_TIME queued_at = cursor_time_ + (played - cursor_frame_) * UNITS / format_.rate;
  REFERENCE_TIME now = 0;  // run_start is a time on the graph's clock
  if (!m_pClock || FAILED(m_pClock->GetTime(&now))) return;
  if (queued_at >= now - run_start - kGapTolerance) return;
  output_->flush();
  cursor_valid_ = false;  // the next sample is placed where the stream is then
  ++dropped_generation_;  // and the rest of the one being written is not played
  update_clock_view_locked();
}

// The first test of self_clock_ is about the old clock and the second about the new one, so the
// assignment has to stay between them.
HRESULT audio_renderer::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(&m_csFilter);
  IReferenceClock* self = static_cast<IReferenceClock*>(this);
  if (m_pClock && !self_clock_) m_pClock->Release();
  m_pClock = pClock;
  self_clock_ = pClock == self;
  if (pClock && !self_clock_) pClock->AddRef();
  return S_OK;
}

// ---- IReferenceClock ---------------------------------------------------------

REFERENCE_TIME audio_renderer::system_time() const {
  // A steady clock, so setting the time of day does not move it; nanoseconds / 100 are
  // REFERENCE_TIME units.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// Adds the system time elapsed since the last reading, unless the output has frames to play: then
// 4800 frames past the cursor at 48 kHz mean 1,000,000 (100 ms) past its time. A result before the
// last reading is held at that reading until the output has caught up. Anchoring anew at each call
// lets system time take over from wherever the output left off.
REFERENCE_TIME audio_renderer::clock_time_locked() {
  const REFERENCE_TIME now = system_time();
  REFERENCE_TIME t = last_time_ + (now - system_anchor_);
  const clock_view& v = clock_view_;
  if (v.running && v.output && v.cursor_valid && v.rate > 0) {
    const int64_t played = v.output->frames_played();
    if (played < v.output->frames_written())
      t = v.stream_start + v.cursor_time + (played - v.cursor_frame) * UNITS / v.rate;
  }
  if (t < last_time_) t = last_time_;
  last_time_ = t;
  system_anchor_ = now;
  return t;
}

// Must take no lock but clock_mutex_: render calls it holding render_mutex_, and advise_loop
// holding advise_mutex_.
HRESULT audio_renderer::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  std::lock_guard lock(clock_mutex_);
  *pTime = clock_time_locked();
  return S_OK;
}

// The due time is absolute on this clock; one already past is signalled on the thread's next pass.
// The first advise starts the thread, so a renderer that is never asked for one runs none.
HRESULT audio_renderer::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                   DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie || !hEvent) return E_POINTER;
  std::lock_guard lock(advise_mutex_);
  *pdwAdviseCookie = next_cookie_++;
  advises_.push_back({*pdwAdviseCookie, baseTime + streamTime, 0, hEvent});
  if (!advise_thread_.joinable()) advise_thread_ = std::thread(&audio_renderer::advise_loop, this);
  advise_changed_.notify_all();
  return S_OK;
}

HRESULT audio_renderer::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                       DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie || !hSemaphore) return E_POINTER;
  // In the list a period of zero means a one-shot, so it cannot be accepted here.
  if (periodTime <= 0) return E_INVALIDARG;
  std::lock_guard lock(advise_mutex_);
  *pdwAdviseCookie = next_cookie_++;
  advises_.push_back({*pdwAdviseCookie, startTime, periodTime, hSemaphore});
  if (!advise_thread_.joinable()) advise_thread_ = std::thread(&audio_renderer::advise_loop, this);
  advise_changed_.notify_all();
  return S_OK;
}

// S_FALSE also answers for a one-shot that has fired, as the loop has erased it. Signals are sent
// under advise_mutex_, so none is sent for this cookie once it is removed.
HRESULT audio_renderer::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard lock(advise_mutex_);
  const auto it =
      std::find_if(advises_.begin(), advises_.end(), [&](const advise& a) { return a.cookie == dwAdviseCookie; });
  if (it == advises_.end()) return S_FALSE;
  advises_.erase(it);
  return S_OK;
}

void audio_renderer::advise_loop() {
  std::unique_lock lock(advise_mutex_);
  while (!advise_exit_) {
    if (advises_.empty()) {
      advise_changed_.wait(lock);
      continue;
    }
    REFERENCE_TIME now = 0;
    GetTime(&now);
    // The clock can jump or change pace when it switches between the output and system time, so it
    // is read again after a bounded wait even when the nearest advise is further off.
    REFERENCE_TIME next = now + 10 * MILLISECONDS;
    for (auto it = advises_.begin(); it != advises_.end();) {
      if (it->due <= now) {
        CAMEvent::from_handle(it->event)->Set();
        // Moves on by one period a pass, so an advise that is several periods late is signalled
        // once for each of them.
        if (it->period > 0) {
          it->due += it->period;
        } else {
          it = advises_.erase(it);
          continue;
        }
      }
      next = std::min(next, it->due);
      ++it;
    }
    // Dividing by 10 turns 100-ns units into microseconds: 5,000 units are 500. An advise still
    // overdue makes the difference zero or negative, and the floor of 100 keeps the loop from
    // spinning.
    advise_changed_.wait_for(lock, std::chrono::microseconds(std::max<REFERENCE_TIME>(100, (next - now) / 10)));
  }
}

}  // namespace media
