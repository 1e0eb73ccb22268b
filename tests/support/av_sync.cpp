/*
 * Decodes media files and reduces them to a few numbers: when the picture turns bright and the
 * sound turns loud, the peak of the channels, or the brightness of the pictures. The three readers
 * share one course: open the container, open a decoder for the best stream, send it packets and
 * take frames after each, then send a null packet to get the frames still held back. pair_onsets
 * turns the times from find_onsets into offsets between sound and picture. The clips to measure
 * can be made by make_flash_beep_clip, which builds a command line and leaves the run to
 * run_ffmpeg_tool.
 */
#include "tests/support/av_sync.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

// POSIX leaves it to the program to declare this. The spawned tool gets our environment through
// it.
extern char** environ;

namespace {

// A picture brighter than this on average is a flash (black is 16, white 235).
constexpr double kFlashLuma = 128;
// A sample louder than this (of full scale) is a tone...
constexpr double kLoud = 0.1;
// ...once the sound has been quiet this long.
constexpr double kQuietBefore = 0.3;
// Sound stamped this far from where the sound before it ended has a gap
// before it (an AAC frame in MP4 without an edit list stands 45 ms apart).
constexpr double kAudioGap = 0.02;

// Owns its codec context, so it must not be copied: two copies would free the same context. A
// context left by a failed open_decoder is freed here as well.
struct decoder {
  int index = -1;
  AVCodecContext* context = nullptr;
  ~decoder() { avcodec_free_context(&context); }
};

// The index may already be set when this returns false, so callers go by the return value and not
// by the index.
bool open_decoder(AVFormatContext* format, AVMediaType type, decoder& d) {
  const AVCodec* codec = nullptr;
  d.index = av_find_best_stream(format, type, -1, -1, &codec, 0);
  if (d.index < 0 || !codec) return false;
  d.context = avcodec_alloc_context3(codec);
  if (!d.context || avcodec_parameters_to_context(d.context, format->streams[d.index]->codecpar) < 0) return false;
  // Lets the decoder convert between stamps and samples, which it needs to move a frame's stamp
  // when it drops samples at the start.
  d.context->pkt_timebase = format->streams[d.index]->time_base;
  return avcodec_open2(d.context, codec, nullptr) >= 0;
}

// One sample scaled to -1...1. Planar sound has a plane for each channel; packed sound has one
// plane with the channels interleaved, so in stereo sample 3 of channel 1 stands at 3 * 2 + 1 = 7.
// A 16-bit value of 16384 gives 0.5.
double sample_value(const AVFrame* frame, int channel, int i) {
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
  const uint8_t* plane = frame->extended_data[planar ? channel : 0];
  const int at = planar ? i : i * channels + channel;
  // Mapping to the packed format lets one case serve both layouts, as the plane and position are
  // already chosen above.
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format))) {
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(plane)[at] / 32768.0;
    case AV_SAMPLE_FMT_S32:
      return reinterpret_cast<const int32_t*>(plane)[at] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(plane)[at];
    case AV_SAMPLE_FMT_DBL:
      return reinterpret_cast<const double*>(plane)[at];
    // Unsigned bytes have silence at 128, so 0 becomes -1 and 192 becomes 0.5.
    case AV_SAMPLE_FMT_U8:
      return (plane[at] - 128) / 128.0;
    // A format not listed reads as silence.
    default:
      return 0;
  }
}

}  // namespace

av_onsets find_onsets(const std::string& path) {
  av_onsets result;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return result;
  // Holds the address of the pointer, as avformat_close_input wants it, and closes the file on
  // every return from here on. The decoders are declared later and so are freed before the file is
  // closed.
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format, avformat_close_input);
  if (avformat_find_stream_info(format, nullptr) < 0) return result;
  result.opened = true;
  // Times from the container's start, as a player starts its clock there.
  const double origin = format->start_time != AV_NOPTS_VALUE ? format->start_time / double(AV_TIME_BASE) : 0.0;

  decoder video, audio;
  const bool has_video = open_decoder(format, AVMEDIA_TYPE_VIDEO, video);
  const bool has_audio = open_decoder(format, AVMEDIA_TYPE_AUDIO, audio);
  bool bright = false;
  // Far in the past, so a tone at the very start of the file counts as following silence.
  double quiet_since = -1e9;
  bool loud = false;
  // Where the next sample is due, in seconds; negative until the first sound frame sets it.
  double audio_position = -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  auto take_frames = [&](decoder& d) {
    const AVStream* stream = format->streams[d.index];
    const double tb = av_q2d(stream->time_base);
    while (avcodec_receive_frame(d.context, frame) >= 0) {
      const int64_t pts = frame->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) {
        av_frame_unref(frame);
        continue;
      }
      // A clip whose stamps start at 3600 s has that as its origin, so a frame stamped 3601 s lies
      // at 1 s.
      const double t = pts * tb - origin;
      if (&d == &video) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        // Plane 0 is taken as luma, which does not hold for RGB, so such pictures give no flashes.
        if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && frame->data[0]) {
          double sum = 0;
          for (int y = 0; y < frame->height; y += 2)
            for (int x = 0; x < frame->width; x += 2)
              sum += frame->data[0][static_cast<ptrdiff_t>(y) * frame->linesize[0] + x];
          // Every second row and column was added up, starting with 0, hence the rounding up: a
          // height of 5 reads rows 0, 2 and 4, and (5 + 1) / 2 = 3.
          const double mean = sum / (((frame->height + 1) / 2) * ((frame->width + 1) / 2));
          const bool now_bright = mean > kFlashLuma;
          // Only the change from dark to bright counts. At 25 frames a second a 0.1 s flash covers
          // three frames and is still one entry.
          if (now_bright && !bright) result.flashes.push_back(t);
          bright = now_bright;
        }
        const double duration = frame->pkt_duration > 0 ? frame->pkt_duration * tb : 0;
        result.video_end = std::max(result.video_end, t + duration);
      } else {
        // The sound plays on from where it began, as a player plays it: a
        // frame's own stamp counts only where it leaves a real gap (the
        // stamps an AVI demuxer derives from byte positions wander by a few
        // milliseconds around the samples' true place).
        const int rate = frame->sample_rate;
        // With sound due at 1.000 s, a stamp of 1.008 is ignored and the count of samples goes on;
        // a stamp of 1.045 moves the position there.
        if (audio_position < 0 || std::fabs(t - audio_position) > kAudioGap) audio_position = t;
        const double t_frame = audio_position;
        if (rate > 0) audio_position += double(frame->nb_samples) / rate;
        for (int i = 0; i < frame->nb_samples && rate > 0; ++i) {
          double peak = 0;
          for (int c = 0; c < frame->ch_layout.nb_channels; ++c)
            peak = std::max(peak, std::fabs(sample_value(frame, c, i)));
          const double at = t_frame + double(i) / rate;
          if (peak > kLoud) {
            // A sine passes through zero many times within a tone, so `loud` drops between its
            // peaks. quiet_since holds the time of the last loud sample, and the required pause
            // keeps those dips from counting as new beeps.
            if (!loud && at - quiet_since >= kQuietBefore) result.beeps.push_back(at);
            loud = true;
            quiet_since = at;
          } else {
            loud = false;
          }
        }
        if (rate > 0) result.audio_end = std::max(result.audio_end, t_frame + double(frame->nb_samples) / rate);
      }
      av_frame_unref(frame);
    }
  };

  while (av_read_frame(format, packet) >= 0) {
    decoder* d = has_video && packet->stream_index == video.index   ? &video
                 : has_audio && packet->stream_index == audio.index ? &audio
                                                                    : nullptr;
    if (d && avcodec_send_packet(d->context, packet) >= 0) take_frames(*d);
    av_packet_unref(packet);
  }
  for (decoder* d : {&video, &audio}) {
    if ((d == &video && !has_video) || (d == &audio && !has_audio)) continue;
    // A null packet marks the end of the stream. Decoders hold frames back for reordering, and
    // without this the last ones would be lost.
    avcodec_send_packet(d->context, nullptr);
    take_frames(*d);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  return result;
}

av_offsets pair_onsets(const av_onsets& onsets, double window) {
  av_offsets result;
  for (const double flash : onsets.flashes) {
    // Starts outside the window, so a flash without a near beep is dropped below. With beeps at
    // 1.02 and 3.04, a flash at 3.00 gives 0.04: positive means the sound is late.
    double best = window + 1;
    for (const double beep : onsets.beeps)
      if (std::fabs(beep - flash) < std::fabs(best)) best = beep - flash;
    if (std::fabs(best) <= window) result.offsets.push_back(best);
  }
  // Leaves mean, lowest and highest at 0; front() and the division below need at least one offset.
  if (result.offsets.empty()) return result;
  double sum = 0;
  result.lowest = result.highest = result.offsets.front();
  for (const double o : result.offsets) {
    sum += o;
    result.lowest = std::min(result.lowest, o);
    result.highest = std::max(result.highest, o);
  }
  result.mean = sum / double(result.offsets.size());
  return result;
}

std::vector<double> channel_peaks(const std::string& path) {
  std::vector<double> peaks;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return peaks;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format, avformat_close_input);
  decoder audio;
  if (avformat_find_stream_info(format, nullptr) < 0 || !open_decoder(format, AVMEDIA_TYPE_AUDIO, audio)) return peaks;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take_frames = [&] {
    while (avcodec_receive_frame(audio.context, frame) >= 0) {
      const int channels = frame->ch_layout.nb_channels;
      // Grows to the largest channel count met, so the list stays empty if no frame is decoded.
      if (peaks.size() < static_cast<size_t>(channels)) peaks.resize(static_cast<size_t>(channels), 0.0);
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frame->nb_samples; ++i)
          peaks[static_cast<size_t>(c)] = std::max(peaks[static_cast<size_t>(c)], std::fabs(sample_value(frame, c, i)));
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == audio.index && avcodec_send_packet(audio.context, packet) >= 0) take_frames();
    av_packet_unref(packet);
  }
  avcodec_send_packet(audio.context, nullptr);
  take_frames();
  av_frame_free(&frame);
  av_packet_free(&packet);
  return peaks;
}

std::vector<double> picture_brightness(const std::string& path) {
  std::vector<double> shown;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return shown;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format, avformat_close_input);
  decoder video;
  if (avformat_find_stream_info(format, nullptr) < 0 || !open_decoder(format, AVMEDIA_TYPE_VIDEO, video)) return shown;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take_frames = [&] {
    while (avcodec_receive_frame(video.context, frame) >= 0) {
      double sum = 0;
      for (int y = 0; y < frame->height; ++y)
        for (int x = 0; x < frame->width; ++x)
          sum += frame->data[0][static_cast<ptrdiff_t>(y) * frame->linesize[0] + x];
      shown.push_back(frame->width > 0 && frame->height > 0 ? sum / (double(frame->width) * frame->height) : 0);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == video.index) {
      // An empty frame shows the picture before it again, as a player shows it.
      if (packet->size == 0 && !shown.empty())
        shown.push_back(shown.back());
      else if (avcodec_send_packet(video.context, packet) >= 0)
        take_frames();
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(video.context, nullptr);
  take_frames();
  av_frame_free(&frame);
  av_packet_free(&packet);
  return shown;
}

// Takes its own copy of the arguments, as argv points into these strings: they must not change or
// move until the spawn is done.
bool run_ffmpeg_tool(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // Returns an error number and not -1, so anything but 0 is a failure. The tool is looked up in
  // PATH.
  if (posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // A tool ended by a signal has no exit status and counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_flash_beep_clip(const flash_beep_clip& clip, const std::string& path) {
  const std::string seconds = std::to_string(clip.seconds);
  // mod(t+1,2) is 0 at 1, 3, 5... s, so at 1.04 s it is 0.04 and the white box is drawn, while at
  // 0 s it is 1 and the picture stays black. The commas inside the expression are escaped, since a
  // bare comma would start the next filter.
  std::string video = "color=c=black:s=320x240:r=" + std::to_string(clip.fps) + ":d=" + seconds +
                      ",drawbox=c=white:t=fill:enable='lt(mod(t+1\\,2)\\,0.1)'";
  if (!clip.video_filter.empty()) video += "," + clip.video_filter;
  // Evaluated sample by sample, so each tone starts on its very sample.
  const std::string audio =
      "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t+1\\,2)\\,0.05)':s=" + std::to_string(clip.sample_rate) + ":d=" + seconds;
  std::vector<std::string> args = {"-f", "lavfi", "-i", video};
  // An input option applies to the input named after it, so it has to stand between the two to
  // shift the sound alone.
  if (clip.audio_delay != 0) args.insert(args.end(), {"-itsoffset", std::to_string(clip.audio_delay)});
  args.insert(args.end(), {"-f", "lavfi", "-i", audio});
  // After both inputs and before the path, so ffmpeg reads these as options of the output.
  args.insert(args.end(), clip.ffmpeg_args.begin(), clip.ffmpeg_args.end());
  args.push_back(path);
  return run_ffmpeg_tool(std::move(args));
}
