// The text formatter that builds every user-visible text, and its two
// companions str_printf and format_time.
//
// Format syntax of C_xstr (not printf's):
//   %      the next parameter, formatted with its kind's default conversion
//   #params% the next parameter formatted as printf's "%" conversion,
//          e.g. "#.2%" with 5 gives "05", "#.3%" with 25.0f gives "25.000";
//          params holds flags, width and precision only (at most 58 characters;
//          other characters are left out of the conversion)
//   %% ##  a literal '%' or '#'
// Parameters are taken in feeding order, one per placeholder; surplus ones
// are ignored.  Text parameters are inserted verbatim whatever their params.
//
//   C_xstr("Frame % of #.2%").feed(n).feed(total).text()
//
// Failures are thrown as std::runtime_error with these messages and are not
// caught by the formatter:
//   "C_xstr: # without matching % in format string"
//   "C_xstr: format params too long"
//   "C_xstr: cannot build string, not enough parameters!"
//   "C_xstr already built, can't feed more parameters"
// After a failed build the object counts as built and text() returns the
// unformatted format.
//
// Threads: one object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/string.h"

class C_xstr {
 public:
  // Parameter kinds; the code indexes the conversion table "ciifes".
  enum kind : uint8_t {
    kind_char = 0,      // 1 byte, %c
    kind_int = 1,       // signed 32-bit, %i
    kind_unsigned = 2,  // unsigned 32-bit, printed with %i (large values print negative)
    kind_float = 3,     // 32-bit float, promoted to double, %f
    kind_double = 4,    // 64-bit double, %e
    kind_text = 5,      // characters and their NUL, inserted verbatim
  };

  // The formatter takes a reference to the format; null is an empty format.
  explicit C_xstr(const C_string& format);
  explicit C_xstr(const char* format);
  C_xstr(const C_xstr&) = delete;
  C_xstr& operator=(const C_xstr&) = delete;
  virtual ~C_xstr();

  // Appends one parameter of `kind` from `value`.  size 0: the size follows
  // from the kind (1, 4, 4, 4, 8, text length + 1).  Throws once built.
  C_xstr& feed(int kind, const void* value, size_t size);
  C_xstr& feed(char value);
  C_xstr& feed(int32_t value);
  C_xstr& feed(uint32_t value);
  C_xstr& feed(float value);
  C_xstr& feed(double value);
  C_xstr& feed(const char* text);      // null feeds an empty text
  C_xstr& feed(const C_string& text);  // null feeds an empty text

  // Formats the text once; later calls do nothing.
  void build();
  // Builds if needed; the characters stay valid while the formatter lives.
  const char* text();
  // Builds if needed and returns the result string (shared).
  C_string result();

 protected:
  // The parameter heap block is obtained and released through these two;
  // the default uses the general heap.  A subclass that overrides them must
  // call release_parameters() in its own destructor.
  virtual void* allocate(size_t size);
  virtual void release(void* block);
  void release_parameters();

 private:
  static constexpr size_t inline_size = 30;
  static constexpr uint8_t end_marker = 6;

  void append_item(uint8_t kind, const void* value, size_t size);

  C_string string_;  // the format; after building, the result
  uint8_t inline_area_[inline_size] = {};
  size_t inline_used_ = 0;
  bool inline_closed_ = false;
  uint8_t* heap_ = nullptr;
  size_t heap_used_ = 0;
  size_t heap_capacity_ = 0;
  bool built_ = false;
};

// printf-style formatting (ISO rules) into a new C_string of at most 1023
// characters; longer output is cut there.
C_string str_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds as "h:mm:ss" when there are hours, else "mm:ss" (division
// truncates toward zero): 3723000 -> "1:02:03", 59999 -> "00:59".
C_string format_time(int32_t milliseconds);
