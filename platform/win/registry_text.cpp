/*
 * Converts a reg_store to line-based text and back. render walks the map in its order and picks
 * for each value a form that restores its exact type and bytes; parse cuts the text into lines and
 * files each value under the key of the latest header. parse and add_key_with_parents build map
 * ids with lower(), and the latter also keeps every key's parents present. The writing and reading
 * helpers mirror each other, so a new escape or data form has to be added on both sides.
 */
#include "platform/win/registry_text.h"

#include <cstdio>
#include <cstring>

namespace registry_text {

// The result has the same length as `text`, so a prefix of a lowered path is the id of the same
// prefix of the path; add_key_with_parents relies on that.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

const char hex_digits[] = "0123456789abcdef";

// Line breaks have to be escaped, because parse splits the text at them before it looks at quotes.
// Bytes from 0x80 up are written raw, so UTF-8 stays legible.
void put_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters become two hex digits: 0x1b splits into 1 and 11 and is written
        // \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(hex_digits[c >> 4]);
          out.push_back(hex_digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_hex(std::string& out, const std::vector<BYTE>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back(hex_digits[data[i] >> 4]);
    out.push_back(hex_digits[data[i] & 15]);
  }
}

// True when the last byte is zero and no earlier one is: the quoted form drops that byte and
// parse_data puts it back. A lone zero byte passes and is written as "", while a value of no bytes
// fails and becomes hex(1): so the two stay distinct.
bool plain_text(const std::vector<BYTE>& data) {
  if (data.empty() || data.back() != 0) return false;
  return std::memchr(data.data(), 0, data.size() - 1) == nullptr;
}

}  // namespace

std::string render(const reg_store& store) {
  std::string out = "; Cinnabrook settings store, format 1\n";
  for (const auto& [_, key] : store) {
    // Only a root without values is left out. Other empty keys still get their header, or they
    // would vanish on the next read.
    if (key.path.empty() && key.values.empty()) continue;
    out += "\n[";
    out += key.path;
    out += "]\n";
    for (const auto& [__, value] : key.values) {
      if (value.name.empty())
        out.push_back('@');
      else
        put_quoted(out, value.name);
      out.push_back('=');
      // A REG_DWORD of any other size falls through to hex(4):, which keeps its odd length.
      if (value.type == REG_DWORD && value.data.size() == 4) {
        char dword[16];
        // The bytes are stored lowest first on any host: 01 02 00 00 gives 0x00000201, written
        // dword:00000201.
        uint32_t v = static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8) |
                     (static_cast<uint32_t>(value.data[2]) << 16) | (static_cast<uint32_t>(value.data[3]) << 24);
        std::snprintf(dword, sizeof dword, "dword:%08x", v);
        out += dword;
      } else if (value.type == REG_SZ && plain_text(value.data)) {
        put_quoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1));
      } else if (value.type == REG_BINARY) {
        out += "hex:";
        put_hex(out, value.data);
      } else {
        // The longest prefix is "hex(", eight digits and "):", 14 characters and the terminator.
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
        out += prefix;
        put_hex(out, value.data);
      }
      out.push_back('\n');
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at line[pos]; pos ends after the closing quote.
bool parse_quoted(std::string_view line, size_t& pos, std::string& text) {
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  text.clear();
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (pos >= line.size()) return false;
    char e = line[pos++];
    switch (e) {
      case '\\':
        text.push_back('\\');
        break;
      case '"':
        text.push_back('"');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'x': {
        if (pos + 2 > line.size()) return false;
        int high = hex_value(line[pos]), low = hex_value(line[pos + 1]);
        if (high < 0 || low < 0) return false;
        text.push_back(static_cast<char>(high * 16 + low));
        pos += 2;
        break;
      }
      // An unknown escape fails the whole parse instead of being kept as plain characters.
      default:
        return false;
    }
  }
  return false;
}

// Strict pairs with single commas. For "0e,00" the pair at 0 is followed by a comma, and the pair
// at 3 ends exactly at size 5. A trailing comma fails because no pair follows it; empty text is a
// valid value of no bytes.
bool parse_hex_bytes(std::string_view text, std::vector<BYTE>& data) {
  data.clear();
  if (text.empty()) return true;
  for (size_t i = 0;; i += 3) {
    if (i + 2 > text.size()) return false;
    int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    data.push_back(static_cast<BYTE>(high * 16 + low));
    if (i + 2 == text.size()) return true;
    if (text[i + 2] != ',') return false;
  }
}

bool parse_data(std::string_view text, reg_value& value) {
  if (text.starts_with("\"")) {
    size_t pos = 0;
    std::string s;
    // The closing quote must be the last character, so text after it is refused.
    if (!parse_quoted(text, pos, s) || pos != text.size()) return false;
    value.type = REG_SZ;
    value.data.assign(s.begin(), s.end());
    value.data.push_back(0);
    return true;
  }
  if (text.starts_with("dword:")) {
    std::string_view digits = text.substr(6);
    // Exactly eight digits, so the sum below cannot overflow 32 bits.
    if (digits.size() != 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    value.type = REG_DWORD;
    value.data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                  static_cast<BYTE>(v >> 24)};
    return true;
  }
  if (text.starts_with("hex:")) {
    value.type = REG_BINARY;
    return parse_hex_bytes(text.substr(4), value.data);
  }
  if (text.starts_with("hex(")) {
    size_t close = text.find("):");
    // Allows one to eight type digits, which fit 32 bits. In "hex(7):" the bracket is at 5, the
    // digit at 4, and the bytes start at 7.
    if (close == std::string_view::npos || close <= 4 || close > 12) return false;
    uint32_t type = 0;
    for (char c : text.substr(4, close - 4)) {
      int h = hex_value(c);
      if (h < 0) return false;
      type = type * 16 + static_cast<uint32_t>(h);
    }
    value.type = type;
    return parse_hex_bytes(text.substr(close + 2), value.data);
  }
  return false;
}

}  // namespace

// Adds the key and every parent it lacks.  Every key's parents are keys too,
// so the walk from the key up stops at the first one there.  With `budget`,
// the characters of the paths added come off it, and the walk fails rather
// than go below zero.
bool add_key_with_parents(reg_store& store, const std::string& path, size_t* budget) {
  const std::string id = lower(path);
  size_t length = path.size();
  while (true) {
    if (budget) {
      if (length > *budget) return false;
      *budget -= length;
    }
    auto [it, inserted] = store.try_emplace(id.substr(0, length));
    if (!inserted) return true;
    it->second.path = path.substr(0, length);
    // `length` is the index of the backslash just cut at, so the search starts one before it. A
    // path of 23 characters such as Software\Dunmarrow\Palm is tried at lengths 23, 18 and 8. The
    // root itself is not added here.
    const size_t slash = path.rfind('\\', length - 1);
    if (slash == std::string::npos || slash == 0) return true;
    length = slash;
  }
}

namespace {

// A store the program writes has a line for every key, so its keys' paths
// together are shorter than its text.  Paths that add up to far more (a key
// nested thousands deep gives each of its thousands of parents a path
// nearly as long as its own) would take memory growing with the square of
// the text: such a store is unreadable, which keeps it linear.
size_t key_path_budget(size_t text_size) { return 4 * text_size + 65536; }

}  // namespace

// Stops at the first malformed line. `store` then still holds what was read before it, so its
// content means something only when true is returned.
bool parse(std::string_view text, reg_store& store) {
  store.clear();
  reg_key* current = nullptr;
  // One budget serves all headers of the text: 1000 characters of text allow 69536 characters of
  // paths. The path at which a walk ends is charged too, even if already present.
  size_t budget = key_path_budget(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Comment lines are dropped here and have no place in reg_store, so a parsed store rendered
    // again loses them.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 2) return false;
      std::string path(line.substr(1, line.size() - 2));
      if (!path.empty() && (path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string::npos))
        return false;
      if (path.empty())
        store.try_emplace("");
      else if (!add_key_with_parents(store, path, &budget))
        return false;
      // Map nodes do not move, so the pointer survives later insertions. A repeated header returns
      // to the same key and adds to its values.
      current = &store[lower(path)];
      continue;
    }
    if (!current) return false;
    reg_value value;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!parse_quoted(line, pos, value.name) || value.name.empty()) {
      // A quoted empty name is refused, which leaves "@" as the one spelling of the default value.
      return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    if (!parse_data(line.substr(pos + 1), value)) return false;
    std::string id = lower(value.name);
    // A later duplicate replaces the earlier value together with the spelling of its name, whereas
    // a key keeps the path it was first added with.
    current->values[id] = std::move(value);
  }
  return true;
}

}  // namespace registry_text
