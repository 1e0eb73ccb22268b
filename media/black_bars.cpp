/*
 * Works out how much black to cut from each side of a clip's pictures, on a thread of its own.
 * start launches run, which seeks through the file, turns one decoded picture per sample to grey,
 * measures it with measure_black_bars and keeps the smallest margin seen for each side. The
 * outcome is published under mutex_ with done_, which result waits for. A file that cannot be
 * opened or decoded ends the same way with zero margins, so a waiter is released either way. The
 * destructor sets cancel_ and joins the thread.
 */
#include "media/black_bars.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <vector>

#include "media/local_input.h"

namespace media {

namespace {

// Bars thinner than this share of a side are left alone (a dark edge of the
// picture, a coding edge), and a picture that would keep less than a quarter
// of a side is no picture with bars.
constexpr int kSmallestBarDivisor = 50;
constexpr int kKeptSideDivisor = 4;
// Pictures decoded from one seek before giving up on the sample.
constexpr int kMostPacketsPerSample = 400;

// Compares the sum with threshold * width instead of dividing. At threshold 8 a row of 100 pixels
// may sum to 800, so three white specks (765) on pure black still count as black.
bool row_is_black(const uint8_t* row, int width, int threshold) {
  int64_t sum = 0;
  for (int x = 0; x < width; ++x) sum += row[x];
  return sum <= int64_t{threshold} * width;
}

// Averages only the rows from top to bottom, so that bars above and below do not darken the mean
// of a picture column.
bool column_is_black(const uint8_t* plane, int x, int top, int bottom, int stride, int threshold) {
  int64_t sum = 0;
  for (int y = top; y < bottom; ++y) sum += plane[static_cast<ptrdiff_t>(y) * stride + x];
  return sum <= int64_t{threshold} * (bottom - top);
}

}  // namespace

// Rows come first because the columns are judged between the rows kept. In a picture 480 high with
// 60 black rows at each end, top stops at 60 and bottom at 420, giving margins of 60 and 60. On
// false, margins is left untouched.
bool measure_black_bars(const uint8_t* plane, int width, int height, int stride, int threshold,
                        picture_margins& margins) {
  int top = 0;
  while (top < height && row_is_black(plane + static_cast<ptrdiff_t>(top) * stride, width, threshold)) ++top;
  if (top == height) return false;
  int bottom = height;
  while (bottom > top && row_is_black(plane + static_cast<ptrdiff_t>(bottom - 1) * stride, width, threshold)) --bottom;
  // left can reach width when the rows between the two edges are dark enough; the scan from the
  // right then stops at once, so the two margins never add up to more than the width.
  int left = 0;
  while (left < width && column_is_black(plane, left, top, bottom, stride, threshold)) ++left;
  int right = width;
  while (right > left && column_is_black(plane, right - 1, top, bottom, stride, threshold)) --right;
  margins.left = left;
  margins.top = top;
  margins.right = width - right;
  margins.bottom = height - bottom;
  return true;
}

namespace {
std::mutex hold_mutex;
black_bar_search_hold search_hold;  // under hold_mutex
}  // namespace

void set_black_bar_search_hold(black_bar_search_hold hold) {
  std::lock_guard lock(hold_mutex);
  search_hold = std::move(hold);
}

// The thread works on this object's members, so it has to end before they go; cancel_ keeps the
// join short.
black_bar_finder::~black_bar_finder() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

// A finished thread stays joinable until the destructor, so a finder makes one search and later
// calls do nothing.
void black_bar_finder::start(const std::string& path, int stream_index, int64_t duration) {
  if (thread_.joinable()) return;
  cancel_ = false;
  {
    std::lock_guard lock(mutex_);
    done_ = false;
    margins_ = picture_margins{};
  }
  thread_ = std::thread(&black_bar_finder::run, this, path, stream_index, duration);
}

// On a timeout margins is left as it was. The search's end is remembered in done_, so later calls
// return at once with the same margins.
bool black_bar_finder::result(int ms, picture_margins& margins) {
  std::unique_lock lock(mutex_);
  if (!done_changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; })) return false;
  margins = margins_;
  return true;
}

void black_bar_finder::run(std::string path, int stream_index, int64_t duration) {
  // The hook is copied under the lock and called without it, so one that blocks holds up neither
  // set_black_bar_search_hold nor other searches.
  black_bar_search_hold hold;
  {
    std::lock_guard lock(hold_mutex);
    hold = search_hold;
  }
  if (hold) hold(cancel_);
  picture_margins found;
  bool any = false;
  int width = 0, height = 0;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* to_gray = nullptr;
  std::vector<uint8_t> gray;
  // A search cancelled (the clip closed) stops inside a read too.
  local_input input = packet && frame ? open_local_input(path, &cancel_, stream_probe::full) : nullptr;
  AVFormatContext* format = input.get();
  bool ok = format && stream_index >= 0 && stream_index < static_cast<int>(format->nb_streams);
  const AVCodec* codec = nullptr;
  if (ok) {
    AVStream* stream = format->streams[stream_index];
    // Spares the demuxer the other streams' packets; the index is still tested on each packet read
    // below.
    for (unsigned i = 0; i < format->nb_streams; ++i)
      format->streams[i]->discard = static_cast<int>(i) == stream_index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    codec = avcodec_find_decoder(stream->codecpar->codec_id);
    decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    ok = decoder && avcodec_parameters_to_context(decoder, stream->codecpar) >= 0;
    if (ok) {
      // With several frame threads a decoder takes in more packets before it gives its first
      // picture, and each seek here needs just one.
      decoder->thread_count = 1;
      ok = avcodec_open2(decoder, codec, nullptr) >= 0;
    }
  }
  for (int sample = 0; ok && sample < kBlackBarSamples && !cancel_; ++sample) {
    AVStream* stream = format->streams[stream_index];
    if (duration > 0) {
      // The middle of each tenth of the clip.
      const int64_t at = duration * (2 * sample + 1) / (2 * kBlackBarSamples);
      // For a clip of 100 s (1,000,000,000 units) the samples lie at 5 s, 15 s and so on to 95 s.
      // Seeking with stream -1 takes microseconds counted from the container's own start time,
      // hence the rescaling and the offset.
      const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
      const int64_t ts = start + av_rescale(at, AV_TIME_BASE, 10'000'000);
      // If the first seek fails, reading goes on from where the file was opened; a later failure
      // ends the search with the samples taken so far.
      if (av_seek_frame(format, -1, ts, AVSEEK_FLAG_BACKWARD) < 0 && sample > 0) break;
      // Drops pictures from before the seek, and lets the decoder take packets again after it was
      // drained at the end of the file.
      avcodec_flush_buffers(decoder);
    }
    bool got = false;
    for (int n = 0; n < kMostPacketsPerSample && !got && !cancel_; ++n) {
      const int r = av_read_frame(format, packet);
      if (r < 0) {
        // The end of the file: an empty packet makes the decoder give out the pictures it still
        // holds, which a very short clip may depend on.
        avcodec_send_packet(decoder, nullptr);
      } else {
        if (packet->stream_index == stream->index) avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
      }
      while (!got && avcodec_receive_frame(decoder, frame) >= 0) {
        // Margins are counts of pixels, so only pictures of the first one's size can be compared
        // with it.
        if (frame->width > 0 && frame->height > 0 && (width == 0 || (frame->width == width && frame->height == height)))
          got = true;
        else
          av_frame_unref(frame);
      }
      if (r < 0) break;
    }
    // With a known length the next sample seeks elsewhere and may succeed; without one, reading
    // would only go on from the same place.
    if (!got) {
      if (duration <= 0) break;
      continue;
    }
    width = frame->width;
    height = frame->height;
    to_gray = sws_getCachedContext(to_gray, width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                                   AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
    if (!to_gray) break;
    gray.resize(static_cast<size_t>(width) * height);
    uint8_t* dst[4] = {gray.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {width, 0, 0, 0};
    const bool converted = sws_scale(to_gray, frame->data, frame->linesize, 0, height, dst, dst_stride) == height;
    av_frame_unref(frame);
    picture_margins m;
    // A picture that is black all over must not reach the minimum below, since it has no edges to
    // measure.
    if (!converted || !measure_black_bars(gray.data(), width, height, width, kBlackBarThreshold, m)) continue;
    if (!any) {
      found = m;
      any = true;
    } else {
      // Margins of 60 and 58 leave 58, and a sample with picture up to the edge leaves 0.
      found.left = std::min(found.left, m.left);
      found.top = std::min(found.top, m.top);
      found.right = std::min(found.right, m.right);
      found.bottom = std::min(found.bottom, m.bottom);
    }
    if (duration <= 0) {
      // No length to spread the samples over: every tenth picture of the start.
      for (int skip = 0; skip < 9 && av_read_frame(format, packet) >= 0; ++skip) av_packet_unref(packet);
    }
  }
  if (any && width > 0 && height > 0) {
    // Thin bars stay; the rest is cut on even rows and columns, inside the bar.
    auto side = [](int bar, int length) { return bar * kSmallestBarDivisor < length ? 0 : bar & ~1; };
    // At a height of 480 a bar of 9 is dropped (9 * 50 = 450 < 480), one of 10 stays, and 61
    // becomes 60. Even cuts fall between whole colour samples where colour is stored at half
    // resolution.
    found.left = side(found.left, width);
    found.right = side(found.right, width);
    found.top = side(found.top, height);
    found.bottom = side(found.bottom, height);
    // At a width of 640 at least 160 columns must remain; with 158 (632 < 640) the margins of all
    // four sides are given up.
    if ((width - found.left - found.right) * kKeptSideDivisor < width ||
        (height - found.top - found.bottom) * kKeptSideDivisor < height)
      found = picture_margins{};
  } else {
    found = picture_margins{};
  }
  // These calls accept null, so each early way out of the search ends here without tests.
  sws_freeContext(to_gray);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  // The file is closed before done_ is set, so whoever gets the result knows the search no longer
  // holds it open.
  input.reset();
  std::lock_guard lock(mutex_);
  margins_ = found;
  done_ = true;
  done_changed_.notify_all();
}

}  // namespace media
