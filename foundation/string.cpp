/*
 * Carries out the sharing, copying and conversion of reference-counted text. New text is built by
 * C_string_block::create, which returns a block holding one reference that the new handle takes
 * over. Copying a handle adds a reference, dropping a handle removes one, and the removal that
 * reaches zero frees the block. Operations that change a string's text fill a fresh block before
 * releasing the old one, so other handles keep the text they had. Converters whose output length
 * isn't known beforehand collect it in a standard string first.
 */
#include "foundation/string.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

size_t wide_length(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Has static storage, so the pointer wide_str returns for a null handle stays valid.
const WCHAR empty_wide[1] = {0};

}  // namespace

C_string_block* C_string_block::create(const void* bytes, uint32_t byte_length, bool wide) {
  // One piece: header, characters, two zero bytes.
  void* memory = ::operator new (sizeof(C_string_block) + size_t{byte_length} + 2);
  // The header is built at the front of the raw memory, which puts chars() directly behind it.
  auto* block = new (memory) C_string_block(byte_length, wide);
  char* chars = block->chars();
  if (bytes && byte_length)
    std::memcpy(chars, bytes, byte_length);
  else if (byte_length)
    std::memset(chars, 0, byte_length);
  chars[byte_length] = 0;
  chars[byte_length + 1] = 0;
  return block;
}

// Memory came from ::operator new with placement construction, so destruction and deallocation are
// two explicit steps.
void C_string_block::destroy() {
  this->~C_string_block();
  ::operator delete(static_cast<void*>(this));
}

void C_string_block::release() {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier uses of the block happen before its
  // destruction.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
}

C_string::C_string(const char* text) {
  if (text) block_ = C_string_block::create(text, static_cast<uint32_t>(std::strlen(text)), false);
}

// A null text with a non-zero length yields that many zero bytes, since create zero-fills.
C_string::C_string(const char* text, size_t length) {
  block_ = C_string_block::create(text, static_cast<uint32_t>(length), false);
}

C_string::C_string(const WCHAR* text) {
  if (text) block_ = C_string_block::create(text, static_cast<uint32_t>(2 * wide_length(text)), true);
}

C_string::C_string(const WCHAR* text, size_t length) {
  block_ = C_string_block::create(text, static_cast<uint32_t>(2 * length), true);
}

C_string::C_string(const C_string& other) : block_(other.block_) {
  if (block_) block_->add_ref();
}

C_string& C_string::operator=(const C_string& other) {
  // The new block gains its reference before the old one is released, so
  // assigning a string to itself never destroys the block.
  if (other.block_) other.block_->add_ref();
  if (block_) block_->release();
  block_ = other.block_;
  return *this;
}

C_string& C_string::operator=(C_string&& other) noexcept {
  // Without this test, moving a string onto itself would release its block and leave the handle
  // null.
  if (this != &other) {
    if (block_) block_->release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

C_string& C_string::operator=(const char* text) {
  // The new block is complete before the old one goes, so text may point into this string's own
  // characters.
  C_string fresh(text);
  return *this = std::move(fresh);
}

C_string::~C_string() {
  if (block_) block_->release();
}

const WCHAR* C_string::wide_str() const {
  return block_ ? reinterpret_cast<const WCHAR*>(block_->chars()) : empty_wide;
}

void C_string::make_unique() {
  if (!block_ || block_->ref_count() == 1) return;
  // Copying before releasing leaves the handle unchanged if the allocation throws.
  C_string_block* copy = C_string_block::create(block_->chars(), block_->byte_length(), block_->wide());
  block_->release();
  block_ = copy;
}

C_string& C_string::append(const C_string& other) {
  if (!block_) return *this = other;
  uint32_t mine = block_->byte_length();
  // The other's characters are counted in this string's width.
  uint32_t theirs = block_->wide() ? 2 * other.length() : other.length();
  // Caps the copy at the bytes the other block holds: a 3-character 8-bit text counts as 6 bytes
  // in a wide string, but only 3 exist.
  if (other.is_wide() != is_wide()) theirs = std::min(theirs, other.byte_length());
  C_string_block* joined = C_string_block::create(nullptr, mine + theirs, block_->wide());
  std::memcpy(joined->chars(), block_->chars(), mine);
  std::memcpy(joined->chars() + mine, other.c_str(), theirs);
  // Released only after both copies, because other may be this same string.
  block_->release();
  block_ = joined;
  return *this;
}

// Works per 16-bit unit, so a surrogate pair yields the substitute twice. A null substitute drops
// such characters.
C_string C_string::to_narrow(const char* substitute) const {
  if (!is_wide()) return *this;
  if (!substitute) substitute = "";
  std::string out;
  const WCHAR* w = wide_str();
  uint32_t n = length();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (w[i] < 256)
      out.push_back(static_cast<char>(w[i]));
    else
      out.append(substitute);
  }
  return C_string(out.data(), out.size());
}

C_string C_string::to_wide() const {
  if (is_wide() || empty()) return *this;
  uint32_t n = length();
  C_string_block* block = C_string_block::create(nullptr, 2 * n, true);
  auto* w = reinterpret_cast<WCHAR*>(block->chars());
  // Unsigned bytes keep 0xE9 as 0x00E9; a signed char would widen to 0xFFE9.
  const auto* bytes = reinterpret_cast<const unsigned char*>(c_str());
  for (uint32_t i = 0; i < n; ++i) w[i] = bytes[i];
  // Adopts the block's initial reference, so no add_ref is needed.
  return C_string(block);
}

// The lead byte carries the sequence length and top bits, each following byte six more: U+20AC
// becomes E2 82 AC. Surrogates aren't checked here; to_utf8 replaces unpaired ones before calling.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

C_string C_string::to_utf8() const {
  if (!is_wide()) return *this;
  std::string out;
  const WCHAR* w = wide_str();
  uint32_t n = length();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      // Each half supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // increment then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      out.push_back('?');
      continue;
    }
    append_utf8(out, c);
  }
  return C_string(out.data(), out.size());
}

C_string C_string::from_utf8_to_wide(std::string_view utf8) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    // Number of continuation bytes the lead byte announces; 99 marks a byte that can't start a
    // sequence.
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 99;
    // The last continuation byte, at i + extra, must lie before n. For ASCII the bound becomes n +
    // 1, so a final single byte passes.
    if (extra == 99 || i + extra >= n + (extra ? 0 : 1)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
    bool good = true;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        good = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Only the lead byte is skipped after a bad sequence, so decoding resumes at the very next
    // byte: E2 41 42 gives U+FFFD, "A", "B".
    if (!good || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return C_string(out.data(), out.size());
}

bool operator==(const C_string& a, const C_string& b) {
  // Differing widths match only when both are empty. Otherwise the views compare whole byte
  // lengths, so embedded NULs count.
  if (a.is_wide() != b.is_wide() && !(a.empty() && b.empty())) return false;
  return a.view() == b.view();
}

bool operator==(const C_string& a, const char* b) { return !a.is_wide() && a.view() == std::string_view(b ? b : ""); }

// Always returns a string with a block, even when both operands are null handles.
C_string operator+(const C_string& a, const C_string& b) {
  std::string joined;
  joined.reserve(a.length() + b.length());
  joined.append(a.c_str(), a.length());
  joined.append(b.c_str(), b.length());
  return C_string(joined.data(), joined.size());
}

C_string operator+(const C_string& a, const char* b) { return a + C_string(b); }
