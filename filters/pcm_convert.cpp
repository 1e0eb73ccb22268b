#include "filters/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/downmix.h"

namespace {

std::int16_t load16(const BYTE* p) {
  std::int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store16(BYTE* p, std::int16_t v) { std::memcpy(p, &v, 2); }

template <typename T>
T* grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

float to_float(double v) { return static_cast<float>(v); }

// Full scale is 32768, which does not fit: values at or beyond it are held
// at the 16-bit limits instead of wrapping.
std::int16_t float_to_16(float x) {
  const double v = std::nearbyint(double(x) * 32768.0);
  if (!(v >= -32768.0))  // also NaN
    return v > 0.0 ? 32767 : (std::isnan(v) ? 0 : -32768);
  if (v > 32767.0) return 32767;
  return static_cast<std::int16_t>(v);
}

}  // namespace

void C_pcm_converter::configure(const C_pcm_input& input, DWORD output_rate, bool mono, int channel_choice) {
  input_ = input;
  output_rate_ = output_rate;
  channel_choice_ = channel_choice;
  output_channels_ = mono ? 1 : std::min<WORD>(input.channels, 2);
  rate_ratio_ = output_rate != 0 ? to_float(double(input.samples_per_sec) / double(output_rate)) : 1.0f;
  downmix_.clear();
  if (output_channels_ == 2 && input.channels > 2) {
    std::vector<double> matrix(std::size_t(2) * input.channels, 0.0);
    if (media::stereo_downmix_matrix(input.channel_mask, input.channels, matrix.data())) {
      for (const double m : matrix)
        downmix_.push_back(static_cast<std::int32_t>(std::nearbyint(std::clamp(m, -1.0, 1.0) * 65536.0)));
    }
  }
}

void C_pcm_converter::release_scratch() {
  width_ = {};
  channel_ = {};
}

std::size_t C_pcm_converter::max_output_bytes(std::size_t input_bytes) const {
  if (input_.channels == 0 || input_.bits_per_sample == 0 || output_channels_ == 0) return 0;
  const std::size_t frames = input_bytes / (std::size_t(input_.bits_per_sample / 8) * input_.channels);
  double out_frames = double(frames);
  if (rate_ratio_ != 1.0f && rate_ratio_ > 0.0f) {
    // Each emitted frame moves the phase by at least the ratio (halving
    // halves frames and ratio alike); two more cover the phase carried in
    // and the block's last frame.
    out_frames = std::ceil(double(frames) / double(rate_ratio_)) + 2.0;
  }
  return std::size_t(out_frames) * output_channels_ * 2;
}

std::size_t C_pcm_converter::convert(const BYTE* input, std::size_t input_bytes, BYTE* output, std::size_t capacity,
                                     const std::atomic<DWORD>& gain) {
  const WORD in_channels = input_.channels;
  const WORD out_channels = output_channels_;
  if (in_channels == 0 || out_channels == 0 || input_bytes == 0 || input == nullptr) return 0;
  const std::size_t out_frame_bytes = std::size_t(out_channels) * 2;
  const std::size_t capacity_frames = capacity / out_frame_bytes;

  // Width: everything becomes 16-bit samples.
  std::size_t samples = 0;
  const std::int16_t* block = nullptr;
  const bool plain_copy =
      !input_.is_float && input_.bits_per_sample == 16 && in_channels == out_channels && rate_ratio_ == 1.0f;
  std::size_t frames = 0;
  if (plain_copy) {
    // Sixteen bits at the same rate and layout: one copy, then the gain.
    frames = std::min(input_bytes / out_frame_bytes, capacity_frames);
    if (frames != 0) std::memcpy(output, input, frames * out_frame_bytes);
  } else {
    if (input_.is_float) {
      samples = input_bytes / 4;
      std::int16_t* out = grow(width_, samples);
      for (std::size_t n = 0; n < samples; ++n) {
        float x;
        std::memcpy(&x, input + n * 4, 4);
        out[n] = float_to_16(x);
      }
    } else if (input_.bits_per_sample == 24) {
      samples = input_bytes / 3;
      std::int16_t* out = grow(width_, samples);
      for (std::size_t n = 0; n < samples; ++n) out[n] = load16(input + n * 3 + 1);
    } else if (input_.bits_per_sample == 32) {
      samples = input_bytes / 4;
      std::int16_t* out = grow(width_, samples);
      for (std::size_t n = 0; n < samples; ++n) {
        std::int32_t v;
        std::memcpy(&v, input + n * 4, 4);
        out[n] = static_cast<std::int16_t>(v >> 16);
      }
    } else {
      samples = input_bytes / 2;
      if (samples != 0) std::memcpy(grow(width_, samples), input, samples * 2);
    }
    block = width_.data();
    frames = samples / in_channels;

    // Channels.
    if (out_channels != in_channels) {
      std::int16_t* out = grow(channel_, frames * out_channels);
      const std::int16_t* in = block;
      if (out_channels == 2 && !downmix_.empty()) {
        const std::int32_t* left = downmix_.data();
        const std::int32_t* right = left + in_channels;
        for (std::size_t f = 0; f < frames; ++f, in += in_channels) {
          std::int64_t l = 0, r = 0;
          for (WORD c = 0; c < in_channels; ++c) {
            l += std::int64_t(left[c]) * in[c];
            r += std::int64_t(right[c]) * in[c];
          }
          out[2 * f] = static_cast<std::int16_t>(std::clamp<std::int64_t>((l + 32768) >> 16, -32768, 32767));
          out[2 * f + 1] = static_cast<std::int16_t>(std::clamp<std::int64_t>((r + 32768) >> 16, -32768, 32767));
        }
      } else if (out_channels == 2) {
        for (std::size_t f = 0; f < frames; ++f, in += in_channels) {
          out[2 * f] = in[0];
          out[2 * f + 1] = in[1];
        }
      } else if (channel_choice_ == AUDIO_CHANNEL_LEFT || channel_choice_ == AUDIO_CHANNEL_RIGHT) {
        const int pick = channel_choice_ == AUDIO_CHANNEL_LEFT ? 0 : 1;
        for (std::size_t f = 0; f < frames; ++f, in += in_channels) out[f] = in[pick];
      } else {
        // Mix, also for a choice the user interface never offers.
        for (std::size_t f = 0; f < frames; ++f, in += in_channels) {
          std::int32_t sum = 0;
          for (WORD c = 0; c < in_channels; ++c) sum += in[c];
          out[f] = static_cast<std::int16_t>(sum / in_channels);
        }
      }
      block = channel_.data();
    }

    // Halving while the rate is at least twice the output's.
    float ratio = rate_ratio_;
    bool first_pass = true;
    while (ratio >= 2.0f) {
      const std::size_t pairs = frames / 2;
      std::int16_t* out = first_pass ? grow(halved_, pairs * out_channels) : halved_.data();
      for (std::size_t f = 0; f < pairs; ++f)
        for (WORD c = 0; c < out_channels; ++c) {
          const std::int32_t a = block[(2 * f) * out_channels + c];
          const std::int32_t b = block[(2 * f + 1) * out_channels + c];
          out[f * out_channels + c] = static_cast<std::int16_t>((a + b) / 2);
        }
      block = out;
      frames = pairs;
      first_pass = false;
      ratio = to_float(double(ratio) * 0.5);
    }

    // Rate.
    if (ratio == 1.0f) {
      frames = std::min(frames, capacity_frames);
      if (frames != 0) std::memcpy(output, block, frames * out_frame_bytes);
    } else {
      frames = resample(block, frames, ratio, output, capacity_frames);
    }
  }

  // Gain, from the last sample to the first, with the gain read afresh for
  // each sample: the user interface may change it at any moment.
  for (std::size_t n = frames * out_channels; n-- > 0;) {
    const DWORD g = gain.load(std::memory_order_relaxed);
    if (g == AUDIO_UNITY_GAIN) continue;
    BYTE* p = output + n * 2;
    const std::int64_t v = (std::int64_t(load16(p)) * std::int64_t(g)) >> 8;
    store16(p, static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)));
  }
  return frames * out_frame_bytes;
}

std::size_t C_pcm_converter::resample(const std::int16_t* block, std::size_t frames, float ratio, BYTE* out,
                                      std::size_t capacity_frames) {
  // The phase is a 32-bit float: each step is formed in double precision,
  // stored back as a float and only then compared with 1, so that it stays
  // in [0, 1) and matches the reference output to the bit.
  const WORD channels = output_channels_;
  float t = phase_;
  std::size_t i = 0;
  // Frames the phase skips past the block's end are not carried over, so
  // the count may run below zero on the last step.
  std::ptrdiff_t remaining = std::ptrdiff_t(frames);
  std::size_t emitted = 0;
  while (remaining > 0 && emitted < capacity_frames) {
    const std::int16_t* x = block + i * channels;
    BYTE* o = out + emitted * channels * 2;
    if (i + 1 < frames) {
      const std::int32_t w = static_cast<std::int32_t>(std::nearbyint(double(t) * 65536.0));
      for (WORD c = 0; c < channels; ++c)
        store16(o + 2 * c, static_cast<std::int16_t>(((65536 - w) * x[c] + w * x[c + channels]) >> 16));
    } else {
      // The block's last frame is never blended with the next block.
      for (WORD c = 0; c < channels; ++c) store16(o + 2 * c, x[c]);
    }
    ++emitted;
    t = to_float(double(t) + double(ratio));
    while (double(t) >= 1.0) {
      t = to_float(double(t) - 1.0);
      ++i;
      --remaining;
    }
  }
  phase_ = t;
  return emitted;
}
