/*
 * Checks that the segment list survives a trip through one registry value, both byte by byte and
 * across two runs of the application. The record tests build the expected bytes by hand with put32
 * and put_text and compare them with stored_bytes, or push handmade bytes through store_raw and
 * see what read_project_record makes of them. The application tests start started_app on a stored
 * record and look at the list, the engine and the dialogs shown. All of them share that single
 * value, so each test removes it before its end.
 */
#include "app/project.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dialog_hooks.h"
#include "foundation/registry.h"
#include "foundation/stream.h"
#include "resources/main_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fixtures.h"

namespace {

// A null subtitles pointer gives a default C_string, not an empty text, because the round trip
// test expects is_null() after reading back.
C_segment seg(const char* file, const char* subtitles, uint32_t start, uint32_t end) {
  return C_segment{C_string(file), subtitles ? C_string(subtitles) : C_string(), start, end};
}

C_segment_list list_of(std::initializer_list<C_segment> entries) {
  C_segment_list list;
  for (const C_segment& s : entries) list.entries().push_back(s);
  return list;
}

// Returns an empty vector both for a missing key or value and for a value of zero length;
// value_exists tells those apart.
std::vector<uint8_t> stored_bytes() {
  HKEY key = open_key(project_key, 0);
  if (key == invalid_key) return {};
  const int32_t size = value_size(key, project_value_name);
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  if (size > 0) read_value(key, project_value_name, bytes.data(), static_cast<uint32_t>(size));
  close_key(key);
  return bytes;
}

bool value_exists() {
  HKEY key = open_key(project_key, 0);
  if (key == invalid_key) return false;
  // A negative size means the value is absent, while zero still counts as present.
  const bool exists = value_size(key, project_value_name) >= 0;
  close_key(key);
  return exists;
}

// Writes through the stream path, bypassing store_project_record, so that records it would not
// produce can be tested. ASSERT_TRUE needs a void function, and a failure here returns only from
// this helper, not from the calling test.
void store_raw(const std::vector<uint8_t>& bytes) {
  C_reg_writer writer;
  ASSERT_TRUE(writer.open(project_stream_path));
  writer.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_TRUE(writer.close());
}

// Appends the low byte first whatever the host's byte order: 60000 is 0xEA60 and becomes 60 EA 00
// 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Leaves subtitle_track out of the comparison; the track test checks it separately.
bool same(const C_segment& a, const C_segment& b) {
  return a.file == b.file && a.subtitles == b.subtitles && a.start == b.start && a.end == b.end;
}

// Counts the program's dialogs while alive, closing each at once.
struct no_dialogs {
  int shown = 0;
  dialog_observer previous;
  no_dialogs() {
    // The observer captures this, so the object must stay where it is while installed. The cancel
    // command is posted, not sent, so it is handled once the dialog takes messages from the queue.
    previous = set_dialog_observer([this](HWND d, const std::string&) {
      ++shown;
      PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
    });
  }
  // Restores the earlier observer, since the installed one would otherwise refer to a destroyed
  // object.
  ~no_dialogs() { set_dialog_observer(previous); }
};

}  // namespace

TEST(ProjectRecord, RoundTripAndByteLayout) {
  const C_segment_list list =
      list_of({seg("/v/film.avi", nullptr, 0, 60000), seg("/v/film.avi", "/v/film.srt", 60000, 120000)});
  ASSERT_TRUE(store_project_record(list));
  std::vector<uint8_t> expected;
  put32(expected, 2);
  put_text(expected, "/v/film.avi");
  put_text(expected, "");  // no subtitles: a single NUL
  put32(expected, 0);
  put32(expected, 60000);
  put_text(expected, "/v/film.avi");
  put_text(expected, "/v/film.srt");
  put32(expected, 60000);
  put32(expected, 120000);
  // Comparing the whole value also proves that nothing follows the entries when no segment has a
  // subtitle track.
  EXPECT_EQ(stored_bytes(), expected);

  C_segment_list back;
  EXPECT_EQ(read_project_record(back), 2);
  ASSERT_EQ(back.count(), 2);
  EXPECT_TRUE(same(back.entries()[0], list.entries()[0]));
  EXPECT_TRUE(same(back.entries()[1], list.entries()[1]));
  EXPECT_TRUE(back.entries()[0].subtitles.is_null());

  // An empty list removes the value.
  ASSERT_TRUE(store_project_record(C_segment_list{}));
  EXPECT_FALSE(value_exists());
  C_segment_list none;
  EXPECT_EQ(read_project_record(none), 0);
  EXPECT_TRUE(none.empty());
}

TEST(ProjectRecord, ASubtitleTrackInsideTheClipIsKeptAfterTheEntries) {
  // The subtitles path equals the clip path here, so the track number is what picks the subtitles
  // inside the clip.
  C_segment track = seg("/v/film.mkv", "/v/film.mkv", 0, 60000);
  track.subtitle_track = 2;
  const C_segment_list list = list_of({track, seg("/v/other.avi", "/v/other.srt", 0, 1000)});
  ASSERT_TRUE(store_project_record(list));
  std::vector<uint8_t> expected;
  put32(expected, 2);
  put_text(expected, "/v/film.mkv");
  put_text(expected, "/v/film.mkv");
  put32(expected, 0);
  put32(expected, 60000);
  put_text(expected, "/v/other.avi");
  put_text(expected, "/v/other.srt");
  put32(expected, 0);
  put32(expected, 1000);
  // Copied before the tail is added, to serve below as a record without tracks.
  const std::vector<uint8_t> old_layout = expected;
  // The tail is the tag followed by one 32-bit track per entry in list order, here 2 and 0. One
  // nonzero track is enough to have the zero of the other entry written too.
  put32(expected, project_tracks_tag);
  put32(expected, 2);
  put32(expected, 0);
  EXPECT_EQ(stored_bytes(), expected);

  C_segment_list back;
  ASSERT_EQ(read_project_record(back), 2);
  EXPECT_EQ(back.entries()[0].subtitle_track, 2);
  EXPECT_EQ(back.entries()[1].subtitle_track, 0);
  EXPECT_STREQ(back.entries()[1].subtitles.c_str(), "/v/other.srt");

  // The record an older program stored: files only.
  store_raw(old_layout);
  C_segment_list old;
  ASSERT_EQ(read_project_record(old), 2);
  // Without the tail the track falls back to 0, while the subtitles path is still restored.
  EXPECT_EQ(old.entries()[0].subtitle_track, 0);
  EXPECT_STREQ(old.entries()[0].subtitles.c_str(), "/v/film.mkv");
  remove_project_record();
}

TEST(ProjectRecord, RecordCutShortKeepsTheWholeEntriesBeforeTheCut) {
  std::vector<uint8_t> whole;
  put32(whole, 3);
  size_t first_two = 0;  // where the third entry starts
  for (int i = 0; i < 3; ++i) {
    // The first two entries take 22 and 34 bytes after the 4-byte count, so this is 60 and the
    // whole record is 82 bytes.
    if (i == 2) first_two = whole.size();
    put_text(whole, "/v/clip" + std::to_string(i) + ".avi");
    put_text(whole, i == 1 ? "/v/clip1.sub" : "");
    put32(whole, static_cast<uint32_t>(i * 1000));
    put32(whole, static_cast<uint32_t>(i * 1000 + 500));
  }
  struct cut_case {
    size_t length;
    int entries;
  };
  // The third entry is a 13-byte path with its NUL, a lone NUL for subtitles, and two 4-byte
  // numbers. The cuts therefore fall inside the path (+5), right after it (+13), three bytes into
  // the start time (+17) and exactly between entries (+0). The last three leave only the count,
  // half of it, or nothing. The stored count still says 3 wherever it is whole, so the reader has
  // to stop by the data left.
  for (const cut_case& c :
       {cut_case{whole.size(), 3}, cut_case{first_two + 5, 2}, cut_case{first_two + 13, 2},
        cut_case{first_two + 14 + 3, 2}, cut_case{first_two, 2}, cut_case{4, 0}, cut_case{2, 0}, cut_case{0, 0}}) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.length));
    store_raw(bytes);
    C_segment_list list;
    EXPECT_EQ(read_project_record(list), c.entries) << c.length;
    ASSERT_EQ(list.count(), c.entries) << c.length;
    if (c.entries >= 2) {
      EXPECT_STREQ(list.entries()[1].subtitles.c_str(), "/v/clip1.sub");
      // Entry 1 ends at 1 * 1000 + 500, which shows that the last entry before the cut was read to
      // its final field.
      EXPECT_EQ(list.entries()[1].end, 1500u);
    }
  }

  // A negative count restores nothing; a count beyond the data stops at its end.
  std::vector<uint8_t> negative;
  put32(negative, 0xFFFFFFFF);
  negative.insert(negative.end(), whole.begin() + 4, whole.end());
  store_raw(negative);
  C_segment_list list;
  EXPECT_EQ(read_project_record(list), 0);
  std::vector<uint8_t> large = whole;
  // Changes only the lowest byte of the count, turning 3 into 200 with data for three entries.
  large[0] = 200;
  store_raw(large);
  EXPECT_EQ(read_project_record(list), 3);
  remove_project_record();
}

TEST(ProjectAtExitAndStart, ListComesBackWithTheFirstClipOpen) {
  const std::string clip = fixture_path(fixture_kind::avi_mpeg4_mp3);
  {
    // The first run saves both the setting and the list, and its scope ends before the second run
    // starts, which must find them in storage.
    started_app app;
    ASSERT_TRUE(app.started);
    app->config.load_last_project = 1;
    ASSERT_TRUE(app->config.save());
    app->segments.entries() = {seg(clip.c_str(), nullptr, 0, 1000), seg(clip.c_str(), "/v/film.srt", 1000, 2000)};
    app->save_project();
  }
  {
    // Declared before the application so that it also sees dialogs raised during startup and is
    // destroyed after it.
    no_dialogs dialogs;
    started_app app;
    ASSERT_TRUE(app.started);
    ASSERT_EQ(app->segments.count(), 2);
    EXPECT_EQ(app->segments.current, 0);
    EXPECT_EQ(app->segments.entries()[0].start, 0u);
    EXPECT_EQ(app->segments.entries()[0].end, 1000u);
    EXPECT_EQ(app->segments.entries()[1].start, 1000u);
    EXPECT_EQ(app->segments.entries()[1].end, 2000u);
    EXPECT_STREQ(app->segments.entries()[1].subtitles.c_str(), "/v/film.srt");
    EXPECT_EQ(app->engine.state, state_ready);
    EXPECT_EQ(list_count(app->list_box), 2);
    EXPECT_LT(app->current_time(), 100);
    EXPECT_EQ(dialogs.shown, 0);

    // With the setting off, Exit leaves the stored list alone.
    const std::vector<uint8_t> before = stored_bytes();
    app->config.load_last_project = 0;
    // Clearing the list first makes the check meaningful: a save that ignored the setting would
    // change or remove the stored value.
    app->segments.entries().clear();
    app->save_project();
    EXPECT_EQ(stored_bytes(), before);
    // With it on, an empty list removes it.
    app->config.load_last_project = 1;
    // The list is still empty from above, so only the setting differs from the previous call.
    app->save_project();
    EXPECT_FALSE(value_exists());
  }
}

TEST(ProjectAtExitAndStart, MissingFirstClipIsSilentAndTheListStays) {
  {
    started_app app;
    ASSERT_TRUE(app.started);
    app->config.load_last_project = 1;
    ASSERT_TRUE(app->config.save());
  }
  // Stored after the first application is gone, so nothing it does while closing can replace this
  // record.
  ASSERT_TRUE(store_project_record(list_of({seg("/nonexistent/gone.avi", nullptr, 0, 5000)})));
  no_dialogs dialogs;
  started_app app;
  ASSERT_TRUE(app.started);
  EXPECT_EQ(app->segments.count(), 1);
  EXPECT_EQ(list_count(app->list_box), 1);
  // The clip cannot be opened, so the engine stays closed, yet its entry remains in both the list
  // and the list box.
  EXPECT_EQ(app->engine.state, state_closed);
  EXPECT_EQ(dialogs.shown, 0);
  remove_project_record();
}
