// The conversion graph built from real preview graphs of fixture clips, run
// to the end and read back with libavformat.
#include "engine/conversion_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/codecs.h"
#include "engine/graph_helpers.h"
#include "filters/picture_scale.h"
#include "media/ffmpeg_source.h"
#include "platform/com/com.h"
#include "platform/dshow/device_enum.h"
#include "media/registration.h"
#include "platform/win/messages.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_filters.h"

namespace {

// Collects status texts in memory, so building a graph needs no window to show them.
struct quiet_reporter : C_engine_reporter {
  void show_status(const C_string& text) override { lines.push_back(text.c_str()); }
  std::vector<std::string> lines;
};

// Installs its own message box handler for as long as it lives and answers each box with IDOK, so
// no test waits for a click. The handler captures this, so the object must stay in place until the
// destructor puts the previous handler back.
struct message_log {
  message_log() {
    previous = set_message_box_handler([this](HWND owner, const char* text, const char* caption, UINT) {
      // Caption and text are joined by "|", so a single string comparison checks both.
      boxes.push_back(std::string(caption) + "|" + text);
      owners.push_back(owner);
      return IDOK;
    });
  }
  ~message_log() { set_message_box_handler(previous); }
  message_box_handler previous;
  std::vector<std::string> boxes;
  std::vector<HWND> owners;
};

// A set, so a name counts 0 or 1 times however many filters bear it; convert() relies on that when
// it compares count() with 1. An enumeration that fails gives an empty set.
std::set<std::string> filter_names(IGraphBuilder* graph) {
  std::set<std::string> names;
  com_ptr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.put()))) return names;
  for (;;) {
    com_ptr<IBaseFilter> filter;
    ULONG fetched = 0;
    if (filters->Next(1, filter.put(), &fetched) != S_OK) break;
    FILTER_INFO info{};
    filter->QueryFilterInfo(&info);
    // QueryFilterInfo hands out a counted reference to the graph in info; without this release
    // each listing would keep the graph alive.
    QueryFilterInfoReleaseGraph(info);
    std::string name;
    // The cast keeps the low byte of each character, which is enough for the ASCII names looked up
    // here.
    for (const WCHAR* c = info.achName; *c; ++c) name += static_cast<char>(*c);
    names.insert(name);
  }
  return names;
}

// Works out the expected picture size from the fixture's known size and the device's screen,
// independently of what the graph negotiated.
C_scale_geometry geometry_for(const fixture_facts& clip, SIZE screen, int crop_mode) {
  C_scale_request request;
  request.source_width = static_cast<uint32_t>(clip.width);
  request.source_height = static_cast<uint32_t>(clip.height);
  request.target_width = static_cast<uint32_t>(screen.cx);
  request.target_height = static_cast<uint32_t>(screen.cy);
  request.crop_mode = crop_mode;
  return compute_scale_geometry(request);
}

// A test sets config_ and device_ first, because open() already builds the preview with them.
// open() leaves the engine ready, convert() makes one file and returns to the preview, so several
// conversions can follow one open().
class ConversionGraph : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Filters are registered before the codecs are
  // probed, and the size check guards the indexes 1 and 2 used by the tests.
  static void SetUpTestSuite() {
    register_system_filters();
    int32_t selected = -1;
    ASSERT_TRUE(probe_codecs(default_video_codec_name, codecs(), selected));
    ASSERT_EQ(codecs().size(), 3u);
  }
  static codec_list& codecs() {
    static codec_list list;
    return list;
  }

  void TearDown() override {
    // Also runs after a failed assertion, when a graph may be half built. The graph is released
    // while engine_ still holds its pointers; only then are the fields reset.
    release_graph(engine_);
    engine_ = C_engine{};
  }

  void open(fixture_kind kind) {
    C_string error;
    // A failed ASSERT leaves only this helper, not the test, which is why callers wrap open() and
    // convert() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(build_preview_graph(engine_, config_, device_, fixture_path(kind).c_str(), error, reporter_), S_OK)
        << error.c_str();
    ASSERT_EQ(read_clip_facts(engine_, nullptr, true), S_OK);
    engine_.state = state_ready;
  }

  std::string output(const std::string& name) { return fixture_scratch_dir() + "/" + name; }

  com_ptr<IBaseFilter> source() {
    com_ptr<IBaseFilter> filter;
    (void)engine_.graph->FindFilterByName(source_filter_name, filter.put());
    return filter;
  }

  // Builds the graph for [start, end), runs it to its completion, stops it
  // (the writer completes the file) and turns it back into the preview.
  void convert(const std::string& file, uint32_t start, uint32_t end, size_t codec = 1) {
    C_conversion_target target;
    target.file = file.c_str();
    target.start_ms = start;
    target.end_ms = end;
    target.codec = codecs()[codec];
    ASSERT_EQ(build_conversion_graph(engine_, config_, device_, target), S_OK);
    const std::set<std::string> names = filter_names(engine_.graph);
    EXPECT_TRUE(names.count("Preview splitter"));
    EXPECT_TRUE(names.count("Video Encoder"));
    EXPECT_TRUE(names.count("AVI Writer"));
    EXPECT_FALSE(names.count("Audio Renderer"));
    // Sound takes one of two ways: encoded by "MP3 codec" when enabled, or ended in "Null Audio"
    // when disabled. A clip without sound must have neither filter.
    EXPECT_EQ(names.count("MP3 codec") == 1, engine_.has_audio && config_.audio_enabled);
    EXPECT_EQ(names.count("Null Audio") == 1, engine_.has_audio && !config_.audio_enabled);

    // Milliseconds become units of 100 ns: 800 ms gives 8000000. The value is widened before
    // multiplying, since a 32-bit product would overflow from 429497 ms on, about seven minutes.
    LONGLONG from = static_cast<LONGLONG>(start) * 10000, to = static_cast<LONGLONG>(end) * 10000;
    ASSERT_GE(
        engine_.media_seeking->SetPositions(&from, AM_SEEKING_AbsolutePositioning, &to, AM_SEEKING_AbsolutePositioning),
        0);
    // Run may return S_FALSE, a success code, while filters are still changing state, so the check
    // is for "not negative" rather than S_OK.
    ASSERT_GE(engine_.media_control->Run(), 0);
    LONG code = 0;
    // S_OK says only that the run ended within 20 seconds. The event code tells a normal end from
    // an abort, so it is checked separately.
    ASSERT_EQ(engine_.media_event->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // Taken before Stop, while the source is still in the state of the conversion run.
    threads_in_run_ = media::source_decoder_threads(source());
    ASSERT_GE(engine_.media_control->Stop(), 0);

    ASSERT_EQ(restore_preview(engine_, config_, device_), S_OK);
    EXPECT_EQ(engine_.state, state_ready);
    EXPECT_FALSE(engine_.preview_splitter);
    EXPECT_FALSE(engine_.avi_writer);
    const std::set<std::string> back = filter_names(engine_.graph);
    EXPECT_FALSE(back.count("Preview splitter") || back.count("Video Encoder") || back.count("AVI Writer") ||
                 back.count("MP3 codec") || back.count("Null Audio"));
    // The renderer comes back whenever the clip has sound, even if the conversion had audio
    // disabled: that setting affects the output, not the preview.
    EXPECT_EQ(back.count("Audio Renderer") == 1, engine_.has_audio);
  }

  C_engine engine_;
  C_config config_;
  int32_t device_ = 0;
  quiet_reporter reporter_;
  int threads_in_run_ = -1;  // the source's video decoder threads at the end of the last run
};

// Each row goes through open(), a conversion of the whole clip and a probe of the written file,
// which must agree with the row's settings and the clip's own facts.
TEST_F(ConversionGraph, OutputMatchesTheDeviceAndTheSettings) {
  struct format_case {
    const char* name;
    fixture_kind clip;
    int32_t device;
    bool landscape;
    int crop_mode;
    bool reduce_frames;
    bool audio_enabled;
    bool force_mono;
    int32_t frequency_index;
    int32_t audio_bitrate_index;
    // Index into codecs(): 1 writes the tag XVID, 2 writes DX50.
    size_t codec;
    // The rate after mp3_bitrate_for(), so it can be above the chosen one, as in the 44100 Hz row.
    // Rows without sound hold 0, which is not compared.
    int32_t expected_kbps;
  };
  const format_case cases[] = {
      {"defaults", fixture_kind::avi_mpeg4_mp3, 0, true, 0, false, true, true, 2, 3, 1, 32},
      {"portrait full crop stereo", fixture_kind::mp4_h264_aac, 0, false, 2, false, true, false, 2, 5, 1, 48},
      {"square screen, halved frames", fixture_kind::avi_mpeg4_mp3, 1, true, 1, true, true, true, 0, 0, 2, 8},
      {"low-res, 44100 Hz lifts 8 kbit/s", fixture_kind::mpeg_ps_mpeg2_mp2, 2, false, 0, false, true, false, 5, 0, 2,
       32},
      {"audio disabled", fixture_kind::avi_mpeg4_mp3, 0, true, 0, false, false, true, 2, 3, 1, 0},
      {"clip without audio", fixture_kind::video_only, 0, true, 0, true, true, true, 2, 3, 1, 0},
  };
  int n = 0;
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.reset();
    config_.landscape = c.landscape;
    config_.crop_mode = c.crop_mode;
    config_.reduce_frames = c.reduce_frames;
    config_.audio_enabled = c.audio_enabled;
    config_.force_mono = c.force_mono;
    config_.audio_frequency_index = c.frequency_index;
    config_.audio_bitrate_index = c.audio_bitrate_index;
    device_ = c.device;
    ASSERT_NO_FATAL_FAILURE(open(c.clip));
    const fixture_facts facts = fixture_info(c.clip);
    // A separate file for each row, format0.avi to format5.avi, so no row can pass on the output
    // of an earlier one.
    const std::string file = output("format" + std::to_string(n++) + ".avi");
    ASSERT_NO_FATAL_FAILURE(convert(file, 0, static_cast<uint32_t>(engine_.clip_length), c.codec));

    const avi_probe probe = probe_avi(file);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.format_name, "avi");
    EXPECT_EQ(probe.decode_errors, 0);
    ASSERT_TRUE(probe.has_video);
    EXPECT_EQ(probe.video_codec, 12 /* AV_CODEC_ID_MPEG4 */);
    EXPECT_EQ(probe.video_tag, c.codec == 1 ? MAKEFOURCC('X', 'V', 'I', 'D') : MAKEFOURCC('D', 'X', '5', '0'));
    const C_scale_geometry geometry = geometry_for(facts, screen_size(config_, device_), c.crop_mode);
    EXPECT_EQ(probe.width, static_cast<int>(geometry.output_width));
    EXPECT_EQ(probe.height, static_cast<int>(geometry.output_height));
    // The clip's rate is its frame count over its length, and the length is
    // the longest stream's: with audio a little longer it is below 25.
    const double rate = engine_.frame_rate * (c.reduce_frames ? 0.5 : 1.0);
    EXPECT_NEAR(engine_.frame_rate, 25.0, 0.5);
    EXPECT_NEAR(probe.frame_rate, rate, 0.01);
    // Integer division drops the half of an odd count, 51 frames giving 25, which the tolerance of
    // one frame covers.
    const int frames = c.reduce_frames ? facts.frames / 2 : facts.frames;
    EXPECT_NEAR(probe.video_frames, frames, 1);
    const double length = engine_.clip_length / 1000.0;
    // One output frame of tolerance plus a millisecond for rounding: about 0.041 s at 25 frames a
    // second, 0.081 s when the frames are halved.
    EXPECT_NEAR(probe.video_seconds, length, 1.0 / rate + 0.001);

    const bool audio = facts.has_audio && c.audio_enabled;
    ASSERT_EQ(probe.has_audio, audio);
    if (audio) {
      EXPECT_EQ(probe.audio_codec, 0x15001 /* AV_CODEC_ID_MP3 */);
      EXPECT_EQ(probe.sample_rate, frequency_list[c.frequency_index]);
      EXPECT_EQ(probe.channels, c.force_mono ? 1 : 2);
      EXPECT_EQ(probe.audio_bit_rate, c.expected_kbps * 1000);
      EXPECT_NEAR(probe.audio_seconds, length, 1.0);
      // Not implied by the two length checks: sound 0.95 s too long and a picture 0.08 s too short
      // would pass both, yet lie 1.03 s apart.
      EXPECT_NEAR(probe.audio_seconds, probe.video_seconds, 1.0);
    }
    // The next row opens another clip in the same engine_, so the graph is released here instead
    // of waiting for TearDown.
    release_graph(engine_);
    engine_ = C_engine{};
  }
}

// Three conversions follow a single open(), so the second and third run on a preview that
// restore_preview rebuilt. Anything left over from the run before would show there.
TEST_F(ConversionGraph, SegmentSpansAndRepeatedConversions) {
  ASSERT_NO_FATAL_FAILURE(open(fixture_kind::avi_mpeg4_mp3));
  struct span {
    // The end is exclusive, so neighbouring spans share no frame: 0.8 s, 0.8 s and 0.4 s.
    uint32_t start, end;
  } const spans[] = {{0, 800}, {800, 1600}, {1600, 2000}};
  int n = 0;
  for (const span& s : spans) {
    SCOPED_TRACE(n);
    const std::string file = output("span" + std::to_string(n++) + ".avi");
    ASSERT_NO_FATAL_FAILURE(convert(file, s.start, s.end));
    const avi_probe probe = probe_avi(file);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.decode_errors, 0);
    const double length = (s.end - s.start) / 1000.0;
    EXPECT_NEAR(probe.video_seconds, length, 0.04 + 0.001);
    EXPECT_NEAR(probe.audio_seconds, length, 1.0);
  }
}

// The preview decodes on the preview's threads; a segment, started on the
// same source, on the conversion's; the preview after it on its own again.
TEST_F(ConversionGraph, TheSegmentDecodesOnTheConversionsThreads) {
  ASSERT_NO_FATAL_FAILURE(open(fixture_kind::mp4_h264_aac));
  const fixture_facts facts = fixture_info(fixture_kind::mp4_h264_aac);
  // The shorter side counts, so a clip has the same number of lines upright or lying: 1920x1080
  // and 1080x1920 both give 1080.
  const int lines = std::min(facts.width, facts.height);
  const int preview = media::video_decoder_threads(media::decode_use::preview, lines);
  const int conversion = media::video_decoder_threads(media::decode_use::conversion, lines);
  ASSERT_GE(engine_.media_control->Pause(), 0);
  EXPECT_EQ(media::source_decoder_threads(source()), preview);
  // The preview is still paused here, so the conversion graph is built from a graph that nobody
  // stopped first.
  ASSERT_NO_FATAL_FAILURE(convert(output("threads.avi"), 0, 1000));
  EXPECT_EQ(threads_in_run_, conversion);
  ASSERT_GE(engine_.media_control->Pause(), 0);
  EXPECT_EQ(media::source_decoder_threads(source()), preview);
  ASSERT_GE(engine_.media_control->Stop(), 0);
}

TEST_F(ConversionGraph, UnwritableOutputLeavesThePreviewAlone) {
  ASSERT_NO_FATAL_FAILURE(open(fixture_kind::avi_mpeg4_mp3));
  // The whole set is compared afterwards, so both a filter left behind and a preview filter lost
  // would fail the test.
  const std::set<std::string> before = filter_names(engine_.graph);
  // A path below a regular file cannot be created, whoever runs the test.
  const std::string blocker = output("blocker");
  std::ofstream(blocker) << "x";
  C_conversion_target target;
  target.file = (blocker + "/out.avi").c_str();
  target.end_ms = 1000;
  target.codec = codecs()[1];
  EXPECT_EQ(build_conversion_graph(engine_, config_, device_, target), E_ACCESSDENIED);
  EXPECT_EQ(filter_names(engine_.graph), before);
  EXPECT_FALSE(engine_.avi_writer);
  EXPECT_FALSE(engine_.preview_splitter);
}

// Two failures that differ in what the user sees: no compressor at all fails without a message
// box, while one that cannot be connected to the writer shows exactly one.
TEST_F(ConversionGraph, MissingOrUnconnectableCompressorFails) {
  ASSERT_NO_FATAL_FAILURE(open(fixture_kind::video_only));
  message_log log;
  C_conversion_target target;
  target.file = output("uncompressed.avi").c_str();
  target.end_ms = 1000;
  target.codec = nullptr;  // "<uncompressed>"
  EXPECT_LT(build_conversion_graph(engine_, config_, device_, target), 0);
  EXPECT_TRUE(log.boxes.empty());
  release_graph(engine_);
  engine_ = C_engine{};

  // A "compressor" without an output pin takes the splitter's video but
  // cannot feed the writer.
  register_video_compressor(GUID{0x5eed0100, 1, 2, {}}, u"Dead end", [](IBaseFilter** filter) {
    com_ptr<IBaseFilter> sink(static_cast<IBaseFilter*>(new test_support::test_sink));
    *filter = sink.detach();
    return S_OK;
  });
  // Declared outside the block so the moniker found outlives the enumerators used to find it.
  com_ptr<IMoniker> dead_end;
  {
    com_ptr<ICreateDevEnum> devices;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(devices.put())),
              S_OK);
    com_ptr<IEnumMoniker> monikers;
    // An empty category answers S_FALSE, a success code, with no enumerator. Asking for S_OK keeps
    // the loop below from using a null pointer.
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.put(), 0), S_OK);
    for (com_ptr<IMoniker> m; monikers->Next(1, m.put(), nullptr) == S_OK;) {
      C_string name;
      if (SUCCEEDED(codec_name(m, name)) && std::string(name.c_str()) == "Dead end") dead_end = m;
    }
  }
  // A null codec means "<uncompressed>", so without this check a failed search would merely repeat
  // the first half of the test.
  ASSERT_TRUE(dead_end);
  ASSERT_NO_FATAL_FAILURE(open(fixture_kind::video_only));
  target.codec = dead_end;
  const HRESULT hr = build_conversion_graph(engine_, config_, device_, target);
  EXPECT_EQ(hr, E_FAIL);
  // The code in the text is E_FAIL, the same value the build returns.
  EXPECT_EQ(log.boxes,
            (std::vector<std::string>{"Cinnabrook|Cannot connect compressor to AVI writer (err = 0x80004005)"}));
  EXPECT_EQ(log.owners, (std::vector<HWND>{nullptr}));
  // The registration does not belong to the engine and would outlast this test, so it is taken
  // back here.
  unregister_device(CLSID_VideoCompressorCategory, u"Dead end");
}

// The floor of 32 holds at 24000 and 44100 Hz but not at 22050, so its border lies between 22050
// and 24000. The ceiling of 64 shows at 8000 Hz only: 16000 keeps 128.
TEST(Mp3Bitrate, AtLeast32AboveTheMpeg2RatesAndAtMost64At8000) {
  EXPECT_EQ(mp3_bitrate_for(44100, 8), 32);
  EXPECT_EQ(mp3_bitrate_for(24000, 16), 32);
  EXPECT_EQ(mp3_bitrate_for(22050, 8), 8);
  EXPECT_EQ(mp3_bitrate_for(44100, 64), 64);
  EXPECT_EQ(mp3_bitrate_for(16000, 128), 128);
  EXPECT_EQ(mp3_bitrate_for(8000, 64), 64);
  EXPECT_EQ(mp3_bitrate_for(8000, 128), 64);
  EXPECT_EQ(mp3_bitrate_for(8000, 8), 8);
}

}  // namespace
