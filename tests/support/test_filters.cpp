/*
 * Drives the framework's streaming with data a test can predict. The source numbers its frames
 * with the counter filled and derives each frame's bytes and times from that number; the transform
 * copies them on, and the sink logs what arrives, so a record can be traced back to its frame. The
 * sink and the event graph each guard their log with a mutex and wake waiting tests through a
 * condition variable. Chains are joined with connect, upstream to downstream, and then change
 * state through the helpers at the end, which work from the downstream end.
 */
#include "tests/support/test_filters.h"

#include <chrono>
#include <cstring>

namespace test_support {

CMediaType rgb24_video_type(LONG width, LONG height) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_RGB24);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->AvgTimePerFrame = frame_time;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = BI_RGB;
  // DIBSIZE pads each row to a multiple of 4 bytes: 8 pixels take 24 bytes, 5 pixels take 16
  // rather than 15.
  vih->bmiHeader.biSizeImage = DIBSIZE(vih->bmiHeader);
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  mt.SetTemporalCompression(FALSE);
  return mt;
}

CMediaType pcm_audio_type(DWORD rate, WORD channels) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.wBitsPerSample = 16;
  // Two bytes per channel: 22050 Hz stereo gives blocks of 4 bytes and 88200 bytes a second.
  wfx.nBlockAlign = static_cast<WORD>(channels * 2);
  wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
  AM_MEDIA_TYPE amt;
  CreateAudioMediaType(&wfx, &amt, TRUE);
  CMediaType mt(amt);
  // mt holds its own copy of the format block, so the one CreateAudioMediaType allocated in amt
  // has to be freed here.
  FreeMediaType(amt);
  return mt;
}

// ---- test_event_graph ---------------------------------------------------------------

HRESULT test_event_graph::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Both bases derive from IUnknown, so one has to be chosen; taking IFilterGraph every time keeps
  // the object's COM identity the same. No reference is added, as the count is a constant.
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph*>(this);
    return S_OK;
  }
  if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT test_event_graph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({code, param1, param2});
  }
  cv_.notify_all();
  return S_OK;
}

std::vector<test_event_graph::event> test_event_graph::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

int test_event_graph::count(LONG code) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& e : events_) n += e.code == code;
  return n;
}

bool test_event_graph::wait_for(LONG code, int n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  // Counts here instead of calling count(), which would lock mutex_ a second time on this thread.
  // Events sent before the call count too.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int c = 0;
    for (auto& e : events_) c += e.code == code;
    return c >= n;
  });
}

// ---- test_push_source ---------------------------------------------------------------

test_push_pin::test_push_pin(HRESULT* phr, test_push_source* filter)
    : CSourceStream("test push pin", phr, filter, u"Out"), source_(filter) {}

HRESULT test_push_pin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT test_push_pin::GetCapabilities(DWORD* caps) {
  *caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration | AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}
HRESULT test_push_pin::CheckCapabilities(DWORD* caps) {
  DWORD mine;
  GetCapabilities(&mine);
  DWORD asked = *caps;
  *caps &= mine;
  // The caller gets back the subset this pin has: S_OK when that is all it asked for, S_FALSE for
  // a part, E_FAIL for none. Asking for absolute and forward seeking leaves absolute and answers
  // S_FALSE.
  return *caps == asked ? S_OK : (*caps ? S_FALSE : E_FAIL);
}
HRESULT test_push_pin::IsFormatSupported(const GUID* format) {
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT test_push_pin::QueryPreferredFormat(GUID* format) {
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT test_push_pin::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }
HRESULT test_push_pin::IsUsingTimeFormat(const GUID* format) {
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT test_push_pin::SetTimeFormat(const GUID* format) {
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
HRESULT test_push_pin::GetDuration(LONGLONG* duration) {
  *duration = source_->count * frame_time;
  return S_OK;
}
HRESULT test_push_pin::GetStopPosition(LONGLONG* stop) {
  // A stop of 0 stands for the end of the stream, so the duration is reported in its place.
  LONGLONG s = source_->seek_stop;
  *stop = s ? s : source_->count * frame_time;
  return S_OK;
}
// This is the start of the next frame to be filled, not of the frame a renderer has reached.
HRESULT test_push_pin::GetCurrentPosition(LONGLONG* current) {
  *current = source_->filled.load() * frame_time;
  return S_OK;
}
HRESULT test_push_pin::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  // Only absolute positions are taken; with any other flag the stored value stays as it is, but
  // the call still counts as a seek.
  if (current && (current_flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
    source_->seek_start = *current;
    // Rounds up to the first frame that starts at or after the position: 500000 gives frame 2,
    // which starts at 800000, while 400000 gives exactly frame 1.
    source_->filled = static_cast<int>((*current + frame_time - 1) / frame_time);
  }
  if (stop && (stop_flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning)
    source_->seek_stop = *stop;
  ++source_->seeks;
  return S_OK;
}
HRESULT test_push_pin::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (current) GetCurrentPosition(current);
  if (stop) GetStopPosition(stop);
  return S_OK;
}
HRESULT test_push_pin::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  if (latest) GetDuration(latest);
  return S_OK;
}

HRESULT test_push_pin::GetMediaType(CMediaType* type) {
  *type = source_->type;
  return S_OK;
}

HRESULT test_push_pin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = source_->buffers;
  request->cbBuffer = source_->buffer_size ? source_->buffer_size : static_cast<LONG>(source_->type.GetSampleSize());
  // A type without a fixed sample size reports 0, and an allocator cannot work with empty buffers.
  if (request->cbBuffer <= 0) request->cbBuffer = 4096;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // Kept before the size is judged, so a test can see what was granted even when the connection
  // fails for it.
  source_->granted = actual;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT test_push_pin::OnThreadCreate() {
  // Runs on the streaming thread itself, so this id can be compared with the thread the sink notes
  // for each sample. The counter filled is not reset here: a second run goes on after the last
  // frame unless SetPositions moves it.
  source_->worker = std::this_thread::get_id();
  ++source_->thread_creates;
  return S_OK;
}

HRESULT test_push_pin::OnThreadDestroy() {
  ++source_->thread_destroys;
  return S_OK;
}

// Makes frame number filled. The order of the checks matters: a scripted failure wins over the end
// of the stream, so fail_at equal to count fails after the last frame. S_FALSE is how a
// CSourceStream is told that the stream has ended.
HRESULT test_push_pin::FillBuffer(IMediaSample* sample) {
  int n = source_->filled.load();
  if (n == source_->fail_at) return E_FAIL;
  if (n >= source_->count) return S_FALSE;
  LONGLONG stop_at = source_->seek_stop;
  // The stop is exclusive: with a stop of 800000, frames 0 and 1 are delivered, and frame 2, which
  // starts right there, is not.
  if (stop_at && n * frame_time >= stop_at) return S_FALSE;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  LONG size = sample->GetSize();
  // The whole buffer carries the low byte of the frame number, which the sink logs as first_byte.
  // It wraps, so frame 256 looks like frame 0.
  std::memset(data, n & 0xFF, static_cast<size_t>(size));
  sample->SetActualDataLength(size);
  // Times relative to the segment start, as every source delivers them.
  LONGLONG base = source_->seek_start;
  // After a seek to 500000 the first frame is number 2, stamped 300000 to 700000.
  REFERENCE_TIME start = n * frame_time - base, stop = (n + 1) * frame_time - base;
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(n == 0);
  // Advanced last, so a failed or ended call leaves the counter on the frame that was not
  // delivered.
  source_->filled = n + 1;
  return S_OK;
}

test_push_source::test_push_source(int count_, const CMediaType& type_, int fail_at_)
    : CSource("test push source", nullptr, GUID_NULL), count(count_), fail_at(fail_at_), type(type_) {
  HRESULT hr = S_OK;
  // The stream pin registers itself with its CSource, which deletes it, so there is no delete for
  // it here.
  pin_ = new test_push_pin(&hr, this);
}

// ---- test_sink -----------------------------------------------------------------------

test_sink_pin::test_sink_pin(test_sink* filter, HRESULT* phr)
    : CRenderedInputPin("test sink pin", filter, &filter->lock, phr, u"In"), sink_(filter) {}

HRESULT test_sink_pin::CheckMediaType(const CMediaType* type) {
  if (!sink_->accept) return S_OK;
  // S_FALSE is a success code: a caller has to compare with S_OK, as SUCCEEDED would take a
  // refusal for consent.
  return sink_->accept(*type) ? S_OK : S_FALSE;
}

HRESULT test_sink_pin::GetMediaType(int position, CMediaType* type) {
  if (position < 0) return E_INVALIDARG;
  // With no types offered, position 0 already ends the list, and the type has to come from the
  // other pin or the caller.
  if (position >= static_cast<int>(sink_->offered.size())) return VFW_S_NO_MORE_ITEMS;
  *type = sink_->offered[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT test_sink_pin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  sink_->record(sample);
  // The scripted answer is given after recording, so a sample shows up in the log even when the
  // test makes Receive fail.
  return sink_->receive_result;
}

HRESULT test_sink_pin::EndOfStream() {
  HRESULT hr = CRenderedInputPin::EndOfStream();
  // An end of stream the base class does not answer with S_OK is not counted; waiters are woken
  // all the same and check the count again.
  if (hr == S_OK) {
    std::lock_guard lock(sink_->mutex_);
    ++sink_->end_of_streams_;
  }
  sink_->cv_.notify_all();
  return hr;
}

HRESULT test_sink_pin::BeginFlush() {
  {
    // The block is lifted for good, so a test that wants to hold the stream after a flush must
    // call block_receive again. This comes before the base call so that the streaming thread is
    // let go first.
    std::lock_guard lock(sink_->mutex_);
    ++sink_->flushes_;
    sink_->blocked_ = false;  // a flush releases a held Receive
  }
  sink_->cv_.notify_all();
  return CRenderedInputPin::BeginFlush();
}

HRESULT test_sink_pin::EndFlush() { return CRenderedInputPin::EndFlush(); }

HRESULT test_sink_pin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  sink_->segment_start = start;
  return CRenderedInputPin::NewSegment(start, stop, rate);
}

HRESULT test_sink_pin::ReceiveCanBlock() { return sink_->can_block ? S_OK : S_FALSE; }

HRESULT test_sink_pin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (sink_->requirements.cBuffers == 0) return E_NOTIMPL;
  *props = sink_->requirements;
  return S_OK;
}

test_sink::test_sink() : CBaseFilter("test sink", nullptr, &lock, GUID_NULL) {
  HRESULT hr = S_OK;
  pin_ = new test_sink_pin(this, &hr);
}

// The filter owns its pin, so a pointer from pin() or GetPin is good only while the filter lives.
test_sink::~test_sink() { delete pin_; }

CBasePin* test_sink::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

void test_sink::record(IMediaSample* sample) {
  received r;
  r.time_result = sample->GetTime(&r.start, &r.stop);
  r.length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // An empty sample leaves first_byte at 0, the same value frame 0 carries; length tells the two
  // apart.
  if (data && r.length > 0) r.first_byte = data[0];
  r.sync_point = sample->IsSyncPoint() == S_OK;
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  r.preroll = sample->IsPreroll() == S_OK;
  r.thread = std::this_thread::get_id();
  std::unique_lock l(mutex_);
  samples_.push_back(r);
  cv_.notify_all();
  // The sample is already logged, so wait_samples returns while Receive is still held, and waiting
  // gives up the mutex so the test can read. Only release_receive or a flush ends the wait;
  // stopping does not, so let a held stream go before stopping its chain.
  cv_.wait(l, [&] { return !blocked_; });
}

std::vector<test_sink::received> test_sink::samples() {
  std::lock_guard l(mutex_);
  return samples_;
}

int test_sink::sample_count() {
  std::lock_guard l(mutex_);
  return static_cast<int>(samples_.size());
}

int test_sink::end_of_streams() {
  std::lock_guard l(mutex_);
  return end_of_streams_;
}

int test_sink::flushes() {
  std::lock_guard l(mutex_);
  return flushes_;
}

bool test_sink::wait_samples(int n, int timeout_ms) {
  std::unique_lock l(mutex_);
  // The log is never emptied, so n is the total since the sink was made, not the number of further
  // samples.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return static_cast<int>(samples_.size()) >= n; });
}

bool test_sink::wait_end_of_stream(int timeout_ms) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return end_of_streams_ > 0; });
}

void test_sink::block_receive() {
  std::lock_guard l(mutex_);
  blocked_ = true;
}

void test_sink::release_receive() {
  {
    std::lock_guard l(mutex_);
    blocked_ = false;
  }
  cv_.notify_all();
}

// ---- test_transform ----------------------------------------------------------------

test_transform::test_transform() : CTransformFilter("test transform", nullptr, GUID_NULL) {}

HRESULT test_transform::CheckInputType(const CMediaType* in) {
  return *in->Type() == accepted_major ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT test_transform::CheckTransform(const CMediaType* in, const CMediaType* out) {
  // Only major type and subtype are compared; a difference in the format block, such as the
  // picture size, passes.
  return *in->Type() == *out->Type() && *in->Subtype() == *out->Subtype() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT test_transform::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = 1;
  // Output buffers take the size of the input type's samples because Transform copies bytes
  // unchanged, so the input has to be connected first.
  request->cbBuffer = static_cast<LONG>(m_pInput->CurrentMediaType().GetSampleSize());
  if (request->cbBuffer <= 0) request->cbBuffer = 4096;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

HRESULT test_transform::GetMediaType(int position, CMediaType* type) {
  if (position < 0) return E_INVALIDARG;
  // The input's own type is the single proposal, and one that CheckTransform accepts.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *type = m_pInput->CurrentMediaType();
  return S_OK;
}

HRESULT test_transform::Transform(IMediaSample* in, IMediaSample* out) {
  // Every call takes a number, from 0 up, whether it succeeds or not, so result(n) refers to the
  // n-th input sample and not the n-th output.
  int n = transformed++;
  HRESULT hr = result ? result(n) : S_OK;
  // S_FALSE from here makes CTransformFilter drop the sample without an error, while a failure
  // code ends the streaming. Neither one touches the output buffer.
  if (hr != S_OK) return hr;
  BYTE *src = nullptr, *dst = nullptr;
  in->GetPointer(&src);
  out->GetPointer(&dst);
  LONG length = in->GetActualDataLength();
  // Checked before the copy, since an input sample can hold more than the output buffer was sized
  // for.
  if (length > out->GetSize()) return E_FAIL;
  std::memcpy(dst, src, static_cast<size_t>(length));
  out->SetActualDataLength(length);
  return S_OK;
}

HRESULT test_transform::StartStreaming() {
  ++starts;
  return S_OK;
}

HRESULT test_transform::StopStreaming() {
  ++stops;
  return S_OK;
}

// ---- helpers ---------------------------------------------------------------------------

IPin* first_pin(CBaseFilter* filter, PIN_DIRECTION direction) {
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    CBasePin* pin = filter->GetPin(i);
    PIN_DIRECTION d;
    // No reference is added to the pin returned, so callers must not release it.
    if (pin && SUCCEEDED(pin->QueryDirection(&d)) && d == direction) return pin;
  }
  return nullptr;
}

HRESULT connect(CBaseFilter* a, CBaseFilter* b, const AM_MEDIA_TYPE* type) {
  IPin* out = first_pin(a, PINDIR_OUTPUT);
  IPin* in = first_pin(b, PINDIR_INPUT);
  if (!out || !in) return E_FAIL;
  // A null type leaves the choice to the two pins' own negotiation.
  return out->Connect(in, type);
}

HRESULT pause_all(const std::vector<CBaseFilter*>& chain) {
  // Goes backwards: for source, transform, sink the sink is paused first, so every receiver is
  // ready before the source starts to push samples.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    HRESULT hr = (*it)->Pause();
    // Gives up at the first failure and leaves the filters further downstream paused; stop_all
    // brings them back.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT run_all(const std::vector<CBaseFilter*>& chain, REFERENCE_TIME start) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Every filter gets the same start time, so that all of them measure stream time from one
    // point.
    HRESULT hr = (*it)->Run(start);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT stop_all(const std::vector<CBaseFilter*>& chain) {
  HRESULT result = S_OK;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    HRESULT hr = (*it)->Stop();
    // Unlike the other two, this goes on after a failure, so one filter that cannot stop does not
    // leave the rest running. The first failure is the one reported.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

}  // namespace test_support
