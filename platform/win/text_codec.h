// How the 8-bit texts of the program become characters on the screen.
// Stored bytes never change; only their display does:
// - text shown with a font of a script: valid UTF-8 is shown as UTF-8, other
//   bytes through the Windows code page of the font's character set;
// - all other text (file names, paths): UTF-8, Latin-1 where not valid UTF-8.
// Qt-free; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/types.h"

// The Windows code page of a font character set (0 -> 1252, 238 -> 1250,
// 204 -> 1251, 162 -> 1254, 177 -> 1255, 161 -> 1253, 128 -> 932,
// 134 -> 936, 136 -> 950); 0 for character sets without one.
int code_page_of_charset(DWORD charset);

bool is_valid_utf8(std::string_view bytes);

// Bytes to UTF-8 for display with a font of `charset` (DEFAULT_CHARSET or an
// unknown set: the Latin-1 fallback).
std::string display_utf8(std::string_view bytes, DWORD charset);

// Bytes in Windows code page `code_page` to UTF-8; invalid sequences become
// U+FFFD.  Code page 0 means Latin-1.
std::string code_page_to_utf8(std::string_view bytes, int code_page);

// UTF-8 to Windows code page `code_page` (0: Latin-1); a character the code
// page lacks, or a byte that is no UTF-8, becomes '?'.
std::string utf8_to_code_page(std::string_view text, int code_page);
