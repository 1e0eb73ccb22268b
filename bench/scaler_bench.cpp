// The picture scaler against libswscale's bilinear RGB24 scaling of the same
// crop region to the same size, one thread each.  Prints frames per second
// and the ratio (scaler / libswscale; 1 or more meets the target), and the
// scaler again with its own helper threads (as the resizer runs it).  Then
// the 4:2:0 path: the plane scaler against libswscale's bicubic I420 scale.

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
#include "filters/plane_scale.h"

namespace {

// The name labels the benchmarks and the printed rows and is the key of the result maps, so two
// cases with one name would overwrite each other's figures.
struct C_case {
  const char* name;
  C_scale_request request;
};

// The last three cases share one source and target and differ only in the crop mode, so their rows
// show what cropping costs or saves.
const C_case cases[] = {
    {"1920x1080->480x270", {1920, 1080, 0, 0, 480, 270, CROP_MODE_NO}},
    {"720x576->400x320", {720, 576, 0, 0, 400, 320, CROP_MODE_NO}},
    {"720x576(16:9)->400x320/No", {720, 576, 16, 9, 400, 320, CROP_MODE_NO}},
    {"720x576(16:9)->400x320/Medium", {720, 576, 16, 9, 400, 320, CROP_MODE_MEDIUM}},
    {"720x576(16:9)->400x320/Full", {720, 576, 16, 9, 400, 320, CROP_MODE_FULL}},
};

// Frames per second by case name, written by the benchmark functions and read by main after the
// run. The library may call a function several times while it settles the iteration count; each
// call overwrites the entry, so the last one stands.
std::map<std::string, double> fps_scaler, fps_threads, fps_swscale;

// Fills a packed RGB24 picture with repeatable noise. The fixed seed gives both scalers the same
// bytes for a given size.
std::vector<BYTE> make_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<BYTE> f(rgb24_stride(w) * h);
  std::uint32_t x = 12345;
  for (auto& b : f) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of this kind of generator repeat after very few
    // steps.
    b = BYTE(x >> 24);
  }
  return f;
}

// Frames per second of wall time: 250 frames in 2 seconds give 125.
double rate(std::int64_t frames, std::chrono::steady_clock::duration d) {
  return double(frames) / std::chrono::duration<double>(d).count();
}

// Serves two benchmarks: with helpers 0 the result goes to fps_scaler, with any other value to
// fps_threads. Geometry, source and output are prepared before the clock starts, so only scaling
// is timed.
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
    // Makes the output count as used, so that the compiler cannot drop the work as having no
    // effect.
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  (helpers == 0 ? fps_scaler : fps_threads)[c.name] = fps;
  state.counters["fps"] = fps;
}

// Takes its geometry and noise from the same calls as BM_scaler, so the two figures for a case can
// be divided by each other.
void BM_swscale(benchmark::State& state, const C_case& c) {
  const C_scale_geometry g = compute_scale_geometry(c.request);
  const std::vector<BYTE> src = make_frame(c.request.source_width, c.request.source_height);
  std::vector<BYTE> out(rgb24_stride(g.output_width) * g.output_height);
  // The context is made for the size of the crop, not of the source; the crop's position comes in
  // only through the source pointer below.
  SwsContext* sws = sws_getContext(int(g.crop_width), int(g.crop_height), AV_PIX_FMT_RGB24, int(g.output_width),
                                   int(g.output_height), AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Returning here leaves no entry in fps_swscale, and main then omits the case from its table.
  if (sws == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const int src_stride = int(rgb24_stride(c.request.source_width));
  // The crop is centred: one 100 pixels narrower than the source starts 50 pixels, or 150 bytes,
  // into the row. The stride stays that of the full source row, so each step down lands on the
  // same column.
  const BYTE* origin = src.data() + std::size_t((g.source_height - g.crop_height) / 2) * src_stride +
                       std::size_t((g.source_width - g.crop_width) / 2) * 3;
  // Packed RGB fills only the first of the four plane slots.
  const uint8_t* src_planes[4] = {origin, nullptr, nullptr, nullptr};
  const int src_strides[4] = {src_stride, 0, 0, 0};
  uint8_t* dst_planes[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {int(rgb24_stride(g.output_width)), 0, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sws_scale(sws, src_planes, src_strides, 0, int(g.crop_height), dst_planes, dst_strides);
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  fps_swscale[c.name] = fps;
  state.counters["fps"] = fps;
  sws_freeContext(sws);
}

// The 4:2:0 path: the plane scaler (one thread) on a packed I420 picture,
// against libswscale's bicubic I420 scaling of the same crop.
std::map<std::string, double> fps_planes, fps_swscale_i420;

// Noise for a packed I420 picture: the Y plane, then U and V, whose sides are halved and rounded
// up. A 5x3 picture takes 15 + 2 * (3 * 2) = 27 bytes.
std::vector<BYTE> make_i420(std::uint32_t w, std::uint32_t h) {
  std::vector<BYTE> f(std::size_t(w) * h + 2 * std::size_t((w + 1) / 2) * ((h + 1) / 2));
  std::uint32_t x = 54321;
  for (auto& b : f) {
    x = x * 1103515245u + 12345u;
    b = BYTE(x >> 24);
  }
  return f;
}

void BM_plane_scaler(benchmark::State& state, const C_case& c) {
  const C_scale_geometry g = compute_scale_geometry(c.request);
  const std::uint32_t w = c.request.source_width, h = c.request.source_height;
  const std::vector<BYTE> src = make_i420(w, h);
  // The planes point into src, which must outlive them. For 720x576, U starts at byte 414720 and V
  // at 414720 + 360 * 288 = 518400.
  C_yuv_planes planes;
  planes.y = src.data();
  planes.u = planes.y + std::size_t(w) * h;
  planes.v = planes.u + std::size_t((w + 1) / 2) * ((h + 1) / 2);
  planes.y_stride = std::ptrdiff_t(w);
  planes.c_stride = std::ptrdiff_t((w + 1) / 2);
  std::vector<BYTE> out(i420_picture_size(g.output_width, g.output_height));
  C_plane_scaler scaler;
  // No helpers, to match the single thread of the libswscale run.
  scaler.set_helpers(0);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    scaler.scale(g, planes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  fps_planes[c.name] = fps;
  state.counters["fps"] = fps;
}

void BM_swscale_i420(benchmark::State& state, const C_case& c) {
  const C_scale_geometry g = compute_scale_geometry(c.request);
  const std::uint32_t w = c.request.source_width, h = c.request.source_height;
  const std::vector<BYTE> src = make_i420(w, h);
  std::vector<BYTE> out(i420_picture_size(g.output_width, g.output_height));
  // The crop's offsets kept even, so the chroma planes start on a sample.
  const std::uint32_t x0 = (g.source_width - g.crop_width) / 2 & ~1u;
  // The division comes before the mask: a surplus of 75 rows gives 37, then 36.
  const std::uint32_t y0 = (g.source_height - g.crop_height) / 2 & ~1u;
  SwsContext* sws = sws_getContext(int(g.crop_width), int(g.crop_height), AV_PIX_FMT_YUV420P, int(g.output_width),
                                   int(g.output_height), AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint32_t cw = (w + 1) / 2;
  const BYTE* y = src.data();
  const BYTE* u = y + std::size_t(w) * h;
  const BYTE* v = u + std::size_t(cw) * ((h + 1) / 2);
  // Chroma has half the resolution both ways, so its offsets are half of the luma ones: luma row
  // 36 belongs to chroma row 18. This is exact because x0 and y0 are even.
  const uint8_t* src_planes[4] = {y + std::size_t(y0) * w + x0, u + std::size_t(y0 / 2) * cw + x0 / 2,
                                  v + std::size_t(y0 / 2) * cw + x0 / 2, nullptr};
  const int src_strides[4] = {int(w), int(cw), int(cw), 0};
  // The output planes lie one after another, each chroma plane a quarter of the luma. This needs
  // an even output width and height: 480x270 has 129600 luma bytes and 240 * 135 = 32400 for each
  // chroma plane.
  const std::size_t luma = std::size_t(g.output_width) * g.output_height;
  uint8_t* dst_planes[4] = {out.data(), out.data() + luma, out.data() + luma + luma / 4, nullptr};
  const int dst_strides[4] = {int(g.output_width), int(g.output_width / 2), int(g.output_width / 2), 0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sws_scale(sws, src_planes, src_strides, 0, int(g.crop_height), dst_planes, dst_strides);
    benchmark::DoNotOptimize(out.data());
  }
  const double fps = rate(state.iterations(), std::chrono::steady_clock::now() - start);
  fps_swscale_i420[c.name] = fps;
  state.counters["fps"] = fps;
  sws_freeContext(sws);
}

}  // namespace

// Benchmarks are registered first, then run, and only then are the maps complete enough to print
// the two tables.
int main(int argc, char** argv) {
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark((std::string("scaler/") + c.name).c_str(), BM_scaler, c, 0);
    // Real time is needed here because the helpers work outside the measuring thread, whose
    // processor time alone would understate the cost.
    benchmark::RegisterBenchmark((std::string("scaler_threads/") + c.name).c_str(), BM_scaler, c, -1)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("swscale_bilinear/") + c.name).c_str(), BM_swscale, c);
    benchmark::RegisterBenchmark((std::string("plane_scaler/") + c.name).c_str(), BM_plane_scaler, c);
    benchmark::RegisterBenchmark((std::string("swscale_bicubic_i420/") + c.name).c_str(), BM_swscale_i420, c);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-32s %12s %12s %8s %14s\n", "case", "scaler fps", "swscale fps", "ratio", "threaded fps");
  for (const auto& c : cases) {
    // A ratio needs both figures, so a case that was filtered out or failed on either side gets no
    // row. The threaded figure is not required and prints as 0 when that benchmark did not run.
    if (!fps_scaler.count(c.name) || !fps_swscale.count(c.name)) continue;
    const double a = fps_scaler[c.name], b = fps_swscale[c.name];
    std::printf("%-32s %12.0f %12.0f %8.2f %14.0f\n", c.name, a, b, a / b, fps_threads[c.name]);
  }
  std::printf("\n%-32s %12s %12s %8s\n", "I420 case", "planes fps", "swscale fps", "ratio");
  for (const auto& c : cases) {
    // The same rule as for the RGB table: both sides must have run.
    if (!fps_planes.count(c.name) || !fps_swscale_i420.count(c.name)) continue;
    const double a = fps_planes[c.name], b = fps_swscale_i420[c.name];
    std::printf("%-32s %12.0f %12.0f %8.2f\n", c.name, a, b, a / b);
  }
  benchmark::Shutdown();
  return 0;
}
