// The conversion run end to end: outputs of fixture clips read back with
// libavformat, segment naming and spans, skipped clips, subtitles and the
// Palm database.
#include "tests/app/conversion_fixture.h"

#include <mutex>
#include <thread>

#include "media/ffmpeg_source.h"

namespace {

using namespace conversion_test;

TEST_F(Conversion, DefaultSettingsGiveAPlayableAvi) {
  const std::string clip = clip_named(fixture_kind::mp4_h264_aac, "holiday.trip.mp4");
  open({clip});
  ASSERT_EQ(app().engine.state, state_ready);
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_EQ(app().engine.state, state_ready);
  EXPECT_TRUE(boxes.empty()) << boxes[0].text;
  EXPECT_EQ(outputs(), (std::vector<std::string>{"holiday.trip.avi"}));
  EXPECT_EQ(power_offs, 0);
  // Controls are back as before the run.
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(app().window, ids::subtitle_strip)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(app().window, ids::shutdown)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(app().window, ids::convert)));

  const avi_probe probe = probe_avi(out_ + "holiday.trip.avi");
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.decode_errors, 0);
  EXPECT_EQ(probe.video_tag, MAKEFOURCC('X', 'V', 'I', 'D'));
  // Default: device row 0 in landscape, no crop.
  C_scale_request request;
  request.source_width = 160;
  request.source_height = 120;
  request.target_width = 480;
  request.target_height = 320;
  const C_scale_geometry geometry = compute_scale_geometry(request);
  EXPECT_EQ(probe.width, static_cast<int>(geometry.output_width));
  EXPECT_EQ(probe.height, static_cast<int>(geometry.output_height));
  EXPECT_NEAR(probe.video_frames, 50, 1);
  ASSERT_TRUE(probe.has_audio);
  EXPECT_EQ(probe.sample_rate, 22050);
  EXPECT_EQ(probe.channels, 1);
  EXPECT_EQ(probe.audio_bit_rate, 32000);
  const double length = app().engine.clip_length / 1000.0;
  EXPECT_NEAR(probe.video_seconds, length, 1.0 / probe.frame_rate + 0.001);
  EXPECT_NEAR(probe.audio_seconds, length, 1.0);
}

TEST_F(Conversion, NeighbouringSegmentsAreNumberedAndSpansKept) {
  const std::string a = clip_named(fixture_kind::avi_mpeg4_mp3, "a.avi");
  const std::string b = clip_named(fixture_kind::video_only, "b.avi");
  open({a});
  app().split_current();
  app().split_current();
  open({b}, false);
  ASSERT_EQ(app().segments.count(), 4);
  const std::vector<C_segment> segments = app().segments.entries();

  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(outputs(), (std::vector<std::string>{"a(1_3).avi", "a(2_3).avi", "a(3_3).avi", "b.avi"}));
  EXPECT_EQ(app().segments.current, 3);

  const char* names[] = {"a(1_3).avi", "a(2_3).avi", "a(3_3).avi", "b.avi"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const avi_probe probe = probe_avi(out_ + names[i]);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.decode_errors, 0);
    const double span = (segments[i].end - segments[i].start) / 1000.0;
    // Within two frames: a segment starts at its first picture, and the
    // clip's pictures end a little before its sound (the span's end).
    EXPECT_NEAR(probe.video_seconds, span, 2.0 / probe.frame_rate + 0.001);
    EXPECT_EQ(probe.has_audio, i < 3);
    if (probe.has_audio) {
      EXPECT_NEAR(probe.audio_seconds, span, 1.0);
    }
  }
}

TEST_F(Conversion, AClipThatCannotBeReopenedIsSkipped) {
  const std::string a = clip_named(fixture_kind::video_only, "first.avi");
  const std::string gone = clip_named(fixture_kind::video_only, "gone.avi");
  const std::string c = clip_named(fixture_kind::video_only, "third.avi");
  open({a, gone, c});
  ASSERT_EQ(app().segments.count(), 3);
  fs::remove(gone);
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"first.avi", "third.avi"}));
}

// The run's segment is decoded on the conversion's decoder threads, and the
// preview after it on the preview's.  The source is the one whose graph
// made the output file; its count is read as the writer writes.
TEST_F(Conversion, TheSegmentDecodesOnTheConversionsThreads) {
  const std::string clip = clip_named(fixture_kind::mp4_h264_aac, "threads.mp4");
  const fixture_facts facts = fixture_info(fixture_kind::mp4_h264_aac);
  const int lines = std::min(facts.width, facts.height);
  const int preview = media::video_decoder_threads(media::decode_use::preview, lines);
  const int conversion = media::video_decoder_threads(media::decode_use::conversion, lines);
  auto current_source = [&] {
    com_ptr<IBaseFilter> source;
    if (app().engine.graph) (void)app().engine.graph->FindFilterByName(source_filter_name, source.put());
    return source;
  };
  open({clip});
  ASSERT_EQ(app().engine.state, state_ready);
  EXPECT_EQ(media::source_decoder_threads(current_source()), preview);

  std::mutex mutex;
  com_ptr<IBaseFilter> writing_source;
  std::vector<int> counts;  // at each write of the output
  const std::thread::id ui_thread = std::this_thread::get_id();
  set_file_fault_hook([&](file_operation operation, const char* path) {
    // The output, under its temporary name while it is written.
    if (std::string(path).rfind(out_, 0) != 0) return DWORD{ERROR_SUCCESS};
    std::lock_guard lock(mutex);
    if (operation == file_operation::open_file && std::this_thread::get_id() == ui_thread)
      writing_source = current_source();
    else if (operation == file_operation::write_file && writing_source)
      counts.push_back(media::source_decoder_threads(writing_source));
    return DWORD{ERROR_SUCCESS};
  });
  run_conversion();
  set_file_fault_hook({});
  EXPECT_EQ(status(), "Conversion finished!");
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), conversion);
  EXPECT_EQ(media::source_decoder_threads(current_source()), preview);
}

// Frame-numbered subtitles beside the clip are loaded with it.
std::string clip_with_subtitles(const std::string& name) {
  const std::string clip = clip_named(fixture_kind::avi_mpeg4_mp3, name + ".avi");
  std::ofstream(fixture_scratch_dir() + "/clips/" + name + ".sub", std::ios::binary)
      << "{0}{20}Hello\r\n{25}{45}World\r\n";
  return clip;
}

// Entries of one clip, each given subtitles of its own (or none), convert
// with their own, the clip staying open from one to the next.
TEST_F(Conversion, EachEntryOfOneClipConvertsWithItsOwnSubtitles) {
  const std::string clip = clip_named(fixture_kind::avi_mpeg4_mp3, "talk.avi");
  const std::string folder = fixture_scratch_dir() + "/clips/";
  std::ofstream(folder + "en.srt", std::ios::binary) << "1\r\n00:00:00,500 --> 00:00:01,000\r\nHello\r\n";
  std::ofstream(folder + "de.srt", std::ios::binary) << "1\r\n00:00:00,500 --> 00:00:01,000\r\nHallo\r\n";
  app().config.pack_subtitles = 1;
  open({clip});
  app().load_entry_subtitles(folder + "en.srt");
  open({clip}, false);
  open({clip}, false);
  ASSERT_EQ(app().segments.count(), 3);
  app().select(1);
  app().load_entry_subtitles(folder + "de.srt");
  app().select(2);
  EXPECT_TRUE(app().subtitles.empty()) << "the third entry has none";
  app().select(0);
  ASSERT_EQ(app().subtitles.size(), 1u);
  EXPECT_EQ(app().subtitles.begin()->second.text.view(), "Hello");
  run_conversion();
  ASSERT_EQ(status(), "Conversion finished!");
  const struct {
    const char* name;
    std::string trailer;  // what follows the RIFF data
  } rows[] = {
      {"talk(1_3).avi", "{12}{25}Hello\r\n"},
      {"talk(2_3).avi", "{12}{25}Hallo\r\n"},
      {"talk(3_3).avi", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bytes = read_file_bytes(out_ + r.name);
    ASSERT_GE(bytes.size(), 8u);
    uint32_t riff_size = 0;
    std::memcpy(&riff_size, bytes.data() + 4, 4);
    const std::string after = bytes.substr(std::min<size_t>(bytes.size(), riff_size + 8));
    EXPECT_EQ(after.empty() ? after : after.substr(8), r.trailer);
  }
}

TEST_F(Conversion, SubtitlesBesideTheOutputOrPackedAtItsEnd) {
  const std::string clip = clip_with_subtitles("talk");
  app().config.pack_subtitles = 0;
  open({clip});
  ASSERT_FALSE(app().subtitles.empty());
  run_conversion();
  EXPECT_EQ(outputs(), (std::vector<std::string>{"talk.avi", "talk.sub"}));
  const std::string sub = read_file_bytes(out_ + "talk.sub");
  EXPECT_EQ(sub.rfind("{0}{", 0), 0u) << sub;
  const std::string plain = read_file_bytes(out_ + "talk.avi");

  // Packed: the same subtitles follow the AVI's RIFF data; no ".sub" is
  // made, and the earlier run's one is left as it was.
  app().config.pack_subtitles = 1;
  run_conversion();
  EXPECT_EQ(outputs(), (std::vector<std::string>{"talk.avi", "talk.sub"}));
  EXPECT_EQ(read_file_bytes(out_ + "talk.sub"), sub);
  const std::string packed = read_file_bytes(out_ + "talk.avi");
  ASSERT_GE(packed.size(), 8u);
  uint32_t riff_size = 0;
  std::memcpy(&riff_size, packed.data() + 4, 4);
  const size_t trailer = riff_size + 8;
  ASSERT_EQ(packed.size(), trailer + 8 + sub.size());
  EXPECT_EQ(packed.substr(trailer, 4), "SUBS");
  uint32_t length = 0;
  std::memcpy(&length, packed.data() + trailer + 4, 4);
  EXPECT_EQ(length, sub.size());
  EXPECT_EQ(packed.substr(trailer + 8), sub);
  EXPECT_EQ(plain.size(), trailer);
  const avi_probe probe = probe_avi(out_ + "talk.avi");
  EXPECT_TRUE(probe.opened);
  EXPECT_EQ(probe.decode_errors, 0);

  // A ".sub" left from an earlier run is not packed into an output whose
  // segment has no subtitles of its own.
  std::ofstream(out_ + "talk.sub") << "{1}{2}stale\r\n";
  app().set_bound(0, app().segments.entries()[0].end, true, false);  // starts after every subtitle
  run_conversion();
  const std::string late = read_file_bytes(out_ + "talk.avi");
  EXPECT_EQ(late.find("stale"), std::string::npos);
}

TEST_F(Conversion, PalmDatabaseHoldsTheAviWithItsTrailer) {
  const std::string clip = clip_with_subtitles("palm");
  app().config.make_pdb = 1;
  open({clip});
  run_conversion();
  EXPECT_EQ(status(), "Conversion finished!");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"palm.pdb"}));
  const palm_payload pdb = read_palm_database(read_file_bytes(out_ + "palm.pdb"));
  ASSERT_TRUE(pdb.valid);
  EXPECT_EQ(pdb.name, "palm");
  EXPECT_EQ(pdb.type, "AVI!");
  EXPECT_EQ(pdb.creator, "CNBR");
  ASSERT_GE(pdb.data.size(), 8u);
  EXPECT_EQ(pdb.data.substr(0, 4), "RIFF");
  uint32_t riff_size = 0;
  std::memcpy(&riff_size, pdb.data.data() + 4, 4);
  ASSERT_GT(pdb.data.size(), riff_size + 16u);
  EXPECT_EQ(pdb.data.substr(riff_size + 8, 4), "SUBS");

  // The AVI inside is the one a plain run writes, byte for byte.
  app().config.make_pdb = 0;
  run_conversion();
  EXPECT_EQ(read_file_bytes(out_ + "palm.avi"), pdb.data);
  const std::string inner = out_ + "inner.avi";
  std::ofstream(inner, std::ios::binary) << pdb.data;
  const avi_probe probe = probe_avi(inner);
  EXPECT_TRUE(probe.opened);
  EXPECT_EQ(probe.decode_errors, 0);
}

}  // namespace
