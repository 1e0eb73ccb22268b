// The FFmpeg source's decode and RGB24 conversion of a 1080p H.264 clip
// (its reader: demuxer thread, packet queue, decoder, swscale into a
// bottom-up DIB) against FFmpeg's own decode of the same clip to BGR24,
// printed as a ratio (1.0: as fast as FFmpeg).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "media/ffmpeg_reader.h"
#include "tests/support/fixtures.h"

namespace {

// Seconds per iteration, set by ratio_reporter and read by main. 0 means that the benchmark did
// not report.
double source_seconds = 0, ffmpeg_seconds = 0;

// Gives the number of pictures converted, or -1 when the clip does not open or a conversion fails.
// The loop ends at the first status other than sample.
int decode_with_source(const std::string& path) {
  media::ffmpeg_reader reader;
  if (reader.open(path) != media::open_status::ok) return -1;
  reader.enable_streams(true, false);
  // Rows of a DIB are padded to a multiple of 4 bytes. A width of 1918 needs 5754 bytes and gets
  // 5756; 1920 needs 5760 and gets no padding.
  const int w = reader.video_facts().width, h = reader.video_facts().height, stride = (w * 3 + 3) & ~3;
  std::vector<uint8_t> dib(static_cast<size_t>(stride) * h);
  media::video_picture picture;
  int frames = 0;
  while (reader.read_video(picture) == media::read_status::sample) {
    if (!reader.convert(picture, dib.data(), w, h, stride, dib.size())) return -1;
    ++frames;
  }
  return frames;
}

// The yardstick: the same steps made directly with the libraries, on one thread of its own besides
// the decoder's. Opening and closing the clip are part of the time, as they are in
// decode_with_source.
int decode_with_ffmpeg(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(c, format->streams[index]->codecpar);
  // This must be set before avcodec_open2, which sets up the threads.
  c->thread_count = 0;  // FFmpeg's own choice, as its command line makes it
  avcodec_open2(c, codec, nullptr);
  SwsContext* sws = nullptr;
  std::vector<uint8_t> rgb(static_cast<size_t>(c->width) * c->height * 3);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  // One packet may give no picture or several, so this takes pictures until the decoder has no
  // more to give.
  auto drain = [&] {
    while (avcodec_receive_frame(c, frame) == 0) {
      // The context is made at the first picture and reused as long as size and format stay the
      // same. The source format is taken from the decoded frame.
      sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
      int dst_stride[4] = {frame->width * 3, 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
      av_frame_unref(frame);
      ++frames;
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    // Packets of other streams are dropped. Draining after each packet leaves the decoder room to
    // accept the next one.
    if (packet->stream_index == index) avcodec_send_packet(c, packet);
    av_packet_unref(packet);
    drain();
  }
  // A null packet tells the decoder that the stream has ended. It then releases the pictures it
  // held back for reordering and threading; without this the last ones would be missing from the
  // count.
  avcodec_send_packet(c, nullptr);
  drain();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  avformat_close_input(&format);
  return frames;
}

// One iteration decodes the whole clip, so items per second are pictures per second: 3 iterations
// of 250 pictures count as 750 items.
void BM_SourceDecode(benchmark::State& state) {
  const std::string path = fixture_path(fixture_kind::h264_1080p);
  int frames = 0;
  for (auto _ : state) frames = decode_with_source(path);
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_FfmpegDecode(benchmark::State& state) {
  const std::string path = fixture_path(fixture_kind::h264_1080p);
  int frames = 0;
  for (auto _ : state) frames = decode_with_ffmpeg(path);
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * frames);
}

// Decoding runs on several threads, so wall time is what counts. The millisecond unit must agree
// with the division by 1000 in ratio_reporter.
BENCHMARK(BM_SourceDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FfmpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Records each benchmark's time per iteration for the ratio printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // The names are matched by their beginning because the library adds suffixes for options such as
  // the minimum time. A later run of the same benchmark replaces the earlier time, and the base
  // class still prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1000.0;  // milliseconds per iteration
      if (run.benchmark_name().find("BM_SourceDecode") == 0) source_seconds = seconds;
      if (run.benchmark_name().find("BM_FfmpegDecode") == 0) ffmpeg_seconds = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fixture_path(fixture_kind::h264_1080p);  // made before timing
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both times are needed, and a filter may have left one out. 3.0 s against 2.5 s prints 1.20,
  // meaning the source is slower.
  if (source_seconds > 0 && ffmpeg_seconds > 0)
    std::printf("source decode + RGB24 / FFmpeg decode + RGB24 time ratio: %.2f (1.00 = as fast)\n",
                source_seconds / ffmpeg_seconds);
  benchmark::Shutdown();
  return 0;
}
