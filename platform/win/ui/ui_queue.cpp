// Work handed to the user-interface thread from any thread.
//
// The work itself stays in this file's queue, guarded by queue_mutex; Qt
// only carries a wake-up event per item, to a receiver living on the
// user-interface thread, which takes one item from the queue under the same
// mutex and runs it.  Everything an item captures is thus handed over
// through our own lock, not through Qt's event queue, whose locks are not
// seen by ThreadSanitizer (Qt is not built with it), so a tool watching the
// hand-over sees it ordered.  One wake-up per item keeps the items in order
// even when one of them runs a nested loop (a modal dialog): that loop
// delivers the wake-ups of the items behind it.
#include <QCoreApplication>
#include <QEvent>
#include <deque>
#include <mutex>

#include "platform/win/ui/ui_qt.h"

namespace {

const QEvent::Type wake_type = static_cast<QEvent::Type>(QEvent::registerEventType());

void run_next();

class ui_queue_receiver : public QObject {
 protected:
  bool event(QEvent* event) override {
    if (event->type() != wake_type) return QObject::event(event);
    run_next();
    return true;
  }
};

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;  // guarded by queue_mutex
ui_queue_receiver* receiver = nullptr;    // guarded by queue_mutex; created and deleted on the UI thread

void run_next() {
  std::function<void()> item;
  {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return;
    item = std::move(queue.front());
    queue.pop_front();
  }
  item();
  // What it captured is released here, on this thread, after the lock
  // that ordered its hand-over.
}

}  // namespace

bool ui_internal::post_to_ui_thread(std::function<void()> work) {
  std::lock_guard lock(queue_mutex);
  if (!receiver) return false;
  queue.push_back(std::move(work));
  // Qt's postEvent takes ownership and may be called from any thread.
  QCoreApplication::postEvent(receiver, new QEvent(wake_type));
  return true;
}

void ui_internal::run_on_ui_thread(std::function<void()> work) {
  if (on_ui_thread()) {
    work();
  } else {
    post_to_ui_thread(std::move(work));
  }
}

void ui_internal::start_ui_queue() {
  std::lock_guard lock(queue_mutex);
  if (!receiver) receiver = new ui_queue_receiver;
}

void ui_internal::stop_ui_queue() {
  ui_queue_receiver* old = nullptr;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex);
    old = receiver;
    receiver = nullptr;
    dropped.swap(queue);
  }
  // Deleting the receiver removes its pending wake-ups; the dropped items
  // are released outside the lock, as their captures may post again.
  delete old;
}
