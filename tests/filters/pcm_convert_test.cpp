/*
 * Checks a PCM converter sample by sample: input in 16-, 24- and 32-bit integer or float form,
 * channel mixing, rate conversion, gain and the limits of its output buffer. The tests put their
 * samples into byte blocks, pass them through a harness that owns one converter, and compare the
 * 16-bit samples that come back. The harness configures and starts its converter once, so
 * successive runs on one harness are successive blocks of one stream, until a test calls start
 * again. Expected values are exact, so a change in rounding shows up as a failure.
 */
#include "filters/pcm_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<BYTE> bytes16(const std::vector<std::int16_t>& v) {
  std::vector<BYTE> b(v.size() * 2);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The byte count must be even: the vector holds bytes / 2 samples while the copy takes all the
// bytes.
std::vector<std::int16_t> samples16(const BYTE* p, std::size_t bytes) {
  std::vector<std::int16_t> v(bytes / 2);
  if (bytes != 0) std::memcpy(v.data(), p, bytes);
  return v;
}

struct C_harness {
  C_pcm_converter converter;
  std::atomic<DWORD> gain{AUDIO_UNITY_GAIN};

  C_harness(WORD channels, DWORD rate, WORD bits, bool is_float, DWORD out_rate, bool mono = false,
            int choice = AUDIO_CHANNEL_MIX) {
    converter.configure({channels, rate, bits, is_float}, out_rate, mono, choice);
    converter.start();
  }
  // Converts one block and carries the converter's state on to the next call. The buffer is the
  // converter's own bound for this input plus 64 guard bytes of 0xA5. The converter is told only
  // of the bound, so a changed guard byte means it wrote too far.
  std::vector<std::int16_t> run(const std::vector<BYTE>& in) {
    std::vector<BYTE> out(converter.max_output_bytes(in.size()) + 64, 0xA5);
    const std::size_t capacity = out.size() - 64;
    const std::size_t n = converter.convert(in.data(), in.size(), out.data(), capacity, gain);
    EXPECT_LE(n, capacity);
    for (std::size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "written past the end at " << i;
    return samples16(out.data(), n);
  }
  std::vector<std::int16_t> run16(const std::vector<std::int16_t>& in) { return run(bytes16(in)); }
};

// The expected gains equal boost * volume / 25, rounded down. 100 x 64 gives 256, which leaves
// samples unchanged; 101 x 64 is 6464 / 25 = 258.56, so 258, the one case here that shows the
// rounding.
TEST(AudioGain, BoostTimesVolume) {
  const struct {
    DWORD boost, volume, gain;
  } cases[] = {{100, 64, 256}, {101, 64, 258}, {150, 64, 384}, {2000, 64, 5120},
               {100, 32, 128}, {100, 0, 0},    {2000, 0, 0},   {100, 1, 4}};
  for (const auto& c : cases) EXPECT_EQ(audio_gain(c.boost, c.volume), c.gain) << c.boost << " x " << c.volume;
}

TEST(PcmConvert, EqualRatesAreBitExact) {
  std::vector<std::int16_t> in;
  // The values pass 32767 from i = 648 on and wrap to negative, so the block covers both signs and
  // one abrupt jump.
  for (int i = 0; i < 1001; ++i) in.push_back(std::int16_t(i * 97 - 30000));
  C_harness mono(1, 22050, 16, false, 22050, true);
  EXPECT_EQ(mono.run16(in), in);
  // Leaves 1000 samples, which is 500 whole stereo frames; 1001 would end in half a frame.
  in.pop_back();
  C_harness stereo(2, 44100, 16, false, 44100);
  EXPECT_EQ(stereo.run16(in), in);
  // An empty block gives an empty result.
  EXPECT_TRUE(stereo.run({}).empty());
}

TEST(PcmConvert, HalvingAveragesPairsAndDropsTheOddFrame) {
  C_harness h(2, 44100, 16, false, 22050);
  EXPECT_EQ(h.converter.rate_ratio(), 2.0f);
  // Five stereo frames. Left gives (10 + 21) / 2 = 15 and (-3 - 4) / 2 = -3, right gives (-10 -
  // 21) / 2 = -15, all truncated toward zero. The pair of 32767s sums to 65534, which does not fit
  // in 16 bits, so the sum must be wider. The fifth frame has no partner and yields nothing.
  const std::vector<std::int16_t> in = {10, -10, 21, -21, -3, 32767, -4, 32767, 7, 7};
  const std::vector<std::int16_t> expected = {15, -15, -3, 32767};
  EXPECT_EQ(h.run16(in), expected);
}

// One stream cut into two blocks: in_a must give out_a, then in_b must give out_b. phase_after is
// the fraction left after both. For 8000->22050, 12 + 13 = 25 output frames times 0.3628118 is
// 9.0703, and less the 9 input frames that leaves 0.0703.
struct C_rate_case {
  const char* name;
  DWORD in_rate, out_rate;
  WORD channels;
  float ratio, phase_after;
  std::vector<std::int16_t> in_a, in_b, out_a, out_b;
};

// Two successive blocks each: the phase carries over, the last frame of a
// block is repeated rather than blended with the next block.
const C_rate_case rate_cases[] = {
    {"48000->22050",
     48000,
     22050,
     1,
     2.1768708f,
     0.23809576f,
     {-1431, 6488, 14407, 22326, 30245, -27372, -19453, -11534, -3615, 4304, 12223, 20142, 28061, -29556, -21637,
      -13718},
     {29906, -27711, -19792, -11873, -3954, 3965, 11884, 19803, 27722, -29895, -21976, -14057, -6138, 1781, 9700},
     {2528, 16868, -1559, -11292, 5946, 8696, -9731, -17677},
     {-10881, -3228, 14011, -626, -17047, -2178}},
    {"44100->8000",
     44100,
     8000,
     1,
     5.5125f,
     0.53749943f,
     {-1431,  6488,   14407,  22326,  30245,  -27372, -19453, -11534, -3615,  4304,   12223,  20142, 28061, -29556,
      -21637, -13718, -5799,  2120,   10039,  17958,  25877,  -31740, -23821, -15902, -7983,  -64,   7855,  15774,
      23693,  31612,  -26005, -18086, -10167, -2248,  5671,   13590,  21509,  29428,  -28189, -20270},
     {29906, -27711, -19792, -11873, -3954, 3965,   11884,  19803,  27722, -29895, -21976, -14057,
      -6138, 1781,   9700,   17619,  25538, -32079, -24160, -16241, -8322, -403,   7516},
     {10447, -1247, -4953, 3730, -3560, 2922, 1417, 619},
     {-6985, 879, 2395, -11735}},
    {"8000->22050",
     8000,
     22050,
     2,
     0.3628118f,
     0.070295095f,
     {-1431, -27774, 6488, -19855, 14407, -11936, 22326, -4017},
     {29906, 3563, -27711, 11482, -19792, 19401, -11873, 27320, -3954, -30297},
     {-1431, -27774, 1442,  -24901, 4315,  -22028, 7188,  -19155, 10061, -16282, 12934, -13409,
      15807, -10536, 18680, -7663,  21553, -4790,  22326, -4017,  22326, -4017,  22326, -4017},
     {9524,  6364,   -11380, 9237,  -27083, 12110, -24210, 14983, -21337, 17856, -18464, 20729, -15591,
      23602, -12718, 26475,  -9844, 12556,  -6971, -8348,  -4098, -29252, -3954, -30297, -3954, -30297}},
    {"11025->48000",
     11025,
     48000,
     1,
     0.2296875f,
     0.20156264f,
     {-1431, 6488, 14407},
     {29906, -27711, -19792},
     {-1431, 387, 2206, 4025, 5844, 7663, 9482, 11301, 13120, 14407, 14407, 14407, 14407, 14407},
     {17482, 4248, -8986, -22220, -26647, -24829, -23010, -21191, -19792, -19792, -19792, -19792, -19792}},
};

// Both blocks must go through the same harness in order, since out_b depends on the phase left by
// in_a. With a ratio above 2 the expected values come from averaged pairs first: 48000->22050
// starts with (-1431 + 6488) / 2 = 2528, not with -1431.
TEST(PcmConvert, RateConversionCarriesThePhase) {
  for (const auto& c : rate_cases) {
    SCOPED_TRACE(c.name);
    C_harness h(c.channels, c.in_rate, 16, false, c.out_rate);
    EXPECT_EQ(h.converter.rate_ratio(), c.ratio);
    EXPECT_EQ(h.run16(c.in_a), c.out_a);
    EXPECT_EQ(h.run16(c.in_b), c.out_b);
    EXPECT_EQ(h.converter.phase(), c.phase_after);
    // A new stream starts from phase 0 again.
    h.converter.start();
    EXPECT_EQ(h.run16(c.in_a), c.out_a);
  }
}

TEST(PcmConvert, SixChannelsToMonoAndStereo) {
  // Two frames of six channels; the mix truncates toward zero.
  const std::vector<std::int16_t> in = {100, 200, 3, 4, 5, 7, -100, -200, -3, -4, -5, -7};
  // The mono mix is the plain mean of all six channels, LFE included: 319 / 6 = 53.17, so 53, and
  // -53 for the negated frame, where rounding down would give -54. The stereo matrix rounds to
  // nearest instead: about 43.8 and 85.8 become 44 and 86.
  const struct {
    bool mono;
    int choice;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {true, AUDIO_CHANNEL_MIX, {53, -53}},
      {true, AUDIO_CHANNEL_LEFT, {100, -100}},
      {true, AUDIO_CHANNEL_RIGHT, {200, -200}},
      {true, 7, {53, -53}},  // an unknown choice mixes
      {true, -1, {53, -53}},
      // Stereo by the default matrix (the choice only makes mono): each
      // side's front, the centre and its surround at 0.414, 0.293, 0.293;
      // the LFE left out.
      {false, AUDIO_CHANNEL_RIGHT, {44, 86, -44, -86}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mono " << c.mono << " choice " << c.choice);
    C_harness h(6, 22050, 16, false, 22050, c.mono, c.choice);
    EXPECT_EQ(h.converter.output_channels(), c.mono ? 1 : 2);
    EXPECT_EQ(h.run16(in), c.expected);
  }
  // Stereo with mono off keeps both channels untouched.
  C_harness stereo(2, 22050, 16, false, 22050, false, AUDIO_CHANNEL_LEFT);
  EXPECT_EQ(stereo.run16({1, 2, 3, 4}), (std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(PcmConvert, WiderAndFloatInput) {
  // 24-bit: the low byte is dropped.
  C_harness h24(1, 22050, 24, false, 22050, true);
  // Samples are little-endian: FF 34 12 becomes 0x1234, 00 00 80 becomes 0x8000 or -32768, and 80
  // FF FF becomes -1.
  EXPECT_EQ(h24.run({0xFF, 0x34, 0x12, 0x00, 0x00, 0x80, 0x80, 0xFF, 0xFF}),
            (std::vector<std::int16_t>{0x1234, -32768, -1}));

  // 32-bit integer: shifted right by 16, arithmetically.
  C_harness h32(1, 22050, 32, false, 22050, true);
  // -1 tells a shift from a division: shifted it stays -1, while -1 / 65536 would give 0.
  const std::int32_t ints[] = {0x12345678, -65536, -1, 0x7FFFFFFF};
  std::vector<BYTE> b32(sizeof ints);
  std::memcpy(b32.data(), ints, sizeof ints);
  EXPECT_EQ(h32.run(b32), (std::vector<std::int16_t>{0x1234, -1, -1, 32767}));

  // Float: nearest, ties to even; full scale and beyond are held at the
  // 16-bit limits.
  C_harness hf(1, 22050, 32, true, 22050, true);
  // 2.5 / 32768 must give 2, which rules out rounding halves up. 1.0 scales to 32768, one above
  // the largest sample, and is held at 32767. NaN must come out as silence.
  const float floats[] = {0.5f, -0.5f, 1.5f / 32768, 2.5f / 32768, -2.5f / 32768,
                          1.0f, -1.0f, 7.0f,         -7.0f,        std::nanf("")};
  std::vector<BYTE> bf(sizeof floats);
  std::memcpy(bf.data(), floats, sizeof floats);
  EXPECT_EQ(hf.run(bf), (std::vector<std::int16_t>{16384, -16384, 2, 2, -2, 32767, -32768, 32767, -32768, 0}));
}

TEST(PcmConvert, GainScalesAndClamps) {
  // Each result is sample * gain / 256 rounded down, then clamped. At gain 128, 1 becomes 0 but -1
  // becomes -1; at 1000000, -1 gives -3906.25, so -3907. There 32767 * 1000000 exceeds 32 bits, so
  // the product must be wider or the clamp would see a wrapped value.
  const std::vector<std::int16_t> in = {1000, -1000, 20000, -20000, 32767, -32768, 1, -1};
  const struct {
    DWORD gain;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {256, in},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {128, {500, -500, 10000, -10000, 16383, -16384, 0, -1}},
      {5120, {20000, -20000, 32767, -32768, 32767, -32768, 20, -20}},
      {1000000, {32767, -32768, 32767, -32768, 32767, -32768, 3906, -3907}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    C_harness h(2, 22050, 16, false, 22050);
    h.gain = c.gain;
    EXPECT_EQ(h.run16(in), c.expected);
  }
}

TEST(PcmConvert, OutputNeverPassesTheBuffer) {
  // Five seconds of input in one block, upsampled: the bound covers all of
  // it, and a buffer smaller than that is filled and not overrun.
  for (auto [in_rate, out_rate] : {std::pair<DWORD, DWORD>{8000, 44100}, {11025, 48000}}) {
    SCOPED_TRACE(::testing::Message() << in_rate << " -> " << out_rate);
    C_harness h(1, in_rate, 16, false, out_rate);
    std::vector<std::int16_t> in(in_rate * 5);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::int16_t(i * 13);
    const std::vector<BYTE> bytes = bytes16(in);
    const std::vector<std::int16_t> out = h.run(bytes);
    // The count may differ slightly from five seconds of output because the block's end rarely
    // falls on a whole step.
    EXPECT_GE(out.size(), out_rate * 5 - 1);
    EXPECT_LE(out.size(), out_rate * 5 + 3);

    // Drops the phase left by the first conversion, so the second also begins a new stream.
    h.converter.start();
    const std::size_t five_seconds_of_input = bytes.size();
    // For 8000 -> 44100 this offers 80000 bytes where the whole output needs about 441000. The
    // converter must stop exactly at the capacity, and the 16 bytes of 0x5A behind it must
    // survive.
    std::vector<BYTE> small(five_seconds_of_input + 16, 0x5A);
    const std::size_t n = h.converter.convert(bytes.data(), bytes.size(), small.data(), five_seconds_of_input, h.gain);
    EXPECT_EQ(n, five_seconds_of_input);
    for (std::size_t i = five_seconds_of_input; i < small.size(); ++i) ASSERT_EQ(small[i], 0x5A) << i;
  }
}

}  // namespace
