/*
 * Drives the MP3 encoder filter between a push source and a capture sink and checks the agreed
 * format block, the times, the bytes and the results when the library is absent or fails. The
 * fixture's connect() builds the chain, start() pauses it from the sink up, and a test then pushes
 * samples, ends the stream and calls release() before it builds another. The library name is
 * shared state, so a test sets it before starting a chain and TearDown puts it back. The final
 * test joins converter, encoder and AVI writer in a graph and decodes the file with FFmpeg.
 */
#include "filters/mp3_encoder.h"

#include "filters/audio_convert.h"
#include "filters/avi_writer.h"
#include "platform/dshow/registration.h"
#include "tests/support/fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dshow/error_text.h"
#include "tests/filters/pin_harness.h"

namespace {

using harness::capture_sink;
using harness::push_source;

// Interleaved 16-bit PCM: a tone, different on each channel.
std::vector<uint8_t> tone(DWORD rate, WORD channels, DWORD frames, DWORD first_frame = 0) {
  // The phase follows first_frame + i, so blocks made with consecutive first frames join without a
  // jump: 256 frames from 0 and 256 from 256 equal one block of 512. Channel 0 is 440 Hz and
  // channel 1 is 660 Hz, both peaking at 8000.
  std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * 2);
  auto* s = reinterpret_cast<int16_t*>(bytes.data());
  for (DWORD i = 0; i < frames; ++i)
    for (WORD c = 0; c < channels; ++c)
      s[i * channels + c] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * (440.0 + 220 * c) * (first_frame + i) / rate));
  return bytes;
}

HRESULT push_raw(push_source* source, const std::vector<uint8_t>& bytes, REFERENCE_TIME start, REFERENCE_TIME stop) {
  return source->push(bytes, start, stop);
}

// Walks MPEG audio frame headers; the number of frames when the data is a
// whole number of frames from its first byte on, else -1.
int count_mp3_frames(const std::vector<uint8_t>& data) {
  // Bitrates in kbit/s by header index; MPEG-2 and MPEG-2.5 share the second table.
  static const int bitrates_v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int bitrates_v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int rates_v1[] = {44100, 48000, 32000};
  size_t at = 0;
  int frames = 0;
  while (at + 4 <= data.size()) {
    if (data[at] != 0xFF || (data[at + 1] & 0xE0) != 0xE0) return -1;
    const int version = (data[at + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrate_index = data[at + 2] >> 4;
    const int rate_index = (data[at + 2] >> 2) & 3;
    const int padding = (data[at + 2] >> 1) & 1;
    // These values are reserved or, for bitrate index 0, give no length to step by. The check has
    // to come before the lookups, as rate index 3 and bitrate index 15 lie past the ends of the
    // tables.
    if (bitrate_index == 0 || bitrate_index == 15 || rate_index == 3 || version == 1) return -1;
    const bool v1 = version == 3;
    const int rate = rates_v1[rate_index] / (v1 ? 1 : version == 2 ? 2 : 4);
    const int kbps = v1 ? bitrates_v1[bitrate_index] : bitrates_v2[bitrate_index];
    // A frame is 1152 samples in MPEG-1 and 576 in the other versions, which over 8 bits a byte
    // gives 144 and 72. At 32 kbit/s and 22050 Hz that is 72 * 32000 / 22050 = 104 bytes, or 105
    // with padding.
    at += static_cast<size_t>((v1 ? 144 : 72) * kbps * 1000 / rate + padding);
    ++frames;
  }
  // A cut last frame carries at past the end, and one to three stray bytes leave it short of the
  // end, so both give -1. Empty data gives 0, which the tests' lower bounds rule out.
  return at == data.size() ? frames : -1;
}

class Mp3EncoderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release();
    set_mp3_library_name("");
  }

  // Source → encoder → capture sink, connected; not started.
  void connect(DWORD rate, WORD channels, int kbps, LONG source_buffer = 65536) {
    // The previous chain must have been released, as the pointers are overwritten. An ASSERT that
    // fails below returns only from connect(), not from the test; the members are set by then, so
    // release() can still take the chain down.
    encoder_ = new C_mp3_encoder(kbps);
    encoder_->NonDelegatingAddRef();
    type_ = harness::pcm_type(rate, channels);
    source_ = new push_source(type_, source_buffer);
    sink_ = new capture_sink();
    ASSERT_EQ(source_->pin()->Connect(encoder_->GetPin(0), &type_), S_OK);
    ASSERT_EQ(static_cast<IPin*>(encoder_->GetPin(1))->Connect(sink_->pin(), nullptr), S_OK);
  }
  // Pauses the chain from the sink up; the encoder's result.
  HRESULT start() {
    // The source comes last because it is the one that delivers. Its result and the sink's are not
    // looked at: the encoder's is where a missing library shows.
    sink_->Pause();
    const HRESULT hr = encoder_->Pause();
    source_->Pause();
    return hr;
  }
  HRESULT push(const std::vector<uint8_t>& pcm, REFERENCE_TIME start, REFERENCE_TIME stop, bool preroll = false) {
    push_source::sample_desc desc;
    desc.data = pcm.data();
    desc.length = static_cast<LONG>(pcm.size());
    desc.start = start;
    desc.stop = stop;
    desc.preroll = preroll;
    return source_->push(desc);
  }
  std::vector<uint8_t> all_mp3() {
    std::vector<uint8_t> all;
    for (const auto& s : sink_->pin()->samples()) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
  }
  void release() {
    // Everything is stopped before the first Disconnect(), since the base classes refuse to
    // disconnect an active filter. Both ends of each link are undone because each pin holds a
    // reference on its peer, and only then are the references dropped. The null checks and the
    // reset at the end let a test call this and TearDown call it again.
    if (source_) source_->Stop();
    if (encoder_) encoder_->Stop();
    if (sink_) sink_->Stop();
    if (source_) source_->pin()->Disconnect();
    if (encoder_) {
      encoder_->GetPin(0)->Disconnect();
      encoder_->GetPin(1)->Disconnect();
    }
    if (sink_) sink_->pin()->Disconnect();
    if (encoder_) encoder_->Release();
    if (source_) source_->Release();
    if (sink_) sink_->Release();
    encoder_ = nullptr;
    source_ = nullptr;
    sink_ = nullptr;
  }

  C_mp3_encoder* encoder_ = nullptr;
  push_source* source_ = nullptr;
  capture_sink* sink_ = nullptr;
  CMediaType type_;
};

// ---- Negotiation -----------------------------------------------------------------

TEST_F(Mp3EncoderTest, FormatBlockExamples) {
  // The average byte rate is the bitrate over 8: 32 kbit/s gives 32000 / 8 = 4000. The last column
  // is 8 for one channel and 1 for two.
  const struct {
    DWORD rate;
    WORD channels;
    int kbps;
    DWORD average_bytes, head_bitrate;
    WORD head_mode;
  } cases[] = {
      {22050, 1, 32, 4000, 32000, 8},
      {44100, 2, 128, 16000, 128000, 1},
      {8000, 1, 8, 1000, 8000, 8},
  };
  for (const auto& c : cases) {
    connect(c.rate, c.channels, c.kbps);
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(sink_->pin()->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt.subtype, guid_from_string("00000055-0000-0010-8000-00AA00389B71"));
    EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
    EXPECT_FALSE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    ASSERT_EQ(mt.cbFormat, 40u);
    // Bytes not set below have to be 0 in the encoder's block as well, because all 40 are compared
    // at once.
    std::vector<uint8_t> expected(40, 0);
    // Writes little-endian, low half first: 44100 is 0xAC44, so put32(4, 44100) stores 44 AC 00
    // 00.
    auto put16 = [&](int at, unsigned v) { expected[at] = v & 0xFF, expected[at + 1] = (v >> 8) & 0xFF; };
    auto put32 = [&](int at, DWORD v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    put16(0, 0x55);
    put16(2, c.channels);
    put32(4, c.rate);
    put32(8, c.average_bytes);
    put16(12, 1);
    put16(14, 0);
    put16(16, 22);
    put16(18, 4);
    put32(20, c.head_bitrate);
    put16(24, c.head_mode);
    EXPECT_EQ(std::vector<uint8_t>(mt.pbFormat, mt.pbFormat + 40), expected)
        << c.rate << " Hz, " << c.kbps << " kbit/s";
    FreeMediaType(mt);
    release();
  }
}

// Each refused row of the table changes one thing in the accepted 22050 Hz mono 16-bit row: the
// rate, the sample width, the channel count or the tag. A wrong result therefore points at one
// check.
TEST_F(Mp3EncoderTest, InputValidation) {
  const struct {
    DWORD rate;
    WORD channels, bits;
    WORD tag;
    HRESULT expected;
  } cases[] = {
      {8000, 1, 16, 1, S_OK},          {16000, 2, 16, 1, S_OK},         {22050, 1, 16, 1, S_OK},
      {24000, 2, 16, 1, S_OK},         {32000, 1, 16, 1, S_OK},         {44100, 2, 16, 1, S_OK},
      {48000, 2, 16, 1, S_OK},         {11025, 1, 16, 1, E_INVALIDARG}, {22050, 1, 8, 1, E_INVALIDARG},
      {22050, 3, 16, 1, E_INVALIDARG}, {22050, 0, 16, 1, E_INVALIDARG}, {22050, 1, 16, 3, E_INVALIDARG},
  };
  C_mp3_encoder encoder(32);
  for (const auto& c : cases) {
    CMediaType mt = harness::pcm_type(c.rate, c.channels, c.bits);
    reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->wFormatTag = c.tag;
    EXPECT_EQ(encoder.CheckInputType(&mt), c.expected) << c.rate << " Hz " << c.channels << " ch " << c.bits << " bit";
  }
  CMediaType compressed = harness::pcm_type(22050, 1);
  compressed.SetTemporalCompression(TRUE);
  EXPECT_EQ(encoder.CheckInputType(&compressed), E_INVALIDARG);
  CMediaType video = harness::video_type(16, 16, 0);
  EXPECT_EQ(encoder.CheckInputType(&video), E_INVALIDARG);
  CMediaType short_format = harness::pcm_type(22050, 1);
  // Two bytes short of a WAVEFORMATEX. The memory behind it is unchanged, so the stated length
  // alone must cause the refusal.
  short_format.cbFormat = 16;
  EXPECT_EQ(encoder.CheckInputType(&short_format), E_INVALIDARG);
}

TEST_F(Mp3EncoderTest, OfferedTypesAndRefusals) {
  C_mp3_encoder encoder(32);
  CMediaType mt;
  EXPECT_EQ(encoder.GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(encoder.GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(encoder.GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.formattype, FORMAT_None) << "nothing to describe before the input is connected";
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MP3);

  const CMediaType in = harness::pcm_type(44100, 2);
  // These two differ only in rate, so the pair of checks below turns on the rate alone.
  const CMediaType same = harness::pcm_type(22050, 1);
  const CMediaType other = harness::pcm_type(44100, 1);
  // The filter's rate is still 22050: 44100 is a multiple of it, so the output must be 22050.
  EXPECT_EQ(encoder.CheckTransform(&in, &same), S_OK);
  EXPECT_EQ(encoder.CheckTransform(&in, &other), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType none;
  none.InitMediaType();
  EXPECT_EQ(encoder.CheckTransform(&in, &none), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(encoder.SetMediaType(PINDIR_OUTPUT, &none), VFW_E_INVALIDMEDIATYPE);
}

// ---- Streaming --------------------------------------------------------------------

TEST_F(Mp3EncoderTest, EncodesWithTheInputTimesAndFlushesAtTheEnd) {
  connect(22050, 1, 32);
  ASSERT_EQ(start(), S_OK);
  EXPECT_TRUE(encoder_->has_encoder());
  constexpr DWORD frames = 256;  // less than one MPEG frame: some outputs stay empty
  // Computed from the absolute frame number, so rounding down does not add up over the samples:
  // frame 256 is at 2560000000 / 22050 = 116099 units of 100 ns, and each stop equals the next
  // start.
  auto at = [](int64_t frame) { return static_cast<REFERENCE_TIME>(frame * 10000000 / 22050); };
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(push(tone(22050, 1, frames, i * frames), at(i * frames), at((i + 1) * frames)), S_OK);
  ASSERT_EQ(push(tone(22050, 1, frames), 0, 0, true), S_OK);  // preroll: nothing comes out
  const auto before_end = sink_->pin()->samples();
  ASSERT_EQ(before_end.size(), 20u);
  EXPECT_TRUE(std::any_of(before_end.begin(), before_end.end(), [](const auto& s) { return s.bytes.empty(); }))
      << "samples the library holds back are delivered empty";
  for (size_t i = 0; i < before_end.size(); ++i) {
    EXPECT_TRUE(before_end[i].timed);
    EXPECT_EQ(before_end[i].start, at(static_cast<int64_t>(i) * frames));
    EXPECT_EQ(before_end[i].stop, at(static_cast<int64_t>(i + 1) * frames));
    EXPECT_FALSE(before_end[i].preroll);
  }

  // Within this call the encoder flushes what the library still holds as one untimed sample,
  // passes the end on and gives up its encoder record.
  ASSERT_EQ(source_->end_of_stream(), S_OK);
  const auto samples = sink_->pin()->samples();
  ASSERT_EQ(samples.size(), 21u) << "one flushed sample";
  EXPECT_FALSE(samples.back().timed);
  EXPECT_FALSE(samples.back().bytes.empty());
  EXPECT_EQ(sink_->pin()->end_of_streams(), 1);
  EXPECT_FALSE(encoder_->has_encoder());
  // 20 * 256 = 5120 frames less 1105 leave 4015, or 0.18 s, so the size check below centres on
  // about 728 bytes. The margin of 600 is several frames of 104 or 105 bytes.
  const auto mp3 = all_mp3();
  EXPECT_GT(count_mp3_frames(mp3), 0) << "whole MPEG audio frames from the first byte on";
  // About 4000 bytes per second of 32 kbit/s, less the codec delay skipped at the start.
  EXPECT_NEAR(static_cast<double>(mp3.size()), (20 * frames - 1105) / 22050.0 * 4000, 600);

  EXPECT_EQ(source_->end_of_stream(), E_UNEXPECTED) << "no encoder record after the end";
  EXPECT_EQ(sink_->pin()->end_of_streams(), 1);
}

// Decodes MP3 bytes with libavcodec into mono 16-bit samples, as a player would.
std::vector<int16_t> decode_mp3(const std::vector<uint8_t>& mp3) {
  std::vector<int16_t> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(c, f) == 0) {
      for (int i = 0; i < f->nb_samples; ++i) {
        // The decoder may give float or 16-bit samples; both are brought to the range -1 to 1
        // before the common scaling. Only plane 0 is read, which is the whole sound for a mono
        // stream.
        const float v = f->format == AV_SAMPLE_FMT_FLTP
                            ? reinterpret_cast<const float*>(f->extended_data[0])[i]
                            : reinterpret_cast<const int16_t*>(f->extended_data[0])[i] / 32768.0f;
        out.push_back(static_cast<int16_t>(std::lround(v * 32767)));
      }
      av_frame_unref(f);
    }
  };
  const uint8_t* data = mp3.data();
  size_t left = mp3.size();
  // Runs on after the input is used up while the last call still gave a packet, so the parser is
  // asked again with no bytes and can hand out what it holds. A call that neither uses bytes nor
  // gives a packet ends the loop.
  while (left > 0 || p->size > 0) {
    const int used = av_parser_parse2(parser, c, &p->data, &p->size, data, static_cast<int>(left), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    data += used;
    left -= static_cast<size_t>(used);
    if (p->size > 0) {
      avcodec_send_packet(c, p);
      drain();
    } else if (used == 0) {
      break;
    }
  }
  // A null packet tells the decoder that no more input comes, so drain() also gets the frames it
  // kept back.
  avcodec_send_packet(c, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&p);
  av_parser_close(parser);
  avcodec_free_context(&c);
  return out;
}

TEST_F(Mp3EncoderTest, SoundIsPlacedByItsTimesWithTheCodecDelayTakenBack) {
  // Silence for 0.5 s; a tone stamped at 1 s (0.5 s of gap before it); then
  // 0.5 s of silence stamped at 1.25 s, whose first half overlaps the tone.
  constexpr DWORD rate = 22050, half = rate / 2;
  connect(rate, 1, 32);
  ASSERT_EQ(start(), S_OK);
  const auto at = [](double seconds) { return static_cast<REFERENCE_TIME>(seconds * 10000000); };
  ASSERT_EQ(push(std::vector<uint8_t>(half * 2, 0), at(0), at(0.5)), S_OK);
  // The sample before ends at 0.5 s and this one starts at 1 s, so the encoder has to fill in
  // 11025 frames of silence. Without them the tone would be found near 11025 rather than 22050.
  ASSERT_EQ(push(tone(rate, 1, half), at(1.0), at(1.5)), S_OK);
  // Its first 0.25 s lies under the tone. If it replaced the tone there, the last loud sample
  // would be near 1.25 s, or 27562, and not 33075.
  ASSERT_EQ(push(std::vector<uint8_t>(half * 2, 0), at(1.25), at(1.75)), S_OK);
  ASSERT_EQ(source_->end_of_stream(), S_OK);
  const std::vector<int16_t> pcm = decode_mp3(all_mp3());
  // A quarter of the tone's peak, to keep faint coding noise in the silence from counting. At 440
  // Hz the tone moves 0.125 radians a sample and passes 2000 three samples in, inside the
  // tolerance of 8.
  auto loud = [](int16_t v) { return std::abs(v) > 2000; };
  const auto first = std::find_if(pcm.begin(), pcm.end(), loud);
  ASSERT_NE(first, pcm.end());
  // Found from the back, so rend() - last is the index of the last loud sample plus one: the
  // length of the sound up to the tone's end.
  const auto last = std::find_if(pcm.rbegin(), pcm.rend(), loud);
  // Decoded sample n is the time line's sample n: the tone from 1 s to 1.5 s.
  EXPECT_NEAR(first - pcm.begin(), rate, 8) << "the gap became silence and the delay was taken back";
  EXPECT_NEAR(pcm.rend() - last, rate + half, 8) << "the overlap was dropped";
  EXPECT_GE(pcm.size(), static_cast<size_t>(rate + half + half / 2)) << "the sound goes on to 1.75 s";
}

TEST_F(Mp3EncoderTest, ALongSampleIsEncodedInPiecesWithNothingLost) {
  constexpr DWORD rate = 48000;
  constexpr DWORD frames = 5 * rate;
  // Five seconds of 16-bit stereo are 240000 * 4 = 960000 bytes, so a source buffer of 1 << 20, or
  // 1048576, takes them as one sample.
  const auto pcm = tone(rate, 2, frames);
  // The same audio in decoder-sized samples, for reference.
  connect(rate, 2, 128, 1 << 20);
  ASSERT_EQ(start(), S_OK);
  for (DWORD at = 0; at < frames; at += 1152) {
    // 240000 frames make 208 full samples and a last one of 384. The times come from the running
    // frame number, so each sample starts where the one before it ended and leaves no gap to fill.
    const DWORD n = std::min<DWORD>(1152, frames - at);
    ASSERT_EQ(push(std::vector<uint8_t>(pcm.begin() + at * 4, pcm.begin() + (at + n) * 4), at * 10000000LL / rate,
                   (at + n) * 10000000LL / rate),
              S_OK);
  }
  ASSERT_EQ(source_->end_of_stream(), S_OK);
  const auto reference = all_mp3();
  release();

  connect(rate, 2, 128, 1 << 20);
  ASSERT_EQ(start(), S_OK);
  ASSERT_EQ(push(pcm, 0, 5 * 10000000LL), S_OK);
  const auto samples = sink_->pin()->samples();
  // 80000 bytes over buffers of 16384 need at least five samples.
  ASSERT_GT(samples.size(), 4u) << "80 KB of MP3 cannot fit one buffer";
  for (const auto& s : samples) EXPECT_LE(s.bytes.size(), 16384u);
  EXPECT_TRUE(samples.back().timed) << "the last piece carries the input's times";
  ASSERT_EQ(source_->end_of_stream(), S_OK);
  const auto mp3 = all_mp3();
  EXPECT_EQ(mp3, reference) << "encoding in pieces gives the same stream";
  const int mp3_frames = count_mp3_frames(mp3);
  EXPECT_GE(mp3_frames, static_cast<int>(frames / 1152));
  EXPECT_NEAR(static_cast<double>(mp3.size()), 5 * 16000.0, 2000);
}

// ---- The library ------------------------------------------------------------------

TEST_F(Mp3EncoderTest, AMissingLibraryStopsTheGraphFromRunning) {
  const struct {
    const char* library;
    const char* missing;
  } cases[] = {
      {"libcinnabrook-no-such-mp3.so.0", "libcinnabrook-no-such-mp3.so.0"},
      {"libz.so.1", "lame_init"},  // a library without the entry points
  };
  for (const auto& c : cases) {
    set_mp3_library_name(c.library);
    connect(22050, 1, 32);
    // connect() succeeds without the library, so its absence is first reported when the chain is
    // paused.
    EXPECT_EQ(start(), E_MP3_LIBRARY_NOT_LOADED) << c.library;
    EXPECT_FALSE(encoder_->has_encoder());
    FILTER_STATE state = State_Running;
    encoder_->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    release();

    // Asks the loader directly: missing() gives the file name when the file cannot be opened, and
    // the entry point when the file opens but lacks it.
    C_lame_library library;
    EXPECT_FALSE(library.load());
    EXPECT_EQ(library.missing(), c.missing);
    EXPECT_FALSE(library.is_loaded());
  }
  const char* text = error_text_of(E_MP3_LIBRARY_NOT_LOADED);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("MP3 library"), std::string::npos);

  set_mp3_library_name("");
  EXPECT_EQ(mp3_library_name(), "libmp3lame.so.0");
  C_lame_library library;
  EXPECT_TRUE(library.load());
}

TEST_F(Mp3EncoderTest, LibraryErrorsNeverBecomeLengths) {
  // This library creates an encoder and accepts every setting, but its encode calls return -1 and
  // its flush -3. The chain therefore starts, and the failures come while streaming.
  set_mp3_library_name(FAKE_MP3LAME_PATH);
  connect(22050, 2, 32, 1 << 20);
  ASSERT_EQ(start(), S_OK);
  EXPECT_NE(push(tone(22050, 2, 1152), 0, 10), S_OK) << "the failed sample is refused upstream";
  EXPECT_TRUE(sink_->pin()->samples().empty()) << "no sample with a garbage length";
  release();

  connect(22050, 1, 32, 1 << 20);
  ASSERT_EQ(start(), S_OK);
  // One second in a single sample, 44100 bytes, takes the path that encodes in pieces, where a
  // negative result must fail the push as well.
  EXPECT_NE(push(tone(22050, 1, 22050), 0, 10), S_OK) << "also when encoded in pieces";
  EXPECT_TRUE(sink_->pin()->samples().empty());
  release();

  connect(22050, 1, 32, 1 << 20);
  ASSERT_EQ(start(), S_OK);
  // Nothing was pushed, so the flush is the library's first failing call. Its -3 comes back as
  // E_FAIL while the end still travels on to the sink.
  EXPECT_EQ(source_->end_of_stream(), E_FAIL) << "a failed flush";
  EXPECT_TRUE(sink_->pin()->samples().empty());
  EXPECT_EQ(sink_->pin()->end_of_streams(), 1) << "the stream still ends downstream";
}

TEST_F(Mp3EncoderTest, IdentityAndBuffers) {
  C_mp3_encoder encoder;
  EXPECT_EQ(encoder.bitrate(), 32);
  CLSID clsid{};
  encoder.GetClassID(&clsid);
  EXPECT_EQ(clsid, guid_from_string("B8D27088-DF5F-4B7C-98DC-0E91A1696286"));
  connect(22050, 1, 32);
  IMemAllocator* allocator = nullptr;
  ASSERT_EQ(sink_->pin()->GetAllocator(&allocator), S_OK);
  ALLOCATOR_PROPERTIES props{};
  allocator->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 128);
  EXPECT_EQ(props.cbBuffer, 16384);
  allocator->Release();
}

}  // namespace

// ---- Converter, encoder and writer together ----------------------------------------------

namespace {

TEST(Mp3ChainTest, ConvertedAudioIsDecodableBesideTheVideo) {
  // Makes the classes known to CoCreateInstance, so it has to come before the graph is created.
  register_framework_classes();
  com_ptr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
            S_OK);
  const std::string path = fixture_scratch_dir() + "/chain.avi";
  com_ptr<IBaseFilter> writer_filter;
  ASSERT_EQ(C_avi_writer::create(path.c_str(), 25, 100000, writer_filter.put()), S_OK);
  auto* writer = static_cast<C_avi_writer*>(writer_filter.get());
  com_ptr<IBaseFilter> encoder_filter;
  ASSERT_EQ(C_mp3_encoder::create(32, encoder_filter.put()), S_OK);
  com_ptr<IBaseFilter> converter(new C_audio_convert(22050, false, 0));
  CMediaType pcm = harness::pcm_type(44100, 2);
  CMediaType video_type = harness::video_type(176, 144, MAKEFOURCC('X', 'V', 'I', 'D'));
  com_ptr<IBaseFilter> sound_filter, video_filter;
  auto* sound = new push_source(pcm, 44100 * 4);
  sound_filter.attach(sound);
  auto* video = new push_source(video_type, 1000);
  video_filter.attach(video);
  for (auto& [filter, name] : {std::pair<IBaseFilter*, const WCHAR*>{writer, u"AVI Writer"},
                               {encoder_filter.get(), u"MP3 codec"},
                               {converter.get(), u"Audio Convert"},
                               {sound, u"audio"},
                               {video, u"video"}})
    ASSERT_EQ(graph->AddFilter(filter, name), S_OK);
  auto pin = [](IBaseFilter* filter, int n) { return static_cast<CBaseFilter*>(filter)->GetPin(n); };
  ASSERT_EQ(graph->Connect(sound->pin(), pin(converter.get(), 0)), S_OK);
  ASSERT_EQ(graph->Connect(pin(converter.get(), 1), pin(encoder_filter.get(), 0)), S_OK);
  ASSERT_EQ(graph->Connect(pin(encoder_filter.get(), 1), writer->audio_pin()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(video->pin(), writer->video_pin(), &video_type), S_OK);
  // With no clock, nothing waits for a sample's time, and three seconds of stream pass as fast as
  // they can be written.
  graph.as<IMediaFilter>()->SetSyncSource(nullptr);
  com_ptr<IMediaControl> control = graph.as<IMediaControl>();
  // Run() may answer S_FALSE while the change of state is still under way, so other success codes
  // are let through.
  ASSERT_GE(control->Run(), S_OK);

  constexpr int seconds = 3;
  // All the sound is sent before the first picture, from this one thread, so the writer has to
  // accept 3 s of audio without waiting for video.
  for (int i = 0; i < seconds * 10; ++i)  // 100 ms samples
    ASSERT_EQ(push_raw(sound, tone(44100, 2, 4410, i * 4410), i * 1000000LL, (i + 1) * 1000000LL), S_OK);
  for (int i = 0; i < seconds * 25; ++i)
    ASSERT_EQ(video->push(std::vector<uint8_t>(50, 0), i * 400000LL, (i + 1) * 400000LL), S_OK);
  ASSERT_EQ(sound->end_of_stream(), S_OK);
  ASSERT_EQ(video->end_of_stream(), S_OK);
  control->Stop();
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(writer), encoder_filter.get(), converter.get(),
                         static_cast<IBaseFilter*>(sound), static_cast<IBaseFilter*>(video)})
    graph->RemoveFilter(f);

  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(format->nb_streams, 2u);
  const AVStream* v = format->streams[0];
  const AVStream* a = format->streams[1];
  ASSERT_EQ(a->codecpar->codec_id, AV_CODEC_ID_MP3);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, a->codecpar);
  // Makes the decoder report damaged data as an error, which the loop counts, where it might
  // otherwise conceal it.
  decoder->err_recognition = AV_EF_EXPLODE;
  ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int errors = 0;
  int64_t decoded = 0;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 1) {
      if (avcodec_send_packet(decoder, packet) < 0) ++errors;
      while (avcodec_receive_frame(decoder, frame) == 0) decoded += frame->nb_samples;
    }
    // Each packet read holds a reference to its data, the video ones too, so this stands outside
    // the branch for stream 1.
    av_packet_unref(packet);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(decoder->sample_rate, 22050);
  // Three seconds are 66150 samples; the 0.2 s allowed below is 4410, room for whole frames and
  // codec delay.
  const double audio_seconds = static_cast<double>(decoded) / 22050;
  const double video_seconds = static_cast<double>(v->nb_frames) / 25;
  EXPECT_NEAR(audio_seconds, seconds, 0.2);
  EXPECT_NEAR(audio_seconds, video_seconds, 1.0);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
}

}  // namespace
