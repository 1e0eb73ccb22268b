#include "media/ffmpeg_reader.h"

#include <sys/stat.h>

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
#include "media/languages.h"
#include "media/local_input.h"

namespace media {

namespace {

constexpr AVRational kUnits{1, static_cast<int>(kUnitsPerSecond)};
// Frame times in files are rounded to their time base (a millisecond in
// Matroska): a frame this close before a bound counts as on it.
constexpr int64_t kFrameTolerance = 10'000;
// The demuxer reads ahead until each wanted stream has this many packets...
constexpr size_t kLowWater = 32;
// ...but never holds more than this in all queues together.  When one
// stream's reader runs ahead (sound converts faster than pictures), the
// other's queue grows by what the demuxer reads for it; this bound keeps the
// memory of a long clip that of a short one, and still spans many seconds
// of the worst interleaving between the streams of a file.
constexpr size_t kMaxQueuedBytes = size_t{32} << 20;
// ...nor, in one stream's queue, more than this span of its time: a high
// bit rate then holds no more seconds than a low one, so the memory follows
// the pictures rather than the rate.  Still far beyond how far apart real
// files store their streams.
constexpr int64_t kMaxQueuedSpan = 8 * kUnitsPerSecond;
constexpr int64_t kLongestQueuedSpan = 60 * kUnitsPerSecond;
// A read that fails this many times in a row is the end of what can be read;
// a damaged packet alone fails once.  Reads at the real end fail at once, so
// the retries cost nothing.
constexpr int kMostReadFailuresInARow = 64;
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

// Pictures at least this large are converted in bands on several threads.
constexpr int64_t kBandPixels = 640 * 360;
constexpr unsigned kMostBandHelpers = 3;
// Bands start on rows that are multiples of this, so no band splits a
// chroma row.
constexpr int kBandRows = 16;

// The formats libswscale converts to RGB at the same size row pair by row
// pair, with nothing carried between rows (when the height is even, as every
// band's then is): only these may be cut into bands.
bool converts_in_bands(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVA420P;
}

// Follows the cores this process may use, not those of the machine: each
// decoder thread holds frames of its own, so a process kept to two cores
// would otherwise pay the memory of eight threads for no speed.  One thread
// more than the cores keeps them busy while a frame thread waits for the
// picture it refers to (4 % off a 1080p conversion on two cores).  Eight
// threads keep up with pictures below 1440 lines; larger ones (2560 x 1440,
// 4K) take up to sixteen.
int decoder_threads(int lines) {
  const unsigned cores = C_work_pool::usable_cores();
  const unsigned most = lines >= 1440 ? 16u : 8u;
  return cores <= 1 ? 1 : static_cast<int>(std::min(cores + 1, most));
}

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

namespace {

bool is_text_subtitle(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_SRT:
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_WEBVTT:
    case AV_CODEC_ID_TEXT:
      return true;
    default:
      return false;
  }
}

void list_tracks(const AVFormatContext* format, clip_tracks& tracks) {
  tracks = clip_tracks{};
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    clip_track track;
    track.stream_index = static_cast<int>(i);
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "language", nullptr, 0))
      track.language = tag->value;
    track.is_default = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    track.forced = (stream->disposition & AV_DISPOSITION_FORCED) != 0;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      tracks.audio.push_back(track);
    } else if (p->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      if (is_text_subtitle(p->codec_id))
        tracks.subtitles.push_back(track);
      else if (p->codec_id != AV_CODEC_ID_NONE)
        ++tracks.bitmap_subtitles;
    }
  }
}

}  // namespace

// Where a stream ends on the clip's time line (100-ns units): its own
// duration, else the Matroska muxer's "DURATION" tag; 0 when unknown.
int64_t ffmpeg_reader::stream_end(const AVStream* stream) const {
  const int64_t origin = av_rescale_q(origin_, AV_TIME_BASE_Q, kUnits);
  const int64_t start =
      stream->start_time != AV_NOPTS_VALUE ? av_rescale_q(stream->start_time, stream->time_base, kUnits) - origin : 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    return start + av_rescale_q(stream->duration, stream->time_base, kUnits);
  const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  if (!tag || std::sscanf(tag->value, "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return 0;
  return static_cast<int64_t>(((hours * 60.0 + minutes) * 60.0 + seconds) * kUnitsPerSecond);
}

namespace {

// A rate within 1 % of a standard one is that rate: the average of uneven
// time stamps (a phone's 60.13) or a rate rounded by a coarse time base
// means the standard rate the pictures were taken at.  The nearest wins
// (29.97 and 30 lie 0.1 % apart).
AVRational standard_rate_near(AVRational fps) {
  static constexpr AVRational standard[] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                            {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
  if (fps.num <= 0 || fps.den <= 0) return fps;
  const double rate = av_q2d(fps);
  AVRational nearest = fps;
  double best = 0.01;
  for (const AVRational& r : standard) {
    const double off = std::fabs(rate / av_q2d(r) - 1);
    if (off <= best) {
      best = off;
      nearest = r;
    }
  }
  return nearest;
}

}  // namespace

int64_t range_start(const clip_video_facts& v, int64_t start) {
  start = std::max<int64_t>(0, start);
  if (v.fps_num <= 0 || v.fps_den <= 0) return start;
  const int64_t scale = kUnitsPerSecond * v.fps_den;
  const int64_t since_first = start - kFrameTolerance - v.first_frame_time;
  if (since_first <= 0) return std::max(start, v.first_frame_time);
  const int64_t frame = (since_first * v.fps_num + scale - 1) / scale;
  return v.first_frame_time + (frame * scale * 2 + v.fps_num) / (int64_t{v.fps_num} * 2);
}

int choose_track(const std::vector<clip_track>& tracks, const std::string& preferred_language, int asked_number) {
  if (tracks.empty()) return -1;
  if (asked_number > 0) return asked_number <= static_cast<int>(tracks.size()) ? asked_number - 1 : -1;
  if (!normal_language(preferred_language).empty())
    for (size_t i = 0; i < tracks.size(); ++i)
      if (same_language(tracks[i].language, preferred_language)) return static_cast<int>(i);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].is_default) return static_cast<int>(i);
  return 0;
}

int choose_subtitle_track(const std::vector<clip_track>& tracks, const std::string& preferred_language) {
  if (tracks.empty()) return -1;
  if (!normal_language(preferred_language).empty())
    for (size_t i = 0; i < tracks.size(); ++i)
      if (same_language(tracks[i].language, preferred_language)) return static_cast<int>(i);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].forced) return static_cast<int>(i);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].is_default) return static_cast<int>(i);
  return 0;
}

open_problem find_open_problem(const std::string& path, std::string& codec) {
  quiet_ffmpeg();
  codec.clear();
  // A FIFO or a device is not looked into (an open would wait for ever); the
  // open failure says what it is.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return open_problem::none;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return errno == EACCES || errno == EPERM ? open_problem::no_permission : open_problem::missing;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* format = nullptr;
  const std::string url = "file:" + path;
  const int r = avformat_open_input(&format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return r == AVERROR(EACCES) ? open_problem::no_permission : open_problem::not_a_video;
  open_problem problem = open_problem::none;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    problem = open_problem::damaged;
  } else {
    int video = -1;
    for (unsigned i = 0; i < format->nb_streams && video < 0; ++i)
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(format->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        video = static_cast<int>(i);
    if (video < 0) {
      problem = open_problem::no_video_stream;
    } else {
      const AVCodecParameters* p = format->streams[video]->codecpar;
      const AVCodec* decoder = avcodec_find_decoder(p->codec_id);
      if (!decoder) {
        problem = open_problem::missing_codec;
        codec = avcodec_get_name(p->codec_id);
      } else if (p->width <= 0 || p->height <= 0) {
        problem = open_problem::damaged;
      } else if (AVCodecContext* c = avcodec_alloc_context3(decoder)) {
        if (avcodec_parameters_to_context(c, p) < 0 || avcodec_open2(c, decoder, nullptr) < 0)
          problem = open_problem::damaged;
        avcodec_free_context(&c);
      }
    }
  }
  avformat_close_input(&format);
  return problem;
}

bool list_clip_tracks(const std::string& path, clip_tracks& tracks) {
  quiet_ffmpeg();
  // Streams only a probe finds (transport and program streams) are looked for.
  const local_input input = open_local_input(path, nullptr, stream_probe::unnamed);
  if (!input) return false;
  list_tracks(input.get(), tracks);
  return true;
}

open_status ffmpeg_reader::open(const std::string& path, const source_choice& choice) {
  // The stream information is looked for below, with the tracks not played left out.
  format_ = open_local_input(path, nullptr, stream_probe::none).release();
  if (!format_) return open_status::cannot_open;
  // A file that names its tracks in its header (Matroska, MP4) has its
  // audio track chosen before the stream information is looked for, and the
  // tracks not played are left out of that probe: it would otherwise read
  // on until every one of thirty audio tracks had been decoded.  They pass
  // as data streams meanwhile (which the probe does not wait for), their
  // packets dropped.
  std::vector<std::pair<AVStream*, AVMediaType>> left_out;
  if (format_->nb_streams > 2) {
    clip_tracks early;
    list_tracks(format_, early);
    const int chosen = choose_track(early.audio, choice.audio_language, choice.audio_track);
    const int played = chosen >= 0 ? early.audio[static_cast<size_t>(chosen)].stream_index : -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* stream = format_->streams[i];
      const AVMediaType type = stream->codecpar->codec_type;
      if ((type == AVMEDIA_TYPE_AUDIO && static_cast<int>(i) != played) || type == AVMEDIA_TYPE_SUBTITLE) {
        left_out.emplace_back(stream, type);
        stream->discard = AVDISCARD_ALL;
        stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
      }
    }
  }
  const int found = avformat_find_stream_info(format_, nullptr);
  for (auto& [stream, type] : left_out) {
    stream->codecpar->codec_type = type;
    stream->discard = AVDISCARD_DEFAULT;
  }
  if (found < 0) return open_status::cannot_open;

  list_tracks(format_, tracks_);
  bool too_large = false;
  auto open_decoder = [&](AVMediaType type, stream_state& state, int wanted_index) {
    const AVCodec* codec = nullptr;
    int index = wanted_index;
    if (index < 0) {
      index = av_find_best_stream(format_, type, -1, -1, &codec, 0);
    } else {
      codec = avcodec_find_decoder(format_->streams[index]->codecpar->codec_id);
    }
    if (index < 0 || !codec) return;
    AVStream* stream = format_->streams[index];
    if (type == AVMEDIA_TYPE_VIDEO) {
      const AVCodecParameters* p = stream->codecpar;
      if (p->width > kMaxPictureSide || p->height > kMaxPictureSide) {
        too_large = true;
        return;
      }
      if (p->width <= 0 || p->height <= 0) return;
    } else if (stream->codecpar->sample_rate <= 0 || stream->codecpar->ch_layout.nb_channels <= 0) {
      return;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return;
    avcodec_parameters_to_context(c, stream->codecpar);
    c->pkt_timebase = stream->time_base;
    if (type == AVMEDIA_TYPE_VIDEO) {
      // Lines of the picture whichever way it is stored (a portrait clip may be coded on its side).
      c->thread_count = decoder_threads(std::min(stream->codecpar->width, stream->codecpar->height));
      c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
      avcodec_free_context(&c);
      return;
    }
    state.index = index;
    state.decoder = c;
  };
  open_decoder(AVMEDIA_TYPE_VIDEO, video_, -1);
  // The audio track chosen, else (its decoder failing) the others in the file's order.
  tracks_.chosen_audio = choose_track(tracks_.audio, choice.audio_language, choice.audio_track);
  if (tracks_.chosen_audio >= 0)
    open_decoder(AVMEDIA_TYPE_AUDIO, audio_, tracks_.audio[tracks_.chosen_audio].stream_index);
  for (size_t i = 0; !has_audio() && i < tracks_.audio.size(); ++i) {
    open_decoder(AVMEDIA_TYPE_AUDIO, audio_, tracks_.audio[i].stream_index);
    if (has_audio()) tracks_.chosen_audio = static_cast<int>(i);
  }
  if (!has_audio()) tracks_.chosen_audio = -1;
  if (!has_video() && !has_audio()) return too_large ? open_status::too_large : open_status::no_stream;
  if (too_large) return open_status::too_large;

  origin_ = format_->start_time != AV_NOPTS_VALUE ? format_->start_time : 0;
  if (format_->duration > 0) duration_ = av_rescale_q(format_->duration, AV_TIME_BASE_Q, kUnits);

  // A subtitle track running past the pictures and the sound (a cue an
  // hour late) lengthens the file's duration, not the clip's: with such
  // tracks, the clip lasts as long as its played streams say they do.
  if (duration_ > 0 && !tracks_.subtitles.empty()) {
    int64_t played_end = 0;
    bool known = true;
    for (const stream_state* played : {&video_, &audio_}) {
      if (played->index < 0) continue;
      const int64_t end = stream_end(format_->streams[played->index]);
      if (end <= 0) known = false;
      played_end = std::max(played_end, end);
    }
    if (known && played_end > 0 && played_end < duration_) duration_ = played_end;
  }

  packet_times_.set_duration(duration_);

  // Packets of the streams that are not played are dropped by the demuxer itself.
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (static_cast<int>(i) != video_.index && static_cast<int>(i) != audio_.index)
      format_->streams[i]->discard = AVDISCARD_ALL;

  if (has_video()) {
    AVStream* s = format_->streams[video_.index];
    const int32_t* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    orientation_ = orientation_from_matrix(matrix);
    steps_.configure(orientation_, s->codecpar->field_order, s->time_base.num, s->time_base.den);
    // The facts describe the upright picture.
    video_facts_.width = orientation_.transpose ? s->codecpar->height : s->codecpar->width;
    if (s->start_time != AV_NOPTS_VALUE)
      video_facts_.first_frame_time = std::max<int64_t>(0, stream_time(video_, s->start_time));
    video_facts_.height = orientation_.transpose ? s->codecpar->width : s->codecpar->height;
    video_facts_.bt709 = s->codecpar->color_space == AVCOL_SPC_BT709;
    video_facts_.chroma_centred =
        s->codecpar->chroma_location == AVCHROMA_LOC_CENTER ||
        (s->codecpar->chroma_location == AVCHROMA_LOC_UNSPECIFIED &&
         (s->codecpar->codec_id == AV_CODEC_ID_MJPEG || s->codecpar->codec_id == AV_CODEC_ID_MPEG1VIDEO));
    AVRational sar = av_guess_sample_aspect_ratio(format_, s, nullptr);
    if (orientation_.transpose && sar.num > 0 && sar.den > 0) std::swap(sar.num, sar.den);
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
      AVRational reduced;
      av_reduce(&reduced.num, &reduced.den, sar.num, sar.den, 1 << 20);
      video_facts_.sar_num = reduced.num;
      video_facts_.sar_den = reduced.den;
    }
    AVRational fps = s->avg_frame_rate;
    if (fps.num <= 0 || fps.den <= 0) fps = s->r_frame_rate;
    // A variable-rate stream (a phone slowing down in low light) averages
    // to a rate none of its pictures is on (30 then 15 fps: 22.5).  Its base
    // rate, when it is plausible and below twice the average, keeps every
    // picture at its own time on the output's grid.
    const AVRational base = s->r_frame_rate;
    if (fps.num > 0 && fps.den > 0 && base.num > 0 && base.den > 0 && av_cmp_q(base, fps) > 0 &&
        av_q2d(base) < 2 * av_q2d(fps) && av_q2d(base) <= 480 && std::fabs(av_q2d(base) / av_q2d(fps) - 1) > 0.01)
      fps = base;
    fps = standard_rate_near(fps);
    if (fps.num > 0 && fps.den > 0 && av_q2d(fps) < 1000) {
      video_facts_.fps_num = fps.num;
      video_facts_.fps_den = fps.den;
      video_facts_.avg_time_per_frame = av_rescale(kUnitsPerSecond, fps.den, fps.num);
      const bool constant = av_cmp_q(s->avg_frame_rate, s->r_frame_rate) == 0;
      if (s->nb_frames > 0) {
        video_facts_.frame_count = s->nb_frames;
      } else if (constant) {
        int64_t length = s->duration != AV_NOPTS_VALUE ? av_rescale_q(s->duration, s->time_base, kUnits) : duration_;
        video_facts_.frame_count = av_rescale(length, fps.num, kUnitsPerSecond * fps.den);
      }
    } else if (s->nb_frames > 0) {
      video_facts_.frame_count = s->nb_frames;
    }
  }
  if (has_audio()) {
    const AVCodecContext* c = audio_.decoder;
    audio_facts_.rate = c->sample_rate;
    audio_facts_.channels = c->ch_layout.nb_channels;
    AVChannelLayout layout{};
    if (c->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
      av_channel_layout_copy(&layout, &c->ch_layout);
    else
      av_channel_layout_default(&layout, audio_facts_.channels);
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
      audio_facts_.channel_mask = static_cast<uint32_t>(layout.u.mask & 0x3ffff);
    av_channel_layout_uninit(&layout);
    switch (av_get_packed_sample_fmt(c->sample_fmt)) {
      case AV_SAMPLE_FMT_S32:
        audio_facts_.bits = c->bits_per_raw_sample == 24 ? 24 : 32;
        break;
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_DBL:
        audio_facts_.bits = 32;
        audio_facts_.is_float = true;
        break;
      default:
        audio_facts_.bits = 16;
        break;
    }
    out_bits_ = audio_facts_.bits;
    out_float_ = audio_facts_.is_float;
  }
  decoded_ = av_frame_alloc();
  raw_ = av_frame_alloc();
  audio_frame_ = av_frame_alloc();
  reset_readers();
  if (has_video() && choice.remove_black_bars) {
    bars_known_ = false;
    bar_finder_.start(path, video_.index, duration_);
  }
  return open_status::ok;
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

AVCodecContext* ffmpeg_reader::fresh_decoder(const stream_state& stream) const {
  const AVStream* s = format_->streams[stream.index];
  const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  const bool filled = avcodec_parameters_to_context(c, s->codecpar) >= 0;
  c->pkt_timebase = s->time_base;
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
  if (video_.decoder) avcodec_flush_buffers(video_.decoder);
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

bool ffmpeg_reader::hungry_locked() const {
  if (video_.queue.bytes + audio_.queue.bytes >= kMaxQueuedBytes) return false;
  for (const stream_state* s : {&video_, &audio_}) {
    const std::deque<AVPacket*>& q = s->queue.packets;
    if (q.size() < 2) continue;
    auto time_of = [](const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; };
    const int64_t first = time_of(q.front()), last = time_of(q.back());
    if (first == AV_NOPTS_VALUE || last == AV_NOPTS_VALUE || last <= first) continue;
    // A span of minutes is a damaged time stamp, not a queue to wait on.
    const int64_t span = av_rescale_q(last - first, format_->streams[s->index]->time_base, kUnits);
    if (span >= kMaxQueuedSpan && span < kLongestQueuedSpan) return false;
  }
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
    // frame they land on from zero.  Its start is sought as zero.
    if (ts <= origin_ || (ts < 0 && origin_ < 0) || attempt >= 6) {
      if (av_seek_frame(format_, -1, std::max<int64_t>(origin_, 0), AVSEEK_FLAG_BACKWARD) < 0)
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
    const bool late = (first_key != AV_NOPTS_VALUE && first_key > target + kFrameTolerance) ||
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
      int64_t length = frame_length;
      if (pending_->frame->pkt_duration > 0)
        length = av_rescale_q(pending_->frame->pkt_duration, format_->streams[video_.index]->time_base, kUnits);
      return deliver(pending_->start + length);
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
  }
}

namespace {

// Rows of scratch for libswscale: wide enough for what it writes past a row's
// end, on the alignment its vector code prefers.
int scratch_stride(int width) {
  const int bytes = width * 3 + kConvertTailBytes;
  return (bytes + kConvertAlignment - 1) / kConvertAlignment * kConvertAlignment;
}

// Copies `rows` top-down rows of scratch into a bottom-up DIB whose picture
// row `top` is the first of them, and zeroes each row's padding.
void copy_rows_up(const uint8_t* scratch, int scratch_stride, int rows, uint8_t* dib, int width, int height, int stride,
                  int top) {
  const size_t bytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = dib + static_cast<ptrdiff_t>(height - 1 - top - y) * stride;
    std::memcpy(row, scratch + static_cast<ptrdiff_t>(y) * scratch_stride, bytes);
    std::memset(row + bytes, 0, static_cast<size_t>(stride) - bytes);
  }
}

}  // namespace

void ffmpeg_reader::scratch_buffer::reserve(size_t bytes) {
  if (bytes <= size) return;
  av_free(data);
  data = static_cast<uint8_t*>(av_malloc(bytes));
  size = data ? bytes : 0;
}

ffmpeg_reader::scratch_buffer::~scratch_buffer() { av_free(data); }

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

bool ffmpeg_reader::convert(const video_picture& picture, uint8_t* dib, int width, int height, int stride,
                            size_t capacity) {
  const AVFrame* f = picture.frame;
  if (!f || !f->data[0] || width <= 0 || height <= 0 || stride < width * 3) return false;
  if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > capacity) return false;
  // libswscale writes past each row's end (see kConvertTailBytes), and with
  // rows as close as a DIB's it may leave a row's last pixels out.  Into a
  // bottom-up DIB the spill would land on the start of the row above, already
  // written (or written by another band's thread), and the top row's past the
  // buffer.  So pictures are converted into scratch rows wide enough for it
  // and copied into the DIB, which nothing else writes.
  if (f->width == width && f->height == height && converts_in_bands(f->format) &&
      int64_t{width} * height >= kBandPixels && height >= 2 * kBandRows && height % 2 == 0) {
    if (!band_pool_) {
      unsigned bands = convert_bands_;
      if (bands == 0) {
        const unsigned cores = C_work_pool::usable_cores();
        bands = std::min(cores > 1 ? cores - 1 : 1, kMostBandHelpers) + 1;
      }
      band_pool_ = std::make_unique<C_work_pool>(bands - 1);
      bands_.resize(band_pool_->parts());
    }
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const AVPixelFormat source_format = static_cast<AVPixelFormat>(f->format);
    const uint32_t groups = static_cast<uint32_t>(height / kBandRows);
    const int band_stride = scratch_stride(width);
    bool failed[kMostConvertBands] = {};
    auto band = [&](unsigned part, unsigned parts) {
      uint32_t first = 0, end = 0;
      C_work_pool::share(groups, part, parts, first, end);
      const int top = static_cast<int>(first) * kBandRows;
      const int bottom = end == groups ? height : static_cast<int>(end) * kBandRows;
      const int rows = bottom - top;
      if (rows <= 0) return;
      band_state& state = bands_[part];
      state.scaler = sws_getCachedContext(state.scaler, width, rows, source_format, width, rows, AV_PIX_FMT_BGR24,
                                          SWS_BICUBIC, nullptr, nullptr, nullptr);
      state.rows.reserve(static_cast<size_t>(band_stride) * rows + kConvertTailBytes);
      if (!state.scaler || !state.rows.data) {
        failed[part] = true;
        return;
      }
      const uint8_t* src[4] = {};
      for (int plane = 0; plane < 4 && f->data[plane]; ++plane) {
        const int shift = (plane == 1 || plane == 2) ? format->log2_chroma_h : 0;
        src[plane] = f->data[plane] + static_cast<ptrdiff_t>(top >> shift) * f->linesize[plane];
      }
      uint8_t* dst[4] = {state.rows.data, nullptr, nullptr, nullptr};
      int dst_stride[4] = {band_stride, 0, 0, 0};
      if (sws_scale(state.scaler, src, f->linesize, 0, rows, dst, dst_stride) != rows) {
        failed[part] = true;
        return;
      }
      copy_rows_up(state.rows.data, band_stride, rows, dib, width, height, stride, top);
    };
    band_pool_->run(band);
    return std::none_of(std::begin(failed), std::end(failed), [](bool b) { return b; });
  }
  scaler_ = sws_getCachedContext(scaler_, f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                                 AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!scaler_) return false;
  const int whole_stride = scratch_stride(width);
  picture_rows_.reserve(static_cast<size_t>(whole_stride) * height + kConvertTailBytes);
  if (!picture_rows_.data) return false;
  uint8_t* dst[4] = {picture_rows_.data, nullptr, nullptr, nullptr};
  int dst_stride[4] = {whole_stride, 0, 0, 0};
  if (sws_scale(scaler_, f->data, f->linesize, 0, f->height, dst, dst_stride) != height) return false;
  copy_rows_up(picture_rows_.data, whole_stride, height, dib, width, height, stride, 0);
  return true;
}

bool ffmpeg_reader::convert_i420(const video_picture& picture, uint8_t* out, int width, int height, size_t capacity) {
  const AVFrame* f = picture.frame;
  if (!f || !f->data[0] || width <= 0 || height <= 0) return false;
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const size_t chroma = static_cast<size_t>(cw) * ch;
  if (luma + 2 * chroma > capacity) return false;
  uint8_t* planes[3] = {out, out + luma, out + luma + chroma};
  const int widths[3] = {width, cw, cw};
  const int heights[3] = {height, ch, ch};
  const bool full_range = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
  if (f->format == AV_PIX_FMT_YUV420P && !full_range && f->width == width && f->height == height) {
    for (int p = 0; p < 3; ++p)
      av_image_copy_plane(planes[p], widths[p], f->data[p], f->linesize[p], widths[p], heights[p]);
    return true;
  }
  i420_scaler_ = sws_getCachedContext(i420_scaler_, f->width, f->height, static_cast<AVPixelFormat>(f->format), width,
                                      height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!i420_scaler_) return false;
  // The range follows the picture's own tag; the matrix is left as it is.
  const int* table = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(i420_scaler_, table, full_range ? 1 : 0, table, 0, 0, 1 << 16, 1 << 16);
  // Into padded rows (libswscale's vector code may write past a row's end), then copied.
  int strides[3];
  size_t offsets[3], total = 0;
  for (int p = 0; p < 3; ++p) {
    strides[p] = (widths[p] + 63) / 64 * 64 + 64;
    offsets[p] = total;
    total += static_cast<size_t>(strides[p]) * heights[p];
  }
  i420_rows_.reserve(total + kConvertTailBytes);
  if (!i420_rows_.data) return false;
  uint8_t* dst[4] = {i420_rows_.data + offsets[0], i420_rows_.data + offsets[1], i420_rows_.data + offsets[2], nullptr};
  int dst_stride[4] = {strides[0], strides[1], strides[2], 0};
  if (sws_scale(i420_scaler_, f->data, f->linesize, 0, f->height, dst, dst_stride) != height) return false;
  for (int p = 0; p < 3; ++p) av_image_copy_plane(planes[p], widths[p], dst[p], strides[p], widths[p], heights[p]);
  return true;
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
