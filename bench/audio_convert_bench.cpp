// The audio converter's sample arithmetic on 48 kHz stereo float into
// 22050 Hz mono with a volume boost, in blocks of 100 ms, as a multiple of
// real time on one core (target: 500 or more).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filters/pcm_convert.h"

namespace {

// Carries the figure from the benchmark to main. The library may call the benchmark more than once
// while it settles the iteration count, and each call overwrites this, so the last one is printed.
double real_time_multiple = 0.0;

void BM_float_stereo_48000_to_mono_22050(benchmark::State& state) {
  constexpr DWORD rate = 48000;
  // 4800 frames, or 38400 bytes of stereo float. The 0.1 in the real-time figure below stands for
  // this length, so the two must change together.
  constexpr std::size_t frames = rate / 10;
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[2 * i] = float(0.7 * std::sin(double(i) * 0.05));
    samples[2 * i + 1] = float(0.7 * std::cos(double(i) * 0.031));
  }
  std::vector<BYTE> in(samples.size() * 4);
  std::memcpy(in.data(), samples.data(), in.size());

  C_pcm_converter converter;
  converter.configure({2, rate, 32, true}, 22050, true, AUDIO_CHANNEL_MIX);
  converter.start();
  std::atomic<DWORD> gain{audio_gain(150, 64)};
  // Sized after configure, since the bound depends on the formats. Converter and buffers are set
  // up outside the timed loop.
  std::vector<BYTE> out(converter.max_output_bytes(in.size()));

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t n = converter.convert(in.data(), in.size(), out.data(), out.size(), gain);
    benchmark::DoNotOptimize(n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each iteration converts 0.1 s of sound: 1000 iterations in 0.2 s give 500.
  real_time_multiple = double(state.iterations()) * 0.1 / seconds;
  state.counters["x_real_time"] = real_time_multiple;
}
BENCHMARK(BM_float_stereo_48000_to_mono_22050);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\naudio convert 48000 Hz stereo float -> 22050 Hz mono: %.0f x real time\n", real_time_multiple);
  benchmark::Shutdown();
  return 0;
}
