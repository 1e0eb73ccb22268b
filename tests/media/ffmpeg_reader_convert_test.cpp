// A picture is converted to a bottom-up RGB24 DIB, a large one in bands of
// rows on several threads.  libswscale writes each row in chunks of 16
// pixels, past the row's end when the width is not a multiple of 16: the DIB
// must still hold exactly the picture (every row, padding zero), nothing
// outside it may change, and bands must give the bytes of one conversion.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

#include "media/ffmpeg_reader.h"
#include "tests/support/fixtures.h"

using namespace media;

namespace {

constexpr uint8_t kCanary = 0x5A;
constexpr size_t kGuard = 4096;  // bytes watched on each side of the DIB

// A picture of pseudo-random samples, its row padding included (as a
// decoder's frames leave it: whatever was there).
void fill_picture(video_picture& picture, AVPixelFormat format, int width, int height, uint32_t seed) {
  AVFrame* f = picture.frame;
  av_frame_unref(f);
  f->format = format;
  f->width = width;
  f->height = height;
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  uint32_t x = seed;
  for (int plane = 0; plane < 4 && f->data[plane]; ++plane) {
    const int rows = (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
    for (size_t i = 0; i < static_cast<size_t>(f->linesize[plane]) * rows; ++i) {
      x = x * 1664525u + 1013904223u;
      f->data[plane][i] = static_cast<uint8_t>(x >> 24);
    }
  }
}

// The reference: one converter for the whole picture into rows far enough
// apart for what it writes past them, then turned bottom-up, padding zero.
std::vector<uint8_t> reference_dib(const AVFrame* f, int width, int height, int stride) {
  const int wide = width * 3 + 256;
  std::vector<uint8_t> top_down(static_cast<size_t>(wide) * height + 256);
  SwsContext* context = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                                       AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!context) return {};
  uint8_t* dst[4] = {top_down.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {wide, 0, 0, 0};
  sws_scale(context, f->data, f->linesize, 0, f->height, dst, dst_stride);
  sws_freeContext(context);
  std::vector<uint8_t> dib(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y)
    std::memcpy(dib.data() + static_cast<size_t>(height - 1 - y) * stride,
                top_down.data() + static_cast<size_t>(y) * wide, static_cast<size_t>(width) * 3);
  return dib;
}

struct convert_case {
  AVPixelFormat format;
  int width, height;          // of the picture
  int out_width, out_height;  // of the DIB
  unsigned bands;             // 0: as many as the cores give
};

}  // namespace

TEST(ReaderBands, ConvertsExactlyThePictureAndNothingAroundIt) {
  const convert_case cases[] = {
      // Portrait phone video: 1080 is not a multiple of 16.
      {AV_PIX_FMT_YUV420P, 1080, 1920, 1080, 1920, 1},
      {AV_PIX_FMT_YUV420P, 1080, 1920, 1080, 1920, 2},
      {AV_PIX_FMT_YUV420P, 1080, 1920, 1080, 1920, 4},
      {AV_PIX_FMT_YUV420P, 1080, 1920, 1080, 1920, 8},
      {AV_PIX_FMT_YUV420P, 1080, 1920, 1080, 1920, 0},
      {AV_PIX_FMT_YUV420P, 1920, 1080, 1920, 1080, 4},
      // Rows with padding, and spills of 4 to 46 bytes.
      {AV_PIX_FMT_YUV420P, 1082, 608, 1082, 608, 3},
      {AV_PIX_FMT_YUV422P, 1001, 480, 1001, 480, 4},
      {AV_PIX_FMT_YUVA420P, 854, 480, 854, 480, 2},
      // Not in bands: small, odd height, a format that carries between rows, scaled.
      {AV_PIX_FMT_YUV420P, 174, 144, 174, 144, 4},
      {AV_PIX_FMT_YUV420P, 1082, 609, 1082, 609, 4},
      {AV_PIX_FMT_YUV420P10LE, 1080, 1920, 1080, 1920, 4},
      {AV_PIX_FMT_NV12, 1082, 608, 1082, 608, 4},
      {AV_PIX_FMT_YUV420P, 1080, 1920, 322, 482, 4},
  };
  for (const convert_case& c : cases) {
    SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height << " to "
                                    << c.out_width << "x" << c.out_height << ", " << c.bands << " bands");
    ffmpeg_reader reader;
    reader.set_convert_bands(c.bands);
    video_picture picture;
    const int stride = (c.out_width * 3 + 3) & ~3;
    const size_t image = static_cast<size_t>(stride) * c.out_height;
    for (uint32_t round = 0; round < 2; ++round) {  // the second reuses the converters and scratch
      fill_picture(picture, c.format, c.width, c.height, 7 + round);
      std::vector<uint8_t> buffer(kGuard + image + kGuard, kCanary);
      uint8_t* dib = buffer.data() + kGuard;
      ASSERT_TRUE(reader.convert(picture, dib, c.out_width, c.out_height, stride, image));
      const std::vector<uint8_t> expected = reference_dib(picture.frame, c.out_width, c.out_height, stride);
      ASSERT_EQ(expected.size(), image);
      size_t first_wrong = image;
      for (size_t i = 0; i < image && first_wrong == image; ++i)
        if (dib[i] != expected[i]) first_wrong = i;
      EXPECT_EQ(first_wrong, image) << "got " << int(dib[first_wrong]) << " want " << int(expected[first_wrong])
                                    << " first wrong byte in row " << first_wrong / stride
                                    << " (from the bottom), column " << first_wrong % stride;
      for (size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(buffer[i], kCanary) << "written " << kGuard - i << " bytes before the DIB";
        ASSERT_EQ(buffer[kGuard + image + i], kCanary) << "written " << i << " bytes past the DIB";
      }
    }
  }
}

TEST(ReaderBands, RefusesABufferTooSmallForThePicture) {
  ffmpeg_reader reader;
  video_picture picture;
  fill_picture(picture, AV_PIX_FMT_YUV420P, 1080, 1920, 1);
  const int stride = 1080 * 3;
  std::vector<uint8_t> dib(static_cast<size_t>(stride) * 1920);
  EXPECT_FALSE(reader.convert(picture, dib.data(), 1080, 1920, stride, dib.size() - 1));
  EXPECT_TRUE(reader.convert(picture, dib.data(), 1080, 1920, stride, dib.size()));
}

TEST(ReaderBands, DecodedLargePictureConvertsToTheSameBytesAsOneConverter) {
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::h264_1080p)), open_status::ok);
  reader.set_convert_bands(4);
  reader.enable_streams(true, false);
  reader.set_range(0, kNoStop);
  const int width = reader.video_facts().width, height = reader.video_facts().height;
  ASSERT_EQ(width, 1920);
  ASSERT_EQ(height, 1080);
  const int stride = (width * 3 + 3) & ~3;
  video_picture picture;
  int compared = 0;
  for (int i = 0; i < 12 && reader.read_video(picture) == read_status::sample; ++i) {
    if (i % 3) continue;
    std::vector<uint8_t> dib(static_cast<size_t>(stride) * height, kCanary);
    ASSERT_TRUE(reader.convert(picture, dib.data(), width, height, stride, dib.size()));
    EXPECT_TRUE(dib == reference_dib(picture.frame, width, height, stride)) << "picture " << i;
    ++compared;
  }
  EXPECT_EQ(compared, 4);
}
