// Shared by the damaged-media, fault and endurance tests: a watchdog that
// ends a case that hangs, a thread-safe record of the message boxes and
// dialogs the program shows, and the running program's resource counts.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_hooks.h"
#include "platform/win/messages.h"
#include "platform/win/ui/window.h"
#include "resources/dialogs.h"

namespace fault_test {

// The sanitizers make the program several times slower (ThreadSanitizer
// most, and more when ctest runs tests side by side); a limit meant for the
// plain build is stretched by this much under them, a hang still ends it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int sanitizer_slowdown = 3;
#else
constexpr int sanitizer_slowdown = 1;
#endif

// Ends the whole test program with a message when a case has not finished
// within its limit (times sanitizer_slowdown): a hung user-interface thread
// cannot be unwound, and ctest must not wait out its own timeout to learn
// which case hung.
class watchdog {
 public:
  watchdog(std::string name, std::chrono::seconds plain_limit) : name_(std::move(name)) {
    thread_ = std::thread([this, limit = plain_limit * sanitizer_slowdown] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "\n*** %s did not end within %lld s: the program hangs\n", name_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(124);
      }
    });
  }
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// What the user was shown: message boxes (some come from streaming
// threads, hence the lock) and the program's own dialogs, each answered
// with its default and closed at once.
struct shown_message {
  std::string text, caption;
};

class message_log {
 public:
  void install() {
    set_message_box_handler([this](HWND, const char* text, const char* caption, UINT flags) {
      std::lock_guard<std::mutex> lock(mutex_);
      boxes_.push_back({text ? text : "", caption ? caption : ""});
      return answer_ ? answer_ : default_message_box_answer(flags);
    });
    set_dialog_observer([this](HWND dialog, const std::string& name) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dialogs_.push_back({name == "IDD_FAIL_INFO" ? GetDlgItemTextA(dialog, fail_ids::error) : std::string(), name});
      }
      PostMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.clear();
    dialogs_.clear();
    answer_ = 0;
  }
  void set_answer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }
  std::vector<shown_message> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  // The dialogs shown, as {text (the open-failure dialog's), template name}.
  std::vector<shown_message> dialogs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialogs_;
  }
  // Every box and dialog, one line each, for failure messages.
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const shown_message& m : boxes_) text += "[box " + m.caption + "] " + m.text + "\n";
    for (const shown_message& m : dialogs_) text += "[dialog " + m.caption + "] " + m.text + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<shown_message> boxes_, dialogs_;
  int answer_ = 0;
};

// Entries of a /proc/self folder (open descriptors, threads).
inline int count_entries(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}
// What the entries are: each descriptor's target and each thread's name,
// one per line (for the message of a count that does not match).
inline std::string describe_entries(const char* folder, bool threads) {
  std::string text;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string(folder) + "/" + entry->d_name;
      std::string what;
      if (threads) {
        std::ifstream comm(path + "/comm");
        std::getline(comm, what);
      } else {
        char target[512];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) what.assign(target, static_cast<size_t>(n));
      }
      text += std::string(entry->d_name) + " " + what + "\n";
    }
    closedir(dir);
  }
  return text;
}
inline int open_descriptors() { return count_entries("/proc/self/fd") - 1; }  // less the one reading it
inline int thread_count() { return count_entries("/proc/self/task"); }

// Lines of a describe_entries() text whose second field is `what`.
inline int count_described(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(" " + what + "\n", at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Descriptors and threads, with the ones of Qt's shared thread pool apart:
// that pool (used by its picture scaling) keeps up to one thread per core,
// each with an event descriptor, and lets idle ones end after 30 s, so
// their number follows the load, not the rounds.
struct process_counts {
  int descriptors = 0;        // all but the event descriptors
  int event_descriptors = 0;  // anon_inode:[eventfd]
  int threads = 0;            // all but the pool's
  int pooled_threads = 0;     // "Thread (pooled)"
  std::string descriptor_list, thread_list;
};
inline process_counts count_process() {
  process_counts c;
  c.descriptor_list = describe_entries("/proc/self/fd", false);
  c.thread_list = describe_entries("/proc/self/task", true);
  c.event_descriptors = count_described(c.descriptor_list, "anon_inode:[eventfd]");
  c.descriptors = open_descriptors() - c.event_descriptors;
  c.pooled_threads = count_described(c.thread_list, "Thread (pooled)");
  c.threads = thread_count() - c.pooled_threads;
  return c;
}
// Bytes the allocator has handed out and not had back.
inline size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
inline long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace fault_test
