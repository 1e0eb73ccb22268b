// The texts of the "Clip info" box and the size estimate of a segment's
// output.
#pragma once

#include <cstdint>

#include "foundation/string.h"
#include "media/ffmpeg_reader.h"

// "Length: h:mm:ss", rounded to the nearest second.
C_string clip_length_text(int32_t length_ms);
// "% KB" up to 1024 KB, else "%.% MB" with the truncated tenth.
C_string size_text(uint32_t bytes);
// "mono", "3 channels" ... "6 channels", anything else "stereo".
const char* channel_text(uint32_t channels);
// "Audio: <channels>", with the chosen track named when the clip has
// several: "Audio: stereo (eng, 2 of 3)" ("(2 of 3)" when it is untagged).
// Picture subtitle tracks, which are not used, are named after it.
C_string audio_info_text(const char* channels, const media::clip_tracks& tracks);
// "; picture subtitles not used" (or "; 3 picture subtitle tracks not
// used") when the clip has such tracks, else empty.
C_string picture_subtitles_note(const media::clip_tracks& tracks);
// Estimated size in kilobytes of `duration_ms` at the given rates; the
// audio part is counted only when audio is enabled.
uint32_t estimate_kb(uint32_t duration_ms, uint32_t video_kbps, uint32_t audio_kbps, bool audio_enabled);
// The text after "File size: " for an estimate: the estimate plus one
// kilobyte as a size text, or "?" when the compressor takes no bit rate.
C_string estimate_text(uint32_t estimate_kilobytes, bool can_set_bitrate);
