/*
 * Passes a power-off request to the installed handler or, without one, to the login manager over
 * D-Bus. The handler sits in one process-wide slot guarded by a mutex, and must be installed
 * before the request it is to answer.
 */
#include "platform/win/ui/power.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex& handler_mutex() {
  static std::mutex mutex;
  return mutex;
}

power_off_handler& installed_handler() {
  static power_off_handler handler;
  return handler;
}

bool login_manager_power_off() {
  // A stray test must never switch the build machine off.
  if (const char* test = std::getenv("CINNA_TEST"); test && *test) {
    std::fprintf(stderr, "power off refused: running as a test\n");
    return false;
  }
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
  call << false;  // no interactive authorisation
  // The call blocks until an answer arrives; an error reply, such as a denied authorisation, gives
  // false.
  const QDBusMessage reply = bus.call(call);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool request_power_off() {
  power_off_handler handler;
  {
    std::lock_guard lock(handler_mutex());
    // The handler is copied under the lock but run after its release, so it may call
    // set_power_off_handler without deadlocking.
    handler = installed_handler();
  }
  return handler ? handler() : login_manager_power_off();
}

power_off_handler set_power_off_handler(power_off_handler handler) {
  std::lock_guard lock(handler_mutex());
  power_off_handler previous = std::move(installed_handler());
  installed_handler() = std::move(handler);
  return previous;
}
