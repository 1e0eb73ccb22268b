// The preview and start-up figures of the real program, offscreen, against
// FFmpeg's own cost of opening the same clip and decoding its first picture:
//
//   start-up:  the user interface, COM, the system filters and C_app::start
//              (the main window shown, the codec probe included);
//   open:      open_files until the first picture reaches the window's
//              video surface;
//   reference: avformat_open_input + find_stream_info + the decoder opened
//              + the first picture decoded, in this same process;
//   preview:   Play on the open clip until it ends: pictures presented, late
//              (shown more than one picture length after their time) and
//              dropped by the video renderer, and the process's CPU time
//              (getrusage) over the wall time, i.e. the cores used;
//   sync:      how far from its presentation time on the graph clock (the
//              audio renderer's, so the sound's) each picture was shown.
//
// Targets: every picture on time at <= 1.5 cores, within +-40 ms of the sound; open <= 2 x reference;
// start-up <= 3 x reference.  The clip (1080p30 H.264 + 48 kHz stereo AAC,
// 15 s; --size makes another picture size, --seconds another length) is
// made with the ffmpeg tool in $TMPDIR/cinna_preview_bench.  The
// audio renderer is kept silent but clocked (CINNA_TEST=1); settings go to
// a private HOME under the same folder.
//
//   preview_bench [--seconds N] [--size WxH]   all cores
//   taskset -c 0,1 preview_bench         two cores
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/skin.h"
#include "platform/com/com.h"
#include "media/registration.h"
#include "media/video_renderer.h"
#include "platform/win/registry.h"
#include "platform/win/ui/window.h"
#include "platform/win/video_surface.h"
#include "tests/support/own_program.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// FFmpeg's least work to show a clip: open, probe, open the decoder, decode one picture.
double ffmpeg_first_frame(const std::string& path) {
  const auto t0 = clock_type::now();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  double result = -1;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* context = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    if (context && avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(context, codec, nullptr) >= 0) {
      AVPacket* packet = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      bool got = false;
      while (!got && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0)
          got = avcodec_receive_frame(context, frame) == 0;
        av_packet_unref(packet);
      }
      if (!got) {  // frame threads hold pictures back until drained
        avcodec_send_packet(context, nullptr);
        got = avcodec_receive_frame(context, frame) == 0;
      }
      if (got) result = seconds_since(t0);
      av_frame_free(&frame);
      av_packet_free(&packet);
    }
    avcodec_free_context(&context);
  }
  avformat_close_input(&format);
  return result;
}

// Passes every picture on to the window's own surface and notes when the first arrives.
std::atomic<uint64_t> pictures_presented{0};
std::atomic<int64_t> first_present_ns{0};

class timing_surface final : public video_surface {
 public:
  explicit timing_surface(std::shared_ptr<video_surface> inner) : inner_(std::move(inner)) {}
  void present(const uint8_t* bits, int width, int height, int stride, int bpp, bool bottom_up) override {
    inner_->present(bits, width, height, stride, bpp, bottom_up);
    if (pictures_presented.fetch_add(1) == 0)
      first_present_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
  }
  void set_position(const RECT& rect) override { inner_->set_position(rect); }
  void set_visible(bool visible) override { inner_->set_visible(visible); }
  void set_message_drain(HWND drain) override { inner_->set_message_drain(drain); }

 private:
  std::shared_ptr<video_surface> inner_;
};

// Handles the window's messages until `done`, as the message loop would.
template <class Done>
bool pump(Done done, double timeout_s) {
  const auto t0 = clock_type::now();
  while (seconds_since(t0) < timeout_s) {
    pump_messages();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool make_clip(const std::string& path, int seconds, const std::string& size) {
  if (fs::exists(path) && fs::file_size(path) > 0) return true;
  const std::string cmd = "ffmpeg -y -loglevel error -f lavfi -i testsrc2=size=" + size +
                          ":rate=30 -f lavfi -i "
                          "sine=frequency=440:sample_rate=48000 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k '" + path +
                          ".tmp.mp4'";
  if (std::system(cmd.c_str()) != 0) return false;
  fs::rename(path + ".tmp.mp4", path);
  return true;
}

std::string archive_path() { return own_program_folder() + "/../app/Cinnabrook_Palm.dta"; }

// The program with the graph opened to the benchmark, which builds the
// preview graph on its own to time that step alone.
class C_bench_app : public C_app {
 public:
  using C_app::C_app;
  using C_conversion_run::config;
  using C_conversion_run::device_index;
  using C_conversion_run::engine;
};

media::video_renderer* find_renderer(C_app& app) {
  if (!app.engine_state().graph) return nullptr;
  com_ptr<IBaseFilter> filter;
  if (app.engine_state().graph->FindFilterByName(video_renderer_filter_name, filter.put()) < 0 || !filter)
    return nullptr;
  return dynamic_cast<media::video_renderer*>(filter.get());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::printf(
          "Usage: preview_bench [--seconds N] [--size WxH]\n"
          "Opens a 30 fps clip of N seconds (15) and WxH pixels (1920x1080) in the program, offscreen,\n"
          "plays it to its end and prints the start-up, open and preview figures against FFmpeg's own open and first "
          "picture.\n"
          "Run it under taskset -c 0,1 for the two-core figures.\n");
      return 0;
    }
  }
  std::string size = "1920x1080";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(2, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--size") size = argv[i + 1];
  }
  int clip_width = 0, clip_height = 0;
  if (std::sscanf(size.c_str(), "%dx%d", &clip_width, &clip_height) != 2 || clip_width < 16 || clip_height < 16 ||
      clip_width > 8192 || clip_height > 8192) {
    std::fprintf(stderr, "--size takes WxH, e.g. 3840x2160\n");
    return 1;
  }

  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/cinna_preview_bench";
  fs::create_directories(dir + "/home/.config");
  const std::string clip =
      dir + "/clip_" + (size == "1920x1080" ? std::string("1080p") : size) + "30_" + std::to_string(seconds) + "s.mp4";
  if (!make_clip(clip, seconds, size)) {
    std::fprintf(stderr, "the ffmpeg tool could not make %s\n", clip.c_str());
    return 1;
  }
  // A private profile, so that no setting of the user's is read or changed;
  // the last project is not reloaded at start.
  fs::remove_all(dir + "/home/.config");
  fs::create_directories(dir + "/home/.config");
  setenv("HOME", (dir + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("CINNA_TEST", "1", 1);
  fs::create_directories(dir + "/home/run");
  chmod((dir + "/home/run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir + "/home/run").c_str(), 1);

  cpu_set_t mask;
  const int cores = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
  std::printf("preview_bench: %s, %d usable cores\n", clip.c_str(), cores);

  // Reference: the first run is cold for the libraries, as the program's open is.
  std::vector<double> reference;
  for (int i = 0; i < 5; ++i) reference.push_back(ffmpeg_first_frame(clip));

  // Start-up, as the program's main() does it.
  const auto t_start = clock_type::now();
  ui_startup(&argc, argv);
  CoInitialize(nullptr);
  register_system_filters();
  const C_string previous_archive = set_data_archive_path(C_string(archive_path().c_str()));
  auto app = std::make_unique<C_bench_app>(nullptr);
  const bool started = app->start();
  const double startup = seconds_since(t_start);
  if (!started) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  const video_surface_factory window_factory = set_video_surface_factory({});
  set_video_surface_factory([window_factory](HWND owner) -> std::shared_ptr<video_surface> {
    std::shared_ptr<video_surface> inner = window_factory ? window_factory(owner) : nullptr;
    if (!inner) inner = std::make_shared<memory_video_surface>();
    return std::make_shared<timing_surface>(std::move(inner));
  });

  // Open: each time the clip replaces the list, so the graph is built anew.
  std::vector<double> opens;
  for (int i = 0; i < 5; ++i) {
    pictures_presented = 0;
    first_present_ns = 0;
    const auto t0 = clock_type::now();
    const int64_t t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    app->open_files({C_string(clip.c_str())}, true);
    const double returned = seconds_since(t0);
    if (!pump([] { return pictures_presented > 0; }, 10)) {
      std::fprintf(stderr, "no picture was shown after Open\n");
      return 1;
    }
    opens.push_back((first_present_ns - t0_ns) / 1e9);
    if (std::getenv("CINNA_PREVIEW_BENCH_DETAIL"))
      std::printf("  open %d: open_files returned after %.1f ms, first picture at %.1f ms\n", i, returned * 1e3,
                  opens.back() * 1e3);
  }

  if (std::getenv("CINNA_PREVIEW_BENCH_DETAIL")) {
    // Where an open's time goes: the graph, then the rest of open_clip, then the first picture.
    (void)app->close_clip(false);
    pictures_presented = 0;
    C_string error_text;
    const auto t0 = clock_type::now();
    const int64_t t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    HRESULT hr;
    {
      C_ligos_overlay_guard ligos;
      hr = build_preview_graph(app->engine, app->config, app->device_index, C_string(clip.c_str()), error_text, *app);
    }
    const double built = seconds_since(t0);
    (void)app->close_clip(false);
    const auto t1 = clock_type::now();
    hr = app->open_clip(C_string(clip.c_str()), error_text);
    const double opened = seconds_since(t1);
    const auto t2 = clock_type::now();
    app->seek(0, true);
    const double sought = seconds_since(t2);
    const auto t3 = clock_type::now();
    app->step_frame();
    const double stepped = seconds_since(t3);
    std::printf(
        "  detail (hr %d): build_preview_graph %.1f ms; open_clip %.1f ms (pictures %llu); seek %.1f ms; step %.1f ms; "
        "first picture %.1f ms after open_clip began\n",
        static_cast<int>(hr), built * 1e3, opened * 1e3, static_cast<unsigned long long>(pictures_presented.load()),
        sought * 1e3, stepped * 1e3,
        first_present_ns
            ? (first_present_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count()) /
                  1e6
            : -1.0);
    (void)t0_ns;
    const auto t4 = clock_type::now();
    (void)app->close_clip(true);
    const double closed = seconds_since(t4);
    const auto t5 = clock_type::now();
    app->open_files({C_string(clip.c_str())}, true);
    std::printf("  detail: close_clip %.1f ms; open_files with nothing open %.1f ms\n", closed * 1e3,
                seconds_since(t5) * 1e3);
    pump([] { return pictures_presented > 0; }, 10);
  }

  // Preview: play the whole clip.
  media::video_renderer* renderer = find_renderer(*app);
  if (!renderer || app->engine.state != state_ready) {
    std::fprintf(stderr, "the clip is not ready to play\n");
    return 1;
  }
  const media::video_renderer::playback_counts before = renderer->counts();
  // The open shows the first picture (cued) and steps to the second, so
  // those two are on screen before Play.
  const uint64_t shown_before = renderer->frames_shown();
  const double cpu0 = cpu_seconds();
  const auto t_play = clock_type::now();
  app->play();
  const bool ended = pump([&] { return app->engine.state != state_playing; }, seconds + 30.0);
  const double wall = seconds_since(t_play);
  const double cpu = cpu_seconds() - cpu0;
  const media::video_renderer::playback_counts after = renderer->counts();
  const uint64_t presented = after.presented - before.presented;
  const uint64_t late = after.late - before.late;
  const uint64_t dropped = after.dropped - before.dropped;
  const uint64_t frames = static_cast<uint64_t>(seconds) * 30;
  const uint64_t expected = frames > shown_before ? frames - shown_before : 0;

  const double ref_first = reference.front(), ref_median = median(reference);
  std::printf(
      "reference (libavformat open + probe + first picture): first %.1f ms, median %.1f ms\n"
      "start-up (window shown, codec probe included):        %.1f ms  = %.2f x reference first (target <= 3)\n"
      "open (Open to the first picture on the surface):      first %.1f ms = %.2f x, median %.1f ms = %.2f x "
      "reference median (target <= 2)\n"
      "preview %s in %.2f s: %llu of %llu pictures presented (%llu shown before Play), %llu late, %llu dropped; "
      "CPU %.2f s = %.2f cores (target: all presented, none late or dropped, <= 1.5 cores)\n"
      "sync: pictures shown from %.1f to %.1f ms after their time on the graph clock (the sound's) (target within +-40 "
      "ms)\n",
      ref_first * 1e3, ref_median * 1e3, startup * 1e3, startup / ref_first, opens.front() * 1e3,
      opens.front() / ref_first, median(opens) * 1e3, median(opens) / ref_median, ended ? "ended" : "DID NOT END", wall,
      static_cast<unsigned long long>(presented), static_cast<unsigned long long>(expected),
      static_cast<unsigned long long>(shown_before), static_cast<unsigned long long>(late),
      static_cast<unsigned long long>(dropped), cpu, cpu / wall, after.earliest / 1e4, after.latest / 1e4);

  set_video_surface_factory(window_factory);
  if (app->window && IsWindow(app->window)) DestroyWindow(app->window);
  pump_messages();
  app.reset();
  set_data_archive_path(previous_archive);
  CoUninitialize();
  registry_flush();
  ui_shutdown();
  return 0;
}
