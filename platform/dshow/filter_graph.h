// The filter graph manager (CLSID_FilterGraph): holds the filters, builds
// connections (directly, through registered intermediate filters, by
// rendering), drives the filters' states, chooses the reference clock,
// queues events for the application and passes seeking, the video window
// and frame stepping to the renderers.
//
// Threads and locks.
//   - The graph lock (lock_, recursive) guards the filter list, the state,
//     the clock and the positions.  Every method of the graph-building,
//     control, seeking, window and step interfaces takes it and calls into
//     the filters under it, so a filter may call the graph back on the same
//     thread (ReconnectPin from CompleteConnect, for example).
//   - The event lock (event_mutex_) guards the event queue, the notify
//     window and the completion count.  IMediaEventSink::Notify takes only
//     this lock and never calls into a filter, so streaming threads can
//     signal while the graph thread holds filter locks and waits for them
//     (Stop joining a source thread).  The graph never calls into a filter
//     while it holds the event lock.  Lock order: graph lock, then event lock.
//   - The application's IMediaEvent calls may come from any thread.
//
// States.  Run, Pause and Stop go to the filters renderers first, then
// upstream (a filter before every filter that feeds it), so that no filter
// delivers to one that is not ready.  A filter's failure stops every filter
// again and is returned unchanged.  Pause and Run never wait for samples:
// they answer S_FALSE while a renderer has not cued (GetState with a
// time-out waits for it).
//
// Positions are media time (100 ns).  While running with a clock the
// position is the segment start plus the stream time, never past the stop
// position; without a clock it stays where the run started until every
// renderer has completed, then it is the stop position.  Paused and stopped,
// it is where the graph paused or stopped; the next Pause from Stopped
// resumes there (the graph seeks the sources first).
//
// End of stream.  Renderers are the filters with a connected rendered input
// pin (a filter without output pins, or an input pin whose
// QueryInternalConnections names no output pin) that answer IMediaSeeking or
// IMediaPosition.  The application gets one EC_COMPLETE (S_OK, 0) once each
// of them has sent its own; the count restarts at every Run, Stop and seek,
// and Stop and seeks drop an EC_COMPLETE that the application has not yet
// taken.  Every other event reaches the application unchanged.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/combase.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/sync.h"

// IMediaEventEx::SetNotifyFlags
inline constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

class C_filter_graph : public CUnknown,
                       public IFilterGraph2,
                       public IMediaControl,
                       public IMediaEventEx,
                       public IMediaEventSink,
                       public IMediaSeeking,
                       public IMediaPosition,
                       public IMediaFilter,
                       public IVideoWindow,
                       public IVideoFrameStep {
 public:
  C_filter_graph();
  ~C_filter_graph() override;

  // The class-table factory of CLSID_FilterGraph.
  static HRESULT create(IUnknown* outer, REFIID riid, void** ppv);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // How long Step waits for the stepped frame (or the end of the stream).
  static constexpr DWORD step_timeout_ms = 5000;
  // How long Step from Stopped waits for the first frame to be cued.
  static constexpr DWORD cue_timeout_ms = 2000;

  // ---- IFilterGraph ----
  // The name is made unique by appending " 0001", " 0002"... (then
  // VFW_S_DUPLICATE_NAME); a null name gives a numbered one.  The filter
  // gets the graph's clock.
  HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  // Stops the filter if the graph is active, disconnects every pin (both
  // ends), and releases it; the graph's clock is cleared when it came from
  // this filter.  VFW_E_NOT_FOUND for a filter not in the graph.
  HRESULT RemoveFilter(IBaseFilter* pFilter) override;
  // In the order the filters were added; VFW_E_ENUM_OUT_OF_SYNC after the
  // graph changed (Reset resynchronises).
  HRESULT EnumFilters(IEnumFilters** ppEnum) override;
  HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  // Disconnects the pin and its peer and connects them again with the
  // negotiation (synchronously).
  HRESULT Reconnect(IPin* ppin) override;
  // Disconnects this pin only.
  HRESULT Disconnect(IPin* ppin) override;
  HRESULT SetDefaultSyncSource() override;

  // ---- IGraphBuilder ----
  // Directly with each of the output pin's types, then each of the input
  // pin's, then through registered intermediate filters by merit.
  HRESULT Connect(IPin* ppinOut, IPin* ppinIn) override;
  // Onto a free input pin of a filter without output pins in the graph,
  // directly or through intermediate filters; else through registered
  // filters whose outputs are rendered in turn.
  HRESULT Render(IPin* ppinOut) override;
  HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
  // Through the registered source filters, by merit; the filter is added
  // under lpcwstrFilterName, or the file name when null.
  HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) override;
  HRESULT SetLogFile(DWORD_PTR hFile) override { return S_OK; }
  HRESULT Abort() override { return S_OK; }
  HRESULT ShouldOperationContinue() override { return S_OK; }

  // ---- IFilterGraph2 ----
  HRESULT AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx* pCtx, LPCWSTR lpcwstrFilterName,
                                    IBaseFilter** ppFilter) override;
  HRESULT ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;
  // AM_RENDEREX_RENDERTOEXISTINGRENDERERS: only onto filters already in the
  // graph (intermediate filters may still be put in between).
  HRESULT RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) override;

  // ---- IMediaControl / IMediaFilter ----
  HRESULT Run() override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  // VFW_S_STATE_INTERMEDIATE when a filter has not finished its transition
  // within msTimeout (shared by all filters); a filter's failure or
  // VFW_S_CANT_CUE is returned as it comes.
  HRESULT GetState(LONG msTimeout, OAFilterState* pfs) override;
  HRESULT RenderFile(BSTR strFilename) override;
  HRESULT AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) override { return E_NOTIMPL; }
  HRESULT get_FilterCollection(IDispatch** ppUnk) override { return E_NOTIMPL; }
  HRESULT get_RegFilterCollection(IDispatch** ppUnk) override { return E_NOTIMPL; }
  HRESULT StopWhenReady() override;

  HRESULT GetClassID(CLSID* pClassID) override;
  // Runs with the stream start given (a clock time).
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  // Null runs the graph without a clock, as fast as the filters work.
  // VFW_E_NOT_STOPPED while running.
  HRESULT SetSyncSource(IReferenceClock* pClock) override;
  HRESULT GetSyncSource(IReferenceClock** pClock) override;

  // ---- IMediaEvent / IMediaEventEx ----
  HRESULT GetEventHandle(OAEVENT* hEvent) override;
  HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
  HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
  HRESULT CancelDefaultHandling(LONG lEvCode) override;
  HRESULT RestoreDefaultHandling(LONG lEvCode) override;
  HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override { return S_OK; }
  // Posts lMsg (wParam 0, lParam lInstanceData) to hwnd through PostMessageA
  // whenever an event is queued; a null window stops the notifications.  The
  // post happens under the event lock: the receiver queues the message and
  // must not call the graph's event methods from inside the post handler.
  HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) override;
  HRESULT SetNotifyFlags(LONG lNoNotifyFlags) override;
  HRESULT GetNotifyFlags(LONG* lplNoNotifyFlags) override;

  // ---- IMediaEventSink (any thread) ----
  HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // ---- IMediaSeeking ----
  // Passed to every renderer, whose chain of pass-throughs reaches the
  // source; a chain answering E_NOTIMPL is skipped; E_NOTIMPL when no chain answers.
  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  // TIME_FORMAT_MEDIA_TIME, or TIME_FORMAT_FRAME when a chain takes it.
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  // Stopped: passed on.  Paused: passed on; the sources flush and cue again.
  // Running: the graph pauses, seeks and runs again with a new stream start.
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

  // ---- IMediaPosition (seconds, over IMediaSeeking in media time) ----
  HRESULT get_Duration(REFTIME* plength) override;
  HRESULT put_CurrentPosition(REFTIME llTime) override;
  HRESULT get_CurrentPosition(REFTIME* pllTime) override;
  HRESULT get_StopTime(REFTIME* pllTime) override;
  HRESULT put_StopTime(REFTIME llTime) override;
  HRESULT get_PrerollTime(REFTIME* pllTime) override;
  HRESULT put_PrerollTime(REFTIME llTime) override;
  HRESULT put_Rate(double dRate) override;
  HRESULT get_Rate(double* pdRate) override;
  HRESULT CanSeekForward(LONG* pCanSeekForward) override;
  HRESULT CanSeekBackward(LONG* pCanSeekBackward) override;

  // ---- IVideoWindow: passed to the first filter that has it (E_NOINTERFACE without one) ----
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

  // ---- IVideoFrameStep ----
  // The renderer's contract: Step(n) while paused arms it to show n more
  // frames while the graph runs, then hold the last one and send
  // EC_STEP_COMPLETE.  The graph pauses first (from Stopped it also waits
  // for the first frame to be cued), arms the renderer, runs, waits at most
  // step_timeout_ms for EC_STEP_COMPLETE or the renderer's end of stream,
  // and pauses again, so the position can be read at once.  VFW_E_TIMEOUT
  // (after CancelStep) when neither came.
  HRESULT Step(DWORD dwFrames, IUnknown* pStepObject) override;
  HRESULT CanStep(LONG bMultiple, IUnknown* pStepObject) override;
  HRESULT CancelStep() override;

  // The graph's version: changes whenever a filter is added or removed.
  LONG version() const;

 private:
  struct member {
    com_ptr<IBaseFilter> filter;
    std::u16string name;
  };
  struct event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };
  struct seeking_chain {
    com_ptr<IBaseFilter> renderer;
    com_ptr<IMediaSeeking> seeking;
  };

  // All under lock_.
  std::vector<member>::iterator find_member(IBaseFilter* filter);
  bool contains(IBaseFilter* filter);
  std::u16string unique_name(LPCWSTR requested, bool* changed);
  HRESULT add_filter(IBaseFilter* filter, LPCWSTR name);
  HRESULT remove_filter(IBaseFilter* filter);
  HRESULT connect_direct_types(IPin* out, IPin* in);
  HRESULT connect_intelligent(IPin* out, IPin* in, int depth);
  HRESULT render_pin(IPin* out, bool existing_only, int depth);
  std::vector<com_ptr<IBaseFilter>> renderers_first();
  std::vector<com_ptr<IBaseFilter>> counted_renderers();
  std::vector<seeking_chain> seeking_chains();
  void set_clock(IReferenceClock* clock, IBaseFilter* provider);
  void choose_default_clock();
  HRESULT pause_graph();
  HRESULT run_graph(bool has_start, REFERENCE_TIME start);
  HRESULT stop_graph();
  void stop_all_filters(const std::vector<com_ptr<IBaseFilter>>& order);
  HRESULT state_of_filters(DWORD timeout_ms, FILTER_STATE* state);
  bool any_filter_intermediate();
  REFERENCE_TIME current_position();
  bool stop_position(REFERENCE_TIME* stop);
  HRESULT seek_chains(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags);
  HRESULT set_positions_media_time(REFERENCE_TIME* current, DWORD current_flags, REFERENCE_TIME* stop,
                                   DWORD stop_flags);
  template <class Interface>
  com_ptr<Interface> first_filter_with();
  // Under lock_: restarts the completion count for the renderers of now;
  // drop_queued also removes an EC_COMPLETE the application has not taken.
  void restart_completion(bool drop_queued);

  // Under event_mutex_.
  void queue_event(LONG code, LONG_PTR param1, LONG_PTR param2);

  mutable CCritSec lock_;
  std::vector<member> filters_;
  LONG version_ = 1;
  LONG next_name_number_ = 1;
  FILTER_STATE state_ = State_Stopped;
  com_ptr<IReferenceClock> clock_;
  IBaseFilter* clock_provider_ = nullptr;  // the filter whose clock is used, or null; no reference
  bool clock_chosen_ = false;              // the application set the clock (or none)
  REFERENCE_TIME stream_start_ = 0;        // the clock time given to the filters' Run
  GUID time_format_ = TIME_FORMAT_MEDIA_TIME;
  REFERENCE_TIME segment_start_ = 0;  // the position stream time 0 stands for
  REFERENCE_TIME held_position_ = 0;  // the position while paused or stopped
  REFERENCE_TIME stop_ = -1;          // the stop position set, or -1 for the chains' own
  bool resume_seek_ = false;          // the next Pause from Stopped seeks the sources to held_position_

  mutable std::mutex event_mutex_;
  std::condition_variable event_arrived_;
  std::deque<event> events_;
  CAMEvent events_waiting_{TRUE};  // set while events_ is not empty (GetEventHandle)
  HWND notify_window_ = nullptr;
  UINT notify_message_ = 0;
  LONG_PTR notify_parameter_ = 0;
  LONG notify_flags_ = 0;
  bool default_complete_handling_ = true;
  std::vector<IBaseFilter*> complete_expected_;  // the counted renderers (identities, no reference)
  std::vector<IBaseFilter*> complete_received_;
  bool complete_sent_ = false;          // the application's EC_COMPLETE of this run was queued
  LONG completion_code_ = 0;            // for WaitForCompletion: EC_COMPLETE, EC_ERRORABORT or EC_USERABORT
  IBaseFilter* step_filter_ = nullptr;  // the renderer stepping now, or null
  bool step_finished_ = false;
};
