// The picture conversion of the FFmpeg reader: a decoded picture into a
// bottom-up RGB24 DIB (a large one in bands of rows on several threads) or
// into I420 planes (media/ffmpeg_reader.h, convert and convert_i420).
#include "media/ffmpeg_reader.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/work_pool.h"

namespace media {

namespace {

// Pictures at least this large are converted in bands on several threads.
constexpr int64_t kBandPixels = 640 * 360;
constexpr unsigned kMostBandHelpers = 3;
// Bands start on rows that are multiples of this, so no band splits a
// chroma row.
constexpr int kBandRows = 16;

// The formats libswscale converts to RGB at the same size row pair by row
// pair, with nothing carried between rows (when the height is even, as every
// band's then is): only these may be cut into bands.
bool converts_in_bands(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVA420P;
}

// Rows of scratch for libswscale: wide enough for what it writes past a row's
// end, on the alignment its vector code prefers.
int scratch_stride(int width) {
  const int bytes = width * 3 + kConvertTailBytes;
  return (bytes + kConvertAlignment - 1) / kConvertAlignment * kConvertAlignment;
}

// Copies `rows` top-down rows of scratch into a bottom-up DIB whose picture
// row `top` is the first of them, and zeroes each row's padding.
void copy_rows_up(const uint8_t* scratch, int scratch_stride, int rows, uint8_t* dib, int width, int height, int stride,
                  int top) {
  const size_t bytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = dib + static_cast<ptrdiff_t>(height - 1 - top - y) * stride;
    std::memcpy(row, scratch + static_cast<ptrdiff_t>(y) * scratch_stride, bytes);
    std::memset(row + bytes, 0, static_cast<size_t>(stride) - bytes);
  }
}

}  // namespace

void ffmpeg_reader::scratch_buffer::reserve(size_t bytes) {
  if (bytes <= size) return;
  av_free(data);
  data = static_cast<uint8_t*>(av_malloc(bytes));
  size = data ? bytes : 0;
}

ffmpeg_reader::scratch_buffer::~scratch_buffer() { av_free(data); }

bool ffmpeg_reader::convert(const video_picture& picture, uint8_t* dib, int width, int height, int stride,
                            size_t capacity) {
  const AVFrame* f = picture.frame;
  if (!f || !f->data[0] || width <= 0 || height <= 0 || stride < width * 3) return false;
  if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > capacity) return false;
  // libswscale writes past each row's end (see kConvertTailBytes), and with
  // rows as close as a DIB's it may leave a row's last pixels out.  Into a
  // bottom-up DIB the spill would land on the start of the row above, already
  // written (or written by another band's thread), and the top row's past the
  // buffer.  So pictures are converted into scratch rows wide enough for it
  // and copied into the DIB, which nothing else writes.
  if (f->width == width && f->height == height && converts_in_bands(f->format) &&
      int64_t{width} * height >= kBandPixels && height >= 2 * kBandRows && height % 2 == 0) {
    if (!band_pool_) {
      unsigned bands = convert_bands_;
      if (bands == 0) {
        const unsigned cores = C_work_pool::usable_cores();
        bands = std::min(cores > 1 ? cores - 1 : 1, kMostBandHelpers) + 1;
      }
      band_pool_ = std::make_unique<C_work_pool>(bands - 1);
      bands_.resize(band_pool_->parts());
    }
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const AVPixelFormat source_format = static_cast<AVPixelFormat>(f->format);
    const uint32_t groups = static_cast<uint32_t>(height / kBandRows);
    const int band_stride = scratch_stride(width);
    bool failed[kMostConvertBands] = {};
    auto band = [&](unsigned part, unsigned parts) {
      uint32_t first = 0, end = 0;
      C_work_pool::share(groups, part, parts, first, end);
      const int top = static_cast<int>(first) * kBandRows;
      const int bottom = end == groups ? height : static_cast<int>(end) * kBandRows;
      const int rows = bottom - top;
      if (rows <= 0) return;
      band_state& state = bands_[part];
      state.scaler = sws_getCachedContext(state.scaler, width, rows, source_format, width, rows, AV_PIX_FMT_BGR24,
                                          SWS_BICUBIC, nullptr, nullptr, nullptr);
      state.rows.reserve(static_cast<size_t>(band_stride) * rows + kConvertTailBytes);
      if (!state.scaler || !state.rows.data) {
        failed[part] = true;
        return;
      }
      const uint8_t* src[4] = {};
      for (int plane = 0; plane < 4 && f->data[plane]; ++plane) {
        const int shift = (plane == 1 || plane == 2) ? format->log2_chroma_h : 0;
        src[plane] = f->data[plane] + static_cast<ptrdiff_t>(top >> shift) * f->linesize[plane];
      }
      uint8_t* dst[4] = {state.rows.data, nullptr, nullptr, nullptr};
      int dst_stride[4] = {band_stride, 0, 0, 0};
      if (sws_scale(state.scaler, src, f->linesize, 0, rows, dst, dst_stride) != rows) {
        failed[part] = true;
        return;
      }
      copy_rows_up(state.rows.data, band_stride, rows, dib, width, height, stride, top);
    };
    band_pool_->run(band);
    return std::none_of(std::begin(failed), std::end(failed), [](bool b) { return b; });
  }
  scaler_ = sws_getCachedContext(scaler_, f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                                 AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!scaler_) return false;
  const int whole_stride = scratch_stride(width);
  picture_rows_.reserve(static_cast<size_t>(whole_stride) * height + kConvertTailBytes);
  if (!picture_rows_.data) return false;
  uint8_t* dst[4] = {picture_rows_.data, nullptr, nullptr, nullptr};
  int dst_stride[4] = {whole_stride, 0, 0, 0};
  if (sws_scale(scaler_, f->data, f->linesize, 0, f->height, dst, dst_stride) != height) return false;
  copy_rows_up(picture_rows_.data, whole_stride, height, dib, width, height, stride, 0);
  return true;
}

bool ffmpeg_reader::is_plain_i420(const video_picture& picture, int width, int height) {
  const AVFrame* f = picture.frame;
  return f && f->data[0] && f->format == AV_PIX_FMT_YUV420P && f->color_range != AVCOL_RANGE_JPEG &&
         f->width == width && f->height == height;
}

bool ffmpeg_reader::convert_i420(const video_picture& picture, uint8_t* out, int width, int height, size_t capacity) {
  const AVFrame* f = picture.frame;
  if (!f || !f->data[0] || width <= 0 || height <= 0) return false;
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const size_t chroma = static_cast<size_t>(cw) * ch;
  if (luma + 2 * chroma > capacity) return false;
  uint8_t* planes[3] = {out, out + luma, out + luma + chroma};
  const int widths[3] = {width, cw, cw};
  const int heights[3] = {height, ch, ch};
  const bool full_range = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
  if (is_plain_i420(picture, width, height)) {
    for (int p = 0; p < 3; ++p)
      av_image_copy_plane(planes[p], widths[p], f->data[p], f->linesize[p], widths[p], heights[p]);
    return true;
  }
  i420_scaler_ = sws_getCachedContext(i420_scaler_, f->width, f->height, static_cast<AVPixelFormat>(f->format), width,
                                      height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!i420_scaler_) return false;
  // The range follows the picture's own tag; the matrix is left as it is.
  const int* table = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(i420_scaler_, table, full_range ? 1 : 0, table, 0, 0, 1 << 16, 1 << 16);
  // Into padded rows (libswscale's vector code may write past a row's end), then copied.
  int strides[3];
  size_t offsets[3], total = 0;
  for (int p = 0; p < 3; ++p) {
    strides[p] = (widths[p] + 63) / 64 * 64 + 64;
    offsets[p] = total;
    total += static_cast<size_t>(strides[p]) * heights[p];
  }
  i420_rows_.reserve(total + kConvertTailBytes);
  if (!i420_rows_.data) return false;
  uint8_t* dst[4] = {i420_rows_.data + offsets[0], i420_rows_.data + offsets[1], i420_rows_.data + offsets[2], nullptr};
  int dst_stride[4] = {strides[0], strides[1], strides[2], 0};
  if (sws_scale(i420_scaler_, f->data, f->linesize, 0, f->height, dst, dst_stride) != height) return false;
  for (int p = 0; p < 3; ++p) av_image_copy_plane(planes[p], widths[p], dst[p], strides[p], widths[p], heights[p]);
  return true;
}

}  // namespace media
