// AMGetErrorText: the text shown for a result code in every graph error
// message, and the result codes of the system's own that have texts.
//
// One table (error_text.cpp) holds a text for every code that the
// framework, the system filters and the program's filters return.  A code
// without a text gives length 0, so that the caller shows the number.
#pragma once

#include "platform/com/hresult.h"
#include "platform/win/types.h"

// The system's own failure codes (facility ITF, above DirectShow's range).
//
// The MP3 encoder fails StartStreaming with this when the LAME library (or
// one of its entry points) cannot be loaded, so that the conversion's error
// message names the missing library.
inline constexpr HRESULT E_MP3_LIBRARY_NOT_LOADED = MAKE_HRESULT(1, FACILITY_ITF, 0x0A01);
// The file name of the MP3 library, as the encoder loads it and the text names it.
inline constexpr const char* MP3_LIBRARY_FILE_NAME = "libmp3lame.so.0";

// Copies the text for hr into buffer (at most max_length - 1 characters and
// a terminating zero) and returns the number of characters copied without
// the zero.  0 (and an empty buffer when there is room) for a code without
// a text, a null buffer or max_length 0.  Thread-safe.
DWORD AMGetErrorTextA(HRESULT hr, char* buffer, DWORD max_length);
// The same text in UTF-16.
DWORD AMGetErrorTextW(HRESULT hr, WCHAR* buffer, DWORD max_length);

// The text for hr, or null when there is none (for tests and logs).
const char* error_text_of(HRESULT hr);
