#include "media/audio_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "media/ffmpeg_source.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/test_filters.h"
#include "tests/support/wait.h"

using namespace media;
using namespace std::chrono;

namespace {

// Two seconds of 16-bit stereo at 44100 Hz in which every frame carries its
// own number (left: 1 + the low 14 bits, right: 1 + the rest; silence reads
// as 0), so that a test sees which of the clip's frames reached the output.
constexpr int64_t indexed_frames = 88200;
std::string write_indexed_wav(const std::string& folder) {
  const std::string path = folder + "/indexed.wav";
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(indexed_frames * 4);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (int64_t i = 0; i < indexed_frames; ++i) {
    u16(static_cast<uint16_t>(1 + (i & 0x3fff)));
    u16(static_cast<uint16_t>(1 + (i >> 14)));
  }
  return path;
}

// What reached an output, frame by frame: the clip frame's number (-1 for
// silence), and whether the output had run dry when the write came.
struct write_log {
  std::mutex mutex;
  std::vector<int64_t> frames;
  std::vector<bool> after_dry;

  void add(const uint8_t* data, int64_t n, bool dry) {
    std::lock_guard lock(mutex);
    for (int64_t f = 0; f < n; ++f) {
      const auto* s = reinterpret_cast<const uint16_t*>(data + f * 4);
      frames.push_back(s[0] == 0 ? -1 : (s[0] - 1) + (static_cast<int64_t>(s[1] - 1) << 14));
      after_dry.push_back(dry);
    }
  }
  bool has_written(int64_t frame) {
    std::lock_guard lock(mutex);
    return std::find(frames.rbegin(), frames.rend(), frame) != frames.rend();
  }
  // The clip's frames came in order, without repeats, up to `last`; one is
  // missing only where the output had run dry (sound already late when the
  // renderer starts, or starts again, is skipped by design).  `expected` is
  // the first frame due.
  void expect_in_order_to(int64_t expected, int64_t last) {
    std::lock_guard lock(mutex);
    int64_t sound = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] < 0) continue;
      ++sound;
      if (frames[i] != expected) {
        ASSERT_GT(frames[i], expected) << "frame " << frames[i] << " repeated or out of order at " << i;
        ASSERT_TRUE(after_dry[i]) << "frames " << expected << " to " << frames[i] - 1
                                  << " lost while the output played";
      }
      expected = frames[i] + 1;
    }
    EXPECT_GT(sound, 0);
    EXPECT_EQ(expected, last + 1) << "the sound did not end at its stop";
  }
};

// Forwards to another output and logs what is written through it.
class logged_output final : public pcm_output {
 public:
  logged_output(std::unique_ptr<pcm_output> inner, write_log* log) : inner_(std::move(inner)), log_(log) {}
  int64_t write(const uint8_t* data, int64_t frames, int timeout_ms) override {
    const bool dry = inner_->frames_played() >= inner_->frames_written();
    const int64_t n = inner_->write(data, frames, timeout_ms);
    log_->add(data, n, dry);
    return n;
  }
  int64_t frames_played() override { return inner_->frames_played(); }
  int64_t frames_written() override { return inner_->frames_written(); }
  void set_paused(bool p) override { inner_->set_paused(p); }
  void flush() override { inner_->flush(); }
  bool silent() const override { return inner_->silent(); }

 private:
  std::unique_ptr<pcm_output> inner_;
  write_log* log_;
};

// An output whose play position the test moves by hand.  It takes at most
// `capacity` unplayed frames (unlimited when 0), like a device's buffer.
class manual_output final : public pcm_output {
 public:
  int64_t write(const uint8_t*, int64_t frames, int timeout_ms) override {
    {
      std::lock_guard lock(mutex);
      const int64_t room = capacity > 0 ? capacity - (written - std::min(played, written)) : frames;
      if (room > 0) {
        const int64_t n = std::min(room, frames);
        written += n;
        return n;
      }
    }
    std::this_thread::sleep_for(milliseconds(timeout_ms));
    return 0;
  }
  int64_t frames_played() override {
    std::lock_guard lock(mutex);
    return std::min(played, written);
  }
  int64_t frames_written() override {
    std::lock_guard lock(mutex);
    return written;
  }
  void set_paused(bool) override {}
  void flush() override {
    std::lock_guard lock(mutex);
    played = written;
    ++flushes;
  }
  bool silent() const override { return false; }
  int flush_count() {
    std::lock_guard lock(mutex);
    return flushes;
  }
  void play_to(int64_t frames) {
    std::lock_guard lock(mutex);
    played = frames;
  }
  std::mutex mutex;
  int64_t capacity = 0;
  int64_t written = 0, played = 0;
  int flushes = 0;
};

// Makes every audio renderer opened while it lives write to one manual_output.
struct manual_device {
  explicit manual_device(int64_t capacity = 0) {
    output.capacity = capacity;
    previous = set_pcm_output_opener([this](const pcm_format&) -> std::unique_ptr<pcm_output> {
      // The renderer owns what the opener gives; this one forwards to the test's device.
      struct forward final : pcm_output {
        explicit forward(manual_output* d) : d(d) {}
        int64_t write(const uint8_t* p, int64_t n, int t) override { return d->write(p, n, t); }
        int64_t frames_played() override { return d->frames_played(); }
        int64_t frames_written() override { return d->frames_written(); }
        void set_paused(bool p) override { d->set_paused(p); }
        void flush() override { d->flush(); }
        bool silent() const override { return false; }
        manual_output* d;
      };
      return std::make_unique<logged_output>(std::make_unique<forward>(&output), &log);
    });
  }
  ~manual_device() { set_pcm_output_opener(previous); }
  // Waits until the renderer has written at least `frames`.
  bool wait_written(int64_t frames) {
    return wait_until([&] { return output.frames_written() >= frames; });
  }
  manual_output output;
  write_log log;
  pcm_output_opener previous;
};

// The silent output, logged, for as long as it lives.
struct logged_silence {
  logged_silence() {
    previous = set_pcm_output_opener([this](const pcm_format& format) -> std::unique_ptr<pcm_output> {
      return std::make_unique<logged_output>(make_silent_output(format), &log);
    });
  }
  ~logged_silence() { set_pcm_output_opener(previous); }
  write_log log;
  pcm_output_opener previous;
};

struct rig {
  test_support::test_event_graph graph;
  com_ptr<ffmpeg_source> source;
  com_ptr<audio_renderer> renderer;

  explicit rig(fixture_kind kind) : rig(fixture_path(kind)) {}
  explicit rig(const std::string& path) {
    HRESULT hr = S_OK;
    source = new ffmpeg_source(nullptr, &hr);
    renderer = new audio_renderer(nullptr, &hr);
    source->JoinFilterGraph(&graph, u"Source");
    renderer->JoinFilterGraph(&graph, u"Audio Renderer");
    EXPECT_EQ(source->Load(widen(path).c_str(), nullptr), S_OK);
    IPin* audio = source->GetPin(source->GetPinCount() - 1);
    EXPECT_EQ(audio->Connect(renderer->GetPin(0), nullptr), S_OK);
  }
  ~rig() {
    test_support::stop_all(chain());
    source->GetPin(source->GetPinCount() - 1)->Disconnect();
    renderer->GetPin(0)->Disconnect();
    renderer->SetSyncSource(nullptr);
  }
  std::vector<CBaseFilter*> chain() { return {source.get(), renderer.get()}; }
  void positions(REFERENCE_TIME start, REFERENCE_TIME stop) {
    auto seeking = com_query<IMediaSeeking>(source->GetPin(source->GetPinCount() - 1));
    EXPECT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
              S_OK);
  }
  IReferenceClock* clock() { return static_cast<IReferenceClock*>(renderer.get()); }
};

class AudioRenderer : public ::testing::Test {
 protected:
  // No test ever reaches a sound card, whatever the environment says.
  void SetUp() override { setenv("CINNA_TEST", "1", 1); }
};

}  // namespace

TEST_F(AudioRenderer, WithoutASoundCardPlaysSilentlyAndClocks) {
  scratch_folder scratch("cinna_audio_renderer");
  logged_silence silence;
  rig r(write_indexed_wav(scratch.path()));
  r.positions(0, 3000000);  // 0.3 s
  r.renderer->SetSyncSource(r.clock());
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  EXPECT_TRUE(r.renderer->output_is_silent());
  REFERENCE_TIME t0 = 0;
  r.clock()->GetTime(&t0);
  const auto begin = steady_clock::now();
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), t0 + 20 * MILLISECONDS)));
  ASSERT_TRUE(r.graph.wait_for(EC_COMPLETE, 1));
  const double elapsed = duration<double>(steady_clock::now() - begin).count();
  // Played in real time, not faster: about 0.3 s of sound after a 20 ms start.
  EXPECT_GT(elapsed, 0.25);
  // The clip's 13230 frames up to the stop, in order (a loaded machine may
  // start the renderer late: then what is late is skipped).
  silence.log.expect_in_order_to(0, 13229);
  REFERENCE_TIME t1 = 0;
  r.clock()->GetTime(&t1);
  EXPECT_GE(t1 - t0, 2500000);
  // After the end it runs on with the system clock.
  EXPECT_TRUE(wait_until([&] {
    REFERENCE_TIME t2 = 0;
    r.clock()->GetTime(&t2);
    return t2 > t1;
  }));
  EXPECT_EQ(r.graph.count(EC_COMPLETE), 1);
}

TEST_F(AudioRenderer, OpensTheOutputThroughTheReplaceableOpener) {
  int opened = 0;
  pcm_format asked;
  auto previous = set_pcm_output_opener([&](const pcm_format& f) -> std::unique_ptr<pcm_output> {
    ++opened;
    asked = f;
    return nullptr;  // as if there were no sound card
  });
  {
    rig r(fixture_kind::mkv_float_51);
    ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(asked.rate, 48000);
    EXPECT_EQ(asked.channels, 6);
    EXPECT_EQ(asked.bits, 32);
    EXPECT_TRUE(asked.is_float);
    EXPECT_TRUE(r.renderer->output_is_silent());
  }
  set_pcm_output_opener(previous);
}

TEST_F(AudioRenderer, TheClockFollowsTheSamplesPlayed) {
  scratch_folder scratch("cinna_audio_renderer");
  manual_device device;
  rig r(write_indexed_wav(scratch.path()));
  r.renderer->SetSyncSource(r.clock());
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  REFERENCE_TIME now = 0;
  r.clock()->GetTime(&now);
  const REFERENCE_TIME start = now + 10 * MILLISECONDS;
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), start)));
  // The whole clip goes into the device at once; nothing has played yet.
  // (A renderer started late skips what is late: the device then holds
  // less, its first frame the one due when it started.)
  ASSERT_TRUE(wait_until([&] { return device.log.has_written(indexed_frames - 1); }));
  device.log.expect_in_order_to(0, indexed_frames - 1);
  const int64_t written = device.output.frames_written();
  for (int64_t played : {22050, 44100, 66150}) {
    device.output.play_to(written - indexed_frames + played);
    REFERENCE_TIME t = 0;
    r.clock()->GetTime(&t);
    // Stream time of the sample now playing, on the stream's start.
    EXPECT_NEAR(static_cast<double>(t - start), played * 10000000.0 / 44100, 60 * MILLISECONDS) << played;
  }
  device.output.play_to(written);
  EXPECT_TRUE(r.graph.wait_for(EC_COMPLETE, 1));
}

// Frame steps move the preview on while it is paused, running it only for a
// moment each time; what the renderer wrote in such a moment belongs to an
// earlier place.  When the stream runs on from a later place than the audio
// queued in the output, that audio is dropped: the clock must not stand
// still until it has played, and what follows is heard at the stream's time.
TEST_F(AudioRenderer, RunningOnFromALaterPlaceDropsTheAudioLeftBehind) {
  manual_device device(8820);  // 0.2 s
  rig r(fixture_kind::audio_only);
  r.renderer->SetSyncSource(r.clock());
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  REFERENCE_TIME now = 0;
  r.clock()->GetTime(&now);
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), now)));
  ASSERT_TRUE(device.wait_written(8820));  // the first 0.2 s wait in the output, unplayed
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));

  // Run again as from one second into the clip.
  r.clock()->GetTime(&now);
  const REFERENCE_TIME stream_start = now - UNITS;
  const auto resumed = steady_clock::now();
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), stream_start)));
  EXPECT_EQ(device.output.flush_count(), 1);  // the old audio is never heard
  // The next sound written starts where the stream is, not where the old audio
  // ended, and the clock follows it from there.
  ASSERT_TRUE(device.wait_written(2 * 8820)) << "the output stayed full of the old audio";
  device.output.play_to(8820 + 4410);  // 0.1 s into what came after the drop
  REFERENCE_TIME t = 0;
  r.clock()->GetTime(&t);
  // Read after the clock: however long the machine took, the clock cannot be
  // further on than the time that has passed since the run.
  const double since = duration<double>(steady_clock::now() - resumed).count() * UNITS;
  EXPECT_GE(static_cast<double>(t - stream_start), 1.1 * UNITS - MILLISECONDS);
  EXPECT_LE(static_cast<double>(t - stream_start), 1.1 * UNITS + since + 5 * MILLISECONDS);

  // Paused and run on from where it paused, the queued audio is where the stream is: it stays.
  ASSERT_TRUE(device.wait_written(8820 + 4410 + 8820));
  ASSERT_TRUE(SUCCEEDED(test_support::pause_all(r.chain())));
  r.clock()->GetTime(&now);
  const REFERENCE_TIME paused_at = t - stream_start;  // the clock stood at the sample playing
  // Run a little ahead of the clock, so that however late the run comes the
  // queued audio is not behind the stream.
  const REFERENCE_TIME resumed_start = now + 200 * MILLISECONDS - paused_at;
  ASSERT_TRUE(SUCCEEDED(test_support::run_all(r.chain(), resumed_start)));
  EXPECT_EQ(device.output.flush_count(), 1);
  device.output.play_to(8820 + 8820);
  r.clock()->GetTime(&t);
  EXPECT_NEAR(static_cast<double>(t - resumed_start), static_cast<double>(paused_at + UNITS / 10), MILLISECONDS);
}

TEST_F(AudioRenderer, AcceptsPcmAndFloatOfAnyChannelCount) {
  HRESULT hr = S_OK;
  com_ptr<audio_renderer> renderer(new audio_renderer(nullptr, &hr));
  auto* pin = static_cast<audio_renderer_pin*>(renderer->GetPin(0));
  auto type = [](WORD tag, WORD channels, WORD bits) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = tag;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = 48000;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.Format.nAvgBytesPerSec = 48000u * w.Format.nBlockAlign;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
      w.Format.cbSize = 22;
      w.Samples.wValidBitsPerSample = bits;
      w.dwChannelMask = 0x3f;
      w.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&w), tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(w) : sizeof(WAVEFORMATEX));
    return mt;
  };
  struct row {
    WORD tag, channels, bits;
    bool accepted;
  } rows[] = {{WAVE_FORMAT_PCM, 2, 16, true},         {WAVE_FORMAT_PCM, 1, 24, true},
              {WAVE_FORMAT_PCM, 2, 32, true},         {WAVE_FORMAT_IEEE_FLOAT, 2, 32, true},
              {WAVE_FORMAT_EXTENSIBLE, 6, 32, true},  {WAVE_FORMAT_PCM, 2, 8, false},
              {WAVE_FORMAT_IEEE_FLOAT, 2, 64, false}, {WAVE_FORMAT_MPEGLAYER3, 2, 0, false}};
  for (const row& w : rows) {
    CMediaType mt = type(w.tag, w.channels, w.bits);
    EXPECT_EQ(pin->CheckMediaType(&mt) == S_OK, w.accepted) << w.tag << " " << w.channels << " " << w.bits;
  }
}

TEST_F(AudioRenderer, AdviseTimeSetsTheEvent) {
  HRESULT hr = S_OK;
  com_ptr<audio_renderer> renderer(new audio_renderer(nullptr, &hr));
  IReferenceClock* clock = renderer.get();
  REFERENCE_TIME now = 0;
  ASSERT_EQ(clock->GetTime(&now), S_OK);
  CAMEvent once, periodic;
  DWORD_PTR a = 0, b = 0;
  ASSERT_EQ(clock->AdviseTime(now, 30 * MILLISECONDS, once.handle(), &a), S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(now, 10 * MILLISECONDS, periodic.handle(), &b), S_OK);
  // Never before its time, however the machine is loaded.
  EXPECT_TRUE(once.Wait(test_patience_ms));
  REFERENCE_TIME fired = 0;
  ASSERT_EQ(clock->GetTime(&fired), S_OK);
  EXPECT_GE(fired, now + 30 * MILLISECONDS);
  EXPECT_TRUE(periodic.Wait(test_patience_ms));
  EXPECT_TRUE(periodic.Wait(test_patience_ms));
  EXPECT_EQ(clock->Unadvise(b), S_OK);
  EXPECT_EQ(clock->Unadvise(a), S_FALSE);  // already fired
}
