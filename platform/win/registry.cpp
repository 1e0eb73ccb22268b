#include "platform/win/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/win/registry_text.h"

namespace {

using registry_text::add_key_with_parents;
using registry_text::lower;
using registry_text::parse;
using registry_text::reg_key;
using registry_text::reg_store;
using registry_text::reg_value;
using registry_text::render;

// --------------------------------------------------------------- files

const char* const store_names[] = {"HKEY_CLASSES_ROOT.reg", "HKEY_CURRENT_USER.reg", "HKEY_LOCAL_MACHINE.reg"};

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

bool read_whole_file(const std::string& path, std::string& text, struct stat& st) {
  // Never waits at the open: a store that is a FIFO (or became one since it
  // was looked at) is no store.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  text.clear();
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool make_folders(const std::string& folder) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      std::string part = folder.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// ------------------------------------------------------ durable writes

// Makes renamed stores durable off the caller's thread: at most about one
// round of fsyncs per second.  Owned by the process that started it; a
// forked child starts its own.
class flusher {
 public:
  // Never destroyed: the exit flush runs from a static destructor.
  static std::mutex& guard() {
    static std::mutex* instance = new std::mutex;
    return *instance;
  }

  static flusher& instance() {
    static flusher* current = nullptr;
    std::lock_guard<std::mutex> lock(guard());
    if (!current || current->owner_ != getpid()) current = new flusher;  // a forked child's copy is left alone
    return *current;
  }

  void mark(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.insert(path);
      if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

  void flush_now() {
    std::set<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths.swap(pending_);
    }
    sync(paths);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable() && owner_ == getpid()) thread_.join();
    flush_now();
  }

  bool owned_here() const { return owner_ == getpid(); }

 private:
  flusher() : owner_(getpid()) {}

  static void sync(const std::set<std::string>& paths) {
    std::set<std::string> folders;
    for (const std::string& path : paths) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
      folders.insert(path.substr(0, path.find_last_of('/')));
    }
    for (const std::string& folder : folders) {
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      // Coalesce: changes made during the next second share one fsync.
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      std::set<std::string> paths;
      paths.swap(pending_);
      lock.unlock();
      sync(paths);
      lock.lock();
    }
  }

  pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::string> pending_;
  std::thread thread_;
  bool stopping_ = false;
};

struct flush_at_exit {
  ~flush_at_exit() {
    flusher& f = flusher::instance();
    if (f.owned_here()) f.stop();
  }
};

// ------------------------------------------------------------ handles

struct key_object {
  int root;          // index into store_names
  std::string path;  // as the caller spelled it, parents as found
  REGSAM access;
};

struct registry_state {
  std::mutex mutex;
  std::unordered_set<key_object*> handles;
  // Parsed stores by file path, with the file identity they were read from,
  // so unchanged files are not parsed again.
  struct cached {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool parsed = false;
    reg_store store;
  };
  std::map<std::string, cached> cache;
};

registry_state& state() {
  static registry_state* instance = [] {
    auto* s = new registry_state;
    // A fork while another thread holds the mutex would leave the child's
    // copy locked for ever.
    pthread_atfork(
        [] {
          state().mutex.lock();
          flusher::guard().lock();
        },
        [] {
          flusher::guard().unlock();
          state().mutex.unlock();
        },
        [] {
          flusher::guard().unlock();
          state().mutex.unlock();
        });
    return s;
  }();
  return *instance;
}

flush_at_exit exit_flush;

int root_index(HKEY key) {
  auto value = reinterpret_cast<uintptr_t>(key);
  if (value >= 0x80000000u && value <= 0x80000002u) return static_cast<int>(value - 0x80000000u);
  return -1;
}

std::string store_path(int root) { return registry_store_folder() + "/" + store_names[root]; }

// Caller holds the state mutex.  A missing store is empty; so is one that
// does not parse, or is a FIFO or a device (or a link to one): the next
// change moves it aside.  A folder in its place is refused.
const reg_store& load_store(const std::string& path, bool* parsed_ok = nullptr) {
  auto& entry = state().cache[path];
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    entry = {};
    entry.parsed = true;
    if (parsed_ok) *parsed_ok = true;
    return entry.store;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    entry = {};
    entry.parsed = false;
    if (parsed_ok) *parsed_ok = false;
    return entry.store;
  }
  bool same = entry.size == st.st_size && entry.inode == st.st_ino && entry.device == st.st_dev &&
              entry.modified.tv_sec == st.st_mtim.tv_sec && entry.modified.tv_nsec == st.st_mtim.tv_nsec;
  if (!same) {
    std::string text;
    struct stat read_st;
    if (!read_whole_file(path, text, read_st)) {
      entry = {};
      entry.parsed = true;
    } else {
      entry.device = read_st.st_dev;
      entry.inode = read_st.st_ino;
      entry.size = read_st.st_size;
      entry.modified = read_st.st_mtim;
      entry.parsed = parse(text, entry.store);
      if (!entry.parsed) entry.store.clear();
    }
  }
  if (parsed_ok) *parsed_ok = entry.parsed;
  return entry.store;
}

// Splits a sub-key path into its canonical form; false on an empty
// component or a line break.
bool join_path(const std::string& base, const char* sub_key, std::string& joined) {
  joined = base;
  if (!sub_key || !*sub_key) return true;
  std::string_view sub(sub_key);
  if (sub.back() == '\\') sub.remove_suffix(1);  // Windows accepts one trailing backslash
  if (sub.empty() || sub.front() == '\\' || sub.back() == '\\' || sub.find("\\\\") != std::string_view::npos)
    return false;
  // A line break would end the key's "[...]" line in the store and let the
  // rest of the name read as keys and values of its own.
  if (sub.find('\n') != std::string_view::npos) return false;
  if (!joined.empty()) joined.push_back('\\');
  joined.append(sub);
  return true;
}

std::atomic<int>& lock_wait_limit_ms() {
  static std::atomic<int> limit{registry_default_lock_wait_ms};
  return limit;
}

// Takes the exclusive lock, waiting at most the limit for another process
// to release it: an instance stopped in the middle of a change must not
// hold every other one's changes for ever.  Polls, as flock has no time
// limit; the lock is normally held for the milliseconds of one rewrite.
LSTATUS lock_within_limit(int lock_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_limit_ms().load());
  auto pause = std::chrono::milliseconds(1);
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return static_cast<LSTATUS>(win32_error_from_errno(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return static_cast<LSTATUS>(ERROR_LOCK_VIOLATION);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return ERROR_SUCCESS;
}

// Runs one change under the store's file lock on a freshly read store.
// change returns an error code, or ERROR_SUCCESS with *changed telling
// whether the file must be rewritten.  Caller holds the state mutex.
template <typename Change>
LSTATUS modify_store(int root, Change change) {
  std::string folder = registry_store_folder();
  std::string path = folder + "/" + store_names[root];
  if (!make_folders(folder)) return static_cast<LSTATUS>(win32_error_from_errno(errno));
  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return static_cast<LSTATUS>(win32_error_from_errno(errno));
  if (LSTATUS locked = lock_within_limit(lock_fd); locked != ERROR_SUCCESS) {
    ::close(lock_fd);
    return locked;
  }

  LSTATUS result = ERROR_SUCCESS;
  bool parsed = true;
  reg_store store = load_store(path, &parsed);
  if (!parsed) {
    // Keep the unreadable store for whoever wants to look at it.
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".broken-%lld-%d", static_cast<long long>(std::time(nullptr)), getpid());
    if (::rename(path.c_str(), (path + suffix).c_str()) != 0) result = static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT);
    store.clear();
  }
  bool changed = !parsed;
  if (result == ERROR_SUCCESS) result = change(store, changed);
  if (result == ERROR_SUCCESS && changed) {
    // Only the lock holder writes the temporary file, so one name suffices
    // and a leftover from a killed writer is simply overwritten.
    std::string temporary = path + ".tmp";
    std::string text = render(store);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      result = static_cast<LSTATUS>(win32_error_from_errno(errno));
    } else {
      bool ok = write_all(fd, text);
      int e = errno;
      if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
      }
      if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
      }
      if (!ok) {
        ::unlink(temporary.c_str());
        result = static_cast<LSTATUS>(win32_error_from_errno(e));
      } else {
        flusher::instance().mark(path);
      }
    }
  }
  ::close(lock_fd);
  return result;
}

// Resolves a handle to (root, path, access); caller holds the mutex.
bool resolve(HKEY key, int& root, std::string& path, REGSAM& access) {
  root = root_index(key);
  if (root >= 0) {
    path.clear();
    access = KEY_ALL_ACCESS;
    return true;
  }
  auto* object = reinterpret_cast<key_object*>(key);
  if (!state().handles.count(object)) return false;
  root = object->root;
  path = object->path;
  access = object->access;
  return true;
}

HKEY new_handle(int root, const std::string& path, REGSAM access) {
  auto* object = new key_object{root, path, access};
  state().handles.insert(object);
  return reinterpret_cast<HKEY>(object);
}

std::string value_id(LPCSTR name) { return lower(name ? name : ""); }

// A handle resolved under the mutex: its store, its key path (joined with a
// sub-key where the call names one) and the access it was opened with.
struct resolved_key {
  int root = 0;
  std::string path;
  REGSAM access = 0;
};

// The opening every value call shares; caller holds the mutex.
LSTATUS resolve_for(HKEY key, REGSAM needed, resolved_key& out) {
  if (!resolve(key, out.root, out.path, out.access)) return ERROR_INVALID_HANDLE;
  if ((out.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The opening every sub-key call shares; caller holds the mutex.
LSTATUS resolve_sub_key(HKEY key, LPCSTR sub_key, resolved_key& out) {
  std::string base;
  if (!resolve(key, out.root, base, out.access)) return ERROR_INVALID_HANDLE;
  if (!join_path(base, sub_key, out.path)) return ERROR_BAD_PATHNAME;
  return ERROR_SUCCESS;
}

}  // namespace

std::string registry_store_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = config && *config == '/' ? std::string(config) : home_folder() + "/.config";
  return base + "/Dunmarrow/Cinnabrook";
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES,
                        HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key k;
  if (LSTATUS status = resolve_sub_key(key, sub_key, k); status != ERROR_SUCCESS) return status;
  const int root = k.root;
  const std::string& path = k.path;
  bool created = false;
  LSTATUS status = ERROR_SUCCESS;
  const reg_store& current = load_store(store_path(root));
  if (path.empty() || current.count(lower(path))) {
    status = ERROR_SUCCESS;
  } else {
    status = modify_store(root, [&](reg_store& store, bool& changed) -> LSTATUS {
      if (!store.count(lower(path))) {
        add_key_with_parents(store, path);
        created = changed = true;
      }
      return ERROR_SUCCESS;
    });
  }
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new_handle(root, path, access);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key k;
  if (LSTATUS status = resolve_sub_key(key, sub_key, k); status != ERROR_SUCCESS) return status;
  const int root = k.root;
  const std::string& path = k.path;
  if (!path.empty() && !load_store(store_path(root)).count(lower(path))) return ERROR_FILE_NOT_FOUND;
  *result = new_handle(root, path, access);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key opened;
  if (LSTATUS status = resolve_for(key, KEY_QUERY_VALUE, opened); status != ERROR_SUCCESS) return status;
  const reg_store& store = load_store(store_path(opened.root));
  auto k = store.find(lower(opened.path));
  if (k == store.end()) return opened.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  auto v = k->second.values.find(value_id(name));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const reg_value& value = v->second;
  if (type) *type = value.type;
  auto stored = static_cast<DWORD>(value.data.size());
  if (!data) {
    if (size) *size = stored;
    return ERROR_SUCCESS;
  }
  if (*size < stored) {
    *size = stored;
    return ERROR_MORE_DATA;
  }
  if (stored) std::memcpy(data, value.data.data(), stored);
  *size = stored;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (size && !data) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key opened;
  if (LSTATUS status = resolve_for(key, KEY_SET_VALUE, opened); status != ERROR_SUCCESS) return status;
  const std::string& path = opened.path;
  std::vector<BYTE> bytes(data, data + size);
  return modify_store(opened.root, [&](reg_store& store, bool& changed) -> LSTATUS {
    auto k = store.find(lower(path));
    if (k == store.end()) {
      // Another process deleted the key; Windows says the same.
      if (!path.empty()) return ERROR_KEY_DELETED;
      k = store.try_emplace("").first;
    }
    std::string id = value_id(name);
    auto v = k->second.values.find(id);
    if (v != k->second.values.end() && v->second.type == type && v->second.data == bytes) return ERROR_SUCCESS;
    reg_value& value = k->second.values[id];
    if (v == k->second.values.end()) value.name = name ? name : "";
    value.type = type;
    value.data = bytes;
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key opened;
  if (LSTATUS status = resolve_for(key, KEY_SET_VALUE, opened); status != ERROR_SUCCESS) return status;
  return modify_store(opened.root, [&](reg_store& store, bool& changed) -> LSTATUS {
    auto k = store.find(lower(opened.path));
    if (k == store.end() || !k->second.values.erase(value_id(name))) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(state().mutex);
  resolved_key opened;
  if (LSTATUS status = resolve_sub_key(key, sub_key, opened); status != ERROR_SUCCESS) return status;
  return modify_store(opened.root, [&](reg_store& store, bool& changed) -> LSTATUS {
    std::string id = lower(opened.path);
    auto k = store.find(id);
    if (k == store.end()) return ERROR_FILE_NOT_FOUND;
    auto child = store.lower_bound(id + "\\");
    if (child != store.end() && child->first.starts_with(id + "\\")) return ERROR_ACCESS_DENIED;
    store.erase(k);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (root_index(key) >= 0) return ERROR_SUCCESS;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* object = reinterpret_cast<key_object*>(key);
  if (!s.handles.erase(object)) return ERROR_INVALID_HANDLE;
  delete object;
  return ERROR_SUCCESS;
}

void registry_flush() { flusher::instance().flush_now(); }

int registry_set_lock_wait(int milliseconds) { return lock_wait_limit_ms().exchange(std::max(milliseconds, 0)); }
