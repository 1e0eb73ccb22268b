/*
 * Turns the facts of a clip into the short texts of the main window and estimates the size of a
 * converted segment. The functions keep no state and work only from their arguments. Sizes pass
 * through in steps: estimate_kb yields kilobytes, estimate_text turns them back into bytes, and
 * size_text rounds and picks the unit.
 */
#include "app/clip_info.h"

#include <string>

#include "foundation/xstr.h"
#include "platform/win/translate.h"

// Half a second is added first so that the length rounds to the nearest second: 59500 ms becomes
// 60000 and gives 0 hours, 1 minute, 0 seconds.
C_string clip_length_text(int32_t length_ms) {
  const int32_t a = length_ms + 500;
  const int32_t seconds = (a / 1000) % 60;
  const int32_t minutes = (a / 60000) % 60;
  const int32_t hours = a / 3600000;
  return C_xstr("Length: %:#.2%:#.2%").feed(hours).feed(minutes).feed(seconds).result();
}

C_string size_text(uint32_t bytes) {
  const uint32_t kb = (bytes + 512u) / 1024u;
  // The decimal is cut off, not rounded: 2401 KB leaves 353 over 2 MB, and 3530 / 1024 gives "2.3
  // MB". Exactly 1024 KB still shows as KB.
  if (kb > 1024u) return C_xstr("%.% MB").feed(kb / 1024u).feed(((kb % 1024u) * 10u) / 1024u).result();
  return C_xstr("% KB").feed(kb).result();
}

// N_ only marks the words for translation; audio_info_text does the translating.
const char* channel_text(uint32_t channels) {
  switch (channels) {
    case 1:
      return N_("mono");
    case 3:
      return N_("3 channels");
    case 4:
      return N_("4 channels");
    case 5:
      return N_("5 channels");
    case 6:
      return N_("6 channels");
    default:
      return N_("stereo");
  }
}

C_string audio_info_text(const char* channels, const media::clip_tracks& tracks) {
  std::string text = C_xstr("Audio: %").feed(translate(channels)).text();
  const int count = static_cast<int>(tracks.audio.size());
  // The track note appears only when there is a choice and a valid one was made. Index 1 of three
  // tracks in "eng" adds " (eng, 2 of 3)"; an empty or "und" (undetermined) language is left out.
  if (count > 1 && tracks.chosen_audio >= 0 && tracks.chosen_audio < count) {
    const std::string& language = tracks.audio[static_cast<size_t>(tracks.chosen_audio)].language;
    const int32_t number = tracks.chosen_audio + 1;
    if (!language.empty() && language != "und")
      text += C_xstr(" (%, % of %)").feed(language.c_str()).feed(number).feed(count).text();
    else
      text += C_xstr(" (% of %)").feed(number).feed(count).text();
  }
  text += picture_subtitles_note(tracks).c_str();
  return C_string(text.c_str());
}

// The text brings its own "; " and is empty when there is nothing to say, so callers append it
// without a test.
C_string picture_subtitles_note(const media::clip_tracks& tracks) {
  if (tracks.bitmap_subtitles <= 0) return C_string("");
  if (tracks.bitmap_subtitles == 1) return C_xstr("; picture subtitles not used").result();
  return C_xstr("; % picture subtitle tracks not used").feed(tracks.bitmap_subtitles).result();
}

uint32_t estimate_kb(uint32_t duration_ms, uint32_t video_kbps, uint32_t audio_kbps, bool audio_enabled) {
  // 64-bit products: hours at 1024 kbit/s pass 2^32.
  const uint64_t d = duration_ms;
  // Kilobits per second times milliseconds, over 1000 and then 8, gives kilobytes: 256 kbit/s for
  // 60000 ms is 15360 kilobits, or 1920 KB.
  const uint64_t video = (video_kbps * d / 1000u) / 8u;
  const uint64_t audio = audio_enabled ? (audio_kbps * d / 1000u) / 8u : 0u;
  return static_cast<uint32_t>(video + audio);
}

C_string estimate_text(uint32_t estimate_kilobytes, bool can_set_bitrate) {
  if (!can_set_bitrate) return C_string("?");
  return size_text((estimate_kilobytes + 1u) * 1024u);
}
