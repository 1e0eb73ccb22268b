// The text formatter: the input gives parameters of every kind, then the
// format.  The formatter throws std::runtime_error for bad formats and
// too few parameters by design; anything else escaping, or a crash, is a
// fault.  The result must not be longer than the format and the
// parameters allow.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/xstr.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fuzz_input in(data, size);
  const int count = in.u8() % 24;
  struct parameter {
    int kind;
    uint8_t bytes[8];
    std::string text;
  };
  std::vector<parameter> parameters;
  size_t text_bytes = 0;
  for (int i = 0; i < count; ++i) {
    parameter p{};
    const uint8_t pick = in.u8();
    p.kind = pick % 6;
    if (p.kind == C_xstr::kind_text) {
      p.text = in.text(pick >> 3);
      text_bytes += p.text.size();
    } else {
      std::vector<uint8_t> b = in.bytes(8);
      if (!b.empty()) std::memcpy(p.bytes, b.data(), b.size());
    }
    parameters.push_back(p);
  }
  const std::vector<uint8_t> rest = in.rest();
  // The format may hold NULs: it ends at the first.  Formats are the
  // program's own texts, whose widths and precisions are a few digits; the
  // params of a placeholder keep at most four digits (the formatter drops the other
  // characters of the params, so they all count), since a width of a billion
  // only makes printf slow, not wrong.
  std::string format;
  bool in_params = false;
  size_t digits = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = static_cast<char>(rest[i]);
    if (!in_params && c == '#' && i + 1 < rest.size() && rest[i + 1] == '#') {
      format += "##";
      ++i;
      continue;
    }
    if (!in_params && c == '#') {
      in_params = true;
      digits = 0;
    } else if (in_params && c == '%') {
      in_params = false;
    } else if (in_params && c >= '0' && c <= '9' && ++digits > 4) {
      continue;
    }
    format.push_back(c);
  }

  C_xstr x(format.c_str());
  for (size_t i = 0; i < parameters.size(); ++i) {
    const parameter& p = parameters[i];
    // Both ways of feeding: the typed calls and the generic one.
    if (i % 2) {
      if (p.kind == C_xstr::kind_text)
        x.feed(p.kind, p.text.c_str(), 0);
      else
        x.feed(p.kind, p.bytes, 0);
      continue;
    }
    switch (p.kind) {
      case C_xstr::kind_char:
        x.feed(static_cast<char>(p.bytes[0]));
        break;
      case C_xstr::kind_int: {
        int32_t v;
        std::memcpy(&v, p.bytes, 4);
        x.feed(v);
        break;
      }
      case C_xstr::kind_unsigned: {
        uint32_t v;
        std::memcpy(&v, p.bytes, 4);
        x.feed(v);
        break;
      }
      case C_xstr::kind_float: {
        float v;
        std::memcpy(&v, p.bytes, 4);
        x.feed(v);
        break;
      }
      case C_xstr::kind_double: {
        double v;
        std::memcpy(&v, p.bytes, 8);
        x.feed(v);
        break;
      }
      default:
        x.feed(p.text.c_str());
        break;
    }
  }

  const size_t format_length = std::strlen(format.c_str());
  bool built = true;
  try {
    x.build();
  } catch (const std::runtime_error&) {
    built = false;
  }
  const char* text = x.text();
  FUZZ_CHECK(text != nullptr);
  if (built) {
    // Every number takes at most 511 characters of a conversion.
    FUZZ_CHECK(std::strlen(text) <= format_length + text_bytes + 511 * parameters.size());
  } else {
    FUZZ_CHECK(std::strcmp(text, format.c_str()) == 0);
  }
  // Built means built: no more parameters.
  bool refused = false;
  try {
    x.feed(1);
  } catch (const std::runtime_error&) {
    refused = true;
  }
  FUZZ_CHECK(refused);

  int32_t ms = 0;
  if (size >= 4)
    std::memcpy(&ms, data, 4);
  else
    ms = static_cast<int32_t>(size) * 1000;
  const C_string time = format_time(ms);
  FUZZ_CHECK(time.length() >= 5);
  return 0;
}
