/*
 * Answers seeking and position calls on a renderer by forwarding them to the pin connected
 * upstream. CPosPassThru looks the peer up for each call, so it keeps no peer interface between
 * calls and follows reconnections. The current position is the exception: GetMediaTime is asked
 * first and the peer only if that fails. CRendererPosPassThru makes it succeed by recording the
 * media times of arriving samples under m_PositionLock, with m_bReset marking that no time is
 * known.
 */
#include "platform/dshow/pos_pass_thru.h"

// ---- CMediaPosition ----------------------------------------------------------------

CMediaPosition::CMediaPosition(LPCTSTR name, LPUNKNOWN owner) : CUnknown(name, owner) {}
CMediaPosition::CMediaPosition(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr) : CUnknown(name, owner, phr) {}

HRESULT CMediaPosition::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  // IMediaPosition derives from IDispatch, so the same object serves automation callers.
  if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- CPosPassThru ------------------------------------------------------------------

CPosPassThru::CPosPassThru(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr, IPin* pin)
    : CMediaPosition(name, owner), m_pPin(pin) {
  // The error is reported only through phr. GetPeer and GetPeerSeeking test the pin themselves, so
  // forwarded calls on such an object return E_NOTIMPL.
  if (!pin && phr) *phr = E_POINTER;
}

HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

// Finds IMediaPosition on the pin at the other end of the connection, not on m_pPin itself. A
// missing pin, a missing connection and an unsupported interface all give E_NOTIMPL, with *ppMP
// null. On success the caller owns a reference.
HRESULT CPosPassThru::GetPeer(IMediaPosition** ppMP) {
  *ppMP = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* connected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&connected)) || !connected) return E_NOTIMPL;
  HRESULT hr = connected->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(ppMP));
  // The interface just obtained carries its own reference, so the pin's can go on success and
  // failure alike.
  connected->Release();
  if (FAILED(hr) || !*ppMP) {
    *ppMP = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// The same lookup as GetPeer, for IMediaSeeking. The two are separate because a peer may support
// only one of the interfaces.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
  *ppMS = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* connected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&connected)) || !connected) return E_NOTIMPL;
  HRESULT hr = connected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppMS));
  connected->Release();
  if (FAILED(hr) || !*ppMS) {
    *ppMS = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// The plain pass-through sees no samples and so has no time of its own; failing here sends
// position queries to the peer.
HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_FAIL; }

// Forwards one call to the peer's IMediaSeeking or IMediaPosition.
#define CINNA_SEEK(call)              \
  IMediaSeeking* peer = nullptr;      \
  HRESULT hr = GetPeerSeeking(&peer); \
  if (FAILED(hr)) return hr;          \
  hr = peer->call;                    \
  peer->Release();                    \
  return hr
// Both macros declare peer and hr and end in a return, so each must be the last statement of a
// method and can appear only once in it. The peer is released after the call, whatever the call
// returned.
#define CINNA_POSITION(call)      \
  IMediaPosition* peer = nullptr; \
  HRESULT hr = GetPeer(&peer);    \
  if (FAILED(hr)) return hr;      \
  hr = peer->call;                \
  peer->Release();                \
  return hr

HRESULT CPosPassThru::GetCapabilities(DWORD* p) { CINNA_SEEK(GetCapabilities(p)); }
HRESULT CPosPassThru::CheckCapabilities(DWORD* p) { CINNA_SEEK(CheckCapabilities(p)); }
HRESULT CPosPassThru::IsFormatSupported(const GUID* f) { CINNA_SEEK(IsFormatSupported(f)); }
HRESULT CPosPassThru::QueryPreferredFormat(GUID* f) { CINNA_SEEK(QueryPreferredFormat(f)); }
HRESULT CPosPassThru::GetTimeFormat(GUID* f) { CINNA_SEEK(GetTimeFormat(f)); }
HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* f) { CINNA_SEEK(IsUsingTimeFormat(f)); }
HRESULT CPosPassThru::SetTimeFormat(const GUID* f) { CINNA_SEEK(SetTimeFormat(f)); }
HRESULT CPosPassThru::GetDuration(LONGLONG* d) { CINNA_SEEK(GetDuration(d)); }
HRESULT CPosPassThru::GetStopPosition(LONGLONG* s) { CINNA_SEEK(GetStopPosition(s)); }
HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                        const GUID* pSourceFormat) {
  CINNA_SEEK(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
// Only forwarded: a recorded media time is not touched, so GetCurrentPosition can still report the
// old place until a new sample is registered or the time is reset, as the null renderer does in
// EndFlush.
HRESULT CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  CINNA_SEEK(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags));
}
HRESULT CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) { CINNA_SEEK(GetPositions(pCurrent, pStop)); }
HRESULT CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  CINNA_SEEK(GetAvailable(pEarliest, pLatest));
}
HRESULT CPosPassThru::SetRate(double r) { CINNA_SEEK(SetRate(r)); }
HRESULT CPosPassThru::GetRate(double* r) { CINNA_SEEK(GetRate(r)); }
HRESULT CPosPassThru::GetPreroll(LONGLONG* p) { CINNA_SEEK(GetPreroll(p)); }

// Prefers the start time of the last registered sample, which shows how far this renderer has got
// rather than how far upstream has read. Before the first sample, or after a reset, the peer
// answers.
HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  LONGLONG stop;
  if (SUCCEEDED(GetMediaTime(pCurrent, &stop))) return S_OK;
  CINNA_SEEK(GetCurrentPosition(pCurrent));
}

HRESULT CPosPassThru::get_Duration(REFTIME* p) { CINNA_POSITION(get_Duration(p)); }
HRESULT CPosPassThru::put_CurrentPosition(REFTIME t) { CINNA_POSITION(put_CurrentPosition(t)); }
HRESULT CPosPassThru::get_StopTime(REFTIME* p) { CINNA_POSITION(get_StopTime(p)); }
HRESULT CPosPassThru::put_StopTime(REFTIME t) { CINNA_POSITION(put_StopTime(t)); }
HRESULT CPosPassThru::get_PrerollTime(REFTIME* p) { CINNA_POSITION(get_PrerollTime(p)); }
HRESULT CPosPassThru::put_PrerollTime(REFTIME t) { CINNA_POSITION(put_PrerollTime(t)); }
HRESULT CPosPassThru::put_Rate(double r) { CINNA_POSITION(put_Rate(r)); }
HRESULT CPosPassThru::get_Rate(double* r) { CINNA_POSITION(get_Rate(r)); }
HRESULT CPosPassThru::CanSeekForward(LONG* p) { CINNA_POSITION(CanSeekForward(p)); }
HRESULT CPosPassThru::CanSeekBackward(LONG* p) { CINNA_POSITION(CanSeekBackward(p)); }

// The same choice as GetCurrentPosition, but in seconds: media times count 100 ns units, so a
// start of 25,000,000 divided by UNITS (10,000,000) gives 2.5.
HRESULT CPosPassThru::get_CurrentPosition(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  LONGLONG start, stop;
  if (SUCCEEDED(GetMediaTime(&start, &stop))) {
    *pllTime = static_cast<double>(start) / UNITS;
    return S_OK;
  }
  CINNA_POSITION(get_CurrentPosition(pllTime));
}

#undef CINNA_SEEK
#undef CINNA_POSITION

// ---- CRendererPosPassThru ------------------------------------------------------------

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr, IPin* pin)
    : CPosPassThru(name, owner, phr, pin) {}

// Called for each sample received, on the streaming thread, while position queries may come from
// another; the lock keeps start and end a matching pair.
HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample) {
  if (!pMediaSample) return E_POINTER;
  LONGLONG start, stop;
  CAutoLock lock(&m_PositionLock);
  if (pMediaSample->GetMediaTime(&start, &stop) != S_OK) {
    // A sample without a media time makes the earlier one stale, so the position is marked unknown
    // and queries go upstream again. This is not an error for the caller.
    m_bReset = TRUE;
    return S_OK;
  }
  m_StartMedia = start;
  m_EndMedia = stop;
  m_bReset = FALSE;
  return S_OK;
}

// For callers that already know the times and have no sample to read them from.
HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime) {
  CAutoLock lock(&m_PositionLock);
  m_StartMedia = StartTime;
  m_EndMedia = EndTime;
  m_bReset = FALSE;
  return S_OK;
}

// Fails until a time is registered, which is what makes the position getters fall back to the
// peer. Either output pointer may be null.
HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) {
  CAutoLock lock(&m_PositionLock);
  if (m_bReset) return VFW_E_MEDIA_TIME_NOT_SET;
  if (pStartTime) *pStartTime = m_StartMedia;
  if (pEndTime) *pEndTime = m_EndMedia;
  return S_OK;
}

// Forgets the recorded time, for use when the stream stops or is flushed and the last sample no
// longer says where playback is.
HRESULT CRendererPosPassThru::ResetMediaTime() {
  CAutoLock lock(&m_PositionLock);
  m_bReset = TRUE;
  m_StartMedia = m_EndMedia = 0;
  return S_OK;
}

// Moves the position to the stop position, since the last sample's start time lies short of the
// end. If the peer cannot supply one, the position becomes unknown, and the result is S_OK either
// way.
HRESULT CRendererPosPassThru::EOS() {
  LONGLONG stop = 0;
  // Asked before m_PositionLock is taken, so the lock is not held during a call into another
  // filter.
  HRESULT hr = GetStopPosition(&stop);
  CAutoLock lock(&m_PositionLock);
  if (SUCCEEDED(hr)) {
    m_StartMedia = m_EndMedia = stop;
    m_bReset = FALSE;
  } else {
    m_bReset = TRUE;
  }
  return S_OK;
}

// Creates either kind of pass-through and hands back its non-delegating IUnknown, which an owner
// can hold as an inner object; queries through the interfaces themselves would lead back to the
// owner. The caller gets one reference and ends the object by releasing it.
HRESULT CreatePosPassThru(LPUNKNOWN owner, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru) {
  if (!ppPassThru) return E_POINTER;
  *ppPassThru = nullptr;
  HRESULT hr = S_OK;
  CPosPassThru* pass = bRenderer ? new CRendererPosPassThru("Renderer CPosPassThru", owner, &hr, pPin)
                                 : new CPosPassThru("CPosPassThru", owner, &hr, pPin);
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly. A null pPin ends here
    // with E_POINTER.
    delete pass;
    return hr;
  }
  *ppPassThru = pass->NonDelegatingUnknown();
  (*ppPassThru)->AddRef();
  return S_OK;
}
