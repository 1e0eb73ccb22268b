/*
 * Builds a DirectShow graph from a source file through resizing, video compression and, if wanted,
 * audio conversion and MP3 encoding into an AVI writer. build_real_chain makes the filters, adds
 * them to the graph and connects them in the direction of the data, and it returns at the first
 * failure with a value naming the step. The compressor is found among the system's registered ones
 * by its friendly name. The graph is left built but not started, and the caller gets it and the
 * resizer through the chain argument.
 */
#include "tests/support/chain/real_chain.h"

#include <vector>

#include "engine/graph_helpers.h"
#include "filters/audio_convert.h"
#include "filters/avi_writer.h"
#include "filters/mp3_encoder.h"
#include "filters/video_resize.h"
#include "platform/dshow/streams.h"
#include "tests/support/fixtures.h"

namespace {

// The frame rate of the first type of the source's first pin, or 25.
float source_fps(IBaseFilter* source) {
  // Stays in force when the source offers no pin, no type or no frame time.
  float fps = 25.0f;
  com_ptr<IEnumPins> pins;
  com_ptr<IPin> pin;
  if (source->EnumPins(pins.put()) == S_OK && pins->Next(1, pin.put(), nullptr) == S_OK) {
    AM_MEDIA_TYPE* type = nullptr;
    com_ptr<IEnumMediaTypes> types;
    if (pin->EnumMediaTypes(types.put()) == S_OK && types->Next(1, &type, nullptr) == S_OK) {
      if (type->formattype == FORMAT_VideoInfo && type->pbFormat) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
        // AvgTimePerFrame counts units of 100 ns, so 400000 gives 1e7 / 400000 = 25. A zero would
        // divide by zero and keeps the default.
        if (info->AvgTimePerFrame > 0) fps = float(1e7 / double(info->AvgTimePerFrame));
      } else if (type->formattype == FORMAT_VideoInfo2 && type->pbFormat) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat);
        if (info->AvgTimePerFrame > 0) fps = float(1e7 / double(info->AvgTimePerFrame));
      }
      // The enumerator allocated the type and its format block, and the caller has to free both.
      // `info` points into that block, so this comes after its last use.
      DeleteMediaType(type);
    }
  }
  return fps;
}

// The compressor's own setting, as its dialog stores it.
bool encode_on_one_core(const com_ptr<IBaseFilter>& compressor) {
  auto dialogs = compressor.as<IAMVfwCompressDialogs>();
  int size = 0;
  // The first call, without a buffer, only asks for the size. At least 24 bytes are required so
  // that byte 20, written below, lies inside the state.
  if (!dialogs || dialogs->GetState(nullptr, &size) != S_OK || size < 24) return false;
  std::vector<BYTE> state(static_cast<size_t>(size));
  if (dialogs->GetState(state.data(), &size) != S_OK) return false;
  state[20] = 0;  // "Encode on several cores" off
  // The whole state goes back as it was read, but for the one byte, so the other settings are
  // kept.
  return dialogs->SetState(state.data(), size) == S_OK;
}

}  // namespace

com_ptr<IBaseFilter> compressor_named(const std::u16string& wanted) {
  com_ptr<ICreateDevEnum> devices;
  if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devices.put_void()) !=
      S_OK)
    return nullptr;
  com_ptr<IEnumMoniker> monikers;
  // An empty category answers S_FALSE and gives no enumerator. That is a success code, so the test
  // must be against S_OK.
  if (devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.put(), 0) != S_OK) return nullptr;
  com_ptr<IMoniker> moniker;
  while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
    com_ptr<IPropertyBag> bag;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()) != S_OK) continue;
    VARIANT name;
    VariantInit(&name);
    if (bag->Read(u"FriendlyName", &name, nullptr) != S_OK) continue;
    // Copied before VariantClear frees the string it is read from.
    const std::u16string friendly(name.bstrVal, SysStringLen(name.bstrVal));
    VariantClear(&name);
    com_ptr<IBaseFilter> filter;
    // The name is compared first, so other compressors are never created. If the wanted one cannot
    // be created, the search goes on.
    if (friendly == wanted && moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()) == S_OK)
      return filter;
  }
  return nullptr;
}

real_chain_step build_real_chain(const real_chain_settings& settings, real_chain& chain) {
  com_ptr<IGraphBuilder>& graph = chain.graph;
  if (CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()) != S_OK)
    return real_chain_step::graph;
  com_ptr<IBaseFilter> source;
  if (graph->AddSourceFilter(widen(settings.input).c_str(), u"Source", source.put()) != S_OK)
    return real_chain_step::source;
  // The source has to exist by now, as its first pin supplies the rate when the settings give
  // none. Writer and resizer both get this value.
  const float fps = settings.fps > 0 ? settings.fps : source_fps(source.get());

  com_ptr<IBaseFilter> writer;
  if (C_avi_writer::create(C_string(settings.output.c_str()), fps, settings.time_limit_ms, writer.put()) != S_OK)
    return real_chain_step::writer;
  // The same object twice: `resize` for the class's own setters, `resizer` as the filter interface
  // that the graph takes.
  chain.resize = new C_video_resize(settings.width, settings.height, settings.crop_mode);
  chain.resizer = chain.resize;
  chain.resize->SetFrameRate(fps);
  chain.resize->SetBitrate(settings.video_kbps);
  com_ptr<IBaseFilter> compressor = compressor_named(u"XviD encoder");
  if (!compressor) return real_chain_step::compressor;
  // Done before the compressor joins the graph, so its connection is already made with the changed
  // state.
  if (settings.one_encoder_thread && !encode_on_one_core(compressor)) return real_chain_step::compressor_state;
  com_ptr<IBaseFilter> convert(new C_audio_convert(settings.sample_rate, true, 0));
  com_ptr<IBaseFilter> mp3;
  // Both sound filters are made even without with_audio, so a failing MP3 encoder is reported in
  // either case; they join the graph only when sound is wanted.
  if (C_mp3_encoder::create(settings.audio_kbps, mp3.put()) != S_OK) return real_chain_step::mp3_encoder;

  IBaseFilter* resizer = chain.resizer.get();
  // The graph connects only filters that were added to it, so adding comes first.
  if (graph->AddFilter(resizer, u"Video Resize") != S_OK ||
      graph->AddFilter(compressor.get(), u"Video Encoder") != S_OK ||
      graph->AddFilter(writer.get(), u"AVI Writer") != S_OK)
    return real_chain_step::add_filter;
  // The source's pins are video first, then audio; Connect puts decoders in
  // between where the graph needs them.
  if (connect_filters(graph.get(), source.get(), resizer) != S_OK ||
      connect_filters(graph.get(), resizer, compressor.get()) != S_OK ||
      connect_filters(graph.get(), compressor.get(), writer.get()) != S_OK)
    return real_chain_step::connect;
  if (settings.with_audio) {
    if (graph->AddFilter(convert.get(), u"Audio Convert") != S_OK || graph->AddFilter(mp3.get(), u"MP3 codec") != S_OK)
      return real_chain_step::add_filter;
    if (connect_filters(graph.get(), source.get(), convert.get()) != S_OK ||
        connect_filters(graph.get(), convert.get(), mp3.get()) != S_OK ||
        connect_filters(graph.get(), mp3.get(), writer.get()) != S_OK)
      return real_chain_step::connect;
  }

  auto filter = graph.as<IMediaFilter>();
  // Without a clock the graph does not wait for the samples' presentation times, and a conversion
  // runs as fast as the filters can work.
  if (!filter || filter->SetSyncSource(nullptr) != S_OK) return real_chain_step::clock;
  return real_chain_step::built;
}
