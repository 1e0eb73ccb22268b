// The open-file and folder dialogs (Qt's own widgets, the same on every
// desktop) and shell open through xdg-open.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <cstdlib>
#include <mutex>

#include "platform/win/ui/common_dialogs.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

// Each public call takes its replaceable function out of a static slot under this mutex, then
// calls that copy with the mutex released; an empty slot falls through to the real Qt dialog or to
// a detached process. The setters swap a slot under the same mutex and hand the old function back,
// so a caller can put it back later. The filter helpers split pattern lists for the open dialog
// and also match file names without any dialog.
std::mutex hook_mutex;
// Returns a reference into the shared slot, so a caller holds hook_mutex for as long as it reads
// or moves through it. The same goes for the two slots below.
open_file_dialog_function& open_hook() {
  static open_file_dialog_function f;
  return f;
}
folder_dialog_function& folder_hook() {
  static folder_dialog_function f;
  return f;
}
process_launcher& launcher_hook() {
  static process_launcher f;
  return f;
}

// Goes up to the top-level window holding the owner's widget. An unknown handle or a record
// without a widget gives null, and the dialog then opens without a parent.
QWidget* parent_of(HWND owner) {
  window_record* r = record_of(owner);
  return r && r->widget ? r->widget->window() : nullptr;
}

// A case-insensitive wildcard for the file dialog: "*.avi" -> "*.[aA][vV][iI]".
QString caseless(const std::string& pattern) {
  QString out;
  for (QChar c : QString::fromStdString(pattern)) {
    // Characters without two cases stay as they are, so "*.mp3" becomes "*.[mM][pP]3" and the
    // wildcards keep their meaning.
    if (c.isLetter() && c.toLower() != c.toUpper()) {
      out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
    } else {
      out += c;
    }
  }
  return out;
}

// The whole name has to match, not a part of it. On a mismatch the latest '*' swallows one more
// character and matching resumes behind it. With "*.avi" and "a.b.avi", the first dot matches but
// 'b' fails against 'a'; the star then grows to "a.b" and the rest fits.
bool wildcard_match(const char* p, const char* s) {
  // Iterative '*' and '?' matching on lower-cased ASCII; other bytes compare as they are.
  const char* star = nullptr;
  const char* resume = nullptr;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  while (*s) {
    if (*p == '*') {
      star = p++;
      resume = s;
    } else if (*p == '?' || (*p && lower(*p) == lower(*s))) {
      ++p;
      ++s;
    } else if (star) {
      // Going back to the latest star is enough, because an earlier star taking more characters
      // could not match anything this one can't.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  // The name is used up here, so trailing stars may stand for nothing, but any other pattern
  // character left over means no match.
  return *p == '\0';
}

std::vector<std::string> real_open_dialog(const open_file_request& request) {
  QFileDialog dialog(parent_of(request.owner), ui_internal::display_text(request.title, DEFAULT_CHARSET),
                     QString::fromStdString(request.initial_dir));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setFileMode(request.allow_multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  QStringList filters;
  for (const auto& [name, patterns] : request.filters) {
    QStringList parts;
    for (const std::string& p : filter_patterns(patterns)) parts << caseless(p);
    // Qt reads the patterns from the parentheses, separated by spaces: "Video" with "*.avi;*.mpg"
    // gives "Video (*.[aA][vV][iI] *.[mM][pP][gG])".
    filters << ui_internal::display_text(name, DEFAULT_CHARSET) + QStringLiteral(" (") + parts.join(QLatin1Char(' ')) +
                   QLatin1Char(')');
  }
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  dialog.setObjectName(QStringLiteral("cinna_open_dialog"));
  if (dialog.exec() != QDialog::Accepted) return {};
  std::vector<std::string> out;
  for (const QString& f : dialog.selectedFiles()) out.push_back(f.toStdString());
  return out;
}

bool real_folder_dialog(const folder_request& request, std::string& chosen) {
  QFileDialog dialog(parent_of(request.owner), ui_internal::display_text(request.title, DEFAULT_CHARSET));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setObjectName(QStringLiteral("cinna_folder_dialog"));
  // The status line: the path of the selected folder.
  auto* status = new QLabel(&dialog);
  status->setObjectName(QStringLiteral("cinna_folder_status"));
  status->setTextFormat(Qt::PlainText);
  if (auto* grid = dynamic_cast<QGridLayout*>(dialog.layout())) {
    // rowCount() is the index of the first free row, so the label goes below the dialog's own
    // widgets and spans the full width.
    grid->addWidget(status, grid->rowCount(), 0, 1, grid->columnCount());
  }
  QObject::connect(&dialog, &QFileDialog::currentChanged, status,
                   [status](const QString& path) { status->setText(QDir::toNativeSeparators(path)); });
  if (!request.initial_dir.empty()) {
    // Shown from its parent with itself selected, so that accepting at once keeps it.
    const QString initial = QDir::cleanPath(QString::fromStdString(request.initial_dir));
    QDir parent(initial);
    // The name is read before cdUp() changes the directory: "/home/u/Video" gives "Video" and then
    // moves to "/home/u". The root has an empty name and is opened directly instead.
    const QString name = parent.dirName();
    if (parent.cdUp() && !name.isEmpty()) {
      dialog.setDirectory(parent);
      dialog.selectFile(name);
    } else {
      dialog.setDirectory(initial);
    }
    status->setText(initial);
  }
  // On cancel `chosen` is left as the caller passed it.
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  chosen = QDir::cleanPath(files.front()).toStdString();
  return true;
}

bool real_launcher(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // A test run never starts a browser or file manager, even one that forgot its launcher.
  if (const char* test = std::getenv("CINNA_TEST"); test && *test) return false;
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  // The result says whether the process started, not whether it managed to open the target;
  // nothing waits for it to end.
  return QProcess::startDetached(QString::fromStdString(argv[0]), args);
}

}  // namespace

std::vector<std::string> filter_patterns(std::string_view patterns) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    // Runs of separators, as in "*.avi; *.mpg", reach this with nothing collected and add no empty
    // pattern.
    if (current.empty()) return;
    // Taken literally "*.*" would demand a dot and miss a name such as "README".
    out.push_back(current == "*.*" ? std::string("*") : current);
    current.clear();
  };
  for (char c : patterns) {
    if (c == ';' || c == ' ' || c == '\t') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

bool file_matches_filter(std::string_view file_name, std::string_view patterns) {
  // wildcard_match reads up to a terminating zero, which a string_view need not have, hence the
  // copy. An empty pattern list matches no name.
  const std::string name(file_name);
  for (const std::string& p : filter_patterns(patterns)) {
    if (wildcard_match(p.c_str(), name.c_str())) return true;
  }
  return false;
}

std::vector<std::string> get_open_file_names(const open_file_request& request) {
  // Calling the function while holding the mutex would deadlock if it called a setter, and would
  // block other threads for as long as a modal dialog is open.
  open_file_dialog_function f;
  {
    std::lock_guard lock(hook_mutex);
    f = open_hook();
  }
  return f ? f(request) : real_open_dialog(request);
}

bool browse_for_folder(const folder_request& request, std::string& chosen) {
  folder_dialog_function f;
  {
    std::lock_guard lock(hook_mutex);
    f = folder_hook();
  }
  return f ? f(request, chosen) : real_folder_dialog(request, chosen);
}

bool shell_open(const std::string& target) {
  if (target.empty()) return false;
  process_launcher f;
  {
    std::lock_guard lock(hook_mutex);
    f = launcher_hook();
  }
  const std::vector<std::string> argv{"xdg-open", target};
  return f ? f(argv) : real_launcher(argv);
}

open_file_dialog_function set_open_file_dialog_function(open_file_dialog_function f) {
  std::lock_guard lock(hook_mutex);
  // A moved-from std::function has an unspecified state, so the slot must be assigned again before
  // the lock is released.
  auto previous = std::move(open_hook());
  open_hook() = std::move(f);
  return previous;
}

folder_dialog_function set_folder_dialog_function(folder_dialog_function f) {
  std::lock_guard lock(hook_mutex);
  auto previous = std::move(folder_hook());
  folder_hook() = std::move(f);
  return previous;
}

process_launcher set_process_launcher(process_launcher f) {
  std::lock_guard lock(hook_mutex);
  auto previous = std::move(launcher_hook());
  launcher_hook() = std::move(f);
  return previous;
}
