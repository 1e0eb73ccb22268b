/*
 * Opens a local file as a libavformat context: the path must be a regular file, the open runs
 * under the caller's cancel flag, and the probe mode then decides whether the file is read further
 * for stream parameters.
 */
#include "media/local_input.h"

#include <sys/stat.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
}

namespace media {

void input_closer::operator()(AVFormatContext* format) const { avformat_close_input(&format); }

local_input open_local_input(const std::string& path, const std::atomic<bool>* cancel, stream_probe probe,
                             int* open_error) {
  int failure = 0;
  if (!open_error) open_error = &failure;
  *open_error = 0;
  // A FIFO or a device would hold the open (or the probe) for ever.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *open_error = AVERROR(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *open_error = AVERROR(EINVAL);
    return nullptr;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) {
    *open_error = AVERROR(ENOMEM);
    return nullptr;
  }
  if (cancel) {
    format->interrupt_callback.callback = [](void* flag) {
      return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    };
    // The cast only fits the flag into the void* field; the callback loads it and does not write
    // to it.
    format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  // A failed open frees the context.
  const int opened = avformat_open_input(&format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    *open_error = opened;
    return nullptr;
  }
  // Owned from here on, so a failed probe below closes the file as it returns null; *open_error
  // stays 0 then.
  local_input input(format);
  bool wanted = probe == stream_probe::full;
  if (probe == stream_probe::unnamed) {
    // A header that lists no streams needs the probe too, and the loop below would not run for it.
    wanted = format->nb_streams == 0;
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (format->streams[i]->codecpar->codec_id == AV_CODEC_ID_NONE) wanted = true;
  }
  if (wanted && avformat_find_stream_info(format, nullptr) < 0) return nullptr;
  return input;
}

}  // namespace media
