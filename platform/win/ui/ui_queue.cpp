// Work handed to the user-interface thread from any thread.
//
// The work itself stays in this file's queue, guarded by queue_mutex; Qt
// only carries a wake-up per item, a queued call of the receiver's
// run_next, which takes one item from the queue under the same mutex and
// runs it.  Everything an item captures is thus handed over through our own
// lock, not through Qt's event queue, whose locks ThreadSanitizer cannot see
// (Qt is not built with it).  The wake-up is a call by name, so that Qt
// itself allocates, delivers and frees its event: an event allocated here
// and read by our event filters on the other thread would look like a race
// again.  One wake-up per item keeps the items in order even when one of
// them runs a nested loop (a modal dialog): that loop delivers the wake-ups
// of the items behind it.
#include <QCoreApplication>
#include <deque>
#include <mutex>

#include "platform/win/ui/ui_qt.h"

namespace {

class ui_queue_receiver : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void run_next();
};

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;  // guarded by queue_mutex
ui_queue_receiver* receiver = nullptr;    // guarded by queue_mutex; created and deleted on the UI thread

void ui_queue_receiver::run_next() {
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
  QMetaObject::invokeMethod(receiver, "run_next", Qt::QueuedConnection);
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

#include "ui_queue.moc"
