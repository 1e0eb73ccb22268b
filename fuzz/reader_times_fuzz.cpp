// The reader's packet times: the input changes the times of a small
// Matroska clip's packets (pictures and sound), one change per packet in
// turn - a step ahead or back, a time far off, the end of 64 bits - and the
// reader reads the copy to its end.  It must end, and deliver nothing
// beyond the clip's duration and the margin it allows past it.
extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/ffmpeg_reader.h"
#include "tests/support/fixtures.h"

namespace {

struct change {
  uint8_t kind;
  uint32_t value;
};

void retime(const change& c, packet_times& t) {
  constexpr int64_t ms = 10'000;
  const int64_t value = c.value;
  switch (c.kind % 6) {
    case 0:
      break;
    case 1:
      t.pts += value * ms;  // up to 49 days on
      break;
    case 2:
      t.pts -= value * ms;
      t.dts -= value * ms;
      break;
    case 3:
      t.pts += value * ms;
      t.dts += value * ms;
      break;
    case 4:
      t.pts = INT64_MAX / (1 + (value & 0xff));
      break;
    default:
      t.dts += (value & 0xffff) * ms;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  static const std::string clip = fixture_path(fixture_kind::mkv_float_51);
  fuzz::fuzz_input in(data, size);
  std::vector<change> changes;
  while (in.left() && changes.size() < 4096) changes.push_back({in.u8(), in.u32()});
  if (changes.empty()) return 0;
  const std::string copy = fuzz::scratch_folder() + "/retimed.mkv";
  size_t next = 0;
  const bool written = remux_retimed(clip, copy, "matroska",
                                     [&](bool, int, packet_times& t) { retime(changes[next++ % changes.size()], t); });
  if (!written) return 0;

  media::ffmpeg_reader reader;
  if (reader.open(copy) != media::open_status::ok) return 0;
  // Past the duration by the margin the reader allows, and by a frame and
  // the sound held back at a packet the times put behind the one before.
  const int64_t bound = reader.duration() > 0
                            ? reader.duration() + media::packet_time_filter::kMostAhead + 3 * media::kUnitsPerSecond
                            : INT64_MAX;
  reader.enable_streams(true, true);
  std::thread sound([&] {
    media::audio_block block;
    while (reader.read_audio(block) == media::read_status::sample) FUZZ_CHECK(block.stop <= bound);
  });
  media::video_picture picture;
  while (reader.read_video(picture) == media::read_status::sample) FUZZ_CHECK(picture.start <= bound);
  sound.join();
  return 0;
}
