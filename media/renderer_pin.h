#pragma once
// The input pin both system renderers share.  It accepts what the renderer's
// `parse_format` accepts, follows a type carried on a sample, and hands
// every sample, end of stream and flush to the renderer:
//   Renderer::format_type, static parse_format(const CMediaType&, format_type&),
//   set_format, render(IMediaSample*), wait_for_end_of_stream, begin_flush,
//   end_flush.
// Receive and EndOfStream run on the streaming thread; the rest on the
// thread that connects or flushes.  The renderer owns the pin.

#include "platform/dshow/streams.h"

namespace media {

template <class Renderer>
class renderer_pin : public CRenderedInputPin {
 public:
  renderer_pin(LPCTSTR object_name, Renderer* renderer, CCritSec* lock, HRESULT* phr, LPCWSTR pin_name)
      : CRenderedInputPin(object_name, renderer, lock, phr, pin_name), renderer_(renderer) {}

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    typename Renderer::format_type format;
    return pmt && Renderer::parse_format(*pmt, format) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT SetMediaType(const CMediaType* pmt) override {
    typename Renderer::format_type format;
    if (!pmt || !Renderer::parse_format(*pmt, format)) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = CRenderedInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    renderer_->set_format(format);
    return S_OK;
  }

  HRESULT Receive(IMediaSample* pSample) override {
    if (!pSample) return E_POINTER;
    HRESULT hr = CRenderedInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    AM_MEDIA_TYPE* type = nullptr;
    if (pSample->GetMediaType(&type) == S_OK && type) {
      const CMediaType* mt = as_media_type(type);
      typename Renderer::format_type format;
      if (Renderer::parse_format(*mt, format)) {
        CBasePin::SetMediaType(mt);
        renderer_->set_format(format);
      }
      DeleteMediaType(type);
    }
    return renderer_->render(pSample);
  }

  HRESULT EndOfStream() override {
    HRESULT hr = renderer_->wait_for_end_of_stream();
    if (hr != S_OK) return hr;
    return CRenderedInputPin::EndOfStream();
  }

  HRESULT BeginFlush() override {
    renderer_->begin_flush();
    return CRenderedInputPin::BeginFlush();
  }

  HRESULT EndFlush() override {
    renderer_->end_flush();
    return CRenderedInputPin::EndFlush();
  }

  HRESULT BreakConnect() override {
    renderer_->set_format({});
    return CRenderedInputPin::BreakConnect();
  }

 protected:
  Renderer* renderer_;
};

}  // namespace media
