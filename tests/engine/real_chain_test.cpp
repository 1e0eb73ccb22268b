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

#include "engine/graph_helpers.h"
#include "filters/audio_convert.h"
#include "filters/avi_writer.h"
#include "filters/mp3_encoder.h"
#include "filters/video_resize.h"
#include "platform/dshow/streams.h"
#include "media/registration.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace {

// Looks through the registered video compressors for one with this friendly name and returns null
// if there is none. The results are compared with S_OK because an empty category and the end of
// the list are both reported as S_FALSE, which is a success code.
com_ptr<IBaseFilter> compressor_named(const std::u16string& wanted) {
  com_ptr<ICreateDevEnum> devices;
  if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devices.put_void()) !=
      S_OK)
    return nullptr;
  com_ptr<IEnumMoniker> monikers;
  if (devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.put(), 0) != S_OK) return nullptr;
  com_ptr<IMoniker> moniker;
  while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
    com_ptr<IPropertyBag> bag;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()) != S_OK) continue;
    VARIANT name;
    VariantInit(&name);
    if (bag->Read(u"FriendlyName", &name, nullptr) != S_OK) continue;
    // The text is copied before VariantClear frees the string it came from.
    const std::u16string friendly(name.bstrVal, SysStringLen(name.bstrVal));
    VariantClear(&name);
    com_ptr<IBaseFilter> filter;
    // The name is tested first, so only a matching entry is instantiated. If that fails, the
    // search goes on with the next one.
    if (friendly == wanted && moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void()) == S_OK)
      return filter;
  }
  return nullptr;
}

// Each poll takes at most one event from the graph's queue, waiting up to 20 ms for it, and frees
// its parameters. Events other than EC_COMPLETE are passed over. An aborted stream fails the test
// with its error code but does not end the wait.
bool wait_complete(IMediaEventEx* events) {
  return wait_until([&] {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 20) != S_OK) return false;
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
  // Both arrays are indexed by stream number. Streams that are neither video nor audio, and those
  // from the ninth on, get no entry, and their packets are skipped below.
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
    // The parameters are copied in before the decoder is opened, since it takes its setup data,
    // such as the picture size and extra header bytes, from the context.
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
      // A packet may come without a presentation time, in which case the decoding time stands in.
      // The end is counted in units of the stream's time base: with 1/25, a start of 49 and a
      // duration of 1 give 2.0 seconds. The maximum is kept because presentation times need not
      // rise from packet to packet.
      const double end = (packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts) + packet->duration;
      f.seconds = std::max(f.seconds, end * av_q2d(s->time_base));
      // To libavcodec an empty packet means the end of the stream, after which the decoder refuses
      // further input. Such packets are counted but not decoded.
      if (packet->size > 0) {
        if (avcodec_send_packet(decoders[i], packet) < 0) ++f.decode_errors;
        // The decoded frames are thrown away, but they must be fetched: a decoder with a full
        // output queue turns down the next packet, which would be counted as an error.
        while (avcodec_receive_frame(decoders[i], frame) == 0) {
        }
      }
    }
    av_packet_unref(packet);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  // Slots that were never filled are null, which avcodec_free_context accepts.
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
    // The graph and the filters are held only inside this block, so these references are gone
    // before the file is read back.
    com_ptr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
              S_OK);
    com_ptr<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(widen(clip).c_str(), u"Source", source.put()), S_OK);

    com_ptr<IBaseFilter> writer;
    // Both parts are converted before dividing; a whole-number division would turn 30000/1001 into
    // 29 instead of 29.97.
    const float fps = static_cast<float>(facts.fps_num) / static_cast<float>(facts.fps_den);
    ASSERT_EQ(C_avi_writer::create(C_string(out.c_str()), fps, 60000, writer.put()), S_OK);
    // The plain pointer is kept for the two setters below, which IBaseFilter does not offer. It is
    // good only as long as resizer holds the object.
    auto* resize = new C_video_resize(320, 240, 0);
    com_ptr<IBaseFilter> resizer(resize);
    resize->SetFrameRate(fps);
    resize->SetBitrate(144);
    com_ptr<IBaseFilter> compressor = compressor_named(u"XviD encoder");
    ASSERT_TRUE(compressor);
    com_ptr<IBaseFilter> convert(new C_audio_convert(22050, true, 0));
    com_ptr<IBaseFilter> mp3;
    ASSERT_EQ(C_mp3_encoder::create(32, mp3.put()), S_OK);

    // The filters have to be in the graph before their pins are connected, as the graph refuses to
    // connect pins of filters it does not contain.
    ASSERT_EQ(graph->AddFilter(resizer.get(), u"Video Resize"), S_OK);
    ASSERT_EQ(graph->AddFilter(compressor.get(), u"Video Encoder"), S_OK);
    ASSERT_EQ(graph->AddFilter(writer.get(), u"AVI Writer"), S_OK);
    ASSERT_EQ(graph->AddFilter(convert.get(), u"Audio Convert"), S_OK);
    ASSERT_EQ(graph->AddFilter(mp3.get(), u"MP3 codec"), S_OK);
    // The source's pins are video first, then audio; Connect puts decoders
    // in between where the graph needs them.
    ASSERT_EQ(connect_filters(graph.get(), source.get(), resizer.get()), S_OK);
    ASSERT_EQ(connect_filters(graph.get(), resizer.get(), compressor.get()), S_OK);
    ASSERT_EQ(connect_filters(graph.get(), compressor.get(), writer.get()), S_OK);
    // The video branch is wired first, so the source's video pin is already in use when the source
    // is connected a second time.
    ASSERT_EQ(connect_filters(graph.get(), source.get(), convert.get()), S_OK);
    ASSERT_EQ(connect_filters(graph.get(), convert.get(), mp3.get()), S_OK);
    ASSERT_EQ(connect_filters(graph.get(), mp3.get(), writer.get()), S_OK);

    auto filter = graph.as<IMediaFilter>();
    ASSERT_TRUE(filter);
    // Without a clock the samples are not held back until their presentation time, so the clip is
    // converted as fast as the filters can work. The clock can be changed only while the graph is
    // stopped, hence before Run.
    ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
    auto control = graph.as<IMediaControl>();
    auto events = graph.as<IMediaEventEx>();
    // Run may return S_FALSE while the filters are still getting ready, so any result that is not
    // negative counts as a start.
    ASSERT_GE(control->Run(), 0);
    // A failed wait does not leave the test here, so the graph is still stopped before its filters
    // are released.
    EXPECT_TRUE(wait_complete(events.get()));
    EXPECT_EQ(control->Stop(), S_OK);
  }

  stream_facts video, audio;
  ASSERT_TRUE(read_back(out, video, audio));
  EXPECT_EQ(video.codec, AV_CODEC_ID_MPEG4);
  // The codec number is the same for any MPEG-4 video; the tag shows that the stream is marked as
  // XviD's.
  EXPECT_EQ(video.tag, MKTAG('X', 'V', 'I', 'D'));
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 240);
  EXPECT_EQ(video.decode_errors, 0);
  // One packet for each frame of the fixture: none was dropped or doubled on the way.
  EXPECT_EQ(video.packets, facts.frames);
  EXPECT_EQ(audio.codec, AV_CODEC_ID_MP3);
  EXPECT_EQ(audio.sample_rate, 22050);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.decode_errors, 0);
  // Audio goes in one-second chunks, so the two lengths agree within one.
  EXPECT_NEAR(audio.seconds, video.seconds, 1.0);
  // The expected length is frames divided by the frame rate; 50 frames at 25/1 would last 2
  // seconds. The cast comes first so that the division is not done in whole numbers.
  EXPECT_NEAR(video.seconds, static_cast<double>(facts.frames) * facts.fps_den / facts.fps_num, 0.1);
}
