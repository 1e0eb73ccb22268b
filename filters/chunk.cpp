/*
 * Builds the nested chunks of a RIFF file in one pass, seeking backwards only to patch sizes.
 * descend pushes the new chunk's data start on a stack, write appends bytes, and ascend takes the
 * top of the stack to work out the size. All output passes through write, which turns a failure
 * into C_except; close catches it and answers false instead.
 */
#include "filters/chunk.h"

#include <algorithm>
#include <limits>

namespace {
constexpr const char not_ascended_message[] = "C_chunk error: not ascended in chunk";
constexpr const char write_failed_message[] = "C_chunk error: write failed";
constexpr const char seek_failed_message[] = "C_chunk error: seek failed";
constexpr const char too_large_message[] = "C_chunk error: file reaches 4 GiB";
}  // namespace

C_chunk::~C_chunk() { (void)close(); }

bool C_chunk::open(const C_string& path, bool create_new) {
  if (open_) (void)close();
  if (!file_.open(path.c_str(), create_new ? C_file::mode_write_new : C_file::mode_write)) return false;
  starts_.clear();
  open_ = true;
  return true;
}

C_stream* C_chunk::stream() const { return open_ ? file_.stream() : nullptr; }

DWORD C_chunk::tell() const {
  C_stream* s = stream();
  if (!s) throw C_except(write_failed_message);
  return s->tell();
}

void C_chunk::seek(DWORD position) {
  C_stream* s = stream();
  if (!s) throw C_except(seek_failed_message);
  s->seek(position);
}

void C_chunk::write(const void* data, DWORD length) {
  C_stream* s = stream();
  if (!s) throw C_except(write_failed_message);
  if (length == 0) return;
  // Offsets and sizes are 32-bit: past 4 GiB they would silently wrap and
  // the indexes would point into the wrong data.
  if (static_cast<uint64_t>(s->tell()) + length > std::numeric_limits<DWORD>::max()) throw C_except(too_large_message);
  if (!s->write(data, length)) throw C_except(write_failed_message);
}

void C_chunk::write_u32(DWORD value) {
  // The bytes are split by shifts, so the file is little-endian whatever the host's byte order.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 24)};
  write(bytes, 4);
}

void C_chunk::write_u64(uint64_t value) {
  write_u32(static_cast<DWORD>(value));
  write_u32(static_cast<DWORD>(value >> 32));
}

void C_chunk::descend(DWORD fourcc) {
  write_u32(fourcc);
  write_u32(0);  // size placeholder, patched by ascend
  if (starts_.size() == starts_.capacity()) starts_.reserve(std::max<size_t>(32, 2 * starts_.size()));
  starts_.push_back(tell());
}

void C_chunk::ascend() {
  const DWORD end = tell();
  if (starts_.empty()) throw C_except(not_ascended_message);
  const DWORD start = starts_.back();
  // The size field is the four bytes before the data. For data starting at 32 and ending at 88,
  // the value 56 goes to offset 28.
  seek(start - 4);
  write_u32(end - start);
  seek(end);
  if (end & 1) {
    const BYTE pad = 0;
    write(&pad, 1);
  }
  // Popped last: when a write above throws, the chunk still counts as open and close tries to
  // patch it again.
  starts_.pop_back();
}

bool C_chunk::close() {
  if (!open_) return true;
  bool complete = true;
  try {
    while (!starts_.empty()) ascend();
  } catch (const C_except&) {
    // The first failure ends the loop and leaves the enclosing chunks unpatched.
    complete = false;
  }
  starts_.clear();
  // What the stream still holds back reaches the file here, checked.
  if (!file_.stream()->flush()) complete = false;
  file_.release();
  open_ = false;
  return complete;
}
