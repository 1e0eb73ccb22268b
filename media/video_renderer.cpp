/*
 * Shows timed video pictures on a surface and implements the window and frame-step interfaces
 * around them. The input pin hands format changes and segment starts to the filter, and render()
 * copies each sample into picture_, then loops under render_mutex_ until the picture is shown,
 * dropped or let go. State changes, clock changes and steps reach that loop through fields guarded
 * by render_mutex_ and a notify on render_changed_. Window properties have their own
 * window_mutex_, which the streaming thread takes briefly, while it holds the render lock, to
 * fetch the current surface.
 */
#include "media/video_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/yuv_convert.h"

namespace media {

namespace {

// A picture this close to its time is shown now rather than after another wait.
constexpr REFERENCE_TIME kEarlyEnough = MILLISECONDS;
// The longest single wait, so that a clock that jumps is noticed.
constexpr REFERENCE_TIME kLongestWait = 10 * MILLISECONDS;
// Bounds the wait in Step, which would otherwise hang its caller when upstream delivers no further
// picture.
constexpr auto kStepTimeout = std::chrono::seconds(5);

// REFERENCE_TIME counts 100 ns units, so ten make a microsecond: 25000 units become 2500 us. The
// floor of 1 keeps a remainder under ten units from becoming a zero wait that would spin.
std::chrono::microseconds to_wait(REFERENCE_TIME units) {
  return std::chrono::microseconds(std::max<REFERENCE_TIME>(1, units / 10));
}

}  // namespace

// ---- Pin ---------------------------------------------------------------------

video_renderer_pin::video_renderer_pin(video_renderer* renderer, CCritSec* lock, HRESULT* phr)
    : renderer_pin(NAME("Video Renderer input"), renderer, lock, phr, u"Input") {}

HRESULT video_renderer_pin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  {
    // The lock covers just the already-connected case and is released before the base class
    // handles a first connection.
    CAutoLock lock(m_pLock);
    if (IsConnected()) {
      // The pin we are connected to proposes another picture (a new output size).
      if (pConnector != GetConnected()) return VFW_E_ALREADY_CONNECTED;
      if (!pmt) return E_POINTER;
      if (CheckMediaType(as_media_type(pmt)) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
      return SetMediaType(as_media_type(pmt));
    }
  }
  return CRenderedInputPin::ReceiveConnection(pConnector, pmt);
}

HRESULT video_renderer_pin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  {
    // render() adds segment_start_ to sample times under this same lock, so a picture in progress
    // sees either the old start or the new one.
    std::lock_guard lock(renderer_->render_mutex_);
    renderer_->segment_start_ = tStart;
  }
  return CRenderedInputPin::NewSegment(tStart, tStop, dRate);
}

// ---- Filter ------------------------------------------------------------------

CUnknown* video_renderer::CreateInstance(LPUNKNOWN owner, HRESULT* phr) { return new video_renderer(owner, phr); }

// The surface starts as an in-memory one, so surface_ can be used before put_Owner supplies a
// window.
video_renderer::video_renderer(LPUNKNOWN owner, HRESULT* phr)
    : renderer_base(NAME("Video Renderer"), owner, CLSID_VideoRenderer, phr),
      surface_(std::make_shared<memory_video_surface>()) {
  HRESULT hr = S_OK;
  pin_ = std::make_unique<video_renderer_pin>(this, &m_csFilter, &hr);
  make_position(NAME("Video Renderer position"), pin_.get(), &hr);
  // Written only on failure, so that success here does not hide an error the base class already
  // reported.
  if (phr && FAILED(hr)) *phr = hr;
}

video_renderer::~video_renderer() = default;

HRESULT video_renderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
  if (riid == IID_IVideoFrameStep) return GetInterface(static_cast<IVideoFrameStep*>(this), ppv);
  return renderer_base::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* video_renderer::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

// Turns a media type into the layout of the picture kept in memory. The format is written only
// after every check has passed, so a refused type leaves the caller's value as it was.
bool video_renderer::parse_format(const CMediaType& type, picture_format& format) {
  if (type.majortype != MEDIATYPE_Video || !type.pbFormat) return false;
  int bits;
  const bool i420 = type.subtype == MEDIASUBTYPE_I420;
  if (type.subtype == MEDIASUBTYPE_RGB24)
    bits = 24;
  else if (i420)
    bits = 12;
  else if (type.subtype == MEDIASUBTYPE_RGB32)
    bits = 32;
  else
    return false;
  const BITMAPINFOHEADER* header;
  // The block's size is checked before the cast, since the header is read straight out of the
  // format bytes.
  if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER))
    header = &reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader;
  else if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
    header = &reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader;
  else
    return false;
  // The bit count has to agree with the subtype: RGB32 with a biBitCount of 24 is refused. The
  // compression field is checked for the RGB types only.
  if (header->biBitCount != bits || (!i420 && header->biCompression != BI_RGB && header->biCompression != BI_BITFIELDS))
    return false;
  // A negative biHeight marks a top-down DIB; only its magnitude is the height.
  const LONG height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  // The upper limit also keeps both sizes within the 16-bit halves that set_format packs into its
  // event.
  if (header->biWidth <= 0 || height <= 0 || header->biWidth > 8192 || height > 8192) return false;
  format.width = header->biWidth;
  format.height = height;
  // An I420 picture is kept (and shown) as the RGB24 DIB made of it.
  format.i420 = i420;
  format.bits = i420 ? 24 : bits;
  // Rows are padded to four bytes: an I420 picture 322 wide is kept as RGB24 rows of 966 bytes in
  // a stride of 968.
  format.stride =
      static_cast<int>(i420 ? WIDTHBYTES(static_cast<DWORD>(header->biWidth) * 24) : DIBWIDTHBYTES(*header));
  format.bottom_up = i420 || header->biHeight > 0;
  return true;
}

void video_renderer::set_format(const picture_format& format) {
  bool size_changed;
  {
    std::lock_guard lock(render_mutex_);
    // Both widths must be non-zero, so neither the first format nor a reset to an empty one counts
    // as a size change.
    size_changed =
        format_.width != 0 && format.width != 0 && (format.width != format_.width || format.height != format_.height);
    format_ = format;
    // The next picture received sizes the copy; a connection made only on
    // the way to the final one (the source's full size, before the resizer
    // goes in) costs no picture-sized buffer.
    std::vector<uint8_t>().swap(picture_);
  }
  // Posted after the render lock is released, so whatever handles the event does not run under it.
  if (size_changed) NotifyEvent(EC_VIDEO_SIZE_CHANGED, static_cast<LONG_PTR>(MAKELONG(format.width, format.height)), 0);
}

// The caller holds render_mutex_, which keeps picture_ and format_ steady during the call. The
// surface pointer is copied under window_mutex_ and used outside it, so put_Owner can swap
// surfaces meanwhile and the old one lives until present returns. The order here is render lock
// first, then window lock; keep it so.
void video_renderer::present_locked_copy() {
  std::shared_ptr<video_surface> surface;
  {
    std::lock_guard lock(window_mutex_);
    surface = surface_;
  }
  if (surface && format_.width > 0)
    surface->present(picture_.data(), format_.width, format_.height, format_.stride, format_.bits, format_.bottom_up);
  ++frames_shown_;
}

// Runs on the upstream thread and blocks it until the picture is finished with, which is what
// paces the stream. Unreadable, late and flushed pictures also return S_OK, so none of them stops
// the source.
HRESULT video_renderer::render(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT times = sample->GetTime(&start, &stop);
  const bool timed = SUCCEEDED(times);
  // Without a stop time the picture gets a length of one unit, so the length sums below still
  // hold.
  if (times == VFW_S_NO_STOP_TIME) stop = start + 1;

  std::unique_lock lock(render_mutex_);
  // A flush or Stop may have come before the lock was taken; such a picture must not replace the
  // copy.
  if (flushing_ || render_state_ == State_Stopped) return S_OK;
  // Copy what the sample holds; a short one leaves the rest of the picture black.
  const size_t need = format_.image_bytes();
  // A negative length is raised to 0 before the cast, which would otherwise make it a huge size.
  const size_t have = static_cast<size_t>(std::max<LONG>(0, sample->GetActualDataLength()));
  picture_.resize(need);
  if (format_.i420) {
    const uint32_t w = static_cast<uint32_t>(format_.width), h = static_cast<uint32_t>(format_.height);
    // The conversion reads all three planes, so a short I420 sample cannot be used in part and the
    // whole picture turns black.
    if (have >= i420_picture_size(w, h))
      i420_to_rgb24(data, w, h, picture_.data(), format_.stride);
    else
      std::memset(picture_.data(), 0, need);
  } else {
    std::memcpy(picture_.data(), data, std::min(need, have));
    if (have < need) std::memset(picture_.data() + have, 0, need - have);
  }
  // Recorded before the picture is shown or dropped, because wait_for_end_of_stream needs the end
  // of the last one received either way.
  if (timed) last_stop_ = stop;

  bool shown = false;
  auto show = [&] {
    present_locked_copy();
    // Sample times count from the segment's start, so adding it gives the position in the media.
    if (timed) renderer_position_->RegisterMediaTime(segment_start_ + start, segment_start_ + stop);
    shown = true;
  };
  // Every pass reads the state afresh, since waiting and unlocking both let other threads change
  // it.
  for (;;) {
    if (flushing_ || render_state_ == State_Stopped) return S_OK;
    if (render_state_ == State_Paused) {
      // Step wants the held picture gone. Returning lets upstream deliver the next one, which then
      // meets step_remaining_ above zero.
      if (shown && release_cued_) {
        release_cued_ = false;
        return S_OK;
      }
      if (!shown && step_remaining_ > 0) {
        show();
        // Step(3) shows the first two pictures and returns at once, with 2 and then 1 remaining;
        // the third brings the count to 0 and stays held.
        if (--step_remaining_ > 0) return S_OK;
        // The event goes out before Step returns to its caller.
        lock.unlock();
        NotifyEvent(EC_STEP_COMPLETE, FALSE, 0);
        lock.lock();
        cued_ = true;
        stepping_ = false;
        render_changed_.notify_all();
        continue;
      }
      // With cued_ already set, as after a pause from running, a new picture is kept unshown until
      // Run or a step.
      if (!shown && !cued_) {
        show();
        cued_ = true;
        render_changed_.notify_all();
        continue;
      }
      // This wait has no timeout, so any code that changes what the loop tests must notify
      // render_changed_.
      render_changed_.wait(lock);
      continue;
    }
    // Running.
    if (!timed || !clock_) {
      // A picture already shown as the cue is not shown a second time when Run comes.
      if (!shown) show();
      return S_OK;
    }
    REFERENCE_TIME now = 0;
    if (FAILED(clock_->GetTime(&now))) {
      if (!shown) show();
      return S_OK;
    }
    // Sample times are relative to the moment the stream started, while the clock's are absolute.
    const REFERENCE_TIME due = stream_start_ + start;
    if (now >= due - kEarlyEnough) {
      // A picture gets one more length after its end, at least 20 * MILLISECONDS, before it is
      // dropped. One due at 1100 ms and ending at 1140 ms is shown up to 1180 ms, though it counts
      // as late after 1140 ms.
      const REFERENCE_TIME length = std::max<REFERENCE_TIME>(stop - start, 20 * MILLISECONDS);
      const bool too_late = now > stream_start_ + stop + length;
      if (!shown && !too_late) {
        show();
        const REFERENCE_TIME off = now - due;
        // The first picture sets both extremes whatever its offset, because their initial 0 is no
        // measurement. The separate loads and stores do not race with each other, as writers hold
        // the render lock; the atomics serve counts(), which takes no lock.
        if (presented_running_.fetch_add(1, std::memory_order_relaxed) == 0 ||
            off < earliest_.load(std::memory_order_relaxed))
          earliest_.store(off, std::memory_order_relaxed);
        if (presented_running_.load(std::memory_order_relaxed) == 1 || off > latest_.load(std::memory_order_relaxed))
          latest_.store(off, std::memory_order_relaxed);
        if (now > due + std::max<REFERENCE_TIME>(stop - start, 1))
          presented_late_.fetch_add(1, std::memory_order_relaxed);
      } else if (!shown) {
        dropped_late_.fetch_add(1, std::memory_order_relaxed);
      }
      return S_OK;
    }
    // A notify ends this wait early, so Stop, a flush or a new clock need not wait for the
    // picture's time.
    render_changed_.wait_for(lock, to_wait(std::min(due - now, kLongestWait)));
  }
}

// Holds back the end of the stream until the clock reaches the last timed picture's stop time.
// Without a clock, without a timed picture (last_stop_ is -1) or when not running there is no
// wait. A flush in the meantime gives S_FALSE.
HRESULT video_renderer::wait_for_end_of_stream() {
  std::unique_lock lock(render_mutex_);
  if (!mark_end_of_stream_locked()) return S_FALSE;
  // The stream is complete when its last picture has had its time.
  while (render_state_ == State_Running && clock_ && last_stop_ >= 0 && !flushing_) {
    REFERENCE_TIME now = 0;
    if (FAILED(clock_->GetTime(&now))) break;
    const REFERENCE_TIME end = stream_start_ + last_stop_;
    if (now >= end) break;
    render_changed_.wait_for(lock, to_wait(std::min(end - now, kLongestWait)));
  }
  return flushing_ ? S_FALSE : S_OK;
}

void video_renderer::flushed_locked() {
  release_cued_ = false;
  // Otherwise an end of stream after the flush would wait for a picture from before it.
  last_stop_ = -1;
}

void video_renderer::stopped_locked() {
  release_cued_ = stepping_ = false;
  step_remaining_ = 0;
  last_stop_ = -1;
}

void video_renderer::paused_locked(FILTER_STATE before) {
  // The picture on screen stays; the next one waits for Run.
  if (before == State_Running) cued_ = frames_shown_ > 0;
}

HRESULT video_renderer::SetSyncSource(IReferenceClock* pClock) {
  HRESULT hr = CBaseFilter::SetSyncSource(pClock);
  // Taken only after the base class call has returned, because the state lock must not be acquired
  // under the render lock. The notify makes a waiting picture measure its time against the new
  // clock.
  std::lock_guard lock(render_mutex_);
  clock_ = pClock;
  render_changed_.notify_all();
  return hr;
}

std::shared_ptr<video_surface> video_renderer::surface() const {
  std::lock_guard lock(window_mutex_);
  return surface_;
}

uint64_t video_renderer::frames_shown() const {
  std::lock_guard lock(render_mutex_);
  return frames_shown_;
}

video_renderer::playback_counts video_renderer::counts() const {
  return {presented_running_.load(std::memory_order_relaxed), presented_late_.load(std::memory_order_relaxed),
          dropped_late_.load(std::memory_order_relaxed), earliest_.load(std::memory_order_relaxed),
          latest_.load(std::memory_order_relaxed)};
}

// ---- IVideoFrameStep ---------------------------------------------------------

HRESULT video_renderer::Step(DWORD dwFrames, IUnknown* pStepObject) {
  if (pStepObject) return E_INVALIDARG;
  if (dwFrames == 0) return E_INVALIDARG;
  std::unique_lock lock(render_mutex_);
  if (render_state_ != State_Paused) return VFW_E_WRONG_STATE;
  if (end_of_stream_) return S_FALSE;
  step_remaining_ = dwFrames;
  // Set only if a picture is cued. With none, the flag would stay up and let go the very picture
  // the step is meant to hold.
  release_cued_ = cued_;
  cued_ = false;
  stepping_ = true;
  render_changed_.notify_all();
  // The wait gives up the render lock, which render() needs to show the pictures. Besides
  // completion, a cancelled step, a flush, the end of the stream or leaving Paused ends it.
  render_changed_.wait_for(lock, kStepTimeout,
                           [&] { return !stepping_ || end_of_stream_ || flushing_ || render_state_ != State_Paused; });
  return S_OK;
}

HRESULT video_renderer::CanStep(LONG, IUnknown* pStepObject) {
  if (pStepObject) return E_INVALIDARG;
  return pin_->IsConnected() ? S_OK : S_FALSE;
}

// Clearing stepping_ wakes a waiting Step, and no EC_STEP_COMPLETE is sent. As Step cleared cued_,
// the next picture to arrive is shown and held as an ordinary cue.
HRESULT video_renderer::CancelStep() {
  std::lock_guard lock(render_mutex_);
  step_remaining_ = 0;
  stepping_ = false;
  render_changed_.notify_all();
  return S_OK;
}

// ---- IVideoWindow ------------------------------------------------------------

HRESULT video_renderer::put_Caption(BSTR strCaption) {
  std::lock_guard lock(window_mutex_);
  // The length comes from the BSTR itself, so embedded nulls survive; a null string clears the
  // caption.
  caption_ = strCaption ? std::u16string(strCaption, SysStringLen(strCaption)) : std::u16string();
  return S_OK;
}
HRESULT video_renderer::get_Caption(BSTR* strCaption) {
  if (!strCaption) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *strCaption = SysAllocStringLen(caption_.data(), static_cast<UINT>(caption_.size()));
  return S_OK;
}

// Defines a setter and getter pair that only stores the value under window_mutex_; the surface is
// not told of it.
#define CINNA_WINDOW_PROPERTY(Name, field)          \
  HRESULT video_renderer::put_##Name(LONG value) {  \
    std::lock_guard lock(window_mutex_);            \
    field = value;                                  \
    return S_OK;                                    \
  }                                                 \
  HRESULT video_renderer::get_##Name(LONG* value) { \
    if (!value) return E_POINTER;                   \
    std::lock_guard lock(window_mutex_);            \
    *value = field;                                 \
    return S_OK;                                    \
  }
CINNA_WINDOW_PROPERTY(WindowStyle, style_)
CINNA_WINDOW_PROPERTY(WindowStyleEx, style_ex_)
CINNA_WINDOW_PROPERTY(AutoShow, auto_show_)
CINNA_WINDOW_PROPERTY(WindowState, window_state_)
#undef CINNA_WINDOW_PROPERTY

HRESULT video_renderer::put_BackgroundPalette(LONG) { return S_OK; }
HRESULT video_renderer::get_BackgroundPalette(LONG* pBackgroundPalette) {
  if (!pBackgroundPalette) return E_POINTER;
  *pBackgroundPalette = OAFALSE;
  return S_OK;
}

HRESULT video_renderer::put_Visible(LONG Visible) {
  std::lock_guard lock(window_mutex_);
  // Any non-zero value means visible, and get_Visible reports it back as OATRUE.
  visible_ = Visible != OAFALSE;
  surface_->set_visible(visible_);
  return S_OK;
}
HRESULT video_renderer::get_Visible(LONG* pVisible) {
  if (!pVisible) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *pVisible = visible_ ? OATRUE : OAFALSE;
  return S_OK;
}

// The width is kept, so the right edge moves along: with left 10 and width 320, put_Left(50) gives
// a window from 50 to 370. The other three setters work the same way.
HRESULT video_renderer::put_Left(LONG Left) {
  LONG top, width, height, left;
  GetWindowPosition(&left, &top, &width, &height);
  return SetWindowPosition(Left, top, width, height);
}
HRESULT video_renderer::put_Top(LONG Top) {
  LONG top, width, height, left;
  GetWindowPosition(&left, &top, &width, &height);
  return SetWindowPosition(left, Top, width, height);
}
HRESULT video_renderer::put_Width(LONG Width) {
  LONG top, width, height, left;
  GetWindowPosition(&left, &top, &width, &height);
  return SetWindowPosition(left, top, Width, height);
}
HRESULT video_renderer::put_Height(LONG Height) {
  LONG top, width, height, left;
  GetWindowPosition(&left, &top, &width, &height);
  return SetWindowPosition(left, top, width, Height);
}
// GetWindowPosition skips the null arguments, and it returns E_POINTER if the caller's pointer is
// null as well.
HRESULT video_renderer::get_Left(LONG* pLeft) { return GetWindowPosition(pLeft, nullptr, nullptr, nullptr); }
HRESULT video_renderer::get_Top(LONG* pTop) { return GetWindowPosition(nullptr, pTop, nullptr, nullptr); }
HRESULT video_renderer::get_Width(LONG* pWidth) { return GetWindowPosition(nullptr, nullptr, pWidth, nullptr); }
HRESULT video_renderer::get_Height(LONG* pHeight) { return GetWindowPosition(nullptr, nullptr, nullptr, pHeight); }

HRESULT video_renderer::put_Owner(OAHWND Owner) {
  // The new surface lives in the owner's window; it takes over the window's place and state.
  std::shared_ptr<video_surface> surface =
      Owner ? create_video_surface(reinterpret_cast<HWND>(Owner)) : std::make_shared<memory_video_surface>();
  // Leaving here keeps the old owner and surface in place, and it keeps surface_ non-null, which
  // the setters that call through it rely on.
  if (!surface) return E_FAIL;
  std::lock_guard lock(window_mutex_);
  owner_ = Owner;
  // The new surface gets its whole state before it is published, so the streaming thread cannot
  // present on a half-prepared one.
  surface->set_position(position_rect_);
  surface->set_message_drain(reinterpret_cast<HWND>(drain_));
  surface->set_visible(visible_);
  surface_ = std::move(surface);
  return S_OK;
}
HRESULT video_renderer::get_Owner(OAHWND* Owner) {
  if (!Owner) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *Owner = owner_;
  return S_OK;
}

HRESULT video_renderer::put_MessageDrain(OAHWND Drain) {
  std::lock_guard lock(window_mutex_);
  // Kept as well as passed on, so that put_Owner can give it to the next surface.
  drain_ = Drain;
  surface_->set_message_drain(reinterpret_cast<HWND>(Drain));
  return S_OK;
}
HRESULT video_renderer::get_MessageDrain(OAHWND* Drain) {
  if (!Drain) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *Drain = drain_;
  return S_OK;
}

HRESULT video_renderer::get_BorderColor(LONG* Color) {
  if (!Color) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *Color = border_color_;
  return S_OK;
}
HRESULT video_renderer::put_BorderColor(LONG Color) {
  std::lock_guard lock(window_mutex_);
  border_color_ = Color;
  return S_OK;
}
HRESULT video_renderer::get_FullScreenMode(LONG* FullScreenMode) {
  if (!FullScreenMode) return E_POINTER;
  *FullScreenMode = OAFALSE;
  return S_OK;
}
// Windowed mode is the only one there is, so turning full screen off succeeds and turning it on is
// refused.
HRESULT video_renderer::put_FullScreenMode(LONG FullScreenMode) { return FullScreenMode == OAFALSE ? S_OK : E_NOTIMPL; }
HRESULT video_renderer::SetWindowForeground(LONG) { return S_OK; }
HRESULT video_renderer::NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) { return S_OK; }

HRESULT video_renderer::SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) {
  if (Width < 0 || Height < 0) return E_INVALIDARG;
  std::lock_guard lock(window_mutex_);
  // The rectangle holds edges rather than sizes: left 10 and width 320 store a right edge of 330,
  // and GetWindowPosition subtracts again.
  position_rect_ = RECT{Left, Top, Left + Width, Top + Height};
  surface_->set_position(position_rect_);
  return S_OK;
}
HRESULT video_renderer::GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) {
  // Single pointers may be null, which the one-value getters use; four nulls are an error.
  if (!pLeft && !pTop && !pWidth && !pHeight) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  if (pLeft) *pLeft = position_rect_.left;
  if (pTop) *pTop = position_rect_.top;
  if (pWidth) *pWidth = position_rect_.right - position_rect_.left;
  if (pHeight) *pHeight = position_rect_.bottom - position_rect_.top;
  return S_OK;
}
// No minimised or maximised placement is tracked, so the restore position is the current one.
HRESULT video_renderer::GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) {
  return GetWindowPosition(pLeft, pTop, pWidth, pHeight);
}
HRESULT video_renderer::GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) {
  if (!pWidth || !pHeight) return E_POINTER;
  // The format belongs to the render lock, not the window lock. render() gives that lock up while
  // it waits, so a held picture does not block this call; before any format is set both sizes are
  // 0.
  std::lock_guard lock(render_mutex_);
  *pWidth = format_.width;
  *pHeight = format_.height;
  return S_OK;
}
HRESULT video_renderer::GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) {
  return GetMinIdealImageSize(pWidth, pHeight);
}
HRESULT video_renderer::HideCursor(LONG hide) {
  std::lock_guard lock(window_mutex_);
  // Only remembered for IsCursorHidden; the surface is not told.
  cursor_hidden_ = hide != OAFALSE;
  return S_OK;
}
HRESULT video_renderer::IsCursorHidden(LONG* CursorHidden) {
  if (!CursorHidden) return E_POINTER;
  std::lock_guard lock(window_mutex_);
  *CursorHidden = cursor_hidden_ ? OATRUE : OAFALSE;
  return S_OK;
}

}  // namespace media
