// The preview graph of an open clip and the engine state that goes with it.
//
// Opening a clip lets DirectShow render the file onto a video renderer and
// an audio renderer of our own choosing, then puts the video resizer in
// front of the video renderer (sized to the device's preview box) and the
// audio converter in front of the audio renderer.  The conversion graph is
// later built from this same graph in place and turned back by
// restore_preview.
//
// C_engine holds everything the graph operations need: the graph's
// interfaces, the program's filters in it and the facts of the clip.  The
// application object owns one and hands it to these operations; the engine
// never reaches the window: status lines go through C_engine_reporter,
// message texts come back as results.
//
// Threads: the user-interface thread only.  The graph's streaming threads
// reach the application through the notify message (graph_notify_message)
// only; the filters' parameters set from here are plain relaxed stores.
#pragma once

#include <cstdint>

#include "engine/config.h"
#include "filters/audio_convert.h"
#include "filters/tee.h"
#include "filters/video_resize.h"
#include "foundation/string.h"
#include "platform/dshow/formats.h"
#include "platform/dshow/interfaces.h"
#include "media/ffmpeg_reader.h"
#include "platform/win/messages.h"

// The engine states; the main window's enabling table is keyed by them.
enum engine_state : int32_t {
  state_closed = 0,      // no clip open
  state_ready = 1,       // a clip is open, its graph paused or stopped
  state_playing = 2,     // the preview runs
  state_converting = 3,  // a segment is being converted
};

// The message the graph posts to the main window when an event is queued.
inline constexpr UINT graph_notify_message = WM_USER + 13;

// Names of the filters in the graph.
inline constexpr const WCHAR* source_filter_name = u"Source";
inline constexpr const WCHAR* video_renderer_filter_name = u"Video Renderer";
inline constexpr const WCHAR* audio_renderer_filter_name = u"Audio Renderer";
inline constexpr const WCHAR* video_resize_filter_name = u"Video Resize";
inline constexpr const WCHAR* audio_convert_filter_name = u"Audio Convert";

// Output rate of the preview's audio converter.
inline constexpr DWORD preview_audio_rate = 22050;

// Where the engine's status lines go (the main window's status bar, part 0).
class C_engine_reporter {
 public:
  virtual ~C_engine_reporter() = default;
  virtual void show_status(const C_string& text) = 0;
};

struct C_engine {
  int32_t state = state_closed;

  // The preview interfaces of the filter graph manager.
  com_ptr<IGraphBuilder> graph;
  com_ptr<IMediaControl> media_control;
  com_ptr<IMediaEventEx> media_event;
  com_ptr<IVideoFrameStep> frame_step;  // only when stepping one frame is possible
  com_ptr<IVideoWindow> video_window;
  com_ptr<IMediaSeeking> media_seeking;

  // The program's filters, kept as objects so their own operations can be
  // called directly.
  com_ptr<C_video_resize> resizer;
  com_ptr<C_audio_convert> audio_convert;  // the current converter, or none

  // Present while a conversion graph is built (set by the conversion graph
  // builder, released by restore_preview and release_graph).
  com_ptr<C_tee> preview_splitter;
  com_ptr<IBaseFilter> avi_writer;
  com_ptr<IBaseFilter> mp3_encoder;
  com_ptr<IBaseFilter> null_renderer;  // takes the converter's place when audio is disabled

  // Facts of the open clip.
  bool has_audio = false;
  WAVEFORMATEX audio_format{};    // the audio renderer's connection (first 18 bytes)
  int32_t frame_count = 0;        // 0 when the source cannot count frames
  int32_t clip_length = 0;        // ms
  float frame_rate = 0;           // frames per second, 0 when unknown
  C_frame_rate exact_frame_rate;  // the same as a fraction (0/1 when unknown)
  media::clip_tracks tracks;      // the clip's audio and subtitle tracks (empty when the source is not ours)
  bool picture_facts_known = false;
  media::clip_video_facts picture_facts;  // where the source's pictures lie (when known)

  // The preview box the resizer was made for (device row, orientation).
  SIZE preview_box{};
};

// Builds the preview graph for `name` into engine (graph, resizer, audio
// converter, has_audio, audio_format).  On failure error_text gets the short
// message for the caller's box ("Can't render file." ...), the reporter the
// "File open failed '%': (%)" line, and the partly built graph stays in
// engine for release_graph.
[[nodiscard]] HRESULT build_preview_graph(C_engine& engine, const C_config& config, int32_t device_index,
                                          const C_string& name, C_string& error_text, C_engine_reporter& reporter);

// The other product's decoder setting that must be off while DirectShow
// chooses decoders: remembers HKCU\Software\Ligos\LSX-MPEG Player
// "UseOverlayMixer" and sets it to 0 when the key exists; restore() (or the
// destructor) puts it back, deleting it when it was missing.
class C_ligos_overlay_guard {
 public:
  C_ligos_overlay_guard();
  ~C_ligos_overlay_guard() { restore(); }
  C_ligos_overlay_guard(const C_ligos_overlay_guard&) = delete;
  C_ligos_overlay_guard& operator=(const C_ligos_overlay_guard&) = delete;
  void restore();

 private:
  HKEY key_ = nullptr;
  int64_t remembered_ = -1;  // -1: the value was missing
};
inline constexpr const char* ligos_key = "Software\\Ligos\\LSX-MPEG Player";
inline constexpr const char* ligos_value = "UseOverlayMixer";

// After the video window is attached: media control, media event with the
// notify window (graph_notify_message), frame stepping, media seeking, the
// frame count, duration and frame rate.  `named`: a clip name was given
// (without one a failed duration read is no failure).
[[nodiscard]] HRESULT read_clip_facts(C_engine& engine, HWND notify_window, bool named);

// The frame rate rule of an opened clip: from the frame count and duration
// when the source counts frames, else from the average time per frame of
// the resizer's input (100-ns units); outside 1..128 it is unknown (0).
float clip_frame_rate(int32_t frame_count, int32_t duration_ms, REFERENCE_TIME average_time_per_frame);
// The exact rate of an opened clip: the one its source's video pin tells
// (IExactFrameRate, FFmpeg's average frame rate), else the fraction behind
// clip_frame_rate's float.
C_frame_rate clip_exact_frame_rate(IPin* source_video_pin, float frame_rate);

// Turns a conversion graph back into the preview graph; engine state ready
// on success.
[[nodiscard]] HRESULT restore_preview(C_engine& engine, const C_config& config, int32_t device_index);

// Releases the graph: video window hidden and detached, notifications
// stopped, the program's filters removed and released, every interface
// released.  has_audio is cleared; the state is left to the caller.
void release_graph(C_engine& engine);
