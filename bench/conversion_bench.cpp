// One segment's whole conversion (decode, resize, XviD, MP3, AVI writer)
// with the default settings, against the ffmpeg command-line tool making
// the same output:
//   ffmpeg -i IN -vf scale=W:H -c:v libxvid -b:v 144k -c:a libmp3lame
//          -ar 22050 -ac 1 -b:a 32k OUT.avi
// with W x H the size the resizer gives.  Two 60 s sources, made at run time
// with the ffmpeg tool: 1080p H.264 + AAC and 576p MPEG-2 + MP2.
//
// Each side runs in a child process of its own, so its wall time, CPU time
// (user + system, all threads) and peak resident memory are its alone.
// Printed per source: both sides' figures and the ratios ours / ffmpeg's
// (below 1 is faster or smaller).  No target here.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "engine/codecs.h"
#include "engine/conversion_graph.h"
#include "engine/preview_graph.h"
#include "media/audio_output.h"
#include "media/registration.h"

namespace {

struct C_source {
  const char* name;
  const char* file;
  std::vector<std::string> make;  // the ffmpeg arguments that write it (before the file name)
};

const C_source sources[] = {
    {"1080p_h264_aac",
     "cinna_bench_1080p.mp4",
     {"-f",       "lavfi",   "-i",      "testsrc2=size=1920x1080:rate=25:duration=60",
      "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=60",
      "-c:v",     "libx264", "-preset", "veryfast",
      "-pix_fmt", "yuv420p", "-c:a",    "aac",
      "-b:a",     "128k",    "-ac",     "2",
      "-shortest"}},
    {"576p_mpeg2_mp2",
     "cinna_bench_576p.mpg",
     {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=60", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "mpeg2video", "-b:v", "5M", "-c:a", "mp2", "-b:a",
      "192k", "-ac", "2", "-shortest"}},
};

// The conversion of the whole clip into `output`, in this process (the child).
// The resizer's output size goes to `size_file` for the ffmpeg side.
int convert_here(const std::string& input, const std::string& output, const std::string& size_file) {
  // No sound from a benchmark: the preview's audio renderer gets the silent output.
  media::set_pcm_output_opener([](const media::pcm_format& f) { return media::make_silent_output(f); });
  register_system_filters();
  C_config config;  // the defaults
  const int32_t device = 0;

  codec_list codecs;
  int32_t selected = -1;
  if (!probe_codecs(config.video_codec_name, codecs, selected) || selected < 1) return 2;

  struct : C_engine_reporter {
    void show_status(const C_string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  } reporter;
  C_engine engine;
  C_string error;
  if (FAILED(build_preview_graph(engine, config, device, input.c_str(), error, reporter))) return 3;
  if (FAILED(read_clip_facts(engine, nullptr, true))) return 4;
  engine.state = state_ready;

  C_conversion_target target;
  target.file = output.c_str();
  target.end_ms = static_cast<uint32_t>(engine.clip_length);
  target.codec = codecs[static_cast<size_t>(selected)];
  if (FAILED(build_conversion_graph(engine, config, device, target))) return 5;
  DWORD width = 0, height = 0;
  engine.resizer->GetOutputSize(&width, &height);
  if (FILE* f = std::fopen(size_file.c_str(), "w")) {
    std::fprintf(f, "%u %u\n", width, height);
    std::fclose(f);
  }

  LONGLONG from = 0, to = static_cast<LONGLONG>(target.end_ms) * 10000;
  engine.media_seeking->SetPositions(&from, AM_SEEKING_AbsolutePositioning, &to, AM_SEEKING_AbsolutePositioning);
  if (FAILED(engine.media_control->Run())) return 6;
  LONG code = 0;
  if (engine.media_event->WaitForCompletion(600000, &code) != S_OK) return 7;
  engine.media_control->Stop();
  release_graph(engine);
  return 0;
}

C_run run_ours(const std::string& input, const std::string& output, const std::string& size_file) {
  const auto start = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) _exit(convert_here(input, output, size_file));
  return finish_child(pid, start);
}

void BM_conversion(benchmark::State& state, const C_source* source) {
  const std::string dir = bench_work_dir("cinna_conversion_bench");
  const std::string input = dir + "/" + source->file;
  if (!make_clip_once(dir, source->file, source->make)) {
    state.SkipWithError("the ffmpeg tool could not make the source clip");
    return;
  }
  const std::string ours_out = dir + "/" + source->name + "_ours.avi";
  const std::string theirs_out = dir + "/" + source->name + "_ffmpeg.avi";
  const std::string size_file = dir + "/" + source->name + ".size";

  for (auto _ : state) {
    const C_run ours = run_ours(input, ours_out, size_file);
    if (!ours.ok) {
      state.SkipWithError("the conversion failed");
      return;
    }
    unsigned width = 0, height = 0;
    read_output_size(size_file, width, height);
    const C_run theirs = run_ffmpeg(
        {"-i", input, "-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height), "-c:v", "libxvid", "-b:v",
         "144k", "-c:a", "libmp3lame", "-ar", "22050", "-ac", "1", "-b:a", "32k", theirs_out});
    if (!theirs.ok) {
      state.SkipWithError("the ffmpeg tool failed");
      return;
    }
    state.SetIterationTime(ours.wall_s);
    state.counters["wall_s"] = ours.wall_s;
    state.counters["cpu_s"] = ours.cpu_s;
    state.counters["peak_MB"] = ours.peak_mb;
    state.counters["ffmpeg_wall_s"] = theirs.wall_s;
    state.counters["ffmpeg_cpu_s"] = theirs.cpu_s;
    state.counters["ffmpeg_peak_MB"] = theirs.peak_mb;
    state.counters["wall_ratio"] = ours.wall_s / theirs.wall_s;
    state.counters["cpu_ratio"] = ours.cpu_s / theirs.cpu_s;
    state.counters["peak_ratio"] = ours.peak_mb / theirs.peak_mb;
    std::printf(
        "%s %ux%u: ours %.2f s wall, %.2f s CPU, %.1f MB peak; ffmpeg %.2f s wall, %.2f s CPU, %.1f MB peak; "
        "ratios wall %.2f, CPU %.2f, memory %.2f\n",
        source->name, width, height, ours.wall_s, ours.cpu_s, ours.peak_mb, theirs.wall_s, theirs.cpu_s, theirs.peak_mb,
        ours.wall_s / theirs.wall_s, ours.cpu_s / theirs.cpu_s, ours.peak_mb / theirs.peak_mb);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_conversion, 1080p_h264_aac, &sources[0])->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_conversion, 576p_mpeg2_mp2, &sources[1])->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
