// An exact frame rate, frames per second as a fraction (30000/1001), as
// FFmpeg's AVRational carries it from the source to the file.  A 100-ns
// frame duration or a 32-bit float cannot hold 29.97 exactly, and over a
// long clip the difference becomes visible drift; so the fraction travels
// beside the float that the user interface shows.
//
// Frame slots: at rate R the output frame k covers [k / R, (k + 1) / R) on
// the segment's time line.  All arithmetic is 64-bit integer and exact
// (times in 100-ns units stay below 2^40, numerators and denominators below
// 2^20 for every rate the normalisation gives).
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

struct C_frame_rate {
  int32_t num = 0;  // frames...
  int32_t den = 1;  // ...per this many seconds; 0/1 means unknown

  bool known() const { return num > 0 && den > 0; }
  double value() const { return known() ? double(num) / double(den) : 0.0; }
  bool operator==(const C_frame_rate& o) const = default;
};

namespace frame_rate {

inline constexpr int64_t units_per_second = 10'000'000;
// The rates a clip may really have; anything outside is taken as unknown.
inline constexpr double lowest_plausible = 1.0;
inline constexpr double highest_plausible = 480.0;
// The handheld shows at most this many frames per second.
inline constexpr int32_t highest_output = 60;
// The rate of a clip that tells none.
inline constexpr C_frame_rate fallback{25, 1};

inline C_frame_rate reduced(int64_t num, int64_t den) {
  if (num <= 0 || den <= 0) return {};
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // Both fit every rate used here; a fraction that would not is left unknown.
  if (num > INT32_MAX || den > INT32_MAX) return {};
  return {static_cast<int32_t>(num), static_cast<int32_t>(den)};
}

inline bool plausible(C_frame_rate r) {
  return r.known() && r.value() >= lowest_plausible && r.value() <= highest_plausible;
}

// The rate of the file made from a clip of rate `clip`: an unknown or absurd
// rate becomes 25 fps; above 60 fps the rate is divided by the smallest
// whole number that brings it to 60 or below (120 -> 60, 90 -> 45); with
// `reduce` ("Reduce frames") it is then halved.
inline C_frame_rate output_rate(C_frame_rate clip, bool reduce) {
  C_frame_rate r = plausible(clip) ? reduced(clip.num, clip.den) : fallback;
  if (r.num > int64_t{highest_output} * r.den) {
    const int64_t divisor = (int64_t{r.num} + int64_t{highest_output} * r.den - 1) / (int64_t{highest_output} * r.den);
    r = reduced(r.num, int64_t{r.den} * divisor);
  }
  if (reduce) r = reduced(r.num, int64_t{r.den} * 2);
  return r;
}

// The frame duration in 100-ns units, rounded (333333 at 30, 333667 at
// 29.97); 0 for an unknown rate.
inline int64_t frame_duration(C_frame_rate r) {
  if (!r.known()) return 0;
  return (units_per_second * r.den * 2 + r.num) / (int64_t{r.num} * 2);
}

// Microseconds per frame: the 100-ns duration, rounded.
inline uint32_t microseconds_per_frame(C_frame_rate r) { return static_cast<uint32_t>((frame_duration(r) + 5) / 10); }

// The slot whose start lies nearest to t (100-ns units); negative times
// give negative slots.
inline int64_t slot_at(int64_t t, C_frame_rate r) {
  if (!r.known()) return 0;
  const int64_t scale = units_per_second * r.den;
  const int64_t n = t * r.num * 2 + scale;
  const int64_t d = scale * 2;
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// The number of slots (from slot 0) whose start lies before t (100-ns
// units); 0 for t at or before 0.
inline int64_t slots_before(int64_t t, C_frame_rate r) {
  if (!r.known() || t <= 0) return 0;
  const int64_t n = t * r.num, d = units_per_second * r.den;
  return (n + d - 1) / d;
}

// The start of slot k in 100-ns units, rounded.
inline int64_t slot_time(int64_t k, C_frame_rate r) {
  if (!r.known()) return 0;
  const int64_t n = k * units_per_second * r.den * 2 + (k >= 0 ? r.num : -r.num);
  return n / (int64_t{r.num} * 2);
}

// The fraction behind a rate known only as a float: whole rates and the
// NTSC family (n * 1000/1001) exactly, otherwise to a thousandth.
inline C_frame_rate from_float(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return {};
  const double whole = std::round(fps);
  if (std::fabs(fps - whole) < 1e-4 * whole) return reduced(static_cast<int64_t>(whole), 1);
  const double ntsc = std::round(fps * 1.001);
  if (std::fabs(fps * 1.001 - ntsc) < 1e-4 * ntsc) return reduced(static_cast<int64_t>(ntsc) * 1000, 1001);
  return reduced(static_cast<int64_t>(std::llround(fps * 1000.0)), 1000);
}

}  // namespace frame_rate
