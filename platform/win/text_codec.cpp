#include "platform/win/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <string>

int code_page_of_charset(DWORD charset) {
  switch (charset) {
    case 0:
      return 1252;
    case 238:
      return 1250;
    case 204:
      return 1251;
    case 162:
      return 1254;
    case 177:
      return 1255;
    case 161:
      return 1253;
    case 128:
      return 932;
    case 134:
      return 936;
    case 136:
      return 950;
    default:
      return 0;
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Runs `bytes` through the open converter `cd` and closes it.  At a
// sequence the converter cannot take, `replace` appends what stands for it
// and steps `in` / `in_left` past it; the converter's state is then reset.
template <class Replace>
std::string convert_all(iconv_t cd, std::string_view bytes, Replace replace) {
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  size_t in_left = input.size();
  char buffer[1024];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      replace(out, in, in_left);
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Stateful code pages (1255 keeps a letter back for a following point) flush here.
  char* o = buffer;
  size_t o_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<size_t>(o - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::string code_page_to_utf8(std::string_view bytes, int code_page) {
  if (code_page == 0) return latin1_to_utf8(bytes);
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return latin1_to_utf8(bytes);
  return convert_all(cd, bytes, [](std::string& out, char*& in, size_t& in_left) {
    // A byte the code page does not define (or a cut multi-byte sequence).
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
  });
}

std::string display_utf8(std::string_view bytes, DWORD charset) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return code_page_to_utf8(bytes, code_page_of_charset(charset));
}

std::string utf8_to_code_page(std::string_view text, int code_page) {
  const std::string name = code_page == 0 ? std::string("ISO-8859-1") : "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: the ASCII letters stay, every other character is unknown.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80)
        out += static_cast<char>(c);
      else if ((c & 0xC0) != 0x80)
        out += '?';
    }
    return out;
  }
  return convert_all(cd, text, [](std::string& out, char*& in, size_t& in_left) {
    // A character the code page lacks (or a byte that is no UTF-8): one '?' for the whole sequence.
    out += '?';
    do {
      ++in;
      --in_left;
    } while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
  });
}
