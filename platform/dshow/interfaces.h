// The DirectShow interfaces, enumerations and structures, with the
// documented method signatures ("long" of the documentation is LONG here:
// 32 bits).  Text is UTF-16 (WCHAR = char16_t): write names as u"Input".
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/formats.h"
#include "platform/dshow/media_type.h"

struct IBaseFilter;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IEnumPins;
struct IFilterGraph;
struct IMediaSample;
struct IMemAllocator;
struct IPin;
struct IReferenceClock;

inline constexpr REFERENCE_TIME UNITS = 10000000;  // 100-ns units per second
inline constexpr REFERENCE_TIME MILLISECONDS = 10000;
using REFTIME = double;  // seconds, for IMediaPosition
using OAFilterState = LONG;
using OAHWND = LONG_PTR;
using OAEVENT = LONG_PTR;
// An event handle for IReferenceClock::AdviseTime: the address of a CAMEvent
// (platform/dshow/sync.h), which the clock sets.
using HEVENT = DWORD_PTR;
// For AdvisePeriodic: also the address of a CAMEvent, set once per period.
using HSEMAPHORE = DWORD_PTR;

inline constexpr int MAX_PIN_NAME = 128;
inline constexpr int MAX_FILTER_NAME = 128;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct PIN_INFO {
  IBaseFilter* pFilter;  // holds a reference: release it
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};
struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // holds a reference when not null: release it
};
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  LONG Proportion;  // 1000 = full speed
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

// IMemAllocator::GetBuffer flags
inline constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
inline constexpr DWORD AM_GBF_NOWAIT = 4;
inline constexpr DWORD AM_GBF_NODDSURFACELOCK = 8;

// Sample property flags (AM_SAMPLE2_PROPERTIES::dwSampleFlags)
inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
inline constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
inline constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
inline constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;
inline constexpr DWORD AM_STREAM_MEDIA = 0;
inline constexpr DWORD AM_STREAM_CONTROL = 1;

struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};

// IMediaSeeking::SetPositions flags
enum AM_SEEKING_SeekingFlags : DWORD {
  AM_SEEKING_NoPositioning = 0x00,
  AM_SEEKING_AbsolutePositioning = 0x01,
  AM_SEEKING_RelativePositioning = 0x02,
  AM_SEEKING_IncrementalPositioning = 0x03,
  AM_SEEKING_PositioningBitsMask = 0x03,
  AM_SEEKING_SeekToKeyFrame = 0x04,
  AM_SEEKING_ReturnTime = 0x08,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20,
};
// IMediaSeeking capabilities
enum AM_SEEKING_SEEKING_CAPABILITIES : DWORD {
  AM_SEEKING_CanSeekAbsolute = 0x001,
  AM_SEEKING_CanSeekForwards = 0x002,
  AM_SEEKING_CanSeekBackwards = 0x004,
  AM_SEEKING_CanGetCurrentPos = 0x008,
  AM_SEEKING_CanGetStopPos = 0x010,
  AM_SEEKING_CanGetDuration = 0x020,
  AM_SEEKING_CanPlayBackwards = 0x040,
  AM_SEEKING_CanDoSegments = 0x080,
  AM_SEEKING_Source = 0x100,
};

// IFilterGraph2::RenderEx flags
inline constexpr DWORD AM_RENDEREX_RENDERTOEXISTINGRENDERERS = 0x01;

// ICreateDevEnum::CreateClassEnumerator flags
inline constexpr DWORD CDEF_CLASS_DEFAULT = 0x0001;
inline constexpr DWORD CDEF_BYPASS_CLASS_MANAGER = 0x0002;
inline constexpr DWORD CDEF_MERIT_ABOVE_DO_NOT_USE = 0x0008;
inline constexpr DWORD CDEF_DEVMON_CMGR_DEVICE = 0x0010;
inline constexpr DWORD CDEF_DEVMON_DMO = 0x0020;
inline constexpr DWORD CDEF_DEVMON_PNP_DEVICE = 0x0040;
inline constexpr DWORD CDEF_DEVMON_FILTER = 0x0080;
inline constexpr DWORD CDEF_DEVMON_SELECTIVE_MASK = 0x00F0;

// Event codes (IMediaEventSink::Notify, IMediaEvent::GetEvent)
inline constexpr LONG EC_SYSTEMBASE = 0x00;
inline constexpr LONG EC_COMPLETE = 0x01;  // param1: HRESULT, param2: the renderer (IBaseFilter*)
inline constexpr LONG EC_USERABORT = 0x02;
inline constexpr LONG EC_ERRORABORT = 0x03;  // param1: the failure HRESULT
inline constexpr LONG EC_TIME = 0x04;
inline constexpr LONG EC_REPAINT = 0x05;
inline constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
inline constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
inline constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
inline constexpr LONG EC_PALETTE_CHANGED = 0x09;
inline constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;  // param1: width in the low, height in the high 16 bits
inline constexpr LONG EC_QUALITY_CHANGE = 0x0B;
inline constexpr LONG EC_SHUTTING_DOWN = 0x0C;
inline constexpr LONG EC_CLOCK_CHANGED = 0x0D;
inline constexpr LONG EC_PAUSED = 0x0E;
inline constexpr LONG EC_OPENING_FILE = 0x10;
inline constexpr LONG EC_BUFFERING_DATA = 0x11;
inline constexpr LONG EC_FULLSCREEN_LOST = 0x12;
inline constexpr LONG EC_ACTIVATE = 0x13;
inline constexpr LONG EC_NEED_RESTART = 0x14;
inline constexpr LONG EC_WINDOW_DESTROYED = 0x15;
inline constexpr LONG EC_DISPLAY_CHANGED = 0x16;
inline constexpr LONG EC_STARVATION = 0x17;
inline constexpr LONG EC_OLE_EVENT = 0x18;
inline constexpr LONG EC_NOTIFY_WINDOW = 0x19;
inline constexpr LONG EC_STREAM_CONTROL_STOPPED = 0x1A;
inline constexpr LONG EC_STREAM_CONTROL_STARTED = 0x1B;
inline constexpr LONG EC_END_OF_SEGMENT = 0x1C;
inline constexpr LONG EC_SEGMENT_STARTED = 0x1D;
inline constexpr LONG EC_LENGTH_CHANGED = 0x1E;
inline constexpr LONG EC_DEVICE_LOST = 0x1F;
inline constexpr LONG EC_STEP_COMPLETE = 0x24;
inline constexpr LONG EC_STATE_CHANGE = 0x32;
inline constexpr LONG EC_GRAPH_CHANGED = 0x50;
inline constexpr LONG EC_CLOCK_UNSET = 0x51;
inline constexpr LONG EC_USER = 0x8000;

// IVideoFrameStep / IAMVideoCompression / IAMVfwCompressDialogs values
enum CompressionCaps {
  CompressionCaps_CanQuality = 0x01,
  CompressionCaps_CanCrunch = 0x02,
  CompressionCaps_CanKeyFrame = 0x04,
  CompressionCaps_CanBFrame = 0x08,
  CompressionCaps_CanWindow = 0x10,
};
enum VfwCompressDialogs {
  VfwCompressDialog_Config = 0x01,
  VfwCompressDialog_About = 0x02,
  VfwCompressDialog_QueryConfig = 0x04,
  VfwCompressDialog_QueryAbout = 0x08,
};

// ---- Enumerators -----------------------------------------------------------
// Next returns S_OK when all requested items came, S_FALSE when fewer did;
// every returned item holds a reference (media types: CoTaskMemAlloc'ed,
// freed with DeleteMediaType).  VFW_E_ENUM_OUT_OF_SYNC after the enumerated
// set changed; Reset resynchronises.
struct IEnumPins : IUnknown {
  virtual HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cPins) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
};
CINNA_DECLARE_IID(IEnumPins, IID_IEnumPins);

struct IEnumMediaTypes : IUnknown {
  virtual HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cMediaTypes) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
};
CINNA_DECLARE_IID(IEnumMediaTypes, IID_IEnumMediaTypes);

struct IEnumFilters : IUnknown {
  virtual HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cFilters) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
};
CINNA_DECLARE_IID(IEnumFilters, IID_IEnumFilters);

// ---- Clock -----------------------------------------------------------------
struct IReferenceClock : IUnknown {
  virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
  // Sets the CAMEvent at hEvent once the clock reaches baseTime + streamTime.
  virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                             DWORD_PTR* pdwAdviseCookie) = 0;
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                 DWORD_PTR* pdwAdviseCookie) = 0;
  virtual HRESULT Unadvise(DWORD_PTR dwAdviseCookie) = 0;
};
CINNA_DECLARE_IID(IReferenceClock, IID_IReferenceClock);

// ---- Filters and pins ------------------------------------------------------
struct IMediaFilter : IPersist {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
  // VFW_S_STATE_INTERMEDIATE while a transition is not complete; VFW_S_CANT_CUE
  // when paused but unable to deliver data (a live source).
  virtual HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** pClock) = 0;
};
CINNA_DECLARE_IID(IMediaFilter, IID_IMediaFilter);

struct IBaseFilter : IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
  virtual HRESULT FindPin(LPCWSTR Id, IPin** ppPin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
  // The graph calls it with itself and the filter's name on AddFilter, and
  // with (null, null) on RemoveFilter.  The filter does not hold a reference
  // to the graph.
  virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};
CINNA_DECLARE_IID(IBaseFilter, IID_IBaseFilter);

struct IPin : IUnknown {
  virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pPin) = 0;
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
  virtual HRESULT QueryId(LPWSTR* Id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
  virtual HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};
CINNA_DECLARE_IID(IPin, IID_IPin);

struct IMediaSample : IUnknown {
  virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
  virtual LONG GetSize() = 0;
  // S_OK; VFW_S_NO_STOP_TIME (stop = start + 1) without a stop time;
  // VFW_E_SAMPLE_TIME_NOT_SET without times.
  virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  // (null, null) clears the times; (start, null) sets a start time only.
  virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  virtual HRESULT IsSyncPoint() = 0;  // S_OK or S_FALSE
  virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;  // VFW_E_BUFFER_OVERFLOW beyond GetSize
  // S_OK and a copy (DeleteMediaType it) when the type changed with this
  // sample; S_FALSE and null otherwise.
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;  // copies; null clears
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
  // VFW_E_MEDIA_TIME_NOT_SET without media times.
  virtual HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};
CINNA_DECLARE_IID(IMediaSample, IID_IMediaSample);

struct IMemAllocator : IUnknown {
  // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while
  // samples are out, VFW_E_BADALIGN for an alignment that is not a power of 2.
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
  virtual HRESULT Commit() = 0;
  // GetBuffer fails with VFW_E_NOT_COMMITTED from now on, also for callers
  // that are waiting; the memory is freed when the last sample comes back.
  virtual HRESULT Decommit() = 0;
  // Waits for a free sample (VFW_E_TIMEOUT at once with AM_GBF_NOWAIT).
  virtual HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                            DWORD dwFlags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};
CINNA_DECLARE_IID(IMemAllocator, IID_IMemAllocator);

struct IMemInputPin : IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** ppAllocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
  // S_OK: go on; S_FALSE: take no more samples until a flush or stop.
  virtual HRESULT Receive(IMediaSample* pSample) = 0;
  virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
  // S_OK when Receive may block (the caller then delivers from a queue thread).
  virtual HRESULT ReceiveCanBlock() = 0;
};
CINNA_DECLARE_IID(IMemInputPin, IID_IMemInputPin);

struct IQualityControl : IUnknown {
  virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
  virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};
CINNA_DECLARE_IID(IQualityControl, IID_IQualityControl);

// ---- Graph -------------------------------------------------------------------
struct IFilterGraph : IUnknown {
  virtual HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT Reconnect(IPin* ppin) = 0;
  virtual HRESULT Disconnect(IPin* ppin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};
CINNA_DECLARE_IID(IFilterGraph, IID_IFilterGraph);

struct IGraphBuilder : IFilterGraph {
  virtual HRESULT Connect(IPin* ppinOut, IPin* ppinIn) = 0;
  virtual HRESULT Render(IPin* ppinOut) = 0;
  virtual HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
  virtual HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
  virtual HRESULT SetLogFile(DWORD_PTR hFile) = 0;
  virtual HRESULT Abort() = 0;
  virtual HRESULT ShouldOperationContinue() = 0;
};
CINNA_DECLARE_IID(IGraphBuilder, IID_IGraphBuilder);

struct IFilterGraph2 : IGraphBuilder {
  virtual HRESULT AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx* pCtx, LPCWSTR lpcwstrFilterName,
                                            IBaseFilter** ppFilter) = 0;
  virtual HRESULT ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) = 0;
};
CINNA_DECLARE_IID(IFilterGraph2, IID_IFilterGraph2);

struct IMediaEventSink : IUnknown {
  virtual HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};
CINNA_DECLARE_IID(IMediaEventSink, IID_IMediaEventSink);

struct IMediaControl : IDispatch {
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(LONG msTimeout, OAFilterState* pfs) = 0;
  virtual HRESULT RenderFile(BSTR strFilename) = 0;
  virtual HRESULT AddSourceFilter(BSTR strFilename, IDispatch** ppUnk) = 0;
  virtual HRESULT get_FilterCollection(IDispatch** ppUnk) = 0;
  virtual HRESULT get_RegFilterCollection(IDispatch** ppUnk) = 0;
  virtual HRESULT StopWhenReady() = 0;
};
CINNA_DECLARE_IID(IMediaControl, IID_IMediaControl);

struct IMediaEvent : IDispatch {
  virtual HRESULT GetEventHandle(OAEVENT* hEvent) = 0;
  // E_ABORT when no event arrives within msTimeout.
  virtual HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
  virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) = 0;
  virtual HRESULT CancelDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};
CINNA_DECLARE_IID(IMediaEvent, IID_IMediaEvent);

struct IMediaEventEx : IMediaEvent {
  virtual HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
  virtual HRESULT SetNotifyFlags(LONG lNoNotifyFlags) = 0;
  virtual HRESULT GetNotifyFlags(LONG* lplNoNotifyFlags) = 0;
};
CINNA_DECLARE_IID(IMediaEventEx, IID_IMediaEventEx);

struct IMediaSeeking : IUnknown {
  virtual HRESULT GetCapabilities(DWORD* pCapabilities) = 0;
  virtual HRESULT CheckCapabilities(DWORD* pCapabilities) = 0;
  virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
  virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
  virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
  virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
  virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
  virtual HRESULT GetDuration(LONGLONG* pDuration) = 0;
  virtual HRESULT GetStopPosition(LONGLONG* pStop) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* pCurrent) = 0;
  virtual HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                    const GUID* pSourceFormat) = 0;
  virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
  virtual HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
  virtual HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
  virtual HRESULT SetRate(double dRate) = 0;
  virtual HRESULT GetRate(double* pdRate) = 0;
  virtual HRESULT GetPreroll(LONGLONG* pllPreroll) = 0;
};
CINNA_DECLARE_IID(IMediaSeeking, IID_IMediaSeeking);

struct IMediaPosition : IDispatch {
  virtual HRESULT get_Duration(REFTIME* plength) = 0;
  virtual HRESULT put_CurrentPosition(REFTIME llTime) = 0;
  virtual HRESULT get_CurrentPosition(REFTIME* pllTime) = 0;
  virtual HRESULT get_StopTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_StopTime(REFTIME llTime) = 0;
  virtual HRESULT get_PrerollTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_PrerollTime(REFTIME llTime) = 0;
  virtual HRESULT put_Rate(double dRate) = 0;
  virtual HRESULT get_Rate(double* pdRate) = 0;
  virtual HRESULT CanSeekForward(LONG* pCanSeekForward) = 0;
  virtual HRESULT CanSeekBackward(LONG* pCanSeekBackward) = 0;
};
CINNA_DECLARE_IID(IMediaPosition, IID_IMediaPosition);

struct IVideoWindow : IDispatch {
  virtual HRESULT put_Caption(BSTR strCaption) = 0;
  virtual HRESULT get_Caption(BSTR* strCaption) = 0;
  virtual HRESULT put_WindowStyle(LONG WindowStyle) = 0;
  virtual HRESULT get_WindowStyle(LONG* WindowStyle) = 0;
  virtual HRESULT put_WindowStyleEx(LONG WindowStyleEx) = 0;
  virtual HRESULT get_WindowStyleEx(LONG* WindowStyleEx) = 0;
  virtual HRESULT put_AutoShow(LONG AutoShow) = 0;
  virtual HRESULT get_AutoShow(LONG* AutoShow) = 0;
  virtual HRESULT put_WindowState(LONG WindowState) = 0;
  virtual HRESULT get_WindowState(LONG* WindowState) = 0;
  virtual HRESULT put_BackgroundPalette(LONG BackgroundPalette) = 0;
  virtual HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) = 0;
  virtual HRESULT put_Visible(LONG Visible) = 0;
  virtual HRESULT get_Visible(LONG* pVisible) = 0;
  virtual HRESULT put_Left(LONG Left) = 0;
  virtual HRESULT get_Left(LONG* pLeft) = 0;
  virtual HRESULT put_Width(LONG Width) = 0;
  virtual HRESULT get_Width(LONG* pWidth) = 0;
  virtual HRESULT put_Top(LONG Top) = 0;
  virtual HRESULT get_Top(LONG* pTop) = 0;
  virtual HRESULT put_Height(LONG Height) = 0;
  virtual HRESULT get_Height(LONG* pHeight) = 0;
  virtual HRESULT put_Owner(OAHWND Owner) = 0;
  virtual HRESULT get_Owner(OAHWND* Owner) = 0;
  virtual HRESULT put_MessageDrain(OAHWND Drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* Drain) = 0;
  virtual HRESULT get_BorderColor(LONG* Color) = 0;
  virtual HRESULT put_BorderColor(LONG Color) = 0;
  virtual HRESULT get_FullScreenMode(LONG* FullScreenMode) = 0;
  virtual HRESULT put_FullScreenMode(LONG FullScreenMode) = 0;
  virtual HRESULT SetWindowForeground(LONG Focus) = 0;
  virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) = 0;
  virtual HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT HideCursor(LONG HideCursor) = 0;
  virtual HRESULT IsCursorHidden(LONG* CursorHidden) = 0;
};
CINNA_DECLARE_IID(IVideoWindow, IID_IVideoWindow);

// OATRUE / OAFALSE of the automation interfaces
inline constexpr LONG OATRUE = -1;
inline constexpr LONG OAFALSE = 0;

struct IVideoFrameStep : IUnknown {
  virtual HRESULT Step(DWORD dwFrames, IUnknown* pStepObject) = 0;
  virtual HRESULT CanStep(LONG bMultiple, IUnknown* pStepObject) = 0;
  virtual HRESULT CancelStep() = 0;
};
CINNA_DECLARE_IID(IVideoFrameStep, IID_IVideoFrameStep);

// ---- The program's own: the exact frame rate ------------------------------------
// A video format carries its frame duration in 100-ns units, which cannot
// hold 30000/1001 exactly.  A source's video pin tells its stream's rate
// this way, and a compressor is told the rate it encodes at (its time base).
struct IExactFrameRate : IUnknown {
  // frames per second = *numerator / *denominator; S_FALSE with 0/1 when unknown.
  virtual HRESULT GetExactFrameRate(LONG* numerator, LONG* denominator) = 0;
  // E_INVALIDARG unless both are positive; E_NOTIMPL where the rate is the stream's own.
  virtual HRESULT SetExactFrameRate(LONG numerator, LONG denominator) = 0;
};
CINNA_DECLARE_IID(IExactFrameRate, IID_IExactFrameRate);

// ---- Compressors and devices ---------------------------------------------------
struct IAMVideoCompression : IUnknown {
  virtual HRESULT put_KeyFrameRate(LONG KeyFrameRate) = 0;
  virtual HRESULT get_KeyFrameRate(LONG* pKeyFrameRate) = 0;
  virtual HRESULT put_PFramesPerKeyFrame(LONG PFramesPerKeyFrame) = 0;
  virtual HRESULT get_PFramesPerKeyFrame(LONG* pPFramesPerKeyFrame) = 0;
  virtual HRESULT put_Quality(double Quality) = 0;
  virtual HRESULT get_Quality(double* pQuality) = 0;
  virtual HRESULT put_WindowSize(DWORDLONG WindowSize) = 0;
  virtual HRESULT get_WindowSize(DWORDLONG* pWindowSize) = 0;
  // Any pointer may be null (that item is not asked for); pCapabilities gets CompressionCaps bits.
  virtual HRESULT GetInfo(LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription, int* pcbDescription,
                          LONG* pDefaultKeyFrameRate, LONG* pDefaultPFramesPerKey, double* pDefaultQuality,
                          LONG* pCapabilities) = 0;
  virtual HRESULT OverrideKeyFrame(LONG FrameNumber) = 0;
  virtual HRESULT OverrideFrameSize(LONG FrameNumber, LONG Size) = 0;
};
CINNA_DECLARE_IID(IAMVideoCompression, IID_IAMVideoCompression);

struct IAMVfwCompressDialogs : IUnknown {
  // iDialog: a VfwCompressDialogs value.  The Query forms answer S_OK when the dialog exists.
  virtual HRESULT ShowDialog(int iDialog, HWND hwnd) = 0;
  // With pState null: the size in *pcbState.
  virtual HRESULT GetState(LPVOID pState, int* pcbState) = 0;
  virtual HRESULT SetState(LPVOID pState, int cbState) = 0;
  virtual HRESULT SendDriverMessage(int uMsg, LONG dw1, LONG dw2) = 0;
};
CINNA_DECLARE_IID(IAMVfwCompressDialogs, IID_IAMVfwCompressDialogs);

struct ICreateDevEnum : IUnknown {
  // S_FALSE and a null enumerator for an empty (or unknown) category.
  virtual HRESULT CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) = 0;
};
CINNA_DECLARE_IID(ICreateDevEnum, IID_ICreateDevEnum);

// ---- Helpers of the DirectShow headers ---------------------------------------
// Release the references that QueryPinInfo / QueryFilterInfo put into the structures.
inline void QueryPinInfoReleaseFilter(PIN_INFO& info) {
  if (info.pFilter) {
    info.pFilter->Release();
    info.pFilter = nullptr;
  }
}
inline void QueryFilterInfoReleaseGraph(FILTER_INFO& info) {
  if (info.pGraph) {
    info.pGraph->Release();
    info.pGraph = nullptr;
  }
}
