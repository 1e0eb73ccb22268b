/*
 * Drives a push source in which each connected pin has a worker thread that produces its samples
 * while the filter is paused or running. Active readies the allocator, starts the worker, has it
 * initialise and sends it into the delivery loop; Inactive decommits, stops the loop, ends the
 * thread and joins it. Both exchange blocking requests and replies with the worker while they hold
 * the filter's state lock. Code the worker runs before it answers, FillBuffer and OnThreadCreate
 * included, must therefore not wait for that lock, or the two deadlock.
 */
#include "platform/dshow/source.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// ---- CSource -----------------------------------------------------------------------

CSource::CSource(LPCTSTR name, LPUNKNOWN owner, CLSID clsid, HRESULT*) : CSource(name, owner, clsid) {}

// The base is built before the member m_cStateLock, so the base constructor may keep this address
// but must not lock through it.
CSource::CSource(LPCTSTR name, LPUNKNOWN owner, CLSID clsid) : CBaseFilter(name, owner, &m_cStateLock, clsid) {}

CSource::~CSource() {
  // Each pin removes itself from the list as it goes.
  while (m_iPins != 0) delete m_paStreams[static_cast<size_t>(m_iPins - 1)];
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return m_iPins;
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  if (n < 0 || n >= m_iPins) return nullptr;
  return m_paStreams[static_cast<size_t>(n)];
}

// The CSourceStream constructor calls this before classes derived from it are built: storing the
// pointer is fine, but a virtual call on the pin would not reach their overrides.
HRESULT CSource::AddPin(CSourceStream* pin) {
  CAutoLock lock(&m_cStateLock);
  m_paStreams.push_back(pin);
  m_iPins = static_cast<int>(m_paStreams.size());
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pin) {
  CAutoLock lock(&m_cStateLock);
  auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pin);
  if (it == m_paStreams.end()) return S_FALSE;
  m_paStreams.erase(it);
  m_iPins = static_cast<int>(m_paStreams.size());
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin || !Id) return E_POINTER;
  CAutoLock lock(&m_cStateLock);
  for (CSourceStream* pin : m_paStreams) {
    if (std::u16string_view(pin->Name()) == std::u16string_view(Id)) {
      *ppPin = static_cast<IPin*>(pin);
      pin->AddRef();
      return S_OK;
    }
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

int CSource::FindPinNumber(IPin* pin) {
  CAutoLock lock(&m_cStateLock);
  for (int i = 0; i < m_iPins; ++i)
    if (static_cast<IPin*>(m_paStreams[static_cast<size_t>(i)]) == pin) return i;
  return -1;
}

// ---- CSourceStream ---------------------------------------------------------------

CSourceStream::CSourceStream(LPCTSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), phr, pinName), m_pFilter(filter) {
  HRESULT hr = m_pFilter->AddPin(this);
  // Written on failure only, so that an error the base constructor left in *phr is not overwritten
  // by a success.
  if (phr && FAILED(hr)) *phr = hr;
}

CSourceStream::~CSourceStream() { m_pFilter->RemovePin(this); }

HRESULT CSourceStream::QueryId(LPWSTR* Id) { return CBasePin::QueryId(Id); }

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  CMediaType mine;
  if (FAILED(GetMediaType(&mine))) return E_FAIL;
  return mine == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  if (iPosition < 0) return E_INVALIDARG;
  // A success code: callers must compare with S_OK, since a FAILED test would let position 1
  // through with pMediaType unfilled.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(pMediaType);
}

HRESULT CSourceStream::GetMediaType(CMediaType*) { return E_UNEXPECTED; }

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;  // already running
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (!Create()) return E_FAIL;
  hr = Init();
  if (FAILED(hr)) {
    // The worker answered and ended; collect it.
    Close();
    return hr;
  }
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // Decommitting first wakes a worker that waits for a free buffer.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) {
    // Stop has to come before Exit: the delivery loop answers CMD_EXIT with E_UNEXPECTED and goes
    // on streaming.
    hr = Stop();
    if (FAILED(hr)) return hr;
    hr = Exit();
    if (FAILED(hr)) return hr;
    Close();
  }
  return S_OK;
}

BOOL CSourceStream::CheckRequest(Command* pCom) {
  DWORD request;
  // This only peeks; the request stays pending until Reply, and a later GetRequest returns it
  // again.
  if (!CAMThread::CheckRequest(&request)) return FALSE;
  if (pCom) *pCom = static_cast<Command>(request);
  return TRUE;
}

DWORD CSourceStream::ThreadProc() {
  Command command;
  do {
    command = GetRequest();
    // Until CMD_INIT arrives the other commands are refused, CMD_EXIT too, and the worker keeps
    // waiting.
    if (command != CMD_INIT) Reply(static_cast<DWORD>(E_UNEXPECTED));
  } while (command != CMD_INIT);

  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    // Runs after a failed OnThreadCreate as well, so an override must cope with a half-finished
    // setup.
    OnThreadDestroy();
    Reply(static_cast<DWORD>(hr));
    return 1;
  }
  Reply(S_OK);

  do {
    command = GetRequest();
    switch (command) {
      case CMD_EXIT:
      case CMD_STOP:
        Reply(S_OK);
        break;
      case CMD_RUN:
      case CMD_PAUSE:
        // Answered before the loop starts; otherwise Pause would block its caller for as long as
        // the stream lasts.
        Reply(S_OK);
        DoBufferProcessingLoop();
        break;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  } while (command != CMD_EXIT);

  // CMD_EXIT is already answered, so Exit may return before this has run; the join in Close is
  // what waits for it.
  hr = OnThreadDestroy();
  return FAILED(hr) ? 1 : 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  Command command;
  do {
    while (!CheckRequest(&command)) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        // Decommitted: a Stop is on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      hr = FillBuffer(sample);
      if (hr == S_OK) {
        hr = Deliver(sample);
        sample->Release();
        if (hr != S_OK) {
          if (FAILED(hr)) {
            m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
            DeliverEndOfStream();
          }
          // Ends the loop but not the thread: ThreadProc returns to GetRequest and can take
          // further commands.
          return S_OK;
        }
      } else if (hr == S_FALSE) {
        sample->Release();
        DeliverEndOfStream();
        return S_OK;
      } else {
        sample->Release();
        // The error first, so that the application never sees a completion for a failed stream.
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        DeliverEndOfStream();
        return hr;
      }
    }
    // A command while streaming: acknowledge run and pause and go on; stop ends the loop.
    if (command == CMD_RUN || command == CMD_PAUSE)
      Reply(S_OK);
    else if (command != CMD_STOP)
      Reply(static_cast<DWORD>(E_UNEXPECTED));
  } while (command != CMD_STOP);
  // CMD_STOP has not been answered here. It is still pending, so the next GetRequest in ThreadProc
  // returns it again and replies there; the caller of Stop thus resumes only after this loop has
  // been left.
  return S_FALSE;
}
