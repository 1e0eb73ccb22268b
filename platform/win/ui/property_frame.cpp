// The property frame: tabs of property pages with OK, Cancel and Apply.
#include <QTabWidget>

#include "platform/win/ui/property_frame.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

// Runs a modal dialog that shows each property page on its own tab and passes OK and Apply on to
// the pages. show_property_frame builds a template with provisional sizes and runs it with a
// frame_handler, which refers to the function's own page list. On init the handler makes a
// registered host window per page, sizes the frame around the largest page and then activates the
// pages; on destroy it deactivates them before the hosts lose their handles.
constexpr int apply_id = 0x3021;  // the frame's Apply button
constexpr int margin = 7;
constexpr int button_width = 75;
constexpr int button_height = 23;

class frame_handler : public dialog_handler {
 public:
  explicit frame_handler(std::vector<property_page_site>& pages) : pages_(pages) {}

  bool on_init(HWND frame) override {
    window_record* r = record_of(frame);
    dialog_window* dialog = r->dialog;
    int width = 200, height = 100;
    for (const auto& p : pages_) {
      width = std::max<int>(width, p.size.cx);
      height = std::max<int>(height, p.size.cy);
    }
    auto* tabs = new QTabWidget(dialog->client);
    for (size_t i = 0; i < pages_.size(); ++i) {
      auto* host = new QWidget;
      host->setFixedSize(pages_[i].size.cx, pages_[i].size.cy);
      // The tab widget resizes its direct pages to fill its area, so a holder takes that resizing
      // and the host inside keeps the page's exact size.
      auto* holder = new QWidget;
      host->setParent(holder);
      tabs->addTab(holder, display_text(pages_[i].title, DEFAULT_CHARSET));
      // Registering gives the page code an HWND for its host, but does not add it to the dialog's
      // controls, so on_destroy must unregister it from hosts_.
      hosts_.push_back(register_window(host, dialog, false, 0, control_kind::group_box, 0));
    }
    const QSize frame_extra = tabs->sizeHint() - tabs->currentWidget()->sizeHint();
    const int tab_w = width + std::max(8, frame_extra.width());
    const int tab_h = height + std::max(30, frame_extra.height());
    tabs->setGeometry(margin, margin, tab_w, tab_h);
    tabs->show();
    const int client_w = tab_w + 2 * margin;
    const int client_h = tab_h + 3 * margin + button_height;
    set_client_size(frame, client_w, client_h);
    const int y = tab_h + 2 * margin;
    const int ids[] = {IDOK, IDCANCEL, apply_id};
    // Buttons are placed from the right edge. With client_w 322, OK starts at 322 - 3 * 82 = 76,
    // Cancel at 158 and Apply at 240, which ends at 315 and leaves the margin of 7.
    for (int k = 0; k < 3; ++k) {
      MoveWindow(GetDlgItem(frame, ids[k]), client_w - (3 - k) * (button_width + margin), y, button_width,
                 button_height, TRUE);
    }
    for (size_t i = 0; i < pages_.size(); ++i) {
      if (pages_[i].activate) pages_[i].activate(hosts_[i]);
    }
    return true;
  }

  void on_command(HWND frame, int id, int, HWND) override {
    if (id == IDOK || id == apply_id) {
      for (auto& p : pages_) {
        // The first page that refuses keeps the frame open and later pages are not asked; pages
        // before it have already stored their values.
        if (p.apply && !p.apply()) return;
      }
      if (id == IDOK) EndDialog(frame, IDOK);
    } else if (id == IDCANCEL) {
      EndDialog(frame, IDCANCEL);
    }
  }

  void on_destroy(HWND) override {
    for (auto& p : pages_) {
      if (p.deactivate) p.deactivate();
    }
    for (HWND h : hosts_) unregister_window(h);
  }

 private:
  std::vector<property_page_site>& pages_;
  std::vector<HWND> hosts_;
};

}  // namespace

int show_property_frame(HWND owner, const std::string& caption, std::vector<property_page_site> pages) {
  dialog_template t;
  t.caption = caption;
  t.cx = 200;
  t.cy = 100;
  t.controls = {
      {IDOK, control_kind::default_button, "OK", 0, 0, 50, 14, 0},
      {IDCANCEL, control_kind::push_button, "Cancel", 0, 0, 50, 14, 0},
      {apply_id, control_kind::push_button, "&Apply", 0, 0, 50, 14, 0},
  };
  frame_handler handler(pages);
  const INT_PTR result = DialogBoxIndirect(owner, t, handler);
  // Any result other than IDOK counts as a cancel.
  return result == IDOK ? IDOK : IDCANCEL;
}
