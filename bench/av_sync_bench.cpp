// Sound and picture over a long clip: a 10 min flash-and-tone clip (30 fps
// H.264 with AAC, made by the ffmpeg tool in $TMPDIR/cinna_av_sync_bench) is
// converted by the batch converter beside this build (a private HOME), and
// the output decoded with libavformat.  Prints the offset (tone minus flash)
// at the start, at the end and its spread over the file, and how long each
// stream lasts.
//
// Target: the offset within +-20 ms of the clip's own, its spread at most
// 3 ms over the 10 min.  Exit status 1 when missed.
//
//   av_sync_bench [--minutes N] [--fps N]
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <vector>

#include "tests/support/av_sync.h"
#include "tests/support/own_program.h"

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  double minutes = 10;
  int fps = 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "Usage: av_sync_bench [--minutes N] [--fps N]\n"
          "Converts a flash-and-tone clip of N minutes (10) at N frames a second (30) with the batch\n"
          "converter beside this build and prints the sound-to-picture offset over the output.\n");
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes"))
      minutes = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--fps"))
      fps = std::atoi(argv[++i]);
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "cinna_av_sync_bench";
  fs::create_directories(dir / "home" / ".config");
  fs::create_directories(dir / "out");
  const std::string clip =
      (dir / ("clip-" + std::to_string(int(minutes * 60)) + "s-" + std::to_string(fps) + ".mp4")).string();
  if (!fs::exists(clip)) {
    flash_beep_clip c;
    c.seconds = minutes * 60;
    c.fps = fps;
    c.ffmpeg_args = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    if (!make_flash_beep_clip(c, clip + ".part.mp4")) {
      std::fprintf(stderr, "the ffmpeg tool could not make the clip\n");
      return 2;
    }
    fs::rename(clip + ".part.mp4", clip);
  }
  const std::string converter = own_program_folder() + "/../app/cinnabrook-convert";
  const std::string out = (dir / "out").string();
  fs::remove(dir / "out" / (fs::path(clip).stem().string() + ".avi"));
  std::vector<std::string> args = {converter, "-d", out, clip};
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(), "QT_QPA_PLATFORM=offscreen",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> argv_c, env_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, converter.c_str(), nullptr, nullptr, argv_c.data(), env_c.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", converter.c_str());
    return 2;
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the conversion failed\n");
    return 2;
  }
  const std::string avi = out + "/" + fs::path(clip).stem().string() + ".avi";
  const av_offsets own = pair_onsets(find_onsets(clip));
  const av_onsets onsets = find_onsets(avi);
  const av_offsets file = pair_onsets(onsets);
  if (file.offsets.empty() || own.offsets.empty()) {
    std::fprintf(stderr, "no flash with a tone found\n");
    return 2;
  }
  const bool ok = std::fabs(file.lowest - own.mean) <= 0.020 && std::fabs(file.highest - own.mean) <= 0.020 &&
                  file.spread() <= 0.003;
  std::printf(
      "%.0f min at %d fps: %zu flashes with tones; offset %.2f ms at the start, %.2f ms at the end, %.2f .. %.2f ms "
      "(clip's own %.2f ms), spread %.2f ms (target <= 3, within +-20 of the clip's): %s\n"
      "video %.3f s, sound %.3f s\n",
      minutes, fps, file.offsets.size(), file.offsets.front() * 1e3, file.offsets.back() * 1e3, file.lowest * 1e3,
      file.highest * 1e3, own.mean * 1e3, file.spread() * 1e3, ok ? "met" : "MISSED", onsets.video_end,
      onsets.audio_end);
  return ok ? 0 : 1;
}
