// The Win32 file calls, on POSIX files.
//
// Paths are this platform's paths ('/' separated, UTF-8).  A HANDLE from
// CreateFileA is an object of this library; INVALID_HANDLE_VALUE is the
// failure result.  Every failing call sets the thread's last error
// (platform/win/errors.h) with a Win32 code mapped from errno.
//
// Share modes are enforced inside this process, by Win32's two-way rule:
// an open succeeds only when its access is allowed by the share modes of
// every handle already open on that file (same device and inode) and their
// access is allowed by its share mode; otherwise it fails with
// ERROR_SHARING_VIOLATION before touching the file (a CREATE_ALWAYS open
// that is refused does not truncate).  DeleteFileA and MoveFileA(Ex) of a
// file that is open without FILE_SHARE_DELETE fail the same way.  Other
// processes are not seen.
//
// WriteFile reports a short write as a failure: it returns FALSE with the
// bytes that did reach the file in *written and ERROR_DISK_FULL (ENOSPC)
// or the mapped error.
//
// Threads: every call may be made from any thread; the table of open files
// is guarded by one internal mutex.  One handle used by two threads at once
// shares its file position, as on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;  // overlapped I/O is not supported: pass null
using LPOVERLAPPED = OVERLAPPED*;

// Opens or creates a file.  access: GENERIC_READ and/or GENERIC_WRITE (0:
// query only).  disposition: CREATE_NEW (fails with ERROR_FILE_EXISTS),
// CREATE_ALWAYS (truncates), OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING.
// Security attributes, flags other than write-through, and the template
// are ignored.  A directory cannot be opened (ERROR_ACCESS_DENIED).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// Reads up to n bytes at the file position; *read is 0 at the end of file
// (and TRUE is returned).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD n, DWORD* read, LPOVERLAPPED overlapped);
// Writes all n bytes or fails (see above).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD n, DWORD* written, LPOVERLAPPED overlapped);
// Moves the file position; distance_high (may be null) carries the high 32
// bits both ways.  Returns the low 32 bits of the new position, or
// INVALID_SET_FILE_POINTER with the last error set (ERROR_NEGATIVE_SEEK
// before the start).  On success the last error is set to NO_ERROR, so a
// position whose low half is 0xFFFFFFFF can be told apart.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
// Cuts or extends the file at its current position.
BOOL SetEndOfFile(HANDLE file);
// The size's low 32 bits (high ones in *size_high when given), or INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE file, DWORD* size_high);
// Forces the file's data to the disk.
BOOL FlushFileBuffers(HANDLE file);
// Closes a handle from CreateFileA; FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL CloseHandle(HANDLE handle);

BOOL DeleteFileA(LPCSTR name);
// Fails with ERROR_ALREADY_EXISTS when the new name exists.
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name);
// MOVEFILE_REPLACE_EXISTING replaces the new name; MOVEFILE_COPY_ALLOWED
// copies and deletes across file systems; MOVEFILE_WRITE_THROUGH syncs.
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);
// FILE_ATTRIBUTE_DIRECTORY for directories, FILE_ATTRIBUTE_NORMAL for other
// files (with FILE_ATTRIBUTE_READONLY when not writable), or INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(LPCSTR name);
// Creates one directory; ERROR_ALREADY_EXISTS when it exists,
// ERROR_PATH_NOT_FOUND when its parent does not.
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);

// Whether something other than a regular file stands at `path` (a FIFO, a
// device, a socket, a folder): an open of a FIFO or a device could wait for
// ever.  False when nothing stands there.
bool is_non_regular_file(const char* path);

// Whether the open file lies on a file system in user space (FUSE).  Tests
// may have every file answer yes (set_user_space_files).
bool is_user_space_file(HANDLE file);
void set_user_space_files(bool all);

// Fault injection for tests: the hook is consulted before every open
// (CreateFileA) and every write (WriteFile) with the file's path; a result
// other than ERROR_SUCCESS makes that call fail with that error (a refused
// open leaves the file untouched; a refused write writes nothing).
enum class file_operation { open_file, write_file };
using file_fault_hook = std::function<DWORD(file_operation operation, const char* path)>;
// Installs a hook (empty: none); returns the previous one.  Thread-safe;
// the hook itself is called on the thread making the file call.
file_fault_hook set_file_fault_hook(file_fault_hook hook);

// ---- The program's own temporary files ------------------------------------
//
// A file is written under a temporary name of the program's own beside its
// final name, ".cinnabrook-<16 hex digits>.part" in the same folder, and
// renamed to its final name when complete.  The name is random and of a
// fixed 33 bytes, whatever the final name's length, so it fits wherever that
// name fits (a 255-byte name limit, a FAT card's folder), and it never looks
// like an output: the choice of the outputs' names never sees it.  The file
// is created exclusively (never through a link, never over anything) and an
// flock is held on it for as long as the run owns it, so that a later run
// can tell a temporary that a killed run left from one still being written.
//
// The runs that write into one folder order their steps by an flock on the
// folder itself: creating a temporary and taking its lock, removing stale
// temporaries and committing a temporary to its final name happen under it.
// That is also how a commit refuses to replace a name where the file system
// refuses renameat2's RENAME_NOREPLACE (FUSE: NTFS through ntfs-3g, sshfs,
// a FAT card through fusefat): the name is checked and renamed to while no
// other run of the program can make it.
//
// Only a file this run created is ever deleted or renamed: every step checks
// that the name still holds the file (device and inode) it made.

struct own_temporary {
  std::string path;  // empty when none
  int lock = -1;     // descriptor holding the file's flock
  uint64_t device = 0, inode = 0;
  bool held() const { return lock >= 0; }
};

// The flock on a folder, held for the object's life.  Not held when the
// folder cannot be opened (then nothing is removed under it).
class folder_lock {
 public:
  explicit folder_lock(const std::string& folder);
  ~folder_lock();
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder part of a path, with its '/' ("./" without one).
std::string folder_of_path(const std::string& path);

// Makes a temporary of the program's own in `folder` (ending with '/'):
// `make` is given its name and must create the file there exclusively
// (CREATE_NEW) and may write it; it returns false on failure with the last
// error set.  When `make` created the file, `out` holds it locked, also when
// `make` failed afterwards (the caller then removes it).  True when `make`
// succeeded.  A name some other file already has is never touched: `make`
// is tried again with another one.
bool create_own_temporary(const std::string& folder, const std::function<bool(const std::string& path)>& make,
                          own_temporary& out);
// Deletes the temporary when its name still holds the file it made, and lets
// go of it.  Nothing when none is held.
void remove_own_temporary(own_temporary& temporary);
// Lets go of the lock and forgets the temporary, leaving the file.
void release_own_temporary(own_temporary& temporary);
// Renames the temporary to `final_name`, replacing what stands there only
// with `replace`; FALSE with ERROR_ALREADY_EXISTS when the name is taken
// (and `replace` is not given), or the error of the rename.  On success the
// temporary is let go of.
BOOL commit_own_temporary(own_temporary& temporary, const std::string& final_name, bool replace);
// Removes the temporaries of the program's own in `folder` that no live run
// holds (the leftovers of a run that was killed); nothing else.  Returns
// how many were removed.
int remove_stale_own_temporaries(const std::string& folder);
// Whether `name` (without folder) has the form of the program's own temporaries.
bool is_own_temporary_name(const std::string& name);
