// Private to the user-interface layer: the Qt objects behind the handles.
// Only the layer's .cpp files include this header.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QEventLoop>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/ui/gdi.h"
#include "platform/win/ui/window.h"

struct HBITMAP__ {
  QImage image;  // Format_RGB32
};

struct HFONT__ {
  QFont font;
  DWORD charset = DEFAULT_CHARSET;
};

// A window DC borrows the painter of a paint event; a memory DC paints on
// its selected bitmap, one short-lived painter per operation.
struct HDC__ {
  QPainter* painter = nullptr;
  HBITMAP bitmap = nullptr;
  HFONT font = nullptr;
  QFont base_font;  // the window's font when no HFONT is selected
  DWORD base_charset = DEFAULT_CHARSET;
  COLORREF text_color = 0;
  bool text_color_set = false;
  int bk_mode = OPAQUE;
  COLORREF bk_color = RGB(255, 255, 255);
};

struct HMENU__ {
  std::vector<menu_item_template> items;
  std::map<int, bool> enabled;
  std::map<int, bool> checked;
  std::map<int, QPointer<QAction>> actions;
  std::map<int, std::string> shortcuts;  // portable key sequence texts ("Ctrl+O")
  HWND dialog = nullptr;
};

class dialog_window;

struct window_record {
  HWND handle = nullptr;
  QPointer<QWidget> widget;
  dialog_window* dialog = nullptr;  // the dialog the control belongs to (itself for a dialog)
  bool is_dialog = false;
  int id = 0;
  control_kind kind = control_kind::label;
  DWORD style = 0;
  std::string text;  // bytes as set, or what the user typed (UTF-8)
  HFONT font = nullptr;
  DWORD charset = DEFAULT_CHARSET;
};

namespace ui_internal {

bool on_ui_thread();
window_record* record_of(HWND handle);
window_record* record_of(const QWidget* widget);
HWND handle_of(const QWidget* widget);
HWND register_window(QWidget* widget, dialog_window* dialog, bool is_dialog, int id, control_kind kind, DWORD style);
void unregister_window(HWND handle);

// How a text is shown: in the user's language when the catalog has it
// (platform/win/translate.h), else decoded from `charset`;
// untranslated_text never looks up.
QString display_text(const std::string& bytes, DWORD charset);
QString display_text(const window_record& record);
QString untranslated_text(const std::string& bytes, DWORD charset);
std::string to_bytes(const QString& text);  // UTF-8
// The text as drawn: '&x' shows as x (a mnemonic), '&&' as '&' (controls_static.cpp).
QString without_mnemonics(const QString& text);
QColor to_qcolor(COLORREF c);

// Controls (controls*.cpp).
QWidget* create_control(dialog_window* dialog, const control_template& tmpl, HWND previous);
void refresh_control_text(window_record& record);
LRESULT control_message(window_record& record, UINT message, WPARAM wparam, LPARAM lparam);

// Whether the context-help mode, Enter, Esc, F1 and mnemonics are handled (window_keys.cpp).
void install_dialog_manager();

// Work for the user-interface thread from any thread (ui_queue.cpp).  The
// work is handed over under the queue's own mutex; Qt carries only a
// wake-up.  post_to_ui_thread always queues (false before start_ui_queue or
// after stop_ui_queue, when the work is dropped); run_on_ui_thread runs the
// work at once when called on that thread.  stop_ui_queue drops what is
// still queued.  Start and stop on the user-interface thread.
bool post_to_ui_thread(std::function<void()> work);
void run_on_ui_thread(std::function<void()> work);
void start_ui_queue();
void stop_ui_queue();

// The Qt message box and the video surface factory.
int qt_message_box(HWND owner, const char* text, const char* caption, UINT flags);
// A modeless box; `answered` is called with the button clicked.
void qt_message_box_later(HWND owner, const std::string& text, const std::string& caption, UINT flags,
                          const std::vector<std::string>& button_texts, std::function<void(int)> answered);
void install_video_surface_factory();
void remove_video_surface_factory();

// A window DC on a painter for one paint.
struct window_dc {
  HDC__ dc;
  window_dc(QPainter* painter, const QWidget* widget, const window_record* record);
  HDC get() { return &dc; }
};

}  // namespace ui_internal

class client_area : public QWidget {
 public:
  client_area(dialog_window* dialog, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  dialog_window* dialog_;
};

class dialog_window : public QWidget {
 public:
  dialog_window(QWidget* parent, Qt::WindowFlags flags);

  HWND hwnd = nullptr;
  dialog_handler* handler = nullptr;
  DWORD style = 0;
  client_area* client = nullptr;
  QMenuBar* menu_bar = nullptr;
  HMENU menu = nullptr;
  QWidget* status_bar = nullptr;
  std::vector<HWND> controls;
  bool modal = false;
  bool ended = false;
  bool destroyed = false;
  INT_PTR result = 0;
  QEventLoop* loop = nullptr;
  std::map<UINT_PTR, QTimer*> timers;
  Qt::CursorShape cursor = Qt::ArrowCursor;

  void send_command(int id, int notification, HWND control);
  void lay_out();
  int status_height() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void changeEvent(QEvent* event) override;
};

// The owner-drawn button: the dialog's handler paints it.
class owner_draw_button : public QAbstractButton {
 public:
  explicit owner_draw_button(QWidget* parent) : QAbstractButton(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A trackbar: a slider that can show a selection range.
class trackbar_widget : public QSlider {
 public:
  explicit trackbar_widget(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}
  bool show_selection = false;
  int selection_start = 0, selection_end = 0;
  // Told of a click on the channel, after the thumb moved to the clicked value.
  std::function<void(int position)> on_channel_click;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // A click on the channel (not on the thumb) moves the thumb to the
  // clicked value at once; a click on the thumb starts a drag as before.
  void mousePressEvent(QMouseEvent* event) override;
};

// An up-down control: two arrow buttons that propose position changes.
class updown_widget : public QWidget {
 public:
  explicit updown_widget(QWidget* parent);
  int minimum = 100, maximum = 0;  // Windows' default, reversed range
  int position = 0;
  HWND buddy = nullptr;
  QToolButton* up = nullptr;
  QToolButton* down = nullptr;
  // The user pressed an arrow: +1 = up.
  void step(int direction);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A label that keeps a one-line text inside its width: the font made
// smaller (not below `smallest_font`, a share of the label's own font),
// then the longest words (file names) cut in their middle, then the whole
// text cut in its middle; a cut text shows whole as the tooltip.  Labels
// that may take several lines wrap their words as before.
class fit_label : public QLabel {
 public:
  explicit fit_label(QWidget* parent) : QLabel(parent) {}
  bool one_line = false;
  double smallest_font = 0.8;   // of the label's own font; 1: never smaller
  bool always_tooltip = false;  // the status bar's parts: the whole text is always the tooltip
  // Sets the text and fits it.
  void set_full_text(const QString& text);
  // Fits the text again (after a change of size or font).
  void fit();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString shown_;
  QFont shown_font_;
  bool cut_ = false;
};

class status_bar_widget : public QFrame {
 public:
  explicit status_bar_widget(QWidget* parent);
  std::vector<int> edges{-1};
  std::vector<std::string> texts{std::string()};
  std::vector<fit_label*> labels;
  void rebuild();
  void refresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
