#pragma once

// The sample arithmetic of the audio converter: any uncompressed PCM or
// float block to 16-bit PCM at another rate, with one or two channels and a
// volume gain.  Every step is integer arithmetic whose results are fixed to
// the bit (converted files and their tests depend on them).  The audio
// converter filter owns one C_pcm_converter and calls it on its streaming
// thread; nothing here locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win/types.h"

// Channel choices for a mono output made from several channels.
enum : int {
  AUDIO_CHANNEL_MIX = 0,
  AUDIO_CHANNEL_LEFT = 1,
  AUDIO_CHANNEL_RIGHT = 2,
};

// Unity gain, in 1/256.
inline constexpr DWORD AUDIO_UNITY_GAIN = 256;

// The gain of a volume boost (percent) at a preview volume (0..64), in
// 1/256: boost x volume x 4 / 100 in unsigned 32-bit arithmetic, truncated.
[[nodiscard]] constexpr DWORD audio_gain(DWORD volume_boost, DWORD preview_volume) {
  return volume_boost * preview_volume * 4u / 100u;
}

// The input layout the converter needs (taken from a WAVEFORMATEX).
struct C_pcm_input {
  WORD channels = 0;
  DWORD samples_per_sec = 0;
  WORD bits_per_sample = 0;  // 16, 24 or 32
  bool is_float = false;     // 32-bit IEEE float
  DWORD channel_mask = 0;    // speaker bits (WAVEFORMATEXTENSIBLE); 0: the usual layout of that many channels
};

class C_pcm_converter {
 public:
  // Sets the input layout and the output.  Resets nothing else: the phase
  // is reset by start().
  void configure(const C_pcm_input& input, DWORD output_rate, bool mono, int channel_choice);

  // Streaming starts: the resampling phase returns to 0.
  void start() { phase_ = 0.0f; }

  // Streaming stops: the width and channel scratch blocks are given back.
  void release_scratch();

  // Converts one input block into `output` and returns the bytes written:
  // whole 16-bit frames, never more than `capacity`.  The gain is read
  // afresh for every output sample so that a volume change applies at once.
  [[nodiscard]] std::size_t convert(const BYTE* input, std::size_t input_bytes, BYTE* output, std::size_t capacity,
                                    const std::atomic<DWORD>& gain);

  // An upper bound of convert()'s result for an input block of that size.
  [[nodiscard]] std::size_t max_output_bytes(std::size_t input_bytes) const;

  [[nodiscard]] float rate_ratio() const { return rate_ratio_; }
  [[nodiscard]] WORD output_channels() const { return output_channels_; }
  [[nodiscard]] float phase() const { return phase_; }

 private:
  [[nodiscard]] std::size_t resample(const std::int16_t* block, std::size_t frames, float ratio, BYTE* out,
                                     std::size_t capacity_frames);

  C_pcm_input input_;
  DWORD output_rate_ = 22050;
  int channel_choice_ = AUDIO_CHANNEL_MIX;
  WORD output_channels_ = 0;
  float rate_ratio_ = 1.0f;  // input rate / output rate
  float phase_ = 0.0f;       // resampling phase in [0, 1), carried across blocks

  // Reused from block to block; they only grow.
  std::vector<std::int16_t> width_;
  std::vector<std::int16_t> channel_;
  std::vector<std::int16_t> halved_;
  // Stereo of more than two channels, by libswresample's default matrix
  // (media/downmix.h): per output channel, one coefficient per input
  // channel in 1/65536; empty when the first two are taken.
  std::vector<std::int32_t> downmix_;
};
