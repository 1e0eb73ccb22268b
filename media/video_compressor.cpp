/*
 * Compresses raw video in a DirectShow transform filter, handing the encoding to a chunk scheduler
 * that can use several encoders. StartStreaming fixes the picture format, settings and frame rate
 * for a run and gives the scheduler its hooks. Receive copies samples into reserved slots;
 * segments and the end of stream go through the same queue and so keep their place among the
 * pictures. Encoded pictures come back through deliver_picture, which keeps a downstream failure
 * for the input pin to return later. Settings and the exact rate are guarded by settings_mutex_,
 * and a run works from copies taken at its start.
 */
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

// The first entry is also what compressor_of falls back to. The FOURCC becomes both the output
// subtype and biCompression, and CheckTransform insists on the two.
const compressor_info kCompressors[] = {
    {compressor_kind::xvid, u"XviD encoder", guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F10"),
     MAKEFOURCC('X', 'V', 'I', 'D')},
    {compressor_kind::ffmpeg_mpeg4, u"FFmpeg MPEG-4 encoder", guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F11"),
     MAKEFOURCC('D', 'X', '5', '0')},
    {compressor_kind::ffmpeg_mjpeg, u"FFmpeg Motion JPEG encoder",
     guid_from_string("6E3B1F52-2C0D-4A8E-9B71-0D5E7A3C4F12"), MAKEFOURCC('M', 'J', 'P', 'G')},
};

// A function-local static is built on first use, so the dialog can be installed during static
// initialisation of another source file.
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
  // Reached only by a value outside the enum; StartStreaming turns the null into E_FAIL.
  return nullptr;
}

// Room for the largest frame an encoder can make of a picture: more than
// the raw picture, for the headers of a frame that does not compress.
LONG frame_capacity(int width, int height) { return width * height * 3 + 65536; }

// Copies a UTF-16 text into a caller's buffer of *bytes bytes (or reports the size needed).
void give_text(const char16_t* text, LPWSTR buffer, int* bytes) {
  if (!bytes) return;
  const size_t length = std::char_traits<char16_t>::length(text);
  // The size counts the terminator, so "1.0" reports (3 + 1) * 2 = 8 bytes. It is the full size
  // even when the copy was cut short.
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

// Only Data1 differs between these subtypes: 'XVID' is stored low byte first and gives
// 44495658-0000-0010-8000-00AA00389B71.
GUID fourcc_subtype(DWORD fourcc) {
  GUID g = MEDIASUBTYPE_PCM;  // the FOURCC base {xxxxxxxx-0000-0010-8000-00AA00389B71}
  g.Data1 = fourcc;
  return g;
}

// Hands back the dialog installed before, so a caller can put it back afterwards.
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
  // Zero asks for the default interval, taken from a freshly made settings object so that the
  // number is kept in one place.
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
  // Adding 0.5 before the cast rounds to the nearest step. Quality 1 gives 1.5 and so 1, 0 gives
  // 31.5 and so 31, and 0.25 gives 24, which get_Quality reads back as 7 / 30, about 0.233.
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
  // The interval counts the key frame itself, so one frame fewer lies between two key frames.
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
  // Results of delivering earlier pictures surface here, because Receive returns once its picture
  // is committed. Anything but S_OK, S_FALSE included, refuses the sample before the base pin
  // handles it.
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
  // The factory is stored and not called here, so an encoder that cannot be made shows up when
  // streaming starts. A workers value of 0 leaves the number to StartStreaming.
  if (phr) *phr = S_OK;
}

// The scheduler's hooks capture this filter, so the run has to end before the members they use are
// destroyed.
video_compressor::~video_compressor() { scheduler_.end(); }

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
  // The object starts with a reference count of zero; this is the caller's reference, and
  // releasing it destroys the filter.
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
  // The terms are written even when no rate has been set; S_FALSE tells the caller not to use
  // them.
  return exact_rate_.known() ? S_OK : S_FALSE;
}

HRESULT video_compressor::SetExactFrameRate(LONG numerator, LONG denominator) {
  if (numerator <= 0 || denominator <= 0) return E_INVALIDARG;
  std::lock_guard lock(settings_mutex_);
  // StartStreaming reads the rate once, so a rate set during a run applies from the next start.
  exact_rate_ = frame_rate::reduced(numerator, denominator);
  return S_OK;
}

// Chooses the rate the encoder is told. The input's frame time is in whole 100 ns units and cannot
// express 30000/1001 exactly, so a frame time of 333667 takes that exact rate if it was set. With
// no matching exact rate, the frame time decides: 400000 gives 10000000 / 400000, reduced to 25/1.
C_frame_rate video_compressor::encoding_rate(C_frame_rate exact, REFERENCE_TIME frame_time) {
  // Without a frame time the rate stays unknown, and StartStreaming leaves the frame rate fields
  // of encoder_config at their defaults.
  if (frame_time <= 0) return {};
  // A duration within a unit of the exact rate's (the rounding) is that rate.
  const bool agrees = exact.known() && std::llabs(frame_rate::frame_duration(exact) - frame_time) <= 1;
  const int64_t num = agrees ? exact.num : UNITS;
  const int64_t den = agrees ? exact.den : frame_time;
  constexpr int64_t kLargestTerm = 65535;
  AVRational r{};
  // Both terms are held to 65535; when the reduced fraction does not fit, av_reduce settles for a
  // close one that does.
  av_reduce(&r.num, &r.den, num, den, kLargestTerm);
  return frame_rate::reduced(r.num, r.den);
}

CBasePin* video_compressor::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  // Both pins are made together on the first request, so testing the input pin covers the output
  // pin as well. The state lock keeps two callers from making them twice.
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new video_compressor_input_pin(this, &hr);
    m_pOutput = new video_compressor_output_pin(this, &hr);
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

// The one test for input types, used when connecting, when offering the output type and when
// sizing buffers. It fills picture only on success, so callers must not read it after false.
bool video_compressor::parse_input(const CMediaType& type, input_picture& picture) {
  const bool i420 = type.subtype == MEDIASUBTYPE_I420;
  if (type.majortype != MEDIATYPE_Video || (type.subtype != MEDIASUBTYPE_RGB24 && !i420) || !type.pbFormat)
    return false;
  const BITMAPINFOHEADER* h;
  REFERENCE_TIME frame;
  DWORD bitrate;
  // The block's size is checked before the cast, as a shorter block would be read past its end.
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
  // A top-down RGB24 picture has a negative height and is refused here. The limit of 4096 also
  // keeps the size sums within a LONG: 4096 * 4096 * 3 + 65536 is 50397184.
  if (!layout_ok || h->biHeight <= 0 || h->biWidth < 16 || h->biHeight < 16 || h->biWidth > 4096 ||
      h->biHeight > 4096 || (h->biWidth & 1) || (h->biHeight & 1))
    return false;
  picture.width = h->biWidth;
  picture.height = h->biHeight;
  picture.i420 = i420;
  // RGB24 rows are padded to four bytes: 18 pixels take 54 bytes and a stride of 56. For I420 this
  // is the luma stride, with no padding.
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
  // The output type is derived from the connected input type, so there is none to offer until an
  // input has been agreed.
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
  // Motion JPEG frames each stand alone; the MPEG-4 kinds predict from other frames.
  pMediaType->SetTemporalCompression(info_.kind != compressor_kind::ffmpeg_mjpeg);
  return pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof(v)) ? S_OK : E_OUTOFMEMORY;
}

// The filter does not scale, so the output must keep the input's size, and the FOURCC must match
// in the subtype as well as in the header.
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
  // A larger size already proposed is kept. For 640 x 480 the least is 921600 + 65536 = 987136
  // bytes.
  want.cbBuffer = std::max(want.cbBuffer, frame_capacity(in.width, in.height));
  want.cbAlign = std::max<LONG>(want.cbAlign, 1);
  HRESULT hr = pAllocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may grant less than was asked. Refusing it now avoids a buffer overflow error in
  // deliver_picture in the middle of the stream.
  return got.cbBuffer >= frame_capacity(in.width, in.height) ? S_OK : E_FAIL;
}

// Rounds kChunkFrames up to a whole number of key intervals, so that a chunk ends where the next
// key frame is due anyway. An interval of 1 gives kChunkFrames itself; one longer than
// kChunkFrames gives a chunk of one interval. Zero is raised to 1, as it would divide by zero.
uint32_t video_compressor::chunk_frames(uint32_t key_interval) {
  const uint32_t interval = std::max<uint32_t>(1, key_interval);
  return interval * ((kChunkFrames + interval - 1) / interval);
}

int video_compressor::automatic_workers() {
  // One worker for every three cores, from 1 to 4: 2 cores give 1, 8 give 2, and 16 would give 5
  // but are held to 4.
  return static_cast<int>(std::clamp<unsigned>(C_work_pool::usable_cores() / 3, 1, 4));
}

HRESULT video_compressor::StartStreaming() {
  // An earlier run must be over before picture_ and the hooks are set up anew.
  scheduler_.end();
  input_picture in;
  if (!parse_input(m_pInput->CurrentMediaType(), in)) return E_UNEXPECTED;
  encoder_config config;
  config.width = in.width;
  config.height = in.height;
  config.i420_input = in.i420;
  C_frame_rate exact;
  {
    // The lock ends with this block because settings() below takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(settings_mutex_);
    exact = exact_rate_;
  }
  if (const C_frame_rate rate = encoding_rate(exact, in.frame_time); rate.known()) {
    config.fps_num = rate.num;
    config.fps_den = rate.den;
  }
  // The type's bit rate is unsigned; values above the largest int would turn negative in the cast.
  config.bitrate = static_cast<int>(std::min<DWORD>(in.bitrate, 0x7fffffff));
  config.settings = settings();
  std::unique_ptr<video_encoder> first = make_encoder_ ? make_encoder_() : nullptr;
  // The first encoder is opened here and not by the scheduler, so a configuration it refuses fails
  // the start itself.
  if (!first || !first->open(config)) return E_FAIL;
  // Receive measures samples by this copy, which therefore has to describe the same picture as the
  // run's configuration.
  picture_ = in;
  C_chunk_scheduler::C_run run;
  run.chunk_frames = chunk_frames(config.settings.key_interval);
  // An I420 picture is staged as it comes.
  run.stage_as_is = in.i420;
  run.staged_size = in.i420 ? i420_picture_size(in.width, in.height) : first->staged_size(in.stride, in.height);
  run.stride = in.stride;
  // A count given to the constructor wins, even over a several_cores setting that is off;
  // otherwise that setting chooses between the automatic count and one worker.
  run.workers = workers_wanted_ > 0 ? workers_wanted_ : (config.settings.several_cores ? automatic_workers() : 1);
  run.buffers = kQueuedPictures;
  if (run.workers > 1) {
    // Enough for the chunks in work to run ahead of the slowest, within the budget.
    run.buffers = std::min<size_t>(static_cast<size_t>(run.workers) * run.chunk_frames,
                                   kPictureBudget / std::max<size_t>(run.staged_size, 1));
    // For large pictures the budget may allow fewer buffers than a single worker gets; the queue
    // is not made shorter than that.
    run.buffers = std::max<size_t>(run.buffers, kQueuedPictures);
  }
  // Moved only now, since staged_size above still asks this encoder.
  run.first = std::move(first);
  run.make_encoder = make_encoder_;
  run.config = config;
  C_chunk_scheduler::C_hooks hooks;
  hooks.picture = [this](const C_chunk_item& item, const C_encoded_picture& encoded) {
    deliver_picture(item, encoded);
  };
  hooks.other = [this](const C_chunk_item& item) {
    switch (item.kind) {
      case C_chunk_item::what::segment:
        // Sent straight to the output pin: the filter's own NewSegment and EndOfStream would put
        // the item back in the queue.
        m_pOutput->DeliverNewSegment(item.start, item.stop, item.rate);
        break;
      case C_chunk_item::what::end:
        m_pOutput->DeliverEndOfStream();
        break;
      case C_chunk_item::what::failure:
        fail_stream(item.hr);
        break;
      case C_chunk_item::what::picture:
        // Pictures have their own hook; the case is listed so that the switch names the whole
        // enum.
        break;
    }
  };
  scheduler_.start(std::move(run), std::move(hooks));
  return S_OK;
}

HRESULT video_compressor::StopStreaming() {
  scheduler_.end();
  return S_OK;
}

HRESULT video_compressor::Stop() {
  CAutoLock lock(&m_csFilter);
  // A Receive waiting for a buffer holds the receive lock that the base's Stop takes.
  scheduler_.stop();
  return CTransformFilter::Stop();
}

HRESULT video_compressor::kept_result() { return scheduler_.kept(); }

// Replaces the base filter's transform of one sample into another. The picture is copied into a
// slot and committed with its times and flags, which deliver_picture later puts on the output
// sample.
HRESULT video_compressor::Receive(IMediaSample* pSample) {
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  // Samples of other streams carry no picture and go downstream unchanged, without passing through
  // the queue.
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

  C_chunk_item item;
  item.flags = props->dwSampleFlags;
  item.start = props->tStart;
  item.stop = props->tStop;
  LONGLONG media_start = 0, media_stop = 0;
  item.media_time = pSample->GetMediaTime(&media_start, &media_stop) == S_OK;
  item.media_start = media_start;
  item.media_stop = media_stop;

  BYTE* in = nullptr;
  const bool started = scheduler_.started();
  if (!started || FAILED(pSample->GetPointer(&in)) || !in) {
    // Nothing to encode: a stream error, reported after the pictures before it.
    const HRESULT hr = started ? E_POINTER : E_UNEXPECTED;
    static_cast<video_compressor_input_pin*>(m_pInput)->stream_failed();
    C_chunk_item failure;
    failure.kind = C_chunk_item::what::failure;
    failure.hr = hr;
    HRESULT queued_hr = S_OK;
    // When the queue does not take the failure, no hook will report it, so the abort and the end
    // of stream are sent from here.
    if (!scheduler_.enqueue(failure, queued_hr)) {
      NotifyEvent(EC_ERRORABORT, hr, 0);
      m_pOutput->DeliverEndOfStream();
    }
    return hr;
  }

  int slot = -1;
  // May wait until a slot is free. The order is reserve, stage, commit; no slot is filled when
  // this returns anything but S_OK.
  if (const HRESULT hr = scheduler_.reserve(&slot); hr != S_OK) return hr;
  const size_t image = picture_.i420 ? i420_picture_size(picture_.width, picture_.height)
                                     : static_cast<size_t>(picture_.stride) * picture_.height;
  // A negative length counts as empty, and bytes beyond the picture are ignored.
  const size_t have = std::min(image, static_cast<size_t>(std::max<LONG>(0, pSample->GetActualDataLength())));
  const uint8_t* dib = in;
  if (have < image) {  // a short sample: the rest black
    short_picture_.assign(in, in + have);
    if (picture_.i420) {
      // Black is luma 16 with neutral chroma.
      const size_t luma = static_cast<size_t>(picture_.width) * picture_.height;
      // Growing to the larger of the two sizes fills only missing luma. At 16 x 16 (256 luma bytes
      // of 384) a sample of 100 bytes gets 16 in bytes 100 to 255 and 128 from there on; one of
      // 300 bytes keeps its chroma and gets 128 from byte 300.
      short_picture_.resize(std::max(have, luma), 16);
      short_picture_.resize(image, 128);
    } else {
      short_picture_.resize(image, 0);
    }
    dib = short_picture_.data();
  }
  scheduler_.stage(slot, dib, picture_.stride, picture_.height);
  return scheduler_.commit(slot, item);
}

HRESULT video_compressor::EndOfStream() {
  C_chunk_item item;
  item.kind = C_chunk_item::what::end;
  HRESULT hr = S_OK;
  // Queued behind the pictures still being encoded, so the end cannot overtake them. Without a
  // queue to take it, the base passes it on at once.
  return scheduler_.enqueue(item, hr) ? hr : CTransformFilter::EndOfStream();
}

HRESULT video_compressor::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  C_chunk_item item;
  item.kind = C_chunk_item::what::segment;
  item.start = tStart;
  item.stop = tStop;
  item.rate = dRate;
  HRESULT hr = S_OK;
  return scheduler_.enqueue(item, hr) ? S_OK : CTransformFilter::NewSegment(tStart, tStop, dRate);
}

HRESULT video_compressor::BeginFlush() {
  // The scheduler is told before the base passes the flush on, as deliver_picture asks it whether
  // old pictures may still go out.
  scheduler_.begin_flush();
  return CTransformFilter::BeginFlush();
}

HRESULT video_compressor::EndFlush() {
  scheduler_.end_flush();
  return CTransformFilter::EndFlush();
}

// Takes over what the base's Receive does after a transform: gets an output buffer, copies times
// and flags, fills it and delivers it. Failures to get a buffer or to deliver are kept for the
// input pin, while a failed encode or an unusable buffer ends the stream.
void video_compressor::deliver_picture(const C_chunk_item& item, const C_encoded_picture& encoded) {
  if (!scheduler_.may_deliver()) return;
  if (!encoded.ok) {
    fail_stream(E_FAIL);
    return;
  }
  // The output sample as the transform filter makes it from the input's properties.
  DWORD flags = 0;
  if (!(item.flags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  // Copies, because GetDeliveryBuffer and SetTime take pointers to values that are not const, and
  // the item is const.
  REFERENCE_TIME start = item.start, stop = item.stop;
  const bool timed = (item.flags & AM_SAMPLE_TIMEVALID) != 0;
  const bool stopped = (item.flags & AM_SAMPLE_STOPVALID) != 0;
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, timed ? &start : nullptr, stopped ? &stop : nullptr, flags);
  if (SUCCEEDED(hr) && !out) hr = E_UNEXPECTED;
  if (FAILED(hr)) {
    // Kept without an error event, since stopping or flushing downstream also makes this call
    // fail.
    scheduler_.keep(hr);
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

  const std::vector<uint8_t>& frame = encoded.frame;
  BYTE* data = nullptr;
  if (FAILED(out->GetPointer(&data)) || !data) {
    hr = E_POINTER;
  } else if (static_cast<LONG>(frame.size()) > out->GetSize()) {
    hr = VFW_E_BUFFER_OVERFLOW;
  }
  if (FAILED(hr)) {
    // Released before fail_stream, which calls downstream, so the buffer is not held during that
    // call.
    out->Release();
    fail_stream(hr);
    return;
  }
  std::memcpy(data, frame.data(), frame.size());
  out->SetActualDataLength(static_cast<LONG>(frame.size()));
  // The encoder decides which output frames are key frames; the input's sync flag served only for
  // the buffer request.
  out->SetSyncPoint(encoded.key ? TRUE : FALSE);
  // A flush can begin while this call waits for the buffer or copies the frame, so the flag is
  // read again just before delivery.
  if (scheduler_.flushing()) {
    out->Release();
    return;
  }
  hr = m_pOutput->Deliver(out);
  out->Release();
  // S_FALSE is kept as well: downstream uses it to say that it wants no more samples.
  if (hr != S_OK) scheduler_.keep(hr);
}

void video_compressor::fail_stream(HRESULT hr) {
  // The stream cannot go on: refuse what follows, report it, and end the
  // stream downstream so that no renderer waits for ever.
  static_cast<video_compressor_input_pin*>(m_pInput)->stream_failed();
  scheduler_.fail(hr);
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
        // Copied under the lock and called without it, so an open dialog does not block
        // set_compressor_dialog.
        dialog = installed_dialog();
      }
      if (!dialog) return S_FALSE;
      compressor_settings s = settings();
      const HRESULT hr = dialog(hwnd, info_.friendly_name, iDialog == VfwCompressDialog_About, s);
      // The dialog edits a copy. Changes made from the About box, or with a result other than
      // S_OK, are dropped.
      if (iDialog == VfwCompressDialog_Config && hr == S_OK) {
        compressor_settings checked;
        const std::vector<uint8_t> bytes = pack_settings(s);
        // Packing and unpacking puts the dialog's values through the same check as SetState;
        // values that fail it leave the old settings in force.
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
  // Callers ask twice: a null pState returns the size to allocate, and the second call fills the
  // buffer. A buffer that is too small is refused, not partly filled.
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
  // The sign is tested before the cast, which would turn a negative size into a huge one. The
  // settings are replaced only after the whole block has unpacked.
  if (cbState < 0 || !unpack_settings(static_cast<const uint8_t*>(pState), static_cast<size_t>(cbState), s))
    return E_INVALIDARG;
  set_settings(s);
  return S_OK;
}

HRESULT video_compressor::SendDriverMessage(int, LONG, LONG) { return E_NOTIMPL; }

}  // namespace media
