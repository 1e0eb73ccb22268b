#include "media/downmix.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace media {

namespace {
// The library's bound on channels (SWR_CH_MAX) and the rows of its matrix.
constexpr int kMostChannels = 64;
}  // namespace

bool stereo_downmix_matrix(uint32_t channel_mask, int channels, double* matrix) {
  if (channels <= 0 || channels > kMostChannels || !matrix) return false;
  AVChannelLayout in{};
  if (channel_mask == 0 || __builtin_popcount(channel_mask) != channels ||
      av_channel_layout_from_mask(&in, channel_mask) < 0)
    av_channel_layout_default(&in, channels);
  const AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
  // The library's own defaults: centre and surround mix levels of -3 dB, no
  // LFE, at most 1 for a row (a 16-bit output), unity volume.  It scales a
  // whole 64 x 64 matrix, whatever the layouts, so it gets room for one.
  std::vector<double> whole(std::size_t{kMostChannels} * kMostChannels, 0.0);
  const int result = swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, whole.data(), kMostChannels,
                                       AV_MATRIX_ENCODING_NONE, nullptr);
  av_channel_layout_uninit(&in);
  if (result < 0) return false;
  for (int row = 0; row < 2; ++row)
    for (int c = 0; c < channels; ++c) matrix[row * channels + c] = whole[std::size_t(row) * kMostChannels + c];
  return true;
}

}  // namespace media
