// Sound and picture sync measured as a player would: a file is decoded with
// libavformat and libavcodec, and the times (the decoded frames' own time
// stamps, from the container's start) at which the picture turns bright
// ("flashes") and the sound turns loud ("beeps") are collected.  Made for
// clips with a white frame and a short tone every few seconds on black and
// silence (make_flash_beep_clip), and for what the program makes of them.
#pragma once

#include <string>
#include <vector>

struct av_onsets {
  bool opened = false;
  std::vector<double> flashes;  // seconds: the first bright frame of each flash
  std::vector<double> beeps;    // seconds: the first loud sample of each tone
  double video_end = 0;         // seconds: where the last frame ends
  double audio_end = 0;         // seconds: where the last sample ends
};

// Decodes every stream of the file; opened false when libavformat cannot.
av_onsets find_onsets(const std::string& path);

struct av_offsets {
  std::vector<double> offsets;  // beep minus flash, seconds, one per flash with a beep near it
  double mean = 0, lowest = 0, highest = 0;
  double spread() const { return highest - lowest; }
};

// Pairs each flash with the beep nearest to it (within `window` seconds).
av_offsets pair_onsets(const av_onsets& onsets, double window = 0.5);

// Makes a clip with the ffmpeg tool's generators: black 320 x 240 pictures
// with a white frame at 1, 3, 5... s lasting 0.1 s, and a 1 kHz tone of
// 50 ms at the same times.  `ffmpeg_args` come between the inputs and the
// output name (codecs, container options, "-output_ts_offset 3600"...);
// `video_filter` is added to the picture's generator chain ("select=...");
// `audio_delay` shifts the sound's time stamps (sound starting late).
// False when the tool fails.
struct flash_beep_clip {
  double seconds = 17;
  int fps = 25;
  int sample_rate = 48000;
  double audio_delay = 0;
  std::string video_filter;
  std::vector<std::string> ffmpeg_args;
};
bool make_flash_beep_clip(const flash_beep_clip& clip, const std::string& path);

// The ffmpeg tool with `args` (after "-nostdin -v error -y"); false when it fails.
bool run_ffmpeg_tool(std::vector<std::string> args);

// The peak of each channel of a file's decoded sound (of full scale, 1);
// empty when it has none or cannot be read.
std::vector<double> channel_peaks(const std::string& path);

// The mean luma (0...255) of every picture a player shows of the file, in
// order, an empty frame repeating the picture before it; empty when it has
// no picture or cannot be read.
std::vector<double> picture_brightness(const std::string& path);
