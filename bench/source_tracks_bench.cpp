// Opening a clip with many tracks: the FFmpeg source's open and first
// picture and sound for a Matroska clip with 30 audio tracks, and for one
// with 100 subtitle tracks, against the same clip with one track of each
// (the target: within 2x), and the background pass over one subtitle track
// of the 100.  The clips are made with the ffmpeg tool in a scratch folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/embedded_subtitles.h"
#include "media/ffmpeg_reader.h"
#include "tests/support/scratch.h"

namespace {

scratch_folder& folder() {
  static scratch_folder scratch{"cinna_tracks_bench"};
  return scratch;
}

std::string make_clip(const std::string& name, int audio_tracks, int subtitle_tracks) {
  const std::string path = folder().path() + "/" + name;
  const std::string srt = folder().path() + "/cues.srt";
  if (FILE* f = std::fopen(srt.c_str(), "w")) {
    for (int i = 0; i < 100; ++i)
      std::fprintf(f, "%d\n00:00:%02d,000 --> 00:00:%02d,500\nLine %d\n\n", i + 1, i / 2, i / 2, i);
    std::fclose(f);
  }
  std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60";
  std::string maps = " -map 0";
  for (int i = 0; i < audio_tracks; ++i) {
    command += " -f lavfi -i sine=f=" + std::to_string(300 + 10 * i) + ":d=60";
    maps += " -map " + std::to_string(1 + i);
  }
  for (int i = 0; i < subtitle_tracks; ++i) {
    command += " -i '" + srt + "'";
    maps += " -map " + std::to_string(1 + audio_tracks + i);
  }
  command += maps + " -c:v mpeg4 -c:a aac -b:a 32k -c:s srt '" + path + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot make %s\n", name.c_str());
  return path;
}

const std::string& clip(int audio_tracks, int subtitle_tracks) {
  static const std::string one = make_clip("one.mkv", 1, 1);
  static const std::string audio = make_clip("audio30.mkv", 30, 1);
  static const std::string subtitles = make_clip("subtitles100.mkv", 1, 100);
  if (audio_tracks > 1) return audio;
  if (subtitle_tracks > 1) return subtitles;
  return one;
}

void OpenAndFirstPicture(benchmark::State& state) {
  const std::string& path = clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    media::ffmpeg_reader reader;
    if (reader.open(path) != media::open_status::ok) {
      state.SkipWithError("cannot open");
      break;
    }
    reader.enable_streams(true, true);
    media::video_picture picture;
    media::audio_block block;
    benchmark::DoNotOptimize(reader.read_video(picture));
    benchmark::DoNotOptimize(reader.read_audio(block));
  }
}
BENCHMARK(OpenAndFirstPicture)->Args({1, 1})->Args({30, 1})->Args({1, 100})->Unit(benchmark::kMillisecond);

void SubtitlePass(benchmark::State& state) {
  const std::string& path = clip(1, 100);
  media::clip_tracks tracks;
  if (!media::list_clip_tracks(path, tracks) || tracks.subtitles.empty()) {
    state.SkipWithError("no subtitle track");
    return;
  }
  size_t cues = 0;
  for (auto _ : state) {
    media::embedded_subtitle_reader pass;
    pass.start(path, tracks.subtitles[50].stream_index);
    pass.wait();
    std::vector<media::subtitle_cue> found;
    pass.take(found);
    cues = found.size();
  }
  state.counters["cues"] = static_cast<double>(cues);
}
BENCHMARK(SubtitlePass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
