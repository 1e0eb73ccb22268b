// The conversion chain on the real filters, without the program around it:
//   source -> resizer -> XviD encoder -> AVI writer
//   source -> audio converter -> MP3 encoder -> AVI writer   (with_audio)
// built in a new filter graph that runs without a clock.  The real-chain test
// and the chain benchmark build it here, so both measure the same graph.
//
// The system filters must be registered first (register_system_filters).
// Threads: one thread builds and runs the graph.
#pragma once

#include <limits>
#include <string>

#include "platform/dshow/interfaces.h"

class C_video_resize;

struct real_chain_settings {
  std::string input, output;
  // The writer's and the resizer's frame rate; 0 takes the clip's own (the
  // first type of the source's first pin, 25 when it gives none).
  float fps = 0;
  LONG time_limit_ms = std::numeric_limits<LONG>::max();
  DWORD width = 480, height = 320;  // the area the resizer fits the picture into
  int crop_mode = 0;
  int video_kbps = 144;
  int sample_rate = 22050;  // mono
  int audio_kbps = 32;
  bool with_audio = true;           // without, the source's audio pin stays unused
  bool one_encoder_thread = false;  // XviD's "Encode on several cores" off
};

// The step that failed; the values are the chain benchmark's exit codes.
enum class real_chain_step : int {
  built = 0,
  graph = 2,
  source = 3,
  writer = 4,
  compressor = 5,
  mp3_encoder = 6,
  add_filter = 7,
  connect = 8,
  clock = 9,
  compressor_state = 12,
};

struct real_chain {
  com_ptr<IGraphBuilder> graph;
  com_ptr<IBaseFilter> resizer;
  C_video_resize* resize = nullptr;  // the resizer, for its output size
};

// Builds the chain into chain.graph; connected and with the sync source
// removed when it returns real_chain_step::built.
real_chain_step build_real_chain(const real_chain_settings& settings, real_chain& chain);

// The video compressor registered under that friendly name, or null.
com_ptr<IBaseFilter> compressor_named(const std::u16string& wanted);
