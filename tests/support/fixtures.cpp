/*
 * Synthesises the media clips that tests ask for and keeps them in a cache folder. A request for a
 * path takes a lock, looks for the cached file and, when it is missing, makes it under a temporary
 * name and renames it. What a clip holds comes from one recipe, read both by the code that encodes
 * the file and by the code that reports its facts, so the two agree. Pictures and sound are
 * computed from frame and sample numbers, then pass through libavcodec encoders into a libavformat
 * muxer. Failures while making a clip abort the process, whereas copying a clip with changed
 * packet times reports failure to the caller.
 */
#include "tests/support/fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Raise when the content of any clip changes, so stale cached files are not used.
constexpr const char* kFixtureVersion = "v2";
// Side of a frame-number block in pixels. sample() draws with it and read_frame_number() reads
// with it, so a change makes clips already in the cache unreadable.
constexpr int kBlock = 16;

// Integer hash that spreads neighbouring inputs over all 32 bits, with no state, so the same input
// gives the same noise on each run. mix(0) is 0.
uint32_t mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352d;
  h ^= h >> 15;
  h *= 0x846ca68b;
  h ^= h >> 16;
  return h;
}

// Without noise the picture is a moving gradient only; with it sample() adds the shapes and the
// grain below the number row.
struct picture_style {
  bool noise = false;
};

// The picture as full-resolution Y, U, V values (BT.601 studio range).
struct yuv_pixel {
  int y, u, v;
};

// Computes one pixel from its position and the frame number alone, so pixels can be asked for in
// any order and frames need no history. Later layers overwrite earlier ones: gradient, square,
// disc, then noise.
yuv_pixel sample(int x, int y, int index, int width, int height, const picture_style& style) {
  // Frame number blocks in the top row.
  if (y < kBlock) {
    // Frame 5 is 101 in binary: blocks 0 and 2 are white and block 1 is black. The limit of 31
    // keeps the shift within an int, and a block cut by the right edge is not drawn; it shows the
    // gradient instead. A 160-pixel row has 10 whole blocks, enough for frames 0 to 1023.
    const int bit = x / kBlock;
    if (bit < 31 && (x / kBlock + 1) * kBlock <= width) {
      const bool on = (index >> bit) & 1;
      // Studio-range white or black with neutral chroma, so the block decodes to grey and its
      // colour channels are about equal, which read_frame_number() relies on when it averages
      // them.
      return {on ? 235 : 16, 128, 128};
    }
  }
  yuv_pixel p{};
  // Luma runs from 60 to 179 and moves with the frame number, so consecutive frames differ
  // everywhere and not just in the number row.
  p.y = 60 + ((x * 2 + y + index * 4) % 120);
  p.u = 128 + static_cast<int>(40 * std::sin((x + index) * 0.05));
  p.v = 128 + static_cast<int>(40 * std::cos((y - index) * 0.07));
  if (style.noise) {
    // Moving shapes: a bright square and a dark disc crossing the picture.
    const int sx = (index * 7) % std::max(1, width - 48);
    // Starting at kBlock keeps the square off the number row. The max() keeps the modulus at 1 or
    // more in pictures too small for the 48-pixel square. At 320 wide the horizontal modulus is
    // 272, so in frame 40 the square is back at x = 280 - 272 = 8.
    const int sy = kBlock + (index * 3) % std::max(1, height - kBlock - 48);
    if (x >= sx && x < sx + 48 && y >= sy && y < sy + 48) p = {200, 90, 170};
    // The disc's centre moves 5 pixels to the left per frame and wraps round, while it swings up
    // and down by a quarter of the height.
    const int cx = width - 1 - (index * 5) % width,
              cy = height / 2 + static_cast<int>((height / 4) * std::sin(index * 0.1));
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 30 * 30) p = {40, 170, 100};
    // The remainder of 41 less 20 gives noise from -20 to 20. The products are unsigned because
    // they overflow for larger coordinates, which is defined only for unsigned types.
    const int n = static_cast<int>(mix(static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                                       static_cast<uint32_t>(index) * 83492791u) %
                                   41) -
                  20;
    p.y = std::clamp(p.y + n, 16, 235);
  }
  return p;
}

// Fills a YUV 4:2:0 frame whose size is set and whose buffers are allocated. Rows are addressed
// through linesize, which may be larger than the width. Width and height should be even, since the
// chroma loops round the halves down.
void fill_frame(AVFrame* frame, int index, const picture_style& style) {
  const int w = frame->width, h = frame->height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(sample(x, y, index, w, h, style).y);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Each chroma value is taken from the top left pixel of its 2 x 2 group, not averaged over
      // the four.
      const yuv_pixel p = sample(x * 2, y * 2, index, w, h, style);
      frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(p.u);
      frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(p.v);
    }
}

// One video stream to encode; the defaults give 2 s at 25 frames per second. width2 and height2
// count only when change_frame is 0 or more.
struct video_plan {
  const char* encoder = "mpeg4";
  int width = 160, height = 120;
  int width2 = 0, height2 = 0, change_frame = -1;
  AVRational fps{25, 1};
  AVRational sar{1, 1};
  int frames = 50;
  int qscale = 4;  // 0: the encoder's own rate control
  picture_style style;
};

// One audio stream to encode. samples counts per channel, so 88200 at 44100 Hz is 2 s whatever the
// channel count.
struct audio_plan {
  const char* encoder = "pcm_s16le";
  int rate = 44100;
  int channels = 2;
  int64_t samples = 88200;
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;  // NONE: the encoder's first
  // The sound of each moment stored this many seconds of pictures later in
  // the file (packets written in that order, not interleaved by time).
  int stored_late_seconds = 0;
};

// Aborts without running destructors, so callers release nothing first, and a half-written
// temporary file can stay behind in the cache folder.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fixture maker: %s\n", what.c_str());
  std::abort();
}

struct encoder_deleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using encoder_ptr = std::unique_ptr<AVCodecContext, encoder_deleter>;

// Returns an opened encoder for one picture size. The size is passed apart from the plan because a
// clip with a resolution change needs two encoders from the same plan. The time base is one frame,
// so a frame's pts is simply its number.
encoder_ptr open_video_encoder(const video_plan& plan, int width, int height, const AVOutputFormat* format) {
  const AVCodec* codec = avcodec_find_encoder_by_name(plan.encoder);
  if (!codec) fail(std::string("no encoder ") + plan.encoder);
  encoder_ptr c(avcodec_alloc_context3(codec));
  c->width = width;
  c->height = height;
  c->time_base = av_inv_q(plan.fps);
  c->framerate = plan.fps;
  c->sample_aspect_ratio = plan.sar;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 12;
  // With one thread the encoded bytes do not depend on how many cores the machine has.
  c->thread_count = 1;
  // A fixed quantiser is given in lambda units: qscale 4 becomes 4 * FF_QP2LAMBDA. write_clip()
  // sets the same value on each frame.
  if (plan.qscale > 0) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * plan.qscale;
  } else {
    c->bit_rate = 400000;
  }
  if (std::string(plan.encoder) == "mpeg2video") {
    // No reordering delay: the decoder would drop the frame it holds back when the size changes.
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  if (std::string(plan.encoder) == "libx264") {
    // Pictures under 1280 wide get two B-frames, so packets come out in a different order from the
    // pictures; larger ones trade that and compression for encoding speed.
    av_opt_set(c->priv_data, "preset", plan.width >= 1280 ? "ultrafast" : "veryfast", 0);
    if (plan.width < 1280) av_opt_set(c->priv_data, "x264-params", "bframes=2:keyint=12", 0);
    c->max_b_frames = plan.width < 1280 ? 2 : 0;
  }
  // The resolution change keeps its headers in the stream, where the decoder finds the new size.
  if ((format->flags & AVFMT_GLOBALHEADER) && plan.change_frame < 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Everything set above has to be in place before this call, which fixes the encoder's
  // configuration.
  if (avcodec_open2(c.get(), codec, nullptr) < 0) fail(std::string("cannot open encoder ") + plan.encoder);
  return c;
}

// Returns an opened encoder whose time base is one sample, so an audio frame's pts is the number
// of its first sample.
encoder_ptr open_audio_encoder(const audio_plan& plan, const AVOutputFormat* format) {
  const AVCodec* codec = avcodec_find_encoder_by_name(plan.encoder);
  if (!codec) fail(std::string("no encoder ") + plan.encoder);
  encoder_ptr c(avcodec_alloc_context3(codec));
  c->sample_rate = plan.rate;
  av_channel_layout_default(&c->ch_layout, plan.channels);
  // The encoder's first listed format need not match the stored one: pcm_s24le takes 32-bit
  // samples. fill_audio() must have a case for whatever is picked here.
  c->sample_fmt = plan.format != AV_SAMPLE_FMT_NONE ? plan.format : codec->sample_fmts[0];
  c->time_base = AVRational{1, plan.rate};
  // Only these compressed formats need a bit rate; for PCM it follows from rate, channels and
  // sample size.
  if (codec->id == AV_CODEC_ID_MP3 || codec->id == AV_CODEC_ID_MP2 || codec->id == AV_CODEC_ID_AAC)
    c->bit_rate = 128000;
  if (format->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) fail(std::string("cannot open encoder ") + plan.encoder);
  return c;
}

// Writes a sine of 220 Hz times the channel's number counted from 1, so stereo carries 220 and 440
// Hz and channels can be told apart. Time comes from the absolute sample number, which keeps the
// wave continuous across frames.
void fill_audio(AVFrame* frame, int64_t first_sample, int rate) {
  const int channels = frame->ch_layout.nb_channels;
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  for (int i = 0; i < frame->nb_samples; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      const double t = static_cast<double>(first_sample + i) / rate;
      const double v = 0.4 * std::sin(2 * M_PI * 220.0 * (ch + 1) * t);
      // Planar formats have one buffer per channel, packed ones a single buffer with channels
      // alternating: in stereo, sample 3 of the second channel is element 3 * 2 + 1 = 7.
      const int plane = planar ? ch : 0;
      const int at = planar ? i : i * channels + ch;
      // Mapping to the packed format first lets each case serve the planar variant too.
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(frame->data[plane])[at] = static_cast<int16_t>(v * 32767);
          break;
        case AV_SAMPLE_FMT_S32:
          reinterpret_cast<int32_t*>(frame->data[plane])[at] = static_cast<int32_t>(v * 2147483647.0);
          break;
        case AV_SAMPLE_FMT_FLT:
          reinterpret_cast<float*>(frame->data[plane])[at] = static_cast<float>(v);
          break;
        case AV_SAMPLE_FMT_DBL:
          reinterpret_cast<double*>(frame->data[plane])[at] = v;
          break;
        default:
          fail("unexpected sample format");
      }
    }
  }
}

// Sends one frame and writes every packet the encoder has ready, which may be none while it holds
// frames back for reordering. A null frame starts the flush: the held packets come out, and the
// encoder accepts no more frames afterwards.
void drain(AVCodecContext* enc, AVFormatContext* out, AVStream* stream, AVFrame* frame, bool interleave = true) {
  if (avcodec_send_frame(enc, frame) < 0) fail("encoder refused a frame");
  AVPacket* pkt = av_packet_alloc();
  while (avcodec_receive_packet(enc, pkt) == 0) {
    // One unit is one frame in the encoder's time base, so this has to happen before the
    // rescaling.
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && pkt->duration <= 0) pkt->duration = 1;
    // The muxer may have replaced the stream's time base when the header was written. Frame 3 at
    // 1/25 becomes 120 in a stream that counts milliseconds.
    av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    if ((interleave ? av_interleaved_write_frame(out, pkt) : av_write_frame(out, pkt)) < 0)
      fail("cannot write a packet");
  }
  av_packet_free(&pkt);
}

// Encodes and muxes a whole clip; a null plan leaves that stream out. Each turn of the main loop
// writes one video or one audio frame, whichever is due, and once the frames run out each encoder
// is flushed in a turn of its own.
void write_clip(const std::string& path, const char* format_name, const video_plan* video, const audio_plan* audio) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, format_name, path.c_str()) < 0 || !out) fail("no muxer");
  encoder_ptr venc, venc2, aenc;
  AVStream *vs = nullptr, *as = nullptr;
  if (video) {
    venc = open_video_encoder(*video, video->width, video->height, out->oformat);
    // An open encoder keeps its picture size, so the frames after the change come from a second
    // one that feeds the same stream.
    if (video->change_frame >= 0) venc2 = open_video_encoder(*video, video->width2, video->height2, out->oformat);
    vs = avformat_new_stream(out, nullptr);
    // Copied after the encoder is opened, because opening it produces the global headers that the
    // container stores.
    avcodec_parameters_from_context(vs->codecpar, venc.get());
    vs->time_base = venc->time_base;
    vs->sample_aspect_ratio = video->sar;
    vs->avg_frame_rate = video->fps;
  }
  if (audio) {
    aenc = open_audio_encoder(*audio, out->oformat);
    as = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(as->codecpar, aenc.get());
    as->time_base = aenc->time_base;
  }
  // AVI keeps no audio time stamps: shifting every stream for the MP3
  // encoder's delay would only move the video by a frame.
  if (std::string(format_name) == "avi") out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) fail("cannot create " + path);
  if (avformat_write_header(out, nullptr) < 0) fail("cannot write the header of " + path);

  AVFrame* vframe = av_frame_alloc();
  AVFrame* aframe = av_frame_alloc();
  int next_video = 0;
  int64_t next_sample = 0;
  // Encoders with a fixed frame size must get exactly that many samples; those that take any
  // number, such as PCM, get 1024.
  const int audio_frame_size =
      audio
          ? (aenc->frame_size > 0 && !(aenc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? aenc->frame_size
                                                                                                     : 1024)
          : 0;
  bool video_flushed = !video, audio_flushed = !audio;
  const int lag = audio ? audio->stored_late_seconds : 0;
  // Interleaved writing sorts packets by time, which would undo the late storage, so a lag needs
  // the plain write that keeps the order of the calls.
  const bool interleave = lag == 0;
  while (!video_flushed || !audio_flushed) {
    const bool video_left = video && next_video < video->frames;
    const bool audio_left = audio && next_sample < audio->samples;
    // A stream with nothing left gets a time far beyond any real one, so the other stream's
    // remaining frames are not held back by it.
    const double vt = video_left ? next_video * av_q2d(av_inv_q(video->fps)) : 1e30;
    const double at = audio_left ? static_cast<double>(next_sample) / audio->rate : 1e30;
    // Pictures go first on equal times. With a lag of 10, the pictures up to 10 s are written
    // before the first sound, and from then on the sound stays 10 s behind.
    if (video_left && vt <= at + lag) {
      const bool second = video->change_frame >= 0 && next_video >= video->change_frame;
      AVCodecContext* enc = second ? venc2.get() : venc.get();
      // The first encoder must give up all its packets before the second one writes, or old and
      // new pictures would mix in the stream.
      if (second && next_video == video->change_frame) drain(venc.get(), out, vs, nullptr);
      // The encoder may still hold a reference to the previous picture, so each frame gets a new
      // buffer instead of overwriting the old one.
      av_frame_unref(vframe);
      vframe->format = AV_PIX_FMT_YUV420P;
      vframe->width = enc->width;
      vframe->height = enc->height;
      if (av_frame_get_buffer(vframe, 0) < 0) fail("no memory");
      fill_frame(vframe, next_video, video->style);
      vframe->pts = next_video;
      vframe->sample_aspect_ratio = video->sar;
      if (video->qscale > 0) vframe->quality = enc->global_quality;
      drain(enc, out, vs, vframe, interleave);
      ++next_video;
    } else if (audio_left) {
      av_frame_unref(aframe);
      aframe->format = aenc->sample_fmt;
      av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
      aframe->sample_rate = audio->rate;
      int n = audio_frame_size;
      const bool small_last =
          aenc->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
      // Shortens the last frame where the encoder allows it: 88200 samples of PCM are 86 frames of
      // 1024 and one of 136. Other encoders get a full frame, so their sound runs on past the
      // planned length by less than one frame.
      if (small_last) n = static_cast<int>(std::min<int64_t>(n, audio->samples - next_sample));
      aframe->nb_samples = n;
      if (av_frame_get_buffer(aframe, 0) < 0) fail("no memory");
      fill_audio(aframe, next_sample, audio->rate);
      aframe->pts = next_sample;
      drain(aenc.get(), out, as, aframe, interleave);
      next_sample += n;
    } else if (!video_flushed) {
      // When there was a size change, the first encoder was already flushed at that point, so only
      // the second is left.
      drain(venc2 ? venc2.get() : venc.get(), out, vs, nullptr, interleave);
      video_flushed = true;
    } else {
      drain(aenc.get(), out, as, nullptr, interleave);
      audio_flushed = true;
    }
  }
  av_frame_free(&vframe);
  av_frame_free(&aframe);
  // The trailer needs the output still open, as some containers write their index here or go back
  // to complete the header.
  if (av_write_trailer(out) < 0) fail("cannot finish " + path);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

// An empty variable counts as unset. The user id in the fallback name keeps users who share the
// temporary folder apart. An error in creating the folder is not reported here; it shows when a
// file is created in it.
std::string cache_dir() {
  const char* bin = std::getenv("CINNA_BINARY_DIR");
  fs::path dir = bin && *bin ? fs::path(bin) / "test-fixtures"
                             : fs::temp_directory_path() / ("cinna-fixtures-" + std::to_string(getuid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

// An empty vector still leaves a file, of 0 bytes, which the empty clip depends on.
void write_bytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) fail("cannot write " + path);
}

// How each clip is made, and so what it holds: the one place that says so.
struct recipe {
  const char* extension = ".avi";
  const char* format = nullptr;  // the muxer; none for the clips made of bytes
  std::optional<video_plan> video;
  std::optional<audio_plan> audio;
  bool damaged = false;
};

// Each case changes only what differs from the default plans. A new kind also needs its entry in
// all_fixture_kinds() and fixture_name(). Where the rate is raised to 48000, samples goes to 96000
// to keep the sound at 2 s.
recipe recipe_of(fixture_kind kind) {
  recipe r;
  video_plan v;
  audio_plan a;
  switch (kind) {
    case fixture_kind::avi_mpeg4_mp3:
      // libmp3lame is an optional part of libavcodec; without it the clip carries MP2 sound
      // instead.
      a.encoder = avcodec_find_encoder_by_name("libmp3lame") ? "libmp3lame" : "mp2";
      return {".avi", "avi", v, a};
    case fixture_kind::mpeg_ps_mpeg2_mp2:
      v.encoder = "mpeg2video";
      a.encoder = "mp2";
      a.rate = 48000;
      a.samples = 96000;
      return {".mpg", "mpeg", v, a};
    case fixture_kind::mp4_h264_aac:
      v.encoder = "libx264";
      v.qscale = 0;
      a.encoder = "aac";
      return {".mp4", "mp4", v, a};
    case fixture_kind::mov_pcm24:
      a.encoder = "pcm_s24le";
      a.rate = 48000;
      a.samples = 96000;
      return {".mov", "mov", v, a};
    case fixture_kind::mkv_float_51:
      a.encoder = "pcm_f32le";
      a.rate = 48000;
      a.channels = 6;
      a.samples = 96000;
      return {".mkv", "matroska", v, a};
    case fixture_kind::video_only:
      return {".avi", "avi", v, std::nullopt};
    case fixture_kind::audio_only:
      return {".wav", "wav", std::nullopt, a};
    case fixture_kind::non_square_pixels:
      v.width = 176;
      v.height = 144;
      // Pixels of 16:11 make 176 stored columns display as 176 * 16 / 11 = 256, so the picture is
      // seen as 256 x 144.
      v.sar = {16, 11};
      return {".mkv", "matroska", v, std::nullopt};
    case fixture_kind::resolution_change:
      v.encoder = "mpeg2video";
      v.width2 = 192;
      v.height2 = 144;
      // The change falls in the middle of the default 50 frames, leaving 25 of each size.
      v.change_frame = 25;
      return {".mpg", "mpeg", v, std::nullopt};
    case fixture_kind::truncated:
      // The bytes of avi_mpeg4_mp3, cut: what it held before the cut.
      r = recipe_of(fixture_kind::avi_mpeg4_mp3);
      r.format = nullptr;
      r.damaged = true;
      return r;
    case fixture_kind::garbage:
    case fixture_kind::empty:
      r.damaged = true;
      return r;
    case fixture_kind::motion_noise_10s:
      v.width = 320;
      v.height = 240;
      v.frames = 250;
      v.qscale = 2;
      v.style.noise = true;
      return {".avi", "avi", v, std::nullopt};
    case fixture_kind::h264_1080p:
      v.encoder = "libx264";
      v.qscale = 0;
      v.width = 1920;
      v.height = 1080;
      return {".mp4", "mp4", v, std::nullopt};
    case fixture_kind::portrait_1080x1920:
      v.width = 1080;
      v.height = 1920;
      v.frames = 12;
      a.encoder = "aac";
      a.samples = 22050;
      return {".mp4", "mp4", v, a};
    case fixture_kind::sound_stored_late:
      v.frames = 300;
      // 300 frames at 25 per second and 12 * 44100 samples both last 12 s, longer than the 10 s
      // lag, so the last pictures are still written in turn with sound.
      a.samples = 12 * 44100;
      a.stored_late_seconds = 10;
      return {".mkv", "matroska", v, a};
    case fixture_kind::oversized:
      v.encoder = "rawvideo";
      v.qscale = 0;
      v.width = 8200;
      // Just high enough for the row of number blocks.
      v.height = 16;
      v.frames = 1;
      return {".avi", "avi", v, std::nullopt, true};
  }
  return r;
}

// Writes the clip to the given path, from bytes for the three kinds without a muxer and through
// write_clip() for the others.
void make(fixture_kind kind, const std::string& path) {
  switch (kind) {
    case fixture_kind::truncated: {
      // Calls back into fixture_path() while its lock is held, and makes the whole clip first if
      // it is not cached.
      const std::string whole = fixture_path(fixture_kind::avi_mpeg4_mp3);
      std::vector<char> bytes = read_file_bytes<std::vector<char>>(whole);
      // Multiplying before dividing keeps the integer result exact to a byte: 100001 bytes become
      // 60000.
      bytes.resize(bytes.size() * 6 / 10);
      write_bytes(path, bytes);
      return;
    }
    case fixture_kind::garbage: {
      std::vector<char> bytes(32768);
      // Counts from 1 because mix(0) is 0; the cast keeps the lowest byte of each hash.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(mix(static_cast<uint32_t>(i) + 1));
      write_bytes(path, bytes);
      return;
    }
    case fixture_kind::empty:
      write_bytes(path, {});
      return;
    default: {
      const recipe r = recipe_of(kind);
      write_clip(path, r.format, r.video ? &*r.video : nullptr, r.audio ? &*r.audio : nullptr);
    }
  }
}

}  // namespace

std::vector<fixture_kind> all_fixture_kinds() {
  return {fixture_kind::avi_mpeg4_mp3,      fixture_kind::mpeg_ps_mpeg2_mp2, fixture_kind::mp4_h264_aac,
          fixture_kind::mov_pcm24,          fixture_kind::mkv_float_51,      fixture_kind::video_only,
          fixture_kind::audio_only,         fixture_kind::non_square_pixels, fixture_kind::resolution_change,
          fixture_kind::truncated,          fixture_kind::garbage,           fixture_kind::empty,
          fixture_kind::motion_noise_10s,   fixture_kind::h264_1080p,        fixture_kind::oversized,
          fixture_kind::portrait_1080x1920, fixture_kind::sound_stored_late};
}

// The name becomes part of the cached file's name, so two kinds with the same name and extension
// would share one file.
const char* fixture_name(fixture_kind kind) {
  switch (kind) {
    case fixture_kind::avi_mpeg4_mp3:
      return "avi_mpeg4_mp3";
    case fixture_kind::mpeg_ps_mpeg2_mp2:
      return "mpeg_ps_mpeg2_mp2";
    case fixture_kind::mp4_h264_aac:
      return "mp4_h264_aac";
    case fixture_kind::mov_pcm24:
      return "mov_pcm24";
    case fixture_kind::mkv_float_51:
      return "mkv_float_51";
    case fixture_kind::video_only:
      return "video_only";
    case fixture_kind::audio_only:
      return "audio_only";
    case fixture_kind::non_square_pixels:
      return "non_square_pixels";
    case fixture_kind::resolution_change:
      return "resolution_change";
    case fixture_kind::truncated:
      return "truncated";
    case fixture_kind::garbage:
      return "garbage";
    case fixture_kind::empty:
      return "empty";
    case fixture_kind::motion_noise_10s:
      return "motion_noise_10s";
    case fixture_kind::h264_1080p:
      return "h264_1080p";
    case fixture_kind::oversized:
      return "oversized";
    case fixture_kind::portrait_1080x1920:
      return "portrait_1080x1920";
    case fixture_kind::sound_stored_late:
      return "sound_stored_late";
  }
  return "unknown";
}

// Reads the recipe only and makes no file, so it is cheap to call; fixture_path() uses it for the
// extension.
fixture_facts fixture_info(fixture_kind kind) {
  const recipe r = recipe_of(kind);
  fixture_facts f;
  f.extension = r.extension;
  f.damaged = r.damaged;
  if (r.video) {
    const video_plan& v = *r.video;
    f.has_video = true;
    f.width = v.width;
    f.height = v.height;
    f.width2 = v.width2;
    f.height2 = v.height2;
    f.change_frame = v.change_frame;
    f.sar_num = v.sar.num;
    f.sar_den = v.sar.den;
    f.fps_num = v.fps.num;
    f.fps_den = v.fps.den;
    f.frames = v.frames;
  }
  if (r.audio) {
    f.has_audio = true;
    f.sample_rate = r.audio->rate;
    f.channels = r.audio->channels;
    f.audio_samples = r.audio->samples;
  }
  return f;
}

std::string fixture_path(fixture_kind kind) {
  static std::recursive_mutex mutex;  // recursive: the truncated clip is made from another
  // The lock keeps threads of this process apart, which the process id in the temporary name
  // cannot do.
  std::lock_guard lock(mutex);
  const std::string path =
      cache_dir() + "/" + kFixtureVersion + "-" + fixture_name(kind) + fixture_info(kind).extension;
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  // A unique temporary name, then an atomic rename: other test processes may be making it too.
  const std::string temp = path + ".part-" + std::to_string(getpid()) + fixture_info(kind).extension;
  make(kind, temp);
  // Both names are in the same folder, so the rename stays within one file system and replaces a
  // copy that another process finished first.
  fs::rename(temp, path, ec);
  if (ec) fail("cannot rename " + temp);
  return path;
}

// Samples one pixel at the centre of each block, away from the edges that lossy coding blurs.
// Pixels need at least three bytes, and a fourth is ignored.
int read_frame_number(const uint8_t* bits, int width, int height, int stride, int bytes_per_pixel, bool bottom_up) {
  if (!bits || height < kBlock || width < kBlock) return -1;
  const int row = kBlock / 2;
  // In a bottom-up picture of 120 rows the centre of the top blocks is stored row 120 - 1 - 8 =
  // 111.
  const uint8_t* line = bits + static_cast<ptrdiff_t>(bottom_up ? height - 1 - row : row) * stride;
  int value = 0;
  // Reads 20 blocks at most, so numbers from 2^20 up lose their high bits in wide pictures.
  const int blocks = std::min(20, width / kBlock);
  for (int bit = 0; bit < blocks; ++bit) {
    const uint8_t* p = line + static_cast<ptrdiff_t>(bit * kBlock + kBlock / 2) * bytes_per_pixel;
    const int luma = (p[0] + p[1] + p[2]) / 3;
    // Above 170 is a 1 and up to 70 is a 0. Anything between cannot come from a cleanly decoded
    // block, so the whole number is given up rather than guessed.
    if (luma > 170)
      value |= 1 << bit;
    else if (luma > 70)
      return -1;
  }
  return value;
}

void make_motion_noise_rgb24(int index, int width, int height, std::vector<uint8_t>& dib) {
  // DIB rows are padded to a multiple of 4 bytes: 50 pixels take 150 bytes and the row 152.
  const int stride = (width * 3 + 3) & ~3;
  dib.assign(static_cast<size_t>(stride) * height, 0);
  picture_style style;
  style.noise = true;
  for (int y = 0; y < height; ++y) {
    uint8_t* line = dib.data() + static_cast<ptrdiff_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const yuv_pixel p = sample(x, y, index, width, height, style);
      // BT.601 studio range to full-range RGB: luma 16 gives 0 and 235 gives 254 after truncation.
      // The bytes are stored blue, green, red, and the clamp must come before the cast, which is
      // undefined for values outside the byte's range.
      const double c = 1.164 * (p.y - 16), d = p.u - 128, e = p.v - 128;
      line[x * 3 + 2] = static_cast<uint8_t>(std::clamp(c + 1.596 * e, 0.0, 255.0));
      line[x * 3 + 1] = static_cast<uint8_t>(std::clamp(c - 0.392 * d - 0.813 * e, 0.0, 255.0));
      line[x * 3 + 0] = static_cast<uint8_t>(std::clamp(c + 2.017 * d, 0.0, 255.0));
    }
  }
}

std::string fixture_scratch_dir() {
  // Removed with everything in it when the program ends, by the process that
  // made it: a child that a fork started and that ends with exit() leaves it
  // to its parent.
  struct process_scratch {
    std::unique_ptr<scratch_folder> folder;
    pid_t owner = 0;
    ~process_scratch() {
      // Letting go of the pointer skips the folder's destructor, so nothing is deleted in a
      // process that did not make it.
      if (getpid() != owner) (void)folder.release();
    }
  };
  static std::mutex mutex;
  static process_scratch scratch;
  std::lock_guard lock(mutex);
  // The first call makes the folder and later ones return the same path. A forked child that
  // inherits it gets the parent's path and leaves owner unchanged.
  if (!scratch.folder) {
    try {
      scratch.folder = std::make_unique<scratch_folder>("scratch", cache_dir());
    } catch (const std::system_error& e) {
      fail(e.what());
    }
    scratch.owner = getpid();
  }
  return scratch.folder->path();
}

// Copies encoded packets without decoding them. Each time goes from the input's time base to
// 100-ns units, through the callback, and into the output's time base. On failure a partial file
// may remain at the target.
bool remux_retimed(const std::string& from, const std::string& to, const char* format_name,
                   const std::function<void(bool video, int number, packet_times& times)>& retime) {
  constexpr AVRational units{1, 10'000'000};
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  if (avformat_find_stream_info(in, nullptr) < 0 ||
      avformat_alloc_output_context2(&out, nullptr, format_name, to.c_str()) < 0 || !out) {
    avformat_close_input(&in);
    return false;
  }
  bool written = true;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* s = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar);
    // Codec tags belong to a container; zero lets the new muxer choose its own.
    s->codecpar->codec_tag = 0;
    s->time_base = in->streams[i]->time_base;
  }
  if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) written = false;
  std::vector<int> numbers(in->nb_streams, 0);
  // The lowest possible value lets the first packet of each stream keep any time, negative ones
  // included.
  std::vector<int64_t> last_dts(in->nb_streams, INT64_MIN);
  AVPacket* packet = av_packet_alloc();
  while (written && av_read_frame(in, packet) >= 0) {
    const unsigned index = static_cast<unsigned>(packet->stream_index);
    const AVRational in_base = in->streams[index]->time_base;
    // Read after the header is written, since the muxer may have changed the time base requested
    // above.
    const AVRational out_base = out->streams[index]->time_base;
    packet_times times;
    // A packet lacking one of its two times borrows the other, so the callback sees both filled
    // in.
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    times.dts = av_rescale_q(dts, in_base, units);
    times.pts = packet->pts != AV_NOPTS_VALUE ? av_rescale_q(packet->pts, in_base, units) : times.dts;
    retime(in->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO, numbers[index]++, times);
    // If the last packet went out at 120 and the callback moves this one to 80, it is written at
    // 120; its presentation time is then raised to at least that.
    packet->dts = std::max(av_rescale_q(times.dts, units, out_base), last_dts[index]);
    packet->pts = std::max(av_rescale_q(times.pts, units, out_base), packet->dts);
    last_dts[index] = packet->dts;
    // The plain write keeps the input's packet order and leaves the packet to the caller, hence
    // the unref after it.
    written = av_write_frame(out, packet) >= 0;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  // The trailer is valid only after a successful header, so it is skipped once anything has
  // failed; the releases below run either way.
  if (written) written = av_write_trailer(out) >= 0;
  avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
  return written;
}
