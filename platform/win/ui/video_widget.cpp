// The video renderer's surface: a child widget inside its host control.
// The renderer's streaming thread hands over a copy of each frame under the
// surface's mutex (the frame slot) and asks for one repaint through the
// user-interface queue; everything that touches the widget runs on the
// user-interface thread, and the widget is deleted with deleteLater from
// there, whichever thread releases the surface.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <atomic>
#include <mutex>

#include "platform/win/video_surface.h"
#include "platform/win/ui/ui_qt.h"

using namespace ui_internal;

namespace {

// Keeps the latest video frame in a shared surface_state, paints it stretched over a child widget
// and passes that widget's mouse and key input to a dialog's handler. The surface and the widget
// both hold the state by shared_ptr, so neither depends on the other's lifetime. Work for the
// user-interface thread captures the state and not the surface, which may be gone when the queue
// gets to it. Calls made from one other thread run in the order they were queued, so the widget is
// created before it is positioned or shown.
class video_widget;

struct surface_state {
  std::mutex mutex;  // guards frame
  QImage frame;
  // Set from a repaint request until its queued work starts; present posts no further request in
  // between.
  std::atomic<bool> repaint_pending{false};
  // User-interface thread only:
  QPointer<video_widget> widget;
  // The dialog whose handler receives the input; while null, input is dropped.
  HWND drain = nullptr;
};

class video_widget : public QWidget {
 public:
  video_widget(QWidget* parent, std::shared_ptr<surface_state> state) : QWidget(parent), state_(std::move(state)) {
    // Qt does not clear the background first, so paintEvent has to cover the whole rectangle, with
    // the frame or with black.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt would report moves only while a button is held down.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QImage frame;
    {
      // The lock covers only the cheap shared copy; scaling and drawing happen after it, so
      // present does not wait for a paint.
      std::lock_guard lock(state_->mutex);
      frame = state_->frame;  // shares the pixels; the renderer replaces, never edits, them
    }
    if (frame.isNull()) {
      painter.fillRect(rect(), Qt::black);
      return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(rect(), frame);
  }

  void forward(UINT message, WPARAM wparam, LPARAM lparam) {
    if (!state_->drain) return;
    // The handle is looked up for each event, because the dialog may have been unregistered since
    // the drain was set.
    window_record* r = record_of(state_->drain);
    if (!r || !r->is_dialog || !r->dialog || r->dialog->destroyed || !r->dialog->handler) return;
    r->dialog->handler->on_input(r->handle, message, wparam, lparam);
  }

  // Converts a widget position to the client coordinates of the drain dialog, packed with x in the
  // low word and y in the high word: (10, 20) becomes 20 * 65536 + 10 = 1310730. Without a dialog
  // to map to, the position stays relative to the widget.
  LPARAM drain_point(const QPointF& local) {
    QPoint p = local.toPoint();
    if (window_record* r = record_of(state_->drain); r && r->is_dialog && r->dialog) {
      p = r->dialog->client->mapFromGlobal(mapToGlobal(p));
    }
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())));
  }

  void mousePressEvent(QMouseEvent* e) override {
    forward(e->button() == Qt::RightButton    ? WM_RBUTTONDOWN
            : e->button() == Qt::MiddleButton ? WM_MBUTTONDOWN
                                              : WM_LBUTTONDOWN,
            0, drain_point(e->position()));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    forward(e->button() == Qt::RightButton    ? WM_RBUTTONUP
            : e->button() == Qt::MiddleButton ? WM_MBUTTONUP
                                              : WM_LBUTTONUP,
            0, drain_point(e->position()));
  }
  void mouseMoveEvent(QMouseEvent* e) override { forward(WM_MOUSEMOVE, 0, drain_point(e->position())); }
  void keyPressEvent(QKeyEvent* e) override { forward(WM_KEYDOWN, static_cast<WPARAM>(e->key() & 0xffff), 0); }

 private:
  std::shared_ptr<surface_state> state_;
};

class qt_video_surface : public video_surface {
 public:
  explicit qt_video_surface(HWND owner) : state_(std::make_shared<surface_state>()) {
    auto state = state_;
    run_on_ui_thread([state, owner] {
      window_record* host = record_of(owner);
      if (!host || !host->widget) return;
      // A dialog's children belong in its client area, the same widget drain_point maps to; a
      // control is itself the parent.
      QWidget* parent = host->is_dialog ? static_cast<QWidget*>(host->dialog->client) : host->widget.data();
      auto* w = new video_widget(parent, state);
      // The surface stays hidden until set_visible(true).
      w->hide();
      state->widget = w;
    });
  }

  ~qt_video_surface() override {
    auto state = state_;
    run_on_ui_thread([state] {
      if (state->widget) {
        state->widget->hide();
        state->widget->deleteLater();
      }
    });
  }

  void present(const uint8_t* bits, int width, int height, int stride, int bits_per_pixel, bool bottom_up) override {
    if (!bits || width <= 0 || height <= 0 || (bits_per_pixel != 24 && bits_per_pixel != 32)) return;
    QImage frame(width, height, QImage::Format_RGB32);
    const int bpp = bits_per_pixel / 8;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = bits + static_cast<ptrdiff_t>(bottom_up ? height - 1 - y : y) * stride;
      auto* out = reinterpret_cast<QRgb*>(frame.scanLine(y));
      for (int x = 0; x < width; ++x) out[x] = qRgb(row[x * bpp + 2], row[x * bpp + 1], row[x * bpp]);
    }
    {
      // The frame is stored before the pending flag is tested, so a request already waiting will
      // paint this newer frame.
      std::lock_guard lock(state_->mutex);
      state_->frame = std::move(frame);
    }
    // One repaint request at a time, however fast frames arrive.
    if (state_->repaint_pending.exchange(true)) return;
    // A weak reference keeps a queued repaint from prolonging the life of the state.
    std::weak_ptr<surface_state> weak = state_;
    const bool posted = post_to_ui_thread([weak] {
      auto state = weak.lock();
      if (!state) return;
      // Cleared before update(), so a frame arriving from here on can post its own request.
      state->repaint_pending = false;
      if (state->widget) state->widget->update();
    });
    // The queue is not running and dropped the work; a flag left set would block the requests of
    // all later frames.
    if (!posted) state_->repaint_pending = false;
  }

  void set_position(const RECT& rect) override {
    auto state = state_;
    run_on_ui_thread([state, rect] {
      if (state->widget)
        state->widget->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    });
  }

  void set_visible(bool visible) override {
    auto state = state_;
    run_on_ui_thread([state, visible] {
      if (state->widget) state->widget->setVisible(visible);
    });
  }

  void set_message_drain(HWND drain) override {
    auto state = state_;
    run_on_ui_thread([state, drain] { state->drain = drain; });
  }

 private:
  std::shared_ptr<surface_state> state_;
};

// The factory that was in place before install, put back by remove.
video_surface_factory previous_factory;

}  // namespace

void ui_internal::install_video_surface_factory() {
  previous_factory = set_video_surface_factory([](HWND owner) -> std::shared_ptr<video_surface> {
    // IsWindow takes its own lock and works on any thread, whereas the record lookup is left to
    // the constructor's work on the user-interface thread.
    if (!IsWindow(owner)) return nullptr;
    return std::make_shared<qt_video_surface>(owner);
  });
}

void ui_internal::remove_video_surface_factory() { set_video_surface_factory(std::move(previous_factory)); }
