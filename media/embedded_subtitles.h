// A text subtitle track inside a clip (SubRip, ASS/SSA, mov_text, WebVTT),
// read by a pass of its own: a thread opens the file again, lets the
// demuxer drop every stream but the subtitle track, and decodes its packets
// with libavcodec's subtitle decoder into cues of plain UTF-8 text (ASS
// styling and override codes dropped).  Opening the clip never waits for
// it; the preview takes the cues as they come, the conversion waits for the
// pass to end.
//
// Threads: start(), wait() and the destructor on the owner's thread;
// take() on any.  The pass's thread touches only its own demuxer and
// decoder; the cues found wait under the reader's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace media {

struct subtitle_cue {
  int64_t start_ms = 0;  // on the clip's time line (its first time stamp is 0); may be negative in a bad file
  int64_t end_ms = 0;
  std::string text;  // UTF-8, lines joined by '\n'
};

// The text of one ASS event as FFmpeg's decoders give it ("ReadOrder,
// Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text", or a script's
// "Dialogue:" line), or a bare dialogue text: the fields before the text dropped, override blocks
// ("{\i1}") removed, "\N" and "\n" made line breaks, "\h" a space.
std::string plain_ass_text(std::string_view event);

class embedded_subtitle_reader {
 public:
  embedded_subtitle_reader() = default;
  ~embedded_subtitle_reader();
  embedded_subtitle_reader(const embedded_subtitle_reader&) = delete;
  embedded_subtitle_reader& operator=(const embedded_subtitle_reader&) = delete;

  // Starts the pass over stream `stream_index` of the local file at path (UTF-8).
  void start(const std::string& path, int stream_index);
  // Moves the cues found since the last call to the end of `out`; true
  // once the pass has ended and every cue has been taken.
  bool take(std::vector<subtitle_cue>& out);
  // Returns once the pass has ended (at once when none was started).
  void wait();
  // Waits up to `ms` for the pass to end; true when it has.
  [[nodiscard]] bool wait_for(int ms);

 private:
  void run(std::string path, int stream_index);

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::vector<subtitle_cue> found_;  // under mutex_, as is ended_
  bool ended_ = true;
};

}  // namespace media
