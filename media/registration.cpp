/*
 * Registers the framework's classes, the two renderers, the file source and the video compressors,
 * each with a function that creates it on demand. Creation either hands out one finished reference
 * or returns the error with the output pointer left null by these helpers.
 */
#include "media/registration.h"

#include <mutex>

#include "platform/dshow/device_enum.h"
#include "platform/dshow/registration.h"
#include "media/audio_renderer.h"
#include "media/ffmpeg_source.h"
#include "media/video_compressor.h"
#include "media/video_renderer.h"

namespace media {

namespace {

// A class-table factory for a filter of the base classes: made with its
// owner, handed out through its own (non-delegating) QueryInterface.
template <class Filter>
HRESULT create_filter(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // COM aggregation rule: an outer object may ask a new inner one only for IUnknown.
  if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  auto* filter = new Filter(outer, &hr);
  if (FAILED(hr)) {
    delete filter;
    return hr;
  }
  // Holds the filter during the query; if the query fails, the release below destroys it.
  filter->NonDelegatingAddRef();
  hr = filter->NonDelegatingQueryInterface(riid, ppv);
  filter->NonDelegatingRelease();
  return hr;
}

HRESULT open_source(LPCWSTR file, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  HRESULT hr = S_OK;
  // Owns the source until detach(), so a failed Load releases it.
  com_ptr<ffmpeg_source> source(new ffmpeg_source(nullptr, &hr));
  if (FAILED(hr)) return hr;
  hr = source->Load(file, nullptr);
  if (FAILED(hr)) return hr;
  *filter = source.detach();
  return S_OK;
}

}  // namespace

}  // namespace media

void register_system_filters() {
  // Repeated or concurrent calls register everything once.
  static std::once_flag once;
  std::call_once(once, [] {
    register_framework_classes();
    register_class(CLSID_VideoRenderer, media::create_filter<media::video_renderer>);
    register_class(CLSID_AudioRender, media::create_filter<media::audio_renderer>);
    register_source_filter(media::CLSID_FFmpegSource, u"FFmpeg source", MERIT_NORMAL, media::open_source);
    size_t count = 0;
    const media::compressor_info* table = media::compressor_table(&count);
    for (size_t i = 0; i < count; ++i) {
      // Copied into the lambda, which outlives this loop iteration.
      const media::compressor_kind kind = table[i].kind;
      register_video_compressor(table[i].clsid, table[i].friendly_name,
                                [kind](IBaseFilter** filter) { return media::video_compressor::create(kind, filter); });
    }
  });
}
