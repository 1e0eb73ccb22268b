// Start-up, the message loop, sent and posted messages, and timers.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTranslator>
#include <cstdlib>

#include "platform/win/ui/ui_qt.h"
#include "platform/win/ui/window_internal.h"

using namespace ui_internal;
using namespace window_internal;

namespace {

// Fusion, with the marks of check boxes and radio buttons drawn in black or
// white, whichever stands out from the box: a dark desktop theme's own grey
// mark on a near-black box hardly tells a ticked box from an empty one.
// (The mark is drawn at Fusion's own slight transparency.)
class program_style : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (button && (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) &&
        (button->state & State_Enabled)) {
      QStyleOptionButton marked(*button);
      const bool dark_box = marked.palette.color(QPalette::Base).lightness() < 128;
      marked.palette.setColor(QPalette::Text, dark_box ? QColor(255, 255, 255) : QColor(0, 0, 0));
      // On a dark desktop a ticked box takes the highlight colour (deep
      // enough for the white mark to stand out from it), as the desktop's
      // own boxes do.
      if (dark_box && (button->state & State_On))
        marked.palette.setColor(QPalette::Base, marked.palette.color(QPalette::Highlight).darker(170));
      QProxyStyle::drawPrimitive(element, &marked, painter, widget);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
};

QApplication* owned_app = nullptr;
int private_argc = 1;
char private_arg0[] = "cinnabrook";
char* private_argv[] = {private_arg0, nullptr};
message_box_handler previous_box_handler;
message_box_later_handler previous_later_handler;
post_message_handler previous_post_handler;
bool started = false;

bool quit_pending = false;
int quit_code = 0;
bool in_message_loop = false;

BOOL qt_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Checked here for the return value and again on delivery, as the window may be destroyed while
  // the message waits. TRUE means queued, not handled. Pointers in the parameters must stay valid
  // until then.
  if (!IsWindow(window)) return FALSE;
  return ui_internal::post_to_ui_thread([window, message, wparam, lparam] {
    if (ui_internal::record_of(window)) SendMessageA(window, message, wparam, lparam);
  })
             ? TRUE
             : FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and the loop.

void prefer_x11_platform() {
  const char* current = std::getenv("QT_QPA_PLATFORM");
  // A platform already chosen in the environment is kept. Qt reads the variable when the
  // application is created, so this has to run before ui_startup.
  if (!current || !*current) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void ui_startup(int* argc, char** argv) {
  if (started) return;
  started = true;
  if (!QApplication::instance()) {
    if (!argc || !argv) {
      argc = &private_argc;
      argv = private_argv;
    }
    owned_app = new QApplication(*argc, argv);
  }
  // Qt's own texts (the file dialogs' buttons and columns) in the user's
  // languages (LANGUAGE first), as far as Qt's catalogs have them.
  auto* qt_texts = new QTranslator(QApplication::instance());
  if (qt_texts->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(qt_texts);
  QApplication::setStyle(new program_style(QStyleFactory::create(QStringLiteral("Fusion"))));
  // The templates' dialog font ("MS Sans Serif" 8) does not exist here; a
  // sans face of the same size keeps the controls' texts inside their units.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Noto Sans CJK JP")});
  font.setPixelSize(11);
  QApplication::setFont(font);
  install_dialog_manager();
  ui_internal::start_ui_queue();
  previous_box_handler = set_message_box_handler(&qt_message_box);
  previous_later_handler = set_message_box_later_handler(&qt_message_box_later);
  previous_post_handler = set_post_message_handler(&qt_post_message);
  install_video_surface_factory();
}

void ui_shutdown() {
  if (!started) return;
  started = false;
  end_help_mode();
  set_message_box_handler(std::move(previous_box_handler));
  set_message_box_later_handler(std::move(previous_later_handler));
  set_post_message_handler(std::move(previous_post_handler));
  remove_video_surface_factory();
  std::vector<HWND> dialogs;
  for (auto& [value, record] : records()) {
    if (record->is_dialog) dialogs.push_back(record->handle);
  }
  for (HWND h : dialogs) DestroyWindow(h);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (owned_app) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ui_internal::stop_ui_queue();
  if (owned_app) {
    remove_dialog_manager();
    delete owned_app;
    owned_app = nullptr;
  }
}

int run_message_loop() {
  // Takes a quit posted before the loop began and returns its code without entering Qt's loop.
  if (quit_pending) {
    quit_pending = false;
    return quit_code;
  }
  in_message_loop = true;
  const int code = QApplication::exec();
  in_message_loop = false;
  // The quit has been carried out; left set, the flag would end the next run at once.
  quit_pending = false;
  return code;
}

void PostQuitMessage(int exit_code) {
  quit_pending = true;
  quit_code = exit_code;
  // Outside the loop Qt would remember the quit and end every nested loop
  // (modal dialogs, message boxes) at once; the loop takes it when it starts.
  if (in_message_loop) QCoreApplication::exit(exit_code);
}

void pump_messages() { QApplication::processEvents(QEventLoop::AllEvents); }

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  window_record* r = record_of(window);
  if (!r) return 0;
  if (!r->is_dialog) return control_message(*r, message, wparam, lparam);
  dialog_window* dialog = r->dialog;
  if (dialog->destroyed || !dialog->handler) return 0;
  switch (message) {
    case WM_COMMAND:
      // The low word is the id and the high word the notification code: 0x00010005 gives id 5 and
      // code 1.
      dialog->send_command(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_CLOSE:
      dialog->handler->on_close(window);
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command internally, so they are masked off before
      // the comparison.
      if ((wparam & 0xFFF0) == SC_CONTEXTHELP) enter_context_help_mode(window);
      return 0;
    case WM_TIMER:
      dialog->handler->on_timer(window, wparam);
      return 0;
    case WM_SETTEXT:
      return SetWindowTextA(window, reinterpret_cast<const char*>(lparam));
    case WM_DESTROY:
      return 0;
    default:
      // Messages from WM_USER upwards return the handler's own value; the rest only report 1 for
      // handled or 0.
      if (message >= WM_USER) return dialog->handler->on_user_message(window, message, wparam, lparam);
      return dialog->handler->on_input(window, message, wparam, lparam) ? 1 : 0;
  }
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  return SendMessageA(GetDlgItem(dialog, id), message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Timers, keys, cursors, help mode.

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period_ms) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog || dialog->destroyed) return 0;
  // A new id gets an empty entry that is filled below. A known id restarts its timer with the new
  // period instead of adding a second one.
  QTimer*& timer = dialog->timers[id];
  if (!timer) {
    timer = new QTimer(dialog);
    QPointer<dialog_window> target(dialog);
    QObject::connect(timer, &QTimer::timeout, [target, id] {
      if (target && !target->destroyed && target->handler) target->handler->on_timer(target->hwnd, id);
    });
  }
  timer->start(static_cast<int>(period_ms));
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  dialog_window* dialog = dialog_of(window);
  if (!dialog) return FALSE;
  auto it = dialog->timers.find(id);
  if (it == dialog->timers.end()) return FALSE;
  it->second->stop();
  // KillTimer may be called from this timer's own on_timer, so the object must outlive the signal
  // that is running.
  it->second->deleteLater();
  dialog->timers.erase(it);
  return TRUE;
}
