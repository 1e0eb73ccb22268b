// CSource and CSourceStream: a push source whose output pins each deliver
// from a worker thread of their own.
//
// The worker (CSourceStream::ThreadProc) is created when the filter pauses
// from stopped (Active), told to start (Pause command) and loops in
// DoBufferProcessingLoop: get a buffer, FillBuffer, Deliver.
//   FillBuffer S_OK: the sample is delivered; a delivery failure sends
//     EC_ERRORABORT with it and then end of stream, and ends the loop; an
//     S_FALSE delivery (downstream takes no more) only ends the loop.
//   FillBuffer S_FALSE: end of stream is delivered; the loop ends.
//   FillBuffer failure: EC_ERRORABORT with the failure, then end of stream;
//     the loop ends.
// The loop also ends when a command arrives (Stop at Inactive).  Stop
// decommits the allocator first, so a worker waiting for a buffer wakes up.
#pragma once

#include <vector>

#include "platform/dshow/base_filter.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(LPCTSTR name, LPUNKNOWN owner, CLSID clsid, HRESULT* phr);
  CSource(LPCTSTR name, LPUNKNOWN owner, CLSID clsid);
  // Deletes the remaining pins.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // The pins register themselves at construction and leave at destruction.
  HRESULT AddPin(CSourceStream* pin);
  HRESULT RemovePin(CSourceStream* pin);
  // The pin whose QueryId equals Id.
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  int FindPinNumber(IPin* pin);  // -1 when not ours

  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  int m_iPins = 0;
  std::vector<CSourceStream*> m_paStreams;
  CCritSec m_cStateLock;  // the state lock of the filter and its pins
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  CSourceStream(LPCTSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName);
  ~CSourceStream() override;

 protected:
  // Must override: fill the sample (data, length, times).  S_OK delivers,
  // S_FALSE ends the stream, a failure is a stream error (see above).
  // Runs on the worker thread.
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  // May override; run on the worker at its start, its end, and before each
  // run of the processing loop.  The defaults answer S_OK.  A failing
  // OnThreadCreate makes Active (and the filter's Pause) fail.
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  // Start the worker (when connected) / stop and end it.  May override (call the base).
  HRESULT Active() override;
  HRESULT Inactive() override;

 public:
  enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
  // Commands to the worker; each waits for the worker's answer.
  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  using CBasePin::Run;

 protected:
  Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
  BOOL CheckRequest(Command* pCom);

  // Must not override normally: the worker's body and the delivery loop.
  DWORD ThreadProc() override;
  virtual HRESULT DoBufferProcessingLoop();

  // Negotiation from the single-type GetMediaType: CheckMediaType accepts
  // exactly that type (E_FAIL otherwise); the enumerating form gives it at
  // position 0, VFW_S_NO_MORE_ITEMS beyond, E_INVALIDARG below 0.  Both
  // take the filter's state lock.  Override either the single-type form
  // (the default answers E_UNEXPECTED) or the enumerating form with
  // CheckMediaType.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  virtual HRESULT GetMediaType(CMediaType* pMediaType);

 public:
  // The pin's name.
  HRESULT QueryId(LPWSTR* Id) override;

 protected:
  CSource* m_pFilter;  // the owning filter
};
