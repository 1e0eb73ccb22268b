// Edits, single-line and multi-line.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include "platform/win/ui/controls_internal.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;
using namespace controls_internal;

namespace {

// An edit losing the keyboard focus tells its dialog (EN_KILLFOCUS).
class focus_out_filter : public QObject {
 public:
  // The edit is the QObject parent, so the filter is deleted along with it.
  focus_out_filter(QObject* owner, std::function<void()> notify) : QObject(owner), notify_(std::move(notify)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    // While the program changes a control, a loss of focus is not reported. Returning false lets
    // the edit still handle the event itself.
    if (event->type() == QEvent::FocusOut && !programmatic) notify_();
    return false;
  }

 private:
  std::function<void()> notify_;
};

// What the user typed is shown as typed; a read-only edit shows the
// program's own texts.
QString edit_display(const window_record& r) {
  QString text = (r.style & ctl_read_only) ? display_text(r) : untranslated_text(r.text, r.charset);
  // The record keeps Windows line ends, while the Qt widget works with a bare '\n'; the
  // textChanged handler converts back.
  if (r.style & ctl_multiline) text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

namespace controls_internal {

QWidget* create_edit(QWidget* parent, const control_template& t, const QString& text) {
  QWidget* w = nullptr;
  switch (t.kind) {
    case control_kind::edit:
      if (t.style & ctl_multiline) {
        auto* e = new QPlainTextEdit(parent);
        e->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        e->setReadOnly(t.style & ctl_read_only);
        // Tab moves on to the next control instead of being typed into the text.
        e->setTabChangesFocus(true);
        e->setAcceptDrops(false);
        w = e;
      } else {
        auto* e = new QLineEdit(text, parent);
        e->setReadOnly(t.style & ctl_read_only);
        if (t.style & ctl_number) {
          // Typing is limited to digits: "12" is accepted, "-1" and "1a" are not, and the field
          // may be emptied.
          e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
        }
        e->setAcceptDrops(false);
        w = e;
      }
      break;
    default:
      break;
  }
  return w;
}

void connect_edit_notifications(QWidget* w, HWND handle, const control_template& t, const notify_command& command) {
  switch (t.kind) {
    case control_kind::edit:
      if (auto* line = dynamic_cast<QLineEdit*>(w)) {
        // The handle is captured rather than the record, and looked up on each change, so a record
        // that is gone ends the handler quietly.
        QObject::connect(line, &QLineEdit::textChanged, [handle, command, line] {
          window_record* r = record_of(handle);
          if (!r) return;
          // On a program change the record already holds the bytes that were set; reading them
          // back from the widget could replace them with the displayed form. For typing, the
          // record is updated before EN_CHANGE goes out, so a dialog that asks for the text in its
          // handler gets the new one.
          if (!programmatic) r->text = to_bytes(line->text());
          command(EN_CHANGE);
        });
        line->installEventFilter(new focus_out_filter(line, [command] { command(EN_KILLFOCUS); }));
      } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        QObject::connect(multi, &QPlainTextEdit::textChanged, [handle, command, multi] {
          window_record* r = record_of(handle);
          if (!r) return;
          if (!programmatic) {
            QString text = multi->toPlainText();
            // "a\nb" in the widget is stored as "a\r\nb", the form the record's text has.
            text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
            r->text = to_bytes(text);
          }
          command(EN_CHANGE);
        });
      }
      break;
    default:
      break;
  }
}

// refresh_control_text calls this with `programmatic` raised, so the textChanged handlers leave
// r.text alone but still send EN_CHANGE.
void refresh_edit_text(window_record& r, QWidget* w, const QString& text) {
  switch (r.kind) {
    case control_kind::edit:
      if (auto* line = dynamic_cast<QLineEdit*>(w)) {
        if (line->text() != text) {
          // A differing text makes Qt emit textChanged, which sends EN_CHANGE; an equal one emits
          // nothing, so the other branch sends it directly.
          line->setText(text);
        } else {
          // Windows notifies even when the text stays the same.
          if (live_handler(&r)) r.dialog->send_command(r.id, EN_CHANGE, r.handle);
        }
      } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(w)) {
        // The text is built anew from the record, because the one passed in still has its "\r\n"
        // line ends.
        multi->setPlainText(edit_display(r));
      }
      break;
    default:
      break;
  }
}

}  // namespace controls_internal
