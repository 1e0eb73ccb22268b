// A registry of our own with the Win32 calls the program uses.
//
// Three roots, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT,
// each stored as one human-readable text file under
// ${XDG_CONFIG_HOME:-~/.config}/Dunmarrow/Cinnabrook/ ("HKEY_CURRENT_USER.reg"
// ...), in the shape of a .reg export (platform/win/registry_text.h):
//
//   [Software\Dunmarrow\Cinnabrook\Palm]
//   "Config"=hex:0e,00,00,00,...
//   "Device type"=dword:00000000
//   "Name"="text"          (REG_SZ; \\ \" \n \r \t \xHH escapes)
//   "Other"=hex(7):...     (any other type, or text that is not plain)
//
// Key paths keep their backslashes; key and value names compare without
// regard to ASCII case, as on Windows.  The default value is written "@".
//
// Every change (create key, set value, delete value, delete key) takes an
// exclusive flock on "<store>.lock", re-reads the store, applies the
// change and replaces the file atomically (temporary file + rename), so a
// process killed at any moment leaves either the old or the new store, and
// two processes never lose each other's values (a whole value is
// last-writer-wins).  Unchanged values are not rewritten.  The fsync that
// makes a change survive a power cut is not done by the calling thread: a
// background thread does it at most about once a second, and
// registry_flush() does it at once (call it at exit; it also runs from a
// static destructor).  A change waits at most registry_default_lock_wait_ms
// for a lock another process holds (one stopped in the middle of a change),
// then fails with ERROR_LOCK_VIOLATION and leaves the store as it was;
// reading never waits.  A store that cannot be parsed reads as empty; the
// next change moves it aside as "<store>.broken-<time>" (never deleted)
// and begins a fresh one.
//
// Threads: all calls may be made from any thread (one internal mutex).
// Handles stay valid until RegCloseKey; the predefined roots need no close.
// All calls return a Win32 error code (ERROR_SUCCESS = 0) and do not touch
// the thread's last error.
#pragma once

#include <string>

#include "platform/win/errors.h"
#include "platform/win/file.h"
#include "platform/win/types.h"

using REGSAM = DWORD;
using LSTATUS = LONG;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens the key `sub_key` below `key`, creating it and any missing parents.
// *disposition (may be null) tells which.  Class, options and security are
// ignored.  ERROR_BAD_PATHNAME for an empty path component (a leading or
// doubled backslash) or a line break in the path.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, HKEY* result, DWORD* disposition);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
// A null or empty sub_key opens `key` itself again.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, HKEY* result);
// Reads a value (null name: the default value).  *type gets its type.
// data null: *size gets the stored size.  *size shorter than the value:
// *size gets the stored size, nothing is copied, ERROR_MORE_DATA.
// Needs KEY_QUERY_VALUE access.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Stores a value of any type with `size` bytes.  Needs KEY_SET_VALUE.
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// ERROR_FILE_NOT_FOUND when the value does not exist.  Needs KEY_SET_VALUE.
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LSTATUS RegCloseKey(HKEY key);

// Makes every change so far durable (fsync of the stores and their folder)
// and waits for it.  Cheap when nothing is pending.
void registry_flush();

// The folder that holds the stores for the current environment.
std::string registry_store_folder();

inline constexpr int registry_default_lock_wait_ms = 5000;
// Sets how long a change waits for the store's lock (tests shorten it);
// returns the previous limit.
int registry_set_lock_wait(int milliseconds);
