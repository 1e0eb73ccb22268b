#include "platform/win/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// What a handle points to. Device and inode identify the file for share checks, so two paths to
// one file still conflict; the path is kept only to be handed to the fault hook.
struct file_object {
  int fd;
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD share_mode;
  std::string path;
};

// The table of open files: the live handles, so that a bad handle is
// refused instead of followed, and their access and share modes.
struct open_file_table {
  std::mutex mutex;
  std::unordered_set<file_object*> handles;
  file_fault_hook fault_hook;
};

// The first call builds the table, and C++ makes that initialization thread-safe.
open_file_table& table() {
  static open_file_table* instance = new open_file_table;  // outlives every static destructor
  return *instance;
}

// Lets a BOOL call set the last error and return FALSE in one statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ENOENT means "file not found" only when the folder it is looked for in
// exists; otherwise Windows says "path not found".
DWORD error_for_path(int error_number, const char* path) {
  if (error_number != ENOENT) return win32_error_from_errno(error_number);
  std::string parent(path);
  size_t slash = parent.find_last_of('/');
  // A bare name is looked for in the current directory, so only the file can be missing.
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // For "/a.txt" the slash itself is kept, since cutting at position 0 would leave an empty path.
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// Tests both directions. If a handle reads and shares only FILE_SHARE_READ, a new GENERIC_WRITE
// open fails because the old handle does not share writing. If a handle writes and shares
// everything, a new reader that shares only FILE_SHARE_READ fails because it does not tolerate the
// existing writer.
bool compatible(DWORD access, DWORD share, const file_object& open) {
  auto wants_read = [](DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE)) != 0; };
  auto wants_write = [](DWORD a) { return (a & (GENERIC_WRITE | GENERIC_ALL)) != 0; };
  // Handles without read or write access (attribute queries) take part in
  // no share check, either way.
  if (!wants_read(open.access) && !wants_write(open.access)) return true;
  if (!wants_read(access) && !wants_write(access)) return true;
  if (wants_read(access) && !(open.share_mode & FILE_SHARE_READ)) return false;
  if (wants_write(access) && !(open.share_mode & FILE_SHARE_WRITE)) return false;
  if (wants_read(open.access) && !(share & FILE_SHARE_READ)) return false;
  if (wants_write(open.access) && !(share & FILE_SHARE_WRITE)) return false;
  return true;
}

// Caller holds the table mutex.
bool open_without_share_delete(const open_file_table& t, dev_t device, ino_t inode) {
  for (const file_object* f : t.handles)
    if (f->device == device && f->inode == inode && !(f->share_mode & FILE_SHARE_DELETE)) return true;
  return false;
}

// The pointer is only compared with the table's entries, not followed, so a stale or made-up
// handle yields null. Takes the mutex itself, so it must not be called with the mutex held.
file_object* lookup(HANDLE handle) {
  auto* object = static_cast<file_object*>(handle);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.handles.count(object)) return nullptr;
  return object;
}

// The hook is copied under the lock and run after its release; otherwise a hook that made a file
// call of its own would deadlock. An empty hook counts as ERROR_SUCCESS.
DWORD consult_hook(file_operation operation, const char* path) {
  file_fault_hook hook;
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    hook = t.fault_hook;
  }
  return hook ? hook(operation, path) : ERROR_SUCCESS;
}

// Copies with plain POSIX calls, because MoveFileExA holds the table mutex while this runs and
// CreateFileA would lock it again. On failure it returns false with errno describing the first
// error, which the caller maps to a Win32 code.
bool copy_file_contents(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // The close below may change errno, so the reason for the failed open is saved around it.
    int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // One write may take only part of the block: if 40000 of 65536 bytes go out, the next pass
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno, so one is supplied for the caller to map.
        if (w == 0) errno = ENOSPC;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int saved = errno;
  // Delayed write errors can surface at close, so the copy counts as done only after it succeeds.
  // An earlier error keeps its own errno.
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  ::close(in);
  if (!ok) ::unlink(to);
  errno = saved;
  return ok;
}

}  // namespace

namespace {
std::atomic<bool> all_user_space{false};
}  // namespace

void set_user_space_files(bool all) { all_user_space = all; }

bool is_non_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool is_user_space_file(HANDLE file) {
  if (all_user_space) return true;
  file_object* object = lookup(file);
  if (!object) return false;
  struct statfs fs;
  constexpr unsigned long fuse_magic = 0x65735546;
  return ::fstatfs(object->fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == fuse_magic;
}

file_fault_hook set_file_fault_hook(file_fault_hook hook) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // After the swap the parameter holds the previous hook, which is returned so that a test can put
  // it back.
  std::swap(t.fault_hook, hook);
  return hook;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
  // The range test relies on the dispositions being the consecutive values 1 to 5. A null or empty
  // name takes precedence over a bad disposition when the error is chosen.
  if (!name || !*name || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(name && *name ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Asked before the mutex is taken, since consult_hook locks it too.
  if (DWORD fault = consult_hook(file_operation::open_file, name); fault != ERROR_SUCCESS) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }

  bool reads = (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE)) != 0;
  bool writes = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // Access 0 still needs a descriptor and gets a read-only one; ReadFile goes by the recorded
  // access and refuses it.
  int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
  if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // Truncation is kept out of the open flags and done with ftruncate after the open, on regular
  // files only.
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT;
      truncate = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
  }

  auto& t = table();
  // Held from the share check until the new handle is in the table, so two threads cannot both
  // pass the check with conflicting modes.
  std::lock_guard<std::mutex> lock(t.mutex);

  // The share check comes before the open, so a refused CREATE_ALWAYS never
  // truncates a file that someone else still holds.
  struct stat before;
  // stat follows symbolic links, as the open does, so the inode compared is that of the file
  // itself.
  bool found = ::stat(name, &before) == 0;
  if (found) {
    if (S_ISDIR(before.st_mode)) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    for (const file_object* f : t.handles) {
      if (f->device == before.st_dev && f->inode == before.st_ino && !compatible(access, share_mode, *f)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
  }

  int fd = ::open(name, flags, 0666);
  if (fd < 0) {
    int e = errno;
    // EEXIST comes from O_EXCL under CREATE_NEW. The general mapping would give
    // ERROR_ALREADY_EXISTS, which is not the code promised for this case.
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : error_for_path(e, name));
    return INVALID_HANDLE_VALUE;
  }
  // Identity is taken from the descriptor, not from the earlier stat: the file may have just been
  // created, or replaced by another process in between.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    SetLastError(win32_error_from_errno(e));
    return INVALID_HANDLE_VALUE;
  }
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    SetLastError(win32_error_from_errno(e));
    return INVALID_HANDLE_VALUE;
  }
  auto* object = new file_object{fd, st.st_dev, st.st_ino, access, share_mode, name};
  t.handles.insert(object);
  // Windows reports whether CREATE_ALWAYS / OPEN_ALWAYS found the file.
  bool existed = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && found && before.st_ino == st.st_ino &&
                 before.st_dev == st.st_dev;
  // The last error is set on success too, because callers read it to learn whether the file was
  // already there.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return object;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD n, DWORD* read, LPOVERLAPPED) {
  if (read) *read = 0;
  file_object* object = lookup(file);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (!(object->access & (GENERIC_READ | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
  if (n && !buffer) return fail(ERROR_INVALID_PARAMETER);
  DWORD total = 0;
  while (total < n) {
    ssize_t got = ::read(object->fd, static_cast<char*>(buffer) + total, n - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (read) *read = total;
      return fail(win32_error_from_errno(errno));
    }
    if (got == 0) break;
    total += static_cast<DWORD>(got);
    // Regular files deliver everything at once; pipes and devices may not,
    // and then what came is returned like Windows does.
    break;
  }
  if (read) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD n, DWORD* written, LPOVERLAPPED) {
  if (written) *written = 0;
  file_object* object = lookup(file);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (!(object->access & (GENERIC_WRITE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
  if (n && !buffer) return fail(ERROR_INVALID_PARAMETER);
  // The hook runs after the handle and argument checks, so those errors win over an injected one.
  if (DWORD fault = consult_hook(file_operation::write_file, object->path.c_str()); fault != ERROR_SUCCESS)
    return fail(fault);
  DWORD total = 0;
  // Repeats until all n bytes are out; on an error, *written reports what earlier passes wrote.
  // With n of 0 nothing is written and the call succeeds.
  while (total < n) {
    ssize_t put = ::write(object->fd, static_cast<const char*>(buffer) + total, n - total);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (written) *written = total;
      return fail(put == 0 ? ERROR_DISK_FULL : win32_error_from_errno(errno));
    }
    total += static_cast<DWORD>(put);
  }
  if (written) *written = total;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  file_object* object = lookup(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the distance is a signed 32-bit value; with one,
  // the two halves make one signed 64-bit distance.
  int64_t move = distance_high
                     ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                            static_cast<uint32_t>(distance))
                     : static_cast<int64_t>(distance);
  // Seeking by 0 yields the base offset for the chosen method, so the target can be checked before
  // the real seek. With a high part given, high 0 and low -1 mean 4294967295 bytes forward; high
  // -1 and low -1 mean one byte back.
  off_t base = ::lseek(object->fd, 0, whence);
  if (base < 0) {
    SetLastError(win32_error_from_errno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = static_cast<int64_t>(base) + move;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  // 0xFFFFFFFF is refused as well, as it equals INVALID_SET_FILE_POINTER.
  if (!distance_high && target > 0xFFFFFFFELL) {
    // Windows refuses a position that the 32-bit result cannot express.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t now = ::lseek(object->fd, static_cast<off_t>(target), SEEK_SET);
  if (now < 0) {
    SetLastError(win32_error_from_errno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  // Position 0x100000005 gives a high part of 1 and a return value of 5.
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(now) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(static_cast<uint64_t>(now) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file) {
  file_object* object = lookup(file);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (!(object->access & (GENERIC_WRITE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
  // The handle's current position becomes the new length: at position 100, a 250-byte file is cut
  // to 100 bytes.
  off_t now = ::lseek(object->fd, 0, SEEK_CUR);
  if (now < 0 || ::ftruncate(object->fd, now) != 0) return fail(win32_error_from_errno(errno));
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  file_object* object = lookup(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  struct stat st;
  if (::fstat(object->fd, &st) != 0) {
    SetLastError(win32_error_from_errno(errno));
    return INVALID_FILE_SIZE;
  }
  // Only regular files report a size; pipes and devices give 0.
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL FlushFileBuffers(HANDLE file) {
  file_object* object = lookup(file);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  // fsync gives EINVAL or EROFS for files that do not support syncing, such as pipes; that counts
  // as success.
  if (::fsync(object->fd) != 0 && errno != EINVAL && errno != EROFS) return fail(win32_error_from_errno(errno));
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  auto* object = static_cast<file_object*>(handle);
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Erasing under the lock lets exactly one of several closers win; the others get
    // ERROR_INVALID_HANDLE and never touch the object.
    if (!t.handles.erase(object)) return fail(ERROR_INVALID_HANDLE);
  }
  // close() can report a delayed write error (network file systems): the
  // handle is gone all the same, but the caller learns of the lost data.
  int result = ::close(object->fd);
  int e = errno;
  delete object;
  // After EINTR, Linux has already released the descriptor. A retry could close one that another
  // thread has just been given.
  if (result != 0 && e != EINTR) return fail(win32_error_from_errno(e));
  return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  if (!name || !*name) return fail(ERROR_PATH_NOT_FOUND);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  struct stat st;
  // lstat looks at a symbolic link itself, which is also what unlink removes.
  if (::lstat(name, &st) != 0) return fail(error_for_path(errno, name));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (open_without_share_delete(t, st.st_dev, st.st_ino)) return fail(ERROR_SHARING_VIOLATION);
  if (::unlink(name) != 0) return fail(error_for_path(errno, name));
  return TRUE;
}

// With no flags, an existing new name is refused and a move across file systems fails with
// ERROR_NOT_SAME_DEVICE.
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) { return MoveFileExA(existing, new_name, 0); }

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
  if (!existing || !*existing || !new_name || !*new_name) return fail(ERROR_INVALID_PARAMETER);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  struct stat source;
  if (::lstat(existing, &source) != 0) return fail(error_for_path(errno, existing));
  if (open_without_share_delete(t, source.st_dev, source.st_ino)) return fail(ERROR_SHARING_VIOLATION);
  struct stat target;
  bool target_exists = ::lstat(new_name, &target) == 0;
  // The target's checks are skipped when both names lead to the same inode.
  if (target_exists && !(target.st_dev == source.st_dev && target.st_ino == source.st_ino)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (open_without_share_delete(t, target.st_dev, target.st_ino)) return fail(ERROR_ACCESS_DENIED);
  }
  // 0 means moved, -1 means plain rename should try, and -2 means renameat2 gave a final error
  // that is still in errno.
  int renamed = -1;
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    // The check above is not enough against another process: only the
    // kernel can refuse to replace in the same step as the rename.
    renamed = ::renameat2(AT_FDCWD, existing, AT_FDCWD, new_name, RENAME_NOREPLACE);
    if (renamed != 0 && errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
    // EINVAL and ENOSYS mean that the file system or kernel lacks RENAME_NOREPLACE; only then does
    // plain rename take over.
    if (renamed != 0 && errno != EINVAL && errno != ENOSYS) renamed = -2;
  }
  if (renamed == -2 || (renamed != 0 && ::rename(existing, new_name) != 0)) {
    int e = errno;
    // The source was found above, so a remaining ENOENT is judged by the new name's folder. Only a
    // regular file may fall back to copying, and only across file systems.
    if (e != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(source.st_mode))
      return fail(error_for_path(e, new_name));
    if (!copy_file_contents(existing, new_name)) return fail(win32_error_from_errno(errno));
    ::unlink(existing);
  }
  // A rename changes folder entries, so the new name's folder is synced: "a/b/c" syncs "a/b", "/c"
  // syncs "/", and "c" syncs ".".
  if (flags & MOVEFILE_WRITE_THROUGH) {
    std::string folder(new_name);
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
  struct stat st;
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (::stat(name, &st) != 0) {
    SetLastError(error_for_path(errno, name));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (::access(name, W_OK) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // NORMAL appears only when no other bit is set: a writable file gives 0x80, a read-only one
  // 0x01, a read-only directory 0x11.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  if (!name || !*name) return fail(ERROR_PATH_NOT_FOUND);
  if (::mkdir(name, 0777) != 0) {
    int e = errno;
    // For mkdir, ENOENT means a missing parent, so the general mapping to ERROR_FILE_NOT_FOUND
    // would mislead.
    if (e == ENOENT || e == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
    return fail(win32_error_from_errno(e));
  }
  return TRUE;
}

// ---- The program's own temporary files ------------------------------------

namespace {

constexpr char own_prefix[] = ".cinnabrook-";
constexpr char own_suffix[] = ".part";
constexpr size_t own_digits = 16;

std::string random_own_name() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // No entropy source: the time and the process still make names that
    // differ; a clash only means another try.
    static std::atomic<uint64_t> counter{0};
    value = static_cast<uint64_t>(::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::getpid()) << 20 ^
            ++counter;
  }
  char digits[own_digits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return std::string(own_prefix) + digits + own_suffix;
}

// Whether `path` still names the file (device, inode) of `temporary`.
bool still_ours(const own_temporary& temporary) {
  struct stat st;
  return temporary.held() && ::lstat(temporary.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == temporary.device && static_cast<uint64_t>(st.st_ino) == temporary.inode;
}

// Opens and locks the regular file at `path` (no link followed); -1 when it
// cannot be, or (with `wait` false) when someone else holds it.
int lock_file(const std::string& path, bool wait, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

folder_lock::folder_lock(const std::string& folder) {
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Another run holds it for a moment at most; one that does not let go
  // (another user's, stopped) costs five seconds, never the run.
  for (int tries = 0; tries < 500; ++tries) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    ::usleep(10000);
  }
  ::close(fd_);
  fd_ = -1;
}

folder_lock::~folder_lock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string folder_of_path(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool is_own_temporary_name(const std::string& name) {
  const size_t prefix = sizeof own_prefix - 1, suffix = sizeof own_suffix - 1;
  if (name.size() != prefix + own_digits + suffix) return false;
  if (name.compare(0, prefix, own_prefix) != 0 || name.compare(prefix + own_digits, suffix, own_suffix) != 0)
    return false;
  for (size_t i = prefix; i < prefix + own_digits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

bool create_own_temporary(const std::string& folder, const std::function<bool(const std::string& path)>& make,
                          own_temporary& out) {
  out = own_temporary();
  // A clash with a name another file has is one in 2^64; a few tries are
  // enough, and a folder where every try clashes is not ours to fill.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = folder + random_own_name();
    // Under the folder's lock no other run takes the file for a stale one
    // before its lock is taken below.
    const folder_lock guard(folder);
    struct stat before;
    if (::lstat(path.c_str(), &before) == 0) continue;  // someone else's name: left alone
    const bool made = make(path);
    const DWORD error = made ? ERROR_SUCCESS : GetLastError();
    if (!made && error == ERROR_FILE_EXISTS) continue;  // someone else's name: left alone
    struct stat st;
    // `make` created the file exclusively at a name no one knew: whatever
    // stands there now is this run's.
    const int fd = lock_file(path, true, st);
    if (fd >= 0) {
      out.path = path;
      out.lock = fd;
      out.device = static_cast<uint64_t>(st.st_dev);
      out.inode = static_cast<uint64_t>(st.st_ino);
    }
    SetLastError(error);
    return made;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

void release_own_temporary(own_temporary& temporary) {
  if (temporary.lock >= 0) ::close(temporary.lock);
  temporary = own_temporary();
}

void remove_own_temporary(own_temporary& temporary) {
  if (still_ours(temporary)) {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ::unlink(temporary.path.c_str());
  }
  release_own_temporary(temporary);
}

BOOL commit_own_temporary(own_temporary& temporary, const std::string& final_name, bool replace) {
  if (final_name.empty()) return fail(ERROR_INVALID_PARAMETER);
  const folder_lock guard(folder_of_path(final_name));
  if (!still_ours(temporary)) return fail(ERROR_FILE_NOT_FOUND);
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (open_without_share_delete(t, static_cast<dev_t>(temporary.device), static_cast<ino_t>(temporary.inode)))
      return fail(ERROR_SHARING_VIOLATION);
  }
  int renamed = -1;
  if (replace) {
    renamed = ::rename(temporary.path.c_str(), final_name.c_str());
  } else {
    renamed = ::renameat2(AT_FDCWD, temporary.path.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      // The file system refuses the flag: the name is checked and renamed to
      // under the folder's lock, so no other run of the program makes it in
      // between.  A name that differs only in case is the same name on a
      // FAT card, and lstat says so.
      struct stat st;
      if (::lstat(final_name.c_str(), &st) == 0) return fail(ERROR_ALREADY_EXISTS);
      if (errno != ENOENT) return fail(error_for_path(errno, final_name.c_str()));
      renamed = ::rename(temporary.path.c_str(), final_name.c_str());
    }
  }
  if (renamed != 0) {
    const int e = errno;
    return fail(e == EEXIST ? ERROR_ALREADY_EXISTS : error_for_path(e, final_name.c_str()));
  }
  release_own_temporary(temporary);
  return TRUE;
}

int remove_stale_own_temporaries(const std::string& folder) {
  const folder_lock guard(folder);
  // Without the folder's lock a temporary being made could be taken for a
  // stale one: nothing is removed.
  if (!guard.held()) return 0;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (is_own_temporary_name(entry->d_name)) names.push_back(entry->d_name);
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    own_temporary stale;
    stale.path = folder + name;
    struct stat st;
    stale.lock = lock_file(stale.path, false, st);
    if (stale.lock < 0) continue;  // held by a live run, or not a regular file
    stale.device = static_cast<uint64_t>(st.st_dev);
    stale.inode = static_cast<uint64_t>(st.st_ino);
    const bool present = still_ours(stale);
    remove_own_temporary(stale);
    removed += present;
  }
  return removed;
}
