/*
 * Connects two pins on a media type both accept and answers the common pin queries. Connect leads
 * through AgreeMediaType and TryMediaTypes to AttemptConnection, which calls the peer's
 * ReceiveConnection; either side can still refuse there. CheckConnect, CheckMediaType,
 * SetMediaType, CompleteConnect and BreakConnect are the steps that derived pins adapt.
 * m_Connected holds a counted reference to the peer and marks the pin as connected.
 * CEnumMediaTypes lists a pin's types by asking GetMediaType for one position after another.
 */
#include "platform/dshow/base_filter.h"

#include <cstring>

#include "platform/dshow/base_filter_internal.h"

using namespace base_filter_internal;

namespace {

// Copies the string with its terminator into task memory, which the receiver frees with
// CoTaskMemFree. A name of 2 characters takes 3 units, or 6 bytes.
LPWSTR task_string(const std::u16string& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return out;
}

// Refusals that say only "not this type": a more specific failure wins over them.
bool is_plain_refusal(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }

}  // namespace

// ---- CBasePin ------------------------------------------------------------------

CBasePin::CBasePin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*, LPCWSTR pinName,
                   PIN_DIRECTION direction)
    : CUnknown(objectName, nullptr),
      m_pName(pinName ? pinName : u""),
      m_dir(direction),
      m_pLock(lock),
      m_pFilter(filter) {}

CBasePin::~CBasePin() {
  // A graph disconnects pins before it lets their filter go; this only
  // guards against a leaked reference when it did not.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  // The pin's COM identity is its IPin pointer, so this must be answered before CUnknown would
  // hand out its inner identity.
  if (riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own: references to it count on the filter, so holding a pin keeps
// the whole filter alive.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  return AgreeMediaType(pReceivePin, as_media_type(pmt));
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  // A complete type gets a single attempt. A null or partial type leads to a search through both
  // pins' lists.
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int i = 0; i < 2; ++i) {
    com_ptr<IEnumMediaTypes> types;
    // With m_bTryMyTypesFirst set, round 0 uses this pin's types and round 1 the peer's; without
    // it the order is reversed.
    HRESULT hr =
        (i == (m_bTryMyTypesFirst ? 1 : 0)) ? pReceivePin->EnumMediaTypes(types.put()) : EnumMediaTypes(types.put());
    if (SUCCEEDED(hr) && types) {
      hr = TryMediaTypes(pReceivePin, pmt, types);
      if (SUCCEEDED(hr)) return S_OK;
      // The last specific error survives, so the caller learns more than that no type fitted.
      if (!is_plain_refusal(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
    }
  }
  return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT hr = pEnum->Reset();
  if (FAILED(hr)) return hr;
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    hr = pEnum->Next(1, &type, &fetched);
    // The end of the list and an enumerator error both end the search with the best failure so
    // far.
    if (hr != S_OK || fetched != 1 || !type) {
      DeleteMediaType(type);
      return failure;
    }
    const CMediaType* candidate = as_media_type(type);
    // A partial type acts as a filter here; the attempt itself always uses the enumerated
    // candidate.
    if (!pmt || candidate->MatchesPartial(pmt)) {
      hr = AttemptConnection(pReceivePin, candidate);
      if (SUCCEEDED(hr)) {
        DeleteMediaType(type);
        return S_OK;
      }
      if (!is_plain_refusal(hr)) failure = hr;
    }
    DeleteMediaType(type);
  }
}

// Makes one full attempt with one type and undoes it on failure, so the next candidate starts from
// an unconnected pin. The caller holds m_pLock when coming from Connect.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    // Set before SetMediaType and the peer's ReceiveConnection, so code called from them already
    // sees the connection.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return hr;
        // The peer has already accepted at this point and must be told to let go, or only its side
        // would remain connected.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // Success codes other than S_OK count as refusals too; returning one unchanged would look like
    // a successful connection.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  // m_Connected is already null here, whereas DisconnectInternal calls BreakConnect with it still
  // set, so overrides must cope with both.
  BreakConnect();
  return hr;
}

// The receiving half of AttemptConnection: the same checks and the same rollback, but it does not
// call the connector's ReceiveConnection or Disconnect.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  const CMediaType* type = as_media_type(pmt);
  hr = CheckMediaType(type);
  if (hr != S_OK) {
    BreakConnect();
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  // A refused break leaves m_Connected in place, so the pin still counts as connected.
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  IPin* peer = m_Connected;
  *pPin = peer;
  // The output has already been set to null for an unconnected pin.
  if (!peer) return VFW_E_NOT_CONNECTED;
  peer->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return CopyMediaType(pmt, &m_mt);
  // An unconnected pin still fills the structure with an empty type, so the caller can free it
  // without a special case.
  std::memset(pmt, 0, sizeof *pmt);
  pmt->bFixedSizeSamples = TRUE;
  pmt->lSampleSize = 1;
  return VFW_E_NOT_CONNECTED;
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // This reference belongs to the caller, who must release pFilter.
  if (m_pFilter) m_pFilter->AddRef();
  // Long names are cut to MAX_PIN_NAME - 1 characters, leaving room for the terminator.
  copy_name(pInfo->achName, MAX_PIN_NAME, m_pName);
  pInfo->dir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = task_string(m_pName);
  return *Id ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  HRESULT hr = CheckMediaType(as_media_type(pmt));
  // Every refusal, whatever its error code, becomes S_FALSE, so callers must compare with S_OK.
  return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new CEnumMediaTypes(this, nullptr);
  return S_OK;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock lock(m_pLock);
  // No reference is taken, so the sink must stay alive while it is set. Null returns to the
  // default route in PassNotify.
  m_pQSink = piqc;
  return S_OK;
}

LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion.load(std::memory_order_acquire); }

// Call this when the list of types changes: enumerators made earlier then report
// VFW_E_ENUM_OUT_OF_SYNC.
void CBasePin::IncrementTypeVersion() { m_TypeVersion.fetch_add(1, std::memory_order_acq_rel); }

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() {
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// Anything but S_OK ends an enumeration, so a pin that does not override this offers no types.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION other;
  HRESULT hr = pPin->QueryDirection(&other);
  if (FAILED(hr)) return hr;
  // Two inputs or two outputs cannot be joined.
  if (other == m_dir) return VFW_E_INVALID_DIRECTION;
  return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

HRESULT CBasePin::BreakConnect() { return S_OK; }

// ---- CEnumMediaTypes -------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, CEnumMediaTypes* copy_of) : CEnumPositions(pin, copy_of) {}

LONG CEnumMediaTypes::version_of(CBasePin* pin) { return pin->GetMediaTypeVersion(); }

bool CEnumMediaTypes::fetch(int position, AM_MEDIA_TYPE** type) {
  CMediaType found;
  if (m_pOwner->GetMediaType(position, &found) != S_OK) return false;
  // The caller gets its own allocated copy and frees it with DeleteMediaType, as TryMediaTypes
  // does.
  AM_MEDIA_TYPE* out = CreateMediaType(&found);
  if (!out) return false;
  *type = out;
  return true;
}

HRESULT CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  while (cMediaTypes > 0) {
    CMediaType type;
    // The pin gives no count, so each position is probed. With 3 types and position 1, skipping 5
    // passes 1 and 2, stops at 3 and returns S_FALSE.
    if (m_pOwner->GetMediaType(m_Position, &type) != S_OK) return S_FALSE;
    ++m_Position;
    --cMediaTypes;
  }
  return S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  restart();
  return S_OK;
}
