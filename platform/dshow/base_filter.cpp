/*
 * Moves a filter between stopped, paused and running by walking its pins through GetPinCount and
 * GetPin and calling the connected ones, and keeps its clock, graph and event sink. State changes
 * hold m_pLock, and Run calls Pause with it held, so that lock must be re-entrant. The pins see
 * the old m_State during these calls, because it is written only after the loop. Pin enumerators
 * compare a saved pin version with the filter's current one to notice that pins came or went.
 */
#include "platform/dshow/base_filter.h"

#include "platform/dshow/base_filter_internal.h"

using namespace base_filter_internal;

// ---- CBaseFilter ---------------------------------------------------------------

CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN owner, CCritSec* lock, REFCLSID clsid)
    : CUnknown(name, owner), m_clsid(clsid), m_pLock(lock) {}

// phr is ignored: the caller's HRESULT keeps the value it had.
CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN owner, CCritSec* lock, REFCLSID clsid, HRESULT*)
    : CBaseFilter(name, owner, lock, clsid) {}

// Only the clock is released, since the graph and the sink are held without a reference.
CBaseFilter::~CBaseFilter() {
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT pin_hr = pin->Inactive();
        // Keeps the first failure but goes on, so one failing pin cannot leave later ones active.
        // The state becomes Stopped even then.
        if (FAILED(pin_hr) && SUCCEEDED(hr)) hr = pin_hr;
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // From Running no pin is called; only the state changes.
  if (m_State == State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// When already running, this only stores the new start time; the pins are not told again.
HRESULT CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // A virtual call, so a subclass's Pause runs here too. If it fails, the filter does not go on
    // to Running.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // AddRef comes before Release so that setting the same clock again cannot destroy it in between.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
  if (!m_pClock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  HRESULT hr = m_pClock->GetTime(&now);
  if (FAILED(hr)) return hr;
  // In 100 ns units: clock 50,000,000 with start 30,000,000 gives 20,000,000, or 2 seconds. Before
  // the start time the result is negative.
  rtStream = now - m_tStart;
  return S_OK;
}

BOOL CBaseFilter::IsActive() {
  CAutoLock lock(m_pLock);
  return m_State == State_Paused || m_State == State_Running;
}

BOOL CBaseFilter::IsStopped() { return m_State == State_Stopped; }

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new CEnumPins(this, nullptr);
  return S_OK;
}

HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin || !Id) return E_POINTER;
  CAutoLock lock(m_pLock);
  int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pin = GetPin(i);
    if (pin && std::u16string_view(pin->Name()) == std::u16string_view(Id)) {
      *ppPin = pin;
      // The caller owns this reference and must release it.
      pin->AddRef();
      return S_OK;
    }
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  CAutoLock lock(m_pLock);
  copy_name(pInfo->achName, MAX_FILTER_NAME, m_pName);
  pInfo->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  m_pGraph = pGraph;
  // Cleared first, so leaving a graph, or joining one without a sink, leaves no stale pointer.
  m_pSink = nullptr;
  if (pGraph) {
    // The sink is the graph itself: no reference, as for the graph, or the
    // graph and its filters would keep each other alive.
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
      m_pSink = sink;
      sink->Release();
    }
  }
  m_pName = pName ? std::u16string(pName) : std::u16string();
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (pVendorInfo) *pVendorInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink* sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // The cast matters: with several base classes, the IBaseFilter address can differ from this.
  if (EventCode == EC_COMPLETE) EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
  if (!m_pGraph) return E_NOINTERFACE;
  com_ptr<IFilterGraph2> graph2 = com_query<IFilterGraph2>(m_pGraph);
  if (graph2) return graph2->ReconnectEx(pPin, pmt);
  // This older interface takes no media type, so pmt is dropped here.
  return m_pGraph->Reconnect(pPin);
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion.load(std::memory_order_acquire); }

// Going from 1 to 2, say, makes enumerators that saved 1 fail until they are Reset.
void CBaseFilter::IncrementPinVersion() { m_PinVersion.fetch_add(1, std::memory_order_acq_rel); }

// ---- CEnumPins -----------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* filter, CEnumPins* copy_of) : CEnumPositions(filter, copy_of) {
  // The base constructor has already saved the version, so a version change after that is still
  // noticed. A clone keeps its source's count to match the copied position and version.
  m_PinCount = copy_of ? copy_of->m_PinCount : filter->GetPinCount();
}

LONG CEnumPins::version_of(CBaseFilter* filter) { return filter->GetPinVersion(); }

bool CEnumPins::fetch(int position, IPin** pin) {
  if (position >= m_PinCount) return false;
  CBasePin* found = m_pOwner->GetPin(position);
  if (!found) return false;  // the filter lost pins without changing its version
  found->AddRef();
  *pin = found;
  return true;
}

// All or nothing: with 3 pins at position 1, Skip(2) moves to 3, while Skip(3) gives S_FALSE and
// stays at 1.
HRESULT CEnumPins::Skip(ULONG cPins) {
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  if (cPins > left) return S_FALSE;
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

// Works on an out-of-sync enumerator too, and is the way to make it usable again: it takes the
// current version, then the current count.
HRESULT CEnumPins::Reset() {
  restart();
  m_PinCount = m_pOwner->GetPinCount();
  return S_OK;
}
