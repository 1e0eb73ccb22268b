// The conversion graph: the open clip's preview graph rebuilt in place for
// one segment.
//
//   video, preview: source, decoders -> video resizer -> preview splitter
//                   output 1 -> video renderer
//   video, output:  preview splitter output 2 -> compressor -> AVI writer
//   audio enabled:  source, decoders -> new audio converter -> MP3 encoder
//                   -> AVI writer
//   audio disabled: source, decoders -> null renderer
//
// The resizer is switched to the device's full screen size and the graph
// is left without a reference clock, so it runs as fast as the filters
// work.  restore_preview (engine/preview_graph.h) turns it back.
//
// Threads: the user-interface thread, with the graph stopped or paused.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/config.h"
#include "engine/preview_graph.h"
#include "foundation/string.h"
#include "platform/dshow/interfaces.h"

// Names under which the conversion's filters join the graph.
inline constexpr const WCHAR* preview_splitter_filter_name = u"Preview splitter";
inline constexpr const WCHAR* video_encoder_filter_name = u"Video Encoder";
inline constexpr const WCHAR* avi_writer_filter_name = u"AVI Writer";
inline constexpr const WCHAR* mp3_codec_filter_name = u"MP3 codec";
inline constexpr const WCHAR* null_audio_filter_name = u"Null Audio";

// The caption of the connection failures' message boxes.
inline constexpr const char* conversion_graph_caption = "Cinnabrook";

// What one segment's conversion needs besides the engine and the settings.
struct C_conversion_target {
  C_string file;          // the output file (".avi" or ".pdb")
  uint32_t start_ms = 0;  // the segment's span within the clip
  uint32_t end_ms = 0;
  IMoniker* codec = nullptr;  // the current codec entry (null: none)
  bool create_new = false;    // the file must not exist yet (see C_avi_writer::create)
};

// The MP3 bit rate for an output rate: the chosen one, but at least
// 32 kbit/s above 22050 Hz (MPEG-1 layer III has no lower rates there) and
// at most 64 kbit/s at 8000 Hz (LAME's MPEG-2.5 has no higher ones: it
// would encode at 64 while the file's header claimed the rate chosen, and
// the sound's times read from it would run at the wrong speed).
int32_t mp3_bitrate_for(int32_t output_rate, int32_t chosen_kbps);

// Rebuilds the engine's preview graph into the conversion graph for target.
// The caller has paused a playing preview first (the main window's stop).
// Without a codec (the empty entry) it fails at once with E_POINTER and
// makes no file.  The AVI writer creates the file at once: E_ACCESSDENIED
// when it cannot, with the graph untouched.  Any later failure leaves the graph as far as
// it got (the caller closes the clip); the seven connection failures also
// show their own message box (no owner, caption "Cinnabrook").  Returns the
// first failure, else the result of asking for the graph's IMediaFilter.
// The engine state is not changed.  `keep_waiting`, when given, is called
// about every 100 ms while the source's black-bar search is waited for; its
// false ends the build with E_ABORT, the writer released and the preview
// graph untouched (stopped).
[[nodiscard]] HRESULT build_conversion_graph(C_engine& engine, const C_config& config, int32_t device_index,
                                             const C_conversion_target& target,
                                             const std::function<bool()>& keep_waiting = {});
