/*
 * Turns media files, database bytes and raw compressed frames into plain values that tests can
 * compare. probe_avi opens the container, picks the first video and the first audio stream, then
 * passes their packets through decode, which adds samples and errors to the shared avi_probe. A
 * last null packet per decoder brings out what it still holds. read_palm_database and
 * count_decoded_pictures work apart from that path: the one walks a big-endian table in memory,
 * the other feeds a decoder without a container.
 */
#include "tests/support/avi_probe.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Decodes one stream's packet and counts the output; errors are counted, not fatal.
void decode(AVCodecContext* context, AVPacket* packet, AVFrame* frame, avi_probe& probe, bool audio) {
  // A null packet is allowed here and means end of input: the decoder then gives out the frames it
  // was holding back.
  if (avcodec_send_packet(context, packet) < 0) {
    ++probe.decode_errors;
    return;
  }
  for (;;) {
    const int r = avcodec_receive_frame(context, frame);
    // EAGAIN means the decoder wants another packet, EOF that it is drained; neither counts as an
    // error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      ++probe.decode_errors;
      return;
    }
    if (audio) probe.audio_samples += frame->nb_samples;
    av_frame_unref(frame);
  }
}

AVCodecContext* open_decoder(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // avcodec_free_context also sets the pointer to null, so a failure here returns null, just as an
  // unknown codec does.
  if (avcodec_parameters_to_context(context, stream->codecpar) < 0 || avcodec_open2(context, codec, nullptr) < 0)
    avcodec_free_context(&context);
  return context;
}

uint32_t be(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  // Big-endian: bytes 01 02 give 258. Where char is signed, a byte of 0xFF would without the cast
  // widen to 0xFFFFFFFF and spoil the higher bytes. Callers make sure the range lies inside the
  // string.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

avi_probe probe_avi(const std::string& path) {
  avi_probe probe;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return probe;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return probe;
  }
  probe.opened = true;
  probe.format_name = format->iformat->name;

  int video = -1, audio = -1;
  AVCodecContext* video_decoder = nullptr;
  AVCodecContext* audio_decoder = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) {
      video = static_cast<int>(i);
      probe.has_video = true;
      probe.video_tag = p->codec_tag;
      probe.video_codec = p->codec_id;
      probe.width = p->width;
      probe.height = p->height;
      // An AVI stream's time base is its header's scale over rate: one frame.
      probe.frame_rate = av_q2d(av_inv_q(stream->time_base));
      probe.video_frames = static_cast<int>(stream->nb_frames);
      video_decoder = open_decoder(stream);
      if (!video_decoder) ++probe.decode_errors;
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && audio < 0) {
      audio = static_cast<int>(i);
      probe.has_audio = true;
      probe.audio_codec = p->codec_id;
      probe.sample_rate = p->sample_rate;
      probe.channels = p->ch_layout.nb_channels;
      probe.audio_bit_rate = p->bit_rate;
      audio_decoder = open_decoder(stream);
      if (!audio_decoder) ++probe.decode_errors;
    }
  }

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(format, packet) >= 0) {
    // Empty packets are passed over, so video_packets can be lower than the video_frames the
    // header declares.
    if (packet->stream_index == video && packet->size > 0) {
      ++probe.video_packets;
      if (video_decoder) decode(video_decoder, packet, frame, probe, false);
    } else if (packet->stream_index == audio && audio_decoder) {
      decode(audio_decoder, packet, frame, probe, true);
    }
    av_packet_unref(packet);
  }
  // Both decoders must be drained before they are freed, or the last samples would be missing from
  // audio_samples.
  if (video_decoder) decode(video_decoder, nullptr, frame, probe, false);
  if (audio_decoder) decode(audio_decoder, nullptr, frame, probe, true);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&video_decoder);
  avcodec_free_context(&audio_decoder);
  avformat_close_input(&format);

  if (probe.frame_rate > 0) probe.video_seconds = probe.video_frames / probe.frame_rate;
  if (probe.sample_rate > 0) probe.audio_seconds = static_cast<double>(probe.audio_samples) / probe.sample_rate;
  return probe;
}

palm_payload read_palm_database(const std::string& b) {
  palm_payload p;
  if (b.size() < 80) return p;
  p.name = std::string(b.substr(0, 32).c_str());
  p.type = b.substr(60, 4);
  p.creator = b.substr(64, 4);
  p.resources = static_cast<int>(be(b, 76, 2));
  const size_t table = 78;
  // The 78-byte header, ten bytes per resource and two more must fit: three resources need at
  // least 110 bytes.
  if (table + 10 * static_cast<size_t>(p.resources) + 2 > b.size()) return p;
  std::vector<uint32_t> offsets;
  for (int i = 0; i < p.resources; ++i) {
    const size_t at = table + 10 * static_cast<size_t>(i);
    if (b.substr(at, 4) != "File") return p;
    offsets.push_back(be(b, at + 6, 4));
  }
  // The end of the file closes the last resource, so n resources have n + 1 bounds.
  offsets.push_back(static_cast<uint32_t>(b.size()));
  for (int i = 0; i < p.resources; ++i) {
    // Bounds that run backwards or past the end stop the read with valid still false, though data
    // may already hold earlier resources.
    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > b.size()) return p;
    p.data += b.substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
  p.valid = true;
  return p;
}

int count_decoded_pictures(int codec_id, const std::vector<std::vector<uint8_t>>& frames, int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
  if (!codec) return 0;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  if (avcodec_open2(c, codec, nullptr) != 0) {
    avcodec_free_context(&c);
    return 0;
  }
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  int good = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(c, f) == 0) {
      good += f->width == width && f->height == height;
      av_frame_unref(f);
    }
  };
  for (const auto& bytes : frames) {
    // The copy gives the decoder a buffer with the padding libavcodec requires after the data,
    // which a plain vector lacks.
    av_new_packet(p, static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), p->data);
    avcodec_send_packet(c, p);
    av_packet_unref(p);
    drain();
  }
  avcodec_send_packet(c, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&c);
  return good;
}
