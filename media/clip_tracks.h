// The audio and subtitle tracks of a clip: listing them (from an open input
// or from a file) and choosing the one to play or show.  Pure functions
// over their arguments: any thread.
#pragma once

#include <string>
#include <vector>

struct AVFormatContext;

namespace media {

// One audio or subtitle track of a clip, in the file's order.
struct clip_track {
  int stream_index = -1;
  std::string language;  // as the file tags it ("eng"); empty when untagged
  bool is_default = false;
  bool forced = false;
};

struct clip_tracks {
  std::vector<clip_track> audio;      // the audio tracks
  std::vector<clip_track> subtitles;  // the text subtitle tracks (SubRip, ASS/SSA, mov_text, WebVTT)
  int chosen_audio = -1;              // into audio, -1: none plays
  int bitmap_subtitles = 0;           // picture subtitle tracks (PGS, DVB, VobSub), which are left out
};

// The audio track of `audio` to play: the one asked for by number, else the
// first in the preferred language, else the first marked default, else the
// first; -1 when there is none or the number is out of range.
int choose_track(const std::vector<clip_track>& tracks, const std::string& preferred_language, int asked_number);

// The subtitle track of `tracks` to show: the first in the preferred
// language, else the first forced one, else the first default one, else the
// first; -1 when there is none.
int choose_subtitle_track(const std::vector<clip_track>& tracks, const std::string& preferred_language);

// Lists the audio and subtitle tracks of a file without opening decoders;
// false when the file cannot be opened.
[[nodiscard]] bool list_clip_tracks(const std::string& path, clip_tracks& tracks);

// The tracks of an open input, in its streams' order.
void list_tracks(const AVFormatContext* format, clip_tracks& tracks);

}  // namespace media
