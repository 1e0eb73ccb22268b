// The conversion run's files, driven through the program's main window
// (offscreen): which names the outputs take, which files they may replace,
// the question about existing outputs, and the runs that must leave nothing
// behind (a full disk, a segment without a picture, a conversion that
// cannot start).
#include <atomic>
#include <map>

#include "app/dialog_hooks.h"
#include "resources/dialogs.h"
#include "tests/app/conversion_fixture.h"

namespace {

using namespace conversion_test;

// Binary mode keeps "\r\n" as two bytes exactly as given. The stream is a temporary, so the file
// is flushed and closed before the function returns and can be opened or compared at once.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A copy of a short clip (video only, 25 frames a second) in `folder`.
std::string clip_named_in(const std::string& folder, const std::string& name) {
  // `folder` must end in a slash, since the name is simply appended. The content is the same AVI
  // whatever the name says: "clip.mov" holds the same bytes as "clip.avi".
  fs::create_directories(folder);
  fs::copy_file(fixture_path(fixture_kind::video_only), folder + name, fs::copy_options::overwrite_existing);
  return folder + name;
}

std::string without_returns(std::string text) {
  // The question's text may break its lines with "\r\n". Dropping every '\r' lets the expected
  // text be written with '\n' alone: "a\r\nb" becomes "a\nb".
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A copy of `clip` whose video chunks are all 0xFF bytes: it opens, but no
// picture decodes.
std::string undecodable_copy(const std::string& clip, const std::string& path) {
  std::string bytes = read_file_bytes(clip);
  size_t at = bytes.find("movi");
  EXPECT_NE(at, std::string::npos);
  // Steps over the list type "movi" to the first chunk header, which is a four-byte tag followed
  // by a four-byte little-endian size.
  at += 4;
  while (at + 8 <= bytes.size()) {
    const std::string tag = bytes.substr(at, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    // The walk ends at the index, or at a chunk whose stated size runs past the end of the file,
    // so the memset below stays inside the buffer.
    if (tag == "idx1" || at + 8 + size > bytes.size()) break;
    if (tag == "LIST") {
      // A nested list is entered rather than skipped: 12 bytes cover its tag, size and list type,
      // and the next round reads the first chunk inside it.
      at += 12;
      continue;
    }
    // The first two characters of the tag are the stream number, so "00dc" matches by its last
    // two. Only the payload is overwritten; headers, sizes and index stay valid, which is why the
    // clip still opens.
    if (tag.compare(2, 2, "dc") == 0) std::memset(bytes.data() + at + 8, 0xFF, size);
    // RIFF chunks are padded to an even length that the size field leaves out: a chunk of 5 bytes
    // takes 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  write_text(path, bytes);
  return path;
}

// Adds a folder for source clips and the asking policy to the base fixture. Tests answer the
// question through the dialog observer, so a test that expects the question must set one before it
// converts.
class ConversionNames : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    // This must follow the base SetUp, which creates the window and sets the policy to replace;
    // under that policy the rows about earlier outputs would get no question.
    app().set_existing_policy(existing_outputs::ask);  // the program's own
    // `out_` ends in a slash, so this names a sibling of the destination. Clips kept there do not
    // show up in outputs().
    clips_ = out_ + "../clips-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(clips_);
    fs::create_directories(clips_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    // Observers set by the tests capture their locals by reference. An ASSERT that returns early
    // skips the test's own reset, so the observer is dropped here, before the window is destroyed.
    set_dialog_observer({});
    Conversion::TearDown();
  }
  std::string clips_;
};

// Each case prepares clips and files, converts every clip in the list once
// and looks at the destination afterwards.
struct name_case {
  const char* name;
  // Runs after the loop has reset folders and settings, so what it changes in `app.config` holds
  // for this row. It returns the clips to open, in list order.
  std::function<std::vector<std::string>(const std::string& out, const std::string& clips, C_test_app& app)> setup;
  int answer;                        // the button the question gets; 0: no question may come
  // Compared as a whole and in order, so an unexpected extra file fails the row too. '-' sorts
  // before '.', hence "clip-2.avi" ahead of "clip.avi".
  std::vector<std::string> outputs;  // the destination's names afterwards
  std::vector<std::string> kept;     // files (relative to out or absolute) that must keep their bytes
  std::string status;                // the status line afterwards (a prefix)
};

// One window serves all the rows, so the loop puts back whatever a row may have changed before the
// next setup runs. To add a row that touches another setting, reset that setting in the loop as
// well.
TEST_F(ConversionNames, OutputsNeverReplaceTheWrongFile) {
  const std::string victim_text = "a file of the user's";
  const std::vector<name_case> cases = {
      {"the source's own folder",
       [](const std::string& out, const std::string&, C_test_app&) {
         // The natural output name is the source clip itself. That is never offered for
         // replacement: the output is numbered and no question comes.
         return std::vector<std::string>{clip_named_in(out, "y.avi")};
       },
       0,
       {"y-2.avi", "y.avi"},
       {"y.avi"},
       "Conversion finished! Saved under new names: y-2.avi."},
      {"two clips of one name",
       [](const std::string&, const std::string& clips, C_test_app&) {
         // Both clips reduce to the output name "clip.avi". The clash arises within one run, so
         // the second is numbered without asking, and the first one's output survives.
         return std::vector<std::string>{clip_named_in(clips + "a/", "clip.avi"),
                                         clip_named_in(clips + "b/", "clip.mov")};
       },
       0,
       {"clip-2.avi", "clip.avi"},
       {},
       "Conversion finished! Saved under new names: clip-2.avi."},
      {"the clip's own subtitle file",
       [](const std::string& out, const std::string&, C_test_app& app) {
         // Unpacked subtitles make a second output, "talk.sub". Here the clip and its own subtitle
         // file occupy both names, and the new pair moves to "talk-2" together.
         app.config.pack_subtitles = 0;
         write_text(out + "talk.sub", "{0}{20}Hello\r\n");
         return std::vector<std::string>{clip_named_in(out, "talk.avi")};
       },
       0,
       {"talk-2.avi", "talk-2.sub", "talk.avi", "talk.sub"},
       {"talk.avi", "talk.sub"},
       "Conversion finished! Saved under new names: talk-2.avi."},
      {"an earlier output, replace all",
       [](const std::string& out, const std::string& clips, C_test_app&) {
         // This text is no AVI and the row lists nothing as kept, so the probe at the end of the
         // loop passes only if the file was really replaced.
         write_text(out + "clip.avi", "an earlier run's file");
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       existing_ids::replace_all,
       {"clip.avi"},
       {},
       "Conversion finished!"},
      {"an earlier output, keep both",
       [](const std::string& out, const std::string& clips, C_test_app&) {
         write_text(out + "clip.avi", "an earlier run's file");
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       existing_ids::keep_both,
       {"clip-2.avi", "clip.avi"},
       {"clip.avi"},
       "Conversion finished! Saved under new names: clip-2.avi."},
      {"an earlier output, skip those",
       [](const std::string& out, const std::string& clips, C_test_app&) {
         write_text(out + "clip.avi", "an earlier run's file");
         // The second clip has a free name, which shows that skipping drops just the clip in
         // conflict and the run carries on with the rest.
         return std::vector<std::string>{clip_named_in(clips, "clip.avi"), clip_named_in(clips, "other.avi")};
       },
       existing_ids::skip_those,
       {"clip.avi", "other.avi"},
       {"clip.avi"},
       "Conversion finished! Not converted: clip.avi (exists)."},
      {"an earlier output, cancel",
       [](const std::string& out, const std::string& clips, C_test_app&) {
         write_text(out + "clip.avi", "an earlier run's file");
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       existing_ids::cancel,
       {"clip.avi"},
       {"clip.avi"},
       "Conversion canceled"},
      {"a symbolic link at the output's name",
       [&](const std::string& out, const std::string& clips, C_test_app&) {
         write_text(clips + "victim", victim_text);
         // Writing through the link would overwrite the victim outside the destination. The link
         // counts as a taken name, yet raises no question, and the victim's bytes are compared
         // afterwards.
         fs::create_symlink(clips + "victim", out + "clip.avi");
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       0,
       {"clip-2.avi", "clip.avi"},
       {"victim"},
       "Conversion finished! Saved under new names: clip-2.avi."},
      {"a symbolic link at the subtitle file's name",
       [&](const std::string& out, const std::string& clips, C_test_app& app) {
         app.config.pack_subtitles = 0;
         write_text(clips + "victim", victim_text);
         write_text(clips + "talk.sub", "{0}{20}Hello\r\n");
         // Only the subtitle name is taken; "talk.avi" is free. The expected list still has no
         // "talk.avi", because the video and its subtitles must share one base name.
         fs::create_symlink(clips + "victim", out + "talk.sub");
         return std::vector<std::string>{clip_named_in(clips, "talk.avi")};
       },
       0,
       {"talk-2.avi", "talk-2.sub", "talk.sub"},
       {"victim"},
       "Conversion finished! Saved under new names: talk-2.avi."},
      {"a full disk",
       [](const std::string& out, const std::string& clips, C_test_app&) {
         // The hook outlives this setup call, so it holds the counter by shared pointer and the
         // folder by value.
         auto calls = std::make_shared<std::atomic<int>>(0);
         set_file_fault_hook([out, calls](file_operation operation, const char* path) -> DWORD {
           // The counter rises only for writes to paths that begin with the destination folder.
           // Writes 1 to 5 succeed and the sixth and later fail, so the run already has a partial
           // file, which it must remove.
           return operation == file_operation::write_file && std::string(path).rfind(out, 0) == 0 && ++*calls > 5
                      ? ERROR_DISK_FULL
                      : ERROR_SUCCESS;
         });
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       0,
       {},
       {},
       "Conversion failed: The disk is full: '"},
      {"a full disk while the Palm database is written",
       [](const std::string& out, const std::string& clips, C_test_app& app) {
         app.config.make_pdb = 1;
         // The database is the second temporary the run writes.
         auto written = std::make_shared<std::vector<std::string>>();
         set_file_fault_hook([out, written](file_operation operation, const char* path) -> DWORD {
           if (operation != file_operation::write_file || std::string(path).rfind(out, 0) != 0) return ERROR_SUCCESS;
           // Collects distinct paths in order of their first write. With files A then B, writes to
           // A pass even after B has appeared, while each write to B fails because B is last in a
           // list of two.
           if (std::find(written->begin(), written->end(), path) == written->end()) written->push_back(path);
           return written->size() > 1 && written->back() == path ? ERROR_DISK_FULL : ERROR_SUCCESS;
         });
         return std::vector<std::string>{clip_named_in(clips, "clip.avi")};
       },
       0,
       {},
       {},
       "Conversion failed: The disk is full: '"},
  };
  for (const name_case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(out_);
    fs::remove_all(clips_);
    fs::create_directories(out_);
    fs::create_directories(clips_);
    app().close_all();
    // Rows switch these settings for themselves; without the reset, the Palm database row or an
    // unpacked subtitle row would change the outputs of rows after it.
    app().config.make_pdb = 0;
    app().config.pack_subtitles = 1;
    app().config.auto_load_subtitles = 1;
    boxes.clear();
    const std::vector<std::string> clips = test.setup(out_, clips_, app());
    std::map<std::string, std::string> kept;
    for (const std::string& name : test.kept) {
      // A name is looked for in the destination first and then among the clips, which is how
      // "victim" is found. The bytes are taken after setup and before the run.
      const std::string path = fs::exists(out_ + name) ? out_ + name : clips_ + name;
      kept[path] = read_file_bytes(path);
    }
    std::vector<std::string> questions;
    set_dialog_observer([&](HWND dialog, const std::string& name) {
      if (name != "IDD_EXISTING_FILES") return;
      questions.push_back(GetDlgItemTextA(dialog, existing_ids::names));
      // The click is posted, so it is handled after the observer returns. A row that expects no
      // question cancels one that comes anyway: the run ends instead of waiting, and the recorded
      // question fails the row below.
      PostMessageA(dialog, WM_COMMAND, MAKELONG(test.answer ? test.answer : IDCANCEL, BN_CLICKED), 0);
    });
    open(clips);
    ASSERT_EQ(app().segments.count(), static_cast<int32_t>(clips.size()));
    run_conversion();
    set_file_fault_hook({});
    // The observer refers to `questions` and `test`, which end with this iteration, so it must not
    // stay installed.
    set_dialog_observer({});

    EXPECT_EQ(outputs(), test.outputs);
    EXPECT_EQ(status().rfind(test.status, 0), 0u) << status();
    if (test.answer) {
      ASSERT_EQ(questions.size(), 1u);
      // The question lists full paths, one to a line, and only those in conflict: "other.avi" of
      // the skipping row must not appear.
      EXPECT_EQ(without_returns(questions[0]), out_ + "clip.avi\n");
    } else {
      EXPECT_TRUE(questions.empty()) << questions[0];
    }
    // Comparing inside EXPECT_TRUE keeps whole clips out of the failure message, which EXPECT_EQ
    // would print.
    for (const auto& [path, bytes] : kept) EXPECT_TRUE(read_file_bytes(path) == bytes) << path << " was changed";
    // What the run made is complete.
    for (const std::string& name : outputs()) {
      // Leaves only the AVI files this run wrote: kept files, links and subtitle files are passed
      // over. The length test comes before the subtraction, which would wrap around for names
      // under four characters.
      if (kept.count(out_ + name) || fs::is_symlink(out_ + name) || name.size() < 4 ||
          name.compare(name.size() - 4, 4, ".avi") != 0)
        continue;
      EXPECT_TRUE(probe_avi(out_ + name).opened) << name;
    }
  }
}

// A segment that gives no picture, or a conversion that cannot start,
// leaves no file and is named; the segments after it are converted.
TEST_F(ConversionNames, NoPictureOrNoStartLeavesNothing) {
  struct nothing_case {
    const char* name;
    // Opens the clips itself, unlike the setup above, because bounds and splits can only be set on
    // entries already in the list.
    std::function<void(const std::string& clips, C_test_app& app)> setup;  // fills the list
    std::vector<std::string> outputs;
    std::string status;
    std::string box;  // the caption of a box that must come, empty: none
  };
  const std::vector<nothing_case> cases = {
      {"a part between two frames",
       [&](const std::string& clips, C_test_app&) {
         open({clip_named_in(clips, "still.avi")});
         app().set_bound(0, 10, true, false);
         app().set_bound(0, 30, false, false);  // 25 frames a second: none from 10 to 30 ms
         // Passing false appends the clip, so entry 0 stays in the list with the bounds just set.
         open({clip_named_in(clips, "next.avi")}, false);
       },
       {"next.avi"},
       "Conversion finished! Not converted: still.avi (no video frame).",
       ""},
      {"an entry of length zero",
       [&](const std::string& clips, C_test_app&) {
         open({clip_named_in(clips, "still.avi")});
         // The split gives still(1_2) and still(2_2). Both bounds of the first are then put at
         // 1000 ms; the second keeps its number although the first leaves no file.
         app().split_current();
         app().set_bound(0, 1000, true, false);
         app().set_bound(0, 1000, false, false);
       },
       {"still(2_2).avi"},
       "Conversion finished! Not converted: still(1_2).avi (no video frame).",
       ""},
      {"video that does not decode",
       [&](const std::string& clips, C_test_app&) {
         open({undecodable_copy(fixture_path(fixture_kind::video_only), clips + "broken.avi"),
               clip_named_in(clips, "next.avi")});
       },
       {"next.avi"},
       "Conversion finished! Not converted: broken.avi (no video frame).",
       ""},
      {"no compressor (<uncompressed>)",
       [&](const std::string& clips, C_test_app& app) {
         open({clip_named_in(clips, "still.avi")});
         app.select_codec(0);
       },
       {},
       "Cannot convert: ",
       "Convert error"},
  };
  for (const nothing_case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(out_);
    fs::remove_all(clips_);
    fs::create_directories(clips_);
    app().close_all();
    // The row without a compressor leaves codec row 0 selected, so each case starts by choosing
    // row 1 again.
    app().select_codec(1);
    boxes.clear();
    test.setup(clips_, app());
    run_conversion();
    // The destination was removed and not made again, so a run that is refused may leave no folder
    // at all; that counts as no outputs.
    EXPECT_EQ(fs::exists(out_) ? outputs() : std::vector<std::string>{}, test.outputs);
    EXPECT_EQ(status().rfind(test.status, 0), 0u) << status();
    if (test.box.empty()) {
      EXPECT_TRUE(boxes.empty()) << boxes[0].caption << ": " << boxes[0].text;
    } else {
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes[0].caption, test.box);
    }
  }
  app().select_codec(1);
}

}  // namespace

TEST_F(ConversionNames, CancelOrSkipAtTheQuestionKeepsTheListAndThePicture) {
  const std::string a = clip_named_in(clips_, "first.avi"), b = clip_named_in(clips_, "second.avi");
  // Both names are taken, so skipping those leaves nothing to convert. Either answer must
  // therefore end with the list and the preview as they were.
  write_text(out_ + "first.avi", "kept");
  write_text(out_ + "second.avi", "kept");
  for (const int answer : {IDCANCEL, existing_ids::skip_those}) {
    SCOPED_TRACE(answer);
    app().close_all();
    open({a, b});
    // The list box row and the program's current entry are set separately, and both are checked
    // after cancelling. Row 1 is used because a fall back to the first row would go unnoticed with
    // row 0.
    list_set_selection(app().list_box, 1);
    app().select(1);
    ASSERT_EQ(app().engine.state, state_ready);
    set_dialog_observer([&](HWND dialog, const std::string& name) {
      if (name == "IDD_EXISTING_FILES") PostMessageA(dialog, WM_COMMAND, MAKELONG(answer, BN_CLICKED), 0);
    });
    run_conversion();
    set_dialog_observer({});
    ASSERT_EQ(app().engine.state, state_ready);
    if (answer == IDCANCEL) {
      // The selection stays on the row it was on.
      EXPECT_EQ(app().segments.current, 1);
      EXPECT_EQ(list_get_selection(app().list_box), 1);
      EXPECT_EQ(status(), "Conversion canceled");
    }
    // The clip on show is cued, its picture on screen, not stopped black until a step.
    OAFilterState state = State_Stopped;
    ASSERT_TRUE(app().engine.media_control);
    (void)app().engine.media_control->GetState(1000, &state);
    EXPECT_EQ(state, State_Paused);
    EXPECT_TRUE(read_file_bytes(out_ + "first.avi") == std::string("kept"));
  }
}
