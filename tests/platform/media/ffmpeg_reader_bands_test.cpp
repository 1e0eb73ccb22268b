// A large picture is converted to RGB24 in bands of rows on several threads;
// the DIB must hold the same bytes as one conversion of the whole picture.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include "platform/media/ffmpeg_reader.h"
#include "tests/support/fixtures.h"

using namespace media;

namespace {

// The reference: one converter for the whole picture, bottom row first.
std::vector<uint8_t> convert_whole(const AVFrame* f, int stride) {
  std::vector<uint8_t> dib(static_cast<size_t>(stride) * f->height, 0x5A);
  SwsContext* context = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                       AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!context) return {};
  uint8_t* dst[4] = {dib.data() + static_cast<ptrdiff_t>(f->height - 1) * stride, nullptr, nullptr, nullptr};
  int dst_stride[4] = {-stride, 0, 0, 0};
  sws_scale(context, f->data, f->linesize, 0, f->height, dst, dst_stride);
  sws_freeContext(context);
  return dib;
}

}  // namespace

TEST(ReaderBands, LargePictureConvertsToTheSameBytesAsOneConverter) {
  ffmpeg_reader reader;
  ASSERT_EQ(reader.open(fixture_path(fixture_kind::h264_1080p)), open_status::ok);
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
    std::vector<uint8_t> dib(static_cast<size_t>(stride) * height, 0x5A);
    ASSERT_TRUE(reader.convert(picture, dib.data(), width, height, stride));
    const std::vector<uint8_t> expected = convert_whole(picture.frame, stride);
    ASSERT_EQ(expected.size(), dib.size());
    EXPECT_TRUE(dib == expected) << "picture " << i;
    ++compared;
  }
  EXPECT_EQ(compared, 4);
}
