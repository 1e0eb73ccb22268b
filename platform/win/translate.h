// The program's message catalogs (gettext, domain "cinnabrook"): the English
// text is the key, and a text without a catalog or an entry stays English.
//
// start_translation() reads the language as the desktop sets it (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG) through setlocale(LC_MESSAGES, "") only, so
// numbers keep their '.', and binds the domain's catalogs, read as UTF-8.
// Until it is called every lookup answers the English text.
//
// Catalogs are looked for in $CINNABROOK_LOCALEDIR, then in share/locale
// beside the executable's folder (the build tree and an unpacked package),
// then in the installed locale folder.
//
// The formatter's formats (C_xstr) are looked up only once
// translate_formats(true) is called, since a program that reads its own
// status lines back must see them in English.
//
// Threads: start once before other threads look texts up; lookups may then
// run on any thread.
#pragma once

#include <string>

// Starts the catalogs; `locale_dir`, when given, replaces the search.
// Later calls do nothing.
void start_translation(const char* locale_dir = nullptr);

// The text in the user's language, or `english` itself.  Null and empty
// texts come back unchanged.
const char* translate(const char* english);
std::string translate(const std::string& english);

// The form of a text that counts `n` things in the user's language (its
// catalog's plural rule), or in English `singular` for 1 and `plural`
// otherwise.
const char* translate_count(const char* singular, const char* plural, unsigned long n);

// The text as `context` has it ("menu"), else as translate() has it.
const char* translate_in(const char* context, const char* english);

// Whether C_xstr looks its formats up (default: no).
void translate_formats(bool on);
bool formats_translated();

// Marks a text of a table for the catalogs; it is looked up where it is
// shown.
constexpr const char* N_(const char* english) { return english; }

// The catalog folder in use ("" before start_translation).
std::string translation_dir();
