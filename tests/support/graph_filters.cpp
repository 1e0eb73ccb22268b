/*
 * Lets a test follow numbered frames through a filter graph and see how the graph treated its
 * filters. seek_source_pin writes the frame number into the first bytes of a sample, and
 * seek_renderer::receive reads it back and logs it with its times. In both filters mutex_ guards
 * what the streaming thread shares with calls from the graph or the test, and a condition variable
 * wakes the thread that waits. A seek on an active source flushes, stops the worker, ends the
 * flush and restarts, and the renderer's flushing_ and cued_ flags follow those steps. The
 * recorded frames, segments, flushes and states are what tests compare.
 */
#include "tests/support/graph_filters.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace test_support {

namespace {

// Asks the filter on the other end of the connection for its state. An unconnected pin gives
// State_Stopped, the same answer as a stopped neighbour.
FILTER_STATE upstream_state(IPin* input) {
  IPin* peer = nullptr;
  if (FAILED(input->ConnectedTo(&peer)) || !peer) return State_Stopped;
  PIN_INFO info{};
  FILTER_STATE state = State_Stopped;
  if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
    // A timeout of 0 reads the state without waiting for a pause to complete. QueryPinInfo hands
    // out a reference to the filter, so it is released here, as the peer pin is below.
    info.pFilter->GetState(0, &state);
    info.pFilter->Release();
  }
  peer->Release();
  return state;
}

}  // namespace

// ---- seek_source ------------------------------------------------------------------------

seek_source::seek_source(int frame_count, const CMediaType& t)
    : CSource("seek source", nullptr, GUID_NULL), frames(frame_count), type(t), stop_(frame_count * frame_time) {
  HRESULT hr = S_OK;
  // Nothing here deletes the pin: a CSourceStream registers with its CSource, which owns it, and
  // pin_ is just a typed pointer to it.
  pin_ = new seek_source_pin(&hr, this);
}

// Takes effect at the next FillBuffer; a frame already past the gate still goes out.
void seek_source::close_gate() {
  std::lock_guard lock(mutex_);
  gate_open_ = false;
}

void seek_source::open_gate() {
  {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
}

REFERENCE_TIME seek_source::start() {
  std::lock_guard lock(mutex_);
  return start_;
}

REFERENCE_TIME seek_source::stop() {
  std::lock_guard lock(mutex_);
  return stop_;
}

seek_source_pin::seek_source_pin(HRESULT* phr, seek_source* filter)
    : CSourceStream("seek source pin", phr, filter, u"Out"), source_(filter) {}

HRESULT seek_source_pin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT seek_source_pin::GetMediaType(CMediaType* type) {
  *type = source_->type;
  return S_OK;
}

// The floor of 16 bytes leaves room for the frame number even when the media type reports a sample
// size of 0. An allocator that settles for smaller buffers than requested is refused.
HRESULT seek_source_pin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = 2;
  request->cbBuffer = std::max<LONG>(static_cast<LONG>(source_->type.GetSampleSize()), 16);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

// Runs on the worker thread each time it starts streaming, so a start set while the filter was
// stopped is picked up here too. The segment goes downstream before the first frame, because
// sample times count from its start.
HRESULT seek_source_pin::OnThreadStartPlay() {
  REFERENCE_TIME start, stop;
  {
    std::lock_guard lock(source_->mutex_);
    start = source_->start_;
    stop = source_->stop_;
    // The first frame at or after the start.
    source_->next_frame_ = static_cast<int>((start + frame_time - 1) / frame_time);
  }
  return DeliverNewSegment(start, stop, 1.0);
}

HRESULT seek_source_pin::FillBuffer(IMediaSample* sample) {
  std::unique_lock lock(source_->mutex_);
  // The wait looks at gate_open_ alone, so neither a flush nor a stop ends it. Open the gate
  // before a seek or stop that has to wait for this thread.
  source_->gate_cv_.wait(lock, [&] { return source_->gate_open_; });
  const int n = source_->next_frame_;
  const REFERENCE_TIME frame_start = n * frame_time;
  // S_FALSE makes CSourceStream end the stream. A stop of 100 ms lets frames 0, 1 and 2 through
  // (0, 40 and 80 ms) and ends at frame 3 (120 ms).
  if (n >= source_->frames || frame_start >= source_->stop_) return S_FALSE;
  ++source_->next_frame_;
  // Times are relative to the segment: after a seek to 50 ms, frame 2 is stamped 30 to 70 ms.
  REFERENCE_TIME start = frame_start - source_->start_, stop = start + frame_time;
  lock.unlock();
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG size =
      std::min<LONG>(sample->GetSize(), std::max<LONG>(static_cast<LONG>(source_->type.GetSampleSize()), 4));
  std::memset(data, 0, static_cast<size_t>(size));
  // Goes in after the memset, which would wipe it; seek_renderer::receive reads the same bytes
  // back as an int.
  std::memcpy(data, &n, sizeof n);
  sample->SetActualDataLength(size);
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  return S_OK;
}

HRESULT seek_source_pin::GetCapabilities(DWORD* caps) {
  *caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
          AM_SEEKING_CanGetDuration | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}

// S_OK when everything asked for is there, S_FALSE when just a part is, E_FAIL when nothing is;
// *caps keeps the part that is there.
HRESULT seek_source_pin::CheckCapabilities(DWORD* caps) {
  DWORD mine = 0;
  GetCapabilities(&mine);
  const DWORD asked = *caps;
  *caps &= mine;
  return *caps == asked ? S_OK : (*caps ? S_FALSE : E_FAIL);
}

HRESULT seek_source_pin::IsFormatSupported(const GUID* format) {
  return *format == TIME_FORMAT_MEDIA_TIME || *format == TIME_FORMAT_FRAME ? S_OK : S_FALSE;
}

HRESULT seek_source_pin::QueryPreferredFormat(GUID* format) {
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT seek_source_pin::GetTimeFormat(GUID* format) {
  std::lock_guard lock(source_->mutex_);
  *format = source_->frames_format_ ? TIME_FORMAT_FRAME : TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT seek_source_pin::IsUsingTimeFormat(const GUID* format) {
  GUID mine;
  GetTimeFormat(&mine);
  return *format == mine ? S_OK : S_FALSE;
}

HRESULT seek_source_pin::SetTimeFormat(const GUID* format) {
  // An unsupported format comes back as S_FALSE, which SUCCEEDED would accept, hence the
  // comparison with S_OK.
  if (IsFormatSupported(format) != S_OK) return E_INVALIDARG;
  std::lock_guard lock(source_->mutex_);
  // Changes just the unit of the numbers passed in and out; start_ and stop_ stay in media time,
  // so switching formats moves nothing.
  source_->frames_format_ = *format == TIME_FORMAT_FRAME;
  return S_OK;
}

HRESULT seek_source_pin::GetDuration(LONGLONG* duration) {
  std::lock_guard lock(source_->mutex_);
  *duration = source_->frames_format_ ? source_->frames : source_->frames * frame_time;
  return S_OK;
}

// In frames the position is rounded down: a stop of 100 ms reads as frame 2.
HRESULT seek_source_pin::GetStopPosition(LONGLONG* stop) {
  std::lock_guard lock(source_->mutex_);
  *stop = source_->frames_format_ ? source_->stop_ / frame_time : source_->stop_;
  return S_OK;
}

// Reports where the segment starts, not the frame being delivered; it does not advance during
// playback.
HRESULT seek_source_pin::GetCurrentPosition(LONGLONG* current) {
  std::lock_guard lock(source_->mutex_);
  *current = source_->frames_format_ ? source_->start_ / frame_time : source_->start_;
  return S_OK;
}

HRESULT seek_source_pin::ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                           const GUID* source_format) {
  GUID mine;
  GetTimeFormat(&mine);
  // A null format stands for the one in use.
  const GUID to = target_format ? *target_format : mine, from = source_format ? *source_format : mine;
  if (to == from) {
    *target = source;
    return S_OK;
  }
  // Rounds down, so 50 ms converts to frame 1, although streaming from 50 ms begins with frame 2.
  if (to == TIME_FORMAT_FRAME && from == TIME_FORMAT_MEDIA_TIME) {
    *target = source / frame_time;
    return S_OK;
  }
  if (to == TIME_FORMAT_MEDIA_TIME && from == TIME_FORMAT_FRAME) {
    *target = source * frame_time;
    return S_OK;
  }
  return E_INVALIDARG;
}

// Positions are taken as given, without a check against the duration. A start beyond the last
// frame yields a new segment followed by the end of the stream.
HRESULT seek_source_pin::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  // The mask strips modifier flags that may be combined with the positioning mode. A pointer is
  // read just when its mode is absolute, so the other one may be null.
  const bool moves = (current_flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning;
  const bool stops = (stop_flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning;
  {
    std::lock_guard lock(source_->mutex_);
    // Converts to media time: in frame format, position 10 becomes 400 ms.
    const REFERENCE_TIME scale = source_->frames_format_ ? frame_time : 1;
    if (moves) source_->start_ = *current * scale;
    if (stops) source_->stop_ = *stop * scale;
  }
  // A new stop alone needs no flush, since FillBuffer reads stop_ afresh for each frame.
  if (!moves) return S_OK;
  ++source_->seeks;
  // The worker exists while the filter is paused or running. mutex_ is already released, as the
  // worker needs it in FillBuffer and OnThreadStartPlay.
  if (ThreadExists()) {
    // As a real source does: flush what is on its way, restart from the new start.
    ++source_->active_seeks;
    // The flush must come first: it frees a worker held in the renderer's Receive, and Stop waits
    // for that worker. Pause comes after the end of the flush, so the new segment and frames are
    // not rejected as flushed data.
    DeliverBeginFlush();
    CSourceStream::Stop();
    DeliverEndFlush();
    CSourceStream::Pause();
  }
  return S_OK;
}

HRESULT seek_source_pin::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (current) GetCurrentPosition(current);
  if (stop) GetStopPosition(stop);
  return S_OK;
}

HRESULT seek_source_pin::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  if (latest) GetDuration(latest);
  return S_OK;
}

// ---- seek_renderer ----------------------------------------------------------------------

std::atomic<int> seek_renderer::alive{0};

seek_renderer_pin::seek_renderer_pin(seek_renderer* filter, HRESULT* phr)
    : CRenderedInputPin("seek renderer pin", filter, &filter->lock_, phr, u"In"), renderer_(filter) {}

HRESULT seek_renderer_pin::CheckMediaType(const CMediaType* type) {
  if (renderer_->options_.accept_any_major) return S_OK;
  return *type->Type() == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT seek_renderer_pin::Receive(IMediaSample* sample) {
  // The base class answers S_FALSE during a flush, which is a success code, so anything but S_OK
  // ends the call here.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return renderer_->receive(sample);
}

HRESULT seek_renderer_pin::EndOfStream() {
  {
    std::lock_guard lock(renderer_->mutex_);
    // Without this, a paused GetState would stay intermediate when a seek lands behind the last
    // frame.
    renderer_->cued_ = true;  // nothing more will come: the pause is complete
  }
  renderer_->changed_.notify_all();
  // No CRendererPosPassThru::EOS here: it asks the upstream pin for its stop
  // position on the streaming thread, under the upstream transform's receive
  // lock, and the transform's output pin takes its state lock to answer.
  const HRESULT hr = CRenderedInputPin::EndOfStream();
  {
    std::lock_guard lock(renderer_->mutex_);
    ++renderer_->end_of_streams_;  // counted once the graph has been told
  }
  renderer_->changed_.notify_all();
  return hr;
}

HRESULT seek_renderer_pin::BeginFlush() {
  {
    std::lock_guard lock(renderer_->mutex_);
    // Set and signalled before the base call, so that a receive waiting for the clock, a run or a
    // step wakes and returns S_FALSE.
    renderer_->flushing_ = true;
    ++renderer_->flushes_;
  }
  renderer_->changed_.notify_all();
  return CRenderedInputPin::BeginFlush();
}

HRESULT seek_renderer_pin::EndFlush() {
  {
    std::lock_guard lock(renderer_->mutex_);
    renderer_->flushing_ = false;
    renderer_->cued_ = false;  // a paused renderer waits for the frame at the new position
  }
  if (renderer_->position_impl_) renderer_->position_impl_->ResetMediaTime();
  return CRenderedInputPin::EndFlush();
}

HRESULT seek_renderer_pin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    std::lock_guard lock(renderer_->mutex_);
    renderer_->segments_.push_back(start);
  }
  return CRenderedInputPin::NewSegment(start, stop, rate);
}

seek_renderer::seek_renderer() : seek_renderer(options{}) {}

seek_renderer::seek_renderer(options o)
    : CBaseFilter("seek renderer", nullptr, &lock_, GUID_NULL), options_(o), pin_(this, nullptr) {
  ++alive;
  HRESULT hr = S_OK;
  // The pass-through is aggregated: with GetOwner() as its outer object, references to its seeking
  // interfaces count on this filter. position_ is its own inner IUnknown, so the reference taken
  // below does not keep the filter alive.
  position_impl_ = new CRendererPosPassThru("seek renderer position", GetOwner(), &hr, &pin_);
  position_ = position_impl_->NonDelegatingUnknown();
  position_->AddRef();
  if (options_.own_clock) {
    own_clock_ = new C_system_clock();
    own_clock_->NonDelegatingAddRef();
  }
}

seek_renderer::~seek_renderer() {
  position_->Release();
  if (own_clock_) own_clock_->NonDelegatingRelease();
  --alive;
}

HRESULT seek_renderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) return position_->QueryInterface(riid, ppv);
  if (riid == IID_IVideoFrameStep && options_.can_step) return GetInterface(static_cast<IVideoFrameStep*>(this), ppv);
  // The clock is an object of its own, so the filter holding it as its
  // sync source does not keep itself alive.
  if (riid == IID_IReferenceClock && own_clock_) return own_clock_->NonDelegatingQueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* seek_renderer::GetPin(int n) { return n == 0 ? &pin_ : nullptr; }

HRESULT seek_renderer::Stop() {
  // Read before any lock is taken here, because it calls into another filter.
  const FILTER_STATE upstream = upstream_state(&pin_);
  {
    std::lock_guard lock(mutex_);
    // Published before the base class stops, so a receive blocked on changed_ gives up its sample
    // and lets the streaming thread go.
    state_ = State_Stopped;
    upstream_at_stop_ = upstream;
  }
  changed_.notify_all();
  if (position_impl_) position_impl_->ResetMediaTime();
  return CBaseFilter::Stop();
}

HRESULT seek_renderer::Pause() {
  const FILTER_STATE upstream = upstream_state(&pin_);
  CAutoLock lock(&lock_);
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard l(mutex_);
    // From Stopped the renderer waits for its first frame; from Running it
    // keeps showing the one it has.
    if (state_ == State_Stopped) cued_ = !pin_.IsConnected();
    state_ = State_Paused;
    // Lets go of a stepped frame held in receive; the next sample then waits in the paused branch.
    step_hold_ = false;
    upstream_at_pause_ = upstream;
  }
  changed_.notify_all();
  return hr;
}

HRESULT seek_renderer::Run(REFERENCE_TIME start) {
  CAutoLock lock(&lock_);
  HRESULT hr = CBaseFilter::Run(start);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard l(mutex_);
    state_ = State_Running;
    run_start_ = start;
    // A copy under mutex_, so that receive can use the clock without taking the filter's state
    // lock.
    clock_ = m_pClock;
  }
  changed_.notify_all();
  return hr;
}

// Holds mutex_ and not lock_, and the wait releases it, so Run, Stop or an arriving frame can get
// through and end the wait.
HRESULT seek_renderer::GetState(DWORD timeout_ms, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  std::unique_lock lock(mutex_);
  *state = state_;
  if (state_ != State_Paused) return S_OK;
  auto cued = [&] { return cued_ || state_ != State_Paused; };
  if (timeout_ms == INFINITE)
    changed_.wait(lock, cued);
  else
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), cued);
  return cued_ ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

// Blocks the streaming thread until the sample is due, which is how the renderer holds back the
// source. Each wake-up goes round the loop again, so flush, stop, pause and step are checked
// afresh before the clock.
HRESULT seek_renderer::receive(IMediaSample* sample) {
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  int frame = -1;
  // A sample too short to hold a number is logged as frame -1.
  if (sample->GetActualDataLength() >= static_cast<LONG>(sizeof frame)) std::memcpy(&frame, data, sizeof frame);

  std::unique_lock lock(mutex_);
  bool already_shown = false;
  for (;;) {
    if (flushing_ || state_ == State_Stopped) return S_FALSE;
    if (state_ == State_Paused) {
      // The first sample after a stop or flush is logged as the paused picture and completes the
      // pause. It stays in this loop until the graph runs, and already_shown keeps it from being
      // logged twice.
      if (!cued_ && !already_shown) {
        cued_ = true;
        already_shown = true;
        shown_.push_back(shown{start, stop, frame, true});
        changed_.notify_all();
      }
      changed_.wait(lock);
      continue;
    }
    if (step_hold_) {
      changed_.wait(lock);
      continue;
    }
    if (clock_) {
      REFERENCE_TIME now = 0;
      clock_->GetTime(&now);
      // Sample times count from the time given to Run. Without a clock, samples are shown as they
      // arrive.
      const REFERENCE_TIME due = run_start_ + start;
      if (now < due) {
        // Sleeps at most about 5 ms at a time, since the graph's clock need not keep pace with the
        // system's timer. Dividing by 10 turns 100 ns units into microseconds, and the 1 keeps the
        // wait from being zero.
        changed_.wait_for(lock, std::chrono::microseconds(std::min<REFERENCE_TIME>(due - now, 50000) / 10 + 1));
        continue;
      }
    }
    break;
  }
  if (!already_shown) {
    shown_.push_back(shown{start, stop, frame, false});
    changed_.notify_all();
    // Frames already shown in a pause are not counted: Step(1) while paused on frame 0 lets frame
    // 0 go and completes on frame 1.
    if (step_left_ > 0 && --step_left_ == 0) {
      step_hold_ = true;
      // The event may lead the graph to call back into this filter, whose methods take mutex_. If
      // such a call clears step_hold_ meanwhile, the wait below returns at once.
      lock.unlock();
      NotifyEvent(EC_STEP_COMPLETE, FALSE, 0);
      lock.lock();
      // Hold the stepped frame until the graph pauses.
      changed_.wait(lock, [&] { return !step_hold_ || state_ != State_Running || flushing_; });
    }
  }
  if (position_impl_) position_impl_->RegisterMediaTime(sample);
  return S_OK;
}

HRESULT seek_renderer::Step(DWORD frames, IUnknown*) {
  std::lock_guard lock(mutex_);
  step_left_ = frames;
  step_hold_ = false;
  return S_OK;
}

// A single-frame query (0) gets S_OK. Multiple frames get S_FALSE, which is a success code, so
// callers must compare with S_OK.
HRESULT seek_renderer::CanStep(LONG multiple, IUnknown*) { return multiple ? S_FALSE : S_OK; }

HRESULT seek_renderer::CancelStep() {
  {
    std::lock_guard lock(mutex_);
    step_left_ = 0;
    step_hold_ = false;
  }
  changed_.notify_all();
  return S_OK;
}

std::vector<seek_renderer::shown> seek_renderer::frames_shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

int seek_renderer::last_frame() {
  std::lock_guard lock(mutex_);
  return shown_.empty() ? -1 : shown_.back().frame;
}

std::vector<REFERENCE_TIME> seek_renderer::segments() {
  std::lock_guard lock(mutex_);
  return segments_;
}

int seek_renderer::flushes() {
  std::lock_guard lock(mutex_);
  return flushes_;
}

int seek_renderer::end_of_streams() {
  std::lock_guard lock(mutex_);
  return end_of_streams_;
}

// Counts what was shown since the renderer was made, paused frames included; flushes and stops do
// not reset it. Returns false on timeout.
bool seek_renderer::wait_frames(int n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return static_cast<int>(shown_.size()) >= n; });
}

FILTER_STATE seek_renderer::upstream_state_at_pause() {
  std::lock_guard lock(mutex_);
  return upstream_at_pause_;
}

FILTER_STATE seek_renderer::upstream_state_at_stop() {
  std::lock_guard lock(mutex_);
  return upstream_at_stop_;
}

// ---- subtype_converter ----------------------------------------------------------------------

std::atomic<int> subtype_converter::created{0};

subtype_converter::subtype_converter(const GUID& from, const GUID& to) : from_(from), to_(to) { ++created; }

HRESULT subtype_converter::CheckInputType(const CMediaType* in) {
  return *in->Type() == MEDIATYPE_Video && *in->Subtype() == from_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT subtype_converter::CheckTransform(const CMediaType* in, const CMediaType* out) {
  return *in->Subtype() == from_ && *out->Subtype() == to_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers one type: the input's current type with the subtype replaced, so size and format details
// carry over. It needs the input's media type to be set.
HRESULT subtype_converter::GetMediaType(int position, CMediaType* type) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *type = m_pInput->CurrentMediaType();
  type->SetSubtype(&to_);
  return S_OK;
}

// ---- failing_filter ----------------------------------------------------------------------------

failing_filter::failing_filter(HRESULT failure)
    : CBaseFilter("failing filter", nullptr, &lock_, GUID_NULL), failure_(failure) {}

// Skips CBaseFilter::Pause, so the filter's own state does not change.
HRESULT failing_filter::Pause() { return failure_; }

HRESULT failing_filter::Stop() {
  // Counted even if the filter never left State_Stopped, so a test can tell whether the graph
  // called Stop after the failed Pause.
  ++stops;
  return CBaseFilter::Stop();
}

}  // namespace test_support
