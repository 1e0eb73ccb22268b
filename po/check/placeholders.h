// The catalogs' placeholder check: a translation must hold the same
// placeholders as its English original, in the same order and of the same
// kind, and no stray one.  Two syntaxes: the program's own formatter (C_xstr:
// "%" the next parameter, "#prec%" one with a printf format such as ".2",
// "%%" and "##" literal) for every text, and printf's conversions for the texts
// marked c-format (str_printf's formats).
#pragma once

#include <string>
#include <vector>

namespace catalog_check {

struct entry {
  std::string context;  // msgctxt, empty when none
  std::string original;
  std::string translation;
  // A text that counts: its English plural (msgid_plural) and the
  // language's forms (msgstr[0], msgstr[1]...); `translation` stays empty.
  std::string original_plural;
  std::vector<std::string> plural_translations;
  bool c_format = false;
  bool fuzzy = false;
  int line = 0;  // of the msgid in the .po file
};

// The placeholders of `text`, in order ("%", "#.2%", "%5i"...); false with
// `error` set when the text holds a stray one.
bool formatter_placeholders(const std::string& text, std::vector<std::string>& out, std::string& error);
bool printf_placeholders(const std::string& text, std::vector<std::string>& out, std::string& error);

// Empty when the translation fits its original, else what is wrong.  Of a
// text that counts, the first form is held against msgid and every other
// one against msgid_plural.
std::string check_entry(const entry& e);

// The entries of a .po file (obsolete "#~" entries left out); false with
// `error` set when the file cannot be read.
bool read_po(const std::string& path, std::vector<entry>& out, std::string& error);

}  // namespace catalog_check
