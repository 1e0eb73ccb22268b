/*
 * Checks the translations of a .po file against their English originals. read_po cuts the file
 * into entries, and check_entry tests one entry at a time. It hands pairs of texts to check_text,
 * which picks one of the two scanners by the entry's c_format flag, runs it over both texts and
 * compares the two lists. An empty string from a check means no fault, while the bool functions
 * report through `error` and their list is complete only when they return true.
 */
#include "po/check/placeholders.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace catalog_check {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text.empty() ? "none" : text;
}

// A quoted .po string's characters, escapes resolved.
bool unquote(const std::string& line, size_t from, std::string& out) {
  const size_t open = line.find('"', from);
  if (open == std::string::npos) return false;
  size_t i = open + 1;
  for (; i < line.size() && line[i] != '"'; ++i) {
    // A backslash takes the next character with it, so an escaped quote is added as text and does
    // not end the string.
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += c;
        break;
    }
  }
  return i < line.size();
}

}  // namespace

bool formatter_placeholders(const std::string& text, std::vector<std::string>& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' && c != '#') continue;
    // A doubled sign is literal and both characters are passed over: in "%%%" the first two give
    // nothing and the third is a placeholder.
    if (i + 1 < text.size() && text[i + 1] == c) {
      ++i;
      continue;
    }
    if (c == '%') {
      out.emplace_back("%");
      continue;
    }
    const size_t close = text.find('%', i + 1);
    if (close == std::string::npos) {
      error = "a '#' without its closing '%'";
      return false;
    }
    if (close - i - 1 > 58) {
      error = "a '#' format longer than 58 characters";
      return false;
    }
    out.push_back(text.substr(i, close - i + 1));
    // Go on after the closing '%', or it would count again as a plain "%". For "#.2%" at 0, close
    // is 3 and the four characters form one placeholder.
    i = close;
  }
  return true;
}

bool printf_placeholders(const std::string& text, std::vector<std::string>& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    // j walks over flags, width, precision and length in printf's order. "%-5.2f" stays whole; in
    // "100% done" the space is a flag, so "% d" is found.
    size_t j = i + 1;
    while (j < text.size() && std::strchr("-+ #0'", text[j])) ++j;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*')) ++j;
    if (j < text.size() && text[j] == '.') {
      ++j;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*')) ++j;
    }
    while (j < text.size() && std::strchr("hlLqjzt", text[j])) ++j;
    // Positional forms are refused: in "%1$s" the 1 reads as a width, and '$' is no conversion.
    if (j >= text.size() || !std::strchr("diouxXeEfFgGaAcsp", text[j])) {
      error = "a '%' that starts no printf conversion";
      return false;
    }
    out.push_back(text.substr(i, j - i + 1));
    i = j;
  }
  return true;
}

namespace {

// Empty when `translation` holds the placeholders of `original`.
std::string check_text(const std::string& original, const std::string& translation, bool c_format) {
  // An untranslated text passes, and so does the .po header, whose msgid is empty.
  if (translation.empty() || original.empty()) return {};
  std::vector<std::string> want, got;
  std::string error;
  auto placeholders = c_format ? printf_placeholders : formatter_placeholders;
  if (!placeholders(original, want, error)) return {};  // not a format: only counted below
  if (!placeholders(translation, got, error)) return "the translation holds " + error;
  // The lists are compared item by item, so "%s", "%d" against "%d", "%s" is a fault, and so is
  // "%i" for "%d".
  if (want != got) return "placeholders differ: the original has " + join(want) + ", the translation " + join(got);
  return {};
}

}  // namespace

std::string check_entry(const entry& e) {
  if (e.fuzzy) return {};
  if (e.plural_translations.empty()) return check_text(e.original, e.translation, e.c_format);
  for (size_t i = 0; i < e.plural_translations.size(); ++i) {
    const std::string fault = check_text(i == 0 ? e.original : e.original_plural, e.plural_translations[i], e.c_format);
    if (!fault.empty()) return "form " + std::to_string(i) + ": " + fault;
  }
  return {};
}

bool read_po(const std::string& path, std::vector<entry>& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  out.clear();
  entry current;
  std::string* target = nullptr;
  bool have = false;
  // Stores the entry if a msgctxt or msgid has begun one, then starts an empty one. `target`
  // points into `current`, so it is reset too, and a quoted line with no keyword before it is then
  // an error.
  auto finish = [&] {
    if (have) out.push_back(current);
    current = entry();
    target = nullptr;
    have = false;
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("#~", 0) == 0) continue;
    // Flags stand before the msgid they belong to, so a begun entry is closed first. `have` stays
    // false here, which lets the coming msgctxt or msgid keep the flags.
    if (line.rfind("#,", 0) == 0) {
      if (have) finish();
      if (line.find(" fuzzy") != std::string::npos) current.fuzzy = true;
      // The leading space keeps "no-c-format" from matching.
      if (line.find(" c-format") != std::string::npos) current.c_format = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("msgctxt ", 0) == 0) {
      if (have) finish();
      have = true;
      current.line = number;
      target = &current.context;
    } else if (line.rfind("msgid ", 0) == 0) {
      // A msgid straight after its msgctxt continues the same entry; after anything else it starts
      // a new one.
      if (have && target != &current.context) finish();
      have = true;
      if (!current.line) current.line = number;
      target = &current.original;
    } else if (line.rfind("msgid_plural ", 0) == 0) {
      target = &current.original_plural;
    } else if (line.rfind("msgstr ", 0) == 0) {
      target = &current.translation;
    } else if (line.rfind("msgstr[", 0) == 0) {
      current.plural_translations.emplace_back();
      // Taken anew after each emplace_back, which may move the earlier strings and leave an old
      // pointer dangling.
      target = &current.plural_translations.back();
    } else if (line[0] != '"') {
      error = path + ":" + std::to_string(number) + ": not understood";
      return false;
    }
    // unquote appends, so a line that starts with a quote continues the last string. A keyword
    // line is searched from its first space.
    if (!target || !unquote(line, line[0] == '"' ? 0 : line.find(' '), *target)) {
      error = path + ":" + std::to_string(number) + ": a string without its closing quote";
      return false;
    }
  }
  // No later line closes the last entry.
  finish();
  return true;
}

}  // namespace catalog_check
