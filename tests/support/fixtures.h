// Test clips made on demand with libavformat and libavcodec.
//
// Every media test asks for its clips here instead of keeping binary files
// in the repository: fixture_path(kind) writes the clip into a cache folder
// the first time it is asked for (under $CINNA_BINARY_DIR/test-fixtures when
// ctest runs, else under the temporary folder) and returns its path.  Files
// are written to a temporary name and renamed, so parallel test processes
// never see half a clip.
//
// The pictures carry their own frame number: the top row of 16 x 16 blocks
// spells it in binary (block 0 is the lowest bit, white is 1), which survives
// every lossy codec used here.  read_frame_number() reads it back from a
// decoded picture, so a test can tell which frame a seek delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class fixture_kind {
  avi_mpeg4_mp3,       // AVI, MPEG-4 part 2 video, MP3 audio
  mpeg_ps_mpeg2_mp2,   // MPEG program stream, MPEG-2 video, MP2 audio
  mp4_h264_aac,        // MP4, H.264 video (with B-frames), AAC audio
  mov_pcm24,           // QuickTime, MPEG-4 video, 24-bit PCM audio
  mkv_float_51,        // Matroska, MPEG-4 video, 5.1 32-bit float audio
  video_only,          // AVI, MPEG-4 video, no audio
  audio_only,          // WAV, 16-bit PCM stereo, no video
  non_square_pixels,   // Matroska, MPEG-4 video stored 176 x 144 with pixels 16:11 wide
  resolution_change,   // MPEG program stream: 160 x 120, then 192 x 144 from frame 25 on
  truncated,           // the AVI of avi_mpeg4_mp3 cut after 60 % of its bytes
  garbage,             // 32 KiB of pseudo-random bytes named .avi
  empty,               // a file of 0 bytes named .avi
  motion_noise_10s,    // AVI, 10 s of moving shapes over noise at 320 x 240, kept at high quality
  h264_1080p,          // MP4, 2 s of 1920 x 1080 H.264 (for benchmarks)
  oversized,           // AVI, one raw picture 8200 x 16: wider than any picture may be
  portrait_1080x1920,  // MP4, 12 frames of 1080 x 1920 MPEG-4 video (a phone held upright), AAC audio
  sound_stored_late,   // Matroska, 12 s of MPEG-4 video and PCM audio, the sound stored 10 s after its pictures
};

// What a fixture holds, as written (before any container or codec delay).
struct fixture_facts {
  std::string extension;  // ".avi", ".mpg"...
  bool has_video = false;
  int width = 0, height = 0;     // of the first frame
  int width2 = 0, height2 = 0;   // after the resolution change (resolution_change only)
  int change_frame = -1;         // first frame of the new size, or -1
  int sar_num = 1, sar_den = 1;  // pixel shape
  int fps_num = 25, fps_den = 1;
  int frames = 0;
  bool has_audio = false;
  int sample_rate = 0;
  int channels = 0;
  int64_t audio_samples = 0;  // samples per channel fed to the encoder
  bool damaged = false;       // truncated, garbage, empty or oversized
};
// Garbage and empty claim no streams; truncated tells what it held before the cut.

fixture_facts fixture_info(fixture_kind kind);

// The clip's path; writes it first when it is missing.  Aborts the test
// program with a message when the clip cannot be made (a test cannot run
// without it).
std::string fixture_path(fixture_kind kind);

// All kinds, for table-driven tests.
std::vector<fixture_kind> all_fixture_kinds();
const char* fixture_name(fixture_kind kind);

// The frame number a picture carries, or -1 when the blocks are unreadable.
// `bits` point at the first stored row; bottom_up says that row is the
// picture's bottom row (a DIB).
int read_frame_number(const uint8_t* bits, int width, int height, int stride, int bytes_per_pixel, bool bottom_up);

// The motion-and-noise picture `index` of motion_noise_10s as bottom-up
// RGB24 (a DIB), for feeding encoders directly.
void make_motion_noise_rgb24(int index, int width, int height, std::vector<uint8_t>& dib);

// Copies the packets of the clip at `from` into a new file `to` of the
// container `format_name` ("matroska"), letting `retime` change each
// packet's times, given in 100-ns units on the stream's time line (the
// stream's `number`-th packet, `video` or not).  The copy keeps each
// stream's decoding times in order (a time moved back is held at the one
// before) and no presentation time before its decoding time, as muxers
// demand.  False when the copy cannot be made (a time the container cannot
// hold).
struct packet_times {
  int64_t pts = 0, dts = 0;
};
[[nodiscard]] bool remux_retimed(const std::string& from, const std::string& to, const char* format_name,
                                 const std::function<void(bool video, int number, packet_times& times)>& retime);

// A file name as the program hands it to a source filter: each byte of the
// UTF-8 name widened to one unit, which the source narrows back.
inline std::u16string widen(const std::string& path) {
  std::u16string w;
  for (unsigned char c : path) w.push_back(c);
  return w;
}

// A folder for a test's own output files, created, unique to the process,
// and removed with everything in it when the test program ends.
std::string fixture_scratch_dir();
