#include "engine/conversion_graph.h"

#include "engine/codecs.h"
#include "engine/graph_helpers.h"
#include "filters/avi_writer.h"
#include "filters/mp3_encoder.h"
#include "media/ffmpeg_source.h"
#include "foundation/xstr.h"
#include "platform/com/com.h"
#include "platform/win/messages.h"

int32_t mp3_bitrate_for(int32_t output_rate, int32_t chosen_kbps) {
  if (output_rate > 22050 && chosen_kbps < 32) return 32;
  if (output_rate < 16000 && chosen_kbps > 64) return 64;
  return chosen_kbps;
}

namespace {

// Shows one of the connection failures and passes its code on.
HRESULT connection_failed(const char* format, HRESULT hr) {
  MessageBoxA(nullptr, str_printf(format, static_cast<unsigned>(hr)).c_str(), conversion_graph_caption, MB_OK);
  return hr;
}

IBaseFilter* as_filter(CBaseFilter* filter) { return filter; }

// A stored settings record is read from outside the program: an index out
// of its table takes the nearest entry instead of reading past the table.
int32_t entry_of(const int32_t* table, int count, int32_t index) {
  return table[index < 0 ? 0 : index >= count ? count - 1 : index];
}

// The audio side: the audio renderer leaves, and the MP3 path (or a null
// renderer when audio is disabled) takes its place behind the decoders.
HRESULT build_audio_path(C_engine& engine, const C_config& config) {
  IGraphBuilder* graph = engine.graph;
  if (!engine.audio_convert) return E_FAIL;
  com_ptr<IBaseFilter> audio_renderer = neighbour(as_filter(engine.audio_convert), PINDIR_OUTPUT, 0);
  if (!audio_renderer) return E_FAIL;
  HRESULT hr = graph->RemoveFilter(audio_renderer);
  if (FAILED(hr)) return hr;

  if (config.audio_enabled) {
    const int32_t rate = entry_of(frequency_list, frequency_count, config.audio_frequency_index);
    com_ptr<C_audio_convert> converter(
        new C_audio_convert(static_cast<DWORD>(rate), config.force_mono != 0, config.audio_channel));
    converter->SetVolumeBoost(static_cast<DWORD>(config.volume_boost));
    hr = graph->AddFilter(as_filter(converter), audio_convert_filter_name);
    if (FAILED(hr)) return hr;
    hr = replace_filter(graph, as_filter(converter), as_filter(engine.audio_convert), 0);
    if (FAILED(hr)) return connection_failed("Cannot replace audio converter (err = 0x%x)", hr);
    engine.audio_convert = converter;

    const int32_t bitrate = mp3_bitrate_for(rate, entry_of(bitrate_list, bitrate_count, config.audio_bitrate_index));
    hr = C_mp3_encoder::create(bitrate, engine.mp3_encoder.put());
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(engine.mp3_encoder, mp3_codec_filter_name);
    if (FAILED(hr)) return hr;
    hr = connect_filters(graph, as_filter(engine.audio_convert), engine.mp3_encoder);
    if (FAILED(hr)) return connection_failed("Cannot connect audio converter to mp3 codec (err = 0x%x)", hr);
    hr = connect_filters(graph, engine.mp3_encoder, engine.avi_writer);
    if (FAILED(hr)) return connection_failed("Cannot connect mp3 codec to AVI writer (err = 0x%x)", hr);
    return S_OK;
  }

  hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(engine.null_renderer.put()));
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(engine.null_renderer, null_audio_filter_name);
  if (FAILED(hr)) return hr;
  hr = replace_filter(graph, engine.null_renderer, as_filter(engine.audio_convert), 0);
  if (FAILED(hr)) return connection_failed("Cannot insert audio null filter (err = 0x%x)", hr);
  engine.audio_convert = nullptr;
  return S_OK;
}

}  // namespace

HRESULT build_conversion_graph(C_engine& engine, const C_config& config, int32_t device_index,
                               const C_conversion_target& target, const std::function<bool()>& keep_waiting) {
  if (!engine.graph || !engine.media_control || !engine.resizer) return E_UNEXPECTED;
  IGraphBuilder* graph = engine.graph;

  // One exact rate from the source to the file: the resizer makes a
  // constant rate of it from the time stamps (halving it itself for
  // "Reduce frames"), the compressor takes it as its time base and the
  // writer as the file's.
  const C_frame_rate clip_rate = frame_rate::output_rate(engine.exact_frame_rate, false);
  const C_frame_rate file_rate = frame_rate::output_rate(engine.exact_frame_rate, config.reduce_frames != 0);
  const LONG time_limit = static_cast<LONG>(target.end_ms - target.start_ms);
  // Without a compressor (the empty entry) nothing can be converted: no
  // file is made for it.
  if (!target.codec) return E_POINTER;
  com_ptr<IBaseFilter> writer;
  HRESULT hr = C_avi_writer::create(target.file, file_rate, time_limit, writer.put(), target.create_new);
  if (FAILED(hr)) return hr;
  engine.avi_writer = writer;

  hr = engine.media_control->Stop();
  if (FAILED(hr)) return hr;
  // The file's picture is sized from the source's real one: a clip opened
  // without a picture shown yet (the run's own reopen) still has its black
  // bars in the connection, which this cuts away once the search has ended.
  com_ptr<IBaseFilter> source;
  if (SUCCEEDED(graph->FindFilterByName(source_filter_name, source.put()))) {
    bool cancelled = false;
    (void)media::settle_source_picture(source, keep_waiting, &cancelled);
    if (cancelled) {
      engine.avi_writer = nullptr;
      return E_ABORT;
    }
    // The segment is decoded on the conversion's threads, from its start on.
    (void)media::set_source_decode_use(source, media::decode_use::conversion);
  }

  IBaseFilter* resizer = as_filter(engine.resizer);
  if (!find_renderer(graph, resizer)) return E_FAIL;

  engine.resizer->SetParallelPictures(C_video_resize::conversion_parallel_pictures());
  engine.resizer->SetReduceFrames(config.reduce_frames != 0);
  engine.resizer->SetExactFrameRate(clip_rate);
  engine.resizer->SetBitrate(entry_of(bitrate_list, bitrate_count, config.video_bitrate_index));
  const SIZE screen = screen_size(config, device_index);
  engine.resizer->SetOutputSize(static_cast<DWORD>(screen.cx), static_cast<DWORD>(screen.cy));

  C_tee* tee = create_tee();
  if (!tee) return E_OUTOFMEMORY;
  engine.preview_splitter = tee;
  IBaseFilter* splitter = as_filter(tee);
  hr = graph->AddFilter(splitter, preview_splitter_filter_name);
  if (FAILED(hr)) return hr;

  if (com_ptr<IBaseFilter> renderer = neighbour(resizer, PINDIR_OUTPUT, 0)) {
    hr = insert_filter(graph, splitter, renderer, 0);
    if (FAILED(hr)) return hr;
  } else {
    // find_renderer removed what stood between: the splitter is rendered
    // onto the video renderer still in the graph.
    hr = connect_filters(graph, resizer, splitter);
    if (FAILED(hr)) return hr;
    com_ptr<IFilterGraph2> graph2;
    hr = graph->QueryInterface(IID_PPV_ARGS(graph2.put()));
    if (SUCCEEDED(hr)) {
      com_ptr<IPin> output = free_pin(splitter, PINDIR_OUTPUT);
      hr = output ? graph2->RenderEx(output, AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr) : E_FAIL;
    }
    if (FAILED(hr)) return connection_failed("Cannot connect smart_tee to video renderer (err = 0x%x)", hr);
  }

  com_ptr<IBaseFilter> compressor;
  hr = create_codec(target.codec, compressor.put());
  if (FAILED(hr)) return hr;
  // The empty entry gives no compressor, and no conversion can run without one.
  if (!compressor) return E_POINTER;
  apply_codec_state(compressor);
  // A compressor that cannot take the exact rate uses the format's 100-ns frame duration.
  if (com_ptr<IExactFrameRate> exact = compressor.as<IExactFrameRate>())
    (void)exact->SetExactFrameRate(file_rate.num, file_rate.den);

  hr = graph->AddFilter(compressor, video_encoder_filter_name);
  if (FAILED(hr)) return hr;
  hr = connect_filters(graph, splitter, compressor);
  if (FAILED(hr)) return connection_failed("Cannot connect smart_tee to compressor (err = 0x%x)", hr);

  hr = graph->AddFilter(engine.avi_writer, avi_writer_filter_name);
  if (FAILED(hr)) return hr;
  hr = connect_filters(graph, compressor, engine.avi_writer);
  if (FAILED(hr)) return connection_failed("Cannot connect compressor to AVI writer (err = 0x%x)", hr);

  if (engine.has_audio) {
    hr = build_audio_path(engine, config);
    if (FAILED(hr)) return hr;
  }

  com_ptr<IMediaFilter> media_filter;
  hr = graph->QueryInterface(IID_PPV_ARGS(media_filter.put()));
  if (SUCCEEDED(hr)) media_filter->SetSyncSource(nullptr);
  dump_graph_if_asked(graph);
  return hr;
}
