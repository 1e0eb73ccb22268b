// How more than two channels become stereo: libswresample's default matrix
// (`swr_build_matrix2`): each speaker into its side, the centre and the
// surrounds at -3 dB, the LFE left out, each row normalised so that the
// mix cannot clip.  Any thread.
#pragma once

#include <cstdint>

namespace media {

// Fills `matrix` with 2 rows of `channels` coefficients (left row first)
// for the speakers of `channel_mask` (Windows' speaker bits, which FFmpeg's
// native order follows; 0, or a mask of another number of channels: the
// usual layout of that many channels).  False when there is no such matrix.
[[nodiscard]] bool stereo_downmix_matrix(uint32_t channel_mask, int channels, double* matrix);

}  // namespace media
