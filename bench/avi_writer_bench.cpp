// The AVI writer's throughput on synthetic compressed frames and audio, and
// the MP3 encoder's speed as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "filters/avi_writer.h"
#include "filters/mp3_encoder.h"
#include "tests/filters/pin_harness.h"
#include "tests/support/scratch.h"

namespace {

// The files go into a folder of this run's own, removed when the benchmark ends.
std::string scratch_file(const char* name) {
  // Created on the first call and shared by later ones; as a function static it lives until the
  // program exits, when its destructor runs.
  static const scratch_folder folder("cinna_avi_writer_bench");
  return folder.path() + "/" + name;
}

// Ten seconds at 25 frames per second with 128 kbit/s audio, frames of the given size.
void BM_avi_writer(benchmark::State& state) {
  const size_t frame_size = static_cast<size_t>(state.range(0));
  const std::string path = scratch_file("writer.avi");
  const std::vector<uint8_t> frame(frame_size, 0x5A);
  // At 128 kbit/s, 4000 bytes last 0.25 s, close to the six frames (0.24 s) between two audio
  // pushes below.
  const std::vector<uint8_t> audio(4000, 0xA5);
  CMediaType video_type = harness::video_type(320, 240, MAKEFOURCC('X', 'V', 'I', 'D'));
  CMediaType audio_type = harness::mp3_type(22050, 2, 128);
  int64_t bytes = 0;
  for (auto _ : state) {
    IBaseFilter* filter = nullptr;
    if (C_avi_writer::create(path.c_str(), 25, 100000, &filter) != S_OK) {
      state.SkipWithError("cannot create the file");
      break;
    }
    // The same object under its concrete type, needed for the pin accessors. No reference is
    // added, so the one Release below balances create.
    auto* writer = static_cast<C_avi_writer*>(filter);
    auto* video = new harness::push_source(video_type, static_cast<LONG>(frame_size));
    auto* sound = new harness::push_source(audio_type, 4000);
    video->pin()->Connect(writer->video_pin(), &video_type);
    sound->pin()->Connect(writer->audio_pin(), &audio_type);
    // The writer runs before the sources are started, so it is ready when the first sample is
    // pushed.
    writer->Run(0);
    video->Pause();
    sound->Pause();
    for (int i = 0; i < 250; ++i) {
      // Times are in 100 ns units: 400000 is 40 ms, one frame at 25 per second. The last argument
      // is true for one frame in 25, once a second.
      video->push(frame, i * 400000LL, i * 400000LL + 400000, i % 25 == 0);
      if (i % 6 == 0) sound->push(audio, 0, 0);
    }
    sound->end_of_stream();
    video->end_of_stream();
    video->Stop();
    sound->Stop();
    writer->Stop();
    // Disconnect clears only the pin it is called on, so both ends of each connection are
    // disconnected before the filters are released.
    video->pin()->Disconnect();
    sound->pin()->Disconnect();
    writer->video_pin()->Disconnect();
    writer->audio_pin()->Disconnect();
    writer->Release();
    video->Release();
    sound->Release();
    // Payload only, without container overhead. 42 is the number of multiples of 6 from 0 to 249;
    // with 2000-byte frames an iteration adds 500000 + 168000 bytes.
    bytes += 250 * static_cast<int64_t>(frame_size) + 42 * 4000;
  }
  state.SetBytesProcessed(bytes);
  std::remove(path.c_str());
}
BENCHMARK(BM_avi_writer)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten seconds of stereo PCM in decoder-sized samples through the encoder;
// "x_realtime" is seconds of audio encoded per second.
void BM_mp3_encoder(benchmark::State& state) {
  const DWORD rate = static_cast<DWORD>(state.range(0));
  const int kbps = static_cast<int>(state.range(1));
  constexpr DWORD frames_per_sample = 1152;
  // Rounds down to whole samples: at 22050 Hz, 220500 / 1152 gives 191, or about 9.98 s.
  const DWORD samples = 10 * rate / frames_per_sample;
  std::vector<uint8_t> pcm(frames_per_sample * 4);
  auto* s = reinterpret_cast<int16_t*>(pcm.data());
  // Fills both interleaved channels from one sine, 2304 values; the peak of 9000 stays well inside
  // 16 bits.
  for (DWORD i = 0; i < frames_per_sample * 2; ++i) s[i] = static_cast<int16_t>(9000 * std::sin(i * 0.05));
  CMediaType type = harness::pcm_type(rate, 2);
  double audio_seconds = 0;
  for (auto _ : state) {
    auto* encoder = new C_mp3_encoder(kbps);
    // The benchmark's own reference, given back by encoder->Release() at the end of the iteration.
    encoder->NonDelegatingAddRef();
    auto* source = new harness::push_source(type, static_cast<LONG>(pcm.size()));
    auto* sink = new harness::capture_sink();
    source->pin()->Connect(encoder->GetPin(0), &type);
    // The null media type leaves the output format to be agreed between the two pins.
    static_cast<IPin*>(encoder->GetPin(1))->Connect(sink->pin(), nullptr);
    // Started from the downstream end, so that each filter can take samples before the one feeding
    // it starts.
    sink->Pause();
    if (encoder->Pause() != S_OK) {
      state.SkipWithError("the MP3 library cannot be loaded");
      break;
    }
    source->Pause();
    for (DWORD i = 0; i < samples; ++i) source->push(pcm, 0, 0);
    source->end_of_stream();
    source->Stop();
    encoder->Stop();
    sink->Stop();
    source->pin()->Disconnect();
    encoder->GetPin(0)->Disconnect();
    encoder->GetPin(1)->Disconnect();
    sink->pin()->Disconnect();
    encoder->Release();
    source->Release();
    sink->Release();
    // Counts the samples really pushed, so the rounding above does not distort the speed.
    audio_seconds += static_cast<double>(samples) * frames_per_sample / rate;
  }
  // kIsRate divides by the measured time, which is wall time because of UseRealTime: 10 s of audio
  // encoded in 0.05 s shows as 200.
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_mp3_encoder)->Args({22050, 32})->Args({44100, 128})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
