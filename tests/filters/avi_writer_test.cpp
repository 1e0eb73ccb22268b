/*
 * Drives the AVI writer with hand-made video and audio samples and checks the resulting file byte
 * by byte. The fixture connects push sources to the writer, the tests push samples and end the
 * streams, and the file is then read back and its chunks walked. The checks cover the header
 * fields and indexes, empty frames for long pictures, the interleaving of audio with video, the
 * time limits, the ways a file gets finished, and failing writes. One case reads the file through
 * libavformat, and another runs the writer inside a real filter graph. A file is complete only
 * after each connected stream has ended, or after the writer was stopped and then finished or
 * released.
 */
#include "filters/avi_writer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "filters/avi_layout.h"
#include "platform/dshow/registration.h"
#include "platform/win/errors.h"
#include "platform/win/messages.h"
#include "tests/filters/pin_harness.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace {

using namespace avi_layout;
using harness::push_source;
namespace fs = std::filesystem;

constexpr REFERENCE_TIME ms = 10000;  // 100-ns units per millisecond
// The frame size matters only to the header: the pushed frames are filler of a few bytes up to
// about a thousand, never real pictures.
constexpr LONG width = 176, height = 144;
const DWORD xvid = MAKEFOURCC('X', 'V', 'I', 'D');

// Reads little-endian values. at() throws beyond the end, so a truncated file fails the test
// instead of reading stray memory.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to unsigned before the shift; as an int, a byte of 0x80 or more
  // shifted by 24 would not fit.
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint64_t u64(const std::vector<uint8_t>& b, size_t at) {
  return u32(b, at) | (static_cast<uint64_t>(u32(b, at + 4)) << 32);
}
// A four-character code is compared as a number: its first character sits in the lowest byte, as
// MAKEFOURCC builds it.
uint32_t code(const std::vector<uint8_t>& b, size_t at) { return u32(b, at); }

// One chunk as found in the file. The size is the one stored in its header, so it leaves out both
// the 8 header bytes and a pad byte.
struct chunk_info {
  uint32_t fourcc;
  uint32_t data;  // offset of the first data byte
  uint32_t size;
};

// The chunks inside "movi", in file order.
std::vector<chunk_info> movi_chunks(const std::vector<uint8_t>& b, uint32_t movi_offset) {
  std::vector<chunk_info> chunks;
  EXPECT_EQ(code(b, movi_offset), fourcc_list);
  EXPECT_EQ(code(b, movi_offset + 8), fourcc_movi);
  // The list size counts from the byte after the size field, hence the 8. With the list at 312,
  // the "movi" code is at 320, the first chunk header at 324 and its data at 332.
  const uint32_t end = movi_offset + 8 + u32(b, movi_offset + 4);
  uint32_t at = movi_offset + 12;
  while (at + 8 <= end) {
    chunk_info c{code(b, at), at + 8, u32(b, at + 4)};
    chunks.push_back(c);
    // Chunks start at even offsets, so an odd size is followed by one pad byte that the size does
    // not count: 1001 bytes take up 1002.
    at = c.data + c.size + (c.size & 1);
  }
  EXPECT_EQ(at, end) << "movi ends after its last chunk";
  return chunks;
}

// One filled frame: every byte is the frame's number, so order shows.
std::vector<uint8_t> frame_bytes(size_t n, int number) { return std::vector<uint8_t>(n, static_cast<uint8_t>(number)); }

// Holds one writer with its sources in an event-recording graph. The usual course is make(), some
// frame() and audio() calls, then finish(). A test that needs several files calls release() before
// the next make().
class AviWriterTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT. Where the test has already released everything, the cleared
  // pointers make this do nothing.
  void TearDown() override { release(); }

  // Creates the writer and connects a video source, and an audio source of
  // `audio_kbps` (0: no audio pin connected).
  void make(float frame_rate, LONG limit_ms, DWORD audio_kbps = 0, const CMediaType* video = nullptr) {
    // A rate of zero or less becomes an empty C_frame_rate, the case of no known rate. The
    // parameter may share its name with the namespace, because lookup before :: ignores variables.
    make(frame_rate > 0 ? frame_rate::from_float(frame_rate) : C_frame_rate{}, limit_ms, audio_kbps, video);
  }
  void make(C_frame_rate frame_rate, LONG limit_ms, DWORD audio_kbps = 0, const CMediaType* video = nullptr) {
    // The file is named after the running test, so a second make() in one test writes over the
    // first file. Its contents have to be read before that.
    path_ = fixture_scratch_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".avi";
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(C_avi_writer::create(path_.c_str(), frame_rate, limit_ms, &filter), S_OK);
    writer_ = static_cast<C_avi_writer*>(filter);
    ASSERT_EQ(graph_.AddFilter(writer_, u"AVI Writer"), S_OK);
    video_type_ = video ? *video : harness::video_type(width, height, xvid);
    // The source starts with one reference, which the fixture owns and release() gives back.
    video_ = new push_source(video_type_, 200000);
    ASSERT_EQ(video_->pin()->Connect(writer_->video_pin(), &video_type_), S_OK);
    if (audio_kbps) {
      audio_type_ = harness::mp3_type(22050, 1, audio_kbps);
      audio_ = new push_source(audio_type_, 200000);
      ASSERT_EQ(audio_->pin()->Connect(writer_->audio_pin(), &audio_type_), S_OK);
    }
    // The writer runs before the sources become active, so it is ready for their first sample.
    ASSERT_EQ(writer_->Run(0), S_OK);
    ASSERT_EQ(video_->Pause(), S_OK);
    if (audio_) {
      ASSERT_EQ(audio_->Pause(), S_OK);
    }
  }

  // The times are given in milliseconds and multiplied in 64 bits, since ms is a REFERENCE_TIME.
  // The number fills the frame's bytes, so only its low 8 bits show in the file.
  HRESULT frame(int number, size_t size, LONG start_ms, LONG stop_ms, bool key = true) {
    return video_->push(frame_bytes(size, number), start_ms * ms, stop_ms * ms, key);
  }
  // Each audio sample carries the times 0 and 0. The writer therefore has to place audio by the
  // bytes received so far, which the interleaving and limit tests rely on.
  HRESULT audio(size_t size, uint8_t fill = 0xA5) { return audio_->push(std::vector<uint8_t>(size, fill), 0, 0); }

  // Ends both streams (the audio one first) and returns the file.
  std::vector<uint8_t> finish() {
    // This uses EXPECT because ASSERT cannot return from a function that has a result.
    if (audio_) {
      EXPECT_EQ(audio_->end_of_stream(), S_OK);
    }
    EXPECT_EQ(video_->end_of_stream(), S_OK);
    // The file is read while the writer still exists, so it must be complete on disk as soon as
    // the last stream has ended.
    return read_file_bytes<std::vector<uint8_t>>(path_);
  }

  // Takes the set-up down in order: sources stop before the writer, pins disconnect after that,
  // and the references go last. It may be called repeatedly, and path_ survives it so that the
  // file can still be read.
  void release() {
    if (video_) video_->Stop();
    if (audio_) audio_->Stop();
    if (writer_) writer_->Stop();
    if (video_) video_->pin()->Disconnect();
    if (audio_) audio_->pin()->Disconnect();
    if (writer_) {
      writer_->video_pin()->Disconnect();
      writer_->audio_pin()->Disconnect();
      graph_.RemoveFilter(writer_);
      writer_->Release();
    }
    if (video_) video_->Release();
    if (audio_) audio_->Release();
    // Cleared so that a later release() skips them, and so that a make() without audio does not
    // find the old audio source.
    writer_ = nullptr;
    video_ = audio_ = nullptr;
  }

  std::string path_;
  harness::event_graph graph_;
  // Plain pointers that each own one reference; only release() gives it back.
  C_avi_writer* writer_ = nullptr;
  push_source* video_ = nullptr;
  push_source* audio_ = nullptr;
  // Kept after the connection because the layout tests compare the format blocks in the file with
  // these bytes.
  CMediaType video_type_, audio_type_;
};

// ---- Layout --------------------------------------------------------------------

TEST_F(AviWriterTest, VideoOnlyLayoutFieldByField) {
  make(25, 100000);
  ASSERT_EQ(frame(1, 1000, 0, 40, true), S_OK);
  ASSERT_EQ(frame(2, 1001, 40, 120, false), S_OK);  // two frame periods: one empty frame follows
  const auto b = finish();

  // RIFF and hdrl.
  EXPECT_EQ(code(b, 0), fourcc_riff);
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(code(b, 8), fourcc_avi);
  EXPECT_EQ(code(b, 12), fourcc_list);
  // The header lists are laid end to end. The video strl at 88 has 216 bytes after its size field,
  // so it ends at 312, where "movi" begins when there is no audio.
  EXPECT_EQ(u32(b, 16), hdrl_size_video_only);
  EXPECT_EQ(code(b, 20), fourcc_hdrl);
  // avih.
  EXPECT_EQ(code(b, 24), fourcc_avih);
  EXPECT_EQ(u32(b, 28), 56u);
  const struct {
    uint32_t offset, value;
    const char* field;
  } avih_fields[] = {
      {32, 40000, "microseconds per frame"},
      {36, width * height * 60, "max bytes per second"},
      {40, 1, "padding granularity"},
      {44, 0x800, "flags"},
      {48, 3, "total frames"},
      {52, 0, "initial frames"},
      {56, 1, "streams"},
      {60, 1001, "suggested buffer"},
      {64, width, "width"},
      {68, height, "height"},
      {72, 0, "reserved"},
      {76, 0, "reserved"},
      {80, 0, "reserved"},
      {84, 0, "reserved"},
  };
  // The time per frame is 40000 microseconds at 25 fps. The total of 3 frames includes the empty
  // one, and the suggested buffer of 1001 is the largest frame.
  for (const auto& f : avih_fields) EXPECT_EQ(u32(b, f.offset), f.value) << f.field;
  // Video strl.
  EXPECT_EQ(code(b, 88), fourcc_list);
  EXPECT_EQ(u32(b, 92), 216u);
  EXPECT_EQ(code(b, 96), fourcc_strl);
  EXPECT_EQ(code(b, 100), fourcc_strh);
  EXPECT_EQ(u32(b, 104), 56u);
  const struct {
    uint32_t offset, value;
    const char* field;
  } strh_fields[] = {
      {108, fourcc_vids, "type"}, {112, xvid, "handler"},   {116, 0, "flags"},       {120, 0, "priority"},
      {124, 0, "initial"},        {128, 400000, "scale"},   {132, 10000000, "rate"}, {136, 0, "start"},
      {140, 3, "length"},         {144, 1001, "suggested"}, {148, 0, "quality"},     {152, 0, "sample size"},
      {156, 0, "frame"},          {160, 0, "frame"},
  };
  // Rate over scale gives the frame rate: 10000000 / 400000 = 25. The length counts frames, again
  // with the empty one.
  for (const auto& f : strh_fields) EXPECT_EQ(u32(b, f.offset), f.value) << f.field;
  EXPECT_EQ(code(b, 164), fourcc_strf);
  EXPECT_EQ(u32(b, 168), 44u);
  // In a VIDEOINFOHEADER the bitmap header comes after 48 bytes: two rectangles, two rates and the
  // frame time.
  EXPECT_EQ(std::memcmp(b.data() + 172, video_type_.pbFormat + 48, 40), 0) << "the BITMAPINFOHEADER unchanged";
  // The strf chunk is 44 bytes, four more than the bitmap header, and those four are zero.
  EXPECT_EQ(u32(b, 212), 0u);
  // Video super index.
  EXPECT_EQ(code(b, 216), fourcc_indx);
  // 40 bytes are 24 of index header and one 16-byte entry, which ends the chunk at 264.
  EXPECT_EQ(u32(b, 220), 40u);
  EXPECT_EQ(u16(b, 224), 4);
  EXPECT_EQ(b[226], 0);
  EXPECT_EQ(b[227], 0);
  // One entry is in use, since the whole stream is covered by a single standard index.
  EXPECT_EQ(u32(b, 228), 1u);
  EXPECT_EQ(code(b, 232), fourcc_video_index_id);
  EXPECT_EQ(u32(b, 236) | u32(b, 240) | u32(b, 244), 0u);
  // Writer text.
  EXPECT_EQ(code(b, 264), fourcc_junk);
  EXPECT_EQ(u32(b, 268), 40u);
  // The string ends at the first zero byte. The text is 32 characters long, so the loop below
  // checks the last 8 bytes of the chunk.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 272)), "Cinnabrook converter - Dunmarrow");
  for (int i = 272 + 32; i < 312; ++i) EXPECT_EQ(b[i], 0) << "JUNK byte " << i;

  // movi at 312: the key frame, the non-key frame with its pad byte, the empty frame.
  const auto chunks = movi_chunks(b, movi_offset_video_only);
  // Two pushed frames give three data chunks, and the standard index comes fourth.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].fourcc, fourcc_video_data);
  EXPECT_EQ(chunks[0].data, 332u);
  EXPECT_EQ(chunks[0].size, 1000u);
  // Worked through: 332 + 1000 + 8 = 1340 for the second frame; its 1001 bytes and the pad byte
  // end at 2342, so the empty frame's data offset is 2350.
  EXPECT_EQ(chunks[1].data, chunks[0].data + 1000 + 8);
  EXPECT_EQ(chunks[1].size, 1001u);
  EXPECT_EQ(b[chunks[1].data + 1001], 0) << "pad byte";
  EXPECT_EQ(chunks[2].data, chunks[1].data + 1001 + 1 + 8);
  EXPECT_EQ(chunks[2].size, 0u);
  EXPECT_EQ(chunks[1].data + 1001 + 1 + 8 + 8, chunks[2].data + 8);

  // ix00 and the super index entry that points at it.
  const chunk_info& ix = chunks[3];
  EXPECT_EQ(ix.fourcc, fourcc_video_std_index);
  // The index has a 24-byte header and then 8 bytes per frame: an offset and a size.
  EXPECT_EQ(ix.size, 24u + 3 * 8);
  EXPECT_EQ(u16(b, ix.data), 2);
  EXPECT_EQ(b[ix.data + 2], 0);
  EXPECT_EQ(b[ix.data + 3], 1);
  EXPECT_EQ(u32(b, ix.data + 4), 3u);
  EXPECT_EQ(code(b, ix.data + 8), fourcc_video_index_id);
  // The base offset is zero, so the entry offsets count from the start of the file.
  EXPECT_EQ(u64(b, ix.data + 12), 0u);
  EXPECT_EQ(u32(b, ix.data + 20), 0u);
  // Each entry points at the data, past the chunk header. The top bit of the size marks a frame
  // that is not a key frame, and the empty frame carries it as well.
  const uint32_t expected[3][2] = {
      {chunks[0].data, 1000}, {chunks[1].data, 1001 | 0x80000000u}, {chunks[2].data, 0x80000000u}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(u32(b, ix.data + 24 + 8 * i), expected[i][0]) << "entry " << i;
    EXPECT_EQ(u32(b, ix.data + 28 + 8 * i), expected[i][1]) << "entry " << i;
  }
  // Unlike the frame entries, the super index points at the chunk header, 8 bytes before the index
  // data.
  EXPECT_EQ(u64(b, 248), ix.data - 8u);
  // This size includes that header: 8 + 24 + 3 * 8 = 56 bytes.
  EXPECT_EQ(u32(b, 256), 32u + 8 * 3);
  EXPECT_EQ(u32(b, 260), 3u);
  EXPECT_EQ(ix.data + ix.size, b.size()) << "nothing after the index";
}

TEST_F(AviWriterTest, AudioStreamLayoutFieldByField) {
  make(25, 100000, 128);  // A = 16000 bytes
  ASSERT_EQ(frame(1, 100, 0, 40), S_OK);
  // 128 kbit/s is 16000 bytes per second, so the first sample fills a one-second chunk exactly and
  // the 3001 bytes wait for the end of the stream.
  ASSERT_EQ(audio(16000), S_OK);
  ASSERT_EQ(audio(3001), S_OK);  // a shorter, odd last chunk
  const auto b = finish();

  EXPECT_EQ(u32(b, 16), hdrl_size_with_audio);
  EXPECT_EQ(u32(b, 56), 2u) << "streams";
  EXPECT_EQ(code(b, 312), fourcc_list);
  // The audio strl begins at 312 and ends at 320 + 164 = 484, where "movi" begins in a file with
  // audio.
  EXPECT_EQ(u32(b, 316), 164u);
  EXPECT_EQ(code(b, 320), fourcc_strl);
  EXPECT_EQ(code(b, 324), fourcc_strh);
  const struct {
    uint32_t offset, value;
    const char* field;
  } strh_fields[] = {
      {332, fourcc_auds, "type"}, {336, 0, "handler"},       {340, 0, "flags"},    {344, 0, "priority"},
      {348, 0, "initial"},        {352, 1, "scale"},         {356, 16000, "rate"}, {360, 0, "start"},
      {364, 19001, "length"},     {368, 16008, "suggested"}, {372, 0, "quality"},  {376, 1, "sample size"},
      {380, 0, "frame"},          {384, 0, "frame"},
  };
  // Audio is counted in bytes: with a scale of 1 and a sample size of 1, the rate is bytes per
  // second and the length is 16000 + 3001. The suggested buffer is 8 more than the largest chunk.
  for (const auto& f : strh_fields) EXPECT_EQ(u32(b, f.offset), f.value) << f.field;
  EXPECT_EQ(code(b, 388), fourcc_strf);
  EXPECT_EQ(u32(b, 392), 40u);
  EXPECT_EQ(std::memcmp(b.data() + 396, audio_type_.pbFormat, 40), 0) << "the MPEG1WAVEFORMAT unchanged";
  EXPECT_EQ(code(b, 436), fourcc_indx);
  EXPECT_EQ(u16(b, 444), 4);
  EXPECT_EQ(u32(b, 448), 1u);
  EXPECT_EQ(code(b, 452), fourcc_audio_index_id);

  const auto chunks = movi_chunks(b, movi_offset_with_audio);
  ASSERT_EQ(chunks.size(), 5u);  // 00dc, 01wb, 01wb, ix00, ix01
  // 484 plus 12 bytes of list header and 8 of chunk header. The frame at 0 ms comes first because
  // the first audio chunk belongs at 500 ms.
  EXPECT_EQ(chunks[0].data, 504u);
  EXPECT_EQ(chunks[1].fourcc, fourcc_audio_data);
  EXPECT_EQ(chunks[1].size, 16000u);
  // The stored size stays odd; the pad byte after it shows only in the offset of the next chunk.
  EXPECT_EQ(chunks[2].size, 3001u);
  EXPECT_EQ(chunks[3].fourcc, fourcc_video_std_index);
  const chunk_info& ix = chunks[4];
  EXPECT_EQ(ix.fourcc, fourcc_audio_std_index);
  EXPECT_EQ(u32(b, ix.data + 4), 2u);
  EXPECT_EQ(code(b, ix.data + 8), fourcc_audio_index_id);
  EXPECT_EQ(u32(b, ix.data + 24), chunks[1].data);
  EXPECT_EQ(u32(b, ix.data + 28), 16000u);
  EXPECT_EQ(u32(b, ix.data + 32), chunks[2].data);
  EXPECT_EQ(u32(b, ix.data + 36), 3001u) << "audio entries never carry the key-frame bit";
  EXPECT_EQ(u64(b, 468), ix.data - 8u);
  EXPECT_EQ(u32(b, 476), 32u + 2 * 8);
  // The duration in the super index is in units of the stream: bytes for audio, where the video
  // one counts frames.
  EXPECT_EQ(u32(b, 480), 19001u);
  EXPECT_EQ(u64(b, 248), chunks[3].data - 8u);
}

TEST_F(AviWriterTest, VideoInfo2AndRgbHandler) {
  // The last argument asks for a format block with a VIDEOINFOHEADER2.
  CMediaType rgb = harness::video_type(64, 48, 0, true);
  rgb.SetSubtype(&MEDIASUBTYPE_RGB24);
  make(25, 1000, 0, &rgb);
  ASSERT_EQ(frame(1, 10, 0, 40), S_OK);
  const auto b = finish();
  // Uncompressed RGB has no codec code of its own to store, so the handler is fourcc_dib.
  EXPECT_EQ(u32(b, 112), fourcc_dib);
  EXPECT_EQ(u32(b, 64), 64u);
  EXPECT_EQ(u32(b, 68), 48u);
  // VIDEOINFOHEADER2 has 24 more bytes before the bitmap header than the older block, so it begins
  // at 72 rather than 48.
  EXPECT_EQ(std::memcmp(b.data() + 172, rgb.pbFormat + 72, 40), 0);
}

TEST_F(AviWriterTest, ZeroFrameRateTakesTheDurationFromAudioOrEightyMs) {
  {
    make(0, 100000);
    ASSERT_EQ(frame(1, 10, 0, 40), S_OK);
    ASSERT_EQ(frame(2, 10, 40, 500), S_OK);  // no empty frames without a rate
    const auto b = finish();
    // With neither a rate nor audio to go by, each frame counts as 80 ms, whatever times the
    // samples carried.
    EXPECT_EQ(u32(b, 32), 80000u);
    EXPECT_EQ(u32(b, 128), 800000u);
    EXPECT_EQ(u32(b, 48), 2u);
    // The first writer has to be gone before the second make(), which replaces the fixture's
    // pointers and uses the same path.
    release();
  }
  make(0, 100000, 128);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(frame(i, 10, i * 40, i * 40 + 40), S_OK);
  ASSERT_EQ(audio(24000), S_OK);  // 1500 ms of audio over 4 frames: 375 ms each
  const auto b = finish();
  EXPECT_EQ(u32(b, 128), 3750000u);
  EXPECT_EQ(u32(b, 32), 375000u);
}

TEST_F(AviWriterTest, TheTimeBaseIsTheFrameDurationRounded) {
  // Ten times whole microseconds (333330 at 30 fps) would make 30 fps 30.0003 fps.
  const struct {
    C_frame_rate rate;
    DWORD microseconds, scale;
  } cases[] = {{{30, 1}, 33333, 333333},       {{30000, 1001}, 33367, 333667}, {{25, 1}, 40000, 400000},
               {{24000, 1001}, 41708, 417083}, {{15, 1}, 66667, 666667},       {{60, 1}, 16667, 166667}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den));
    make(c.rate, 100000);
    // A picture lasting ten frames of the exact rate: nine empty frames follow.
    const int64_t ten = frame_rate::slot_time(10, c.rate);
    ASSERT_EQ(video_->push(frame_bytes(10, 1), 0, ten, true), S_OK);
    const auto b = finish();
    EXPECT_EQ(u32(b, 32), c.microseconds) << "microseconds per frame";
    EXPECT_EQ(u32(b, 128), c.scale) << "video scale";
    EXPECT_EQ(u32(b, 132), 10000000u) << "video rate";
    // The picture and its nine empty frames, so rounding the duration does not gain or lose a
    // frame over ten periods.
    EXPECT_EQ(u32(b, 48), 10u) << "frames";
    release();
  }
}

// ---- Empty frames and untimed samples -------------------------------------------------

TEST_F(AviWriterTest, LongSamplesAreFollowedByEmptyFrames) {
  // The duration is divided by the 40 ms period and rounded: 59 ms is 1.475 periods and stays one
  // frame, 60 ms is 1.5 and becomes two. A duration of zero still writes the picture itself.
  const struct {
    LONG duration_ms;
    size_t chunks;
  } cases[] = {{40, 1}, {59, 1}, {60, 2}, {120, 3}, {0, 1}};
  for (const auto& c : cases) {
    make(25, 100000);
    // The first frame starts at 1000 ms, yet no empty frames are written for the time before it.
    ASSERT_EQ(frame(7, 33, 1000, 1000 + c.duration_ms), S_OK);
    const auto b = finish();
    const auto chunks = movi_chunks(b, movi_offset_video_only);
    // The extra chunk is the standard index at the end of the list.
    ASSERT_EQ(chunks.size(), c.chunks + 1) << c.duration_ms << " ms";
    EXPECT_EQ(chunks[0].size, 33u);
    for (size_t i = 1; i < c.chunks; ++i) EXPECT_EQ(chunks[i].size, 0u) << c.duration_ms << " ms";
    release();
  }
}

TEST_F(AviWriterTest, BackwardTimesGiveNoEmptyFrames) {
  make(25, 100000);
  ASSERT_EQ(frame(1, 10, 1000, 500), S_OK);  // stop before start must not wrap the count
  const auto b = finish();
  EXPECT_EQ(u32(b, 48), 1u);
}

TEST_F(AviWriterTest, UntimedFramesFollowThePreviousOne) {
  make(25, 50);  // frames up to 50 + 40 ms are kept
  ASSERT_EQ(frame(1, 10, 0, 40), S_OK);
  for (int i = 0; i < 5; ++i) {
    push_source::sample_desc desc;
    const auto bytes = frame_bytes(10, 2 + i);
    // The description only points at the bytes, so the vector has to outlive the push.
    desc.data = bytes.data();
    desc.length = 10;
    desc.timed = false;
    // A dropped frame still returns S_OK, so the source cannot see the limit. Here the frames that
    // would fall at 120 ms and later are dropped, past the 90 ms allowed.
    ASSERT_EQ(video_->push(desc), S_OK);
  }
  const auto b = finish();
  EXPECT_EQ(u32(b, 48), 3u) << "frames at 0, 40 and 80 ms";
}

// ---- Interleaving ------------------------------------------------------------------

// Checks the rule: audio chunk k (slot 500 + 1000 k) lies after every frame
// before its slot and before every frame at or after it; frames keep their order.
void expect_interleaved(const std::vector<uint8_t>& b, const std::vector<chunk_info>& chunks,
                        const std::vector<LONG>& frame_times) {
  // Two passes check the two halves of the rule. Callers must push frame i with number i, give it
  // data and leave no gap long enough for empty frames, since the first byte of each frame is read
  // as its number.
  int audio = 0;
  size_t frames = 0;
  for (const auto& c : chunks) {
    if (c.fourcc == fourcc_audio_data) {
      ++audio;
    } else if (c.fourcc == fourcc_video_data) {
      ASSERT_LT(frames, frame_times.size());
      EXPECT_EQ(b[c.data], static_cast<uint8_t>(frames)) << "frames keep their order";
      // With no audio chunk seen yet the slot below works out as 500 - 1000 = -500, which holds
      // for each frame from time 0 on.
      const LONG t = frame_times[frames];
      // Every audio chunk written so far has a slot at or before t...
      EXPECT_LE(500 + 1000 * (audio - 1), t) << "frame " << frames;
      ++frames;
    }
  }
  EXPECT_EQ(frames, frame_times.size());
  // ...and no frame before a slot follows that slot's chunk.
  audio = 0;
  frames = 0;
  for (const auto& c : chunks) {
    if (c.fourcc == fourcc_audio_data) {
      // Frames not yet written when the chunk appears must not belong before it. At 25 fps the
      // first chunk, slot 500, may only be followed by frame 13, at 520 ms, and later ones.
      for (size_t f = frames; f < frame_times.size(); ++f)
        EXPECT_GE(frame_times[f], 500 + 1000 * audio) << "frame " << f << " after audio chunk " << audio;
      ++audio;
    } else if (c.fourcc == fourcc_video_data) {
      ++frames;
    }
  }
}

// Reduces the list to the order of the data chunks, leaving out the indexes at the end.
std::vector<uint32_t> sequence(const std::vector<chunk_info>& chunks) {
  std::vector<uint32_t> s;
  for (const auto& c : chunks)
    if (c.fourcc == fourcc_video_data || c.fourcc == fourcc_audio_data) s.push_back(c.fourcc);
  return s;
}

// Spells out an expected order from pairs of code and count, so {V, 13}, {A, 1} means thirteen
// frames and then one audio chunk.
std::vector<uint32_t> runs(std::initializer_list<std::pair<uint32_t, int>> parts) {
  std::vector<uint32_t> s;
  for (const auto& [fourcc, n] : parts) s.insert(s.end(), n, fourcc);
  return s;
}

TEST_F(AviWriterTest, VideoAheadOfAudioIsHeldUntilTheAudioChunk) {
  make(25, 100000, 128);
  std::vector<LONG> times;
  for (int i = 0; i < 50; ++i) {
    // All frames arrive before any audio, from the one thread that also pushes the audio. The
    // writer has to keep them and return, because a push that waited for audio would never end.
    ASSERT_EQ(frame(i, 20, i * 40, i * 40 + 40), S_OK);
    times.push_back(i * 40);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(audio(4000), S_OK);  // the first second fills up
  ASSERT_EQ(audio(2000), S_OK);                              // part of the next
  const auto b = finish();
  const auto chunks = movi_chunks(b, movi_offset_with_audio);
  const uint32_t V = fourcc_video_data, A = fourcc_audio_data;
  // Frames 0 to 12 lie before 500 ms, frames 13 to 37 before 1500 ms, and the last 12 after that.
  EXPECT_EQ(sequence(chunks), runs({{V, 13}, {A, 1}, {V, 25}, {A, 1}, {V, 12}}));
  expect_interleaved(b, chunks, times);
  EXPECT_EQ(chunks[13].size, 16000u);
  EXPECT_EQ(chunks[39].size, 2000u) << "the partly filled buffer is the last, shorter chunk";
}

TEST_F(AviWriterTest, AudioAheadOfVideoIsHeldInFullBuffers) {
  make(25, 100000, 128);
  // Three full seconds of audio arrive before any frame. The fill byte differs for each buffer, so
  // a swapped order would show.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(audio(16000, static_cast<uint8_t>(0xB0 + i)), S_OK);
  std::vector<LONG> times;
  for (int i = 0; i < 75; ++i) {
    ASSERT_EQ(frame(i, 20, i * 40, i * 40 + 40), S_OK);
    times.push_back(i * 40);
  }
  const auto b = finish();
  const auto chunks = movi_chunks(b, movi_offset_with_audio);
  const uint32_t V = fourcc_video_data, A = fourcc_audio_data;
  // The slots at 500, 1500 and 2500 ms divide the 75 frames into 13, 25, 25 and 12.
  EXPECT_EQ(sequence(chunks), runs({{V, 13}, {A, 1}, {V, 25}, {A, 1}, {V, 25}, {A, 1}, {V, 12}}));
  expect_interleaved(b, chunks, times);
  int k = 0;
  for (const auto& c : chunks)
    if (c.fourcc == A) {
      EXPECT_EQ(b[c.data], 0xB0 + k++) << "audio buffers keep their order";
    }
}

TEST_F(AviWriterTest, BothStreamsFromTheirOwnThreads) {
  make(25, 100000, 128);
  std::thread audio_thread([this] {
    // EXPECT is used in both loops so that a failure does not leave the function early: the thread
    // has to be joined before its object is destroyed.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(audio(2000), S_OK);
    EXPECT_EQ(audio_->end_of_stream(), S_OK);
  });
  std::vector<LONG> times;
  for (int i = 0; i < 125; ++i) {
    EXPECT_EQ(frame(i, 30, i * 40, i * 40 + 40), S_OK);
    times.push_back(i * 40);
  }
  audio_thread.join();
  EXPECT_EQ(video_->end_of_stream(), S_OK);
  const auto b = read_file_bytes<std::vector<uint8_t>>(path_);
  const auto chunks = movi_chunks(b, movi_offset_with_audio);
  expect_interleaved(b, chunks, times);
  // 40 samples of 2000 bytes are five seconds of audio, matching the 125 frames. How the threads
  // take turns is left open, so only the order rule is checked and not an exact sequence.
  EXPECT_EQ(u32(b, 364), 80000u);
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1);
}

// ---- Time limit ----------------------------------------------------------------------

TEST_F(AviWriterTest, TimeLimitOnVideoAllowsOneFramePeriod) {
  make(25, 1000);
  // The limit of 1000 ms plus one period of 40 ms keeps frames 0 to 26, since 26 * 40 = 1040. The
  // later ones are accepted with S_OK and dropped.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(frame(i, 10, i * 40, i * 40 + 40), S_OK);
  const auto b = finish();
  EXPECT_EQ(u32(b, 48), 27u) << "frames at 0 .. 1040 ms";
}

TEST_F(AviWriterTest, TimeLimitOnAudioCutsTheSampleThatRunsOver) {
  // Audio gets 500 ms beyond the limit, so the bound is 10500 ms. In these numbers the amount cut
  // from a sample equals the overrun accepted before it: 100 ms is 1600 bytes, and 4000 - 1600
  // leaves 2400. With 250 ms over, all 4000 bytes go.
  make(25, 10000, 128);  // 16000 bytes per second
  ASSERT_EQ(frame(0, 10, 0, 40), S_OK);
  for (int i = 0; i < 42; ++i) ASSERT_EQ(audio(4000), S_OK);  // 10500 ms
  ASSERT_EQ(audio(1600), S_OK);                               // crosses 10500 ms: accepted whole, 10600 ms
  ASSERT_EQ(audio(4000), S_OK);                               // 100 ms too many: keeps 2400 bytes
  ASSERT_EQ(audio(4000), S_OK);                               // 10750 ms accepted: dropped
  const auto b = finish();
  EXPECT_EQ(u32(b, 364), 168000u + 1600 + 2400);
  EXPECT_EQ(u32(b, 480), 172000u);
  uint32_t indexed = 0;
  for (const auto& c : movi_chunks(b, movi_offset_with_audio))
    if (c.fourcc == fourcc_audio_data) indexed += c.size;
  // The stream header, the super index and the chunks themselves must agree on the shortened
  // length.
  EXPECT_EQ(indexed, 172000u);
}

// ---- End of stream and lifetime ---------------------------------------------------------

TEST_F(AviWriterTest, OnlyTheLastEndOfStreamFinishesAndCompletes) {
  make(25, 100000, 128);
  ASSERT_EQ(frame(0, 10, 0, 40), S_OK);
  ASSERT_EQ(audio(100), S_OK);
  ASSERT_EQ(audio_->end_of_stream(), S_OK);
  // The RIFF size is still zero: the header is written early and its sizes are filled in when the
  // file is finished.
  EXPECT_EQ(u32(read_file_bytes<std::vector<uint8_t>>(path_), 4), 0u) << "not finished by the audio alone";
  EXPECT_EQ(graph_.count(EC_COMPLETE), 0);
  ASSERT_EQ(video_->end_of_stream(), S_OK);
  const auto b = read_file_bytes<std::vector<uint8_t>>(path_);
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1);
  // A repeated end of stream is accepted but must not signal completion again.
  ASSERT_EQ(video_->end_of_stream(), S_OK);
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1) << "one completion for the graph";
  EXPECT_EQ(frame(1, 10, 40, 80), S_OK) << "samples after the file closed are dropped";
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path_), b);
}

TEST_F(AviWriterTest, EndOfStreamBeforeTheHeaderStillCounts) {
  make(25, 100000, 128);
  ASSERT_EQ(audio_->end_of_stream(), S_OK);
  // The header waits for the first sample, so an end of stream alone writes nothing.
  EXPECT_TRUE(read_file_bytes<std::vector<uint8_t>>(path_).empty());
  ASSERT_EQ(frame(0, 10, 0, 40), S_OK) << "the video still to come is written";
  EXPECT_EQ(graph_.count(EC_COMPLETE), 0);
  ASSERT_EQ(video_->end_of_stream(), S_OK);
  // The audio that ended first is not waited for again: one completion,
  // and the file is finished.
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1);
  const auto b = read_file_bytes<std::vector<uint8_t>>(path_);
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  ASSERT_EQ(audio_->end_of_stream(), S_OK);
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1);
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path_), b);
}

TEST_F(AviWriterTest, BothStreamsEndingBeforeAnySampleLeaveAnEmptyFile) {
  make(25, 100000, 128);
  ASSERT_EQ(video_->end_of_stream(), S_OK);
  ASSERT_EQ(audio_->end_of_stream(), S_OK);
  EXPECT_EQ(graph_.count(EC_COMPLETE), 1);
  // The file is already closed, so a late frame must not start it after all; it is dropped, and
  // the file stays empty.
  EXPECT_EQ(frame(0, 10, 0, 40), S_OK);
  EXPECT_TRUE(read_file_bytes<std::vector<uint8_t>>(path_).empty());
}

TEST_F(AviWriterTest, AWriterWithoutSamplesLeavesAnEmptyFile) {
  make(25, 100000, 128);
  // No sample arrived, so there is no header to complete when the filter goes. The TearDown that
  // follows finds nothing left to release.
  release();
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path_).size(), 0u);
}

TEST_F(AviWriterTest, ReleasingTheFilterFinishesAStoppedFile) {
  make(25, 100000, 128);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(frame(i, 10, i * 40, i * 40 + 40), S_OK);
  ASSERT_EQ(audio(20000), S_OK);
  // Neither stream has ended here. Stopping and then releasing the writer has to write what it
  // still holds, complete the indexes and fill in the sizes.
  writer_->Stop();
  const std::string path = path_;
  release();
  const auto b = read_file_bytes<std::vector<uint8_t>>(path);
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(u32(b, 48), 30u);
  // 20000 bytes are a full chunk of 16000 and a part of 4000, which must not be lost.
  EXPECT_EQ(u32(b, 364), 20000u);
}

TEST_F(AviWriterTest, FinishCompletesAStoppedFileAndCountsPictures) {
  make(25, 100000, 128);
  // Frame 3 has no data. It still takes its place in the file, so the header counts 30 frames
  // while pictures() counts 29.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(frame(i, i == 3 ? 0 : 10, i * 40, i * 40 + 40), S_OK);
  ASSERT_EQ(audio(20000), S_OK);
  EXPECT_EQ(writer_->pictures(), 29u);  // the frame without data is none
  writer_->Stop();
  // The file is complete at once, while the filter is still in its graph.
  ASSERT_EQ(writer_->finish(), S_OK);
  const auto b = read_file_bytes<std::vector<uint8_t>>(path_);
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(u32(b, 48), 30u);
  EXPECT_EQ(writer_->finish(), S_OK);  // closed: nothing more
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path_), b);
  const std::string path = path_;
  release();
  // Releasing a writer whose file is already finished must not write to the file again.
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path), b);
}

TEST_F(AviWriterTest, CreatingNewNeverWritesThroughWhatStandsThere) {
  const std::string dir = fixture_scratch_dir() + "/create-new/";
  // Clears what an earlier run may have left, since new.avi must not exist yet when it is created
  // below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir + "victim") << "the user's"; }
  fs::create_symlink(dir + "victim", dir + "link.avi");
  // The target of this link does not exist. An ordinary create would follow the link and make the
  // target, so a check that the path is free would not be enough.
  fs::create_symlink(dir + "nowhere", dir + "dangling.avi");
  { std::ofstream(dir + "old.avi") << "old contents"; }
  for (const char* name : {"link.avi", "dangling.avi", "old.avi"}) {
    SCOPED_TRACE(name);
    // A pointer that is not null to start with, so the check below proves that create() clears it
    // on failure.
    IBaseFilter* filter = reinterpret_cast<IBaseFilter*>(1);
    // The last argument asks for a new file only. A link, a dangling link and a plain file are
    // each refused in the same way.
    EXPECT_EQ(C_avi_writer::create((dir + name).c_str(), 25, 1000, &filter, true), E_ACCESSDENIED);
    EXPECT_EQ(filter, nullptr);
  }
  EXPECT_EQ(read_file_bytes<std::string>(dir + "victim"), "the user's");
  EXPECT_FALSE(fs::exists(dir + "nowhere"));
  EXPECT_EQ(read_file_bytes<std::string>(dir + "old.avi"), "old contents");
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(C_avi_writer::create((dir + "new.avi").c_str(), 25, 1000, &filter, true), S_OK);
  // This writer never joined a graph or got a sample; releasing it leaves the created file in
  // place.
  filter->Release();
  EXPECT_TRUE(fs::exists(dir + "new.avi"));
}

TEST_F(AviWriterTest, CreateTruncatesAndReportsAccessDenied) {
  const std::string path = fixture_scratch_dir() + "/truncate.avi";
  { std::ofstream(path) << "old contents"; }
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(C_avi_writer::create(path.c_str(), 25, 1000, &filter), S_OK);
  // The old contents go as soon as the writer is created, before any sample arrives.
  EXPECT_EQ(read_file_bytes<std::vector<uint8_t>>(path).size(), 0u);
  filter->Release();

  filter = reinterpret_cast<IBaseFilter*>(1);
  // A folder that does not exist is reported as E_ACCESSDENIED too, so callers cannot tell the two
  // causes apart by the result.
  EXPECT_EQ(C_avi_writer::create((fixture_scratch_dir() + "/missing/dir/x.avi").c_str(), 25, 1000, &filter),
            E_ACCESSDENIED);
  EXPECT_EQ(filter, nullptr);
}

TEST_F(AviWriterTest, IdentityPinsAndSeekingPassThrough) {
  make(25, 1000);
  CLSID clsid{};
  EXPECT_EQ(writer_->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_cinna_avi_writer);
  EXPECT_EQ(writer_->GetPinCount(), 2);
  EXPECT_EQ(std::u16string(writer_->video_pin()->Name()), u"Video Input");
  EXPECT_EQ(std::u16string(writer_->audio_pin()->Name()), u"Audio Input");
  EXPECT_EQ(writer_->GetPin(2), nullptr);
  // S_FALSE promises that Receive does not block, which fits a writer that holds early samples
  // instead of waiting.
  EXPECT_EQ(writer_->video_pin()->ReceiveCanBlock(), S_FALSE);
  CMediaType any;
  // The pins propose no types of their own although they accept any, so the source has to bring
  // the type.
  EXPECT_EQ(writer_->video_pin()->GetMediaType(0, &any), VFW_S_NO_MORE_ITEMS);
  CMediaType text;
  text.InitMediaType();
  text.SetType(&MEDIATYPE_Text);
  EXPECT_EQ(writer_->audio_pin()->CheckMediaType(&text), S_OK) << "every type is accepted";
  // The cast picks one interface of the filter as the starting point for the query.
  com_ptr<IMediaSeeking> seeking = com_query<IMediaSeeking>(static_cast<IBaseFilter*>(writer_));
  ASSERT_TRUE(seeking);
  com_ptr<IMediaPosition> position = com_query<IMediaPosition>(static_cast<IBaseFilter*>(writer_));
  EXPECT_TRUE(position);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL) << "the unconnected audio path has no position";
  EXPECT_EQ(writer_->video_pin()->Receive(nullptr), E_POINTER);
}

// ---- Failed writes -------------------------------------------------------------------

TEST_F(AviWriterTest, AFullDiskStopsTheFilterAndTellsTheUser) {
  struct shown {
    std::string text, caption;
    UINT flags;
    HWND owner;
  };
  // The handler keeps a reference to this list, so the previous handler is put back before the
  // test ends.
  std::vector<shown> boxes;
  auto previous = set_message_box_handler([&](HWND owner, const char* text, const char* caption, UINT flags) {
    boxes.push_back({text, caption, flags, owner});
    return IDOK;
  });
  IBaseFilter* filter = nullptr;
  // On Linux /dev/full can be opened, but each write to it fails for lack of space. The set-up is
  // done by hand because make() would choose an ordinary file.
  ASSERT_EQ(C_avi_writer::create("/dev/full", 25, 100000, &filter), S_OK);
  writer_ = static_cast<C_avi_writer*>(filter);
  video_type_ = harness::video_type(width, height, xvid);
  video_ = new push_source(video_type_, 10000);
  ASSERT_EQ(video_->pin()->Connect(writer_->video_pin(), &video_type_), S_OK);
  ASSERT_EQ(writer_->Run(0), S_OK);
  ASSERT_EQ(video_->Pause(), S_OK);

  // Creating and running the writer succeed; the failure shows only with the first sample, which
  // causes the first write.
  EXPECT_EQ(frame(0, 10, 0, 40), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  FILTER_STATE state = State_Running;
  writer_->GetState(0, &state);
  // Nobody called Stop here: the writer stopped itself because of the error.
  EXPECT_EQ(state, State_Stopped);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Dump Filter failure");
  EXPECT_EQ(boxes[0].text,
            "The disk containing dump file has run out of space, so the dump filter has been stopped.\r\n\r\n"
            "You must set a new dump file name or restart the graph to clear this filter error.");
  EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONWARNING);
  EXPECT_EQ(boxes[0].owner, nullptr);
  set_message_box_handler(previous);
}

TEST_F(AviWriterTest, AWriteFailingMidFileIsReportedAndNotRetried) {
  make(25, 100000);
  ASSERT_EQ(frame(0, 10, 0, 40), S_OK);
  // The failure makes the writer show a message box, which would hold up the test; this handler
  // answers it at once.
  auto previous_box = set_message_box_handler([](HWND, const char*, const char*, UINT) { return IDOK; });
  auto previous = set_file_fault_hook([](file_operation op, const char*) {
    // Only writes fail; ERROR_SUCCESS lets other file operations go ahead as usual.
    return op == file_operation::write_file ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
  });
  EXPECT_EQ(frame(1, 10, 40, 80), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
  // Writing works again from here on, so the same error for the next frame can only come from the
  // writer remembering the failure.
  set_file_fault_hook(previous);
  EXPECT_EQ(frame(2, 10, 80, 120), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)) << "the broken file is not written on";
  set_message_box_handler(previous_box);
}

// ---- Read back by an independent reader ------------------------------------------------

TEST_F(AviWriterTest, LibavformatReadsEveryPacketWhereTheIndexSaysIt) {
  make(25, 100000, 128);
  // The sizes alternate between even and odd, which brings in pad bytes, and each tenth frame is a
  // key frame, so the offsets and key marks in the index are tested together.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(frame(i, 100 + i, i * 40, i * 40 + 40, i % 10 == 0), S_OK);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(audio(4000), S_OK);
  const auto b = finish();

  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path_.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(format->nb_streams, 2u);
  AVStream* v = format->streams[0];
  AVStream* a = format->streams[1];
  EXPECT_EQ(v->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(v->codecpar->codec_tag, xvid);
  EXPECT_EQ(v->codecpar->width, width);
  EXPECT_EQ(v->nb_frames, 60);
  // 60 frames of 40 ms make 2.4 seconds, worked out by the reader from the scale and rate in the
  // header.
  EXPECT_NEAR(v->duration * av_q2d(v->time_base), 2.4, 0.001);
  EXPECT_EQ(a->codecpar->codec_id, AV_CODEC_ID_MP3);
  EXPECT_EQ(a->codecpar->sample_rate, 22050);

  std::vector<int64_t> video_positions, audio_positions;
  std::vector<int> video_sizes, video_keys;
  int64_t audio_bytes = 0;
  AVPacket* packet = av_packet_alloc();
  // Goes back to the start, so that the loop counts packets from the first one.
  avformat_seek_file(format, -1, INT64_MIN, 0, 0, 0);
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0) {
      video_positions.push_back(packet->pos);
      video_sizes.push_back(packet->size);
      video_keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
    } else {
      audio_positions.push_back(packet->pos);
      audio_bytes += packet->size;
    }
    // Each packet read holds a reference to its data, which has to be dropped before the packet is
    // filled again.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);

  EXPECT_EQ(audio_bytes, 36000);
  const auto chunks = movi_chunks(b, movi_offset_with_audio);
  // The two standard indexes close the list, video before audio.
  const chunk_info& ix00 = chunks[chunks.size() - 2];
  const chunk_info& ix01 = chunks.back();
  ASSERT_EQ(video_positions.size(), 60u);
  for (size_t i = 0; i < 60; ++i) {
    const uint32_t offset = u32(b, ix00.data + 24 + 8 * i);
    EXPECT_EQ(video_positions[i], offset) << "video packet " << i;
    EXPECT_EQ(video_sizes[i], 100 + static_cast<int>(i));
    EXPECT_EQ(video_keys[i], i % 10 == 0) << "video packet " << i;
  }
  // The demuxer re-frames MP3 with its parser, so only where the audio begins is comparable.
  ASSERT_FALSE(audio_positions.empty());
  // 36000 bytes of audio make chunks of 16000, 16000 and 4000.
  EXPECT_EQ(u32(b, ix01.data + 4), 3u);
  EXPECT_EQ(audio_positions.front(), u32(b, ix01.data + 24));
}

}  // namespace

// ---- In the graph manager ----------------------------------------------------------------

namespace {

TEST(AviWriterGraphTest, TheGraphGetsOneCompletionAfterBothStreams) {
  // The graph is created by class id below, so the framework's classes have to be registered
  // first.
  register_framework_classes();
  com_ptr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
            S_OK);
  const std::string path = fixture_scratch_dir() + "/graph.avi";
  com_ptr<IBaseFilter> writer_filter;
  ASSERT_EQ(C_avi_writer::create(path.c_str(), 25, 100000, writer_filter.put()), S_OK);
  auto* writer = static_cast<C_avi_writer*>(writer_filter.get());
  CMediaType video_type = harness::video_type(width, height, xvid);
  CMediaType audio_type = harness::mp3_type(22050, 1, 32);
  com_ptr<IBaseFilter> video_filter, audio_filter;
  auto* video = new push_source(video_type, 1000);
  // The smart pointer takes over the reference the source was created with; the plain pointer
  // stays for calls the interface does not have.
  video_filter.attach(video);
  auto* sound = new push_source(audio_type, 1000);
  audio_filter.attach(sound);
  ASSERT_EQ(graph->AddFilter(writer, u"AVI Writer"), S_OK);
  ASSERT_EQ(graph->AddFilter(video, u"video"), S_OK);
  ASSERT_EQ(graph->AddFilter(sound, u"audio"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(video->pin(), writer->video_pin(), &video_type), S_OK);
  ASSERT_EQ(graph->ConnectDirect(sound->pin(), writer->audio_pin(), &audio_type), S_OK);
  com_ptr<IMediaFilter> media_filter = graph.as<IMediaFilter>();
  ASSERT_TRUE(media_filter);
  // Without a clock the graph does not pace the samples by their times, so the test runs as fast
  // as it can push.
  media_filter->SetSyncSource(nullptr);
  com_ptr<IMediaControl> control = graph.as<IMediaControl>();
  com_ptr<IMediaEvent> events = graph.as<IMediaEvent>();
  ASSERT_TRUE(control && events);
  // Run may return S_FALSE while the change of state is still going on, so any success code is
  // accepted.
  ASSERT_GE(control->Run(), S_OK);

  for (int i = 0; i < 50; ++i) ASSERT_EQ(video->push(frame_bytes(100, i), i * 40 * ms, (i + 1) * 40 * ms), S_OK);
  // 32 kbit/s is 4000 bytes per second, so 8000 bytes last two seconds, as long as the 50 frames.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(sound->push(std::vector<uint8_t>(1000, 1), 0, 0), S_OK);
  ASSERT_EQ(sound->end_of_stream(), S_OK);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // A timeout of 0 returns at once, and E_ABORT means that no event was waiting.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "nothing before the video ends";
  ASSERT_EQ(video->end_of_stream(), S_OK);
  int completions = 0;
  // Collects events until none comes for 100 ms, so a second completion arriving a little later
  // would be counted too. Each event's parameters have to be freed after use.
  while (events->GetEvent(&code, &p1, &p2, 100) == S_OK) {
    completions += code == EC_COMPLETE;
    events->FreeEventParams(code, p1, p2);
  }
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(control->Stop(), S_OK);
  const auto b = read_file_bytes<std::vector<uint8_t>>(path);
  EXPECT_EQ(u32(b, 4), b.size() - 8) << "the file was complete before the Stop";
  EXPECT_EQ(u32(b, 48), 50u);
  EXPECT_EQ(u32(b, 364), 8000u);
  graph->RemoveFilter(writer);
  graph->RemoveFilter(video);
  graph->RemoveFilter(sound);
}

}  // namespace
