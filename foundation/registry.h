// Registry helpers for the settings, the codec state and the dialogs.
// Two conventions hide the error codes: a key handle or invalid_key, and a
// boolean or a byte count (−1 on failure).  Nothing is ever shown.
//
// Roots by index: 0 HKEY_CURRENT_USER, 1 HKEY_LOCAL_MACHINE,
// 2 HKEY_CLASSES_ROOT.  Keys are opened and created with
// KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY (0x2001F).
// Threads: any (the registry underneath is thread-safe).
#pragma once

#include <cstdint>

#include "platform/win/registry.h"

// The "−1" key handle of the failures.
inline const HKEY invalid_key = reinterpret_cast<HKEY>(static_cast<intptr_t>(-1));
inline constexpr REGSAM helper_key_access = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Opens or creates `sub_key` (and missing parents); invalid_key for a root
// index outside 0..2 (the registry is not touched) or on failure.
HKEY create_key(const char* sub_key, int root_index);
// Opens an existing key, or invalid_key.
HKEY open_key(const char* sub_key, int root_index);
// Closes a key from create_key/open_key; invalid_key and null are ignored.
void close_key(HKEY key);
// Stores REG_BINARY / REG_DWORD; true on success.
bool write_binary(HKEY key, const char* name, const void* bytes, uint32_t length);
bool write_dword(HKEY key, const char* name, uint32_t value);
// Copies at most `size` bytes of the value into `buffer` (the rest of the
// buffer is left alone) and returns how many, or −1 when the value is
// missing or the key bad.  A longer value is read whole and cut to `size`.
// The type is not checked.
int32_t read_value(HKEY key, const char* name, void* buffer, uint32_t size);
// The stored size in bytes, or −1.
int32_t value_size(HKEY key, const char* name);
bool delete_value(HKEY key, const char* name);
