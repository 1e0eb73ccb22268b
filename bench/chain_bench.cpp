// The conversion chain on the real filters, without the program around it,
// against the ffmpeg command-line tool doing the same work in the same run:
//   ours:    source -> resizer (480 x 320 area, crop No) -> XviD 144 kbit/s -> AVI writer
//            source -> converter (22050 Hz mono) -> MP3 32 kbit/s -> AVI writer
//   encode:  ffmpeg -i IN -vf scale=W:H -c:v libxvid -b:v 144k -c:a libmp3lame
//                   -ar 22050 -ac 1 -b:a 32k OUT.avi
//   decode:  ffmpeg -i IN -f null -
// with W x H the size our resizer gives.  The reference clips are made by the
// benchmark itself with the ffmpeg tool (kept in $TMPDIR/cinna_chain_bench):
// 60 s of 1080p30 H.264 + 48 kHz stereo AAC, 60 s of 576p25 MPEG-2 + MP2,
// and 10 minutes of the 576p one to show that the peak memory does not grow
// with the clip's length.
//
// Each side runs as a child process of its own (ours is this program again
// with --convert), so wall time, CPU time (user + system, every thread) and
// peak resident memory (getrusage of the child) are its alone.  Printed per
// clip: every figure and the ratios ours / encode, ours / decode, and the
// peak memory difference.  Limit the cores with `taskset -c 0,1 chain_bench`:
// the children inherit the affinity.  CINNA_CHAIN_ROUNDS=N takes N rounds in
// turn and reports the median ratios.
//
//   chain_bench --convert IN OUT [SIZE_FILE] [--no-audio] [--one-encoder-thread]
//                                              one conversion in this process
//                                              (for profilers and checksums)
//
// BM_issue_rows prints, from one run on the 60 s 1080p30 clip, the rows the
// performance notes keep: all cores ours / decoding alone; two cores
// (`taskset -c 0,1`) ours / the ffmpeg command and the peak memory against
// it; and, video alone at 144 kbit/s, the luma SSIM (frame by frame in
// decode order, against ffmpeg's Lanczos scale of the source) and the size
// of ours and of the ffmpeg command (`-an`), medians of CINNA_CHAIN_ROUNDS.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_run.h"
#include "filters/video_resize.h"
#include "media/registration.h"
#include "platform/dshow/streams.h"
#include "tests/support/chain/real_chain.h"
#include "tests/support/own_program.h"

namespace {

struct C_clip {
  const char* name;
  const char* file;
  std::vector<std::string> make;  // the ffmpeg arguments that write it (before the file name)
};

std::vector<std::string> make_args(const char* size, int rate, int seconds, const std::vector<std::string>& codecs) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> a = {
      "-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=" + std::to_string(rate) + ":duration=" + d,
      "-f", "lavfi", "-i", "sine=frequency=440:beep_factor=4:sample_rate=48000:duration=" + d};
  a.insert(a.end(), codecs.begin(), codecs.end());
  a.insert(a.end(), {"-ac", "2", "-shortest"});
  return a;
}

const std::vector<std::string> h264_aac = {"-c:v",    "libx264", "-preset", "veryfast", "-pix_fmt",
                                           "yuv420p", "-c:a",    "aac",     "-b:a",     "128k"};
const std::vector<std::string> mpeg2_mp2 = {"-c:v", "mpeg2video", "-b:v", "5M", "-c:a", "mp2", "-b:a", "192k"};

const C_clip clips[] = {
    {"1080p30_h264_aac", "chain_1080p30.mp4", make_args("1920x1080", 30, 60, h264_aac)},
    {"576p25_mpeg2_mp2", "chain_576p25.mpg", make_args("720x576", 25, 60, mpeg2_mp2)},
    {"576p25_mpeg2_mp2_10min", "chain_576p25_10min.mpg", make_args("720x576", 25, 600, mpeg2_mp2)},
};

// The whole conversion of `input` into `output` in this process; the
// resizer's output size goes to `size_file` when one is named.
int convert_here(const std::string& input, const std::string& output, const char* size_file, bool with_audio,
                 bool one_encoder_thread) {
  const auto begin = std::chrono::steady_clock::now();
  register_system_filters();
  real_chain_settings settings;
  settings.input = input;
  settings.output = output;
  settings.crop_mode = CROP_MODE_NO;
  settings.with_audio = with_audio;
  settings.one_encoder_thread = one_encoder_thread;
  real_chain chain;
  if (const real_chain_step step = build_real_chain(settings, chain); step != real_chain_step::built)
    return static_cast<int>(step);
  DWORD width = 0, height = 0;
  chain.resize->GetOutputSize(&width, &height);
  if (size_file) {
    if (FILE* f = std::fopen(size_file, "w")) {
      std::fprintf(f, "%u %u\n", width, height);
      std::fclose(f);
    }
  }

  auto control = chain.graph.as<IMediaControl>();
  auto events = chain.graph.as<IMediaEventEx>();
  const auto built = std::chrono::steady_clock::now();
  if (control->Run() < 0) return 10;
  int result = 11;
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 1000) != S_OK) continue;
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE) {
      result = 0;
      break;
    }
    if (code == EC_ERRORABORT || code == EC_USERABORT) break;
  }
  control->Stop();
  const auto ended = std::chrono::steady_clock::now();
  if (std::getenv("CINNA_CHAIN_TIMES"))
    std::fprintf(stderr, "graph built in %.3f s, ran in %.3f s\n", std::chrono::duration<double>(built - begin).count(),
                 std::chrono::duration<double>(ended - built).count());
  return result;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

void BM_chain(benchmark::State& state, const C_clip* clip) {
  const std::string dir = bench_work_dir("cinna_chain_bench");
  const std::string input = dir + "/" + clip->file;
  if (!make_clip_once(dir, clip->file, clip->make)) {
    state.SkipWithError("the ffmpeg tool could not make the clip");
    return;
  }
  const std::string ours_out = dir + "/" + clip->name + "_ours.avi";
  const std::string theirs_out = dir + "/" + clip->name + "_ffmpeg.avi";
  const std::string size_file = dir + "/" + clip->name + ".size";
  const std::string self = own_program_path("chain_bench");

  // CINNA_CHAIN_ROUNDS=N runs ours and the two ffmpeg commands N times in
  // turn and reports the median of each ratio: on a loaded machine one
  // round's ratios move by a third.
  const int rounds = bench_rounds();

  for (auto _ : state) {
    std::map<std::string, std::vector<double>> figures;
    unsigned width = 0, height = 0;
    for (int round = 0; round < rounds; ++round) {
      const C_run ours = spawn_and_wait(self.c_str(), {self, "--convert", input, ours_out, size_file});
      if (!ours.ok) {
        state.SkipWithError("our conversion failed");
        return;
      }
      read_output_size(size_file, width, height);
      const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
      const C_run encode = run_ffmpeg({"-i", input, "-vf", scale, "-c:v", "libxvid", "-b:v", "144k", "-c:a",
                                       "libmp3lame", "-ar", "22050", "-ac", "1", "-b:a", "32k", theirs_out});
      const C_run decode = run_ffmpeg({"-i", input, "-f", "null", "-"});
      if (!encode.ok || !decode.ok) {
        state.SkipWithError("the ffmpeg tool failed");
        return;
      }
      std::printf(
          "%s at %ux%u%s\n"
          "  ours            %7.2f s wall %7.2f s CPU %7.1f MB peak\n"
          "  ffmpeg encode   %7.2f s wall %7.2f s CPU %7.1f MB peak\n"
          "  ffmpeg decode   %7.2f s wall %7.2f s CPU %7.1f MB peak\n"
          "  ours / encode:  wall %.2f (target <= 1.0), CPU %.2f (target <= 1.5), "
          "peak %+.1f MB (target <= +50)\n"
          "  ours / decode:  wall %.2f, CPU %.2f\n",
          clip->name, width, height,
          rounds > 1 ? (", round " + std::to_string(round + 1) + " of " + std::to_string(rounds)).c_str() : "",
          ours.wall_s, ours.cpu_s, ours.peak_mb, encode.wall_s, encode.cpu_s, encode.peak_mb, decode.wall_s,
          decode.cpu_s, decode.peak_mb, ours.wall_s / encode.wall_s, ours.cpu_s / encode.cpu_s,
          ours.peak_mb - encode.peak_mb, ours.wall_s / decode.wall_s, ours.cpu_s / decode.cpu_s);
      std::fflush(stdout);
      figures["wall_s"].push_back(ours.wall_s);
      figures["cpu_s"].push_back(ours.cpu_s);
      figures["peak_MB"].push_back(ours.peak_mb);
      figures["wall_ratio"].push_back(ours.wall_s / encode.wall_s);
      figures["cpu_ratio"].push_back(ours.cpu_s / encode.cpu_s);
      figures["decode_wall_ratio"].push_back(ours.wall_s / decode.wall_s);
      figures["decode_cpu_ratio"].push_back(ours.cpu_s / decode.cpu_s);
      figures["peak_extra_MB"].push_back(ours.peak_mb - encode.peak_mb);
    }
    state.SetIterationTime(median(figures["wall_s"]));
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
    if (rounds > 1) {
      std::printf(
          "%s, median of %d rounds:\n"
          "  ours / encode:  wall %.2f (target <= 1.0), CPU %.2f (target <= 1.5), "
          "peak %+.1f MB (target <= +50)\n"
          "  ours / decode:  wall %.2f, CPU %.2f\n",
          clip->name, rounds, median(figures["wall_ratio"]), median(figures["cpu_ratio"]),
          median(figures["peak_extra_MB"]), median(figures["decode_wall_ratio"]), median(figures["decode_cpu_ratio"]));
      std::fflush(stdout);
    }
  }
}

// The luma SSIM of `output`, frame by frame in decode order, against the
// Lanczos scale of `input` to W x H (-1 when the ffmpeg tool fails); with
// `skip`, the source's first pictures are left out.  Both sides are decoded
// to raw pictures first and paired by their place in the files: frame
// times take no part (ours are on a 333333/10000000 time base, on which
// setpts=N/TB would pair each of our pictures with the source picture
// before it).
double luma_ssim(const std::string& output, const std::string& input, unsigned width, unsigned height, int skip = 0) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string ours_raw = output + ".raw.yuv", theirs_raw = output + ".source.yuv";
  const std::string decode = "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + output +
                             "' -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo '" + ours_raw + "'";
  const std::string scale = "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + input +
                            "' -map 0:v:0 -fps_mode passthrough -vf \"trim=start_frame=" + std::to_string(skip) +
                            ",scale=" + std::to_string(width) + ":" + std::to_string(height) +
                            ":flags=lanczos\" -pix_fmt yuv420p -f rawvideo '" + theirs_raw + "'";
  double y = -1;
  if (std::system(decode.c_str()) == 0 && std::system(scale.c_str()) == 0) {
    const std::string compare = "ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt yuv420p -s " + size + " -i '" +
                                ours_raw + "' -f rawvideo -pix_fmt yuv420p -s " + size + " -i '" + theirs_raw +
                                "' -lavfi \"[0:v][1:v]ssim=shortest=1\" -f null - 2>&1";
    if (FILE* pipe = popen(compare.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, pipe))
        if (const char* at = std::strstr(line, "SSIM Y:")) y = std::atof(at + 7);
      pclose(pipe);
    }
  }
  std::remove(ours_raw.c_str());
  std::remove(theirs_raw.c_str());
  return y;
}

long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void BM_issue_rows(benchmark::State& state) {
  const C_clip* clip = &clips[0];
  const std::string dir = bench_work_dir("cinna_chain_bench");
  const std::string input = dir + "/" + clip->file;
  if (!make_clip_once(dir, clip->file, clip->make)) {
    state.SkipWithError("the ffmpeg tool could not make the clip");
    return;
  }
  const std::string self = own_program_path("chain_bench");
  const std::string ours_out = dir + "/rows_ours.avi", theirs_out = dir + "/rows_ffmpeg.avi";
  const std::string ours_video = dir + "/rows_ours_video.avi", theirs_video = dir + "/rows_ffmpeg_video.avi";
  const std::string size_file = dir + "/rows.size";
  const int rounds = bench_rounds();
  const std::vector<std::string> two_cores = {"taskset", "-c", "0,1"};
  auto with = [](std::vector<std::string> prefix, const std::vector<std::string>& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
  };
  const std::vector<std::string> ffmpeg_head = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};

  for (auto _ : state) {
    std::map<std::string, std::vector<double>> f;
    unsigned width = 0, height = 0;
    for (int round = 0; round < rounds; ++round) {
      const C_run ours_all = spawn_and_wait(self.c_str(), {self, "--convert", input, ours_out, size_file});
      read_output_size(size_file, width, height);
      const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);
      const std::vector<std::string> reference = {"-i",   input,  "-vf",  scale,        "-c:v",    "libxvid",
                                                  "-b:v", "144k", "-c:a", "libmp3lame", "-ar",     "22050",
                                                  "-ac",  "1",    "-b:a", "32k",        theirs_out};
      const C_run decode_all = run_ffmpeg({"-i", input, "-f", "null", "-"});
      const C_run ours_two =
          spawn_and_wait("taskset", with(two_cores, {self, "--convert", input, ours_out, size_file}));
      const C_run theirs_two = spawn_and_wait("taskset", with(two_cores, with(ffmpeg_head, reference)));
      const C_run ours_v =
          spawn_and_wait(self.c_str(), {self, "--convert", input, ours_video, size_file, "--no-audio"});
      const C_run theirs_v =
          run_ffmpeg({"-i", input, "-vf", scale, "-c:v", "libxvid", "-b:v", "144k", "-an", theirs_video});
      if (!ours_all.ok || !decode_all.ok || !ours_two.ok || !theirs_two.ok || !ours_v.ok || !theirs_v.ok) {
        state.SkipWithError("a conversion failed");
        return;
      }
      const double ours_ssim = luma_ssim(ours_video, input, width, height);
      const double theirs_ssim = luma_ssim(theirs_video, input, width, height);
      // Ours against the source one picture on (see the performance notes:
      // the 30 fps source loses its second picture before the compressor).
      const double ours_shifted = luma_ssim(ours_video, input, width, height, 1);
      f["ours_ssim_shifted"].push_back(ours_shifted);
      f["decode_ratio"].push_back(ours_all.wall_s / decode_all.wall_s);
      f["ours_all_s"].push_back(ours_all.wall_s);
      f["decode_s"].push_back(decode_all.wall_s);
      f["two_ratio"].push_back(ours_two.wall_s / theirs_two.wall_s);
      f["ours_two_s"].push_back(ours_two.wall_s);
      f["theirs_two_s"].push_back(theirs_two.wall_s);
      f["ours_two_MB"].push_back(ours_two.peak_mb);
      f["theirs_two_MB"].push_back(theirs_two.peak_mb);
      f["extra_two_MB"].push_back(ours_two.peak_mb - theirs_two.peak_mb);
      f["ours_ssim"].push_back(ours_ssim);
      f["theirs_ssim"].push_back(theirs_ssim);
      f["ours_KB"].push_back(double(file_size(ours_video)) / 1024);
      f["theirs_KB"].push_back(double(file_size(theirs_video)) / 1024);
      std::printf(
          "round %d of %d: decode %.2f s, ours %.2f s; two cores ours %.2f s %.1f MB, ffmpeg %.2f s %.1f MB; "
          "SSIM ours %.4f (%.0f KB), ffmpeg %.4f (%.0f KB)\n",
          round + 1, rounds, decode_all.wall_s, ours_all.wall_s, ours_two.wall_s, ours_two.peak_mb, theirs_two.wall_s,
          theirs_two.peak_mb, ours_ssim, f["ours_KB"].back(), theirs_ssim, f["theirs_KB"].back());
      std::fflush(stdout);
    }
    auto m = [&](const char* name) { return median(f[name]); };
    std::printf(
        "%s at %ux%u, %u usable cores, load %s, medians of %d:\n"
        "| | ours | the reference | target |\n|---|---|---|---|\n"
        "| all cores: ours / decode-only | %.2f (%.2f s) | decode-only %.2f s | 1.5 |\n"
        "| 2 cores: ours / the reference | %.2f (%.2f s) | %.2f s | 0.9 |\n"
        "| 2 cores, peak memory | %+.1f MB (%.1f MB) | %.1f MB | +40 MB |\n"
        "| SSIM, video alone, 144 kbit/s | %.4f at %.0f KB | %.4f at %.0f KB | above, at no larger size |\n"
        "| the same, ours against the source one picture on | %.4f | | |\n",
        clip->name, width, height, std::thread::hardware_concurrency(), load_average().c_str(), rounds,
        m("decode_ratio"), m("ours_all_s"), m("decode_s"), m("two_ratio"), m("ours_two_s"), m("theirs_two_s"),
        m("extra_two_MB"), m("ours_two_MB"), m("theirs_two_MB"), m("ours_ssim"), m("ours_KB"), m("theirs_ssim"),
        m("theirs_KB"), m("ours_ssim_shifted"));
    std::fflush(stdout);
    state.SetIterationTime(m("ours_all_s"));
    for (const auto& [name, values] : f) state.counters[name] = median(values);
  }
}

}  // namespace

BENCHMARK(BM_issue_rows)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_chain, 1080p30_h264_aac, &clips[0])->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_chain, 576p25_mpeg2_mp2, &clips[1])->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_chain, 576p25_mpeg2_mp2_10min, &clips[2])
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--convert") == 0) {
    const char* size_file = nullptr;
    bool with_audio = true, one_thread = false;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--no-audio") == 0)
        with_audio = false;
      else if (std::strcmp(argv[i], "--one-encoder-thread") == 0)
        one_thread = true;
      else
        size_file = argv[i];
    }
    return convert_here(argv[2], argv[3], size_file, with_audio, one_thread);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
