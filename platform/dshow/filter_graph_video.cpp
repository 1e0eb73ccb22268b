/*
 * Passes video window calls and frame steps to the first filter in the graph that has the matching
 * interface. Window calls find their target under lock_ and are made after it is released. A frame
 * step is more involved: it pauses the graph, arms the stepping filter, runs the graph until
 * step_finished_ is set or time runs out, and pauses again. step_filter_ and step_finished_ are
 * shared with the event side under event_mutex_, while the state changes need lock_.
 */
#include "platform/dshow/filter_graph.h"

#include <chrono>

// The order of filters_ decides when several filters qualify. The caller must hold lock_ during
// the search; the returned reference keeps the interface usable after the lock is released.
template <class Interface>
com_ptr<Interface> C_filter_graph::first_filter_with() {
  for (const member& m : filters_)
    if (auto found = m.filter.as<Interface>()) return found;
  return nullptr;
}

// ---- IVideoWindow --------------------------------------------------------------------------------------

#define CINNA_VIDEO_WINDOW(call)                \
  com_ptr<IVideoWindow> window;                 \
  {                                             \
    CAutoLock lock(&lock_);                     \
    window = first_filter_with<IVideoWindow>(); \
  }                                             \
  if (!window) return E_NOINTERFACE;            \
  return window->call

// This and the following window methods share one pattern: look up the window under lock_, release
// the lock, then forward the arguments and return the window's own result. A window call may have
// to wait for another thread, which could itself need the graph. The lookup is repeated on every
// call, so a replaced renderer is picked up, and a graph without a video window gives
// E_NOINTERFACE.
HRESULT C_filter_graph::put_Caption(BSTR v) { CINNA_VIDEO_WINDOW(put_Caption(v)); }
HRESULT C_filter_graph::get_Caption(BSTR* v) { CINNA_VIDEO_WINDOW(get_Caption(v)); }
HRESULT C_filter_graph::put_WindowStyle(LONG v) { CINNA_VIDEO_WINDOW(put_WindowStyle(v)); }
HRESULT C_filter_graph::get_WindowStyle(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowStyle(v)); }
HRESULT C_filter_graph::put_WindowStyleEx(LONG v) { CINNA_VIDEO_WINDOW(put_WindowStyleEx(v)); }
HRESULT C_filter_graph::get_WindowStyleEx(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowStyleEx(v)); }
HRESULT C_filter_graph::put_AutoShow(LONG v) { CINNA_VIDEO_WINDOW(put_AutoShow(v)); }
HRESULT C_filter_graph::get_AutoShow(LONG* v) { CINNA_VIDEO_WINDOW(get_AutoShow(v)); }
HRESULT C_filter_graph::put_WindowState(LONG v) { CINNA_VIDEO_WINDOW(put_WindowState(v)); }
HRESULT C_filter_graph::get_WindowState(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowState(v)); }
HRESULT C_filter_graph::put_BackgroundPalette(LONG v) { CINNA_VIDEO_WINDOW(put_BackgroundPalette(v)); }
HRESULT C_filter_graph::get_BackgroundPalette(LONG* v) { CINNA_VIDEO_WINDOW(get_BackgroundPalette(v)); }
HRESULT C_filter_graph::put_Visible(LONG v) { CINNA_VIDEO_WINDOW(put_Visible(v)); }
HRESULT C_filter_graph::get_Visible(LONG* v) { CINNA_VIDEO_WINDOW(get_Visible(v)); }
HRESULT C_filter_graph::put_Left(LONG v) { CINNA_VIDEO_WINDOW(put_Left(v)); }
HRESULT C_filter_graph::get_Left(LONG* v) { CINNA_VIDEO_WINDOW(get_Left(v)); }
HRESULT C_filter_graph::put_Width(LONG v) { CINNA_VIDEO_WINDOW(put_Width(v)); }
HRESULT C_filter_graph::get_Width(LONG* v) { CINNA_VIDEO_WINDOW(get_Width(v)); }
HRESULT C_filter_graph::put_Top(LONG v) { CINNA_VIDEO_WINDOW(put_Top(v)); }
HRESULT C_filter_graph::get_Top(LONG* v) { CINNA_VIDEO_WINDOW(get_Top(v)); }
HRESULT C_filter_graph::put_Height(LONG v) { CINNA_VIDEO_WINDOW(put_Height(v)); }
HRESULT C_filter_graph::get_Height(LONG* v) { CINNA_VIDEO_WINDOW(get_Height(v)); }
HRESULT C_filter_graph::put_Owner(OAHWND v) { CINNA_VIDEO_WINDOW(put_Owner(v)); }
HRESULT C_filter_graph::get_Owner(OAHWND* v) { CINNA_VIDEO_WINDOW(get_Owner(v)); }
HRESULT C_filter_graph::put_MessageDrain(OAHWND v) { CINNA_VIDEO_WINDOW(put_MessageDrain(v)); }
HRESULT C_filter_graph::get_MessageDrain(OAHWND* v) { CINNA_VIDEO_WINDOW(get_MessageDrain(v)); }
HRESULT C_filter_graph::get_BorderColor(LONG* v) { CINNA_VIDEO_WINDOW(get_BorderColor(v)); }
HRESULT C_filter_graph::put_BorderColor(LONG v) { CINNA_VIDEO_WINDOW(put_BorderColor(v)); }
HRESULT C_filter_graph::get_FullScreenMode(LONG* v) { CINNA_VIDEO_WINDOW(get_FullScreenMode(v)); }
HRESULT C_filter_graph::put_FullScreenMode(LONG v) { CINNA_VIDEO_WINDOW(put_FullScreenMode(v)); }
HRESULT C_filter_graph::SetWindowForeground(LONG v) { CINNA_VIDEO_WINDOW(SetWindowForeground(v)); }
// The message goes to the window without lock_ held, so its handling may call back into the graph
// from another thread.
HRESULT C_filter_graph::NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) {
  CINNA_VIDEO_WINDOW(NotifyOwnerMessage(hwnd, uMsg, wParam, lParam));
}
HRESULT C_filter_graph::SetWindowPosition(LONG l, LONG t, LONG w, LONG h) {
  CINNA_VIDEO_WINDOW(SetWindowPosition(l, t, w, h));
}
HRESULT C_filter_graph::GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  CINNA_VIDEO_WINDOW(GetWindowPosition(l, t, w, h));
}
HRESULT C_filter_graph::GetMinIdealImageSize(LONG* w, LONG* h) { CINNA_VIDEO_WINDOW(GetMinIdealImageSize(w, h)); }
HRESULT C_filter_graph::GetMaxIdealImageSize(LONG* w, LONG* h) { CINNA_VIDEO_WINDOW(GetMaxIdealImageSize(w, h)); }
HRESULT C_filter_graph::GetRestorePosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  CINNA_VIDEO_WINDOW(GetRestorePosition(l, t, w, h));
}
HRESULT C_filter_graph::HideCursor(LONG v) { CINNA_VIDEO_WINDOW(HideCursor(v)); }
HRESULT C_filter_graph::IsCursorHidden(LONG* v) { CINNA_VIDEO_WINDOW(IsCursorHidden(v)); }

#undef CINNA_VIDEO_WINDOW

// ---- IVideoFrameStep ------------------------------------------------------------------------------------

HRESULT C_filter_graph::CanStep(LONG bMultiple, IUnknown* pStepObject) {
  // The reference outlives the locked block, so the filter is asked after other threads can use
  // the graph again.
  com_ptr<IVideoFrameStep> stepper;
  {
    CAutoLock lock(&lock_);
    stepper = first_filter_with<IVideoFrameStep>();
  }
  if (!stepper) return VFW_E_FRAME_STEP_UNSUPPORTED;
  return stepper->CanStep(bMultiple, pStepObject);
}

HRESULT C_filter_graph::CancelStep() {
  com_ptr<IVideoFrameStep> stepper;
  {
    CAutoLock lock(&lock_);
    stepper = first_filter_with<IVideoFrameStep>();
  }
  // Without a stepping filter there is nothing to cancel, which counts as success.
  return stepper ? stepper->CancelStep() : S_OK;
}

// Blocks until the step is done or times out, and leaves the graph paused if it succeeds. lock_ is
// taken through a unique_lock because it has to be released during both waits.
HRESULT C_filter_graph::Step(DWORD dwFrames, IUnknown* pStepObject) {
  // A step of no frames and a step on a particular object are both refused.
  if (dwFrames == 0 || pStepObject) return E_INVALIDARG;
  std::unique_lock graph_lock(lock_);
  com_ptr<IBaseFilter> renderer;
  com_ptr<IVideoFrameStep> stepper;
  for (const member& m : filters_)
    if ((stepper = m.filter.as<IVideoFrameStep>())) {
      // The filter is kept next to its interface: its address goes into step_filter_, and its
      // position is read after the step.
      renderer = m.filter;
      break;
    }
  if (!stepper) return VFW_E_FRAME_STEP_UNSUPPORTED;

  // Remembered now, because pause_graph changes state_.
  const bool was_stopped = state_ == State_Stopped;
  if (state_ != State_Paused) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  if (was_stopped) {
    // The step counts from the first frame, so that frame must be shown first.
    graph_lock.unlock();
    FILTER_STATE s;
    // A time-out here is not an error; the step is tried anyway.
    state_of_filters(cue_timeout_ms, &s);
    graph_lock.lock();
  }
  {
    // The step is armed before the filter hears of it, so even an immediate finish is noticed.
    // Clearing the flag keeps an earlier step from ending this wait.
    std::lock_guard lock(event_mutex_);
    step_filter_ = renderer.get();
    step_finished_ = false;
  }
  HRESULT hr = stepper->Step(dwFrames, nullptr);
  // The step is requested while the graph is paused, so the filter knows of it before frames flow.
  if (SUCCEEDED(hr)) hr = run_graph(false, 0);
  bool finished = false;
  if (SUCCEEDED(hr)) {
    // Streaming threads may need the graph (a format change reconnecting a
    // pin) while the frame comes: wait without the graph lock.
    graph_lock.unlock();
    {
      // The condition is checked before sleeping and after each wake-up, so a step that finished
      // earlier is not missed and an unrelated event doesn't end the wait.
      std::unique_lock lock(event_mutex_);
      finished =
          event_arrived_.wait_for(lock, std::chrono::milliseconds(step_timeout_ms), [&] { return step_finished_; });
    }
    graph_lock.lock();
    // A step that ran out of time is withdrawn so that it isn't still pending when the graph next
    // runs.
    if (!finished) stepper->CancelStep();
    // The graph is paused again whether or not the frame came; this also sets held_position_ from
    // the clock.
    HRESULT pause_hr = pause_graph();
    // A failed pause outranks a time-out. S_FALSE from the pause becomes S_OK, since the step
    // itself is complete.
    if (FAILED(pause_hr))
      hr = pause_hr;
    else if (!finished)
      hr = VFW_E_TIMEOUT;
    else
      hr = S_OK;
    if (finished) {
      // A renderer that shows the stepped frame at once, without waiting for
      // the clock, knows its time; the graph ran only for a moment.
      if (auto seeking = renderer.as<IMediaSeeking>()) {
        LONGLONG shown = 0;
        // The position is only moved forward: held at 10,000,000 with a frame shown at 10,400,000,
        // it becomes 10,400,000, while an earlier time is ignored.
        if (seeking->GetCurrentPosition(&shown) == S_OK && shown > held_position_) held_position_ = shown;
      }
    }
  }
  {
    // Disarms the step after success, time-out and failure alike, so that the plain pointer
    // doesn't outlast this call.
    std::lock_guard lock(event_mutex_);
    step_filter_ = nullptr;
  }
  return hr;
}
