// Reading the program's outputs back with an independent reader: the AVI
// through libavformat and libavcodec (every packet decoded), and the Palm
// resource database by its published layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct avi_probe {
  bool opened = false;
  std::string format_name;

  bool has_video = false;
  uint32_t video_tag = 0;  // the stream's FOURCC
  int video_codec = 0;     // AVCodecID
  int width = 0, height = 0;
  double frame_rate = 0;     // the rate the stream's header states
  int video_packets = 0;     // packets with data
  int video_frames = 0;      // frames the stream declares (empty frames included)
  double video_seconds = 0;  // frames / frame rate

  bool has_audio = false;
  int audio_codec = 0;
  int sample_rate = 0, channels = 0;
  int64_t audio_bit_rate = 0;  // bits per second the stream declares
  int64_t audio_samples = 0;   // decoded, per channel
  double audio_seconds = 0;

  int decode_errors = 0;  // packets or frames the decoders refused
};

// Opens and decodes the whole file; opened false when libavformat cannot.
avi_probe probe_avi(const std::string& path);

// Decodes a compressor's frames in order with libavcodec's decoder `codec_id`
// (an AVCodecID), one thread, and counts the pictures that come out at
// width x height.
int count_decoded_pictures(int codec_id, const std::vector<std::vector<uint8_t>>& frames, int width, int height);

struct palm_payload {
  bool valid = false;  // the header, type, creator and resource table are sound
  std::string name;    // the database name
  std::string type, creator;
  int resources = 0;
  std::string data;  // the resources' bytes joined in order
};
palm_payload read_palm_database(const std::string& bytes);
