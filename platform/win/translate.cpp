/*
 * Looks texts up in one gettext domain, answering in English until start_translation has run. That
 * call picks the catalog folder, sets the locale categories, binds the domain and last of all sets
 * `started`, which the lookups test first. The switch for formats is separate and is not consulted
 * by the lookups here.
 */
#include "platform/win/translate.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <mutex>

namespace {

constexpr const char* domain = "cinnabrook";

std::atomic<bool> started{false};
std::atomic<bool> formats_on{false};
std::once_flag start_once;
// Written once before `started` is set with release order, and read elsewhere only after an
// acquire load sees it, so it needs no lock.
std::string chosen_dir;

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// share/locale one or two folders above the executable's: build/app/x and
// build/tests/app/x find build/share/locale, <prefix>/lib/cinnabrook/x finds
// <prefix>/share/locale.
std::string beside_executable() {
  char buffer[4096];
  // readlink adds no terminator, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  // The first round only strips the file name. /usr/lib/cinnabrook/x is cut to /usr/lib/cinnabrook
  // unchecked, then /usr/lib and /usr are tried.
  for (int up = 0; up < 3; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    path.resize(slash);
    if (up > 0 && is_dir(path + "/share/locale")) return path + "/share/locale";
  }
  return {};
}

std::string find_dir(const char* given) {
  if (given && *given) return given;
  if (const char* env = std::getenv("CINNABROOK_LOCALEDIR"); env && *env) return env;
  std::string beside = beside_executable();
  return beside.empty() ? std::string("/usr/share/locale") : beside;
}

}  // namespace

void start_translation(const char* locale_dir) {
  std::call_once(start_once, [&] {
    chosen_dir = find_dir(locale_dir);
    // Qt's start takes every category from the environment: numbers go
    // back to '.', whatever the user's language.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_MESSAGES, "");
    bindtextdomain(domain, chosen_dir.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
    started.store(true, std::memory_order_release);
  });
}

const char* translate(const char* english) {
  // An empty key would make gettext return the catalog's header entry.
  if (!english || !*english || !started.load(std::memory_order_acquire)) return english;
  return dgettext(domain, english);
}

std::string translate(const std::string& english) { return translate(english.c_str()); }

const char* translate_count(const char* singular, const char* plural, unsigned long n) {
  if (!started.load(std::memory_order_acquire)) return n == 1 ? singular : plural;
  return dngettext(domain, singular, plural, n);
}

const char* translate_in(const char* context, const char* english) {
  if (!english || !*english || !started.load(std::memory_order_acquire)) return english;
  // gettext catalogs store a text with context under the context, byte 4 and the text.
  const std::string key = std::string(context) + '\004' + english;
  const char* found = dgettext(domain, key.c_str());
  // Without an entry dgettext returns the pointer it was given, so comparing pointers detects a
  // miss. `key` dies with this call and must not be returned.
  return found != key.c_str() ? found : dgettext(domain, english);
}

void translate_formats(bool on) { formats_on.store(on, std::memory_order_relaxed); }
bool formats_translated() { return formats_on.load(std::memory_order_relaxed); }

std::string translation_dir() { return started.load(std::memory_order_acquire) ? chosen_dir : std::string(); }
