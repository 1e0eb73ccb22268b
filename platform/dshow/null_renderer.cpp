#include "platform/dshow/null_renderer.h"

C_null_renderer_in_pin::C_null_renderer_in_pin(C_null_renderer* filter, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin(NAME("Null renderer input"), filter, lock, phr, u"In"), renderer_(filter) {}

HRESULT C_null_renderer_in_pin::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT C_null_renderer_in_pin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  const HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  if (renderer_->position_impl_) renderer_->position_impl_->RegisterMediaTime(pSample);
  return S_OK;
}

HRESULT C_null_renderer_in_pin::EndOfStream() {
  // CRendererPosPassThru::EOS is not called: it would ask the upstream pin
  // for its stop position on the streaming thread, while the upstream
  // transform holds its receive lock, and that pin takes its state lock to
  // answer: the reverse of the order its Stop takes them in.  The graph's
  // position at the end is the stop position anyway.
  return CRenderedInputPin::EndOfStream();
}

HRESULT C_null_renderer_in_pin::EndFlush() {
  if (renderer_->position_impl_) renderer_->position_impl_->ResetMediaTime();
  return CRenderedInputPin::EndFlush();
}

HRESULT C_null_renderer_in_pin::Inactive() {
  if (renderer_->position_impl_) renderer_->position_impl_->ResetMediaTime();
  return CRenderedInputPin::Inactive();
}

C_null_renderer::C_null_renderer(LPUNKNOWN owner, HRESULT* phr)
    : CBaseFilter(NAME("Null Renderer"), owner, &lock_, CLSID_NullRenderer), pin_(this, &lock_, phr) {
  HRESULT hr = S_OK;
  position_impl_ = new CRendererPosPassThru(NAME("Null renderer position"), GetOwner(), &hr, &pin_);
  if (FAILED(hr)) {
    delete position_impl_;
    position_impl_ = nullptr;
    if (phr) *phr = hr;
    return;
  }
  position_ = position_impl_->NonDelegatingUnknown();
  position_->AddRef();
}

C_null_renderer::~C_null_renderer() {
  if (position_) position_->Release();
}

HRESULT C_null_renderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && position_)
    return position_->QueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT C_null_renderer::create(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  auto* filter = new C_null_renderer(nullptr, &hr);
  filter->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = filter->NonDelegatingQueryInterface(riid, ppv);
  filter->NonDelegatingRelease();
  return hr;
}
