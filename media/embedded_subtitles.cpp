/*
 * Decodes one text subtitle stream on a background thread and hands the cues over through a locked
 * list. start launches run, which opens the file, decodes packet by packet and appends to found_,
 * while take empties that list from outside. ended_ is set last, under the same mutex and also
 * when the file or decoder could not be opened, so waiters are released either way and a true from
 * take means no cue is still to come.
 */
#include "media/embedded_subtitles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>

#include "media/ffmpeg_reader.h"
#include "media/local_input.h"

namespace media {

namespace {

// Fields before an ASS event's text: as the decoders give it, and as a
// script file's "Dialogue:" line has it (with times, without the order).
constexpr int kAssFieldsBeforeText = 8;
constexpr int kDialogueFieldsBeforeText = 9;
// A cue the file gives no end shows this long.
constexpr int64_t kUntimedCueMs = 4000;

// Trims each line and drops the empty ones: " a \r\n\n b" becomes "a\nb".
std::string trimmed_lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
    line.erase(0, first);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string plain_ass_text(std::string_view event) {
  std::string_view text = event;
  int fields = kAssFieldsBeforeText;
  if (text.substr(0, 9) == "Dialogue:") {
    text.remove_prefix(9);
    fields = kDialogueFieldsBeforeText;
  }
  // Only an event with all its fields is cut; a bare dialogue line is kept whole.
  size_t at = 0;
  int commas = 0;
  // Counting stops at the last field's comma, so commas in the text survive:
  // "0,0,Default,,0,0,0,,Hello, you" is cut after its eighth comma and leaves "Hello, you".
  for (size_t i = 0; i < text.size() && commas < fields; ++i)
    if (text[i] == ',') {
      ++commas;
      at = i + 1;
    }
  if (commas == fields) text.remove_prefix(at);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      const size_t close = text.find('}', i);
      // A brace that is never closed is kept as ordinary text.
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == 'N' || n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (n == 'h') {
        out += ' ';
        ++i;
        continue;
      }
    }
    // A "\r\n" pair becomes two breaks here; trimmed_lines then removes the empty line between
    // them.
    out += c == '\r' ? '\n' : c;
  }
  return trimmed_lines(out);
}

embedded_subtitle_reader::~embedded_subtitle_reader() {
  // The flag goes up before the join, which would otherwise last until the whole file had been
  // read.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void embedded_subtitle_reader::start(const std::string& path, int stream_index) {
  // A thread stays joinable after its pass has ended, so one reader makes one pass and a second
  // start does nothing.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Lowered before the thread exists, so that a wait or take right after start does not mistake
    // the initial true for a finished pass.
    ended_ = false;
    found_.clear();
  }
  cancel_ = false;
  thread_ = std::thread(&embedded_subtitle_reader::run, this, path, stream_index);
}

bool embedded_subtitle_reader::take(std::vector<subtitle_cue>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), std::make_move_iterator(found_.begin()), std::make_move_iterator(found_.end()));
  // Moving leaves the emptied elements in the list; without the clear the next call would hand
  // them out again.
  found_.clear();
  return ended_;
}

void embedded_subtitle_reader::wait() {
  std::unique_lock lock(mutex_);
  ended_changed_.wait(lock, [&] { return ended_; });
}

bool embedded_subtitle_reader::wait_for(int ms) {
  std::unique_lock lock(mutex_);
  return ended_changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
}

void embedded_subtitle_reader::run(std::string path, int stream_index) {
  quiet_ffmpeg();
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = av_packet_alloc();
  // A pass cancelled (the clip closed) stops inside a read too.  The
  // streams are probed, as the clip's reader probes them: the cues lie on
  // the clip's time line, whose start (the earliest stream's) only the probe
  // finds.
  local_input input = packet ? open_local_input(path, &cancel_, stream_probe::full) : nullptr;
  AVFormatContext* format = input.get();
  bool ok = format && stream_index >= 0 && stream_index < static_cast<int>(format->nb_streams) &&
            format->streams[stream_index]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
  AVStream* stream = ok ? format->streams[stream_index] : nullptr;
  if (ok) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
      format->streams[i]->discard = static_cast<int>(i) == stream_index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    ok = decoder && avcodec_parameters_to_context(decoder, stream->codecpar) >= 0;
    if (ok) {
      decoder->pkt_timebase = stream->time_base;
      ok = avcodec_open2(decoder, codec, nullptr) >= 0;
    }
  }
  // start_time is in microseconds: with 1400000 the origin is 1400 ms, and a packet stamped 5 s
  // gives a cue at 3600 ms.
  const int64_t origin_ms = ok && format->start_time != AV_NOPTS_VALUE ? format->start_time / 1000 : 0;
  while (ok && !cancel_) {
    if (av_read_frame(format, packet) < 0) break;
    // A packet without a time stamp cannot be placed on the time line and is skipped.
    if (packet->stream_index != stream_index || packet->pts == AV_NOPTS_VALUE) {
      av_packet_unref(packet);
      continue;
    }
    AVSubtitle subtitle{};
    int got = 0;
    const int used = avcodec_decode_subtitle2(decoder, &subtitle, &got, packet);
    if (used >= 0 && got) {
      subtitle_cue cue;
      const int64_t at = av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000}) - origin_ms;
      cue.start_ms = at + subtitle.start_display_time;
      // The end comes from the decoder, else from the packet's duration, else from the fixed
      // length. For a packet at 2000 ms with both display times 0, a duration of 1500 ms ends the
      // cue at 3500, no duration at 6000. UINT32_MAX counts as no end given.
      if (subtitle.end_display_time > subtitle.start_display_time && subtitle.end_display_time != UINT32_MAX)
        cue.end_ms = at + subtitle.end_display_time;
      else if (packet->duration > 0)
        cue.end_ms = at + av_rescale_q(packet->duration, stream->time_base, AVRational{1, 1000});
      else
        cue.end_ms = cue.start_ms + kUntimedCueMs;
      // All text rectangles of one packet share a cue, one below the other; a bitmap rectangle
      // adds nothing.
      for (unsigned r = 0; r < subtitle.num_rects; ++r) {
        const AVSubtitleRect* rect = subtitle.rects[r];
        std::string line;
        if (rect->type == SUBTITLE_ASS && rect->ass)
          line = plain_ass_text(rect->ass);
        else if (rect->type == SUBTITLE_TEXT && rect->text)
          line = trimmed_lines(rect->text);
        if (line.empty()) continue;
        if (!cue.text.empty()) cue.text += '\n';
        cue.text += line;
      }
      // An event holding only override blocks leaves no text and gives no cue.
      if (!cue.text.empty()) {
        std::lock_guard lock(mutex_);
        found_.push_back(std::move(cue));
      }
      avsubtitle_free(&subtitle);
    }
    av_packet_unref(packet);
  }
  // Reached after a failed setup too, where the decoder may still be null, which the call accepts.
  // The input is released before ended_ is set, so whoever wait lets go finds the pass done with
  // the file.
  avcodec_free_context(&decoder);
  input.reset();
  av_packet_free(&packet);
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_changed_.notify_all();
}

}  // namespace media
