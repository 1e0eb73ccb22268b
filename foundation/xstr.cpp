/*
 * Builds text from a format and typed parameters queued beforehand. The feed overloads pack each
 * value as a kind byte plus raw bytes, first into a small area inside the object, then into one
 * growing heap block. The first call of build, text or result walks the format once, takes one
 * stored parameter per placeholder and replaces the format in string_ with the finished text, so
 * all feeding must come before it. str_printf bypasses this and formats into a stack buffer, while
 * format_time uses the same formatter.
 */
#include "foundation/xstr.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/win/translate.h"

namespace {

// Indexed by the kind value, so the order must follow the enum. The last letter is not reached:
// build inserts text before asking for a conversion.
constexpr char conversions[] = "ciifes";
constexpr size_t max_params_length = 58;
constexpr size_t number_scratch = 512;

// Shared by feed and parameter_reader::next, which keeps written and read sizes in step. Text
// gives 0 because its length comes from its NUL.
size_t kind_value_size(int kind) {
  switch (kind) {
    case C_xstr::kind_char:
      return 1;
    case C_xstr::kind_int:
    case C_xstr::kind_unsigned:
    case C_xstr::kind_float:
      return 4;
    case C_xstr::kind_double:
      return 8;
    default:
      return 0;
  }
}

size_t round_down_4(size_t n) { return n & ~size_t{3}; }

// The output buffer of one build: grows by doubling, as the format's own
// length + 100 is nearly always enough.
class output_buffer {
 public:
  explicit output_buffer(size_t capacity)
      : data_(static_cast<char*>(std::malloc(capacity ? capacity : 4))), capacity_(capacity) {
    if (!data_) throw std::bad_alloc();
  }
  ~output_buffer() { std::free(data_); }
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  void append(const char* piece, size_t n) {
    if (length_ + n > capacity_) {
      // The + 3 keeps the rounding from dropping below twice the needed length: 150 bytes give
      // 303, rounded to 300, and 151 give 305, rounded to 304.
      size_t grown = round_down_4(2 * (length_ + n) + 3);
      char* bigger = static_cast<char*>(std::realloc(data_, grown));
      if (!bigger) throw std::bad_alloc();
      data_ = bigger;
      capacity_ = grown;
    }
    std::memcpy(data_ + length_, piece, n);
    length_ += n;
  }
  const char* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  char* data_;
  size_t capacity_;
  size_t length_ = 0;
};

// Walks the stored parameters in feeding order: the inline area up to its
// end or end marker, then the heap block.
class parameter_reader {
 public:
  parameter_reader(const uint8_t* inline_area, size_t inline_used, const uint8_t* heap, size_t heap_used)
      : area_(inline_area), end_(inline_used), heap_(heap), heap_used_(heap_used) {}

  // Hands out a pointer into the stored bytes, not a copy, so build may release the parameters
  // only after its loop. Returns false once both areas are used up.
  bool next(uint8_t& kind, const uint8_t*& value, size_t& size) {
    if (!in_heap_ && (position_ >= end_ || area_[position_] == 6)) {
      in_heap_ = true;
      area_ = heap_;
      end_ = heap_used_;
      position_ = 0;
    }
    if (!area_ || position_ >= end_) return false;
    kind = area_[position_++];
    value = area_ + position_;
    if (kind == C_xstr::kind_text) {
      // size leaves out the NUL while position_ steps over it: "ab" gives size 2 and moves 3 bytes
      // on, to the next kind byte.
      const void* nul = std::memchr(value, 0, end_ - position_);
      size = nul ? static_cast<const uint8_t*>(nul) - value : end_ - position_;
      position_ += nul ? size + 1 : size;
    } else {
      size = kind_value_size(kind);
      position_ += size;
    }
    return true;
  }

 private:
  const uint8_t* area_;
  size_t end_;
  const uint8_t* heap_;
  size_t heap_used_;
  size_t position_ = 0;
  bool in_heap_ = false;
};

// Only flags, width and precision reach snprintf: a length modifier, '*' or
// a conversion letter in the params would make it read arguments that were
// never passed.
std::string printf_conversion(const std::string& params, uint8_t kind) {
  std::string conversion = "%";
  for (char c : params)
    if (std::strchr("-+ #0123456789.'", c)) conversion.push_back(c);
  conversion.push_back(conversions[kind]);
  return conversion;
}

// Values follow a one-byte kind and so may be unaligned; memcpy reads them without needing an
// aligned pointer.
template <typename T>
T load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

C_xstr::C_xstr(const C_string& format) : string_(format) {}

// A literal format is the key of its catalog entry; a C_string format is
// the program's data and stays as it is.
C_xstr::C_xstr(const char* format) : string_(formats_translated() ? translate(format) : format) {}

// Virtual calls in a base destructor reach this class's own release, so a subclass must free its
// block earlier; that clears heap_ and leaves nothing to do here.
C_xstr::~C_xstr() { release_parameters(); }

void* C_xstr::allocate(size_t size) { return std::malloc(size); }

void C_xstr::release(void* block) { std::free(block); }

void C_xstr::release_parameters() {
  if (heap_) release(heap_);
  heap_ = nullptr;
  heap_used_ = heap_capacity_ = 0;
}

// Six int items of 5 bytes fill the inline area exactly. After three doubles (27 bytes) an int
// goes to the heap, and so does a later char that would still fit, because inline-then-heap must
// remain the feeding order.
void C_xstr::append_item(uint8_t kind, const void* value, size_t size) {
  size_t item = 1 + size;
  if (!inline_closed_ && inline_used_ + item <= inline_size) {
    inline_area_[inline_used_] = kind;
    std::memcpy(inline_area_ + inline_used_ + 1, value, size);
    inline_used_ += item;
    return;
  }
  if (!inline_closed_) {
    // Items never straddle areas: this one and all later ones go to the heap.
    if (inline_used_ < inline_size) inline_area_[inline_used_] = end_marker;
    inline_closed_ = true;
  }
  if (heap_used_ + item > heap_capacity_) {
    // The first block holds 60 bytes, or the whole item if larger. Later ones go 120, 240 and so
    // on, unless one long text needs more.
    size_t capacity = heap_ ? round_down_4(2 * heap_capacity_ + 3) : std::max<size_t>(60, item);
    if (capacity < heap_used_ + item) capacity = heap_used_ + item;
    auto* bigger = static_cast<uint8_t*>(allocate(capacity));
    if (!bigger) throw std::bad_alloc();
    if (heap_) {
      std::memcpy(bigger, heap_, heap_used_);
      release(heap_);
    }
    heap_ = bigger;
    heap_capacity_ = capacity;
  }
  heap_[heap_used_] = kind;
  std::memcpy(heap_ + heap_used_ + 1, value, size);
  heap_used_ += item;
}

C_xstr& C_xstr::feed(int kind, const void* value, size_t size) {
  if (built_) throw std::runtime_error("C_xstr already built, can't feed more parameters");
  if (kind < kind_char || kind > kind_text) throw std::invalid_argument("C_xstr: unknown parameter kind");
  if (kind == kind_text) {
    // A text item always ends with its NUL, so the next item is found again.
    const char* text = value ? static_cast<const char*>(value) : "";
    size_t length = size ? strnlen(text, size) : std::strlen(text);
    std::string item(text, length);
    append_item(kind_text, item.c_str(), length + 1);
    return *this;
  }
  uint8_t bytes[8] = {};
  size_t stored = kind_value_size(kind);
  // A size below the kind's own copies just that many bytes and leaves the rest zero; a larger one
  // is cut. A null value is stored as zero.
  if (value) std::memcpy(bytes, value, size && size < stored ? size : stored);
  append_item(static_cast<uint8_t>(kind), bytes, stored);
  return *this;
}

C_xstr& C_xstr::feed(char value) { return feed(kind_char, &value, 1); }
C_xstr& C_xstr::feed(int32_t value) { return feed(kind_int, &value, 4); }
C_xstr& C_xstr::feed(uint32_t value) { return feed(kind_unsigned, &value, 4); }
C_xstr& C_xstr::feed(float value) { return feed(kind_float, &value, 4); }
C_xstr& C_xstr::feed(double value) { return feed(kind_double, &value, 8); }
C_xstr& C_xstr::feed(const char* text) { return feed(kind_text, text ? text : "", 0); }
C_xstr& C_xstr::feed(const C_string& text) { return feed(kind_text, text.c_str(), text.length() + 1); }

// string_ keeps the format until the whole text is ready, so a throw halfway leaves it unchanged;
// the heap block then stays until the destructor.
void C_xstr::build() {
  if (built_) return;
  built_ = true;

  const char* format = string_.c_str();
  size_t format_length = string_.length();
  output_buffer out(round_down_4(format_length + 100));
  parameter_reader parameters(inline_area_, inline_used_, heap_, heap_used_);

  auto put_parameter = [&](const std::string& params) {
    uint8_t kind;
    const uint8_t* value;
    size_t size;
    if (!parameters.next(kind, value, size))
      throw std::runtime_error("C_xstr: cannot build string, not enough parameters!");
    if (kind == kind_text) {
      out.append(reinterpret_cast<const char*>(value), size);
      return;
    }
    char scratch[number_scratch];
    std::string conversion = printf_conversion(params, kind);
    int n = 0;
    switch (kind) {
      case kind_char:
        n = std::snprintf(scratch, sizeof scratch, conversion.c_str(), static_cast<int>(static_cast<char>(value[0])));
        break;
      case kind_int:
      case kind_unsigned:
        n = std::snprintf(scratch, sizeof scratch, conversion.c_str(), load<int32_t>(value));
        break;
      case kind_float:
        n = std::snprintf(scratch, sizeof scratch, conversion.c_str(), static_cast<double>(load<float>(value)));
        break;
      case kind_double:
        n = std::snprintf(scratch, sizeof scratch, conversion.c_str(), load<double>(value));
        break;
      default:
        break;
    }
    // A negative count means snprintf failed, and the parameter adds nothing. A count above 511 is
    // the length it wanted to write, so the append is limited to what scratch holds.
    if (n < 0) n = 0;
    out.append(scratch, std::min<size_t>(static_cast<size_t>(n), sizeof scratch - 1));
  };

  // The terminating NUL (index format_length) is a piece of its own.
  for (size_t i = 0; i <= format_length; ++i) {
    char c = format[i];
    char following = i < format_length ? format[i + 1] : '\0';
    // Pairs are tested first, from left to right: "%%%" gives a literal '%' and then a
    // placeholder.
    if ((c == '%' && following == '%') || (c == '#' && following == '#')) {
      out.append(&c, 1);
      ++i;
    } else if (c == '%') {
      put_parameter(std::string());
    } else if (c == '#') {
      // Scans to the closing '%': for "#.2%" params becomes ".2" and i ends on that '%', so the
      // loop continues behind it.
      size_t j = i + 1;
      std::string params;
      for (;; ++j) {
        if (j >= format_length) throw std::runtime_error("C_xstr: # without matching % in format string");
        if (format[j] == '%') break;
        params.push_back(format[j]);
        if (params.size() > max_params_length) throw std::runtime_error("C_xstr: format params too long");
      }
      put_parameter(params);
      i = j;
    } else {
      out.append(&c, 1);
    }
  }

  // The NUL piece is part of the output; the string's length excludes it.
  string_ = C_string(out.data(), out.length() - 1);
  release_parameters();
}

const char* C_xstr::text() {
  build();
  return string_.c_str();
}

C_string C_xstr::result() {
  build();
  return string_;
}

C_string str_printf(const char* format, ...) {
  char buffer[1024];
  va_list arguments;
  va_start(arguments, format);
  // A translated format has the original's conversions (the catalogs'
  // build check).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(buffer, sizeof buffer, formats_translated() ? translate(format) : format, arguments);
#pragma GCC diagnostic pop
  va_end(arguments);
  // vsnprintf reports the untruncated length, so the count is capped at the characters buffer
  // really holds; a failure gives an empty string.
  if (n < 0) n = 0;
  return C_string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// For 3723000 the steps give 3723 seconds and 62 whole minutes, which split into 1 hour, 2 minutes
// and 3 seconds.
C_string format_time(int32_t milliseconds) {
  int32_t total_seconds = milliseconds / 1000;
  int32_t total_minutes = total_seconds / 60;
  int32_t seconds = total_seconds % 60;
  int32_t hours = total_minutes / 60;
  int32_t minutes = total_minutes % 60;
  if (hours != 0) return C_xstr("%:#.2%:#.2%").feed(hours).feed(minutes).feed(seconds).result();
  return C_xstr("#.2%:#.2%").feed(minutes).feed(seconds).result();
}
