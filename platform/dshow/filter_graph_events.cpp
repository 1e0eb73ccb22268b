/*
 * Carries events from the filters to the application through one queue under the event lock.
 * Notify merges the renderers' EC_COMPLETE events into one and hands everything else to
 * queue_event, which wakes blocked callers, sets the waitable handle and posts to the notify
 * window. GetEvent takes events out in order, while WaitForCompletion reads a separately kept
 * code, so neither deprives the other.
 */
#include "platform/dshow/filter_graph.h"

#include <algorithm>

#include "platform/win/messages.h"

// ---- Events ---------------------------------------------------------------------------------------

void C_filter_graph::queue_event(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (notify_flags_ & AM_MEDIAEVENT_NONOTIFY) return;
  events_.push_back(event{code, param1, param2});
  events_waiting_.Set();
  // Kept apart from the queue, so WaitForCompletion still sees the completion after GetEvent has
  // taken the event.
  if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) completion_code_ = code;
  // Wakes all waiters because they share this condition variable but wait for different things.
  event_arrived_.notify_all();
  // Posted under the event lock, so that no message follows SetNotifyWindow(null).
  if (notify_window_) PostMessageA(notify_window_, notify_message_, 0, notify_parameter_);
}

HRESULT C_filter_graph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard lock(event_mutex_);
  // The end of the stepping renderer's stream also finishes a step, as no further frame will come
  // from it; an EC_COMPLETE from another renderer does not.
  if (EventCode == EC_STEP_COMPLETE || EventCode == EC_ERRORABORT || EventCode == EC_USERABORT ||
      (EventCode == EC_COMPLETE && step_filter_ && reinterpret_cast<IBaseFilter*>(EventParam2) == step_filter_)) {
    step_finished_ = true;
    event_arrived_.notify_all();
  }

  // With default handling cancelled, each renderer's EC_COMPLETE is queued with its own parameters
  // instead of being counted.
  if (EventCode != EC_COMPLETE || !default_complete_handling_) {
    queue_event(EventCode, EventParam1, EventParam2);
    return S_OK;
  }
  if (complete_sent_) return S_OK;
  auto* sender = reinterpret_cast<IBaseFilter*>(EventParam2);
  // With no expected renderers the first EC_COMPLETE is enough. With two, a repeat from the same
  // sender leaves the count at 1, and only the other's brings it to 2. Senders are compared by
  // address and never dereferenced.
  if (!complete_expected_.empty()) {
    if (std::find(complete_expected_.begin(), complete_expected_.end(), sender) == complete_expected_.end())
      return S_OK;  // not a renderer the graph counts
    if (std::find(complete_received_.begin(), complete_received_.end(), sender) == complete_received_.end())
      complete_received_.push_back(sender);
    if (complete_received_.size() < complete_expected_.size()) return S_OK;
  }
  complete_sent_ = true;
  queue_event(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

HRESULT C_filter_graph::GetEventHandle(OAEVENT* hEvent) {
  if (!hEvent) return E_POINTER;
  *hEvent = static_cast<OAEVENT>(events_waiting_.handle());
  return S_OK;
}

HRESULT C_filter_graph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  *lEventCode = 0;
  *lParam1 = *lParam2 = 0;
  std::unique_lock lock(event_mutex_);
  auto ready = [&] { return !events_.empty(); };
  // A negative time-out waits without limit and 0 only polls. The predicate covers events queued
  // before the wait as well as spurious wake-ups.
  if (msTimeout < 0)
    event_arrived_.wait(lock, ready);
  else if (!event_arrived_.wait_for(lock, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  const event e = events_.front();
  events_.pop_front();
  // The handle stays set while events remain. Resetting under the lock keeps a concurrent
  // queue_event from having its Set undone.
  if (events_.empty()) events_waiting_.Reset();
  *lEventCode = e.code;
  *lParam1 = e.param1;
  *lParam2 = e.param2;
  return S_OK;
}

HRESULT C_filter_graph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  {
    // The graph lock is released before the wait; held through it, it would keep Stop and the
    // other control calls out.
    CAutoLock lock(&lock_);
    if (state_ != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock lock(event_mutex_);
  // The code is not cleared here, so a second call in the same run returns at once.
  auto done = [&] { return completion_code_ != 0; };
  if (msTimeout < 0)
    event_arrived_.wait(lock, done);
  else if (!event_arrived_.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
    return E_ABORT;
  *pEvCode = completion_code_;
  return S_OK;
}

HRESULT C_filter_graph::CancelDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  default_complete_handling_ = false;
  return S_OK;
}

HRESULT C_filter_graph::RestoreDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  default_complete_handling_ = true;
  return S_OK;
}

// Several events already waiting give a single message, so the receiver should call GetEvent until
// it answers E_ABORT.
HRESULT C_filter_graph::SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) {
  std::lock_guard lock(event_mutex_);
  notify_window_ = reinterpret_cast<HWND>(hwnd);
  notify_message_ = static_cast<UINT>(lMsg);
  notify_parameter_ = lInstanceData;
  // Events queued before the window was set are announced too.
  if (notify_window_ && !events_.empty()) PostMessageA(notify_window_, notify_message_, 0, notify_parameter_);
  return S_OK;
}

HRESULT C_filter_graph::SetNotifyFlags(LONG lNoNotifyFlags) {
  if (lNoNotifyFlags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  notify_flags_ = lNoNotifyFlags;
  // Switching notifications off also discards what is queued, and the handle is reset to match the
  // empty queue.
  if (notify_flags_ & AM_MEDIAEVENT_NONOTIFY) {
    events_.clear();
    events_waiting_.Reset();
  }
  return S_OK;
}

HRESULT C_filter_graph::GetNotifyFlags(LONG* lplNoNotifyFlags) {
  if (!lplNoNotifyFlags) return E_POINTER;
  std::lock_guard lock(event_mutex_);
  *lplNoNotifyFlags = notify_flags_;
  return S_OK;
}
