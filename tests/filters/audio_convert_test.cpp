/*
 * Runs the audio converter between a scripted source and a recording sink, and checks its media
 * types, buffer size, sample output and volume. Most cases build a chain, connect it, run it, push
 * samples and then read what the sink recorded. The input side has to be connected before the
 * output side, because the converter offers no output type until it knows its input. The volume
 * cases also change the gain between pushes and from a second thread while samples are flowing.
 */
#include "filters/audio_convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/filters/harness.h"

namespace {

using harness::audio_type;

// A feed, the converter under test and a sink that records its output, each held by its own
// reference. Construction only creates them; a test calls connect() and then run() before it
// pushes.
struct C_chain {
  com_ptr<harness::C_feed> feed;
  com_ptr<C_audio_convert> convert;
  com_ptr<harness::C_catch> sink;

  C_chain(const CMediaType& in, LONG feed_buffer, DWORD rate, bool mono, int choice)
      : feed(new harness::C_feed(in, feed_buffer)),
        convert(new C_audio_convert(rate, mono, choice)),
        sink(new harness::C_catch) {}
  // A test can end early at a failed ASSERT with the chain still running, so the destructor stops
  // the filters and takes their connections apart before the members drop their references.
  ~C_chain() {
    (void)stop();
    harness::disconnect_all(convert.get());
  }
  // Pin 0 is the converter's input and pin 1 its output. The output is connected with no type
  // given, so the type comes from the negotiation, which needs the input type settled by the first
  // call.
  HRESULT connect() {
    HRESULT hr = feed->pin()->Connect(convert->GetPin(0), &feed->type);
    if (FAILED(hr)) return hr;
    return convert->GetPin(1)->Connect(sink->pin(), nullptr);
  }
  HRESULT run() { return harness::run_all({feed.get(), convert.get(), sink.get()}); }
  HRESULT stop() { return harness::stop_all({feed.get(), convert.get(), sink.get()}); }
};

// Each type is tried twice: alone as an input, and as the output type beside a good input.
// Refusals differ between the two calls, E_INVALIDARG from CheckInputType and E_FAIL from
// CheckTransform.
TEST(AudioConvert, AcceptsUncompressedAudioOnly) {
  com_ptr<C_audio_convert> f(new C_audio_convert(22050, false, 0));
  const GUID float_sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const GUID pcm_sub = KSDATAFORMAT_SUBTYPE_PCM;
  CMediaType video = harness::video_type(8, 8);
  CMediaType no_format = audio_type(WAVE_FORMAT_PCM, 2, 44100, 16);
  no_format.SetFormatType(&FORMAT_None);
  // 14 bytes is less than the 18 of a WAVEFORMATEX, so the later fields, such as the bits per
  // sample, lie outside the block.
  CMediaType short_block = audio_type(WAVE_FORMAT_PCM, 2, 44100, 16);
  short_block.ReallocFormatBuffer(14);
  const struct {
    const char* name;
    CMediaType type;
    HRESULT expected;
  } cases[] = {
      {"pcm16", audio_type(WAVE_FORMAT_PCM, 2, 44100, 16), S_OK},
      {"pcm24", audio_type(WAVE_FORMAT_PCM, 6, 48000, 24), S_OK},
      {"pcm32", audio_type(WAVE_FORMAT_PCM, 1, 8000, 32), S_OK},
      {"float", audio_type(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), S_OK},
      {"extensible float", audio_type(WAVE_FORMAT_EXTENSIBLE, 6, 48000, 32, &float_sub), S_OK},
      {"extensible pcm", audio_type(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 24, &pcm_sub), S_OK},
      {"8-bit", audio_type(WAVE_FORMAT_PCM, 1, 11025, 8), E_INVALIDARG},
      {"no channels", audio_type(WAVE_FORMAT_PCM, 0, 11025, 16), E_INVALIDARG},
      {"16-bit float", audio_type(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), E_INVALIDARG},
      {"mp3 tag", audio_type(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16), E_INVALIDARG},
      {"video", video, E_INVALIDARG},
      {"no format", no_format, E_INVALIDARG},
      {"short format block", short_block, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->CheckInputType(&c.type), c.expected) << c.name;
    const CMediaType good = audio_type(WAVE_FORMAT_PCM, 2, 44100, 16);
    EXPECT_EQ(f->CheckTransform(&good, &c.type), c.expected == S_OK ? S_OK : E_FAIL) << c.name;
  }
}

// The output is 16-bit PCM at the converter's own rate, whatever the input depth. More than two
// input channels come down to two, or to one with the mono flag; a mono input stays mono even
// without the flag.
TEST(AudioConvert, OffersSixteenBitPcmAtItsRate) {
  const struct {
    WORD in_channels;
    bool mono;
    WORD out_channels;
  } cases[] = {{6, false, 2}, {6, true, 1}, {1, false, 1}, {2, false, 2}};
  for (const auto& c : cases) {
    // Six channels of 3 bytes make an 18-byte frame, so the feed buffer holds one second at 48000
    // Hz.
    C_chain chain(audio_type(WAVE_FORMAT_PCM, c.in_channels, 48000, 24), 48000 * 18, 16000, c.mono, 0);
    CMediaType mt;
    EXPECT_EQ(chain.convert->GetMediaType(0, &mt), E_UNEXPECTED);
    ASSERT_EQ(chain.connect(), S_OK);
    EXPECT_EQ(chain.convert->GetMediaType(-1, &mt), E_INVALIDARG);
    // VFW_S_NO_MORE_ITEMS is itself a success code, so a SUCCEEDED test could not tell the end of
    // the list from a type.
    EXPECT_EQ(chain.convert->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    ASSERT_EQ(chain.convert->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_PCM);
    EXPECT_EQ(*mt.FormatType(), FORMAT_WaveFormatEx);
    ASSERT_EQ(mt.FormatLength(), 18u);
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.Format(), sizeof wfx);
    EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wfx.nChannels, c.out_channels);
    EXPECT_EQ(wfx.nSamplesPerSec, 16000u);
    // For stereo this is 16000 * 2 * 2 = 64000 bytes per second, with a block of 4 bytes.
    EXPECT_EQ(wfx.nAvgBytesPerSec, 16000u * 2 * c.out_channels);
    EXPECT_EQ(wfx.nBlockAlign, 2 * c.out_channels);
    EXPECT_EQ(wfx.wBitsPerSample, 16);
    EXPECT_EQ(wfx.cbSize, 0);
    EXPECT_TRUE(mt.IsFixedSize());
    EXPECT_EQ(mt.GetSampleSize(), ULONG(2 * c.out_channels));
  }
}

TEST(AudioConvert, DecideBufferSizeFailures) {
  com_ptr<C_audio_convert> f(new C_audio_convert(22050, false, 0));
  ALLOCATOR_PROPERTIES props{};
  HRESULT hr = S_OK;
  com_ptr<IMemAllocator> alloc;
  // CreateInstance returns a CUnknown pointer. It is cast down to the allocator class first and
  // then up to the interface, so that the pointer is adjusted correctly between the bases.
  alloc.attach(static_cast<IMemAllocator*>(static_cast<CMemAllocator*>(CMemAllocator::CreateInstance(nullptr, &hr))));
  // Base class objects start with a count of zero and attach() adds nothing, so this reference is
  // the one com_ptr gives back at the end.
  alloc->AddRef();
  EXPECT_EQ(f->DecideBufferSize(alloc, &props), E_UNEXPECTED);
  C_chain chain(audio_type(WAVE_FORMAT_PCM, 2, 44100, 16), 4096, 22050, false, 0);
  ASSERT_EQ(chain.connect(), S_OK);
  EXPECT_EQ(chain.convert->DecideBufferSize(nullptr, &props), E_POINTER);
  EXPECT_EQ(chain.convert->DecideBufferSize(alloc, nullptr), E_POINTER);
  EXPECT_EQ(chain.convert->DecideBufferSize(alloc, &props), S_OK);
  EXPECT_EQ(props.cBuffers, 1);
  // Five seconds of the input: 44100 frames of 4 bytes, times 5, is 882000 bytes. The feed's own
  // 4096-byte buffer does not limit it.
  EXPECT_EQ(props.cbBuffer, 44100 * 4 * 5);
}

// Upsampling makes the output longer than the input: 80000 bytes at 8000 Hz become about 441000 at
// 44100 Hz. The output buffer has to be sized for that growth.
TEST(AudioConvert, FiveSecondsOfUpsampledInputFitTheBuffer) {
  for (auto [in_rate, out_rate] : {std::pair<DWORD, DWORD>{8000, 44100}, {11025, 48000}}) {
    SCOPED_TRACE(::testing::Message() << in_rate << " -> " << out_rate);
    const LONG five_seconds = LONG(in_rate * 2 * 5);
    C_chain chain(audio_type(WAVE_FORMAT_PCM, 1, in_rate, 16), five_seconds, out_rate, false, 0);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    std::vector<std::int16_t> in(in_rate * 5);
    // The mask keeps the ramp within 0 to 32767, so each value fits a signed 16-bit sample.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::int16_t((i * 37) & 0x7FFF);
    harness::C_feed::C_push p;
    p.data = in.data();
    p.length = five_seconds;
    p.start = 0;
    p.stop = 5 * UNITS;
    ASSERT_EQ(chain.feed->push(p), S_OK);
    ASSERT_EQ(chain.sink->count(), 1u);
    const auto s = chain.sink->samples()[0];
    // The resampler may come out one sample short: from 8000 to 44100 Hz at least 220499 samples,
    // or 440998 bytes, are expected.
    EXPECT_GE(s.bytes.size(), std::size_t(out_rate * 5 - 1) * 2);
    EXPECT_LE(s.bytes.size(), std::size_t(s.size));
    EXPECT_EQ(chain.stop(), S_OK);
  }
}

TEST(AudioConvert, CopiesTimesAndFlags) {
  C_chain chain(audio_type(WAVE_FORMAT_PCM, 2, 22050, 16), 4096, 22050, false, 0);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  const std::int16_t in[] = {1, 2, 3, 4, -5, -6};
  harness::C_feed::C_push p;
  p.data = in;
  p.length = sizeof in;
  p.start = 1000;
  p.stop = 2000;
  p.media_times = true;
  p.media_start = 7;
  p.media_stop = 10;
  p.preroll = true;
  ASSERT_EQ(chain.feed->push(p), S_OK);
  // The same push record is used again, now without times and without data. The old start and stop
  // values are still in it, and only the cleared flags keep them out of the sample.
  p.timed = false;
  p.media_times = false;
  p.preroll = false;
  p.length = 0;
  ASSERT_EQ(chain.feed->push(p), S_OK);
  const auto samples = chain.sink->samples();
  ASSERT_EQ(samples.size(), 2u);
  // Equal rates and layout at unity gain: the bytes pass unchanged.
  EXPECT_EQ(samples[0].bytes,
            std::vector<BYTE>(reinterpret_cast<const BYTE*>(in), reinterpret_cast<const BYTE*>(in) + sizeof in));
  EXPECT_EQ(samples[0].time_result, S_OK);
  EXPECT_EQ(samples[0].start, 1000);
  EXPECT_EQ(samples[0].stop, 2000);
  EXPECT_EQ(samples[0].media_time_result, S_OK);
  EXPECT_EQ(samples[0].media_start, 7);
  EXPECT_EQ(samples[0].media_stop, 10);
  EXPECT_TRUE(samples[0].sync_point);
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_TRUE(samples[0].preroll);
  // An empty input sample gives an empty output sample, without times.
  EXPECT_TRUE(samples[1].bytes.empty());
  EXPECT_NE(samples[1].time_result, S_OK);
  EXPECT_NE(samples[1].media_time_result, S_OK);
  EXPECT_FALSE(samples[1].preroll);
  EXPECT_EQ(chain.stop(), S_OK);
}

// The gain is fixed point with 256 as unity: 256 * boost / 100 * volume / 64. A boost of 150 gives
// 384, volume 32 halves that to 192, and boost 2000 at full volume gives 5120, twenty times unity.
TEST(AudioConvert, VolumeSetters) {
  com_ptr<C_audio_convert> f(new C_audio_convert(22050, false, 0));
  EXPECT_EQ(f->gain(), 256u);
  f->SetVolumeBoost(150);
  EXPECT_EQ(f->gain(), 384u);
  f->SetPreviewVolume(32);
  EXPECT_EQ(f->gain(), 192u);
  f->SetPreviewVolume(0);
  EXPECT_EQ(f->gain(), 0u);
  f->SetVolumeBoost(2000);
  f->SetPreviewVolume(64);
  EXPECT_EQ(f->gain(), 5120u);

  // Silence of the right length at volume 0; clamping at boost 2000.
  C_chain chain(audio_type(WAVE_FORMAT_PCM, 1, 22050, 16), 4096, 22050, true, 0);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  const std::int16_t in[] = {1000, -1000, 30000, -30000};
  harness::C_feed::C_push p;
  p.data = in;
  p.length = sizeof in;
  // The setters act on a connected, running converter: the first push comes out silent and the
  // second at twenty times, with no reconnection between them.
  chain.convert->SetPreviewVolume(0);
  ASSERT_EQ(chain.feed->push(p), S_OK);
  chain.convert->SetPreviewVolume(64);
  chain.convert->SetVolumeBoost(2000);
  ASSERT_EQ(chain.feed->push(p), S_OK);
  const auto samples = chain.sink->samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].bytes, std::vector<BYTE>(8, 0));
  std::int16_t out[4];
  ASSERT_EQ(samples[1].bytes.size(), sizeof out);
  std::memcpy(out, samples[1].bytes.data(), sizeof out);
  EXPECT_EQ(out[0], 20000);
  EXPECT_EQ(out[1], -20000);
  // 30000 * 20 is 600000, far beyond 16 bits, so it has to saturate at the limit instead of
  // wrapping around.
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -32768);
  EXPECT_EQ(chain.stop(), S_OK);
}

TEST(AudioConvert, VolumeChangesWhileStreaming) {
  // The user interface moves the slider while samples stream: every output
  // sample is some gain of the input, none torn (run under ThreadSanitizer).
  C_chain chain(audio_type(WAVE_FORMAT_PCM, 2, 44100, 16), 8192, 22050, false, 0);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  std::atomic<bool> done{false};
  std::thread ui([&] {
    DWORD level = 0;
    while (!done.load()) {
      chain.convert->SetPreviewVolume(level);
      chain.convert->SetVolumeBoost(100 + level);
      // Steps of 7 modulo 65 reach each level from 0 to 64, since 7 and 65 have no common factor.
      level = (level + 7) % 65;
    }
  });
  // A constant input stays constant under interpolation between neighbouring frames, so
  // differences in the output come from the gain alone.
  std::vector<std::int16_t> in(2048, 1000);
  harness::C_feed::C_push p;
  p.data = in.data();
  p.length = LONG(in.size() * 2);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(chain.feed->push(p), S_OK);
  // The flag has to be set before the join, since the thread loops until it sees it.
  done = true;
  ui.join();
  EXPECT_EQ(chain.sink->count(), 200u);
  for (const auto& s : chain.sink->samples()) {
    // 2048 values are 1024 stereo frames; halving the rate leaves 512 frames of 4 bytes.
    ASSERT_EQ(s.bytes.size(), 2048u);
    for (std::size_t i = 0; i < s.bytes.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, &s.bytes[i], 2);
      ASSERT_GE(v, 0);
      // The top gain pairs level 64 with boost 164: 164 * 64 / 25 is about 419, and 1000 * 419.84
      // / 256 is 1640, plus 1 for rounding. The two setters are separate calls, so a new level may
      // meet an old boost; that mix stays within the bound too.
      ASSERT_LE(v, 1000 * 164 * 64 / 25 / 256 + 1);
    }
  }
  EXPECT_EQ(chain.stop(), S_OK);
}

}  // namespace
