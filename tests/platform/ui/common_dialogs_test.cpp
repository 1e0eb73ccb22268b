// File filters, the open dialog on a real directory, the folder chooser and shell open.
#include "platform/win/ui/common_dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "tests/platform/ui/ui_fixture.h"

namespace {

// Runs `answer` on the file dialog once it is up (it may take a few event-loop turns).
void when_shown(std::function<void(QFileDialog*)> answer) {
  // The dialog calls below block in a modal event loop, so the answer has to be scheduled before
  // the call. This timer then ticks inside that loop.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // The cast gives null when no modal widget is up or it is another kind of widget. The tick
    // then does nothing and the next one, 20 ms later, looks again.
    if (!dialog || !dialog->isVisible()) return;
    // Stopped before answering, so an answer that lets events run cannot be called a second time.
    // Deletion is deferred because this code runs inside the timer's own signal, and the lambda
    // holding `answer` belongs to that connection.
    timer->stop();
    timer->deleteLater();
    answer(dialog);
  });
  timer->start(20);
}

TEST(file_filters, patterns_match_case_insensitively_and_star_dot_star_matches_all) {
  const char* video = "*.avi; *.mpg; *.mpeg; *.wmv; *.m1v; *.mov; *.rm; *.vob; *.divx";
  EXPECT_EQ(filter_patterns("*.sub; *.srt; *.txt").size(), 3u);
  // The trailing semicolon adds no empty pattern, and *.* is reduced to * so that a name without a
  // dot, such as README below, matches too.
  EXPECT_EQ(filter_patterns("*.*;"), (std::vector<std::string>{"*"}));
  struct row {
    const char* name;
    const char* patterns;
    bool match;
  };
  // A pattern has to cover the whole name: clip.avi.txt and x.srt~ contain a listed extension but
  // do not end with it.
  const row rows[] = {
      {"clip.avi", video, true},   {"CLIP.AVI", video, true},
      {"Movie.DivX", video, true}, {"clip.avi.txt", video, false},
      {"clip.ogg", video, false},  {"README", "*.*;", true},
      {"a.b.c", "*.*;", true},     {"x.SRT", "*.sub; *.srt; *.txt", true},
      {"x.srt~", "*.srt", false},
  };
  for (const row& r : rows) EXPECT_EQ(file_matches_filter(r.name, r.patterns), r.match) << r.name;
}

TEST(open_dialog, returns_the_chosen_files_as_full_paths) {
  QTemporaryDir dir;
  for (const char* name : {"C.avi", "a.AVI", "B.avi", "notes.txt", "noext"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  open_file_request request;
  request.title = "Open video clip";
  request.filters = {{"Video Files", "*.avi; *.mpg"}, {"All Files", "*.*;"}};
  request.allow_multiple = true;
  request.initial_dir = dir.path().toStdString();
  QStringList shown;
  // Capturing locals by reference works because the answer runs while get_open_file_names is still
  // blocking in this scope.
  when_shown([&](QFileDialog* dialog) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open video clip"));
    shown = dialog->nameFilters();
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // Several names are typed as quoted strings separated by spaces. They are bare names, so the
    // full paths expected below come from the initial directory.
    name->setText(QStringLiteral("\"C.avi\" \"a.AVI\""));
    // accept is protected in QFileDialog, so it is invoked by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const auto files = get_open_file_names(request);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], dir.filePath("C.avi").toStdString());
  EXPECT_EQ(files[1], dir.filePath("a.AVI").toStdString());
  ASSERT_EQ(shown.size(), 2);
  // Each letter of an extension becomes a pair of both cases, so a.AVI is listed under *.avi as
  // well.
  EXPECT_TRUE(shown[0].contains(QStringLiteral("*.[aA][vV][iI]"))) << shown[0].toStdString();
  EXPECT_TRUE(shown[1].endsWith(QStringLiteral("(*)"))) << shown[1].toStdString();

  // Cancelled: nothing.
  when_shown([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_TRUE(get_open_file_names(request).empty());
}

TEST(open_dialog, tests_can_answer_it) {
  auto previous = set_open_file_dialog_function([](const open_file_request& r) {
    EXPECT_EQ(r.title, "Load subtitles");
    return std::vector<std::string>{"/videos/x.srt"};
  });
  open_file_request request;
  request.title = "Load subtitles";
  EXPECT_EQ(get_open_file_names(request), (std::vector<std::string>{"/videos/x.srt"}));
  // The replacement is global, so the previous function goes back for later tests.
  set_open_file_dialog_function(std::move(previous));
}

TEST(folder_chooser, starts_at_the_folder_and_shows_the_selection_as_status) {
  QTemporaryDir dir;
  QDir(dir.path()).mkdir(QStringLiteral("Videos"));
  const std::string start = dir.filePath("Videos").toStdString();
  QString status_text;
  when_shown([&](QFileDialog* dialog) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose destination directory"));
    auto* status = dialog->findChild<QLabel*>(QStringLiteral("cinna_folder_status"));
    ASSERT_NE(status, nullptr);
    // Copied before accepting, while the dialog and its label still exist.
    status_text = status->text();
    QMetaObject::invokeMethod(dialog, "accept");
  });
  folder_request request;
  request.title = "Choose destination directory";
  request.initial_dir = start;
  std::string chosen;
  ASSERT_TRUE(browse_for_folder(request, chosen));
  // Nothing was selected by hand, so accepting returns the starting folder itself.
  EXPECT_EQ(chosen, start);
  EXPECT_EQ(status_text.toStdString(), start);

  when_shown([](QFileDialog* dialog) { dialog->reject(); });
  // A cancelled chooser must leave the caller's string as it was.
  std::string untouched = "keep";
  EXPECT_FALSE(browse_for_folder(request, untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(shell, opens_with_xdg_open_as_one_argument) {
  std::vector<std::vector<std::string>> calls;
  auto previous = set_process_launcher([&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return true;
  });
  // A shell would split this at the spaces and semicolon and expand the $(...), so it must reach
  // the launcher as a single unchanged argument.
  const std::string tricky = "/home/u/My Videos/$(rm -rf ~); x.htm";
  EXPECT_TRUE(shell_open(tricky));
  EXPECT_TRUE(shell_open("http://lame.sourceforge.io"));
  EXPECT_FALSE(shell_open(""));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", tricky}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"xdg-open", "http://lame.sourceforge.io"}));
  // The recording launcher refers to the local `calls`, so it must be replaced before this test
  // returns.
  set_process_launcher(std::move(previous));
  // Under the test runner the real launcher starts nothing.
  EXPECT_FALSE(shell_open("/tmp"));
}

}  // namespace
