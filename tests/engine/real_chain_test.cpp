// The conversion chain on real filters, without the program around it: a
// fixture clip through the resizer and the XviD compressor into the AVI
// writer, its sound through the converter and the MP3 encoder into the same
// file, run without a clock.  The file is then read back with libavformat.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/registration.h"
#include "platform/dshow/streams.h"
#include "tests/support/chain/real_chain.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace {

// Takes one event per turn, waiting up to 20 ms for it, and goes on past events other than
// EC_COMPLETE. A stream error is recorded as a test failure, but the wait continues.
bool wait_complete(IMediaEventEx* events) {
  return wait_until([&] {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 20) != S_OK) return false;
    // Each event received must be freed, since its parameters may own memory. Printing p1
    // afterwards is fine for EC_ERRORABORT, where it is a plain result code.
    events->FreeEventParams(code, p1, p2);
    EXPECT_NE(code, EC_ERRORABORT) << "stream error " << std::hex << p1;
    return code == EC_COMPLETE;
  });
}

struct stream_facts {
  AVCodecID codec = AV_CODEC_ID_NONE;
  uint32_t tag = 0;
  int width = 0, height = 0, sample_rate = 0, channels = 0;
  double seconds = 0;
  int packets = 0, decode_errors = 0;
};

// Reads every packet of the file and decodes it; false when the file does not open.
bool read_back(const std::string& path, stream_facts& video, stream_facts& audio) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(format, nullptr);
  // Both arrays are indexed by stream number. Streams past the eighth, or neither video nor audio,
  // have no entry and their packets are passed over.
  AVCodecContext* decoders[8] = {};
  stream_facts* facts[8] = {};
  for (unsigned i = 0; i < format->nb_streams && i < 8; ++i) {
    AVCodecParameters* par = format->streams[i]->codecpar;
    stream_facts* f = par->codec_type == AVMEDIA_TYPE_VIDEO   ? &video
                      : par->codec_type == AVMEDIA_TYPE_AUDIO ? &audio
                                                              : nullptr;
    if (!f) continue;
    facts[i] = f;
    f->codec = par->codec_id;
    f->tag = par->codec_tag;
    f->width = par->width;
    f->height = par->height;
    f->sample_rate = par->sample_rate;
    f->channels = par->ch_layout.nb_channels;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    decoders[i] = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoders[i], par);
    avcodec_open2(decoders[i], codec, nullptr);
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(format, packet) >= 0) {
    const int i = packet->stream_index;
    if (i < 8 && facts[i]) {
      stream_facts& f = *facts[i];
      ++f.packets;
      const AVStream* s = format->streams[i];
      const double end = (packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts) + packet->duration;
      // The largest end time counts, because packets come in decoding order, which need not be
      // display order. With a time base of 1/25, a packet at 49 lasting 1 ends at 50, or 2.0 s.
      f.seconds = std::max(f.seconds, end * av_q2d(s->time_base));
      // An empty packet would tell the decoder that the stream is over and make it refuse later
      // ones. It still counts in packets.
      if (packet->size > 0) {
        if (avcodec_send_packet(decoders[i], packet) < 0) ++f.decode_errors;
        // The frames are taken out and dropped: a decoder left full would refuse the next packet,
        // which would count as a decode error.
        while (avcodec_receive_frame(decoders[i], frame) == 0) {
        }
      }
    }
    av_packet_unref(packet);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  // Unused entries are null, which avcodec_free_context accepts.
  for (auto*& d : decoders) avcodec_free_context(&d);
  avformat_close_input(&format);
  return true;
}

}  // namespace

TEST(RealChain, FixtureThroughResizerXvidAndMp3IntoOneAvi) {
  setenv("CINNA_TEST", "1", 1);
  register_system_filters();
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  const fixture_facts facts = fixture_info(fixture_kind::avi_mpeg4_mp3);
  const scratch_folder scratch("cinna_real_chain");
  const std::string out = scratch.path() + "/real_chain_test.avi";
  {
    // The chain lives in this inner scope, so its filters and the output file are let go before
    // read_back opens the file.
    real_chain_settings settings;
    settings.input = clip;
    settings.output = out;
    // Converted before dividing, or a rate such as 30000/1001 would be cut from 29.97 to 29.
    settings.fps = static_cast<float>(facts.fps_num) / static_cast<float>(facts.fps_den);
    settings.time_limit_ms = 60000;
    settings.width = 320;
    settings.height = 240;
    real_chain chain;
    ASSERT_EQ(build_real_chain(settings, chain), real_chain_step::built);
    auto control = chain.graph.as<IMediaControl>();
    auto events = chain.graph.as<IMediaEventEx>();
    ASSERT_GE(control->Run(), 0);
    EXPECT_TRUE(wait_complete(events.get()));
    EXPECT_EQ(control->Stop(), S_OK);
  }

  stream_facts video, audio;
  ASSERT_TRUE(read_back(out, video, audio));
  EXPECT_EQ(video.codec, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(video.tag, MKTAG('X', 'V', 'I', 'D'));
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 240);
  EXPECT_EQ(video.decode_errors, 0);
  // One packet for each frame of the clip, so the chain neither dropped nor repeated any.
  EXPECT_EQ(video.packets, facts.frames);
  EXPECT_EQ(audio.codec, AV_CODEC_ID_MP3);
  EXPECT_EQ(audio.sample_rate, 22050);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.decode_errors, 0);
  // Audio goes in one-second chunks, so the two lengths agree within one.
  EXPECT_NEAR(audio.seconds, video.seconds, 1.0);
  // Frames times the length of one: 50 frames at 25/1 give 50 * 1 / 25 = 2.0 s.
  EXPECT_NEAR(video.seconds, static_cast<double>(facts.frames) * facts.fps_den / facts.fps_num, 0.1);
}
