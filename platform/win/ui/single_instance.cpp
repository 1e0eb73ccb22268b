// The instance lock and the hand-over socket.  The lock is an flock held for
// the first instance's life, so that two starts at the same moment never
// both become the first and a stale socket of a crashed instance is told
// from a live one.  The sending side uses plain POSIX sockets: it runs
// before Qt starts and needs no display.
#include "platform/win/ui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr const char* lock_name = "/cinnabrook.lock";
constexpr const char* socket_name = "/cinnabrook.socket";
// The messages not yet whole are at most this long together, and at most
// this many at once; a sender that goes beyond is cut off.
constexpr size_t max_message_bytes = 16u << 20;
constexpr int max_unfinished = 4;
// How long the first instance waits for a sender's whole message.
constexpr int receive_timeout_ms = 10000;
constexpr char taken_answer = 1;
constexpr char refused_answer = 2;

int lock_fd = -1;
QPointer<QLocalServer> server;
// The connections whose message is not whole yet, and their bytes.
int unfinished = 0;
size_t unfinished_bytes = 0;

// The session's folder, when it is this user's own and no one else's
// (owned by the user, mode 0700); otherwise there is no hand-over.
std::string session_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return {};
  return dir;
}

// The other end of a connected local socket is a process of this user.
bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::geteuid();
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Connects to the socket; -1 when nobody listens (yet).
int connect_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class answer { taken, refused, none };

// Sends the message and waits for the answer until `deadline`.
answer hand_over(int fd, const std::string& message, std::chrono::steady_clock::time_point deadline) {
  const int remaining = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  timeval send_timeout{std::max(1, remaining) / 1000, (std::max(1, remaining) % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (!send_all(fd, message)) return answer::none;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return answer::none;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return answer::none;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return answer::none;
    return byte == taken_answer ? answer::taken : byte == refused_answer ? answer::refused : answer::none;
  }
}

// One sender's connection: gathers its message, then lets the receiver
// decide from the event loop (never from inside the socket's signal),
// answers, and only then has the paths taken opened (which may show a
// box for as long as the user likes).  The calls are queued on the server:
// once it is gone (the program is ending) none is made.
void receive_from(QLocalSocket* socket, const hand_over_receiver& receiver, const hand_over_opener& opener) {
  if (!peer_is_own_user(static_cast<int>(socket->socketDescriptor())) || unfinished >= max_unfinished) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  ++unfinished;
  auto buffer = std::make_shared<std::string>();
  auto finished = std::make_shared<bool>(false);
  // Counts the connection out once, whichever way it ends.
  auto finish = [buffer, finished] {
    if (*finished) return;
    *finished = true;
    --unfinished;
    unfinished_bytes -= buffer->size();
    buffer->clear();
  };
  auto* timeout = new QTimer(socket);
  timeout->setSingleShot(true);
  QObject::connect(timeout, &QTimer::timeout, socket, [socket] { socket->abort(); });
  timeout->start(receive_timeout_ms);
  QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, finish] {
    finish();
    socket->deleteLater();
  });
  QObject::connect(socket, &QObject::destroyed, [finish] { finish(); });
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finished, finish, receiver, opener] {
    if (*finished) {
      socket->readAll();
      return;
    }
    const QByteArray bytes = socket->readAll();
    if (unfinished_bytes + static_cast<size_t>(bytes.size()) > max_message_bytes) {
      finish();
      socket->abort();
      return;
    }
    buffer->append(bytes.constData(), static_cast<size_t>(bytes.size()));
    unfinished_bytes += static_cast<size_t>(bytes.size());
    std::vector<std::string> paths;
    switch (decode_hand_over(*buffer, paths)) {
      case hand_over_decode::incomplete:
        return;
      case hand_over_decode::invalid:
        finish();
        socket->abort();
        return;
      case hand_over_decode::complete:
        break;
    }
    finish();
    QPointer<QLocalSocket> answer_to(socket);
    QTimer::singleShot(0, server.data(), [receiver, opener, paths, answer_to] {
      const bool taken = receiver(paths) == hand_over_answer::taken;
      if (answer_to) {
        answer_to->write(taken ? &taken_answer : &refused_answer, 1);
        answer_to->flush();
        answer_to->disconnectFromServer();
      }
      if (taken && opener) opener(paths);
    });
  });
}

}  // namespace

instance_role claim_or_hand_over(const std::vector<std::string>& paths, std::string& error, int timeout_ms) {
  error.clear();
  if (lock_fd >= 0) return instance_role::first;
  const std::string folder = session_folder();
  if (folder.empty()) return instance_role::alone;
  const int fd = ::open((folder + lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return instance_role::alone;
  const std::string message = encode_hand_over(paths);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The holder of the lock may not listen yet (it is starting) or may be
  // going away (then the lock comes free): ask again until one of the two.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd = fd;
      return instance_role::first;
    }
    const int socket = connect_socket(folder + socket_name);
    if (socket >= 0) {
      // The files go only to a program of this user.
      const bool own = peer_is_own_user(socket);
      const answer said = own ? hand_over(socket, message, deadline) : answer::none;
      ::close(socket);
      ::close(fd);
      if (!own) {
        error = "The hand-over socket belongs to another user; the files are not handed over.";
        return instance_role::failed;
      }
      if (said == answer::taken) return instance_role::handed_over;
      if (said == answer::refused) {
        error = "refused: a conversion is running";
        return instance_role::refused;
      }
      error = "The running Cinnabrook did not take the files.";
      return instance_role::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      error = "Cinnabrook is running but does not answer.";
      return instance_role::failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool listen_for_hand_overs(hand_over_receiver receiver, hand_over_opener opener) {
  if (lock_fd < 0 || server) return false;
  const QString path = QString::fromStdString(session_folder() + socket_name);
  // Holding the lock, any socket left there belongs to an instance that is gone.
  QLocalServer::removeServer(path);
  server = new QLocalServer(qApp);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server.data();
    return false;
  }
  QObject::connect(server.data(), &QLocalServer::newConnection, server.data(), [receiver, opener] {
    while (QLocalSocket* socket = server->nextPendingConnection()) receive_from(socket, receiver, opener);
  });
  return true;
}

void stop_listening() {
  if (server) {
    const QString path = server->fullServerName();
    server->close();
    delete server.data();
    QLocalServer::removeServer(path);
  }
  if (lock_fd >= 0) {
    ::close(lock_fd);
    lock_fd = -1;
  }
}
