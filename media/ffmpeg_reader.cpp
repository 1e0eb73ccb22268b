#include "media/ffmpeg_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "foundation/work_pool.h"
#include "media/ffmpeg_time.h"
#include "media/local_input.h"

namespace media {

namespace {

// Frame times in files are rounded to their time base (a millisecond in
// Matroska): a frame this close before a bound counts as on it.
constexpr int64_t kFrameTolerance = 10'000;
// The demuxer reads ahead until each wanted stream has this many packets...
constexpr size_t kLowWater = 32;
// ...but never holds more than this in all queues together (and no more
// time than queued_span_full allows).  When one stream's reader runs ahead
// (sound converts faster than pictures), the other's queue grows by what
// the demuxer reads for it; this bound keeps the memory of a long clip that
// of a short one, and still spans many seconds of the worst interleaving
// between the streams of a file.
constexpr size_t kMaxQueuedBytes = size_t{32} << 20;
// A read that fails this many times in a row is the end of what can be read;
// a damaged packet alone fails once.  Reads at the real end fail at once, so
// the retries cost nothing.
constexpr int kMostReadFailuresInARow = 64;
// How far before the clip's start time its start is sought (AV_TIME_BASE
// units): more than a decoder's reordering delay.
constexpr int64_t kStartSeekLead = AV_TIME_BASE;
// Audio frames whose time stamp lies within the rounding of the stream's
// time base (and a few samples) of where the sound delivered so far ends are
// taken as continuous, so rounded stamps do not open gaps; anything more is
// a real gap (delivered as such, downstream fills it with silence) or
// overlap (dropped).  Stamps a demuxer interpolates for the frames of one
// packet (an AVI chunk holding a second of MP3) add a rounding per frame
// and drift a few milliseconds by the chunk's end: a frame that follows the
// frame before it by its stamps is continuous while its drift stays within
// kMostAudioDriftDivisor.  A jump beyond kMostAudioGapSeconds is a damaged
// stamp, not a gap.
constexpr int64_t kAudioJitterSamples = 4;
constexpr int64_t kMostAudioDriftDivisor = 100;  // 10 ms
constexpr int64_t kMostAudioGapSeconds = 10;

// Frees the decoders readers leave behind, one after another, on one thread
// that lives as long as the process.  It is never destroyed, so that a
// reader released while the process exits still finds it; what it has not
// freed by then goes with the process.
class decoder_retirement {
 public:
  static decoder_retirement& instance() {
    static decoder_retirement* const retirement = new decoder_retirement;
    return *retirement;
  }

  // Takes the decoder over (and clears the caller's pointer).
  void retire(AVCodecContext*& decoder) {
    if (!decoder) return;
    {
      std::lock_guard lock(mutex_);
      if (start_locked()) {
        waiting_.push_back(decoder);
        decoder = nullptr;
        wake_.notify_all();
        return;
      }
    }
    avcodec_free_context(&decoder);  // no thread to be had: free it here
  }

  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return waiting_.empty() && !freeing_; });
  }

 private:
  bool start_locked() {
    if (started_) return true;
    try {
      std::thread(&decoder_retirement::run, this).detach();
      started_ = true;
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !waiting_.empty(); });
      AVCodecContext* decoder = waiting_.front();
      waiting_.pop_front();
      freeing_ = true;
      lock.unlock();
      avcodec_free_context(&decoder);
      lock.lock();
      freeing_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<AVCodecContext*> waiting_;  // under mutex_, as are the flags
  bool freeing_ = false;
  bool started_ = false;
};

}  // namespace

void finish_retired_decoders() { decoder_retirement::instance().wait_until_idle(); }

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("CINNA_FFMPEG_LOG")) av_log_set_level(AV_LOG_FATAL);
  });
}

video_picture::video_picture() : frame(av_frame_alloc()) {}
video_picture::~video_picture() { av_frame_free(&frame); }
int video_picture::width() const { return frame->width; }
int video_picture::height() const { return frame->height; }

void ffmpeg_reader::packet_queue::clear() {
  for (AVPacket* p : packets) av_packet_free(&p);
  packets.clear();
  bytes = 0;
  newest = INT64_MIN;
}

bool queued_span_full(const queued_span& queue, const queued_span& other) {
  if (queue.first == INT64_MIN || queue.last == INT64_MIN || queue.last <= queue.first) return false;
  const int64_t span = queue.last - queue.first;
  if (span >= kLongestQueuedSpan) return false;
  if (other.waiting && other.newest < queue.first) return false;
  return span >= (queue.video ? kVideoQueuedSpan : kMaxQueuedSpan);
}

ffmpeg_reader::ffmpeg_reader() {
  quiet_ffmpeg();
  if (const char* bands = std::getenv("CINNA_CONVERT_BANDS"))
    set_convert_bands(static_cast<unsigned>(std::max(0, std::atoi(bands))));
}

ffmpeg_reader::~ffmpeg_reader() {
  interrupt();
  video_.queue.clear();
  audio_.queue.clear();
  pending_.reset();
  before_start_.reset();
  av_frame_free(&decoded_);
  av_frame_free(&raw_);
  av_frame_free(&audio_frame_);
  sws_freeContext(scaler_);
  sws_freeContext(i420_scaler_);
  for (band_state& band : bands_) sws_freeContext(band.scaler);
  swr_free(&resampler_);
  decoder_retirement::instance().retire(video_.decoder);
  avcodec_free_context(&audio_.decoder);
  avformat_close_input(&format_);
}

int64_t range_start(const clip_video_facts& v, int64_t start) {
  start = std::max<int64_t>(0, start);
  if (v.fps_num <= 0 || v.fps_den <= 0) return start;
  const int64_t scale = kUnitsPerSecond * v.fps_den;
  const int64_t since_first = start - kFrameTolerance - v.first_frame_time;
  if (since_first <= 0) return std::max(start, v.first_frame_time);
  const int64_t frame = (since_first * v.fps_num + scale - 1) / scale;
  return v.first_frame_time + (frame * scale * 2 + v.fps_num) / (int64_t{v.fps_num} * 2);
}

void ffmpeg_reader::enable_streams(bool video, bool audio) {
  std::lock_guard lock(mutex_);
  video_.enabled = video;
  audio_.enabled = audio;
  video_.queue.wanted = video && has_video() && !video_.done;
  audio_.queue.wanted = audio && has_audio() && !audio_.done;
  if (!video_.queue.wanted) video_.queue.clear();
  if (!audio_.queue.wanted) audio_.queue.clear();
  changed_.notify_all();
}

void ffmpeg_reader::set_audio_output(int bits, bool is_float) {
  out_bits_ = is_float ? 32 : bits;
  out_float_ = is_float;
  swr_free(&resampler_);
  resampler_format_ = -1;
}

void ffmpeg_reader::set_range(int64_t start, int64_t stop) {
  stop_demuxer();
  std::lock_guard lock(mutex_);
  // A range starts on a picture: at the first frame at or after the time
  // asked for, for the sound too, so sound before the first picture is left
  // out.  Both streams then begin together at the first picture, instead of
  // the picture lying up to a frame behind the sound (half a frame off the
  // output's grid at worst).
  start_ = has_video() ? range_start(video_facts_, start) : std::max<int64_t>(0, start);
  stop_ = stop;
  seek_pending_ = true;
  reset_readers();
}

AVCodecContext* ffmpeg_reader::fresh_decoder(const stream_state& stream, int threads) const {
  const AVStream* s = format_->streams[stream.index];
  // The same decoder as the one open (a codec may have several).
  const AVCodec* codec = stream.decoder ? stream.decoder->codec : avcodec_find_decoder(s->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  const bool filled = avcodec_parameters_to_context(c, s->codecpar) >= 0;
  c->pkt_timebase = s->time_base;
  if (threads > 0) {
    c->thread_count = threads;
    c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (!filled || avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

void ffmpeg_reader::reset_readers() {
  for (stream_state* s : {&video_, &audio_}) {
    s->queue.clear();
    s->queue.end = false;
    s->done = false;
    s->first = true;
    s->sent_flush = false;
    s->queue.wanted = s->index >= 0 && s->enabled;
  }
  if (video_.decoder) {
    // A new use with another thread count (the conversion starting on the
    // preview's clip, the preview back after it) gets a decoder of its own.
    const int threads = video_decoder_threads(use_, video_lines_);
    AVCodecContext* fresh = threads != video_threads_ ? fresh_decoder(video_, threads) : nullptr;
    if (fresh) {
      decoder_retirement::instance().retire(video_.decoder);
      video_.decoder = fresh;
      video_threads_ = threads;
    } else {
      avcodec_flush_buffers(video_.decoder);
    }
  }
  // A flushed audio decoder keeps part of what it decoded before (its
  // priming and its last frame's overlap), and how much sound a preview or
  // a frame step decoded depends on the threads' timing: each range starts
  // on a decoder of its own, so the same range gives the same sound.
  if (audio_.decoder) {
    AVCodecContext* fresh = fresh_decoder(audio_);
    if (fresh) {
      avcodec_free_context(&audio_.decoder);
      audio_.decoder = fresh;
    } else {
      avcodec_flush_buffers(audio_.decoder);
    }
  }
  pending_.reset();
  before_start_.reset();
  steps_.reset();
  if (raw_) av_frame_unref(raw_);
  packet_times_.reset();
  decoder_ended_ = false;
  last_video_time_ = INT64_MIN;
  have_cursor_ = false;
}

void ffmpeg_reader::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  stop_demuxer();
}

void ffmpeg_reader::resume() {
  std::lock_guard lock(mutex_);
  interrupted_ = false;
}

void ffmpeg_reader::stop_demuxer() {
  std::thread thread;
  {
    std::unique_lock lock(mutex_);
    stop_demuxer_ = true;
    changed_.notify_all();
    thread = std::move(demuxer_);
    // Two threads can stop at once (a pin ending after a failure while the
    // graph stops): the one without the thread must not clear the flag
    // before the demuxer has seen it, or the demuxer waits again and the
    // other one's join never returns.
    changed_.wait(lock, [&] { return !demuxer_running_; });
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  stop_demuxer_ = false;
}

void ffmpeg_reader::ensure_demuxer_locked() {
  if (demuxer_running_ || interrupted_ || stop_demuxer_) return;
  // A finished demuxer has already given up the lock for good; joining it here is safe.
  if (demuxer_.joinable()) demuxer_.join();
  demuxer_running_ = true;
  demuxer_ = std::thread(&ffmpeg_reader::demux_loop, this);
}

namespace {

int64_t time_of(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

}  // namespace

queued_span ffmpeg_reader::span_locked(const stream_state& stream) const {
  const packet_queue& q = stream.queue;
  queued_span span;
  span.video = &stream == &video_;
  span.waiting = q.wanted && !q.end && q.packets.empty();
  span.newest = q.newest;
  if (q.packets.empty()) return span;
  const AVRational base = format_->streams[stream.index]->time_base;
  const int64_t first = time_of(q.packets.front()), last = time_of(q.packets.back());
  if (first != AV_NOPTS_VALUE) span.first = av_rescale_q(first, base, kUnits);
  if (last != AV_NOPTS_VALUE) span.last = av_rescale_q(last, base, kUnits);
  return span;
}

bool ffmpeg_reader::hungry_locked() const {
  if (video_.queue.bytes + audio_.queue.bytes >= kMaxQueuedBytes) return false;
  const queued_span video = span_locked(video_), audio = span_locked(audio_);
  if (queued_span_full(video, audio) || queued_span_full(audio, video)) return false;
  for (const stream_state* s : {&video_, &audio_})
    if (s->queue.wanted && !s->queue.end && s->queue.packets.size() < kLowWater) return true;
  return false;
}

void ffmpeg_reader::demux_loop() {
  bool seek = false;
  int64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    if (seek_pending_) {
      seek_pending_ = false;
      seek = true;
      target = start_;
    }
  }
  std::vector<AVPacket*> lookahead;
  if (seek) lookahead = seek_to(target);
  AVPacket* packet = av_packet_alloc();
  int failures = 0;
  std::unique_lock lock(mutex_);
  for (AVPacket* p : lookahead) route_locked(p);
  lookahead.clear();
  for (;;) {
    changed_.wait(lock, [&] { return stop_demuxer_ || hungry_locked(); });
    if (stop_demuxer_) break;
    lock.unlock();
    const int r = av_read_frame(format_, packet);
    lock.lock();
    if (r == AVERROR(EAGAIN)) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
      continue;
    }
    if (r < 0) {
      // A damaged packet reads as a failure, often as the end of the file
      // (an MP4 sample whose offset lies past the end), and the next read
      // goes on with the packet after it: only failures in a row are the
      // end of the file, or of what can be read of it, where every stream ends.
      if (++failures < kMostReadFailuresInARow) continue;
      video_.queue.end = audio_.queue.end = true;
      changed_.notify_all();
      break;
    }
    failures = 0;
    AVPacket* copy = av_packet_alloc();
    av_packet_move_ref(copy, packet);
    route_locked(copy);
  }
  demuxer_running_ = false;
  changed_.notify_all();
  lock.unlock();
  av_packet_free(&packet);
}

void ffmpeg_reader::route_locked(AVPacket* packet) {
  stream_state* s = packet->stream_index == video_.index   ? &video_
                    : packet->stream_index == audio_.index ? &audio_
                                                           : nullptr;
  if (s && s->queue.wanted && !damaged_time_locked(*s, *packet)) {
    if (const int64_t t = time_of(packet); t != AV_NOPTS_VALUE)
      s->queue.newest = av_rescale_q(t, format_->streams[s->index]->time_base, kUnits);
    s->queue.bytes += static_cast<size_t>(packet->size);
    s->queue.packets.push_back(packet);
    changed_.notify_all();
  } else {
    av_packet_free(&packet);
  }
}

bool ffmpeg_reader::damaged_time_locked(const stream_state& stream, const AVPacket& packet) {
  const int64_t stamp = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (stamp == AV_NOPTS_VALUE) return false;
  // A time past what 64 bits hold on the clip's time line is damaged as it stands.
  const int64_t in_units = av_rescale_q(stamp, format_->streams[stream.index]->time_base, kUnits);
  int64_t time = 0;
  if (in_units == INT64_MIN || __builtin_sub_overflow(in_units, av_rescale_q(origin_, AV_TIME_BASE_Q, kUnits), &time))
    return true;
  return !packet_times_.keep(&stream == &video_ ? 0 : 1, time);
}

std::vector<AVPacket*> ffmpeg_reader::seek_to(int64_t target) {
  bool want_video, want_audio;
  {
    std::lock_guard lock(mutex_);
    want_video = video_.queue.wanted;
    want_audio = audio_.queue.wanted;
  }
  std::vector<AVPacket*> read;
  auto drop_read = [&] {
    for (AVPacket* p : read) av_packet_free(&p);
    read.clear();
  };
  // Back off a little so that audio stored behind the video key frame, and
  // decoders that need a few frames to settle, still reach the start.  Some
  // demuxers (program streams) land after the time asked for: then back off
  // further until the first key frame and the first audio lie before it.
  int64_t back = target > 0 ? AV_TIME_BASE / 5 : 0;
  const int64_t target_ts = origin_ + av_rescale_q(target, kUnits, AV_TIME_BASE_Q);
  for (int attempt = 0;; ++attempt) {
    drop_read();
    const int64_t ts = target_ts - back;
    // A clip whose time starts below zero is never sought to a negative
    // time: some demuxers (Matroska) then stamp the packets before the key
    // frame they land on from zero.  Its start is sought as zero.  The
    // start is sought a little before the clip's start time: a transport
    // stream's search lands on the first packet decoded at or after the
    // time, and a key frame shown at the start is decoded before it.
    if (ts <= origin_ || (ts < 0 && origin_ < 0) || attempt >= 6) {
      const int64_t start = std::max<int64_t>(origin_, 0);
      if (av_seek_frame(format_, -1, std::max<int64_t>(start - kStartSeekLead, 0), AVSEEK_FLAG_BACKWARD) < 0 &&
          av_seek_frame(format_, -1, start, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE);
      return read;
    }
    if (av_seek_frame(format_, -1, ts, AVSEEK_FLAG_BACKWARD) < 0) {
      back = target_ts - origin_;
      continue;
    }
    int64_t first_key = AV_NOPTS_VALUE, first_audio = AV_NOPTS_VALUE;
    for (int n = 0; n < 2000; ++n) {
      AVPacket* p = av_packet_alloc();
      if (av_read_frame(format_, p) < 0) {
        av_packet_free(&p);
        break;
      }
      read.push_back(p);
      const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (t == AV_NOPTS_VALUE) continue;
      if (want_video && p->stream_index == video_.index && first_key == AV_NOPTS_VALUE && (p->flags & AV_PKT_FLAG_KEY))
        first_key = stream_time(video_, t);
      if (want_audio && p->stream_index == audio_.index && first_audio == AV_NOPTS_VALUE)
        first_audio = stream_time(audio_, t);
      if ((!want_video || first_key != AV_NOPTS_VALUE) && (!want_audio || first_audio != AV_NOPTS_VALUE)) break;
    }
    // No key frame after the landing place (a transport stream lands on any
    // packet, and a clip may hold one key frame only) is as late as one
    // past the target: the pictures there cannot be decoded.
    const bool late = (want_video && first_key == AV_NOPTS_VALUE) ||
                      (first_key != AV_NOPTS_VALUE && first_key > target + kFrameTolerance) ||
                      (first_audio != AV_NOPTS_VALUE && first_audio > target + kFrameTolerance);
    if (!late) return read;
    back = back * 2 + AV_TIME_BASE / 2;
  }
}

ffmpeg_reader::pop_result ffmpeg_reader::pop_packet(stream_state& stream, AVPacket*& packet) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (interrupted_) return pop_result::interrupted;
    if (!stream.queue.packets.empty()) {
      packet = stream.queue.packets.front();
      stream.queue.packets.pop_front();
      stream.queue.bytes -= static_cast<size_t>(packet->size);
      changed_.notify_all();
      return pop_result::packet;
    }
    if (stream.queue.end) return pop_result::end;
    ensure_demuxer_locked();
    changed_.wait(lock);
  }
}

void ffmpeg_reader::finish_stream(stream_state& stream) {
  stream.done = true;
  std::lock_guard lock(mutex_);
  stream.queue.wanted = false;
  stream.queue.clear();
  changed_.notify_all();
}

int64_t ffmpeg_reader::stream_time(const stream_state& stream, int64_t pts) const {
  const AVStream* s = format_->streams[stream.index];
  return av_rescale_q(pts, s->time_base, kUnits) - av_rescale_q(origin_, AV_TIME_BASE_Q, kUnits);
}

read_status ffmpeg_reader::read_video(video_picture& out) {
  if (!has_video()) return read_status::end;
  const int64_t frame_length =
      video_facts_.avg_time_per_frame > 0 ? video_facts_.avg_time_per_frame : kUnitsPerSecond / 25;
  auto deliver = [&](int64_t stop) {
    av_frame_unref(out.frame);
    av_frame_move_ref(out.frame, pending_->frame);
    out.start = pending_->start;
    out.stop = stop > out.start ? stop : out.start + frame_length;
    out.discontinuity = video_.first;
    video_.first = false;
    pending_.reset();
    return read_status::sample;
  };
  // The pending picture with its own length (the packet's), else the clip's.
  auto deliver_own_length = [&] {
    int64_t length = frame_length;
    if (pending_->frame->pkt_duration > 0)
      length = av_rescale_q(pending_->frame->pkt_duration, format_->streams[video_.index]->time_base, kUnits);
    return deliver(pending_->start + length);
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return read_status::interrupted;
    }
    if (video_.done) {
      if (!pending_ && before_start_ && video_.first) {
        // Nothing lies at or after the start: the last picture before it is the one at it.
        pending_ = std::move(before_start_);
        pending_->start = 0;
      }
      before_start_.reset();
      if (!pending_) return read_status::end;
      return deliver_own_length();
    }
    if (!bars_known_ && !wait_for_bars()) return read_status::interrupted;
    const int r = receive_picture(decoded_);
    if (r == AVERROR(EAGAIN)) {
      AVPacket* packet = nullptr;
      switch (pop_packet(video_, packet)) {
        case pop_result::packet:
          avcodec_send_packet(video_.decoder, packet);  // a broken packet is skipped
          av_packet_free(&packet);
          break;
        case pop_result::end:
          if (video_.sent_flush) {
            finish_stream(video_);
          } else {
            avcodec_send_packet(video_.decoder, nullptr);
            video_.sent_flush = true;
          }
          break;
        case pop_result::interrupted:
          return read_status::interrupted;
      }
      continue;
    }
    if (r == AVERROR_EOF) {
      finish_stream(video_);
      continue;
    }
    if (r < 0) continue;
    if (decoded_->width <= 0 || decoded_->height <= 0 || decoded_->width > kMaxPictureSide ||
        decoded_->height > kMaxPictureSide) {
      av_frame_unref(decoded_);
      continue;
    }
    const int64_t pts = decoded_->best_effort_timestamp;
    int64_t t = pts != AV_NOPTS_VALUE ? stream_time(video_, pts)
                                      : (last_video_time_ == INT64_MIN ? start_ : last_video_time_ + frame_length);
    if (last_video_time_ != INT64_MIN && t <= last_video_time_) t = last_video_time_ + frame_length;
    last_video_time_ = t;
    if (t < start_ - kFrameTolerance) {  // decoded only to reach the start
      if (!before_start_) before_start_ = std::make_unique<video_picture>();
      av_frame_unref(before_start_->frame);
      av_frame_move_ref(before_start_->frame, decoded_);
      continue;
    }
    before_start_.reset();
    if (stop_ != kNoStop && t >= stop_ - kFrameTolerance) {
      av_frame_unref(decoded_);
      finish_stream(video_);
      if (pending_) return deliver(t - start_);
      return read_status::end;
    }
    auto picture = std::make_unique<video_picture>();
    av_frame_move_ref(picture->frame, decoded_);
    picture->start = std::max<int64_t>(0, t - start_);
    if (pending_) {
      const int64_t next = picture->start;
      read_status s = deliver(next);
      pending_ = std::move(picture);
      return s;
    }
    pending_ = std::move(picture);
    if (video_.first && use_ == decode_use::preview) {
      // The preview shows a range's first picture (the one cued after an
      // open or a seek) without waiting for the next one's start: its
      // length is its own or the clip's.  A conversion waits for it.
      return deliver_own_length();
    }
  }
}

bool ffmpeg_reader::wait_for_bars() {
  picture_margins margins;
  // The search is short (ten pictures); a stop or seek meanwhile must not wait for it.
  while (!bar_finder_.result(20, margins)) {
    std::lock_guard lock(mutex_);
    if (interrupted_) return false;
  }
  steps_.set_crop(turned_margins(margins, orientation_));
  bars_known_ = true;
  return true;
}

bool ffmpeg_reader::delivered_picture_size(int& width, int& height, const std::function<bool()>& keep_waiting) {
  width = video_facts_.width;
  height = video_facts_.height;
  if (!has_video() || !bar_finder_.started()) return true;
  // The search is short (ten pictures) and ends on its own; an interrupt
  // (the graph stopped from another thread) or the caller's cancel ends the
  // wait with the facts' size (false only for the cancel).
  picture_margins margins;
  while (!bar_finder_.result(100, margins)) {
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return true;
    }
    if (keep_waiting && !keep_waiting()) return false;
  }
  // As the steps crop: only an area that keeps at least 16 x 16.
  const picture_margins m = turned_margins(margins, orientation_);
  const int kept_width = width - m.left - m.right;
  const int kept_height = height - m.top - m.bottom;
  if (!m.none() && kept_width >= 16 && kept_height >= 16 && m.left >= 0 && m.top >= 0) {
    width = kept_width;
    height = kept_height;
  }
  return true;
}

int ffmpeg_reader::receive_picture(AVFrame* out) {
  for (;;) {
    if (steps_.running()) {
      const int r = steps_.receive(out);
      if (r >= 0) {
        out->best_effort_timestamp = out->pts;
        return 0;
      }
      if (r != AVERROR(EAGAIN) || decoder_ended_) {
        // Drained (or broken): what follows comes from the decoder again.
        steps_.reset();
        if (decoder_ended_) return AVERROR_EOF;
      }
    } else if (decoder_ended_) {
      return AVERROR_EOF;
    }
    const int r = avcodec_receive_frame(video_.decoder, raw_);
    if (r == AVERROR_EOF) {
      decoder_ended_ = true;
      if (steps_.running() && steps_.send(nullptr)) continue;
      steps_.reset();
      return AVERROR_EOF;
    }
    if (r < 0) return r;
    // The steps keep the picture's own time through the filters.
    raw_->pts = raw_->best_effort_timestamp;
    if (steps_.wanted(raw_) && steps_.send(raw_)) continue;
    av_frame_unref(out);
    av_frame_move_ref(out, raw_);
    out->best_effort_timestamp = out->pts;
    return 0;
  }
}

read_status ffmpeg_reader::read_audio(audio_block& out) {
  if (!has_audio()) return read_status::end;
  const int rate = audio_facts_.rate;
  const int channels = audio_facts_.channels;
  const int out_bytes = out_bits_ / 8;
  const int frame_bytes = out_bytes * channels;
  const int64_t start_sample = av_rescale(start_, rate, kUnitsPerSecond);
  const int64_t stop_sample = stop_ == kNoStop ? INT64_MAX : av_rescale(stop_, rate, kUnitsPerSecond);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return read_status::interrupted;
    }
    if (audio_.done) return read_status::end;
    const int r = avcodec_receive_frame(audio_.decoder, audio_frame_);
    if (r == AVERROR(EAGAIN)) {
      AVPacket* packet = nullptr;
      switch (pop_packet(audio_, packet)) {
        case pop_result::packet:
          avcodec_send_packet(audio_.decoder, packet);
          av_packet_free(&packet);
          break;
        case pop_result::end:
          if (audio_.sent_flush) {
            finish_stream(audio_);
          } else {
            avcodec_send_packet(audio_.decoder, nullptr);
            audio_.sent_flush = true;
          }
          break;
        case pop_result::interrupted:
          return read_status::interrupted;
      }
      continue;
    }
    if (r == AVERROR_EOF) {
      finish_stream(audio_);
      return read_status::end;
    }
    if (r < 0 || audio_frame_->nb_samples <= 0) continue;

    // Convert to the output format (and rate and channels, should the stream change them).
    const int in_rate = audio_frame_->sample_rate > 0 ? audio_frame_->sample_rate : rate;
    if (!resampler_ || resampler_format_ != audio_frame_->format || resampler_rate_ != in_rate ||
        resampler_channels_ != audio_frame_->ch_layout.nb_channels) {
      swr_free(&resampler_);
      AVChannelLayout out_layout;
      if (audio_.decoder->ch_layout.nb_channels == channels)
        av_channel_layout_copy(&out_layout, &audio_.decoder->ch_layout);
      else
        av_channel_layout_default(&out_layout, channels);
      const AVSampleFormat out_format = out_float_        ? AV_SAMPLE_FMT_FLT
                                        : out_bits_ == 16 ? AV_SAMPLE_FMT_S16
                                                          : AV_SAMPLE_FMT_S32;
      const int e = swr_alloc_set_opts2(&resampler_, &out_layout, out_format, rate, &audio_frame_->ch_layout,
                                        static_cast<AVSampleFormat>(audio_frame_->format), in_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      if (e < 0 || swr_init(resampler_) < 0) {
        swr_free(&resampler_);
        av_frame_unref(audio_frame_);
        continue;
      }
      resampler_format_ = audio_frame_->format;
      resampler_rate_ = in_rate;
      resampler_channels_ = audio_frame_->ch_layout.nb_channels;
    }
    const int capacity = swr_get_out_samples(resampler_, audio_frame_->nb_samples);
    const int wide_bytes = out_bits_ == 24 ? 4 : out_bytes;
    convert_buffer_.resize(static_cast<size_t>(std::max(capacity, 1)) * wide_bytes * channels);
    uint8_t* dst[1] = {convert_buffer_.data()};
    const int produced = swr_convert(
        resampler_, dst, capacity, const_cast<const uint8_t**>(audio_frame_->extended_data), audio_frame_->nb_samples);
    const int64_t pts = audio_frame_->best_effort_timestamp;
    av_frame_unref(audio_frame_);
    if (produced <= 0) continue;
    if (out_bits_ == 24) {
      // Keep the upper three bytes of each 32-bit sample, packed.
      const size_t n = static_cast<size_t>(produced) * channels;
      for (size_t i = 0; i < n; ++i) {
        convert_buffer_[i * 3 + 0] = convert_buffer_[i * 4 + 1];
        convert_buffer_[i * 3 + 1] = convert_buffer_[i * 4 + 2];
        convert_buffer_[i * 3 + 2] = convert_buffer_[i * 4 + 3];
      }
    }

    int64_t position = pts != AV_NOPTS_VALUE ? av_rescale(stream_time(audio_, pts), rate, kUnitsPerSecond)
                                             : (have_cursor_ ? cursor_ : start_sample);
    int64_t skip = 0;  // samples of this frame already delivered
    if (have_cursor_) {
      const AVRational base = format_->streams[audio_.index]->time_base;
      const int64_t rounding = base.den > 0 ? (int64_t{rate} * base.num + base.den - 1) / base.den : 0;
      const int64_t distance = std::llabs(position - cursor_);
      const bool follows = std::llabs(position - stamp_end_) <= rounding + kAudioJitterSamples;
      const bool continuous = distance <= rounding + kAudioJitterSamples ||
                              (follows && distance <= rate / kMostAudioDriftDivisor) ||
                              distance > kMostAudioGapSeconds * rate;
      stamp_end_ = position + produced;
      if (continuous) position = cursor_;
      // Sound never moves later: what overlaps the time already delivered is dropped.
      if (position < cursor_) {
        skip = std::min<int64_t>(cursor_ - position, produced);
        if (skip == produced) continue;
      }
    }
    if (!have_cursor_) stamp_end_ = position + produced;
    cursor_ = have_cursor_ ? std::max(cursor_, position + produced) : position + produced;
    have_cursor_ = true;
    if (position >= stop_sample) {
      finish_stream(audio_);
      return read_status::end;
    }
    const int64_t first = std::max(position + skip, start_sample);
    const int64_t last = std::min(position + produced, stop_sample);
    if (last <= first) continue;
    out.data.assign(convert_buffer_.begin() + (first - position) * frame_bytes,
                    convert_buffer_.begin() + (last - position) * frame_bytes);
    out.frames = last - first;
    out.start = av_rescale(first - start_sample, kUnitsPerSecond, rate);
    out.stop = av_rescale(last - start_sample, kUnitsPerSecond, rate);
    out.discontinuity = audio_.first;
    audio_.first = false;
    if (last == stop_sample) finish_stream(audio_);
    return read_status::sample;
  }
}

}  // namespace media
