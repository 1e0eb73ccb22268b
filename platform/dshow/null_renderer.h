// The null renderer (CLSID_NullRenderer): one input pin that accepts every
// media type and discards every sample.  It is a renderer for the graph: its
// end of stream becomes EC_COMPLETE, and it answers IMediaSeeking and
// IMediaPosition by passing them upstream, so the graph counts it and seeks
// through it.  It never holds a sample, so it is cued as soon as it pauses.
#pragma once

#include "platform/dshow/base_filter.h"
#include "platform/dshow/pos_pass_thru.h"

class C_null_renderer;

class C_null_renderer_in_pin : public CRenderedInputPin {
 public:
  C_null_renderer_in_pin(C_null_renderer* filter, CCritSec* lock, HRESULT* phr);
  // Every type is accepted.
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  // The base checks, then the sample is dropped.  Streaming thread.
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;
  HRESULT Inactive() override;

 private:
  C_null_renderer* renderer_;
};

class C_null_renderer : public CBaseFilter {
 public:
  explicit C_null_renderer(LPUNKNOWN owner = nullptr, HRESULT* phr = nullptr);
  ~C_null_renderer() override;

  // Adds IMediaSeeking and IMediaPosition.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  // The class-table factory of CLSID_NullRenderer.
  static HRESULT create(IUnknown* outer, REFIID riid, void** ppv);

 private:
  friend class C_null_renderer_in_pin;
  CCritSec lock_;  // the state lock of the filter and its pin
  C_null_renderer_in_pin pin_;
  IUnknown* position_ = nullptr;                   // the pass-through's own IUnknown, owned
  CRendererPosPassThru* position_impl_ = nullptr;  // the same object, for RegisterMediaTime
};
