/*
 * Keeps a renderer's filter state twice: in the base filter under the state lock, and mirrored
 * under the render lock for the threads that wait on render_changed_. Each state change or flush
 * updates the mirror, calls the subclass's hook and wakes the waiters. GetState reports a pause as
 * complete once a cue, the end of stream or another state change shows up in the mirror.
 */
#include "media/renderer_base.h"

#include <chrono>

namespace media {

renderer_base::renderer_base(LPCTSTR name, LPUNKNOWN owner, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(name, owner, &m_csFilter, clsid, phr) {}

renderer_base::~renderer_base() {
  if (position_) position_->Release();
}

void renderer_base::make_position(LPCTSTR name, IPin* pin, HRESULT* phr) {
  renderer_position_ = new CRendererPosPassThru(name, GetOwner(), phr, pin);
  position_ = renderer_position_->NonDelegatingUnknown();
  // This reference keeps the pass-through alive, renderer_position_ included; the destructor
  // releases it.
  position_->AddRef();
}

HRESULT renderer_base::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) return position_->QueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT renderer_base::Stop() {
  {
    // The mirror changes and the waiters wake before the base stops. The block drops the render
    // lock first, since the base takes the state lock.
    std::lock_guard lock(render_mutex_);
    render_state_ = State_Stopped;
    cued_ = end_of_stream_ = false;
    stopped_locked();
    render_changed_.notify_all();
  }
  return CBaseFilter::Stop();
}

HRESULT renderer_base::Pause() {
  CAutoLock state(&m_csFilter);
  // Read before the base call changes m_State: only a pause from stopped clears the cue, while one
  // from running leaves it.
  const FILTER_STATE before = m_State;
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  std::lock_guard lock(render_mutex_);
  if (before == State_Stopped) {
    cued_ = false;
    end_of_stream_ = false;
  }
  render_state_ = State_Paused;
  paused_locked(before);
  render_changed_.notify_all();
  return hr;
}

HRESULT renderer_base::Run(REFERENCE_TIME tStart) {
  CAutoLock state(&m_csFilter);
  HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(render_mutex_);
  stream_start_ = tStart;
  render_state_ = State_Running;
  running_locked(tStart);
  render_changed_.notify_all();
  return hr;
}

HRESULT renderer_base::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  {
    CAutoLock lock(&m_csFilter);
    *State = m_State;
  }
  CBasePin* pin = GetPin(0);
  if (*State != State_Paused || !pin || !pin->IsConnected()) return S_OK;
  std::unique_lock lock(render_mutex_);
  // The state lock is already released here, so Stop or Run can end the wait. INFINITE is held to
  // one hour.
  const bool ready = render_changed_.wait_for(lock, std::chrono::milliseconds(dwMSecs == INFINITE ? 3600000 : dwMSecs),
                                              [&] { return cued_ || end_of_stream_ || render_state_ != State_Paused; });
  return ready ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

void renderer_base::begin_flush() {
  std::lock_guard lock(render_mutex_);
  flushing_ = true;
  flushing_locked();
  render_changed_.notify_all();
}

void renderer_base::end_flush() {
  {
    std::lock_guard lock(render_mutex_);
    flushing_ = false;
    cued_ = false;
    end_of_stream_ = false;
    flushed_locked();
    render_changed_.notify_all();
  }
  // The position follows the samples rendered after the flush.
  if (renderer_position_) renderer_position_->ResetMediaTime();
}

bool renderer_base::mark_end_of_stream_locked() {
  if (flushing_) return false;
  end_of_stream_ = true;
  render_changed_.notify_all();
  return true;
}

}  // namespace media
