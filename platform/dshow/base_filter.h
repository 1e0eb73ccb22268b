// The filter and pin base classes: CBaseFilter, CBasePin, CBaseOutputPin,
// CBaseInputPin, CRenderedInputPin and the pin and media type enumerators.
//
// Locks.  A filter has one state lock (m_pLock, handed to the filter and to
// all its pins).  State changes, connection and the pins' control calls take
// it.  Streaming (Receive, EndOfStream on input pins) does not take it in the
// base classes: filters serialise streaming with a receive lock of their own
// (CTransformFilter::m_csReceive).  Lock order: receive lock, then state lock.
//
// Threads.  Connection and state changes come from the thread that drives
// the graph; Receive, EndOfStream and NewSegment come on the upstream
// filter's streaming thread; BeginFlush and EndFlush come from the graph
// thread while streaming may run.
//
// Lifetime.  Pins are owned by their filter and, by default, count
// references on the filter: AddRef of a pin is AddRef of its filter.
#pragma once

#include <string>

#include "platform/dshow/allocator.h"
#include "platform/dshow/combase.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/media_type.h"
#include "platform/dshow/relaxed.h"
#include "platform/dshow/sync.h"

class CBasePin;

// A filter: state, clock, graph membership, events and pin enumeration.
class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  // lock: the filter's state lock, owned by the subclass (it must outlive the filter's pins).
  CBaseFilter(LPCTSTR name, LPUNKNOWN owner, CCritSec* lock, REFCLSID clsid);
  CBaseFilter(LPCTSTR name, LPUNKNOWN owner, CCritSec* lock, REFCLSID clsid, HRESULT* phr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // May override to add interfaces; the default answers IBaseFilter, IMediaFilter, IPersist.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist: the clsid given at construction.  Must not override.
  HRESULT GetClassID(CLSID* pClsID) override;

  // IMediaFilter.  May override Stop, Pause and Run (call the base class);
  // under the state lock:
  //   Stop: Inactive() on every connected pin (the first failure is returned,
  //   every pin is still deactivated); state Stopped.
  //   Pause: from Stopped, Active() on every connected pin (a failure is
  //   returned at once, the state stays); state Paused.
  //   Run: Pause first when stopped; stores the stream start; from Paused,
  //   Run(tStart) on every connected pin; state Running.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  // May override (renderers answer VFW_S_STATE_INTERMEDIATE until cued); the default gives m_State, S_OK.
  HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  // The filter holds a reference to its clock.  Must not override without calling the base.
  HRESULT SetSyncSource(IReferenceClock* pClock) override;
  HRESULT GetSyncSource(IReferenceClock** pClock) override;

  // The stream time: clock time - stream start; VFW_E_NO_CLOCK without a clock.
  virtual HRESULT StreamTime(CRefTime& rtStream);
  BOOL IsActive();  // paused or running
  BOOL IsStopped();

  // IBaseFilter
  HRESULT EnumPins(IEnumPins** ppEnum) override;
  // May override; the default finds the pin whose name equals Id (VFW_E_NOT_FOUND).
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
  // Stores the graph (no reference) and its IMediaEventSink (no reference)
  // and the name given.  May override (call the base).
  HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) override;  // E_NOTIMPL

  // Sends an event to the graph's event sink; E_NOTIMPL outside a graph.
  // EC_COMPLETE gets this filter (IBaseFilter*) as its second parameter.
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  // Asks the graph to reconnect a pin (IFilterGraph2::ReconnectEx with pmt,
  // else IFilterGraph::Reconnect); E_NOINTERFACE outside a graph.
  HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

  // Pins: must override GetPinCount and GetPin (null for an index out of range).
  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  // The pin version: a filter whose pins come and go increments it, so that
  // open pin enumerators answer VFW_E_ENUM_OUT_OF_SYNC.
  virtual LONG GetPinVersion();
  void IncrementPinVersion();

  const WCHAR* filter_name() const { return m_pName.c_str(); }

 protected:
  friend class CBasePin;
  // Written under m_pLock; streaming threads read it without the lock.
  relaxed<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;  // holds a reference
  CRefTime m_tStart;                    // stream start given to Run
  CLSID m_clsid;
  CCritSec* m_pLock;
  std::u16string m_pName;              // the name in the graph
  IFilterGraph* m_pGraph = nullptr;    // no reference
  IMediaEventSink* m_pSink = nullptr;  // no reference
  std::atomic<LONG> m_PinVersion{1};
};

// A pin: connection and media type negotiation.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName,
           PIN_DIRECTION direction);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  // May override to add interfaces; the default answers IPin and IQualityControl.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // May override (a pin with a lifetime of its own); the default counts on the filter.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin.  Connect (output pins): under the lock; VFW_E_ALREADY_CONNECTED,
  // VFW_E_NOT_STOPPED; with a full type, only that type; otherwise the
  // receiving pin's types, then this pin's (m_bTryMyTypesFirst reverses),
  // each matching the partial type; VFW_E_NO_ACCEPTABLE_TYPES or the last
  // specific refusal when none connects.
  HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  // Input side: CheckConnect, CheckMediaType (anything but S_OK refuses with
  // VFW_E_TYPE_NOT_ACCEPTED, or the pin's own specific failure), SetMediaType,
  // CompleteConnect.  On failure BreakConnect undoes it.
  HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  // VFW_E_NOT_STOPPED unless stopped; S_FALSE when not connected.
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pPin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
  HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
  HRESULT QueryId(LPWSTR* Id) override;
  // S_OK when CheckMediaType gives S_OK, else S_FALSE.
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  // May override (a pin that offers another pin's types); the default
  // enumerates GetMediaType(0, 1, ...).
  HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) override;  // E_NOTIMPL
  // May override; the default (output pins) does nothing: S_OK.
  HRESULT EndOfStream() override;
  // Must override: flushing is the pin's own business.
  HRESULT BeginFlush() override = 0;
  HRESULT EndFlush() override = 0;
  // May override (call the base); the default stores the segment.
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl.  May override Notify (the default answers E_NOTIMPL);
  // SetSink stores the sink (no reference).
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;
  HRESULT SetSink(IQualityControl* piqc) override;

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }  // no reference
  BOOL IsStopped() const { return m_pFilter->m_State == State_Stopped; }
  LPWSTR Name() { return m_pName.data(); }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
  void SetReconnectWhenActive(bool can) { m_bCanReconnectWhenActive = can; }
  // Media type version: increment it when the types GetMediaType offers change.
  virtual LONG GetMediaTypeVersion();
  void IncrementTypeVersion();

  // Called by the filter's state changes (the base filter calls them only on
  // connected pins).  May override (call the base); the defaults answer S_OK
  // (Inactive also clears the run-time error).
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME tStart);

  // Negotiation.  Must override CheckMediaType (S_OK accepts).  May override
  // the others (call the base):
  //   GetMediaType: the types the pin offers, position 0 up; S_OK, or
  //   VFW_S_NO_MORE_ITEMS past the end; the default offers none (E_UNEXPECTED).
  //   SetMediaType: stores the connection type in m_mt.
  //   CheckConnect: VFW_E_INVALID_DIRECTION for a pin of the same direction.
  //   CompleteConnect: called when both sides agreed; the default S_OK.
  //   BreakConnect: undoes what CheckConnect and CompleteConnect did; S_OK.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  virtual HRESULT BreakConnect();

  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  double CurrentRate() const { return m_dRate; }
  CBaseFilter* filter() const { return m_pFilter; }

 protected:
  // Must not override unless replacing negotiation: the steps of Connect.
  virtual HRESULT DisconnectInternal();
  virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);

  std::u16string m_pName;
  IPin* m_Connected = nullptr;  // holds a reference
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  relaxed<bool> m_bRunTimeError{false};  // a streaming error happened; cleared by Inactive and EndFlush
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;  // no reference
  std::atomic<LONG> m_TypeVersion{1};
  CMediaType m_mt;  // the connection type
  CRefTime m_tStart;
  CRefTime m_tStop{0x7FFFFFFFFFFFFFFFLL};
  double m_dRate = 1.0;
};

// What both enumerators share: the reference count, the interface query, the
// argument and version checks of Next, and Clone.  `Derived` gives
// `iid()`, `version_of(owner)` (the owner's current version) and
// `fetch(position, item)` (true and a counted item, or false past the end),
// and its own Skip; it holds a reference to `Owner` for its whole life.
template <class Interface, class Item, class Owner, class Derived>
class CEnumPositions : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == Derived::iid() || riid == IID_IUnknown) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }
  ULONG Release() override {
    LONG left = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT Next(ULONG count, Item* items, ULONG* pcFetched) override {
    if (!items) return E_POINTER;
    if (pcFetched)
      *pcFetched = 0;
    else if (count > 1)
      return E_INVALIDARG;
    if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < count && static_cast<Derived*>(this)->fetch(m_Position, &items[fetched])) {
      ++m_Position;
      ++fetched;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == count ? S_OK : S_FALSE;
  }
  HRESULT Clone(Interface** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    if (out_of_sync()) {
      *ppEnum = nullptr;
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    *ppEnum = new Derived(m_pOwner, static_cast<Derived*>(this));
    return S_OK;
  }

 protected:
  CEnumPositions(Owner* owner, const CEnumPositions* copy_of) : m_pOwner(owner) {
    m_pOwner->AddRef();
    if (copy_of) {
      m_Position = copy_of->m_Position;
      m_Version = copy_of->m_Version;
    } else {
      m_Version = Derived::version_of(owner);
    }
  }
  virtual ~CEnumPositions() { m_pOwner->Release(); }
  bool out_of_sync() const { return m_Version != Derived::version_of(m_pOwner); }
  // Back to the start, in step with the owner's current version.
  void restart() {
    m_Version = Derived::version_of(m_pOwner);
    m_Position = 0;
  }

  int m_Position = 0;
  Owner* m_pOwner;
  LONG m_Version = 0;

 private:
  std::atomic<LONG> m_cRef{1};
};

// Enumerates a filter's pins by position (GetPinCount / GetPin); holds a
// reference to the filter; VFW_E_ENUM_OUT_OF_SYNC once the pin version changed.
class CEnumPins : public CEnumPositions<IEnumPins, IPin*, CBaseFilter, CEnumPins> {
 public:
  CEnumPins(CBaseFilter* filter, CEnumPins* copy_of);
  HRESULT Skip(ULONG cPins) override;
  HRESULT Reset() override;

  static const IID& iid() { return IID_IEnumPins; }
  static LONG version_of(CBaseFilter* filter);
  bool fetch(int position, IPin** pin);

 private:
  int m_PinCount = 0;
};

// Enumerates a pin's GetMediaType positions; holds a reference to the pin;
// VFW_E_ENUM_OUT_OF_SYNC once the pin's type version changed.
class CEnumMediaTypes : public CEnumPositions<IEnumMediaTypes, AM_MEDIA_TYPE*, CBasePin, CEnumMediaTypes> {
 public:
  CEnumMediaTypes(CBasePin* pin, CEnumMediaTypes* copy_of);
  HRESULT Skip(ULONG cMediaTypes) override;
  HRESULT Reset() override;

  static const IID& iid() { return IID_IEnumMediaTypes; }
  static LONG version_of(CBasePin* pin);
  bool fetch(int position, AM_MEDIA_TYPE** type);
};

// An output pin that delivers samples through IMemInputPin.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName);

  // Decides the allocator (DecideAllocator); a second call (renegotiation)
  // releases the previous allocator first.  May override (call the base).
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // May override.  The default: the input pin's requirements (alignment at
  // least 1), then the input pin's allocator with DecideBufferSize and
  // NotifyAllocator(read-write); when any of that fails, our own
  // (InitAllocator) the same way.
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  // Must override: set the buffer count and size on the allocator
  // (SetProperties) and check what was granted.
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  // May override; the default makes a CMemAllocator.
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
  // A free sample of the allocator (waits for one); E_NOINTERFACE without an allocator.
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                    DWORD dwFlags);
  // May override; the default hands the sample to the connected pin's
  // Receive (VFW_E_NOT_CONNECTED when unconnected).  The caller keeps its reference.
  virtual HRESULT Deliver(IMediaSample* pSample);
  // Base: the peer must offer IMemInputPin (VFW_E_NO_TRANSPORT).
  HRESULT CheckConnect(IPin* pPin) override;
  // Decommits and releases the allocator and the peer's IMemInputPin.
  HRESULT BreakConnect() override;
  // Commits the allocator (VFW_E_NO_ALLOCATOR without one).
  HRESULT Active() override;
  // Decommits it, which makes waiting GetDeliveryBuffer calls fail.
  HRESULT Inactive() override;

  // An output pin receives no end of stream or flush: E_UNEXPECTED.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  // Pass them to the connected pin (VFW_E_NOT_CONNECTED when unconnected).
  // May override (a pin that delivers through a queue).
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  IMemAllocator* allocator() const { return m_pAllocator; }

 protected:
  friend class CTransformFilter;
  IMemAllocator* m_pAllocator = nullptr;  // holds a reference while connected
  IMemInputPin* m_pInputPin = nullptr;    // the peer's IMemInputPin, holds a reference
};

// An input pin that receives samples through IMemInputPin.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  // Adds IMemInputPin.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin.  GetAllocator: this pin's allocator, a CMemAllocator made
  // on first request.  NotifyAllocator: the allocator the upstream pin
  // chose (held; E_POINTER for null) and whether its samples are read-only.
  // May override both (call the base).
  HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
  HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  // May override; the default has no requirements (E_NOTIMPL).
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  // Must override to process samples and call the base first: it returns
  // CheckStreaming's answer, records the sample's properties (SampleProps)
  // and checks a type change carried by the sample (a refused type is a
  // run-time error: EC_ERRORABORT, VFW_E_INVALIDMEDIATYPE).  Anything but
  // S_OK means: do not process the sample, return that result.
  HRESULT Receive(IMediaSample* pSample) override;
  // Receive for each sample, stopping at the first that does not give S_OK.
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  // May override.  The default: S_OK when the filter has no output pins or
  // a connected output pin's peer can block; S_FALSE otherwise.
  HRESULT ReceiveCanBlock() override;

  // Flushing: the base sets and clears the flushing flag (EndFlush also the
  // run-time error) under the state lock.  Subclasses pass the calls on and
  // call the base.
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  // Decommits and releases the allocator; may override (call the base).
  HRESULT BreakConnect() override;
  // Decommits the allocator (which unblocks a waiting upstream
  // GetDeliveryBuffer) and clears flushing and the run-time error.
  HRESULT Inactive() override;

  // VFW_E_WRONG_STATE when stopped, S_FALSE while flushing,
  // VFW_E_RUNTIME_ERROR after a streaming error, else S_OK.
  virtual HRESULT CheckStreaming();
  // Sends a quality message upstream: to the sink set on this pin, else to
  // the connected pin's IQualityControl (VFW_E_NOT_FOUND without one).
  HRESULT PassNotify(Quality& q);
  // May override; the default answers E_NOTIMPL (input pins send quality
  // messages upstream with PassNotify, they do not take them).
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing.load(std::memory_order_acquire); }
  // The properties of the sample being received (valid during Receive).
  AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }
  IMemAllocator* allocator() const { return m_pAllocator; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // holds a reference
  BOOL m_bReadOnly = FALSE;
  std::atomic<bool> m_bFlushing{false};
  AM_SAMPLE2_PROPERTIES m_SampleProps{};
  AM_MEDIA_TYPE* m_pSampleType = nullptr;  // the type carried by the current sample, owned
};

// The input pin of a renderer: end of stream becomes EC_COMPLETE.
//   - EndOfStream while running signals EC_COMPLETE (once per run);
//   - while paused it is held back and signalled at Run;
//   - while stopped it is refused (VFW_E_WRONG_STATE), while flushing ignored (S_FALSE);
//   - Active (pause from stopped), Inactive (stop) and EndFlush (a seek) forget it.
class CRenderedInputPin : public CBaseInputPin {
 public:
  CRenderedInputPin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName);

  // May override (the AVI writer counts its streams first); call the base to signal.
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME tStart) override;

 protected:
  // Signals EC_COMPLETE unless already done in this run.
  void DoCompleteHandling();
  BOOL m_bAtEndOfStream = FALSE;     // guarded by the state lock
  BOOL m_bCompleteNotified = FALSE;  // guarded by the state lock
};
