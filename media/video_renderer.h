// The system's video renderer: takes RGB24 or RGB32 pictures and shows each
// at its stream time on a video surface (platform/win/video_surface.h).
//
// Streaming.  Receive copies the picture, gives the sample back at once (the
// upstream allocators hold a single buffer) and then waits, on the upstream
// thread, until the picture's start time arrives on the graph clock; with no
// clock it shows the picture at once.  While paused the first picture that
// arrives is shown (cued) and Receive waits until Run, a flush, Stop or a
// frame step releases it.  A picture whose time has passed by more than its
// own length is dropped, so a late preview catches up.
//
// A new type arrives through ReceiveConnection on the connected pin (the
// resizer changes its output size while connected) or with a sample; the
// renderer then posts EC_VIDEO_SIZE_CHANGED.
//
// Locks (media/renderer_base.h, which keeps the state and the cue).  The
// state lock (m_csFilter) guards the base filter's state; the render lock
// (render_mutex_) guards everything the streaming thread waits on: the
// mirrored state, the stream start, the clock, the step count, the cued
// flag.  Waits happen under the render lock only; never take the state lock
// while holding it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"
#include "media/renderer_base.h"
#include "media/renderer_pin.h"
#include "platform/win/video_surface.h"

namespace media {

class video_renderer;

class video_renderer_pin final : public renderer_pin<video_renderer> {
 public:
  video_renderer_pin(video_renderer* renderer, CCritSec* lock, HRESULT* phr);

  // Accepts a new type from the pin it is connected to, while connected.
  HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  // Keeps the segment start, against which pictures are stepped.
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
};

class video_renderer final : public renderer_base, public IVideoWindow, public IVideoFrameStep {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN owner, HRESULT* phr);
  video_renderer(LPUNKNOWN owner, HRESULT* phr);
  ~video_renderer() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  CBasePin* GetPin(int n) override;

  // GetState (renderer_base): VFW_S_STATE_INTERMEDIATE while paused and no
  // picture has been cued yet.
  HRESULT SetSyncSource(IReferenceClock* pClock) override;

  // IVideoWindow
  HRESULT put_Caption(BSTR strCaption) override;
  HRESULT get_Caption(BSTR* strCaption) override;
  HRESULT put_WindowStyle(LONG WindowStyle) override;
  HRESULT get_WindowStyle(LONG* WindowStyle) override;
  HRESULT put_WindowStyleEx(LONG WindowStyleEx) override;
  HRESULT get_WindowStyleEx(LONG* WindowStyleEx) override;
  HRESULT put_AutoShow(LONG AutoShow) override;
  HRESULT get_AutoShow(LONG* AutoShow) override;
  HRESULT put_WindowState(LONG WindowState) override;
  HRESULT get_WindowState(LONG* WindowState) override;
  HRESULT put_BackgroundPalette(LONG BackgroundPalette) override;
  HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) override;
  HRESULT put_Visible(LONG Visible) override;
  HRESULT get_Visible(LONG* pVisible) override;
  HRESULT put_Left(LONG Left) override;
  HRESULT get_Left(LONG* pLeft) override;
  HRESULT put_Width(LONG Width) override;
  HRESULT get_Width(LONG* pWidth) override;
  HRESULT put_Top(LONG Top) override;
  HRESULT get_Top(LONG* pTop) override;
  HRESULT put_Height(LONG Height) override;
  HRESULT get_Height(LONG* pHeight) override;
  // Makes the surface a child of the owner window (create_video_surface).
  HRESULT put_Owner(OAHWND Owner) override;
  HRESULT get_Owner(OAHWND* Owner) override;
  HRESULT put_MessageDrain(OAHWND Drain) override;
  HRESULT get_MessageDrain(OAHWND* Drain) override;
  HRESULT get_BorderColor(LONG* Color) override;
  HRESULT put_BorderColor(LONG Color) override;
  HRESULT get_FullScreenMode(LONG* FullScreenMode) override;
  HRESULT put_FullScreenMode(LONG FullScreenMode) override;
  HRESULT SetWindowForeground(LONG Focus) override;
  HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) override;
  HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
  HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
  HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) override;
  HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) override;
  HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
  HRESULT HideCursor(LONG HideCursor) override;
  HRESULT IsCursorHidden(LONG* CursorHidden) override;

  // IVideoFrameStep.  Step while paused releases the cued picture, shows the
  // next dwFrames-th one and stays paused (EC_STEP_COMPLETE); it returns
  // once that picture is shown or the stream ended, waiting at most 5 s.
  HRESULT Step(DWORD dwFrames, IUnknown* pStepObject) override;
  HRESULT CanStep(LONG bMultiple, IUnknown* pStepObject) override;
  HRESULT CancelStep() override;

  // The surface frames go to (a memory surface until put_Owner).  Any thread.
  std::shared_ptr<video_surface> surface() const;
  uint64_t frames_shown() const;
  // Playback counts since the filter was made, for measuring a preview:
  // pictures shown while running, those among them shown more than one
  // picture length after their time, and those dropped as too late.  Any
  // thread; each count is exact, the three are not read as one.
  struct playback_counts {
    uint64_t presented = 0, late = 0, dropped = 0;
    // Of the pictures presented while running: the graph clock at the moment
    // each was shown, less its presentation time (100-ns units; negative:
    // shown early), the lowest and the highest.
    REFERENCE_TIME earliest = 0, latest = 0;
  };
  playback_counts counts() const;

 private:
  friend class video_renderer_pin;
  friend class renderer_pin<video_renderer>;
  struct picture_format {
    int width = 0, height = 0, bits = 0, stride = 0;
    bool bottom_up = true;
    bool i420 = false;  // the connection's pictures are I420, kept as RGB24
    size_t image_bytes() const { return static_cast<size_t>(stride) * height; }
  };
  using format_type = picture_format;
  static bool parse_format(const CMediaType& type, picture_format& format);

  // Streaming thread.
  HRESULT render(IMediaSample* sample);
  HRESULT wait_for_end_of_stream();
  void present_locked_copy();
  void set_format(const picture_format& format);
  // The step and the last picture's end follow the filter's state and flushes.
  void stopped_locked() override;
  void paused_locked(FILTER_STATE before) override;
  void flushed_locked() override;

  std::unique_ptr<video_renderer_pin> pin_;

  // Under render_mutex_, with the base's streaming state (cued_: a picture
  // is shown and held while paused).
  com_ptr<IReferenceClock> clock_;
  bool release_cued_ = false;  // a step lets the held picture go
  DWORD step_remaining_ = 0;
  bool stepping_ = false;
  REFERENCE_TIME last_stop_ = -1;  // stream time the last picture ends
  REFERENCE_TIME segment_start_ = 0;
  picture_format format_;         // the connection's picture
  std::vector<uint8_t> picture_;  // the last picture received (format_); empty until one is
  uint64_t frames_shown_ = 0;
  std::atomic<uint64_t> presented_running_{0}, presented_late_{0}, dropped_late_{0};
  std::atomic<REFERENCE_TIME> earliest_{0}, latest_{0};  // written under the render lock

  // Window properties; user-interface thread, under window_mutex_.
  mutable std::mutex window_mutex_;
  std::shared_ptr<video_surface> surface_;
  OAHWND owner_ = 0, drain_ = 0;
  LONG style_ = 0, style_ex_ = 0, auto_show_ = OATRUE, window_state_ = 0, border_color_ = 0;
  bool visible_ = false, cursor_hidden_ = false;
  RECT position_rect_{0, 0, 0, 0};
  std::u16string caption_;
};

}  // namespace media
