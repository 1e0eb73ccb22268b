// What the system's two renderers (media/audio_renderer.h,
// media/video_renderer.h) share: one input pin (renderer_pin), the
// position pass-through aggregated for IMediaSeeking and IMediaPosition,
// the state the streaming thread waits on and the cue: while paused, the
// first sample that arrives is cued and the filter has reached its state;
// Stop, a flush or Run release it.
//
// Threads.  Stop, Pause, Run and GetState run on the thread that controls
// the graph; begin_flush, end_flush and the end of stream on the pin's
// (renderer_pin); the subclass's render on the streaming thread.
//
// Locks.  The state lock (m_csFilter) guards the base filter's state; the
// render lock (render_mutex_) guards everything the streaming thread waits
// on: the mirrored state, the stream start, the flush, cue and end flags
// and what the subclass adds.  Waits happen under the render lock only;
// the state lock is never taken while the render lock is held.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dshow/streams.h"

namespace media {

class renderer_base : public CBaseFilter {
 public:
  ~renderer_base() override;

  DECLARE_IUNKNOWN
  // IMediaSeeking and IMediaPosition from the pass-through; a subclass that
  // adds interfaces overrides and calls this one for the rest.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }

  // Must not be overridden; each mirrors the state under the render lock
  // and calls the subclass's hook below with it held.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  // VFW_S_STATE_INTERMEDIATE while paused and connected and nothing has been
  // cued yet (waiting up to dwMSecs for it); an ended stream counts as cued.
  HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;

 protected:
  renderer_base(LPCTSTR name, LPUNKNOWN owner, REFCLSID clsid, HRESULT* phr);
  // Called once by the subclass's constructor, after it has made its pin.
  void make_position(LPCTSTR name, IPin* pin, HRESULT* phr);

  // ---- Hooks, each called with the render lock held; the default does nothing.
  // May be overridden: after Stop has mirrored State_Stopped and cleared the
  // cue and the end of stream.
  virtual void stopped_locked() {}
  // May be overridden: after Pause has mirrored State_Paused (`before`: the
  // state it left; from State_Stopped the cue and the end are cleared).
  virtual void paused_locked(FILTER_STATE /*before*/) {}
  // May be overridden: after Run has taken the stream start and mirrored State_Running.
  virtual void running_locked(REFERENCE_TIME /*start*/) {}
  // May be overridden: after begin_flush has set the flush.
  virtual void flushing_locked() {}
  // May be overridden: after end_flush has cleared the flush, the cue and the end.
  virtual void flushed_locked() {}

  // For the pin (renderer_pin): the flush starts and ends.  Must not be overridden.
  void begin_flush();
  void end_flush();
  // The stream ended (render lock held): false while flushing, else the end
  // is marked and the waiters woken.
  bool mark_end_of_stream_locked();

  CCritSec m_csFilter;
  IUnknown* position_ = nullptr;  // the aggregated CRendererPosPassThru (its own IUnknown)
  CRendererPosPassThru* renderer_position_ = nullptr;

  mutable std::mutex render_mutex_;
  std::condition_variable render_changed_;
  FILTER_STATE render_state_ = State_Stopped;
  REFERENCE_TIME stream_start_ = 0;
  bool flushing_ = false;
  bool cued_ = false;  // a sample is held while paused
  bool end_of_stream_ = false;
};

}  // namespace media
