// Opening a clip in the FFmpeg reader (media/ffmpeg_reader.h): the look at
// why a file does not open, and open() in its steps: the probe, the
// decoders, the clip's facts.
#include "media/ffmpeg_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/work_pool.h"
#include "media/ffmpeg_time.h"
#include "media/local_input.h"
#include "platform/win/file.h"

namespace media {

namespace {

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

// The preview's count is kept small: its first picture after an open
// comes sooner, and a few threads show even 4K pictures in real time.
// Frame threads hold the first picture back until each of them has a
// packet, each is given its own copy of the decoder's tables as it starts
// (on fresh memory in a new process, a few milliseconds a thread at 1080p),
// and a thread more than the cores competes with the first picture's
// decoding.  Four threads opened a 1080p clip soonest on eight cores (an I
// or P picture and the three B pictures x264 puts between them decode at
// once).
int preview_decoder_threads() {
  const unsigned cores = C_work_pool::usable_cores();
  return cores <= 1 ? 1 : static_cast<int>(std::min(cores, 4u));
}

}  // namespace

int video_decoder_threads(decode_use use, int lines) {
  return use == decode_use::conversion ? decoder_threads(lines) : preview_decoder_threads();
}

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

open_problem find_open_problem(const std::string& path, std::string& codec) {
  quiet_ffmpeg();
  codec.clear();
  // A FIFO or a device is not looked into (an open would wait for ever); the
  // open failure says what it is.
  if (is_non_regular_file(path.c_str())) return open_problem::none;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return errno == EACCES || errno == EPERM ? open_problem::no_permission : open_problem::missing;
  }
  int r = 0;
  const local_input input = open_local_input(path, nullptr, stream_probe::none, &r);
  if (!input) return r == AVERROR(EACCES) ? open_problem::no_permission : open_problem::not_a_video;
  AVFormatContext* format = input.get();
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
  return problem;
}

open_status ffmpeg_reader::open(const std::string& path, const source_choice& choice) {
  open_status status = probe(path, choice);
  if (status != open_status::ok) return status;
  use_ = choice.use;
  status = open_decoders(choice);
  if (status != open_status::ok) return status;
  read_facts();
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

open_status ffmpeg_reader::probe(const std::string& path, const source_choice& choice) {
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
  return open_status::ok;
}

bool ffmpeg_reader::open_decoder(bool video, stream_state& state, int wanted_index, bool& too_large) {
  const AVCodec* codec = nullptr;
  int index = wanted_index;
  if (index < 0) {
    index = av_find_best_stream(format_, video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  } else {
    codec = avcodec_find_decoder(format_->streams[index]->codecpar->codec_id);
  }
  if (index < 0 || !codec) return false;
  AVStream* stream = format_->streams[index];
  if (video) {
    const AVCodecParameters* p = stream->codecpar;
    if (p->width > kMaxPictureSide || p->height > kMaxPictureSide) {
      too_large = true;
      return false;
    }
    if (p->width <= 0 || p->height <= 0) return false;
  } else if (stream->codecpar->sample_rate <= 0 || stream->codecpar->ch_layout.nb_channels <= 0) {
    return false;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return false;
  avcodec_parameters_to_context(c, stream->codecpar);
  c->pkt_timebase = stream->time_base;
  int threads = 0;
  if (video) {
    // Lines of the picture whichever way it is stored (a portrait clip may be coded on its side).
    video_lines_ = std::min(stream->codecpar->width, stream->codecpar->height);
    threads = video_decoder_threads(use_, video_lines_);
    c->thread_count = threads;
    c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return false;
  }
  if (video) video_threads_ = threads;
  state.index = index;
  state.decoder = c;
  return true;
}

open_status ffmpeg_reader::open_decoders(const source_choice& choice) {
  bool too_large = false;
  (void)open_decoder(true, video_, -1, too_large);
  // The audio track chosen, else (its decoder failing) the others in the file's order.
  tracks_.chosen_audio = choose_track(tracks_.audio, choice.audio_language, choice.audio_track);
  if (tracks_.chosen_audio >= 0)
    (void)open_decoder(false, audio_, tracks_.audio[tracks_.chosen_audio].stream_index, too_large);
  for (size_t i = 0; !has_audio() && i < tracks_.audio.size(); ++i) {
    (void)open_decoder(false, audio_, tracks_.audio[i].stream_index, too_large);
    if (has_audio()) tracks_.chosen_audio = static_cast<int>(i);
  }
  if (!has_audio()) tracks_.chosen_audio = -1;
  if (!has_video() && !has_audio()) return too_large ? open_status::too_large : open_status::no_stream;
  if (too_large) return open_status::too_large;
  return open_status::ok;
}

void ffmpeg_reader::read_facts() {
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

  if (has_video()) read_video_facts();
  if (has_audio()) read_audio_facts();
}

void ffmpeg_reader::read_video_facts() {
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

void ffmpeg_reader::read_audio_facts() {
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

}  // namespace media
