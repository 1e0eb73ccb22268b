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
// A whole message is at most this long; a sender that goes beyond is cut off.
constexpr size_t max_message_bytes = 16u << 20;
// How long the first instance waits for a sender's whole message.
constexpr int receive_timeout_ms = 10000;
constexpr char taken_answer = 1;

int lock_fd = -1;
QPointer<QLocalServer> server;

std::string session_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(const std::string& in, size_t& at, uint32_t& v) {
  if (in.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  return true;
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

// Sends the message and waits for the answer until `deadline`.
bool hand_over(int fd, const std::string& message, std::chrono::steady_clock::time_point deadline) {
  const int remaining = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  timeval send_timeout{std::max(1, remaining) / 1000, (std::max(1, remaining) % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (!send_all(fd, message)) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char answer = 0;
    const ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && answer == taken_answer;
  }
}

// One sender's connection: gathers its message, answers, then hands the
// paths on from the event loop (never from inside the socket's signal).
void receive_from(QLocalSocket* socket, const hand_over_receiver& receiver) {
  auto buffer = std::make_shared<std::string>();
  auto* timeout = new QTimer(socket);
  timeout->setSingleShot(true);
  QObject::connect(timeout, &QTimer::timeout, socket, [socket] { socket->abort(); });
  timeout->start(receive_timeout_ms);
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, receiver] {
    const QByteArray bytes = socket->readAll();
    buffer->append(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (buffer->size() > max_message_bytes) {
      socket->abort();
      return;
    }
    std::vector<std::string> paths;
    switch (decode_hand_over(*buffer, paths)) {
      case hand_over_decode::incomplete:
        return;
      case hand_over_decode::invalid:
        socket->abort();
        return;
      case hand_over_decode::complete:
        break;
    }
    buffer->clear();
    socket->write(&taken_answer, 1);
    socket->flush();
    socket->disconnectFromServer();
    QTimer::singleShot(0, qApp, [receiver, paths] { receiver(paths); });
  });
}

}  // namespace

std::string encode_hand_over(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(paths.size()));
  for (const std::string& p : paths) {
    put_u32(out, static_cast<uint32_t>(p.size()));
    out += p;
  }
  return out;
}

hand_over_decode decode_hand_over(const std::string& message, std::vector<std::string>& paths) {
  paths.clear();
  size_t at = 0;
  uint32_t count = 0;
  if (!get_u32(message, at, count)) return hand_over_decode::incomplete;
  if (count > hand_over_max_paths) return hand_over_decode::invalid;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!get_u32(message, at, length)) return hand_over_decode::incomplete;
    if (length == 0 || length > hand_over_max_path_bytes) return hand_over_decode::invalid;
    if (message.size() - at < length) return hand_over_decode::incomplete;
    std::string path = message.substr(at, length);
    if (path.find('\0') != std::string::npos) return hand_over_decode::invalid;
    paths.push_back(std::move(path));
    at += length;
  }
  return at == message.size() ? hand_over_decode::complete : hand_over_decode::invalid;
}

instance_role claim_or_hand_over(const std::vector<std::string>& paths, std::string& error, int timeout_ms) {
  error.clear();
  if (lock_fd >= 0) return instance_role::first;
  const std::string folder = session_folder();
  if (folder.empty()) return instance_role::alone;
  const int fd = ::open((folder + lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
      const bool taken = hand_over(socket, message, deadline);
      ::close(socket);
      ::close(fd);
      if (taken) return instance_role::handed_over;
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

bool listen_for_hand_overs(hand_over_receiver receiver) {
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
  QObject::connect(server.data(), &QLocalServer::newConnection, server.data(), [receiver] {
    while (QLocalSocket* socket = server->nextPendingConnection()) receive_from(socket, receiver);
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
