// A test's own corner of the machine: a scratch folder that removes itself,
// an environment variable changed for as long as a guard lives, whole files
// read back and the names in a folder.
//
// Header only, so that tests of the lowest layers use it without linking the
// media fixtures of test_support.  A fixture that points XDG_CONFIG_HOME at a
// folder of its own declares the folder first, so that the variable is put
// back before the folder goes:
//
//   scratch_folder scratch_{"cinna_example"};
//   const std::string dir_ = scratch_.path();
//   scoped_env config_home_{"XDG_CONFIG_HOME", dir_};
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// $TMPDIR, or /tmp when it is not set.
inline std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A fresh folder <parent>/<name>_XXXXXX, removed with everything in it when
// the object goes, also where a test took away its owner's rights on a
// folder inside.  A folder that cannot be made throws std::system_error
// (a test fixture's constructor reports it as the test's failure).
class scratch_folder {
 public:
  explicit scratch_folder(const std::string& name, const std::string& parent = temporary_folder()) {
    std::string pattern = parent + "/" + name + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
      throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder " + pattern);
    path_ = buffer.data();
  }
  ~scratch_folder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a test made read-only would keep their files.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status().type() == fs::file_type::directory)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec) std::cerr << "cannot remove the scratch folder " << path_ << ": " << ec.message() << "\n";
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the environment variable `name` to `value`; restore(), or the end of
// the guard's life, gives it back its old value, or unsets it when it had
// none.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~scoped_env() { restore(); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool restored_ = false;
};

// The file's bytes (none when it cannot be read), as a std::string or, for
// reading binary layouts, as a std::vector<uint8_t> or std::vector<char>.
template <class Bytes = std::string>
Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the entries of `folder`, sorted; none when it does not exist.
inline std::vector<std::string> file_names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
