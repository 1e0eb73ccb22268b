// CTransformFilter: one input pin, one output pin, one output sample per input sample.
//
// A subclass must override CheckInputType, CheckTransform, GetMediaType,
// DecideBufferSize and Transform; it may override SetMediaType,
// StartStreaming, StopStreaming, CheckConnect, CompleteConnect,
// BreakConnect, AlterQuality, EndOfStream, BeginFlush, EndFlush, NewSegment,
// Receive, Stop, Pause and GetPin (to use pin subclasses).
//
// Streaming: the input pin's Receive holds m_csReceive and calls Receive,
// which gets an output sample (InitializeOutputSample), calls Transform and
// delivers:  S_OK delivers the sample; S_FALSE skips it (no delivery; the
// first skip after a Pause sends EC_QUALITY_CHANGE); a failure is a stream
// error: the input pin refuses further samples until stopped or flushed,
// the graph gets EC_ERRORABORT with the failure, and end of stream goes
// downstream so that renderers do not wait.
//
// State: Pause from Stopped with both pins connected calls StartStreaming
// (under m_csReceive) and then the base Pause; with the input unconnected,
// Pause sends end of stream downstream once; Stop deactivates the pins and
// calls StopStreaming.
#pragma once

#include "platform/dshow/base_filter.h"
#include "platform/dshow/pos_pass_thru.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(LPCTSTR objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName);

  // The filter's CheckConnect / CompleteConnect / BreakConnect(PINDIR_INPUT), then the base's.
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // The filter's CheckInputType and, with the output connected, CheckTransform against its type.
  HRESULT CheckMediaType(const CMediaType* mtIn) override;
  // Stores the type, then the filter's SetMediaType(PINDIR_INPUT).
  HRESULT SetMediaType(const CMediaType* mt) override;

  // Under m_csReceive: the base checks, then the filter's Receive.
  HRESULT Receive(IMediaSample* pSample) override;
  // Under m_csReceive: CheckStreaming, then the filter's EndOfStream.
  HRESULT EndOfStream() override;
  // Under the state lock; VFW_E_NOT_CONNECTED unless both pins are connected.
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  CMediaType& CurrentMediaType() { return m_mt; }

 protected:
  friend class CTransformFilter;
  CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(LPCTSTR objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName);
  ~CTransformOutputPin() override;

  // Adds IMediaSeeking and IMediaPosition through a CPosPassThru on the
  // input pin, made on first request.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // E_UNEXPECTED while the input is unconnected; then the filter's CheckConnect(PINDIR_OUTPUT).
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  // E_INVALIDARG while the input is unconnected; else the filter's CheckTransform.
  HRESULT CheckMediaType(const CMediaType* mtOut) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  // The filter's GetMediaType; VFW_S_NO_MORE_ITEMS while the input is unconnected.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // The filter's AlterQuality; on S_FALSE the message goes upstream.
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;

  CMediaType& CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter* m_pTransformFilter;
  IUnknown* m_pPosition = nullptr;  // the pass-through's own IUnknown, owned
  // Guards only the lazy creation of m_pPosition.  Not the state lock: a
  // renderer asks for seeking from its EndOfStream while this filter holds
  // its receive lock, and Stop takes the state lock before the receive lock.
  CCritSec m_csPosition;
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(LPCTSTR name, LPUNKNOWN owner, REFCLSID clsid);
  ~CTransformFilter() override;

  // Two pins, made on first request: "XForm In" and "XForm Out".  May
  // override GetPin to make pin subclasses (set m_pInput and m_pOutput).
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // "In" and "Out".
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;

  // See the top of this file.  May override (call the base).
  HRESULT Stop() override;
  HRESULT Pause() override;

  // Must override: S_OK delivers, S_FALSE skips, a failure stops the stream.
  // The default answers E_UNEXPECTED.
  virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
  // Must override: S_OK accepts.
  virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

  // May override; the defaults answer S_OK.
  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  // May override; S_FALSE passes the message upstream.
  virtual HRESULT AlterQuality(Quality q);
  // May override; called after the pin stored the type.  S_OK.
  virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
  // May override; S_OK.
  virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
  virtual HRESULT BreakConnect(PIN_DIRECTION dir);
  virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);

  // May override (call the base for the delivery): see the top of this file.
  virtual HRESULT Receive(IMediaSample* pSample);
  // An output sample with the input's times, media times, sync point,
  // preroll and discontinuity (a discontinuity also after a skipped sample).
  // The caller releases it.
  HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);
  // What Receive does after a Transform failure (input refused until
  // stopped or flushed, EC_ERRORABORT, end of stream downstream) and after
  // an S_FALSE skip (EC_QUALITY_CHANGE once after a Pause), for a Receive
  // of a subclass's own.
  void stream_failed(HRESULT hr);
  void sample_skipped();

  // May override; the defaults pass them downstream.
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  CCritSec* pStateLock() { return &m_csFilter; }

 protected:
  friend class CTransformInputPin;
  friend class CTransformOutputPin;

  bool m_bEOSDelivered = false;  // end of stream sent downstream by Pause; under m_csFilter
  // Set by streaming, reset by Pause on the graph thread.
  relaxed<bool> m_bSampleSkipped{false};   // the last Transform returned S_FALSE
  relaxed<bool> m_bQualityChanged{false};  // EC_QUALITY_CHANGE sent since the last Pause

  CCritSec m_csFilter;   // the state lock
  CCritSec m_csReceive;  // serialises streaming: Receive, EndOfStream, Start/StopStreaming

  CTransformInputPin* m_pInput = nullptr;    // owned
  CTransformOutputPin* m_pOutput = nullptr;  // owned
};
