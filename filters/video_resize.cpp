#include "filters/video_resize.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/work_pool.h"
#include "media/plane_refs.h"

namespace {

// More scaling threads than this wait for the decoder anyway.
constexpr unsigned kMostParallelPictures = 4;
// The source pictures the pictures in flight may hold at most.
constexpr std::size_t kInFlightBytes = std::size_t(32) << 20;

// The end of the slots a picture shown from `start` until the next picture at
// `stop` takes: each slot shows the picture whose start lies nearest its own
// among those started by half a slot after it.  So this picture's run ends
// at the first slot that starts past the middle, or, when the next picture
// is more than a slot away (a held picture, a clip of variable rate), at the
// slot nearest the next picture's start: a picture is never shown early.
int64_t nearest_slots_end(REFERENCE_TIME start, REFERENCE_TIME stop, C_frame_rate rate) {
  stop = std::max(stop, start);
  const REFERENCE_TIME half_slot = frame_rate::slot_time(1, rate) / 2;
  return std::max(frame_rate::slots_before(start + (stop - start) / 2 + 1, rate),
                  frame_rate::slots_before(stop - half_slot, rate));
}

using C_layout = C_video_layout;

// What the resizer reads from a video format block.
struct C_video_format : C_input_format {
  BITMAPINFOHEADER header{};
};

bool layout_of(const GUID& subtype, C_layout* layout) {
  if (subtype == MEDIASUBTYPE_RGB24)
    *layout = C_layout::rgb24;
  else if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV)
    *layout = C_layout::i420;
  else if (subtype == MEDIASUBTYPE_YV12)
    *layout = C_layout::yv12;
  else if (subtype == MEDIASUBTYPE_NV12)
    *layout = C_layout::nv12;
  else if (subtype == media::MEDIASUBTYPE_PlaneRefs)
    *layout = C_layout::plane_refs;
  else
    return false;
  return true;
}

// E_INVALIDARG for a format type other than the two video infos, E_FAIL for
// a block too short to hold its header or a picture without pixels.
HRESULT read_video_format(const AM_MEDIA_TYPE* mt, C_video_format* out) {
  if (mt == nullptr) return E_POINTER;
  C_video_format f;
  if (!layout_of(mt->subtype, &f.layout)) f.layout = C_layout::rgb24;
  DWORD control = 0;
  if (mt->formattype == FORMAT_VideoInfo) {
    if (mt->pbFormat == nullptr || mt->cbFormat < sizeof(VIDEOINFOHEADER)) return E_FAIL;
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt->pbFormat, sizeof vih);
    f.header = vih.bmiHeader;
  } else if (mt->formattype == FORMAT_VideoInfo2) {
    if (mt->pbFormat == nullptr || mt->cbFormat < sizeof(VIDEOINFOHEADER2)) return E_FAIL;
    VIDEOINFOHEADER2 vih2;
    std::memcpy(&vih2, mt->pbFormat, sizeof vih2);
    f.header = vih2.bmiHeader;
    f.aspect_x = vih2.dwPictAspectRatioX;
    f.aspect_y = vih2.dwPictAspectRatioY;
    control = vih2.dwControlFlags;
  } else {
    return E_INVALIDARG;
  }
  if (f.header.biWidth <= 0 || f.header.biHeight == 0 || f.header.biWidth > 0x7FFF ||
      std::labs(long(f.header.biHeight)) > 0x7FFF)
    return E_FAIL;
  f.width = DWORD(f.header.biWidth);
  // 4:2:0 pictures run top-down whatever the height's sign.
  f.top_down = f.layout != C_layout::rgb24 || f.header.biHeight < 0;
  f.height = DWORD(f.header.biHeight < 0 ? -f.header.biHeight : f.header.biHeight);
  if (mt->formattype == FORMAT_VideoInfo) {
    // The picture aspect follows the pixel density; none when it is not given.
    const DWORD x_density = f.header.biXPelsPerMeter > 0 ? DWORD(f.header.biXPelsPerMeter) : 0;
    const DWORD y_density = f.header.biYPelsPerMeter > 0 ? DWORD(f.header.biYPelsPerMeter) : 0;
    f.aspect_x = f.width * y_density;
    f.aspect_y = f.height * x_density;
  }
  if ((control & AMCONTROL_USED) && (control & AMCONTROL_COLORINFO_PRESENT)) {
    f.bt709 = ((control >> COLORINFO_MATRIX_SHIFT) & 0x7) == COLORINFO_MATRIX_BT709;
    const DWORD siting = (control >> COLORINFO_CHROMA_SHIFT) & 0xF;
    f.chroma_centred = siting != 0 && !(siting & COLORINFO_CHROMA_COSITED_ACROSS);
  }
  if (out != nullptr) *out = f;
  return S_OK;
}

HRESULT check_video(const CMediaType* mt, bool allow_planar) {
  if (mt == nullptr) return E_POINTER;
  if (*mt->FormatType() != FORMAT_VideoInfo && *mt->FormatType() != FORMAT_VideoInfo2) return E_INVALIDARG;
  C_layout layout;
  if (*mt->Type() != MEDIATYPE_Video || !layout_of(*mt->Subtype(), &layout)) return E_FAIL;
  if (layout != C_layout::rgb24 && !allow_planar) return E_FAIL;
  C_video_format f;
  if (read_video_format(mt, &f) != S_OK) return E_FAIL;
  if (layout == C_layout::rgb24 ? f.header.biBitCount != 24 : f.header.biBitCount != 12) return E_FAIL;
  return S_OK;
}

// S_OK and S_FALSE are both success codes, so SUCCEEDED could not tell yes from no; any other
// answer is an error.
HRESULT flag_from(HRESULT query, bool* flag) {
  if (query == S_OK)
    *flag = true;
  else if (query == S_FALSE)
    *flag = false;
  else
    return E_UNEXPECTED;
  return S_OK;
}

}  // namespace

C_video_resize_in_pin::C_video_resize_in_pin(C_video_resize* filter, HRESULT* phr)
    : CTransformInputPin("Transform input pin", filter, phr, u"XForm In"), resize_(filter) {}

HRESULT C_video_resize_in_pin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!IsConnected()) return CTransformInputPin::ReceiveConnection(pConnector, pmt);
  return resize_->OnInputTypeChange(pmt);
}

C_video_resize::C_video_resize(DWORD target_width, DWORD target_height, int crop_mode)
    : CTransformFilter(VIDEO_RESIZE_OBJECT_NAME, nullptr, CLSID_video_resize),
      target_width_(target_width),
      target_height_(target_height),
      crop_mode_(crop_mode) {
  CAutoLock lock(&lock_);
  // No input pin exists yet and the source size is 0 x 0, so this fit is provisional until an
  // input format arrives.
  recompute();
}

C_video_resize::~C_video_resize() = default;

CBasePin* C_video_resize::GetPin(int n) {
  // The pins are made on first demand and before the base class is asked, because it would
  // otherwise create its own standard input pin, without the format change path. Either both pins
  // exist or neither: if the second allocation fails the first pin is deleted, so a later call
  // starts afresh.
  if (m_pInput == nullptr) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) C_video_resize_in_pin(this, &hr);
    if (m_pInput == nullptr) return nullptr;
    m_pOutput = new (std::nothrow) CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (m_pOutput == nullptr) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  return CTransformFilter::GetPin(n);
}

C_scale_job C_video_resize::plane_job(const C_scale_geometry& g, IMediaSample* sample, const BYTE* in,
                                      IMediaSample* out, bool hold) {
  const std::size_t w = g.source_width, h = g.source_height;
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  C_scale_job job;
  job.geometry = g;
  job.bt709 = input_.bt709;
  job.planar_out = output_planar_;
  job.out = out;
  C_yuv_planes& planes = job.planes;
  planes.y = in;
  planes.y_stride = std::ptrdiff_t(w);
  planes.c_stride = std::ptrdiff_t(cw);
  planes.chroma_centred = input_.chroma_centred;
  const BYTE* first = in + w * h;
  const BYTE* second = first + cw * ch;
  switch (input_.layout) {
    case C_layout::plane_refs: {
      media::plane_refs refs;
      std::memcpy(&refs, in, sizeof refs);
      if (refs.width != int(w) || refs.height != int(h)) {
        // Not the picture the format names: nothing safe to read.
        job.planes = C_yuv_planes{};
        return job;
      }
      planes.y = refs.y;
      planes.u = refs.u;
      planes.v = refs.v;
      planes.y_stride = refs.y_stride;
      planes.c_stride = refs.c_stride;
      if (hold && refs.keep != nullptr && refs.drop != nullptr) {
        // The owner's hold (the source's sample itself goes back at once);
        // without it the job is not held and must be scaled inside Receive.
        job.kept = refs.keep(refs.picture);
        job.drop = refs.drop;
      }
      return job;
    }
    case C_layout::yv12:
      planes.u = second;
      planes.v = first;
      break;
    case C_layout::nv12:
      planes.u = first;
      planes.v = first + 1;
      planes.c_stride = std::ptrdiff_t(2 * cw);
      planes.chroma_step = 2;
      break;
    default:
      planes.u = first;
      planes.v = second;
      break;
  }
  if (hold) {
    job.in = sample;
    sample->AddRef();
  }
  return job;
}

void C_video_resize::recompute() {
  DWORD width = input_.width;
  DWORD height = input_.height;
  if ((width == 0 || height == 0) && m_pInput != nullptr && m_pInput->IsConnected()) {
    C_video_format f;
    if (read_video_format(&m_pInput->CurrentMediaType(), &f) == S_OK) {
      width = f.width;
      height = f.height;
    }
  }
  scaler_.release();
  planes_.release();
  geometry_ = compute_scale_geometry(
      {width, height, input_.aspect_x, input_.aspect_y, target_width_, target_height_, crop_mode_});
}

// Returns a copy, so the caller's numbers stay consistent with each other even if the size changes
// right afterwards.
C_scale_geometry C_video_resize::geometry() {
  CAutoLock lock(&lock_);
  return geometry_;
}

HRESULT C_video_resize::CheckInputType(const CMediaType* mtIn) { return check_video(mtIn, true); }

HRESULT C_video_resize::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (mtIn == nullptr || mtOut == nullptr) return E_POINTER;
  if (check_video(mtIn, true) != S_OK) return E_FAIL;
  // A 4:2:0 picture leaves as I420 or RGB24, an RGB24 one as RGB24.
  C_layout in = C_layout::rgb24, out = C_layout::rgb24;
  (void)layout_of(*mtIn->Subtype(), &in);
  if (check_video(mtOut, in != C_layout::rgb24) != S_OK || !layout_of(*mtOut->Subtype(), &out)) return E_FAIL;
  if (out != C_layout::rgb24 && out != C_layout::i420) return E_FAIL;
  return S_OK;
}

HRESULT C_video_resize::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  if (direction == PINDIR_INPUT) {
    if (pmt == nullptr) return E_POINTER;
    C_layout layout;
    if (!layout_of(*pmt->Subtype(), &layout)) return E_INVALIDARG;
    C_video_format f;
    const HRESULT hr = read_video_format(pmt, &f);
    if (FAILED(hr)) return hr == E_FAIL ? E_INVALIDARG : hr;
    CAutoLock lock(&lock_);
    input_ = f;
    recompute();
  } else if (direction == PINDIR_OUTPUT && pmt != nullptr) {
    CAutoLock lock(&lock_);
    output_planar_ = *pmt->Subtype() == MEDIASUBTYPE_I420;
  }
  return CTransformFilter::SetMediaType(direction, pmt);
}

HRESULT C_video_resize::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (pMediaType == nullptr) return E_POINTER;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  C_video_format in;
  if (read_video_format(&m_pInput->CurrentMediaType(), &in) != S_OK) return E_UNEXPECTED;
  // A 4:2:0 picture is offered as I420 first, then as RGB24.
  const bool planar_in = in.layout != C_layout::rgb24;
  if (iPosition > (planar_in ? 1 : 0)) return VFW_S_NO_MORE_ITEMS;
  const bool planar_out = planar_in && iPosition == 0;
  const C_scale_geometry g = geometry();

  VIDEOINFOHEADER vih{};
  vih.dwBitRate = DWORD(bitrate_.load()) * 1000u;
  vih.dwBitErrorRate = 0;
  const C_frame_rate rate = frame_rate_;
  if (rate.known() && rate.value() >= 1.0)
    vih.AvgTimePerFrame =
        frame_rate::frame_duration(reduce_frames_ ? frame_rate::reduced(rate.num, int64_t(rate.den) * 2) : rate);
  vih.bmiHeader = in.header;
  vih.bmiHeader.biWidth = LONG(g.output_width);
  vih.bmiHeader.biHeight = LONG(g.output_height);
  if (planar_out) {
    vih.bmiHeader.biBitCount = 12;
    vih.bmiHeader.biCompression = MAKEFOURCC('I', '4', '2', '0');
    vih.bmiHeader.biSizeImage = DWORD(i420_picture_size(g.output_width, g.output_height));
  } else {
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = BI_RGB;
    vih.bmiHeader.biSizeImage = DIBSIZE(vih.bmiHeader);
  }

  if (FAILED(pMediaType->Set(m_pInput->CurrentMediaType()))) return E_OUTOFMEMORY;
  pMediaType->SetSubtype(planar_out ? &MEDIASUBTYPE_I420 : &MEDIASUBTYPE_RGB24);
  pMediaType->SetFormatType(&FORMAT_VideoInfo);
  if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih)) return E_OUTOFMEMORY;
  pMediaType->SetSampleSize(vih.bmiHeader.biSizeImage);
  return S_OK;
}

HRESULT C_video_resize::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  const C_scale_geometry g = geometry();
  unsigned pictures = 1;
  {
    CAutoLock lock(&lock_);
    pictures = parallel_pictures_;
  }
  // Twice a frame, so that a moderate size change still fits; with pictures
  // in flight one for each, one waited for and one downstream.
  const LONG buffers = pictures > 1 ? LONG(pictures) + 2 : 1;
  return request_buffers(pAllocator, pprop, buffers, LONG(g.output_width * g.output_height * 6));
}

HRESULT C_video_resize::StartStreaming() {
  unsigned pictures = 1;
  {
    CAutoLock lock(&lock_);
    last_end_ = -1;
    next_slot_ = 0;
    pictures = input_.layout != C_layout::rgb24 ? parallel_pictures_ : 1;
    // Each picture in flight holds its source picture: no more than fit
    // kInFlightBytes (two 4K pictures, four of 1080p).
    const std::size_t bytes = std::max<std::size_t>(i420_picture_size(input_.width, input_.height), 1);
    pictures = std::min<unsigned>(pictures, unsigned(std::max<std::size_t>(kInFlightBytes / bytes, 1)));
  }
  position_ = 0;
  if (pictures > 1) ahead_.start(pictures);
  ahead_on_ = pictures > 1;
  return CTransformFilter::StartStreaming();
}

void C_video_resize::SetParallelPictures(unsigned pictures) {
  CAutoLock lock(&lock_);
  parallel_pictures_ = std::clamp(pictures, 1u, kMostParallelPictures);
}

unsigned C_video_resize::conversion_parallel_pictures() {
  // A picture just decoded on other cores takes a few times longer to
  // scale than one in this core's cache (1.8 against 0.45 ms at 1080p):
  // one scaling thread for every three cores keeps up with the decoder.
  return std::clamp(C_work_pool::usable_cores() / 3, 1u, kMostParallelPictures);
}

HRESULT C_video_resize::deliver_ahead(std::size_t left) {
  IMediaSample* out = nullptr;
  // Waiting for the front while more than `left` are in flight, then what is finished.
  for (bool wait = ahead_.size() > left; ahead_.take(&out, wait); wait = ahead_.size() > left) {
    const HRESULT hr = m_pOutput->Deliver(out);
    out->Release();
    if (FAILED(hr)) {
      // Downstream takes nothing more: what is still in flight goes.
      ahead_.discard();
      ahead_.end_discard();
      return hr;
    }
  }
  return S_OK;
}

HRESULT C_video_resize::Receive(IMediaSample* pSample) {
  if (!ahead_on_) return CTransformFilter::Receive(pSample);
  // Room first: fewer pictures in flight than scaling threads while an
  // output buffer is waited for.
  HRESULT hr = deliver_ahead(ahead_.workers() - 1);
  if (FAILED(hr)) return hr;
  if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA) {
    hr = deliver_ahead(0);
    return FAILED(hr) ? hr : m_pOutput->Deliver(pSample);
  }

  IMediaSample* out = nullptr;
  hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;
  C_scale_job job;
  hr = transform(pSample, out, &job);
  if (hr != S_OK) C_scale_ahead::abandon(job);
  if (FAILED(hr)) {
    out->Release();
    // As one picture at a time: the stream cannot go on.
    (void)deliver_ahead(0);
    stream_failed(hr);
    return hr;
  }
  if (hr == S_OK) {
    m_bSampleSkipped = false;
    if (job.out != nullptr) {
      ahead_.push(job);
    } else {
      // Made at once (an RGB24 picture): after those in flight.
      hr = deliver_ahead(0);
      if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(out);
    }
  } else {
    sample_skipped();
    hr = S_OK;
  }
  out->Release();
  return hr;
}

HRESULT C_video_resize::EndOfStream() {
  if (ahead_on_) {
    const HRESULT hr = deliver_ahead(0);
    if (FAILED(hr)) return hr;
  }
  return CTransformFilter::EndOfStream();
}

HRESULT C_video_resize::BeginFlush() {
  // What is in flight belongs before the flush: none of it goes out.
  if (ahead_on_) ahead_.discard();
  return CTransformFilter::BeginFlush();
}

HRESULT C_video_resize::EndFlush() {
  if (ahead_on_) {
    // Pictures that reached Receive while the flush began are dropped too.
    ahead_.discard();
    ahead_.end_discard();
  }
  return CTransformFilter::EndFlush();
}

HRESULT C_video_resize::StopStreaming() {
  ahead_.stop();
  ahead_on_ = false;
  {
    CAutoLock lock(&lock_);
    scaler_.release();
    planes_.release();
    small_ = {};
  }
  return CTransformFilter::StopStreaming();
}

HRESULT C_video_resize::Pause() {
  {
    // After a pause each frame starts at its own time again, so the
    // timeline follows a seek instead of running on from the last frame.
    CAutoLock lock(&lock_);
    // Only the path without a frame rate reads this value; slot output continues from next_slot_.
    last_end_ = -1;
  }
  return CTransformFilter::Pause();
}

void C_video_resize::GetSourceSize(DWORD* width, DWORD* height) {
  CAutoLock lock(&lock_);
  if (width != nullptr) *width = input_.width;
  if (height != nullptr) *height = input_.height;
}

void C_video_resize::GetOutputSize(DWORD* width, DWORD* height) {
  CAutoLock lock(&lock_);
  if (width != nullptr) *width = geometry_.output_width;
  if (height != nullptr) *height = geometry_.output_height;
}

LONG C_video_resize::GetPosition() { return position_; }

void C_video_resize::SetReduceFrames(bool reduce) {
  reduce_frames_ = reduce;
  // Makes the next frame pass and the one after it drop, whatever the toggle held before.
  reduce_toggle_ = false;
}

void C_video_resize::SetFrameRate(float frames_per_second) {
  SetExactFrameRate(frames_per_second >= 1.0f ? frame_rate::from_float(frames_per_second) : C_frame_rate{});
}

void C_video_resize::SetExactFrameRate(C_frame_rate rate) { frame_rate_ = rate.known() ? rate : C_frame_rate{}; }

void C_video_resize::SetBitrate(LONG kbit_per_second) { bitrate_ = kbit_per_second; }

void C_video_resize::SetOutputSize(DWORD width, DWORD height) {
  CAutoLock state(&m_csFilter);
  {
    // Taken after the state lock and released before the announcement, which calls the connected
    // pin.
    CAutoLock lock(&lock_);
    if (width == target_width_ && height == target_height_) return;
    target_width_ = width;
    target_height_ = height;
    recompute();
  }
  announce_new_size();
}

void C_video_resize::SetCropMode(int crop_mode) {
  CAutoLock state(&m_csFilter);
  {
    CAutoLock lock(&lock_);
    if (crop_mode == crop_mode_) return;
    crop_mode_ = crop_mode;
    recompute();
  }
  announce_new_size();
}

void C_video_resize::announce_new_size() {
  DWORD width = 0, height = 0;
  GetOutputSize(&width, &height);
  // Width goes in the low word and height in the high word: 320 x 240 is sent as 240 * 65536 + 320
  // = 15728960.
  NotifyEvent(EC_VIDEO_SIZE_CHANGED, LONG_PTR(MAKELONG(WORD(width), WORD(height))), 0);
  if (m_pOutput == nullptr) return;
  IPin* peer = m_pOutput->GetConnected();
  if (peer != nullptr) {
    CMediaType offer;
    if (GetMediaType(0, &offer) == S_OK) (void)peer->ReceiveConnection(m_pOutput, &offer);
  }
  // The output pin's own type has to follow the new fit even when nothing is connected to it. With
  // the input unconnected there is no type to build, and the pin keeps what it has.
  CMediaType type;
  if (GetMediaType(0, &type) != S_OK) return;
  (void)m_pOutput->SetMediaType(&type);
  // While streaming the allocator is committed and in use; Transform
  // renegotiates it on the streaming thread when a frame no longer fits.
  if (peer != nullptr && IsStopped()) (void)m_pOutput->CompleteConnect(peer);
}

HRESULT C_video_resize::OnInputTypeChange(const AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr || pmt->pbFormat == nullptr) return E_FAIL;
  C_video_format f;
  if (read_video_format(pmt, &f) != S_OK) return E_FAIL;
  {
    CAutoLock lock(&lock_);
    if (static_cast<const C_input_format&>(f) == input_) return S_OK;
  }
  if (ahead_on_) {
    // Proposed between two pictures: those in flight go out in the size
    // they were made for before downstream hears of the new one.
    CAutoLock receive(&m_csReceive);
    const HRESULT hr = deliver_ahead(0);
    if (FAILED(hr)) return hr;
  }
  C_input_format before;
  {
    CAutoLock lock(&lock_);
    before = input_;
    input_ = f;
    recompute();
  }
  if (m_pOutput != nullptr && m_pOutput->GetConnected() != nullptr) {
    CMediaType offer;
    HRESULT hr = GetMediaType(0, &offer);
    if (hr == S_OK) hr = m_pOutput->GetConnected()->ReceiveConnection(m_pOutput, &offer);
    if (FAILED(hr)) {
      // Refused downstream (a compressor keeps its size): the pictures go on
      // arriving in the format before, and are read as that.
      CAutoLock lock(&lock_);
      input_ = before;
      recompute();
      return hr;
    }
  }
  DWORD width = 0, height = 0;
  GetOutputSize(&width, &height);
  NotifyEvent(EC_VIDEO_SIZE_CHANGED, LONG_PTR(MAKELONG(WORD(width), WORD(height))), 0);
  return S_OK;
}

HRESULT C_video_resize::Transform(IMediaSample* pIn, IMediaSample* pOut) { return transform(pIn, pOut, nullptr); }

HRESULT C_video_resize::transform(IMediaSample* pIn, IMediaSample* pOut, C_scale_job* deferred) {
  const C_frame_rate set_rate = frame_rate_;
  // With a rate the slots do the halving; without one every other frame passes.
  const C_frame_rate slot_rate =
      set_rate.known() && reduce_frames_ ? frame_rate::reduced(set_rate.num, int64_t(set_rate.den) * 2) : set_rate;
  if (reduce_frames_ && !slot_rate.known()) {
    const bool skip = reduce_toggle_;
    reduce_toggle_ = !skip;
    if (skip) return S_FALSE;
  }
  if (pIn == nullptr || pOut == nullptr) return E_POINTER;
  AM_MEDIA_TYPE* attached = nullptr;
  if (pIn->GetMediaType(&attached) == S_OK) DeleteMediaType(attached);

  BYTE* in = nullptr;
  BYTE* out = nullptr;
  HRESULT hr = pIn->GetPointer(&in);
  if (FAILED(hr)) return hr;
  hr = pOut->GetPointer(&out);
  if (FAILED(hr)) return hr;

  bool renegotiate = false;
  {
    CAutoLock lock(&lock_);
    const C_scale_geometry& g = geometry_;
    const bool planar_in = input_.layout != C_layout::rgb24;
    const std::size_t in_stride = rgb24_stride(g.source_width);
    const std::size_t out_stride = rgb24_stride(g.output_width);
    const std::size_t in_needed = input_.layout == C_layout::plane_refs ? sizeof(media::plane_refs)
                                  : planar_in ? i420_picture_size(g.source_width, g.source_height)
                                              : in_stride * g.source_height;
    const std::size_t out_needed =
        output_planar_ ? i420_picture_size(g.output_width, g.output_height) : out_stride * g.output_height;
    if (std::size_t(std::max<LONG>(pIn->GetSize(), 0)) < in_needed) {
      // A frame shorter than its format: nothing safe to read.
      return S_FALSE;
    }
    // A picture that covers no new slot is dropped before it is scaled.
    REFERENCE_TIME in_start = 0, in_stop = 0;
    const bool timed = pIn->GetTime(&in_start, &in_stop) == S_OK;
    if (timed && slot_rate.known() && nearest_slots_end(in_start, in_stop, slot_rate) <= next_slot_) return S_FALSE;
    if (std::size_t(std::max<LONG>(pOut->GetSize(), 0)) < out_needed) {
      // The size grew beyond the buffers of the last negotiation: this
      // frame is dropped and the allocator renegotiated for the next one.
      renegotiate = true;
    } else if (planar_in) {
      C_scale_job job = plane_job(g, pIn, in, pOut, deferred != nullptr);
      if (job.planes.y == nullptr) return S_FALSE;  // planes of another size
      if (job.in != nullptr || job.kept != nullptr) {
        pOut->AddRef();
        *deferred = job;
      } else {
        C_scale_ahead::scale(planes_, small_, job);
      }
      pOut->SetActualDataLength(LONG(out_needed));
    } else {
      const BYTE* source = in;
      std::ptrdiff_t stride = std::ptrdiff_t(in_stride);
      if (input_.top_down && g.source_height > 0) {
        // Shown the right way up: the output is always bottom-up.
        source = in + (g.source_height - 1) * in_stride;
        stride = -stride;
      }
      scaler_.scale(g, source, stride, out, std::ptrdiff_t(out_stride));
      pOut->SetActualDataLength(LONG(out_needed));
    }

    if (!renegotiate) {
      REFERENCE_TIME start = in_start, stop = in_stop;
      if (!timed) return E_FAIL;
      if (slot_rate.known()) {
        // The slots this picture shows: from the first one not yet shown to
        // the last whose start lies nearer to it than to the next picture.
        const int64_t end_slot = nearest_slots_end(start, stop, slot_rate);
        start = frame_rate::slot_time(next_slot_, slot_rate);
        stop = frame_rate::slot_time(end_slot, slot_rate);
        next_slot_ = end_slot;
      } else {
        if (reduce_frames_) stop = 2 * stop - start;
        if (last_end_ >= 0) start = last_end_;
        if (stop <= start) stop = start + 100;
      }
      last_end_ = stop;
      position_ = LONG(start / 10000);
      pOut->SetTime(&start, &stop);
    }
  }

  if (renegotiate) {
    // The pictures in flight go out in the size they were made for first.
    if (deferred != nullptr) (void)deliver_ahead(0);
    IPin* peer = m_pOutput != nullptr ? m_pOutput->GetConnected() : nullptr;
    if (peer != nullptr && SUCCEEDED(m_pOutput->CompleteConnect(peer)) && m_pOutput->allocator() != nullptr)
      (void)m_pOutput->allocator()->Commit();
    return S_FALSE;
  }

  LONGLONG media_start = 0, media_stop = 0;
  if (pIn->GetMediaTime(&media_start, &media_stop) == S_OK) {
    if (reduce_frames_) media_stop = 2 * media_stop - media_start;
    pOut->SetMediaTime(&media_start, &media_stop);
  }
  pOut->SetSyncPoint(TRUE);
  bool preroll = false, discontinuity = false;
  if (flag_from(pIn->IsPreroll(), &preroll) != S_OK || flag_from(pIn->IsDiscontinuity(), &discontinuity) != S_OK)
    return E_UNEXPECTED;
  pOut->SetPreroll(preroll ? TRUE : FALSE);
  pOut->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  return S_OK;
}
