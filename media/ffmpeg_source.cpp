/*
 * Presents a clip opened by the FFmpeg reader as a DirectShow source filter with a video pin, an
 * audio pin or both. Load opens the reader and makes the pins, the media type agreed on a pin
 * decides how its data is converted, and Pause starts the threads. Sound is read and delivered on
 * one thread; pictures are decoded on a second thread into a small ring that the delivering thread
 * empties. Both pins share one reader, so a seek from either goes through the filter, which
 * interrupts the reader, joins the threads and starts them again. Where both locks are needed,
 * seek_mutex_ is taken before m_csFilter.
 */
#include "media/ffmpeg_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "foundation/yuv_convert.h"
#include "media/plane_refs.h"
#include "platform/win/errors.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace media {

namespace {

// The least number asked for. Each buffer holds at least a tenth of a second, so eight cover about
// 0.8 s of sound.
constexpr int kAudioBuffers = 8;
// For packed pictures only; by reference, DecideBufferSize asks for one buffer more than
// kPicturesAhead.
constexpr LONG kVideoBuffers = 2;

// In ConvertTimeFormat a null format means the one the pin is using now.
GUID format_or(const GUID* format, const GUID& current) { return format ? *format : current; }

// Guards choice_store(). As a static inside a function it is made at the first call, so callers do
// not depend on the order in which globals are initialised.
std::mutex& choice_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The one choice of the whole process; touch it only with choice_mutex() held.
source_choice& choice_store() {
  static source_choice choice;
  return choice;
}

}  // namespace

// Takes effect at the next Load, which reads the choice once; a filter already loaded is not
// changed by it.
void set_source_choice(const source_choice& choice) {
  std::lock_guard lock(choice_mutex());
  choice_store() = choice;
}

// Hands out a copy, so the lock is not held while Load opens the file with it.
source_choice current_source_choice() {
  std::lock_guard lock(choice_mutex());
  return choice_store();
}

// The cast gives null for a null pointer or another kind of filter; the result is then false and
// tracks is left as it was.
bool source_tracks(IBaseFilter* filter, clip_tracks& tracks) {
  auto* source = dynamic_cast<ffmpeg_source*>(filter);
  if (!source) return false;
  tracks = source->tracks();
  return true;
}

// A clip without pictures also gives false, with facts untouched.
bool source_video_facts(IBaseFilter* filter, clip_video_facts& facts) {
  auto* source = dynamic_cast<ffmpeg_source*>(filter);
  if (!source || !source->has_video()) return false;
  facts = source->video_facts();
  return true;
}

bool set_source_decode_use(IBaseFilter* filter, decode_use use) {
  auto* source = dynamic_cast<ffmpeg_source*>(filter);
  if (!source) return false;
  source->set_decode_use(use);
  return true;
}

// 0 means that the filter is not this source.
int source_decoder_threads(IBaseFilter* filter) {
  auto* source = dynamic_cast<ffmpeg_source*>(filter);
  return source ? source->video_decoder_threads() : 0;
}

// False for another kind of filter too, and cancelled is not written then: the caller must set it
// beforehand.
bool settle_source_picture(IBaseFilter* filter, const std::function<bool()>& keep_waiting, bool* cancelled) {
  auto* source = dynamic_cast<ffmpeg_source*>(filter);
  return source && source->settle_picture_size(keep_waiting, cancelled);
}

// ---- Pin ---------------------------------------------------------------------

ffmpeg_source_pin::ffmpeg_source_pin(ffmpeg_source* source, kind k, int index, HRESULT* phr)
    : CBaseOutputPin(NAME("FFmpeg source output"), source, &source->m_csFilter, phr,
                     k == kind::video ? u"Video" : u"Audio"),
      source_(source),
      kind_(k),
      index_(index) {
  // The pin starts at the upright size the reader found; change_picture_size may replace it later.
  // RGB24 rows are padded to four bytes: 1918 pixels take 5754 bytes, so the stride is 5756.
  if (k == kind::video) {
    const clip_video_facts& v = source->reader_.video_facts();
    out_width_ = v.width;
    out_height_ = v.height;
    out_stride_ = static_cast<int>(WIDTHBYTES(static_cast<DWORD>(v.width) * 24));
  } else {
    // The clip's own sample format holds until SetMediaType records the agreed one.
    out_bits_ = source->reader_.audio_facts().bits;
    out_float_ = source->reader_.audio_facts().is_float;
  }
}

ffmpeg_source_pin::~ffmpeg_source_pin() {
  // Destroying a std::thread that is still joinable ends the program. The pool goes after the
  // thread that draws from it; FFmpeg frees its memory only when the last buffer still held
  // downstream comes back.
  join_thread();
  av_buffer_pool_uninit(&converted_pool_);
}

// Seeking is offered by both kinds of pin, the exact frame rate by the video pin alone; for sound
// that request falls through to the base class.
HRESULT ffmpeg_source_pin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IExactFrameRate && kind_ == kind::video)
    return GetInterface(static_cast<IExactFrameRate*>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT ffmpeg_source_pin::GetExactFrameRate(LONG* numerator, LONG* denominator) {
  // An unknown rate is reported as 0/1 with S_FALSE, so a caller that divides by the denominator
  // still does not divide by zero.
  if (!numerator || !denominator) return E_POINTER;
  const clip_video_facts& v = source_->reader_.video_facts();
  *numerator = v.fps_num > 0 && v.fps_den > 0 ? v.fps_num : 0;
  *denominator = v.fps_num > 0 && v.fps_den > 0 ? v.fps_den : 1;
  return *numerator > 0 ? S_OK : S_FALSE;
}

// Bytes one sample must hold in the agreed form. A 1920 x 1080 RGB24 picture takes 5760 * 1080 =
// 6220800; by reference it is the size of the plane_refs structure, whatever the picture's size.
LONG ffmpeg_source_pin::picture_bytes() const {
  if (out_form_ == video_form::plane_refs) return static_cast<LONG>(sizeof(plane_refs));
  return out_form_ == video_form::i420 ? static_cast<LONG>(i420_picture_size(static_cast<uint32_t>(out_width_),
                                                                             static_cast<uint32_t>(out_height_)))
                                       : out_stride_ * out_height_;
}

// Describes a picture of the given size, which need not be the pin's current one:
// change_picture_size proposes a new size with it before adopting it. False means the format block
// could not be set.
bool ffmpeg_source_pin::make_video_type(int width, int height, bool with_aspect, video_form form,
                                        CMediaType& type) const {
  const clip_video_facts& v = source_->reader_.video_facts();
  // Planes by reference are described as I420 too; the subtype and the sample size tell the two
  // apart.
  const bool i420 = form != video_form::rgb24;
  const DWORD stride = WIDTHBYTES(static_cast<DWORD>(width) * 24);
  const DWORD image =
      i420 ? static_cast<DWORD>(i420_picture_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height)))
           : stride * static_cast<DWORD>(height);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;  // positive: bottom-up RGB24 (I420 runs top-down)
  header.biPlanes = i420 ? 3 : 1;
  header.biBitCount = i420 ? 12 : 24;
  header.biCompression = i420 ? MAKEFOURCC('I', '4', '2', '0') : BI_RGB;
  header.biSizeImage = image;
  // Only VIDEOINFOHEADER2 has room for the colour flags, so both I420 forms use it even when
  // pixels are square.
  with_aspect = with_aspect || i420;
  const RECT whole{0, 0, width, height};
  const REFERENCE_TIME frame = v.avg_time_per_frame;
  // Worked out in 64 bits and capped: 3840 x 2160 RGB24 at 60 pictures a second is about 11.9
  // billion bits a second, more than the 32-bit field holds.
  const DWORD bitrate =
      frame > 0 ? static_cast<DWORD>(std::min<int64_t>(UINT32_MAX, int64_t{image} * 8 * UNITS / frame)) : 0;
  type.InitMediaType();
  type.SetType(&MEDIATYPE_Video);
  type.SetSubtype(form == video_form::plane_refs ? &MEDIASUBTYPE_PlaneRefs
                  : i420                         ? &MEDIASUBTYPE_I420
                                                 : &MEDIASUBTYPE_RGB24);
  // By reference the sample carries only the structure, while biSizeImage still gives the bytes of
  // the whole picture.
  type.SetSampleSize(form == video_form::plane_refs ? sizeof(plane_refs) : image);
  type.SetTemporalCompression(FALSE);
  if (with_aspect) {
    VIDEOINFOHEADER2 info{};
    info.rcSource = info.rcTarget = whole;
    info.dwBitRate = bitrate;
    info.AvgTimePerFrame = frame;
    // The shape of the picture is its size times the pixel's shape: 720 x 576 with 16:15 pixels
    // gives 11520:8640, which the common divisor 2880 reduces to 4:3. The test on g avoids
    // dividing by zero.
    int64_t x = int64_t{width} * v.sar_num, y = int64_t{height} * v.sar_den;
    const int64_t g = std::gcd(x, y);
    if (g > 0) x /= g, y /= g;
    info.dwPictAspectRatioX = static_cast<DWORD>(x);
    info.dwPictAspectRatioY = static_cast<DWORD>(y);
    if (i420) {
      // Studio range always (convert_i420 makes it so); the matrix and chroma siting as the clip has them.
      const DWORD siting = COLORINFO_CHROMA_ALIGNED_PLANES | (v.chroma_centred ? 0 : COLORINFO_CHROMA_COSITED_ACROSS);
      // The colour description shares this field with the AMCONTROL flags;
      // AMCONTROL_COLORINFO_PRESENT tells the receiver that the upper bits are filled in.
      info.dwControlFlags = AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT | siting << COLORINFO_CHROMA_SHIFT |
                            COLORINFO_RANGE_LIMITED << COLORINFO_RANGE_SHIFT |
                            (v.bt709 ? COLORINFO_MATRIX_BT709 : COLORINFO_MATRIX_BT601) << COLORINFO_MATRIX_SHIFT;
    }
    info.bmiHeader = header;
    type.SetFormatType(&FORMAT_VideoInfo2);
    return type.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof(info)) != FALSE;
  }
  VIDEOINFOHEADER info{};
  info.rcSource = info.rcTarget = whole;
  info.dwBitRate = bitrate;
  info.AvgTimePerFrame = frame;
  info.bmiHeader = header;
  type.SetFormatType(&FORMAT_VideoInfo);
  return type.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof(info)) != FALSE;
}

// Describes the sound either in the clip's own sample format or as 16-bit integer PCM, with the
// clip's rate and channels in both cases.
bool ffmpeg_source_pin::make_audio_type(bool own_format, CMediaType& type) const {
  const clip_audio_facts& a = source_->reader_.audio_facts();
  const int bits = own_format ? a.bits : 16;
  const bool is_float = own_format && a.is_float;
  WAVEFORMATEXTENSIBLE wfx{};
  wfx.Format.wFormatTag = is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  wfx.Format.nChannels = static_cast<WORD>(a.channels);
  wfx.Format.nSamplesPerSec = static_cast<DWORD>(a.rate);
  wfx.Format.wBitsPerSample = static_cast<WORD>(bits);
  // Bytes of one sample across the channels: six channels of 24 bits make 18, which at 48000 Hz is
  // 864000 bytes a second.
  wfx.Format.nBlockAlign = static_cast<WORD>(a.channels * bits / 8);
  wfx.Format.nAvgBytesPerSec = wfx.Format.nSamplesPerSec * wfx.Format.nBlockAlign;
  // For mono and stereo only the leading WAVEFORMATEX is copied into the type, with cbSize left at
  // 0.
  ULONG size = sizeof(WAVEFORMATEX);
  if (a.channels > 2) {
    // Beyond stereo the speaker positions must be named.
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // cbSize counts the bytes that follow the WAVEFORMATEX part, not the whole structure.
    wfx.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wfx.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    wfx.dwChannelMask = a.channel_mask;
    wfx.SubFormat = is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    size = sizeof(WAVEFORMATEXTENSIBLE);
  }
  type.InitMediaType();
  type.SetType(&MEDIATYPE_Audio);
  type.SetSubtype(is_float ? &MEDIASUBTYPE_IEEE_FLOAT : &MEDIASUBTYPE_PCM);
  type.SetSampleSize(wfx.Format.nBlockAlign);
  type.SetTemporalCompression(FALSE);
  type.SetFormatType(&FORMAT_WaveFormatEx);
  return type.SetFormat(reinterpret_cast<const BYTE*>(&wfx), size) != FALSE;
}

// Lists the types in order of preference. Positions past the last give VFW_S_NO_MORE_ITEMS, a
// success code, so callers must compare with S_OK, as CheckMediaType does.
HRESULT ffmpeg_source_pin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  if (iPosition < 0) return E_INVALIDARG;
  CAutoLock lock(m_pLock);
  if (kind_ == kind::video) {
    const clip_video_facts& v = source_->reader_.video_facts();
    const bool shaped = v.sar_num != v.sar_den;
    // The planes by reference first, then packed I420; then RGB24: for
    // pixels that are not square the picture's aspect first, then the plain type.
    if (iPosition < 2) {
      const video_form form = iPosition == 0 ? video_form::plane_refs : video_form::i420;
      return make_video_type(out_width_, out_height_, true, form, *pMediaType) ? S_OK : E_OUTOFMEMORY;
    }
    // From here positions count within the RGB24 types: with pixels that are not square 2 and 3
    // are offered and 4 ends the list; with square ones 2 is the plain type and 3 ends it.
    iPosition -= 2;
    if (iPosition > (shaped ? 1 : 0)) return VFW_S_NO_MORE_ITEMS;
    return make_video_type(out_width_, out_height_, shaped && iPosition == 0, video_form::rgb24, *pMediaType)
               ? S_OK
               : E_OUTOFMEMORY;
  }
  const clip_audio_facts& a = source_->reader_.audio_facts();
  // The clip's own format comes first, then 16-bit PCM. For a clip that is 16-bit integer already
  // the second would repeat the first, so the list stops at one.
  const bool own_is_16 = a.bits == 16 && !a.is_float;
  if (iPosition > (own_is_16 ? 0 : 1)) return VFW_S_NO_MORE_ITEMS;
  return make_audio_type(iPosition == 0, *pMediaType) ? S_OK : E_OUTOFMEMORY;
}

// Pictures are judged by subtype, pixel layout and size, so either video header is taken. Sound
// has to match one of the types GetMediaType offers.
HRESULT ffmpeg_source_pin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt || !pmt->pbFormat) return E_POINTER;
  if (kind_ == kind::video) {
    const bool i420 = pmt->subtype == MEDIASUBTYPE_I420 || pmt->subtype == MEDIASUBTYPE_PlaneRefs;
    if (pmt->majortype != MEDIATYPE_Video || (pmt->subtype != MEDIASUBTYPE_RGB24 && !i420))
      return VFW_E_TYPE_NOT_ACCEPTED;
    // Stays null when the format block is of another kind or too short for its header; layout_ok
    // then refuses the type before anything is read from it.
    const BITMAPINFOHEADER* h = nullptr;
    if (pmt->formattype == FORMAT_VideoInfo && pmt->cbFormat >= sizeof(VIDEOINFOHEADER))
      h = &reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader;
    else if (pmt->formattype == FORMAT_VideoInfo2 && pmt->cbFormat >= sizeof(VIDEOINFOHEADER2))
      h = &reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->pbFormat)->bmiHeader;
    const bool layout_ok = i420 ? h && h->biBitCount == 12 && h->biCompression == MAKEFOURCC('I', '4', '2', '0')
                                : h && h->biBitCount == 24 && h->biCompression == BI_RGB;
    // out_height_ is positive, so a top-down type with a negative height is refused here.
    if (!layout_ok || h->biWidth != out_width_ || h->biHeight != out_height_) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  for (int i = 0; i < 2; ++i) {
    CMediaType offered;
    if (GetMediaType(i, &offered) != S_OK) break;
    // Compares the WAVEFORMATEX part alone: tag, channels, rate, sizes and cbSize. The channel
    // mask behind it may differ from the one offered.
    if (offered.subtype == pmt->subtype && offered.formattype == pmt->formattype &&
        pmt->cbFormat >= sizeof(WAVEFORMATEX) && offered.cbFormat <= pmt->cbFormat &&
        std::memcmp(offered.pbFormat, pmt->pbFormat, sizeof(WAVEFORMATEX)) == 0)
      return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// Records the agreed type for the streaming threads. The pin's own fields change only after the
// base class has accepted the type.
HRESULT ffmpeg_source_pin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  if (kind_ == kind::video) {
    // Remembered so that a later change of size is proposed with the same kind of header.
    out_aspect_type_ = pmt->formattype == FORMAT_VideoInfo2;
    out_form_ = pmt->subtype == MEDIASUBTYPE_PlaneRefs ? video_form::plane_refs
                : pmt->subtype == MEDIASUBTYPE_I420    ? video_form::i420
                                                       : video_form::rgb24;
  } else {
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    out_bits_ = wfx->wBitsPerSample;
    out_float_ = pmt->subtype == MEDIASUBTYPE_IEEE_FLOAT;
    // The reader converts the sound to this format, and audio_loop computes its byte counts from
    // the same out_bits_; the two must stay in step.
    source_->reader_.set_audio_output(out_bits_, out_float_);
  }
  return S_OK;
}

HRESULT ffmpeg_source_pin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) {
  if (!pAlloc || !ppropInputRequest) return E_POINTER;
  // Starts from what downstream asks for; the values below only raise it.
  ALLOCATOR_PROPERTIES want = *ppropInputRequest;
  LONG size;
  if (kind_ == kind::video) {
    size = picture_bytes();
    // By reference a buffer costs nothing: one for each picture ahead and the one being delivered.
    const LONG buffers = out_form_ == video_form::plane_refs ? LONG{kPicturesAhead} + 1 : kVideoBuffers;
    want.cBuffers = std::max(want.cBuffers, buffers);
  } else {
    const clip_audio_facts& a = source_->reader_.audio_facts();
    const LONG block = a.channels * out_bits_ / 8;
    // The floor of 1024 matters at low rates: 8000 Hz would give 800. Stereo 16-bit sound at 48000
    // Hz gets 4800 * 4 = 19200 bytes.
    size = std::max<LONG>(a.rate / 10, 1024) * block;  // a tenth of a second
    want.cBuffers = std::max<LONG>(want.cBuffers, kAudioBuffers);
  }
  want.cbBuffer = std::max(want.cbBuffer, size);
  // Pictures are converted straight into these buffers: start them where libswscale's vector code wants.
  want.cbAlign = std::max<LONG>(want.cbAlign, kind_ == kind::video ? kConvertAlignment : 1);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(&want, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant something other than what was asked. Fewer buffers will do, but each
  // must hold a whole picture or the computed piece of sound.
  return actual.cbBuffer >= size && actual.cBuffers >= 1 ? S_OK : E_FAIL;
}

// Call with the filter's lock held: time_format_ is written under m_pLock, which is the filter's
// m_csFilter.
bool ffmpeg_source_pin::uses_frames() const { return time_format_ == TIME_FORMAT_FRAME; }

// The previous thread must have been joined, since assigning to a running std::thread ends the
// program. The segment is stored first because the new thread reads it without a lock.
void ffmpeg_source_pin::start_thread(REFERENCE_TIME start, REFERENCE_TIME stop) {
  segment_start_ = start;
  segment_stop_ = stop;
  last_delivered_ = 0;
  thread_ = std::thread(kind_ == kind::video ? &ffmpeg_source_pin::video_loop : &ffmpeg_source_pin::audio_loop, this);
}

// Does nothing when no thread was started or it was joined before, so the destructors of filter
// and pin may both call it. It must not run on the pin's own thread.
void ffmpeg_source_pin::join_thread() {
  if (thread_.joinable()) thread_.join();
}

// Ends the whole stream, not just this pin. The reader is interrupted with aborted_ set, so the
// other pin's loop delivers its own end of stream; without that its branch would wait for data
// that no longer comes.
void ffmpeg_source_pin::end_after_failure(HRESULT hr) {
  source_->NotifyEvent(EC_ERRORABORT, hr, 0);
  source_->abort_streams();
  DeliverEndOfStream();
}

// Called by the decoding thread once the ring is empty and nothing is being delivered, or by
// settle_picture_size while stopped. The pin's size changes last, after the buffers and the peer
// have agreed; on false it stays as it was and pictures are scaled to it.
bool ffmpeg_source_pin::change_picture_size(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) return false;
  CMediaType type;
  if (!make_video_type(width, height, out_aspect_type_, out_form_, type)) return false;
  IPin* peer = GetConnected();
  if (!peer || !m_pAllocator) return false;
  const LONG need = static_cast<LONG>(type.GetSampleSize());
  ALLOCATOR_PROPERTIES props{};
  m_pAllocator->GetProperties(&props);
  // By reference a sample holds only the structure, so a larger picture needs no larger buffers.
  if (props.cbBuffer < need) {
    // The buffers must hold the new picture before anyone is told of it
    // (while stopped they are given out only at the next start).
    const bool active = !source_->IsStopped();
    // An allocator does not change its properties while committed. It is committed again even if
    // the change failed, so that delivery can go on at the old size.
    if (active) m_pAllocator->Decommit();
    ALLOCATOR_PROPERTIES want = props, got{};
    want.cbBuffer = need;
    const HRESULT hr = m_pAllocator->SetProperties(&want, &got);
    if (active) m_pAllocator->Commit();
    if (FAILED(hr) || got.cbBuffer < need) return false;
  }
  if (peer->ReceiveConnection(this, &type) != S_OK) return false;
  CAutoLock lock(m_pLock);
  // m_mt and the three size fields describe one picture and change together under the lock.
  m_mt = type;
  out_width_ = width;
  out_height_ = height;
  out_stride_ = static_cast<int>(WIDTHBYTES(static_cast<DWORD>(width) * 24));
  IncrementTypeVersion();
  return true;
}

// Takes over the item's sample and frame whatever the result; on false they are already released.
// There is no test for a full ring: pictures wait for room beforehand, but a closing item does
// not, so the ring needs one place more than pictures_ahead_.
bool ffmpeg_source_pin::push_ahead(const ahead_item& item) {
  {
    std::lock_guard lock(ahead_mutex_);
    if (!ahead_quit_) {
      ahead_ring_[(ahead_head_ + ahead_count_) % ahead_ring_.size()] = item;
      ++ahead_count_;
      ahead_changed_.notify_all();
      return true;
    }
  }
  ahead_item left = item;
  release(left);
  return false;
}

// Gives back the buffer and the frame its plane pointers lead to, then clears the item so that a
// second call finds nothing to release. A receiver that wants the planes after Receive must have
// taken its own reference through plane_refs::keep.
void ffmpeg_source_pin::release(ahead_item& item) {
  if (item.sample) item.sample->Release();
  av_frame_free(&item.frame);
  item = ahead_item{};
}

// The delivering half of the video stream. It runs the decoding thread for its own lifetime and is
// the only one to set ahead_quit_ while streaming.
void ffmpeg_source_pin::video_loop() {
  const size_t bytes = i420_picture_size(static_cast<uint32_t>(out_width_), static_cast<uint32_t>(out_height_));
  // Large pictures by reference keep one picture ahead, so fewer big decoded frames are held at a
  // time.
  pictures_ahead_ = out_form_ == video_form::plane_refs && bytes >= kLargePictureBytes ? 1 : kPicturesAhead;
  DeliverNewSegment(segment_start_, segment_stop_, 1.0);
  {
    // The previous run left ahead_quit_ set; it must be cleared before the decoding thread starts,
    // or that thread would return at its first wait.
    std::lock_guard lock(ahead_mutex_);
    ahead_head_ = ahead_count_ = 0;
    ahead_quit_ = false;
    ahead_delivering_ = false;
  }
  std::thread decoder(&ffmpeg_source_pin::decode_ahead_loop, this);
  for (;;) {
    ahead_item item;
    {
      std::unique_lock lock(ahead_mutex_);
      // No test for quitting is needed: until this thread sets ahead_quit_, the decoding thread
      // does not return without queueing a closing item, which wakes this wait.
      ahead_changed_.wait(lock, [&] { return ahead_count_ > 0; });
      item = ahead_ring_[ahead_head_];
      // The item now owns the sample and frame; clearing the slot keeps them from being released
      // twice.
      ahead_ring_[ahead_head_] = ahead_item{};
      ahead_head_ = (ahead_head_ + 1) % static_cast<int>(ahead_ring_.size());
      --ahead_count_;
      // Set under the same lock that lowers the count. Otherwise the decoding thread could see an
      // empty ring and change the picture size while this picture is still on its way out.
      ahead_delivering_ = true;
      ahead_changed_.notify_all();  // room for the next picture
    }
    bool go_on = false;
    switch (item.kind) {
      case ahead_item::what::sample: {
        if (source_->stopping_ || source_->aborted_) {
          // A stop, seek or failure is ending the stream: the pictures still queued are not wanted.
          release(item);
          // Keeps emptying the ring until the closing item arrives and ends the loop.
          go_on = true;
          break;
        }
        REFERENCE_TIME start = 0, stop = 0;
        // Read while the sample is still held; the time becomes the position GetCurrentPosition
        // reports.
        item.sample->GetTime(&start, &stop);
        const HRESULT hr = Deliver(item.sample);
        release(item);  // read inside Receive, or held by the resizer on its own
        last_delivered_ = start;
        if (hr == S_FALSE) break;  // downstream takes nothing more until a flush or stop
        if (FAILED(hr)) {
          // While stopping, a refused sample is expected and is not reported as an error.
          if (!source_->stopping_) end_after_failure(hr);
          break;
        }
        go_on = true;
        break;
      }
      case ahead_item::what::end:
        DeliverEndOfStream();
        break;
      case ahead_item::what::interrupted:
        // A stop or a seek ends without an end of stream; after a failure downstream needs one to
        // finish.
        if (source_->aborted_) DeliverEndOfStream();
        break;
      case ahead_item::what::quiet:
        break;
      case ahead_item::what::failure:
        end_after_failure(item.hr);
        break;
    }
    if (!go_on) break;
    std::lock_guard lock(ahead_mutex_);
    ahead_delivering_ = false;
    ahead_changed_.notify_all();
  }
  // The decoding thread may be waiting for a buffer downstream still holds:
  // the flush or stop that follows returns it.
  {
    std::lock_guard lock(ahead_mutex_);
    ahead_quit_ = true;
    ahead_changed_.notify_all();
  }
  // Joined with ahead_mutex_ released, since the decoding thread needs it to see ahead_quit_.
  decoder.join();
  std::lock_guard lock(ahead_mutex_);
  // Nothing is added any more. What is left still holds allocator buffers and decoder frames,
  // which have to be returned.
  for (; ahead_count_ > 0; --ahead_count_) {
    release(ahead_ring_[ahead_head_]);
    ahead_head_ = (ahead_head_ + 1) % static_cast<int>(ahead_ring_.size());
  }
  ahead_delivering_ = false;
}

// The decoding half: reads a picture, waits for room, gets a buffer, fills it and queues it. Every
// return either queues a closing item or follows ahead_quit_, which video_loop relies on.
void ffmpeg_source_pin::decode_ahead_loop() {
  ffmpeg_reader& reader = source_->reader_;
  video_picture picture;
  // The last size downstream refused. With 1920 x 1080 agreed and 1280 x 720 refused, each smaller
  // picture is scaled up without asking again, until a third size turns up.
  int refused_width = 0, refused_height = 0;
  for (;;) {
    const read_status status = reader.read_video(picture);
    if (status == read_status::interrupted) {
      push_ahead({ahead_item::what::interrupted});
      return;
    }
    if (status == read_status::end) {
      push_ahead({ahead_item::what::end});
      return;
    }
    // A new picture size is proposed downstream once; refused, the pictures
    // are scaled to the size already agreed.  Downstream hears of it only
    // once every picture of the old size has gone out.
    if ((picture.width() != out_width_ || picture.height() != out_height_) &&
        (picture.width() != refused_width || picture.height() != refused_height)) {
      {
        std::unique_lock lock(ahead_mutex_);
        // An empty ring is not enough, as the last picture may still be inside Deliver.
        ahead_changed_.wait(lock, [&] { return ahead_quit_ || (ahead_count_ == 0 && !ahead_delivering_); });
        if (ahead_quit_) return;
      }
      if (!change_picture_size(picture.width(), picture.height())) {
        refused_width = picture.width();
        refused_height = picture.height();
      }
    }
    {
      std::unique_lock lock(ahead_mutex_);
      // Waits for room before asking for a buffer, so none is held idle meanwhile.
      ahead_changed_.wait(lock, [&] { return ahead_quit_ || ahead_count_ < pictures_ahead_; });
      if (ahead_quit_) return;
    }
    IMediaSample* sample = nullptr;
    // May block until downstream returns a buffer; a stop wakes it by decommitting the allocator,
    // and the failure that results is then queued as quiet.
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr) || !sample) {
      if (source_->stopping_)
        push_ahead({ahead_item::what::quiet});
      else
        push_ahead({ahead_item::what::failure, nullptr, FAILED(hr) ? hr : E_FAIL});
      return;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // Taken after a possible change of size, so it is the need of the form and size in force now.
    const LONG need = picture_bytes();
    if (!data || sample->GetSize() < need) {
      sample->Release();
      push_ahead({ahead_item::what::failure, nullptr, VFW_E_BUFFER_OVERFLOW});
      return;
    }
    const size_t capacity = static_cast<size_t>(sample->GetSize());
    AVFrame* frame = nullptr;
    const bool converted = out_form_ == video_form::plane_refs ? refer_to_picture(picture, sample, frame)
                           : out_form_ == video_form::i420
                               ? reader.convert_i420(picture, data, out_width_, out_height_, capacity)
                               : reader.convert(picture, data, out_width_, out_height_, out_stride_, capacity);
    if (!converted) {
      // The buffer goes back before the next picture is read; kept, it would be lost to the
      // allocator.
      sample->Release();
      continue;  // a picture that cannot be converted is skipped like a broken one
    }
    sample->SetActualDataLength(need);
    REFERENCE_TIME start = picture.start, stop = picture.stop;
    sample->SetTime(&start, &stop);
    // Samples hold whole decoded pictures that depend on no other, so each is a sync point.
    sample->SetSyncPoint(TRUE);
    sample->SetPreroll(FALSE);
    sample->SetDiscontinuity(picture.discontinuity ? TRUE : FALSE);
    if (!push_ahead({ahead_item::what::sample, sample, S_OK, frame})) return;
  }
}

// Fills the sample with pointers to the planes instead of pixels. On success frame owns the memory
// behind them and must travel with the sample; on failure it is null.
bool ffmpeg_source_pin::refer_to_picture(const video_picture& picture, IMediaSample* sample, AVFrame*& frame) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data || sample->GetSize() < static_cast<LONG>(sizeof(plane_refs)))
    return false;
  frame = av_frame_alloc();
  if (!frame) return false;
  const AVFrame* decoded = picture.frame;
  // plane_refs has one stride for both chroma planes, so a picture whose two differ cannot be
  // passed on as it is.
  if (ffmpeg_reader::is_plain_i420(picture, out_width_, out_height_) && decoded->linesize[1] == decoded->linesize[2]) {
    // The decoder's own picture.
    if (av_frame_ref(frame, decoded) < 0) {
      av_frame_free(&frame);
      return false;
    }
  } else {
    // Any other (another format, range or size, or chroma planes of unequal
    // rows), converted once into a frame from the pool.
    const size_t size = i420_picture_size(static_cast<uint32_t>(out_width_), static_cast<uint32_t>(out_height_));
    // A pool hands out buffers of one size. The old pool's memory lasts until its last buffer
    // returns. After a failure the size is set to 0, so the next picture tries again.
    if (size != converted_size_) {
      av_buffer_pool_uninit(&converted_pool_);
      converted_pool_ = av_buffer_pool_init(size, av_buffer_alloc);
      converted_size_ = converted_pool_ ? size : 0;
    }
    // The frame owns the pooled buffer from here on; freeing the frame returns it to the pool.
    frame->buf[0] = converted_pool_ ? av_buffer_pool_get(converted_pool_) : nullptr;
    if (!frame->buf[0] || !source_->reader_.convert_i420(picture, frame->buf[0]->data, out_width_, out_height_, size)) {
      av_frame_free(&frame);
      return false;
    }
    // Odd sizes round up: 1919 x 1079 has chroma planes of 960 x 540.
    const int cw = (out_width_ + 1) / 2, ch = (out_height_ + 1) / 2;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = out_width_;
    frame->height = out_height_;
    frame->data[0] = frame->buf[0]->data;
    // The planes lie back to back without padding. For 1920 x 1080 the second starts at byte
    // 2073600 and the third at 2592000.
    frame->data[1] = frame->data[0] + static_cast<size_t>(out_width_) * out_height_;
    frame->data[2] = frame->data[1] + static_cast<size_t>(cw) * ch;
    frame->linesize[0] = out_width_;
    frame->linesize[1] = frame->linesize[2] = cw;
  }
  plane_refs refs;
  refs.y = frame->data[0];
  refs.u = frame->data[1];
  refs.v = frame->data[2];
  refs.y_stride = frame->linesize[0];
  refs.c_stride = frame->linesize[1];
  refs.width = out_width_;
  refs.height = out_height_;
  refs.picture = frame;
  // Keeping a picture adds a reference to the same pixels rather than copying them; it gives null
  // if that fails. Each kept picture needs its own drop.
  refs.keep = [](const void* picture) -> void* { return av_frame_clone(static_cast<const AVFrame*>(picture)); };
  refs.drop = [](void* kept) {
    AVFrame* f = static_cast<AVFrame*>(kept);
    av_frame_free(&f);
  };
  std::memcpy(data, &refs, sizeof(refs));
  return true;
}

// Reads and delivers on the one thread, with no ring between: a slow receiver simply holds up the
// next read.
void ffmpeg_source_pin::audio_loop() {
  DeliverNewSegment(segment_start_, segment_stop_, 1.0);
  ffmpeg_reader& reader = source_->reader_;
  const int rate = reader.audio_facts().rate;
  // Bytes of one sample across the channels in the agreed format, which may be narrower than the
  // clip's own.
  const int frame_bytes = reader.audio_facts().channels * out_bits_ / 8;
  audio_block block;
  for (;;) {
    const read_status status = reader.read_audio(block);
    if (status == read_status::interrupted) {
      if (source_->aborted_) DeliverEndOfStream();
      return;
    }
    if (status == read_status::end) {
      DeliverEndOfStream();
      return;
    }
    // A block larger than a buffer goes out in pieces, each with its own times.
    int64_t done = 0;
    while (done < block.frames) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr) || !sample) {
        if (!source_->stopping_) end_after_failure(FAILED(hr) ? hr : E_FAIL);
        return;
      }
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      // With buffers of 4800 frames, a block of 10000 goes out as 4800, 4800 and 400. A buffer too
      // small for even one frame gives 0, which ends the stream below instead of looping for ever.
      const int64_t n = std::min<int64_t>(block.frames - done, sample->GetSize() / frame_bytes);
      if (!data || n <= 0) {
        sample->Release();
        end_after_failure(VFW_E_BUFFER_OVERFLOW);
        return;
      }
      std::memcpy(data, block.data.data() + done * frame_bytes, static_cast<size_t>(n * frame_bytes));
      sample->SetActualDataLength(static_cast<LONG>(n * frame_bytes));
      // Counted from the start of the block, so rounding does not add up from piece to piece: at
      // 48000 Hz the piece after 4800 frames starts 1000000 units later. The last piece takes the
      // block's own stop, leaving no gap.
      REFERENCE_TIME start = block.start + done * UNITS / rate;
      REFERENCE_TIME stop = done + n == block.frames ? block.stop : block.start + (done + n) * UNITS / rate;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
      sample->SetPreroll(FALSE);
      // Only the first piece follows the break; the others join on to it.
      sample->SetDiscontinuity(block.discontinuity && done == 0 ? TRUE : FALSE);
      hr = Deliver(sample);
      sample->Release();
      last_delivered_ = start;
      done += n;
      if (hr == S_FALSE) return;
      if (FAILED(hr)) {
        if (!source_->stopping_) end_after_failure(hr);
        return;
      }
    }
  }
}

// ---- Pin seeking -------------------------------------------------------------

HRESULT ffmpeg_source_pin::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  *pCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                   AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration |
                   AM_SEEKING_Source;
  return S_OK;
}

HRESULT ffmpeg_source_pin::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  // Leaves in the caller's mask what the pin can do: S_OK when that is all that was asked, S_FALSE
  // when it is a part, E_FAIL when nothing is left.
  DWORD mine = 0;
  GetCapabilities(&mine);
  const DWORD asked = *pCapabilities;
  *pCapabilities &= mine;
  if (*pCapabilities == asked) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

// Frames are a unit only where the source can count them; otherwise S_FALSE, which SetTimeFormat
// turns into E_INVALIDARG.
HRESULT ffmpeg_source_pin::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  if (*pFormat == TIME_FORMAT_MEDIA_TIME) return S_OK;
  if (*pFormat == TIME_FORMAT_FRAME) return source_->can_count_frames() ? S_OK : S_FALSE;
  return S_FALSE;
}

HRESULT ffmpeg_source_pin::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT ffmpeg_source_pin::GetTimeFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pFormat = time_format_;
  return S_OK;
}

HRESULT ffmpeg_source_pin::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(m_pLock);
  return *pFormat == time_format_ ? S_OK : S_FALSE;
}

HRESULT ffmpeg_source_pin::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  if (IsFormatSupported(pFormat) != S_OK) return E_INVALIDARG;
  CAutoLock lock(m_pLock);
  time_format_ = *pFormat;
  return S_OK;
}

// In the unit the pin is set to: a count of pictures or 100-ns units.
HRESULT ffmpeg_source_pin::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pDuration = uses_frames() ? source_->reader_.video_facts().frame_count : source_->reader_.duration();
  return S_OK;
}

HRESULT ffmpeg_source_pin::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pStop = uses_frames() ? source_->time_to_frames(source_->stop_) : source_->stop_;
  return S_OK;
}

HRESULT ffmpeg_source_pin::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Sample times count from the start of the segment, so the position in the clip is start_ plus
  // the last one delivered. Right after a start it is start_ itself.
  const REFERENCE_TIME t = source_->start_ + last_delivered_.load();
  *pCurrent = uses_frames() ? source_->time_to_frames(t) : t;
  return S_OK;
}

HRESULT ffmpeg_source_pin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  GUID target, source;
  {
    // The lock is needed only to read time_format_; it covers both reads, so two null formats come
    // out equal.
    CAutoLock lock(m_pLock);
    target = format_or(pTargetFormat, time_format_);
    source = format_or(pSourceFormat, time_format_);
  }
  if (IsFormatSupported(&target) != S_OK || IsFormatSupported(&source) != S_OK) return E_INVALIDARG;
  // Past this test the formats differ, and as only two are supported the target alone tells the
  // direction.
  if (target == source) {
    *pTarget = Source;
    return S_OK;
  }
  *pTarget = target == TIME_FORMAT_FRAME ? source_->time_to_frames(Source) : source_->frames_to_time(Source);
  return S_OK;
}

// The reader serves both pins, so a seek on one moves the whole filter.
HRESULT ffmpeg_source_pin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  return source_->set_positions(this, pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

HRESULT ffmpeg_source_pin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  if (pCurrent) GetCurrentPosition(pCurrent);
  if (pStop) GetStopPosition(pStop);
  return S_OK;
}

HRESULT ffmpeg_source_pin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) GetDuration(pLatest);
  return S_OK;
}

// Segments are sent with a rate of 1.0, so no other speed is accepted.
HRESULT ffmpeg_source_pin::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_NOTIMPL; }

HRESULT ffmpeg_source_pin::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = 1.0;
  return S_OK;
}

HRESULT ffmpeg_source_pin::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}

// ---- Filter ------------------------------------------------------------------

CUnknown* ffmpeg_source::CreateInstance(LPUNKNOWN owner, HRESULT* phr) { return new ffmpeg_source(owner, phr); }

ffmpeg_source::ffmpeg_source(LPUNKNOWN owner, HRESULT* phr)
    : CBaseFilter(NAME("FFmpeg source"), owner, &m_csFilter, CLSID_FFmpegSource, phr) {}

ffmpeg_source::~ffmpeg_source() {
  // The threads use the reader and the filter, so they are told to stop and joined before any
  // member is destroyed.
  stopping_ = true;
  reader_.interrupt();
  for (auto& pin : pins_) pin->join_thread();
}

HRESULT ffmpeg_source::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int ffmpeg_source::GetPinCount() {
  CAutoLock lock(&m_csFilter);
  return static_cast<int>(pins_.size());
}

CBasePin* ffmpeg_source::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[n].get() : nullptr;
}

// Opens the clip and makes its pins. A filter takes one file in its life: after a success, a
// second call gives E_UNEXPECTED.
HRESULT ffmpeg_source::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  if (loaded_) return E_UNEXPECTED;
  std::string path;
  // Each unit gives one byte of the path, its low eight bits. The name must therefore be the
  // path's bytes widened one by one: a letter of two UTF-8 bytes takes two units.
  for (const OLECHAR* p = pszFileName; *p; ++p) path.push_back(static_cast<char>(*p & 0xff));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!S_ISREG(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);  // a FIFO or a device would block
  if (st.st_size == 0) return VFW_E_FILE_TOO_SHORT;
  switch (reader_.open(path, current_source_choice())) {
    case open_status::ok:
      break;
    case open_status::cannot_open:
      return VFW_E_UNKNOWN_FILE_TYPE;
    case open_status::no_stream:
      return VFW_E_UNSUPPORTED_STREAM;
    case open_status::too_large:
      return VFW_E_INVALID_FILE_FORMAT;
  }
  file_.assign(pszFileName);
  HRESULT hr = S_OK;
  if (reader_.has_video())
    pins_.push_back(std::make_unique<ffmpeg_source_pin>(this, ffmpeg_source_pin::kind::video, 0, &hr));
  // The index is 0 for a clip of sound alone and 1 behind a video pin. set_positions uses it as a
  // bit number, so it must differ between pins.
  if (reader_.has_audio())
    pins_.push_back(
        std::make_unique<ffmpeg_source_pin>(this, ffmpeg_source_pin::kind::audio, static_cast<int>(pins_.size()), &hr));
  start_ = 0;
  stop_ = reader_.duration();
  loaded_ = true;
  IncrementPinVersion();
  return hr;
}

HRESULT ffmpeg_source::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (!ppszFileName) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  *ppszFileName = nullptr;
  if (!loaded_) return E_FAIL;
  // One unit more for the closing zero. The caller owns the copy and frees it with CoTaskMemFree.
  auto* copy = static_cast<OLECHAR*>(CoTaskMemAlloc((file_.size() + 1) * sizeof(OLECHAR)));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(file_.begin(), file_.end(), copy);
  copy[file_.size()] = 0;
  *ppszFileName = copy;
  if (pmt) {
    std::memset(pmt, 0, sizeof(*pmt));
    pmt->majortype = MEDIATYPE_Stream;
  }
  return S_OK;
}

// Frame 0 lies at the first picture's time, not at zero. At 25 pictures a second, frame 100 is
// 40000000 units after it; fractions are cut off.
REFERENCE_TIME ffmpeg_source::frames_to_time(LONGLONG frames) const {
  const clip_video_facts& v = reader_.video_facts();
  if (v.fps_num <= 0) return frames * v.avg_time_per_frame;
  return v.first_frame_time + frames * UNITS * v.fps_den / v.fps_num;
}

LONGLONG ffmpeg_source::time_to_frames(REFERENCE_TIME time) const {
  const clip_video_facts& v = reader_.video_facts();
  // With no rate to count by, or with a stop that means no end, the answer is the number of
  // frames.
  if (v.fps_num <= 0 || time >= kNoStop / 2) return v.frame_count;
  const REFERENCE_TIME t = std::max<REFERENCE_TIME>(0, time - v.first_frame_time);
  const LONGLONG scale = UNITS * v.fps_den;
  // Rounds to the nearest frame, which makes up for the cut in frames_to_time: at 30000/1001 frame
  // 1 lies at 333666, a little early, and still comes back as 1.
  return (t * v.fps_num + scale / 2) / scale;
}

// Call with the filter's lock held and the old threads joined. Flags, streams and range are set
// before the first thread starts, because the threads read them at once.
void ffmpeg_source::start_streaming() {
  aborted_ = false;
  stopping_ = false;
  bool video = false, audio = false;
  for (auto& pin : pins_)
    if (pin->IsConnected()) (pin->pin_kind() == ffmpeg_source_pin::kind::video ? video : audio) = true;
  reader_.resume();
  reader_.enable_streams(video, audio);
  // A stop at the end plays what the file really holds (some lengths are estimates).
  const REFERENCE_TIME reader_stop = stop_ >= reader_.duration() - MILLISECONDS ? kNoStop : stop_;
  // Only the reader's limit is lifted; the pins still announce stop_ in their segments.
  reader_.set_range(start_, reader_stop);
  for (auto& pin : pins_)
    if (pin->IsConnected()) pin->start_thread(start_, stop_);
  streaming_ = true;
}

// Only gives the signal; the caller joins the threads. stopping_ is set before the interrupt, so a
// thread that wakes sees a stop and reports no failure.
void ffmpeg_source::stop_streaming() {
  stopping_ = true;
  reader_.interrupt();
}

// Unlike stopping_, this makes the loops deliver an end of stream. It stays set until the next
// start_streaming.
void ffmpeg_source::abort_streams() {
  aborted_ = true;
  reader_.interrupt();
}

// Brings the connection to the size the pictures really come out at, before streaming. It uses the
// reader on the caller's thread, so the filter must be stopped, and seek_mutex_ keeps Pause from
// starting the threads meanwhile.
bool ffmpeg_source::settle_picture_size(const std::function<bool()>& keep_waiting, bool* cancelled) {
  std::lock_guard seek(seek_mutex_);
  if (!loaded_ || !IsStopped()) return false;
  for (auto& pin : pins_) {
    if (pin->pin_kind() != ffmpeg_source_pin::kind::video || !pin->IsConnected()) continue;
    int width = 0, height = 0;
    // A false here is passed on as a cancelled wait; the other false results leave cancelled
    // alone.
    if (!reader_.delivered_picture_size(width, height, keep_waiting)) {
      if (cancelled) *cancelled = true;
      return false;
    }
    if (width == pin->out_width_ && height == pin->out_height_) return true;
    return pin->change_picture_size(width, height);
  }
  return false;
}

HRESULT ffmpeg_source::Pause() {
  std::lock_guard seek(seek_mutex_);
  CAutoLock lock(&m_csFilter);
  const FILTER_STATE before = m_State;
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  // The base class has committed the allocators by now, so the threads can get buffers. Going from
  // running to paused leaves the threads as they are.
  if (before == State_Stopped && loaded_) start_streaming();
  return hr;
}

// Holds seek_mutex_ throughout, so no start or seek can come in while the state lock is let go for
// the join.
HRESULT ffmpeg_source::Stop() {
  std::lock_guard seek(seek_mutex_);
  HRESULT hr;
  {
    CAutoLock lock(&m_csFilter);
    if (streaming_) stop_streaming();
    hr = CBaseFilter::Stop();  // decommits the allocators: a thread waiting for a buffer wakes
  }
  // The threads never take the state lock, but they may wait on pins that do.
  for (auto& pin : pins_) pin->join_thread();
  CAutoLock lock(&m_csFilter);
  streaming_ = false;
  // Cleared only after the join; earlier, a thread still ending could take the stop for a failure
  // and report it.
  stopping_ = false;
  return hr;
}

// Works out the new positions under the lock, then, if the start moves while streaming, flushes
// and restarts both pins. seek_mutex_ is held to the end, so seeks follow one another.
HRESULT ffmpeg_source::set_positions(ffmpeg_source_pin* pin, LONGLONG* current, DWORD current_flags, LONGLONG* stop,
                                     DWORD stop_flags) {
  const DWORD start_mode = current_flags & AM_SEEKING_PositioningBitsMask;
  const DWORD stop_mode = stop_flags & AM_SEEKING_PositioningBitsMask;
  if ((start_mode != AM_SEEKING_NoPositioning && !current) || (stop_mode != AM_SEEKING_NoPositioning && !stop))
    return E_POINTER;
  std::lock_guard seek(seek_mutex_);
  REFERENCE_TIME new_start, new_stop;
  bool restart;
  {
    CAutoLock lock(&m_csFilter);
    const bool frames = pin->uses_frames();
    auto to_time = [&](LONGLONG v) { return frames ? frames_to_time(v) : v; };
    // A distance in frames must not include the first picture's time. At 25 pictures a second with
    // the first at 400000, ten frames give 4400000 - 400000 = 4000000 units.
    auto to_delta = [&](LONGLONG v) { return frames ? frames_to_time(v) - frames_to_time(0) : v; };
    new_start = start_;
    if (start_mode == AM_SEEKING_AbsolutePositioning)
      new_start = to_time(*current);
    else if (start_mode == AM_SEEKING_RelativePositioning)
      new_start = start_ + to_delta(*current);
    else if (start_mode == AM_SEEKING_IncrementalPositioning)
      new_start = start_ + to_delta(*current);
    new_stop = stop_;
    // A relative stop counts from the old stop, an incremental one from the new start: a start at
    // 10 s with an increment of 5 s stops at 15 s.
    if (stop_mode == AM_SEEKING_AbsolutePositioning)
      new_stop = to_time(*stop);
    else if (stop_mode == AM_SEEKING_RelativePositioning)
      new_stop = stop_ + to_delta(*stop);
    else if (stop_mode == AM_SEEKING_IncrementalPositioning)
      new_stop = new_start + to_delta(*stop);
    new_start = std::max<REFERENCE_TIME>(0, new_start);
    // An equal start and stop is allowed. Nothing has been stored yet, so a refused seek leaves
    // the positions as they were.
    if (new_stop < new_start) return E_INVALIDARG;
    if ((current_flags & AM_SEEKING_ReturnTime) && current) *current = frames ? time_to_frames(new_start) : new_start;
    if ((stop_flags & AM_SEEKING_ReturnTime) && stop) *stop = frames ? time_to_frames(new_stop) : new_stop;

    // The other pin's chain asking for the same positions is the same seek.
    const unsigned bit = 1u << pin->index_;
    // The first pin to ask does the seek, and the same request from the other only sets its bit.
    // The same pin asking again finds its bit set, and the seek is done anew.
    if (new_start == merged_start_ && new_stop == merged_stop_ && !(merged_pins_ & bit)) {
      merged_pins_ |= bit;
      return S_OK;
    }
    merged_start_ = new_start;
    merged_stop_ = new_stop;
    merged_pins_ = bit;
    if (start_mode == AM_SEEKING_NoPositioning && new_stop == stop_) return S_OK;
    restart = streaming_ && start_mode != AM_SEEKING_NoPositioning;
    if (!restart) {
      // Stopped (or only the stop moved): the next start uses the new positions.
      start_ = new_start;
      stop_ = new_stop;
      return S_OK;
    }
    // Signals before the flush, so that samples refused because of it are not taken for errors.
    stop_streaming();
  }
  // Flush what is on its way, let the threads end, and start again from the new position.
  for (auto& p : pins_)
    if (p->IsConnected()) p->DeliverBeginFlush();
  // The flush has freed threads blocked downstream. It ends only after the join, so no sample from
  // the old position can slip in behind it.
  for (auto& p : pins_) p->join_thread();
  for (auto& p : pins_)
    if (p->IsConnected()) p->DeliverEndFlush();
  CAutoLock lock(&m_csFilter);
  start_ = new_start;
  stop_ = new_stop;
  // The state lock was released during the flush, so the state is looked at again.
  if (m_State != State_Stopped)
    start_streaming();
  else
    streaming_ = false;
  return S_OK;
}

}  // namespace media
