// Opening a local media file with libavformat: the one way the readers in
// media/ open a clip (the source, its track listing, the black-bar search
// and the subtitle-track pass).
//
// Only the local file named is read: "file:" keeps a name with a colon from
// being taken as a protocol, and the protocol white list stops playlists
// and references inside the file from reaching anything else.
//
// Threads: any.  `cancel` may be set from any thread; while it is true the
// open, the probe and every later read of the input stop at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

struct AVFormatContext;

namespace media {

// How much of the file is read before the input is handed over, to learn
// the streams' parameters (avformat_find_stream_info).
enum class stream_probe {
  none,     // the header's streams as they stand
  unnamed,  // only when a stream is not named in the header (transport and program streams)
  full,     // always
};

struct input_closer {
  void operator()(AVFormatContext* format) const;
};
// An open input; releasing it closes the file.
using local_input = std::unique_ptr<AVFormatContext, input_closer>;

// Opens `path` for reading, probed as `probe` says; null when the file
// cannot be opened or probed.  `cancel` (null: none) must outlive the input.
// `open_error` (may be null) gets the open's own failure (an AVERROR), 0
// when the open succeeded.
[[nodiscard]] local_input open_local_input(const std::string& path, const std::atomic<bool>* cancel, stream_probe probe,
                                           int* open_error = nullptr);

}  // namespace media
