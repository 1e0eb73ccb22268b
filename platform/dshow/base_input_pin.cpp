/*
 * Takes samples and stream commands from the upstream output pin and, for rendering filters,
 * reports when the stream is finished. While connecting, the peer uses GetAllocator and
 * NotifyAllocator to settle which allocator m_pAllocator holds. While streaming, Receive first
 * asks CheckStreaming whether data is welcome, then describes the sample in m_SampleProps and
 * checks any format change it carries. BeginFlush closes that gate, while EndFlush and Inactive
 * clear the flags that hold it shut. CRenderedInputPin adds an EC_COMPLETE event that waits for
 * the running state and is sent once.
 */
#include "platform/dshow/base_filter.h"

#include <cstring>

// ---- CBaseInputPin -----------------------------------------------------------------

CBaseInputPin::CBaseInputPin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) {
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  DeleteMediaType(m_pSampleType);
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Created on the first request and then kept, so repeated calls hand out the same allocator
  // until NotifyAllocator replaces it or BreakConnect drops it.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* allocator = new CMemAllocator("Input pin allocator", nullptr, &hr);
    if (FAILED(hr)) {
      delete allocator;
      return hr;
    }
    // The new object starts with a count of 0, so this query takes the pin's own reference; the
    // AddRef below is the caller's.
    allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  IMemAllocator* old = m_pAllocator;
  // The new reference comes before the old one is dropped, because the peer often passes back the
  // allocator it got from GetAllocator, which this pin may be the last to hold.
  pAllocator->AddRef();
  m_pAllocator = pAllocator;
  if (old) old->Release();
  m_bReadOnly = bReadOnly;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    HRESULT hr = m_pAllocator->Decommit();
    // On failure the allocator stays, and DisconnectInternal then leaves the pin connected.
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// S_FALSE while flushing is a success code that still means the sample is dropped, so callers
// compare with S_OK instead of using SUCCEEDED.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing.load(std::memory_order_acquire)) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;

  // The previous sample's type is freed here, so the pMediaType in m_SampleProps is good only
  // until the next Receive.
  DeleteMediaType(m_pSampleType);
  m_pSampleType = nullptr;
  AM_SAMPLE2_PROPERTIES& p = m_SampleProps;
  std::memset(&p, 0, sizeof p);
  p.cbData = sizeof p;
  p.dwStreamId = AM_STREAM_MEDIA;
  if (pSample->IsSyncPoint() == S_OK) p.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  if (pSample->IsPreroll() == S_OK) p.dwSampleFlags |= AM_SAMPLE_PREROLL;
  if (pSample->IsDiscontinuity() == S_OK) p.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  HRESULT time_hr = pSample->GetTime(&p.tStart, &p.tStop);
  // S_OK marks both times as valid, another success code marks only the start, and a failure marks
  // neither.
  if (SUCCEEDED(time_hr)) {
    p.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
    if (time_hr == S_OK) p.dwSampleFlags |= AM_SAMPLE_STOPVALID;
  }
  if (pSample->GetMediaType(&m_pSampleType) == S_OK && m_pSampleType) {
    p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    p.pMediaType = m_pSampleType;
  }
  pSample->GetPointer(&p.pbBuffer);
  p.lActual = pSample->GetActualDataLength();
  p.cbBuffer = pSample->GetSize();

  if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    if (CheckMediaType(as_media_type(m_pSampleType)) != S_OK) {
      // A format this pin cannot take: nothing after it can be processed.
      m_bRunTimeError = true;
      // The error flag is already set, so later samples are refused by CheckStreaming until
      // EndFlush or Inactive clears it.
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples) return E_POINTER;
  HRESULT hr = S_OK;
  LONG done = 0;
  while (done < nSamples) {
    hr = Receive(pSamples[done]);
    // The refused sample is not counted: if the third of five gets S_FALSE, the count is 2 and
    // S_FALSE is returned.
    if (hr != S_OK) break;
    ++done;
  }
  if (nSamplesProcessed) *nSamplesProcessed = done;
  return hr;
}

// S_OK means Receive may block. That is the answer when there are no output pins, or when a
// connected peer's input says anything but S_FALSE. Unconnected outputs cannot block, so a filter
// with only those answers S_FALSE.
HRESULT CBaseInputPin::ReceiveCanBlock() {
  int pins = m_pFilter->GetPinCount();
  int outputs = 0;
  for (int i = 0; i < pins; ++i) {
    CBasePin* pin = m_pFilter->GetPin(i);
    if (!pin) continue;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin* peer = pin->GetConnected();
    if (!peer) continue;
    com_ptr<IMemInputPin> input = com_query<IMemInputPin>(peer);
    if (input && input->ReceiveCanBlock() != S_FALSE) return S_OK;
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

HRESULT CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing.store(false, std::memory_order_release);
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing.store(false, std::memory_order_release);
  // Decommitting also releases an upstream thread that is waiting in GetBuffer.
  return m_pAllocator->Decommit();
}

// A sink set with SetSink takes priority; otherwise the quality message goes upstream to the
// connected output pin.
HRESULT CBaseInputPin::PassNotify(Quality& q) {
  if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
  IPin* peer = m_Connected;
  if (!peer) return VFW_E_NOT_FOUND;
  com_ptr<IQualityControl> qc = com_query<IQualityControl>(peer);
  if (!qc) return VFW_E_NOT_FOUND;
  return qc->Notify(m_pFilter, q);
}

HRESULT CBaseInputPin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

// ---- CRenderedInputPin -------------------------------------------------------------

CRenderedInputPin::CRenderedInputPin(LPCTSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                     LPCWSTR pinName)
    : CBaseInputPin(objectName, filter, lock, phr, pinName) {}

HRESULT CRenderedInputPin::EndOfStream() {
  CAutoLock lock(m_pLock);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;  // refused while stopped, ignored while flushing
  m_bAtEndOfStream = TRUE;
  FILTER_STATE state;
  m_pFilter->GetState(0, &state);
  // When paused, only the flag is kept and Run sends the event later.
  if (state == State_Running) DoCompleteHandling();
  return S_OK;
}

HRESULT CRenderedInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  // The base method takes m_pLock again, so the lock must be recursive.
  return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active() {
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  return CBaseInputPin::Active();
}

HRESULT CRenderedInputPin::Inactive() {
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  return CBaseInputPin::Inactive();
}

HRESULT CRenderedInputPin::Run(REFERENCE_TIME tStart) {
  // Clearing the flag lets each run report completion again if the stream had already ended before
  // it started.
  m_bCompleteNotified = FALSE;
  if (m_bAtEndOfStream) DoCompleteHandling();
  return CBaseInputPin::Run(tStart);
}

void CRenderedInputPin::DoCompleteHandling() {
  if (m_bCompleteNotified) return;
  m_bCompleteNotified = TRUE;
  m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter)));
}
