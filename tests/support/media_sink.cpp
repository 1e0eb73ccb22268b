/*
 * Ends a test's media chain and logs what reaches it. The pin's streaming calls update the sink's
 * counters and lists under mutex_, beside the base class's own handling, and the observation
 * methods take the same mutex and return copies, so a test can read while a stream runs. cv_ links
 * the two sides: a new sample or an end of stream wakes the test's waits, while a flush, a stop or
 * a release wakes a Receive held in record. Where the framework's critical section and mutex_ are
 * both needed, the critical section is taken first.
 */
#include "tests/support/media_sink.h"

#include <chrono>

#include "tests/support/fixtures.h"

namespace test_support {

namespace {

// Checks the size before the cast, so a block too short for its declared format gives nullptr
// instead of a read past its end. The result points into mt's format block and must not outlive
// it.
const BITMAPINFOHEADER* picture_header(const CMediaType& mt) {
  if (!mt.pbFormat) return nullptr;
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return nullptr;
}

}  // namespace

media_sink_pin::media_sink_pin(media_sink* sink, HRESULT* phr)
    : CRenderedInputPin("media sink input", sink, &sink->lock, phr, u"In"), sink_(sink) {}

HRESULT media_sink_pin::CheckMediaType(const CMediaType* type) {
  if (!type) return E_POINTER;
  // A test's accept function replaces all the checks below, the major type included.
  if (sink_->accept) return sink_->accept(*type) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  if (type->majortype != sink_->major_) return VFW_E_TYPE_NOT_ACCEPTED;
  if (sink_->major_ == MEDIATYPE_Video) {
    const BITMAPINFOHEADER* h = picture_header(*type);
    if (!h || (h->biBitCount != 24 && h->biBitCount != 32)) return VFW_E_TYPE_NOT_ACCEPTED;
  } else if (type->formattype != FORMAT_WaveFormatEx || type->cbFormat < sizeof(WAVEFORMATEX)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT media_sink_pin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) {
  {
    CAutoLock lock(m_pLock);
    if (IsConnected()) {
      // Once connected, only the pin already at the other end may propose a type, and it has to
      // bring one.
      if (connector != GetConnected() || !pmt) return VFW_E_ALREADY_CONNECTED;
      if (!sink_->accept_new_types || CheckMediaType(as_media_type(pmt)) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
      SetMediaType(as_media_type(pmt));
      // Counts accepted changes only; the first connection goes through the base class below and
      // adds nothing.
      std::lock_guard guard(sink_->mutex_);
      ++sink_->type_changes_;
      return S_OK;
    }
  }
  return CRenderedInputPin::ReceiveConnection(connector, pmt);
}

HRESULT media_sink_pin::Receive(IMediaSample* sample) {
  HRESULT hr = CRenderedInputPin::Receive(sample);
  // Any answer but S_OK, S_FALSE during a flush for example, means the sample was not taken, so it
  // stays out of the log.
  if (hr != S_OK) return hr;
  sink_->record(sample);
  return S_OK;
}

HRESULT media_sink_pin::EndOfStream() {
  HRESULT hr = CRenderedInputPin::EndOfStream();
  {
    std::lock_guard lock(sink_->mutex_);
    ++sink_->end_of_streams_;
  }
  sink_->cv_.notify_all();
  return hr;
}

HRESULT media_sink_pin::BeginFlush() {
  {
    // flushing_ is set and announced before the base class flushes, so that a Receive held in
    // record lets go of the streaming thread first.
    std::lock_guard lock(sink_->mutex_);
    ++sink_->flushes_;
    sink_->flushing_ = true;
  }
  sink_->cv_.notify_all();
  return CRenderedInputPin::BeginFlush();
}

HRESULT media_sink_pin::EndFlush() {
  {
    std::lock_guard lock(sink_->mutex_);
    // blocked_ is untouched by a flush, so a sink still blocked holds Receive again from here on.
    sink_->flushing_ = false;
  }
  return CRenderedInputPin::EndFlush();
}

HRESULT media_sink_pin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    std::lock_guard lock(sink_->mutex_);
    sink_->segments_.push_back(start);
  }
  return CRenderedInputPin::NewSegment(start, stop, rate);
}

media_sink::media_sink(const GUID& major) : CBaseFilter("media sink", nullptr, &lock, GUID_NULL), major_(major) {
  HRESULT hr = S_OK;
  pin_ = new media_sink_pin(this, &hr);
  // The pass-through forwards seeking through pin_, so the pin must exist by now; for the same
  // reason the destructor releases it before deleting the pin.
  CreatePosPassThru(GetOwner(), TRUE, pin_, &position_);
}

media_sink::~media_sink() {
  if (position_) position_->Release();
  delete pin_;
}

HRESULT media_sink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && position_)
    return position_->QueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* media_sink::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

HRESULT media_sink::Stop() {
  {
    // Set before the base class stops, so that a held Receive returns. stopped_ starts out true,
    // so block_receive holds nothing until Pause has run.
    std::lock_guard guard(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
  return CBaseFilter::Stop();
}

HRESULT media_sink::Pause() {
  {
    std::lock_guard guard(mutex_);
    stopped_ = false;
  }
  return CBaseFilter::Pause();
}

void media_sink::record(IMediaSample* sample) {
  sample_record r;
  r.time_result = sample->GetTime(&r.start, &r.stop);
  r.length = sample->GetActualDataLength();
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  r.sync_point = sample->IsSyncPoint() == S_OK;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const CMediaType& mt = pin_->CurrentMediaType();
  if (major_ == MEDIATYPE_Video) {
    if (const BITMAPINFOHEADER* h = picture_header(mt)) {
      r.width = h->biWidth;
      // A negative height marks a top-down picture: -480 is recorded as 480, and the sign reaches
      // read_frame_number as its last argument.
      r.height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
      const int stride = static_cast<int>(DIBWIDTHBYTES(*h));
      // Less than a whole picture is not read and frame_number stays -1. An 8 x 4 RGB24 picture
      // has 24-byte rows and needs 96 bytes.
      if (data && r.length >= stride * r.height)
        r.frame_number = read_frame_number(data, r.width, r.height, stride, h->biBitCount / 8, h->biHeight > 0);
    }
  } else if (mt.pbFormat) {
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    if (wfx->nBlockAlign) r.audio_frames = r.length / wfx->nBlockAlign;
  }
  std::unique_lock lock(mutex_);
  // The sample is logged before the wait, so a test that blocked the sink can use wait_samples to
  // learn that Receive is being held.
  samples_.push_back(r);
  if (keep_payloads && data && r.length > 0) payloads_.emplace_back(data, data + r.length);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !blocked_ || flushing_ || stopped_; });
}

std::vector<media_sink::sample_record> media_sink::samples() {
  std::lock_guard lock(mutex_);
  return samples_;
}
int media_sink::sample_count() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(samples_.size());
}
int64_t media_sink::audio_frames() {
  std::lock_guard lock(mutex_);
  int64_t n = 0;
  for (const auto& s : samples_) n += s.audio_frames;
  return n;
}
int media_sink::end_of_streams() {
  std::lock_guard lock(mutex_);
  return end_of_streams_;
}
int media_sink::flushes() {
  std::lock_guard lock(mutex_);
  return flushes_;
}
int media_sink::type_changes() {
  std::lock_guard lock(mutex_);
  return type_changes_;
}
std::vector<std::vector<uint8_t>> media_sink::payloads() {
  std::lock_guard lock(mutex_);
  return payloads_;
}
std::vector<REFERENCE_TIME> media_sink::segments() {
  std::lock_guard lock(mutex_);
  return segments_;
}
bool media_sink::wait_samples(int n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return static_cast<int>(samples_.size()) >= n; });
}
bool media_sink::wait_end_of_stream(int timeout_ms) {
  std::unique_lock lock(mutex_);
  // An end of stream that came earlier satisfies this at once; call clear() first to wait for the
  // next one.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return end_of_streams_ > 0; });
}
// Empties the log only: a blocked sink stays blocked, and a flush or stop in progress stays in
// force.
void media_sink::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
  payloads_.clear();
  segments_.clear();
  end_of_streams_ = flushes_ = type_changes_ = 0;
}
void media_sink::block_receive() {
  std::lock_guard lock(mutex_);
  blocked_ = true;
}
void media_sink::release_receive() {
  {
    std::lock_guard lock(mutex_);
    blocked_ = false;
  }
  cv_.notify_all();
}

}  // namespace test_support
