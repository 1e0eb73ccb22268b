/*
 * Sorts a clip's streams into audio and text subtitle tracks, and picks one of a list by a fixed
 * order of preference. A clip_track carries the container's stream index, while both choosers
 * return a position in the vector given to them, so the caller must read stream_index from the
 * chosen entry. Nothing is kept between calls.
 */
#include "media/clip_tracks.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_reader.h"
#include "media/languages.h"
#include "media/local_input.h"

namespace media {

namespace {

bool is_text_subtitle(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_SRT:
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_WEBVTT:
    case AV_CODEC_ID_TEXT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void list_tracks(const AVFormatContext* format, clip_tracks& tracks) {
  // The reset drops an earlier clip's lists and puts chosen_audio back to -1; choosing is left to
  // the caller.
  tracks = clip_tracks{};
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    clip_track track;
    track.stream_index = static_cast<int>(i);
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "language", nullptr, 0))
      track.language = tag->value;
    track.is_default = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    track.forced = (stream->disposition & AV_DISPOSITION_FORCED) != 0;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      tracks.audio.push_back(track);
    } else if (p->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      // A subtitle stream with no known codec (AV_CODEC_ID_NONE) is neither listed nor counted.
      if (is_text_subtitle(p->codec_id))
        tracks.subtitles.push_back(track);
      else if (p->codec_id != AV_CODEC_ID_NONE)
        ++tracks.bitmap_subtitles;
    }
  }
}

int choose_track(const std::vector<clip_track>& tracks, const std::string& preferred_language, int asked_number) {
  if (tracks.empty()) return -1;
  // Numbers count from 1: of three tracks, 2 gives index 1 and 4 gives -1, with no fallback to
  // another track. Zero or less means none was asked for.
  if (asked_number > 0) return asked_number <= static_cast<int>(tracks.size()) ? asked_number - 1 : -1;
  if (!normal_language(preferred_language).empty())
    for (size_t i = 0; i < tracks.size(); ++i)
      if (same_language(tracks[i].language, preferred_language)) return static_cast<int>(i);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].is_default) return static_cast<int>(i);
  return 0;
}

int choose_subtitle_track(const std::vector<clip_track>& tracks, const std::string& preferred_language) {
  if (tracks.empty()) return -1;
  if (!normal_language(preferred_language).empty())
    for (size_t i = 0; i < tracks.size(); ++i)
      if (same_language(tracks[i].language, preferred_language)) return static_cast<int>(i);
  // Forced goes before default: with track 0 default, track 2 forced and no language match, the
  // answer is 2.
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].forced) return static_cast<int>(i);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].is_default) return static_cast<int>(i);
  return 0;
}

bool list_clip_tracks(const std::string& path, clip_tracks& tracks) {
  quiet_ffmpeg();
  // Streams only a probe finds (transport and program streams) are looked for.
  const local_input input = open_local_input(path, nullptr, stream_probe::unnamed);
  // On failure tracks stays as the caller passed it.
  if (!input) return false;
  list_tracks(input.get(), tracks);
  return true;
}

}  // namespace media
