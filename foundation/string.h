// The system's one string type and the Foundation's exception.
//
// C_string is a single pointer to a shared, reference-counted block that
// holds either 8-bit or 16-bit characters, followed by two zero bytes so the
// text is terminated whichever width it is read as.  A null handle is the
// empty string and needs no block.  Copies share the block; the text is
// copied only by make_unique, append, concatenation and the width
// conversions.
//
// Threads: the reference count is an atomic, so handles to one block may be
// copied and dropped on different threads; the characters themselves are
// only shared between threads while nobody changes them (make_unique and
// append replace the block rather than changing a shared one).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/win/types.h"

// The block behind a C_string: header, `length` bytes of characters, two
// zero bytes, allocated as one piece.  A new block has reference count 1.
class C_string_block {
 public:
  // Allocates a block for `byte_length` bytes of characters (wide: 16-bit
  // characters), copies `bytes` in (when not null; otherwise zero-fills) and
  // terminates it.  Throws std::bad_alloc when memory runs out.
  static C_string_block* create(const void* bytes, uint32_t byte_length, bool wide);

  // The block's only virtual operation: frees the block.
  virtual void destroy();

  void add_ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; destroys the block at 0.
  void release();

  int32_t ref_count() const { return ref_count_.load(std::memory_order_relaxed); }
  uint32_t byte_length() const { return length_; }
  bool wide() const { return wide_ != 0; }
  char* chars() { return reinterpret_cast<char*>(this) + sizeof(C_string_block); }
  const char* chars() const { return reinterpret_cast<const char*>(this) + sizeof(C_string_block); }

 protected:
  C_string_block(uint32_t byte_length, bool wide) : ref_count_(1), length_(byte_length), wide_(wide ? 1 : 0) {}
  virtual ~C_string_block() = default;

 private:
  std::atomic<int32_t> ref_count_;
  uint32_t length_;  // in bytes: twice the character count for wide text
  uint8_t wide_;     // 0: 8-bit characters, 1: 16-bit characters
};

class C_string {
 public:
  C_string() = default;
  // 8-bit text: null gives the null handle; any other text, also "", a new block.
  C_string(const char* text);  // NOLINT: implicit by design, texts are passed as C_string everywhere
  // 8-bit text of a given byte length (may contain NULs); always a block.
  C_string(const char* text, size_t length);
  // 16-bit text: null gives the null handle; otherwise a wide block.
  C_string(const WCHAR* text);  // NOLINT
  C_string(const WCHAR* text, size_t length);

  C_string(const C_string& other);
  C_string(C_string&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  C_string& operator=(const C_string& other);
  C_string& operator=(C_string&& other) noexcept;
  // Builds a new block from the text and releases the old one.
  C_string& operator=(const char* text);
  ~C_string();

  // The characters as 8-bit text; "" for a null handle.  For wide text this
  // is the raw bytes (use wide_str or to_narrow).  Valid while this handle
  // keeps its block.
  const char* c_str() const { return block_ ? block_->chars() : ""; }
  // The characters as 16-bit text; u"" for a null handle.
  const WCHAR* wide_str() const;
  // Length in characters (bytes halved for wide text).
  uint32_t length() const { return block_ ? (block_->wide() ? block_->byte_length() / 2 : block_->byte_length()) : 0; }
  uint32_t byte_length() const { return block_ ? block_->byte_length() : 0; }
  bool empty() const { return length() == 0; }
  bool is_null() const { return block_ == nullptr; }
  bool is_wide() const { return block_ && block_->wide(); }
  // The reference count of the block, 0 for a null handle (for tests and diagnostics).
  int32_t ref_count() const { return block_ ? block_->ref_count() : 0; }
  // True when both handles refer to the same block (or both are null).
  bool shares_with(const C_string& other) const { return block_ == other.block_; }
  std::string_view view() const { return std::string_view(c_str(), byte_length()); }

  // Replaces a shared block by a private copy; nothing for a private block
  // or a null handle.
  void make_unique();
  // Appends `other`'s characters, counted in this string's width; a null
  // string takes over (shares) the other's block.
  C_string& append(const C_string& other);
  C_string& operator+=(const C_string& other) { return append(other); }

  // 16-bit text becomes 8-bit text: characters below 256 become the byte of
  // the same value, every other one is replaced by `substitute`.  8-bit text
  // and null are shared unchanged.
  C_string to_narrow(const char* substitute) const;
  // Non-empty 8-bit text becomes 16-bit text, every byte widened to the
  // character of the same value; 16-bit and empty text are shared unchanged.
  C_string to_wide() const;
  // Conversions through UTF-8, the 8-bit encoding of this platform's file
  // names and user interface.  Invalid sequences become U+FFFD or "?".
  C_string to_utf8() const;
  static C_string from_utf8_to_wide(std::string_view utf8);

  // Text comparison: same width and same characters (null equals "").
  friend bool operator==(const C_string& a, const C_string& b);
  friend bool operator==(const C_string& a, const char* b);

 private:
  explicit C_string(C_string_block* block) : block_(block) {}
  C_string_block* block_ = nullptr;
};

// Concatenation of 8-bit texts into a new 8-bit string.
C_string operator+(const C_string& a, const C_string& b);
C_string operator+(const C_string& a, const char* b);

// Appends code point `c` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, uint32_t c);

// The Foundation's exception: a standard exception that carries its message
// as a C_string.  Copies share the message.  Thrown by the RIFF chunk writer.
class C_except : public std::exception {
 public:
  explicit C_except(const C_string& message) : message_(message) {}
  C_except(const C_except&) = default;
  C_except& operator=(const C_except&) = default;
  const char* what() const noexcept override { return message_.c_str(); }
  const C_string& message() const { return message_; }
  // The run-time type name that reports show for this exception.
  static const char* type_name() { return "C_except"; }

 private:
  C_string message_;
};
