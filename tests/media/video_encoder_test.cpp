/*
 * Encodes one shared clip of moving noise through several video encoders and checks the outcome by
 * size, key frames, byte equality or decoding with libavcodec. Most encoder tests go through a
 * table of factories and a helper that opens a fresh encoder, feeds it frames in order and
 * collects the output. The XviD input tests instead compare the in-house colour conversion, and
 * the two-step staged path, byte for byte with the direct route. The settings and environment
 * parsing tests need no encoder at all.
 */
#include "media/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "media/xvid_input.h"
#include "tests/support/fixtures.h"
#include "tests/support/avi_probe.h"

using namespace media;

namespace {

// The bitrate test divides by a literal 10.0 seconds, so changing kFrames means changing that
// divisor too.
constexpr int kWidth = 320, kHeight = 240, kFrames = 250;  // 10 s at 25 frames a second

// Built on first use and then shared by reference, so every run sees identical input and the clip
// is generated once per process.
const std::vector<std::vector<uint8_t>>& noise_frames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> f(kFrames);
    for (int i = 0; i < kFrames; ++i) make_motion_noise_rgb24(i, kWidth, kHeight, f[i]);
    return f;
  }();
  return frames;
}

struct encoded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
  size_t bytes = 0;
};

// Takes a factory because each call needs a new encoder with no state from an earlier run.
// Failures use EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
// value. The frames argument must not exceed kFrames, as it indexes the shared clip directly.
encoded encode(const std::function<std::unique_ptr<video_encoder>()>& make, int bitrate,
               compressor_settings settings = {}, int frames = kFrames) {
  encoded e;
  auto encoder = make();
  encoder_config config;
  config.width = kWidth;
  config.height = kHeight;
  config.bitrate = bitrate;
  config.settings = settings;
  EXPECT_TRUE(encoder->open(config));
  const int stride = kWidth * 3;
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> out;
    bool key = false;
    EXPECT_TRUE(encoder->encode(noise_frames()[i].data(), stride, out, key));
    // The size must be read before the next line moves the buffer away.
    e.bytes += out.size();
    e.frames.push_back(std::move(out));
    e.keys.push_back(key);
  }
  encoder->close();
  return e;
}

// Decodes every frame with libavcodec; returns how many came out at the right size.
int decode_count(AVCodecID id, const encoded& e) { return count_decoded_pictures(id, e.frames, kWidth, kHeight); }

struct codec_row {
  const char* name;
  std::function<std::unique_ptr<video_encoder>()> make;
  AVCodecID decoder;
  int target;  // bits per second the noise clip can sensibly be squeezed to
};

// Row order matters: the studio-range test picks its encoders by index, 0 to 2.
std::vector<codec_row> codecs() {
  return {
      {"xvid", [] { return make_xvid_encoder(); }, AV_CODEC_ID_MPEG4, 600000},
      {"mpeg4", [] { return make_ffmpeg_encoder("mpeg4"); }, AV_CODEC_ID_MPEG4, 600000},
      {"mjpeg", [] { return make_ffmpeg_encoder("mjpeg"); }, AV_CODEC_ID_MJPEG, 4000000},
  };
}

}  // namespace

TEST(VideoEncoder, SettingsRoundTripAndRefuseForeignBytes) {
  compressor_settings s;
  s.key_interval = 12;
  s.quality = 2;
  s.quantizer = 7;
  s.several_cores = false;
  s.adaptive_quant = true;
  const std::vector<uint8_t> bytes = pack_settings(s);
  ASSERT_EQ(bytes.size(), kCompressorStateSize);
  compressor_settings back;
  ASSERT_TRUE(unpack_settings(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back, s);
  // Passed to every call that must be refused and compared with the defaults afterwards, so a
  // refusal that writes part of its result is caught too.
  compressor_settings untouched;
  std::vector<uint8_t> bad = bytes;
  bad[0] ^= 1;
  EXPECT_FALSE(unpack_settings(bad.data(), bad.size(), untouched));
  EXPECT_FALSE(unpack_settings(bytes.data(), bytes.size() - 1, untouched));
  bad = bytes;
  bad[12] = 9;  // quality beyond 6
  EXPECT_FALSE(unpack_settings(bad.data(), bad.size(), untouched));
  bad = bytes;
  bad[24] = 2;  // a flag that is neither 0 nor 1
  EXPECT_FALSE(unpack_settings(bad.data(), bad.size(), untouched));
  EXPECT_EQ(untouched, compressor_settings{});

  // A state stored by the earlier version (three fields) still loads; the
  // newer settings take their defaults.
  std::vector<uint8_t> old_state(bytes.begin(), bytes.begin() + kCompressorStateSizeV1);
  // Byte 4 alone turns the shortened state into a version 1 state; the same bytes without this
  // change are refused at the end of the test.
  old_state[4] = 1;
  compressor_settings loaded;
  // Set opposite to the expected default, so the load has to reset the field and not merely leave
  // it alone.
  loaded.adaptive_quant = true;
  ASSERT_TRUE(unpack_settings(old_state.data(), old_state.size(), loaded));
  EXPECT_EQ(loaded.key_interval, 12u);
  EXPECT_EQ(loaded.quality, 2u);
  EXPECT_EQ(loaded.quantizer, 7u);
  EXPECT_TRUE(loaded.several_cores);
  EXPECT_FALSE(loaded.adaptive_quant);
  // A version 2 state cut to the old length is not one.
  EXPECT_FALSE(unpack_settings(bytes.data(), kCompressorStateSizeV1, untouched));
}

TEST(VideoEncoder, EveryCompressorHitsItsBitrateAndHalvesWithIt) {
  for (const codec_row& row : codecs()) {
    SCOPED_TRACE(row.name);
    const encoded full = encode(row.make, row.target);
    const encoded half = encode(row.make, row.target / 2);
    // Bytes to bits per second: a 600000 target over 10 seconds is 750000 bytes. The check below
    // accepts 450000 to 750000 bit/s.
    const double full_rate = static_cast<double>(full.bytes) * 8 / 10.0;
    const double half_rate = static_cast<double>(half.bytes) * 8 / 10.0;
    std::printf("%s: %.0f bit/s for %d, %.0f for %d\n", row.name, full_rate, row.target, half_rate, row.target / 2);
    EXPECT_NEAR(full_rate, row.target, row.target * 0.25);
    EXPECT_NEAR(half_rate / full_rate, 0.5, 0.15);
    EXPECT_EQ(decode_count(row.decoder, full), kFrames);
    EXPECT_TRUE(full.keys[0]);
    for (const auto& f : full.frames) EXPECT_FALSE(f.empty());
  }
}

TEST(VideoEncoder, SettingsChangeWhatIsEncoded) {
  for (const codec_row& row : codecs()) {
    SCOPED_TRACE(row.name);
    compressor_settings keys_often;
    keys_often.key_interval = 10;
    const encoded often = encode(row.make, row.target, keys_often, 50);
    int gap = 0, longest = 0;
    // A key frame counts as 1, so the value is the length of the run including its key. With keys
    // at frames 0 and 10 it reaches 10 at frame 9 and falls back to 1; a key delayed to frame 11
    // would give 11 and fail.
    for (bool key : often.keys) longest = std::max(longest, gap = key ? 1 : gap + 1);
    EXPECT_LE(longest, 10);

    compressor_settings fine, coarse;
    fine.quantizer = 2;
    coarse.quantizer = 20;
    // The two runs differ only in the quantizer, and both pass a bitrate of 0, so the size gap can
    // come from nothing else.
    const encoded a = encode(row.make, 0, fine, 20), b = encode(row.make, 0, coarse, 20);
    EXPECT_GT(a.bytes, b.bytes * 2);

    compressor_settings fast;
    fast.quality = 0;
    const encoded c = encode(row.make, 0, fast, 20), d = encode(row.make, 0, {}, 20);
    EXPECT_TRUE(c.frames != d.frames);
  }
}

// The compressor converts XviD's pictures itself, off the encoder's thread:
// the bytes must be the library's own, for every size a device can ask for
// (widths that are no multiple of 16 or 4, rows padded to four bytes).
TEST(XvidInput, ConversionMakesTheLibrarysOwnPicture) {
  ASSERT_TRUE(xvid_conversion_matches());
  struct size_row {
    int width, height;
  };
  const size_row sizes[] = {{16, 16}, {400, 320}, {480, 270}, {318, 212}, {162, 98}, {1920, 1080}};
  std::mt19937 random(7);
  for (const size_row& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // Rounds a row up to four bytes: width 318 gives 954 bytes of pixels and a stride of 956. The
    // random fill covers the padding as well.
    const int stride = (size.width * 3 + 3) & ~3;
    std::vector<uint8_t> dib(static_cast<size_t>(stride) * size.height);
    for (uint8_t& b : dib) b = static_cast<uint8_t>(random());
    // Blocks of black and of white, the ends of every formula's range.
    for (int x = 0; x < 12; ++x) {
      const uint8_t v = x < 6 ? 0 : 255;
      // Both of the first two rows get the same value, and the colour changes at an even column,
      // so each 2x2 block that shares a chroma sample is purely black or purely white.
      for (int c = 0; c < 3; ++c) dib[x * 3 + c] = dib[stride + x * 3 + c] = v;
    }
    // The filler makes bytes the conversion fails to write show up as differences.
    std::vector<uint8_t> theirs, ours(i420_size(size.width, size.height), 0xCD);
    ASSERT_TRUE(xvid_library_conversion(dib.data(), stride, size.width, size.height, theirs));
    bgr_to_i420(dib.data(), stride, size.width, size.height, ours.data());
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(theirs == ours);
  }
}

TEST(XvidInput, StagedPicturesEncodeToTheBytesOfTheirDibs) {
  encoder_config config;
  config.width = kWidth;
  config.height = kHeight;
  config.bitrate = 144000;
  auto direct = make_xvid_encoder(), staged = make_xvid_encoder();
  ASSERT_TRUE(direct->open(config));
  ASSERT_TRUE(staged->open(config));
  const int stride = kWidth * 3;
  EXPECT_EQ(staged->staged_size(stride, kHeight), i420_size(kWidth, kHeight));
  std::vector<uint8_t> picture(staged->staged_size(stride, kHeight));
  // Later frames depend on earlier ones, so both encoders must receive the same sequence. The
  // single picture buffer is reused, which means each staged picture is encoded before the next
  // overwrites it.
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> a, b;
    bool key_a = false, key_b = false;
    ASSERT_TRUE(direct->encode(noise_frames()[i].data(), stride, a, key_a));
    staged->stage(noise_frames()[i].data(), stride, kHeight, picture.data());
    ASSERT_TRUE(staged->encode_staged(picture.data(), stride, b, key_b));
    ASSERT_EQ(a, b) << "frame " << i;
    EXPECT_EQ(key_a, key_b);
  }
}

namespace {

// The luma of the first decoded picture's top-left sample (-1 when none decodes).
int first_luma(AVCodecID id, const std::vector<uint8_t>& frame) {
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  // Stays at -1 on any failure, far outside the tolerance of the caller's check.
  int luma = -1;
  if (c && avcodec_open2(c, codec, nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    packet->data = const_cast<uint8_t*>(frame.data());
    packet->size = static_cast<int>(frame.size());
    // The null packet marks the end of input, so a decoder that delays its output hands over the
    // single picture.
    if (avcodec_send_packet(c, packet) == 0 && avcodec_send_packet(c, nullptr) >= 0 &&
        avcodec_receive_frame(c, picture) == 0)
      luma = picture->data[0][0];
    // The bytes belong to the caller's vector; the packet only borrowed them.
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&picture);
    av_packet_free(&packet);
  }
  avcodec_free_context(&c);
  return luma;
}

}  // namespace

TEST(VideoEncoder, EveryCompressorTakesStudioRangeI420) {
  // A flat studio-range grey: the MPEG-4 encoders keep its code, Motion
  // JPEG widens it to full range.
  const struct {
    int row;
    // Widening maps 16..235 to 0..255: (126 - 16) * 255 / 219 is about 128.
    int expected;
  } rows[] = {{0, 126}, {1, 126}, {2, 128}};
  std::vector<uint8_t> picture(i420_size(kWidth, kHeight), 128);
  // Only the luma plane, the first width * height bytes, becomes 126; the chroma planes keep 128,
  // which is neutral.
  std::fill(picture.begin(), picture.begin() + kWidth * kHeight, uint8_t(126));
  for (const auto& r : rows) {
    const codec_row row = codecs()[static_cast<size_t>(r.row)];
    SCOPED_TRACE(row.name);
    auto encoder = row.make();
    encoder_config config;
    config.width = kWidth;
    config.height = kHeight;
    config.bitrate = row.target;
    config.i420_input = true;
    ASSERT_TRUE(encoder->open(config));
    std::vector<uint8_t> out;
    bool key = false;
    // With I420 input the stride is that of the luma plane, one byte per pixel, not three.
    ASSERT_TRUE(encoder->encode(picture.data(), kWidth, out, key));
    EXPECT_TRUE(key);
    EXPECT_NEAR(first_luma(row.decoder, out), r.expected, 2);
    encoder->close();
  }
}

TEST(XvidInput, ThePerturbByteComesBackAsTheEnvironmentSetIt) {
  // Numbers follow C notation, so 0x2a is 42 and 017 is octal 15. A tunable must match by its
  // whole name, the last of several wins, and one out of range falls back to the plain variable,
  // as 999 does to 7.
  const struct {
    const char *perturb, *tunables;
    int expected;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"165", nullptr, 165},
      {"0x2a", nullptr, 42},
      {"017", nullptr, 15},
      {"300", nullptr, 0},  // out of range: not taken
      {"-1", nullptr, 0},
      {"", nullptr, 0},
      {"7", "glibc.malloc.check=3:glibc.malloc.perturb=99", 99},  // the tunable wins
      {"7", "glibc.malloc.perturb=1:glibc.malloc.perturb=2", 2},
      {"7", "glibc.malloc.perturb=999", 7},
      {nullptr, "glibc.malloc.perturbx=5:xglibc.malloc.perturb=6", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(malloc_perturb_at_start(c.perturb, c.tunables), c.expected)
        << (c.perturb ? c.perturb : "(unset)") << " / " << (c.tunables ? c.tunables : "(unset)");
}
