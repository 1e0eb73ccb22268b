/*
 * Connects an input pin, an output pin and a filter so that one sample in gives at most one out.
 * The pins put connection, format and stream calls to the filter's virtual hooks, mostly combined
 * with the base pin's own handling. A sample goes from the input pin's Receive to the filter's
 * Receive, which gets a buffer from the output pin, runs Transform and delivers. Stop and Pause
 * take m_csFilter before m_csReceive, and code that needs both locks must keep that order.
 */
#include "platform/dshow/transform.h"

// ---- CTransformInputPin ------------------------------------------------------------

CTransformInputPin::CTransformInputPin(LPCTSTR objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, pinName), m_pTransformFilter(filter) {}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
  // The filter's hook can veto the connection before the base pin does any work for it.
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The hook's result is not looked at, so the base disconnects even if a subclass reports a
  // failure.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
  // S_FALSE is a refusal too, so this tests for S_OK rather than with FAILED.
  if (hr != S_OK) return hr;
  // With the output already connected, a new input type must also convert to the output type in
  // use, or the two connections would no longer fit together.
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(mtIn, &out->CurrentMediaType());
  return hr;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::Receive(IMediaSample* pSample) {
  // Held until the downstream delivery returns, which is how Stop can wait for a sample in
  // progress.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // An answer other than S_OK from the base, including S_FALSE, goes back upstream and the filter
  // does not see the sample.
  if (hr == S_OK) hr = m_pTransformFilter->Receive(pSample);
  return hr;
}

HRESULT CTransformInputPin::EndOfStream() {
  // The same lock as Receive, so end of stream cannot overtake a sample still being transformed.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) hr = m_pTransformFilter->EndOfStream();
  return hr;
}

HRESULT CTransformInputPin::BeginFlush() {
  // Not m_csReceive: a Receive blocked downstream holds that lock, and the flush is what releases
  // it, so waiting for it here could deadlock.
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
    return VFW_E_NOT_CONNECTED;
  // This pin begins flushing before downstream does, so that no fresh samples follow the flush.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
    return VFW_E_NOT_CONNECTED;
  // The reverse of BeginFlush: downstream leaves the flush first, and only then does this pin take
  // samples again.
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// ---- CTransformOutputPin -----------------------------------------------------------

CTransformOutputPin::CTransformOutputPin(LPCTSTR objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, pinName), m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() {
  if (m_pPosition) m_pPosition->Release();
}

HRESULT CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    {
      // Two threads asking at once must not make two objects; the second waits and finds the first
      // one's. The lock is dropped before the QueryInterface below, since nothing here changes the
      // pointer again until the destructor.
      CAutoLock lock(&m_csPosition);
      if (!m_pPosition) {
        HRESULT hr =
            CreatePosPassThru(GetOwner(), FALSE, static_cast<IPin*>(m_pTransformFilter->m_pInput), &m_pPosition);
        if (FAILED(hr)) {
          *ppv = nullptr;
          return hr;
        }
      }
    }
    return m_pPosition->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
  // The output types are worked out from the input type, so the input has to be connected first.
  if (!m_pTransformFilter->m_pInput || !m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut) {
  if (!m_pTransformFilter->m_pInput || !m_pTransformFilter->m_pInput->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBasePin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (m_pTransformFilter->m_pInput && m_pTransformFilter->m_pInput->IsConnected())
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
  // An empty list rather than an error, so a caller enumerating types simply finds none.
  return VFW_S_NO_MORE_ITEMS;
}

HRESULT CTransformOutputPin::Notify(IBaseFilter*, Quality q) {
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  // Only S_FALSE sends the message on; S_OK or a failure from AlterQuality ends it here and is
  // returned.
  if (hr != S_FALSE) return hr;
  return m_pTransformFilter->m_pInput->PassNotify(q);
}

// ---- CTransformFilter --------------------------------------------------------------

CTransformFilter::CTransformFilter(LPCTSTR name, LPUNKNOWN owner, REFCLSID clsid)
    : CBaseFilter(name, owner, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  // The pins are deleted directly, so a GetPin override must create them with new.
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

// The first call makes both pins whichever index is asked for, so afterwards both exist or neither
// does. An index other than 0 or 1 gives null.
CBasePin* CTransformFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = new CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (FAILED(hr)) {
      // m_pInput alone decides whether the pins get made, so both are undone here; otherwise a
      // later call would skip creation and leave the output null.
      delete m_pInput;
      m_pInput = nullptr;
      delete m_pOutput;
      m_pOutput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

HRESULT CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin || !Id) return E_POINTER;
  // These ids differ from the pin names: "In" finds the input, while "XForm In" gives
  // VFW_E_NOT_FOUND. The comparison is case-sensitive.
  std::u16string_view id(Id);
  CBasePin* pin = nullptr;
  if (id == u"In")
    pin = GetPin(0);
  else if (id == u"Out")
    pin = GetPin(1);
  *ppPin = pin;
  if (!pin) return VFW_E_NOT_FOUND;
  // GetPin adds no reference, so the one the caller will release is added here.
  pin->AddRef();
  return S_OK;
}

HRESULT CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // Pause calls StartStreaming only with both pins connected, so here there is no StopStreaming to
  // match it.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
    return S_OK;
  }
  // Deactivating the input first makes new samples fail fast; then the
  // receive lock waits for the sample in progress.
  m_pInput->Inactive();
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  // Runs with both locks held, so no Transform called through the input pin can be using what a
  // subclass frees here.
  HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
  }
  return hr;
}

HRESULT CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // nothing to do
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Nothing can arrive: tell downstream at once so that it does not wait.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      // Sent once until Stop clears m_bEOSDelivered: pausing, running and pausing again does not
      // repeat it.
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = true;
    }
    m_State = State_Paused;
  } else if (!m_pOutput || !m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // Coming from Running, streaming is already set up and must not be started twice.
    if (m_State == State_Stopped) {
      CAutoLock receive(&m_csReceive);
      // Comes before the base Pause activates the pins, so a subclass's resources are ready for
      // the first sample. If it fails, the base is not called and the state stays Stopped.
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  // Reached on every path, even a failed one, so the next skip is reported to the graph again.
  m_bSampleSkipped = false;
  m_bQualityChanged = false;
  return hr;
}

HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }
HRESULT CTransformFilter::StartStreaming() { return S_OK; }
HRESULT CTransformFilter::StopStreaming() { return S_OK; }
// S_FALSE makes the output pin's Notify pass the message upstream.
HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }
HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return S_OK; }
HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample) {
  if (!ppOutSample) return E_POINTER;
  *ppOutSample = nullptr;
  // These properties are the ones the input pin's Receive stored for the current sample, so this
  // must be called while that sample is being handled. pSample itself supplies only the media
  // times.
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  // For example, a non-key sample after a skipped one asks with both flags, and a key sample after
  // a delivered one with neither.
  if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  IMediaSample* out = nullptr;
  HRESULT hr =
      m_pOutput->GetDeliveryBuffer(&out, (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &props->tStart : nullptr,
                                   (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &props->tStop : nullptr, flags);
  if (FAILED(hr)) return hr;
  if (!out) return E_UNEXPECTED;

  if (props->dwSampleFlags & AM_SAMPLE_TIMEVALID)
    out->SetTime(&props->tStart, (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &props->tStop : nullptr);
  else
    out->SetTime(nullptr, nullptr);
  // Copied from the input as a default; Transform runs later and can set its own value on the
  // output sample.
  out->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
  out->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  // After a skipped sample the stream has a gap: say so.
  out->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) || m_bSampleSkipped ? TRUE : FALSE);
  LONGLONG media_start, media_end;
  if (pSample->GetMediaTime(&media_start, &media_end) == S_OK)
    out->SetMediaTime(&media_start, &media_end);
  else
    out->SetMediaTime(nullptr, nullptr);
  *ppOutSample = out;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  // Samples of other streams carry no media data, so they go downstream as they are, without
  // Transform.
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

  IMediaSample* out = nullptr;
  HRESULT hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;

  hr = Transform(pSample, out);
  if (FAILED(hr)) {
    // Released before the error is reported, so the buffer is not held during the end-of-stream
    // call downstream.
    out->Release();
    stream_failed(hr);
    return hr;
  }
  // Any success code other than S_OK counts as a skip, not just S_FALSE.
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = false;
  } else {
    sample_skipped();
    // S_FALSE from Receive would tell the upstream filter to stop sending, so a skip is reported
    // as success.
    hr = S_OK;
  }
  // Gives up the reference from InitializeOutputSample, whether the sample was delivered or
  // skipped.
  out->Release();
  return hr;
}

void CTransformFilter::stream_failed(HRESULT hr) {
  // The stream cannot go on: refuse what follows, report it, and end the
  // stream downstream so that no renderer waits for ever.
  m_pInput->m_bRunTimeError = true;
  NotifyEvent(EC_ERRORABORT, hr, 0);
  // Goes straight to the pin, so a subclass's EndOfStream override does not run after an error.
  m_pOutput->DeliverEndOfStream();
}

void CTransformFilter::sample_skipped() {
  // S_FALSE: the sample is dropped on purpose.
  m_bSampleSkipped = true;
  // If Transform answers S_FALSE, S_FALSE, S_OK after a Pause, one event is sent, and the third
  // sample goes out marked as a discontinuity.
  if (!m_bQualityChanged) {
    NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
    m_bQualityChanged = true;
  }
}

// A subclass that holds data back must deliver it before calling this, since nothing should follow
// end of stream.
HRESULT CTransformFilter::EndOfStream() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverEndOfStream();
}

// The input pin calls this with m_csFilter held but not m_csReceive, so a Transform may be running
// at the same time.
HRESULT CTransformFilter::BeginFlush() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
