// MessageBoxA on Qt.  On the user-interface thread the box is modal and
// its answer returned; on any other thread (a streaming thread, possibly
// under its own lock while the user-interface thread waits in a graph Stop)
// the box is queued to the user-interface thread and IDOK returned at once.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <map>
#include <utility>

#include "platform/win/translate.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

struct box_setup {
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton default_button = QMessageBox::Ok;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

box_setup setup_of(UINT flags) {
  box_setup s;
  const bool second = (flags & MB_DEFBUTTON2) != 0;
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      s.buttons = QMessageBox::Ok | QMessageBox::Cancel;
      s.default_button = second ? QMessageBox::Cancel : QMessageBox::Ok;
      break;
    case MB_YESNO:
      s.buttons = QMessageBox::Yes | QMessageBox::No;
      s.default_button = second ? QMessageBox::No : QMessageBox::Yes;
      break;
    case MB_YESNOCANCEL:
      s.buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      s.default_button = second ? QMessageBox::No : QMessageBox::Yes;
      break;
    default:
      break;
  }
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR:
      s.icon = QMessageBox::Critical;
      break;
    case MB_ICONQUESTION:
      s.icon = QMessageBox::Question;
      break;
    case MB_ICONWARNING:
      s.icon = QMessageBox::Warning;
      break;
    case MB_ICONINFORMATION:
      s.icon = QMessageBox::Information;
      break;
    default:
      break;
  }
  return s;
}

int answer_of(QMessageBox::StandardButton b) {
  switch (b) {
    case QMessageBox::Cancel:
      return IDCANCEL;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    default:
      return IDOK;
  }
}

QMessageBox* make_box(HWND owner, const std::string& text, const std::string& caption, UINT flags,
                      const std::vector<std::string>& names = message_box_button_texts()) {
  QWidget* parent = nullptr;
  if (window_record* r = record_of(owner)) parent = r->widget ? r->widget->window() : nullptr;
  const box_setup s = setup_of(flags);
  auto* box = new QMessageBox(s.icon, display_text(caption, DEFAULT_CHARSET), display_text(text, DEFAULT_CHARSET),
                              s.buttons, parent);
  box->setDefaultButton(s.default_button);
  // Qt names its standard buttons itself, in English without its own
  // catalogs: the program's catalog names them.
  for (const auto& [button, name] : {std::pair{QMessageBox::Ok, N_("OK")}, std::pair{QMessageBox::Cancel, N_("Cancel")},
                                     std::pair{QMessageBox::Yes, N_("&Yes")}, std::pair{QMessageBox::No, N_("&No")}}) {
    QAbstractButton* b = box->button(button);
    const char* shown = translate(name);
    if (b && shown != name) b->setText(QString::fromUtf8(shown));
  }
  // The program's own button names, in the buttons' order.
  const QMessageBox::StandardButton order[] = {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel};
  size_t next = 0;
  for (QMessageBox::StandardButton b : order) {
    if (next >= names.size()) break;
    if (QAbstractButton* button = box->button(b)) button->setText(display_text(names[next++], DEFAULT_CHARSET));
  }
  box->setTextFormat(Qt::PlainText);
  box->setObjectName(QStringLiteral("cinna_message_box"));
  return box;
}

}  // namespace

int ui_internal::qt_message_box(HWND owner, const char* text, const char* caption, UINT flags) {
  std::string t = text ? text : "", c = caption ? caption : "";
  if (!on_ui_thread()) {
    const bool posted = post_to_ui_thread([owner, t, c, flags] {
      // Shown without a nested loop: the answer is not waited for.
      QMessageBox* box = make_box(IsWindow(owner) ? owner : nullptr, t, c, flags);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowModality(Qt::NonModal);
      box->show();
    });
    return posted ? IDOK : default_message_box_answer(flags);
  }
  QMessageBox* box = make_box(owner, t, c, flags);
  box->setWindowModality(Qt::ApplicationModal);
  QPointer<QMessageBox> guard(box);
  const int result = box->exec();
  int answer = IDOK;
  if (guard) {
    QAbstractButton* clicked = box->clickedButton();
    answer =
        clicked ? answer_of(box->standardButton(clicked)) : answer_of(static_cast<QMessageBox::StandardButton>(result));
    // Closed without a button (the close box) is Cancel or No where the box has one.
    if (!clicked) {
      const UINT type = flags & MB_TYPEMASK;
      answer = type == MB_OK ? IDOK : type == MB_YESNO ? IDNO : IDCANCEL;
    }
    delete box;
  }
  return answer;
}

void ui_internal::qt_message_box_later(HWND owner, const std::string& text, const std::string& caption, UINT flags,
                                       const std::vector<std::string>& button_texts,
                                       std::function<void(int)> answered) {
  auto show = [=] {
    // One such box per window at a time: a new one replaces the one still
    // open, which goes unanswered.
    static std::map<HWND, QPointer<QMessageBox>> open_boxes;
    const HWND shown_owner = IsWindow(owner) ? owner : nullptr;
    for (auto it = open_boxes.begin(); it != open_boxes.end();) {
      if (!it->second)
        it = open_boxes.erase(it);
      else
        ++it;
    }
    if (auto earlier = open_boxes.find(shown_owner); earlier != open_boxes.end()) {
      earlier->second->hide();
      earlier->second->deleteLater();
    }
    // Modeless: the answer reaches the program through its callback.
    QMessageBox* box = make_box(shown_owner, text, caption, flags, button_texts);
    open_boxes[shown_owner] = box;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, answered](QAbstractButton* clicked) {
      if (answered) answered(answer_of(box->standardButton(clicked)));
    });
    box->show();
  };
  if (on_ui_thread())
    show();
  else
    post_to_ui_thread(show);
}
