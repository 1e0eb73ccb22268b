// The picture scaler against libswscale's bilinear RGB24 scaling of the same
// crop region to the same size, one thread each.  Prints frames per second
// and the ratio (scaler / libswscale; 1 or more meets the target), and the
// scaler again with its own helper threads (as the resizer runs it).

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "filters/picture_scale.h"

namespace {

// The name does double duty: it ends the registered benchmark names and is the key of the three
// rate maps. Two cases with one name would overwrite each other's rates.
struct C_case {
  const char* name;
  C_scale_request request;
};

const C_case cases[] = {
    {"1920x1080->480x270", {1920, 1080, 0, 0, 480, 270, CROP_MODE_NO}},
    {"720x576->400x320", {720, 576, 0, 0, 400, 320, CROP_MODE_NO}},
    {"720x576(16:9)->400x320/No", {720, 576, 16, 9, 400, 320, CROP_MODE_NO}},
    {"720x576(16:9)->400x320/Medium", {720, 576, 16, 9, 400, 320, CROP_MODE_MEDIUM}},
    {"720x576(16:9)->400x320/Full", {720, 576, 16, 9, 400, 320, CROP_MODE_FULL}},
};

// Each benchmark function stores its rate here and main reads it once the runs are over. The
// library may call a function several times with growing iteration counts; each call overwrites
// the entry, so the last call's rate is what gets printed.
std::map<std::string, double> fps_scaler, fps_threads, fps_swscale;

// The seed is fixed, so both scalers work on the same noise for a given size and runs can be
// compared.
std::vector<BYTE> make_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<BYTE> f(rgb24_stride(w) * h);
  std::uint32_t x = 12345;
  for (auto& b : f) {
    // Unsigned arithmetic wraps modulo 2^32, as this kind of generator needs. The top byte is used
    // because the low bits repeat after short periods.
    x = x * 1103515245u + 12345u;
    b = BYTE(x >> 24);
  }
  return f;
}

double rate(std::int64_t frames, std::chrono::steady_clock::duration d) {
  return double(frames) / std::chrono::duration<double>(d).count();
}

// With 0 helpers the rate goes to fps_scaler, with any other value to fps_threads; main passes 0
// and -1. The frame, the output buffer and the scaler are made before the clock starts and serve
// every iteration.
void BM_scaler(benchmark::State& state, const C_case& c, int helpers) {
  const C_scale_geometry g = compute_scale_geometry(c.request);
  const std::vector<BYTE> src = make_frame(c.request.source_width, c.request.source_height);
  std::vector<BYTE> out(rgb24_stride(g.output_width) * g.output_height);
  C_picture_scaler scaler;
  scaler.set_helpers(helpers);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    scaler.scale(g, src.data(), std::ptrdiff_t(rgb24_stride(c.request.source_width)), out.data(),
                 std::ptrdiff_t(rgb24_stride(g.output_width)));
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  (helpers == 0 ? fps_scaler : fps_threads)[c.name] = fps;
  state.counters["fps"] = fps;
}

// The context is made for the crop region, not the whole source, and the geometry comes from the
// same call as in BM_scaler.
void BM_swscale(benchmark::State& state, const C_case& c) {
  const C_scale_geometry g = compute_scale_geometry(c.request);
  const std::vector<BYTE> src = make_frame(c.request.source_width, c.request.source_height);
  std::vector<BYTE> out(rgb24_stride(g.output_width) * g.output_height);
  SwsContext* sws = sws_getContext(int(g.crop_width), int(g.crop_height), AV_PIX_FMT_RGB24, int(g.output_width),
                                   int(g.output_height), AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    // Returning here leaves no entry in fps_swscale, so main skips the row.
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const int src_stride = int(rgb24_stride(c.request.source_width));
  // Moves to the top left pixel of a centred crop, at 3 bytes per pixel. A crop 480 wide in a 720
  // wide source starts (720 - 480) / 2 = 120 pixels, or 360 bytes, into the row.
  const BYTE* origin = src.data() + std::size_t((g.source_height - g.crop_height) / 2) * src_stride +
                       std::size_t((g.source_width - g.crop_width) / 2) * 3;
  const uint8_t* src_planes[4] = {origin, nullptr, nullptr, nullptr};
  const int src_strides[4] = {src_stride, 0, 0, 0};
  uint8_t* dst_planes[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {int(rgb24_stride(g.output_width)), 0, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The slice starts at row 0 because the pointer already stands at the crop. The stride is
    // still that of a full source row, which steps over the columns left out.
    sws_scale(sws, src_planes, src_strides, 0, int(g.crop_height), dst_planes, dst_strides);
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  fps_swscale[c.name] = fps;
  state.counters["fps"] = fps;
  sws_freeContext(sws);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark((std::string("scaler/") + c.name).c_str(), BM_scaler, c, 0);
    // Wall time is needed here, since CPU time of the calling thread would leave out the work of
    // the helpers.
    benchmark::RegisterBenchmark((std::string("scaler_threads/") + c.name).c_str(), BM_scaler, c, -1)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("swscale_bilinear/") + c.name).c_str(), BM_swscale, c);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-32s %12s %12s %8s %14s\n", "case", "scaler fps", "swscale fps", "ratio", "threaded fps");
  for (const auto& c : cases) {
    // A benchmark filter on the command line can leave out either side, and then there is no ratio
    // to print.
    if (!fps_scaler.count(c.name) || !fps_swscale.count(c.name)) continue;
    const double a = fps_scaler[c.name], b = fps_swscale[c.name];
    // With 500 against 400 fps the ratio is 1.25. If the threaded run was filtered out, the lookup
    // adds a 0 and that is printed.
    std::printf("%-32s %12.0f %12.0f %8.2f %14.0f\n", c.name, a, b, a / b, fps_threads[c.name]);
  }
  benchmark::Shutdown();
  return 0;
}
