// The libavcodec encoder cores: MPEG-4 part 2 and Motion JPEG.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <string>

#include "media/ffmpeg_reader.h"
#include "media/video_encoder.h"

namespace media {

namespace {

// Compresses pictures one at a time with a libavcodec encoder picked by name. open sets up the
// codec context, one reusable frame and packet, and a scaler to the codec's pixel format; encode
// scales the input into that frame, sends it and copies the resulting packet out. open must
// succeed before encode does anything, and a failed open leaves everything closed. The context,
// frame, packet and scaler belong to the object, and close frees them.
class ffmpeg_encoder final : public video_encoder {
 public:
  explicit ffmpeg_encoder(const char* codec_name) : codec_name_(codec_name) {}
  ~ffmpeg_encoder() override { close(); }

  bool open(const encoder_config& config) override {
    close();
    quiet_ffmpeg();
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name_.c_str());
    if (!codec || config.width <= 0 || config.height <= 0 || config.fps_num <= 0 || config.fps_den <= 0) return false;
    const bool jpeg = codec->id == AV_CODEC_ID_MJPEG;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return false;
    context_->width = config.width;
    context_->height = config.height;
    // The time base is the inverse of the frame rate, so one tick is one picture: 30000/1001 fps
    // gives ticks of 1001/30000 s.
    context_->time_base = AVRational{config.fps_den, config.fps_num};
    context_->framerate = AVRational{config.fps_num, config.fps_den};
    context_->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // B-frames need a later picture first, which would delay output and reorder packets.
    context_->max_b_frames = 0;
    // An interval of 0 becomes 1, which makes every picture a key frame.
    context_->gop_size = static_cast<int>(std::clamp<uint32_t>(config.settings.key_interval, 1, 100000));
    // One thread: frame threads would hold frames back, and every input must give its own output.
    context_->thread_count = 1;
    if (config.bitrate > 0) {
      context_->bit_rate = config.bitrate;
      context_->bit_rate_tolerance = config.bitrate;
    } else {
      context_->flags |= AV_CODEC_FLAG_QSCALE;
      // Without a bit rate the quantizer is fixed, given in lambda units: 4 becomes 4 *
      // FF_QP2LAMBDA, and 0 is raised to 1.
      context_->global_quality =
          FF_QP2LAMBDA * static_cast<int>(std::clamp<uint32_t>(config.settings.quantizer, 1, 31));
    }
    const uint32_t level = std::min<uint32_t>(6, config.settings.quality);
    // The search flag reaches the codec's private options. Results are ignored, so an option the
    // codec lacks doesn't stop the open. Level 4, for example, gives "bits", "xone" and four
    // motion vectors, but no trellis.
    av_opt_set(context_, "mbd", level >= 6 ? "rd" : level >= 4 ? "bits" : "simple", AV_OPT_SEARCH_CHILDREN);
    if (jpeg) {
      av_opt_set(context_, "huffman", level >= 3 ? "optimal" : "default", AV_OPT_SEARCH_CHILDREN);
    } else {
      av_opt_set(context_, "motion_est", level == 0 ? "zero" : level <= 2 ? "epzs" : "xone", AV_OPT_SEARCH_CHILDREN);
      if (level >= 3) context_->flags |= AV_CODEC_FLAG_4MV;
      if (level >= 5) av_opt_set_int(context_, "trellis", 1, AV_OPT_SEARCH_CHILDREN);
      context_->me_subpel_quality = level >= 2 ? 8 : 1;
    }
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      close();
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->format = context_->pix_fmt;
    frame_->width = config.width;
    frame_->height = config.height;
    // The buffer is sized from the format, width and height set just above.
    if (av_frame_get_buffer(frame_, 0) < 0) {
      close();
      return false;
    }
    // I420 goes to the MPEG-4 encoder as it is, and to Motion JPEG widened to full range.
    scaler_ = sws_getContext(config.width, config.height, config.i420_input ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR24,
                             config.width, config.height, context_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler_) {
      close();
      return false;
    }
    config_ = config;
    next_pts_ = 0;
    return true;
  }

  bool encode(const uint8_t* dib, int stride, std::vector<uint8_t>& out, bool& key) override {
    if (!context_) return false;
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame
    // its own before it is overwritten.
    if (av_frame_make_writable(frame_) < 0) return false;
    if (config_.i420_input) {
      const size_t luma = static_cast<size_t>(config_.width) * config_.height;
      const int half = config_.width / 2;
      const uint8_t* src[4] = {dib, dib + luma, dib + luma + static_cast<size_t>(half) * (config_.height / 2), nullptr};
      const int src_stride[4] = {config_.width, half, half, 0};
      sws_scale(scaler_, src, src_stride, 0, config_.height, frame_->data, frame_->linesize);
    } else {
      // The rows are stored bottom-up, so reading starts at the last one and steps back: with 480
      // rows of 1920 bytes, at offset 919680.
      const uint8_t* src[4] = {dib + static_cast<ptrdiff_t>(config_.height - 1) * stride, nullptr, nullptr, nullptr};
      const int src_stride[4] = {-stride, 0, 0, 0};
      sws_scale(scaler_, src, src_stride, 0, config_.height, frame_->data, frame_->linesize);
    }
    frame_->pts = next_pts_++;
    // In fixed-quantizer mode the quality is read from each frame, not only from the context.
    if (config_.bitrate <= 0) frame_->quality = context_->global_quality;
    if (avcodec_send_frame(context_, frame_) < 0) return false;
    out.clear();
    key = false;
    const int r = avcodec_receive_packet(context_, packet_);
    if (r == AVERROR(EAGAIN)) return true;  // cannot happen without delay; an empty frame keeps the count
    if (r < 0) return false;
    out.assign(packet_->data, packet_->data + packet_->size);
    key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_);
    return true;
  }

  void close() override {
    sws_freeContext(scaler_);
    // Unlike the FFmpeg calls below, sws_freeContext leaves the pointer set; clearing it lets
    // close run twice.
    scaler_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

 private:
  std::string codec_name_;
  encoder_config config_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  int64_t next_pts_ = 0;
};

}  // namespace

// The name is looked up only in open, so an unknown codec shows as a failed open, not as a null
// result here.
std::unique_ptr<video_encoder> make_ffmpeg_encoder(const char* codec_name) {
  return std::make_unique<ffmpeg_encoder>(codec_name);
}

}  // namespace media
