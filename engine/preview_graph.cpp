/*
 * Builds the DirectShow graph that previews a clip, reads the clip's facts from it, restores it
 * after a conversion and takes it down. build_preview_graph lets DirectShow render the source and
 * then places the program's resizer and audio converter before the renderers. read_clip_facts
 * works on the finished graph, taking the frame rate at the resizer's input. restore_preview
 * removes the conversion's filters and joins the preview chain again. The functions share
 * C_engine, and a failing step returns its HRESULT with earlier steps left in place; release_graph
 * accepts an engine that is only partly filled.
 */
#include "engine/preview_graph.h"

#include <cstring>

#include "engine/graph_helpers.h"
#include "foundation/paths.h"
#include "foundation/xstr.h"
#include "platform/com/com.h"
#include "media/ffmpeg_source.h"
#include "platform/dshow/media_type.h"
#include "platform/win/errors.h"
#include "platform/win/file.h"
#include "platform/win/registry.h"
#include "platform/win/translate.h"

namespace {

// The source's pins are rendered one after another; a render call that
// claims success but leaves its pin unconnected would hand the same pin back
// for ever, so the loop also ends after this many rounds.
constexpr int max_render_rounds = 64;

C_string widened(const C_string& name) {
  // Each byte becomes one 16-bit character; the source narrows it back the
  // same way, so any 8-bit path survives unchanged.
  std::u16string wide;
  // The step through unsigned char matters where char is signed: byte 0xE9 must become 0x00E9, not
  // 0xFFE9.
  for (const char* p = name.c_str(); *p; ++p) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return C_string(wide.c_str());
}

// A null filter, or one that does not tell its class, counts as no overlay mixer, so the caller
// can pass the result of neighbour unchecked.
bool is_overlay_mixer(IBaseFilter* filter) {
  CLSID clsid{};
  return filter && filter->GetClassID(&clsid) >= 0 && clsid == CLSID_OverlayMixer;
}

HRESULT create_filter(REFCLSID clsid, com_ptr<IBaseFilter>& filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(filter.put()));
}

// Each round takes the first unconnected output, so a pin that was rendered drops out and the next
// one comes up. Running out of free pins is the success case, also for a source that had none to
// begin with.
HRESULT render_source(IFilterGraph2* graph2, IBaseFilter* source) {
  for (int round = 0; round < max_render_rounds; ++round) {
    com_ptr<IPin> pin = free_pin(source, PINDIR_OUTPUT);
    if (!pin) return S_OK;
    // The renderers already in the graph are tried first; only if that fails may DirectShow bring
    // in others of its own.
    HRESULT hr = graph2->RenderEx(pin, AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr);
    if (hr < 0) hr = graph2->Render(pin);
    if (hr < 0) return hr;
    com_ptr<IPin> peer;
    if (pin->ConnectedTo(peer.put()) < 0 || !peer) return VFW_E_CANNOT_RENDER;
  }
  return VFW_E_CANNOT_RENDER;
}

// The audio renderer's connection: has-audio and the format.
void read_audio_facts(C_engine& engine, IBaseFilter* audio_renderer) {
  // Cleared first, so every early return below means a clip without audio and not the previous
  // clip's format.
  engine.has_audio = false;
  engine.audio_format = WAVEFORMATEX{};
  com_ptr<IPin> pin = find_pin(audio_renderer, PINDIR_INPUT, 0);
  if (!pin) return;
  AM_MEDIA_TYPE mt{};
  if (pin->ConnectionMediaType(&mt) < 0) return;
  if (mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat) {
    engine.has_audio = true;
    // At most the size of WAVEFORMATEX is copied. A shorter block, such as a 16-byte PCM format,
    // leaves the remaining fields at the zeros set above, and extra bytes after a longer one are
    // dropped.
    std::memcpy(&engine.audio_format, mt.pbFormat,
                mt.cbFormat < sizeof(WAVEFORMATEX) ? mt.cbFormat : sizeof(WAVEFORMATEX));
  }
  // The format block was allocated for this call and has to be freed whatever its type turned out
  // to be.
  FreeMediaType(mt);
}

// Both the first build and restore_preview take their converter from here, so the preview sounds
// the same before and after a conversion.
com_ptr<C_audio_convert> make_preview_converter(const C_config& config) {
  com_ptr<C_audio_convert> converter(new C_audio_convert(preview_audio_rate, false, config.audio_channel));
  converter->SetVolumeBoost(static_cast<DWORD>(config.volume_boost));
  converter->SetPreviewVolume(static_cast<DWORD>(config.preview_volume));
  return converter;
}

// The graph part proper; build_preview_graph adds the status line.
HRESULT build_graph(C_engine& engine, const C_config& config, int32_t device_index, const C_string& name,
                    C_string& error_text, bool& graph_made) {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(engine.graph.put()));
  if (hr < 0) {
    error_text = N_("Can't init filter graph (is DirectX properly installed?)");
    return hr;
  }
  // From here on build_preview_graph also puts a failure on the status line; without a graph there
  // is only the message.
  graph_made = true;
  engine.preview_box = preview_size(config, device_index);

  // A FIFO or a device is refused before anything opens it (an open would wait for ever).
  if (is_non_regular_file(name.c_str())) {
    error_text = C_xstr("'%' is not a regular file").feed(name).result();
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  com_ptr<IBaseFilter> source;
  // The filter is added under a fixed name because restore_preview finds the source again by that
  // name.
  hr = engine.graph->AddSourceFilter(widened(name).wide_str(), source_filter_name, source.put());
  if (hr < 0) {
    error_text = N_("Can't open source file.");
    return hr;
  }
  // Tracks and picture facts are emptied before the source is asked, so an engine used for another
  // clip keeps nothing of the last one when the source has no answer.
  engine.tracks = media::clip_tracks{};
  (void)media::source_tracks(source, engine.tracks);
  engine.picture_facts = media::clip_video_facts{};
  engine.picture_facts_known = media::source_video_facts(source, engine.picture_facts);

  com_ptr<IBaseFilter> video_renderer;
  hr = create_filter(CLSID_VideoRenderer, video_renderer);
  if (hr < 0) {
    error_text = N_("Can't create video renderer.");
    return hr;
  }
  // Both renderers must be in the graph before render_source runs, since its first attempt
  // connects only to renderers that are already there.
  hr = engine.graph->AddFilter(video_renderer, video_renderer_filter_name);
  if (hr < 0) {
    error_text = N_("Can't add video renderer to filter graph.");
    return hr;
  }
  com_ptr<IBaseFilter> audio_renderer;
  hr = create_filter(CLSID_AudioRender, audio_renderer);
  if (hr < 0) {
    error_text = N_("Can't create audio renderer.");
    return hr;
  }
  hr = engine.graph->AddFilter(audio_renderer, audio_renderer_filter_name);
  if (hr < 0) {
    error_text = N_("Can't add audio renderer to filter graph.");
    return hr;
  }

  com_ptr<IFilterGraph2> graph2;
  hr = engine.graph.query(graph2);
  if (hr < 0) {
    error_text = N_("Can't query filter_graph_2.");
    return hr;
  }
  hr = render_source(graph2, source);
  if (hr < 0) {
    error_text = N_("Can't render file.");
    return hr;
  }

  // Must come before the converter is inserted: afterwards the renderer's input would carry the
  // converter's output format and not the clip's.
  read_audio_facts(engine, audio_renderer);

  engine.resizer = new C_video_resize(static_cast<DWORD>(engine.preview_box.cx),
                                      static_cast<DWORD>(engine.preview_box.cy), config.crop_mode);
  hr = engine.graph->AddFilter(engine.resizer.get(), video_resize_filter_name);
  if (hr < 0) return hr;
  // If DirectShow put an overlay mixer in front of the renderer, the resizer takes its place;
  // otherwise it goes between the renderer and whatever feeds it.
  com_ptr<IBaseFilter> before_renderer = neighbour(video_renderer, PINDIR_INPUT, 0);
  if (is_overlay_mixer(before_renderer))
    hr = replace_filter(engine.graph, engine.resizer.get(), before_renderer, 0);
  else
    hr = insert_filter(engine.graph, engine.resizer.get(), video_renderer, 0);
  if (hr < 0) {
    error_text = N_("Can't insert video resize filter to graph.");
    return hr;
  }

  if (engine.has_audio) {
    engine.audio_convert = make_preview_converter(config);
    hr = engine.graph->AddFilter(engine.audio_convert.get(), audio_convert_filter_name);
    if (hr < 0) return hr;
    hr = insert_filter(engine.graph, engine.audio_convert.get(), audio_renderer, 0);
    if (hr < 0) {
      error_text = N_("Can't insert audio convert filter to graph.");
      return hr;
    }
  }
  // The audio renderer was added before it was known whether the clip has sound. An input still
  // free now means that nothing was connected to it, so it leaves the graph.
  if (free_pin(audio_renderer, PINDIR_INPUT)) {
    hr = engine.graph->RemoveFilter(audio_renderer);
    if (hr < 0) return hr;
  }
  return S_OK;
}

// The second line of an open failure: what is wrong with the file, when a
// look at it tells.
C_string open_problem_text(const C_string& name) {
  std::string codec;
  switch (media::find_open_problem(name.c_str(), codec)) {
    case media::open_problem::none:
      return C_string();
    case media::open_problem::missing:
      return C_xstr("The file does not exist.").result();
    case media::open_problem::no_permission:
      return C_xstr("No permission to read the file.").result();
    case media::open_problem::not_a_video:
      return C_xstr("The file is not a video.").result();
    case media::open_problem::damaged:
      return C_xstr("The file is damaged.").result();
    case media::open_problem::no_video_stream:
      return C_xstr("The clip has no video stream.").result();
    case media::open_problem::missing_codec:
      return C_xstr("FFmpeg has no decoder for its video codec (%).").feed(codec.c_str()).result();
  }
  return C_string();
}

}  // namespace

// The message is put together in order: build_graph's line, its translation, then what
// open_problem_text finds in the file. An empty name stands for a DVD, which has no file to
// examine and gets its own status text.
HRESULT build_preview_graph(C_engine& engine, const C_config& config, int32_t device_index, const C_string& name,
                            C_string& message, C_engine_reporter& reporter) {
  bool graph_made = false;
  const HRESULT hr = build_graph(engine, config, device_index, name, message, graph_made);
  // The fixed first line is shown in the user's language before the reason
  // joins it: the joined text is no catalog key.
  if (hr < 0 && !message.empty()) message = translate(message.c_str());
  if (hr < 0 && !name.empty()) {
    const C_string reason = open_problem_text(name);
    if (!reason.empty()) message = message + "\n" + reason;
  }
  if (hr < 0 && graph_made) {
    if (!name.empty())
      reporter.show_status(
          C_xstr("File open failed '%': (%)").feed(file_name_part(name)).feed(error_text(hr)).result());
    else
      reporter.show_status(C_xstr("DVD open failed: (%)").feed(error_text(hr)).result());
  }
  if (hr >= 0) dump_graph_if_asked(engine.graph);
  return hr;
}

// The key is opened, not created. If it does not exist, key_ stays null, nothing is written and
// restore has nothing to do.
C_ligos_overlay_guard::C_ligos_overlay_guard() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ligos_key, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return;
  key_ = key;
  DWORD type = 0, value = 0, size = sizeof(value);
  // The old value is read before the zero below overwrites it, and it is remembered only when it
  // is a complete DWORD.
  if (RegQueryValueExA(key_, ligos_value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(value))
    remembered_ = value;
  const DWORD off = 0;
  RegSetValueExA(key_, ligos_value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off));
}

// Puts the remembered value back, or deletes the value when -1 says that none was remembered.
// Clearing key_ makes a second call do nothing.
void C_ligos_overlay_guard::restore() {
  if (!key_) return;
  if (remembered_ == -1) {
    RegDeleteValueA(key_, ligos_value);
  } else {
    const DWORD value = static_cast<DWORD>(remembered_);
    RegSetValueExA(key_, ligos_value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  RegCloseKey(key_);
  key_ = nullptr;
}

// 0 means that the rate is unknown. 250 frames in 10000 ms give 25. Without a count, the average
// time per frame is used in units of 100 ns, so 400000 also gives 25. The limits of 1 and 128
// apply only to this second way.
float clip_frame_rate(int32_t frame_count, int32_t duration_ms, REFERENCE_TIME average_time_per_frame) {
  if (frame_count != 0)
    return duration_ms != 0 ? static_cast<float>(frame_count) * 1000.0f / static_cast<float>(duration_ms) : 0.0f;
  if (average_time_per_frame == 0) return 0.0f;
  const float rate = 10000000.0f / static_cast<float>(average_time_per_frame);
  return rate < 1.0f || rate > 128.0f ? 0.0f : rate;
}

// Needs a graph that is already built. The named flag tells a clip from a file, which must have a
// duration, from one without a name, where a missing duration is accepted as 0.
HRESULT read_clip_facts(C_engine& engine, HWND notify_window, bool named) {
  HRESULT hr = engine.graph.query(engine.media_control);
  if (hr < 0) return hr;
  hr = engine.graph.query(engine.media_event);
  if (hr < 0) return hr;
  hr = engine.media_event->SetNotifyWindow(reinterpret_cast<OAHWND>(notify_window), graph_notify_message, 0);
  if (hr < 0) return hr;

  com_ptr<IVideoFrameStep> step = engine.graph.as<IVideoFrameStep>();
  // Compared with S_OK and not tested for success, because S_FALSE is a success code too and means
  // that stepping is not possible. Whoever uses frame_step has to expect null.
  engine.frame_step = step && step->CanStep(0, nullptr) == S_OK ? step : nullptr;

  hr = engine.graph.query(engine.media_seeking);
  if (hr < 0) return hr;
  // The count stays 0 when the graph does not count in frames; the rate then comes from the media
  // type further down.
  engine.frame_count = 0;
  if (engine.media_seeking->SetTimeFormat(&TIME_FORMAT_FRAME) >= 0) {
    LONGLONG frames = 0;
    hr = engine.media_seeking->GetDuration(&frames);
    if (hr < 0) return hr;
    engine.frame_count = static_cast<int32_t>(frames);
  }
  // The format must go back to media time before the next GetDuration, which would otherwise
  // answer in frames again.
  hr = engine.media_seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  if (hr < 0) return hr;
  LONGLONG duration = 0;
  hr = engine.media_seeking->GetDuration(&duration);
  if (hr < 0) {
    if (named) return hr;
    hr = S_OK;
    duration = 0;
  }
  // From units of 100 ns to milliseconds: 100000000 becomes 10000.
  engine.clip_length = static_cast<int32_t>(duration / 10000);

  REFERENCE_TIME average = 0;
  com_ptr<IPin> source_pin;
  if (engine.resizer) {
    // The pin feeding the resizer is the one later asked for its exact rate; it stays null when
    // there is no resizer or its input is unconnected.
    if (com_ptr<IPin> in = find_pin(engine.resizer.get(), PINDIR_INPUT, 0)) (void)in->ConnectedTo(source_pin.put());
  }
  if (engine.frame_count == 0 && engine.resizer) {
    if (com_ptr<IPin> in = find_pin(engine.resizer.get(), PINDIR_INPUT, 0)) {
      AM_MEDIA_TYPE mt{};
      // The type and size of the format block are checked before it is read as a video header; if
      // they do not fit, average stays 0 and so does the estimated rate.
      if (in->ConnectionMediaType(&mt) >= 0) {
        // Both video headers keep the average time per frame at the same offset.
        if ((mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2) && mt.pbFormat &&
            mt.cbFormat >= sizeof(VIDEOINFOHEADER))
          average = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
        FreeMediaType(mt);
      }
    }
  }
  // The source's own rate comes first: a count over a duration is only
  // near it (24.89 for a 25 fps program stream).
  engine.exact_frame_rate =
      clip_exact_frame_rate(source_pin, clip_frame_rate(engine.frame_count, engine.clip_length, average));
  // Derived from the exact rate, so the two fields agree.
  engine.frame_rate = static_cast<float>(engine.exact_frame_rate.value());
  return hr;
}

// The pin's own answer counts only if the call returns exactly S_OK and the reduced fraction is
// plausible. A null pin, a missing interface or an implausible rate all end at the estimate passed
// in as rate.
C_frame_rate clip_exact_frame_rate(IPin* source_video_pin, float rate) {
  if (source_video_pin) {
    com_ptr<IExactFrameRate> exact;
    if (SUCCEEDED(source_video_pin->QueryInterface(IID_PPV_ARGS(exact.put())))) {
      LONG num = 0, den = 1;
      if (exact->GetExactFrameRate(&num, &den) == S_OK) {
        const C_frame_rate r = frame_rate::reduced(num, den);
        if (frame_rate::plausible(r)) return r;
      }
    }
  }
  return frame_rate::from_float(rate);
}

// Undoes the conversion's changes from the far end back to the resizer, then rebuilds the sound
// and the clock. It needs the preview splitter, which marks where the conversion branched off, and
// fails without it. The graph is stopped first because filters cannot be exchanged while it runs.
HRESULT restore_preview(C_engine& engine, const C_config& config, int32_t device_index) {
  if (!engine.graph || !engine.media_control) return E_FAIL;
  HRESULT hr = engine.media_control->Stop();
  if (hr < 0) return hr;
  // The clip decodes for what it was opened for again (the preview's own
  // threads in the window), from its next start on.
  com_ptr<IBaseFilter> source;
  if (engine.graph->FindFilterByName(source_filter_name, source.put()) >= 0)
    (void)media::set_source_decode_use(source, media::current_source_choice().use);
  if (engine.avi_writer) {
    hr = engine.graph->RemoveFilter(engine.avi_writer);
    if (hr < 0) return hr;
    engine.avi_writer = nullptr;
  }
  if (!engine.preview_splitter) return E_FAIL;
  IBaseFilter* splitter = engine.preview_splitter.get();
  // Output 1 is the splitter's second connected output, which leads to the compressor. It is
  // looked up while the splitter is still in the graph, since its connections are the only way to
  // find that filter here.
  if (com_ptr<IBaseFilter> compressor = neighbour(splitter, PINDIR_OUTPUT, 1)) {
    hr = engine.graph->RemoveFilter(compressor);
    if (hr < 0) return hr;
  }
  // Follows the splitter's first output and removes the filters on the way to the renderer, so
  // this too has to happen before the splitter goes.
  com_ptr<IBaseFilter> renderer = find_renderer(engine.graph, splitter);
  if (!renderer) return E_FAIL;

  engine.preview_box = preview_size(config, device_index);
  // The resizer gets its preview settings back before it is reconnected, so the new connection is
  // made with the preview's size already set.
  engine.resizer->SetParallelPictures(1);
  engine.resizer->SetReduceFrames(false);
  // The preview shows pictures at their own times, not on the file's grid.
  engine.resizer->SetExactFrameRate(C_frame_rate{});
  engine.resizer->SetOutputSize(static_cast<DWORD>(engine.preview_box.cx), static_cast<DWORD>(engine.preview_box.cy));

  // Removing the splitter disconnects its pins. That frees the resizer's output and the renderer's
  // input, and connect_filters works only with free pins.
  hr = engine.graph->RemoveFilter(splitter);
  if (hr < 0) return hr;
  engine.preview_splitter = nullptr;
  hr = connect_filters(engine.graph, engine.resizer.get(), renderer);
  if (hr < 0) return hr;

  com_ptr<IReferenceClock> clock;
  if (engine.has_audio) {
    com_ptr<IBaseFilter> audio_renderer;
    hr = create_filter(CLSID_AudioRender, audio_renderer);
    if (hr < 0) return hr;
    hr = engine.graph->AddFilter(audio_renderer, audio_renderer_filter_name);
    if (hr < 0) return hr;
    // With sound, the new audio renderer also supplies the graph's clock, so the picture follows
    // the sound; a silent clip uses the system clock instead.
    hr = audio_renderer.query(clock);
    if (hr < 0) return hr;

    com_ptr<C_audio_convert> converter = make_preview_converter(config);
    hr = engine.graph->AddFilter(converter.get(), audio_convert_filter_name);
    if (hr < 0) return hr;
    if (engine.null_renderer) {
      // Audio was disabled for the conversion: the null renderer holds the
      // converter's place.
      hr = replace_filter(engine.graph, converter.get(), engine.null_renderer, 0);
      engine.null_renderer = nullptr;
      if (hr < 0) return hr;
    } else {
      if (engine.audio_convert) {
        // The encoder behind the old converter is removed first, so that replace_filter carries
        // over only the input side. The new converter's output is then free for the audio renderer
        // below.
        if (com_ptr<IBaseFilter> encoder = neighbour(engine.audio_convert.get(), PINDIR_OUTPUT, 0)) {
          hr = engine.graph->RemoveFilter(encoder);
          if (hr < 0) return hr;
        }
        engine.mp3_encoder = nullptr;
        hr = replace_filter(engine.graph, converter.get(), engine.audio_convert.get(), 0);
        if (hr < 0) return hr;
      }
    }
    engine.audio_convert = converter;
    hr = connect_filters(engine.graph, engine.audio_convert.get(), audio_renderer);
    if (hr < 0) return hr;
  } else {
    hr = CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(clock.put()));
    if (hr < 0) return hr;
  }

  if (engine.media_seeking) {
    // The stop position returns to the clip's end and the current position is not touched.
    // Widening before the multiplication is needed: 300000 ms times 10000 is 3000000000, too much
    // for 32 bits.
    LONGLONG stop = static_cast<LONGLONG>(engine.clip_length) * 10000;
    (void)engine.media_seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning);
  }
  com_ptr<IMediaFilter> media_filter;
  hr = engine.graph.query(media_filter);
  // The engine becomes ready only here, as the last step, so a failure anywhere above leaves its
  // state as it was.
  if (hr >= 0) {
    media_filter->SetSyncSource(clock);
    engine.state = state_ready;
  }
  return hr;
}

// Can be called at any stage of a build, since each pointer is tested before it is used. The
// window is hidden and separated from its owner while its interface is still held, because the
// owner would otherwise stay tied to a window that is going away.
void release_graph(C_engine& engine) {
  if (engine.video_window) {
    engine.video_window->put_Visible(OAFALSE);
    engine.video_window->put_MessageDrain(0);
    engine.video_window->put_Owner(0);
  }
  // Ends the graph's notifications, so the window gets no further messages from a graph that is
  // being released.
  if (engine.media_event) engine.media_event->SetNotifyWindow(0, 0, 0);
  engine.has_audio = false;
  // Failures are ignored because the graph itself is released at the end.
  auto remove = [&engine](IBaseFilter* filter) {
    if (filter && engine.graph) (void)engine.graph->RemoveFilter(filter);
  };
  // Each filter leaves the graph before its pointer is cleared, and engine.graph is cleared last
  // because the removals go through it.
  remove(engine.preview_splitter.get());
  engine.preview_splitter = nullptr;
  remove(engine.mp3_encoder);
  engine.mp3_encoder = nullptr;
  remove(engine.null_renderer);
  engine.null_renderer = nullptr;
  remove(engine.avi_writer);
  engine.avi_writer = nullptr;
  remove(engine.resizer.get());
  engine.resizer = nullptr;
  remove(engine.audio_convert.get());
  engine.audio_convert = nullptr;
  engine.media_control = nullptr;
  engine.media_event = nullptr;
  engine.frame_step = nullptr;
  engine.video_window = nullptr;
  engine.media_seeking = nullptr;
  engine.graph = nullptr;
}
