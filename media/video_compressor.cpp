#include "media/video_compressor.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "foundation/yuv_convert.h"
#include "foundation/work_pool.h"

namespace media {

namespace {

const compressor_info kCompressors[] = {
    {compressor_kind::xvid, u"XviD encoder", guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F10"),
     MAKEFOURCC('X', 'V', 'I', 'D')},
    {compressor_kind::ffmpeg_mpeg4, u"FFmpeg MPEG-4 encoder", guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F11"),
     MAKEFOURCC('D', 'X', '5', '0')},
    {compressor_kind::ffmpeg_mjpeg, u"FFmpeg Motion JPEG encoder",
     guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F12"), MAKEFOURCC('M', 'J', 'P', 'G')},
};

std::mutex& dialog_mutex() {
  static std::mutex m;
  return m;
}
compressor_dialog& installed_dialog() {
  static compressor_dialog dialog;
  return dialog;
}

std::unique_ptr<video_encoder> make_encoder(compressor_kind kind) {
  switch (kind) {
    case compressor_kind::xvid:
      return make_xvid_encoder();
    case compressor_kind::ffmpeg_mpeg4:
      return make_ffmpeg_encoder("mpeg4");
    case compressor_kind::ffmpeg_mjpeg:
      return make_ffmpeg_encoder("mjpeg");
  }
  return nullptr;
}

// Room for the largest frame an encoder can make of a picture: more than
// the raw picture, for the headers of a frame that does not compress.
LONG frame_capacity(int width, int height) { return width * height * 3 + 65536; }

// Copies a UTF-16 text into a caller's buffer of *bytes bytes (or reports the size needed).
void give_text(const char16_t* text, LPWSTR buffer, int* bytes) {
  if (!bytes) return;
  const size_t length = std::char_traits<char16_t>::length(text);
  const int needed = static_cast<int>((length + 1) * sizeof(char16_t));
  if (buffer && *bytes > 0) {
    const size_t room = static_cast<size_t>(*bytes) / sizeof(char16_t);
    const size_t n = std::min(length, room - 1);
    std::copy(text, text + n, buffer);
    buffer[n] = 0;
  }
  *bytes = needed;
}

}  // namespace

const compressor_info* compressor_table(size_t* count) {
  if (count) *count = std::size(kCompressors);
  return kCompressors;
}

const compressor_info& compressor_of(compressor_kind kind) {
  for (const compressor_info& c : kCompressors)
    if (c.kind == kind) return c;
  return kCompressors[0];
}

GUID fourcc_subtype(DWORD fourcc) {
  GUID g = MEDIASUBTYPE_PCM;  // the FOURCC base {xxxxxxxx-0000-0010-8000-00AA00389B71}
  g.Data1 = fourcc;
  return g;
}

compressor_dialog set_compressor_dialog(compressor_dialog dialog) {
  std::lock_guard lock(dialog_mutex());
  return std::exchange(installed_dialog(), std::move(dialog));
}

// ---- Output pin --------------------------------------------------------------

video_compressor_output_pin::video_compressor_output_pin(video_compressor* filter, HRESULT* phr)
    : CTransformOutputPin(NAME("Video compressor output"), filter, phr, u"XForm Out"), compressor_(filter) {}

HRESULT video_compressor_output_pin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMVideoCompression) return GetInterface(static_cast<IAMVideoCompression*>(this), ppv);
  return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT video_compressor_output_pin::put_KeyFrameRate(LONG KeyFrameRate) {
  if (KeyFrameRate < 0) return E_INVALIDARG;
  compressor_settings s = compressor_->settings();
  s.key_interval = KeyFrameRate == 0 ? compressor_settings{}.key_interval : static_cast<uint32_t>(KeyFrameRate);
  compressor_->set_settings(s);
  return S_OK;
}
HRESULT video_compressor_output_pin::get_KeyFrameRate(LONG* pKeyFrameRate) {
  if (!pKeyFrameRate) return E_POINTER;
  *pKeyFrameRate = static_cast<LONG>(compressor_->settings().key_interval);
  return S_OK;
}
HRESULT video_compressor_output_pin::put_PFramesPerKeyFrame(LONG) { return E_NOTIMPL; }
HRESULT video_compressor_output_pin::get_PFramesPerKeyFrame(LONG*) { return E_NOTIMPL; }

// Quality 0..1 maps onto the fixed quantizer, 31 (worst) to 1 (best).
HRESULT video_compressor_output_pin::put_Quality(double Quality) {
  if (Quality < 0) return S_OK;  // negative: the default
  if (Quality > 1) return E_INVALIDARG;
  compressor_settings s = compressor_->settings();
  s.quantizer = static_cast<uint32_t>(31 - Quality * 30 + 0.5);
  compressor_->set_settings(s);
  return S_OK;
}
HRESULT video_compressor_output_pin::get_Quality(double* pQuality) {
  if (!pQuality) return E_POINTER;
  *pQuality = (31.0 - compressor_->settings().quantizer) / 30.0;
  return S_OK;
}
HRESULT video_compressor_output_pin::put_WindowSize(DWORDLONG) { return E_NOTIMPL; }
HRESULT video_compressor_output_pin::get_WindowSize(DWORDLONG*) { return E_NOTIMPL; }

HRESULT video_compressor_output_pin::GetInfo(LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription,
                                             int* pcbDescription, LONG* pDefaultKeyFrameRate,
                                             LONG* pDefaultPFramesPerKey, double* pDefaultQuality,
                                             LONG* pCapabilities) {
  give_text(u"1.0", pszVersion, pcbVersion);
  give_text(compressor_->info().friendly_name, pszDescription, pcbDescription);
  const compressor_settings defaults;
  if (pDefaultKeyFrameRate) *pDefaultKeyFrameRate = static_cast<LONG>(defaults.key_interval);
  if (pDefaultPFramesPerKey) *pDefaultPFramesPerKey = static_cast<LONG>(defaults.key_interval) - 1;
  if (pDefaultQuality) *pDefaultQuality = (31.0 - defaults.quantizer) / 30.0;
  if (pCapabilities)
    *pCapabilities = CompressionCaps_CanQuality | CompressionCaps_CanCrunch | CompressionCaps_CanKeyFrame;
  return S_OK;
}
HRESULT video_compressor_output_pin::OverrideKeyFrame(LONG) { return E_NOTIMPL; }
HRESULT video_compressor_output_pin::OverrideFrameSize(LONG, LONG) { return E_NOTIMPL; }

// ---- Input pin ---------------------------------------------------------------

video_compressor_input_pin::video_compressor_input_pin(video_compressor* filter, HRESULT* phr)
    : CTransformInputPin(NAME("Video compressor input"), filter, phr, u"XForm In"), compressor_(filter) {}

HRESULT video_compressor_input_pin::Receive(IMediaSample* pSample) {
  const HRESULT kept = compressor_->kept_result();
  if (kept != S_OK) return kept;
  return CTransformInputPin::Receive(pSample);
}

// ---- Filter ------------------------------------------------------------------

video_compressor::video_compressor(compressor_kind kind, HRESULT* phr)
    : video_compressor(
          kind, [kind] { return make_encoder(kind); }, phr, 0) {}

video_compressor::video_compressor(compressor_kind kind, video_encoder_factory make_encoder, HRESULT* phr, int workers)
    : CTransformFilter(NAME("Video compressor"), nullptr, compressor_of(kind).clsid),
      info_(compressor_of(kind)),
      make_encoder_(std::move(make_encoder)),
      workers_wanted_(workers) {
  if (phr) *phr = S_OK;
}

video_compressor::~video_compressor() { end_thread(); }

HRESULT video_compressor::create(compressor_kind kind, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  HRESULT hr = S_OK;
  auto* compressor = new video_compressor(kind, &hr);
  if (FAILED(hr)) {
    delete compressor;
    *filter = nullptr;
    return hr;
  }
  *filter = compressor;
  compressor->AddRef();
  return S_OK;
}

HRESULT video_compressor::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAMVfwCompressDialogs) return GetInterface(static_cast<IAMVfwCompressDialogs*>(this), ppv);
  if (riid == IID_IExactFrameRate) return GetInterface(static_cast<IExactFrameRate*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT video_compressor::GetExactFrameRate(LONG* numerator, LONG* denominator) {
  if (!numerator || !denominator) return E_POINTER;
  std::lock_guard lock(settings_mutex_);
  *numerator = exact_rate_.num;
  *denominator = exact_rate_.den;
  return exact_rate_.known() ? S_OK : S_FALSE;
}

HRESULT video_compressor::SetExactFrameRate(LONG numerator, LONG denominator) {
  if (numerator <= 0 || denominator <= 0) return E_INVALIDARG;
  std::lock_guard lock(settings_mutex_);
  exact_rate_ = frame_rate::reduced(numerator, denominator);
  return S_OK;
}

C_frame_rate video_compressor::encoding_rate(C_frame_rate exact, REFERENCE_TIME frame_time) {
  if (frame_time <= 0) return {};
  // A duration within a unit of the exact rate's (the rounding) is that rate.
  const bool agrees = exact.known() && std::llabs(frame_rate::frame_duration(exact) - frame_time) <= 1;
  const int64_t num = agrees ? exact.num : UNITS;
  const int64_t den = agrees ? exact.den : frame_time;
  constexpr int64_t kLargestTerm = 65535;
  AVRational r{};
  av_reduce(&r.num, &r.den, num, den, kLargestTerm);
  return frame_rate::reduced(r.num, r.den);
}

CBasePin* video_compressor::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new video_compressor_input_pin(this, &hr);
    m_pOutput = new video_compressor_output_pin(this, &hr);
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

bool video_compressor::parse_input(const CMediaType& type, input_picture& picture) {
  const bool i420 = type.subtype == MEDIASUBTYPE_I420;
  if (type.majortype != MEDIATYPE_Video || (type.subtype != MEDIASUBTYPE_RGB24 && !i420) || !type.pbFormat)
    return false;
  const BITMAPINFOHEADER* h;
  REFERENCE_TIME frame;
  DWORD bitrate;
  if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    h = &v->bmiHeader;
    frame = v->AvgTimePerFrame;
    bitrate = v->dwBitRate;
  } else if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
    h = &v->bmiHeader;
    frame = v->AvgTimePerFrame;
    bitrate = v->dwBitRate;
  } else {
    return false;
  }
  // Bottom-up 24-bit pictures or top-down I420 ones, of a size the encoders
  // take (whole macroblock pairs of chroma).
  const bool layout_ok = i420 ? h->biBitCount == 12 && h->biCompression == MAKEFOURCC('I', '4', '2', '0')
                              : h->biBitCount == 24 && h->biCompression == BI_RGB;
  if (!layout_ok || h->biHeight <= 0 || h->biWidth < 16 || h->biHeight < 16 || h->biWidth > 4096 ||
      h->biHeight > 4096 || (h->biWidth & 1) || (h->biHeight & 1))
    return false;
  picture.width = h->biWidth;
  picture.height = h->biHeight;
  picture.i420 = i420;
  picture.stride = i420 ? h->biWidth : static_cast<int>(DIBWIDTHBYTES(*h));
  picture.frame_time = frame;
  picture.bitrate = bitrate;
  return true;
}

HRESULT video_compressor::CheckInputType(const CMediaType* mtIn) {
  input_picture p;
  return mtIn && parse_input(*mtIn, p) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT video_compressor::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  input_picture in;
  if (!m_pInput || !parse_input(m_pInput->CurrentMediaType(), in)) return E_UNEXPECTED;
  VIDEOINFOHEADER v{};
  v.rcSource = v.rcTarget = RECT{0, 0, in.width, in.height};
  v.dwBitRate = in.bitrate;
  v.AvgTimePerFrame = in.frame_time;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = in.width;
  v.bmiHeader.biHeight = in.height;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 24;
  v.bmiHeader.biCompression = info_.fourcc;
  v.bmiHeader.biSizeImage = static_cast<DWORD>(in.width * in.height * 3);
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Video);
  const GUID subtype = fourcc_subtype(info_.fourcc);
  pMediaType->SetSubtype(&subtype);
  pMediaType->SetFormatType(&FORMAT_VideoInfo);
  pMediaType->SetVariableSize();
  pMediaType->SetTemporalCompression(info_.kind != compressor_kind::ffmpeg_mjpeg);
  return pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof(v)) ? S_OK : E_OUTOFMEMORY;
}

HRESULT video_compressor::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  input_picture in;
  if (!mtIn || !mtOut || !parse_input(*mtIn, in)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->majortype != MEDIATYPE_Video || mtOut->subtype != fourcc_subtype(info_.fourcc) ||
      mtOut->formattype != FORMAT_VideoInfo || mtOut->cbFormat < sizeof(VIDEOINFOHEADER))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mtOut->pbFormat);
  if (v->bmiHeader.biWidth != in.width || v->bmiHeader.biHeight != in.height ||
      v->bmiHeader.biCompression != info_.fourcc)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT video_compressor::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (!pAllocator || !pprop) return E_POINTER;
  input_picture in;
  if (!parse_input(m_pInput->CurrentMediaType(), in)) return E_UNEXPECTED;
  ALLOCATOR_PROPERTIES want = *pprop, got{};
  want.cBuffers = std::max<LONG>(want.cBuffers, 1);
  want.cbBuffer = std::max(want.cbBuffer, frame_capacity(in.width, in.height));
  want.cbAlign = std::max<LONG>(want.cbAlign, 1);
  HRESULT hr = pAllocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer >= frame_capacity(in.width, in.height) ? S_OK : E_FAIL;
}

uint32_t video_compressor::chunk_frames(uint32_t key_interval) {
  const uint32_t interval = std::max<uint32_t>(1, key_interval);
  if (interval >= kChunkFrames) return kChunkFrames;
  return interval * (kChunkFrames / interval);
}

int video_compressor::automatic_workers() {
  return static_cast<int>(std::clamp<unsigned>(C_work_pool::usable_cores() / 3, 1, 4));
}

HRESULT video_compressor::StartStreaming() {
  end_thread();
  input_picture in;
  if (!parse_input(m_pInput->CurrentMediaType(), in)) return E_UNEXPECTED;
  encoder_config config;
  config.width = in.width;
  config.height = in.height;
  config.i420_input = in.i420;
  C_frame_rate exact;
  {
    std::lock_guard lock(settings_mutex_);
    exact = exact_rate_;
  }
  if (const C_frame_rate rate = encoding_rate(exact, in.frame_time); rate.known()) {
    config.fps_num = rate.num;
    config.fps_den = rate.den;
  }
  config.bitrate = static_cast<int>(std::min<DWORD>(in.bitrate, 0x7fffffff));
  config.settings = settings();
  encoder_ = make_encoder_ ? make_encoder_() : nullptr;
  if (!encoder_ || !encoder_->open(config)) {
    encoder_.reset();
    return E_FAIL;
  }
  config_ = config;
  first_closed_ = false;
  picture_ = in;
  chunk_frames_ = chunk_frames(config.settings.key_interval);
  // An I420 picture is staged as it comes.
  staged_size_ = in.i420 ? i420_picture_size(in.width, in.height) : encoder_->staged_size(in.stride, in.height);
  const int workers = workers_wanted_ > 0 ? workers_wanted_ : (config.settings.several_cores ? automatic_workers() : 1);
  size_t buffers = kQueuedPictures;
  if (workers > 1) {
    // Enough for the chunks in work to run ahead of the slowest, within the budget.
    buffers = std::min<size_t>(static_cast<size_t>(workers) * chunk_frames_,
                               kPictureBudget / std::max<size_t>(staged_size_, 1));
    buffers = std::max<size_t>(buffers, kQueuedPictures);
  }
  // The buffers' memory is taken when a picture first needs it.
  slots_ = std::vector<picture_slot>(buffers);
  {
    std::lock_guard lock(queue_mutex_);
    queue_.assign(buffers + kOtherItems, queued{});
    queue_head_ = queue_count_ = 0;
    chunks_.clear();
    next_chunk_ = 0;
    working_ = quit_ = flushing_ = failed_ = false;
    kept_ = S_OK;
    running_ = true;
  }
  thread_ = std::thread([this] { encode_loop(); });
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  return S_OK;
}

HRESULT video_compressor::StopStreaming() {
  end_thread();
  if (encoder_ && !first_closed_) encoder_->close();
  encoder_.reset();
  return S_OK;
}

HRESULT video_compressor::Stop() {
  CAutoLock lock(&m_csFilter);
  {
    // A Receive waiting for a buffer holds the receive lock that the base's Stop takes.
    std::lock_guard queue_lock(queue_mutex_);
    quit_ = true;
  }
  queue_changed_.notify_all();
  return CTransformFilter::Stop();
}

void video_compressor::end_thread() {
  {
    std::lock_guard lock(queue_mutex_);
    quit_ = true;
    running_ = false;
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  std::lock_guard lock(queue_mutex_);
  queue_head_ = queue_count_ = 0;
  for (picture_slot& slot : slots_) slot.used = slot.encoding = slot.done = slot.dropped = false;
  chunks_.clear();
  working_ = false;
  // A stopped filter answers as the base does, not with the last run's result.
  kept_ = S_OK;
  failed_ = false;
}

HRESULT video_compressor::kept_result() {
  std::lock_guard lock(queue_mutex_);
  return kept_;
}

void video_compressor::push_locked(const queued& item) {
  queue_[(queue_head_ + queue_count_) % queue_.size()] = item;
  ++queue_count_;
  const bool open = !chunks_.empty() && !chunks_.back().closed;
  if (item.kind != queued::what::picture) {
    if (open) chunks_.back().closed = true;
    return;
  }
  if (!open) {
    chunk c;
    c.id = next_chunk_++;
    c.slots.reserve(chunk_frames_);
    chunks_.push_back(std::move(c));
  }
  chunk& c = chunks_.back();
  c.slots.push_back(item.slot);
  if (c.slots.size() >= chunk_frames_) c.closed = true;
}

void video_compressor::drop_slot_locked(int slot) {
  picture_slot& p = slots_[slot];
  if (p.encoding) {
    p.dropped = true;
  } else {
    p.used = p.done = p.dropped = false;
  }
}

bool video_compressor::enqueue(const queued& item, HRESULT& hr) {
  std::unique_lock lock(queue_mutex_);
  if (!running_) return false;
  // Only pictures wait for the encoder; after a failure the thread drops what comes quickly.
  queue_changed_.wait(lock, [&] { return quit_ || flushing_ || queue_count_ < static_cast<int>(queue_.size()); });
  if (quit_) {
    hr = VFW_E_WRONG_STATE;
  } else if (flushing_) {
    hr = S_FALSE;
  } else {
    push_locked(item);
    hr = S_OK;
  }
  lock.unlock();
  queue_changed_.notify_all();
  return true;
}

HRESULT video_compressor::Receive(IMediaSample* pSample) {
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

  queued item;
  item.flags = props->dwSampleFlags;
  item.start = props->tStart;
  item.stop = props->tStop;
  item.media_time = pSample->GetMediaTime(&item.media_start, &item.media_stop) == S_OK;

  BYTE* in = nullptr;
  if (!thread_.joinable() || FAILED(pSample->GetPointer(&in)) || !in) {
    // Nothing to encode: a stream error, reported after the pictures before it.
    const HRESULT hr = thread_.joinable() ? E_POINTER : E_UNEXPECTED;
    static_cast<video_compressor_input_pin*>(m_pInput)->stream_failed();
    queued failure;
    failure.kind = queued::what::failure;
    failure.hr = hr;
    HRESULT queued_hr = S_OK;
    if (!enqueue(failure, queued_hr)) {
      NotifyEvent(EC_ERRORABORT, hr, 0);
      m_pOutput->DeliverEndOfStream();
    }
    return hr;
  }

  uint64_t flushes = 0;
  {
    std::unique_lock lock(queue_mutex_);
    auto free_slot = [&] {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].used) return static_cast<int>(i);
      return -1;
    };
    const int room = static_cast<int>(queue_.size());
    queue_changed_.wait(
        lock, [&] { return quit_ || flushing_ || kept_ != S_OK || (free_slot() >= 0 && queue_count_ < room); });
    if (quit_) return VFW_E_WRONG_STATE;
    if (flushing_) return S_FALSE;
    if (kept_ != S_OK) return kept_;
    item.slot = free_slot();
    slots_[item.slot].used = true;
    slots_[item.slot].done = false;
    flushes = flushes_;
  }
  // Staged outside the lock: the buffer is this call's until it is queued.
  const size_t image = picture_.i420 ? i420_picture_size(picture_.width, picture_.height)
                                     : static_cast<size_t>(picture_.stride) * picture_.height;
  const size_t have = std::min(image, static_cast<size_t>(std::max<LONG>(0, pSample->GetActualDataLength())));
  const uint8_t* dib = in;
  if (have < image) {  // a short sample: the rest black
    short_picture_.assign(in, in + have);
    if (picture_.i420) {
      // Black is luma 16 with neutral chroma.
      const size_t luma = static_cast<size_t>(picture_.width) * picture_.height;
      short_picture_.resize(std::max(have, luma), 16);
      short_picture_.resize(image, 128);
    } else {
      short_picture_.resize(image, 0);
    }
    dib = short_picture_.data();
  }
  std::vector<uint8_t>& staged = slots_[item.slot].picture;
  if (staged.size() != staged_size_) staged.resize(staged_size_);
  if (picture_.i420)
    std::memcpy(staged.data(), dib, staged_size_);
  else
    encoder_->stage(dib, picture_.stride, picture_.height, staged.data());
  {
    std::unique_lock lock(queue_mutex_);
    // Room was there when the buffer was taken; a segment queued from another thread meanwhile could have used it.
    const int room = static_cast<int>(queue_.size());
    queue_changed_.wait(lock, [&] { return quit_ || flushing_ || flushes != flushes_ || queue_count_ < room; });
    if (quit_ || flushing_ || flushes != flushes_) {
      slots_[item.slot].used = false;
      lock.unlock();
      queue_changed_.notify_all();
      return quit_ ? VFW_E_WRONG_STATE : S_FALSE;
    }
    push_locked(item);
  }
  queue_changed_.notify_all();
  return S_OK;
}

HRESULT video_compressor::EndOfStream() {
  queued item;
  item.kind = queued::what::end;
  HRESULT hr = S_OK;
  return enqueue(item, hr) ? hr : CTransformFilter::EndOfStream();
}

HRESULT video_compressor::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  queued item;
  item.kind = queued::what::segment;
  item.start = tStart;
  item.stop = tStop;
  item.rate = dRate;
  HRESULT hr = S_OK;
  return enqueue(item, hr) ? S_OK : CTransformFilter::NewSegment(tStart, tStop, dRate);
}

HRESULT video_compressor::BeginFlush() {
  {
    std::lock_guard lock(queue_mutex_);
    flushing_ = true;
    ++flushes_;
    for (int i = 0; i < queue_count_; ++i) {
      const queued& q = queue_[(queue_head_ + i) % queue_.size()];
      if (q.kind == queued::what::picture) drop_slot_locked(q.slot);
    }
    queue_head_ = queue_count_ = 0;
    // What has not been started is not encoded; after the flush a new chunk begins.
    for (chunk& c : chunks_) {
      c.slots.resize(c.next);
      c.closed = true;
    }
  }
  queue_changed_.notify_all();
  return CTransformFilter::BeginFlush();
}

HRESULT video_compressor::EndFlush() {
  {
    std::unique_lock lock(queue_mutex_);
    // What the threads took before the flush must not reach downstream
    // after it, nor be encoded after it.
    queue_changed_.wait(lock, [&] {
      return !working_ && std::none_of(slots_.begin(), slots_.end(), [](const picture_slot& p) { return p.encoding; });
    });
    flushing_ = false;
    failed_ = false;
    kept_ = S_OK;
  }
  queue_changed_.notify_all();
  return CTransformFilter::EndFlush();
}

void video_compressor::encode_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [&] { return quit_ || queue_count_ > 0; });
    if (quit_) break;
    const queued item = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % static_cast<int>(queue_.size());
    --queue_count_;
    working_ = true;
    lock.unlock();
    queue_changed_.notify_all();  // room in the queue
    lock.lock();

    if (item.kind == queued::what::picture) {
      // Its worker may still be on it; a flush or a stop ends the wait.
      const uint64_t flushes = flushes_;
      queue_changed_.wait(lock, [&] { return quit_ || flushes != flushes_ || slots_[item.slot].done; });
      const bool deliver = !quit_ && flushes == flushes_ && !failed_;
      lock.unlock();
      if (deliver) deliver_picture(item);
      lock.lock();
      drop_slot_locked(item.slot);
    } else {
      const bool failed = failed_;
      lock.unlock();
      switch (item.kind) {
        case queued::what::segment:
          if (!failed) m_pOutput->DeliverNewSegment(item.start, item.stop, item.rate);
          break;
        case queued::what::end:
          if (!failed) m_pOutput->DeliverEndOfStream();
          break;
        case queued::what::failure:
          if (!failed) fail_stream(item.hr);
          break;
        case queued::what::picture:
          break;
      }
      lock.lock();
    }
    working_ = false;
    queue_changed_.notify_all();  // a free picture buffer; EndFlush waits for this
  }
  working_ = false;
  queue_changed_.notify_all();
}

void video_compressor::worker_loop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    // The first chunk nobody has taken yet.
    auto unclaimed = [&]() -> chunk* {
      for (chunk& c : chunks_)
        if (!c.claimed) return &c;
      return nullptr;
    };
    queue_changed_.wait(lock, [&] { return quit_ || unclaimed(); });
    if (quit_) break;
    chunk* mine = unclaimed();
    mine->claimed = true;
    const uint64_t id = mine->id;
    auto find = [&]() -> chunk& { return chunks_[static_cast<size_t>(id - chunks_.front().id)]; };

    // A fresh instance for every chunk, so that each starts with a key
    // frame and its bytes do not depend on the chunks before it; the
    // first chunk's is the one opened (and still fresh) at the start.
    std::unique_ptr<video_encoder> own;
    video_encoder* encoder = encoder_.get();
    bool opened = true;
    if (id != 0) {
      lock.unlock();
      own = make_encoder_ ? make_encoder_() : nullptr;
      opened = own && own->open(config_);
      encoder = own.get();
      lock.lock();
    }
    for (;;) {
      queue_changed_.wait(lock, [&] {
        const chunk& c = find();
        return quit_ || c.next < c.slots.size() || c.closed;
      });
      if (quit_) break;
      chunk& c = find();
      if (c.next >= c.slots.size()) break;  // closed and all encoded
      const int index = c.slots[c.next++];
      picture_slot& slot = slots_[index];
      slot.encoding = true;
      lock.unlock();
      bool key = false;
      const bool ok = opened && encoder->encode_staged(slot.picture.data(), picture_.stride, slot.frame, key);
      lock.lock();
      slot.encoding = false;
      slot.ok = ok;
      slot.key = key;
      slot.done = true;
      if (slot.dropped) slot.used = slot.done = slot.dropped = false;
      queue_changed_.notify_all();
    }
    if (quit_) {
      // Stopped inside a chunk: its own instance is closed as a finished one is
      // (the first chunk's is StopStreaming's to close).
      if (own) {
        lock.unlock();
        own->close();
        lock.lock();
      }
      break;
    }
    find().finished = true;
    while (!chunks_.empty() && chunks_.front().finished) chunks_.pop_front();
    lock.unlock();
    if (own) {
      own->close();
      own.reset();
    } else {
      // Done with the first chunk: its instance's memory goes (staging,
      // which Receive still does with it, needs only what open set).
      encoder_->close();
      first_closed_ = true;
    }
    lock.lock();
  }
}

void video_compressor::deliver_picture(const queued& item) {
  {
    std::lock_guard lock(queue_mutex_);
    if (flushing_ || quit_ || kept_ != S_OK) return;
  }
  const picture_slot& slot = slots_[item.slot];
  if (!slot.ok) {
    fail_stream(E_FAIL);
    return;
  }
  // The output sample as the transform filter makes it from the input's properties.
  DWORD flags = 0;
  if (!(item.flags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  REFERENCE_TIME start = item.start, stop = item.stop;
  const bool timed = (item.flags & AM_SAMPLE_TIMEVALID) != 0;
  const bool stopped = (item.flags & AM_SAMPLE_STOPVALID) != 0;
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, timed ? &start : nullptr, stopped ? &stop : nullptr, flags);
  if (SUCCEEDED(hr) && !out) hr = E_UNEXPECTED;
  if (FAILED(hr)) {
    std::lock_guard lock(queue_mutex_);
    if (!flushing_ && kept_ == S_OK) kept_ = hr;
    return;
  }
  if (timed)
    out->SetTime(&start, stopped ? &stop : nullptr);
  else
    out->SetTime(nullptr, nullptr);
  out->SetPreroll((item.flags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  out->SetDiscontinuity((item.flags & AM_SAMPLE_DATADISCONTINUITY) ? TRUE : FALSE);
  if (item.media_time) {
    LONGLONG media_start = item.media_start, media_stop = item.media_stop;
    out->SetMediaTime(&media_start, &media_stop);
  } else {
    out->SetMediaTime(nullptr, nullptr);
  }

  BYTE* data = nullptr;
  if (FAILED(out->GetPointer(&data)) || !data) {
    hr = E_POINTER;
  } else if (static_cast<LONG>(slot.frame.size()) > out->GetSize()) {
    hr = VFW_E_BUFFER_OVERFLOW;
  }
  if (FAILED(hr)) {
    out->Release();
    fail_stream(hr);
    return;
  }
  std::memcpy(data, slot.frame.data(), slot.frame.size());
  out->SetActualDataLength(static_cast<LONG>(slot.frame.size()));
  out->SetSyncPoint(slot.key ? TRUE : FALSE);
  {
    std::lock_guard lock(queue_mutex_);
    if (flushing_) {
      out->Release();
      return;
    }
  }
  hr = m_pOutput->Deliver(out);
  out->Release();
  if (hr != S_OK) {
    std::lock_guard lock(queue_mutex_);
    if (!flushing_ && kept_ == S_OK) kept_ = hr;
  }
}

void video_compressor::fail_stream(HRESULT hr) {
  // The stream cannot go on: refuse what follows, report it, and end the
  // stream downstream so that no renderer waits for ever.
  static_cast<video_compressor_input_pin*>(m_pInput)->stream_failed();
  {
    std::lock_guard lock(queue_mutex_);
    failed_ = true;
    if (kept_ == S_OK) kept_ = hr;
  }
  queue_changed_.notify_all();
  NotifyEvent(EC_ERRORABORT, hr, 0);
  m_pOutput->DeliverEndOfStream();
}

compressor_settings video_compressor::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void video_compressor::set_settings(const compressor_settings& settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = settings;
}

HRESULT video_compressor::ShowDialog(int iDialog, HWND hwnd) {
  switch (iDialog) {
    case VfwCompressDialog_QueryConfig:
    case VfwCompressDialog_QueryAbout:
      return S_OK;
    case VfwCompressDialog_Config:
    case VfwCompressDialog_About: {
      compressor_dialog dialog;
      {
        std::lock_guard lock(dialog_mutex());
        dialog = installed_dialog();
      }
      if (!dialog) return S_FALSE;
      compressor_settings s = settings();
      const HRESULT hr = dialog(hwnd, info_.friendly_name, iDialog == VfwCompressDialog_About, s);
      if (iDialog == VfwCompressDialog_Config && hr == S_OK) {
        compressor_settings checked;
        const std::vector<uint8_t> bytes = pack_settings(s);
        if (unpack_settings(bytes.data(), bytes.size(), checked)) set_settings(checked);
      }
      return hr;
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT video_compressor::GetState(LPVOID pState, int* pcbState) {
  if (!pcbState) return E_POINTER;
  if (!pState) {
    *pcbState = static_cast<int>(kCompressorStateSize);
    return S_OK;
  }
  if (*pcbState < static_cast<int>(kCompressorStateSize)) return E_INVALIDARG;
  const std::vector<uint8_t> bytes = pack_settings(settings());
  std::memcpy(pState, bytes.data(), bytes.size());
  *pcbState = static_cast<int>(bytes.size());
  return S_OK;
}

HRESULT video_compressor::SetState(LPVOID pState, int cbState) {
  if (!pState) return E_POINTER;
  compressor_settings s;
  if (cbState < 0 || !unpack_settings(static_cast<const uint8_t*>(pState), static_cast<size_t>(cbState), s))
    return E_INVALIDARG;
  set_settings(s);
  return S_OK;
}

HRESULT video_compressor::SendDriverMessage(int, LONG, LONG) { return E_NOTIMPL; }

}  // namespace media
