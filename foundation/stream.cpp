/*
 * Reads and writes files and single registry values as streams of bytes. C_cache serves reads from
 * a buffer and calls refill() when it runs dry. C_file_out, for some files, keeps the newest bytes
 * in memory and sets earlier changes aside, so the file is only appended to until flush() or
 * closing. The registry writer gathers everything and stores it in close(), while the reader loads
 * the whole value in open().
 */
#include "foundation/stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win/file.h"

// ------------------------------------------------------------ C_stream

uint16_t C_stream::read_u16() {
  // The low byte comes first: 34 12 reads as 0x1234. Separate statements fix the order of the two
  // reads.
  uint16_t low = read_u8();
  uint16_t high = read_u8();
  return static_cast<uint16_t>(low | (high << 8));
}

uint32_t C_stream::read_u32() {
  uint32_t low = read_u16();
  uint32_t high = read_u16();
  return low | (high << 16);
}

bool C_stream::write_chars(const char* text) {
  if (!text) return true;
  return write(text, static_cast<uint32_t>(std::strlen(text)));
}

// ------------------------------------------------------------- C_cache

C_cache::~C_cache() { delete[] buffer_; }

// end_position_ is the stream position just behind the loaded bytes, so it restarts at 0 with an
// empty buffer. After a failed allocation refill_and_advance loads nothing.
bool C_cache::allocate_buffer() {
  delete[] buffer_;
  buffer_ = new (std::nothrow) uint8_t[buffer_size];
  empty_buffer();
  end_position_ = 0;
  return buffer_ != nullptr;
}

bool C_cache::refill_and_advance() {
  if (!buffer_) return false;
  // refill() sets cursor_ and data_end_ itself and returns the bytes loaded; 0 stands for the end
  // and for an error alike.
  uint32_t loaded = refill();
  end_position_ += loaded;
  return loaded != 0;
}

uint32_t C_cache::read(void* destination, uint32_t n) {
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t copied = 0;
  // With 10 bytes buffered and n = 25, 10 are copied, a block is loaded and 15 come from it. If
  // nothing more loads, the smaller count is returned.
  while (n - copied > static_cast<uint32_t>(data_end_ - cursor_)) {
    uint32_t left = static_cast<uint32_t>(data_end_ - cursor_);
    if (left) std::memcpy(out + copied, cursor_, left);
    copied += left;
    cursor_ = data_end_;
    if (!refill_and_advance()) return copied;
  }
  uint32_t rest = n - copied;
  if (rest) std::memcpy(out + copied, cursor_, rest);
  cursor_ += rest;
  return n;
}

uint8_t C_cache::read_u8() {
  // Past the end this gives 0, just like a stored zero byte; only at_end(), asked beforehand,
  // tells them apart.
  if (cursor_ == data_end_ && !refill_and_advance()) return 0;
  return *cursor_++;
}

bool C_cache::at_end() { return cursor_ == data_end_ && tell() == size(); }

uint32_t C_cache::tell() { return end_position_ - static_cast<uint32_t>(data_end_ - cursor_); }

// -------------------------------------------------------- C_file_cache

C_file_cache::~C_file_cache() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool C_file_cache::open(const char* path) {
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  file_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  if (!allocate_buffer()) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

uint32_t C_file_cache::refill() {
  // Reset before reading, so that a failed read leaves an empty buffer instead of the old block.
  cursor_ = data_end_ = buffer_;
  DWORD got = 0;
  if (!ReadFile(file_, buffer_, buffer_size, &got, nullptr)) got = 0;
  data_end_ = buffer_ + got;
  return got;
}

uint32_t C_file_cache::size() {
  DWORD size = GetFileSize(file_, nullptr);
  return size == INVALID_FILE_SIZE ? 0 : size;
}

void C_file_cache::seek(uint32_t position) {
  uint32_t p = std::min(position, size());
  uint32_t now = tell();
  uint32_t block_start = end_position_ - static_cast<uint32_t>(data_end_ - buffer_);
  // A target in the loaded block, its end included, only moves the cursor. With a block from 8192
  // to 16384 and p = 16000, it goes 384 bytes before data_end_.
  bool inside = p < now ? p >= block_start : p <= end_position_;
  if (inside) {
    cursor_ = data_end_ - (end_position_ - p);
    return;
  }
  // With the buffer empty and end_position_ set to p, tell() is right at once and the next refill
  // counts on from there.
  empty_buffer();
  LONG high = 0;
  SetFilePointer(file_, static_cast<LONG>(p), &high, FILE_BEGIN);
  end_position_ = p;
}

// ---------------------------------------------------------- C_file_out

C_file_out::~C_file_out() {
  if (file_ == INVALID_HANDLE_VALUE) return;
  (void)flush();
  CloseHandle(file_);
}

bool C_file_out::open(const char* path, bool create_new) {
  if (file_ != INVALID_HANDLE_VALUE) {
    (void)flush();
    CloseHandle(file_);
  }
  position_ = end_ = written_ = tail_bytes_ = 0;
  tail_.clear();
  behind_.clear();
  failed_ = false;
  file_ = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, create_new ? CREATE_NEW : CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  hold_back_ = file_ != INVALID_HANDLE_VALUE && is_user_space_file(file_);
  return file_ != INVALID_HANDLE_VALUE;
}

// Writes the oldest records while at least tail_window bytes stay behind, or all of them for
// flush(). With a window of 100 and records of 60, 60 and 50 bytes, the first goes out (110
// remain) and the second stays (only 50 would remain).
bool C_file_out::write_out(bool everything) {
  while (!tail_.empty() && (everything || tail_bytes_ - tail_.front().bytes.size() >= tail_window)) {
    const record& oldest = tail_.front();
    DWORD put = 0;
    const DWORD n = static_cast<DWORD>(oldest.bytes.size());
    // The file's pointer stays at its end: every write is an append.
    if (!WriteFile(file_, oldest.bytes.data(), n, &put, nullptr) || put != n) {
      failed_ = true;
      return false;
    }
    written_ += n;
    tail_bytes_ -= n;
    tail_.pop_front();
  }
  return true;
}

bool C_file_out::append(const uint8_t* data, uint32_t n) {
  tail_.push_back(record{end_, std::vector<uint8_t>(data, data + n)});
  end_ += n;
  tail_bytes_ += n;
  return write_out(false);
}

bool C_file_out::write(const void* source, uint32_t n) {
  if (file_ == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!hold_back_) {
    DWORD written = 0;
    return WriteFile(file_, source, n, &written, nullptr) && written == n;
  }
  // A failure sticks until the next open(), since the file may now end in part of a record.
  if (failed_) return false;
  // Leaving before the gap is filled means an empty write after a seek past the end does not
  // lengthen the file.
  if (n == 0) return true;
  if (static_cast<uint64_t>(position_) + n > 0xFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A seek past the end leaves a gap of zeros.
  if (position_ > end_) {
    const std::vector<uint8_t> zeros(position_ - end_, 0);
    if (!append(zeros.data(), static_cast<uint32_t>(zeros.size()))) return false;
  }
  // The bytes are split by where they land. With written_ 100, held records at 100 to 149 and 150
  // to 199, and 80 bytes written at 130, 20 change the first record, 50 the second and 10 are
  // appended. The records lie end to end in order, so one pass is enough.
  const auto* bytes = static_cast<const uint8_t*>(source);
  uint32_t done = 0;
  // Below the held-back bytes: kept aside until the file is closed.
  for (; done < n && position_ + done < written_; ++done) behind_[position_ + done] = bytes[done];
  // Over held-back bytes: changed in memory.
  for (record& r : tail_) {
    if (done == n || position_ + done >= end_) break;
    const uint32_t at = position_ + done;
    if (at < r.start || at >= r.start + r.bytes.size()) continue;
    const uint32_t count = std::min<uint32_t>(n - done, static_cast<uint32_t>(r.start + r.bytes.size() - at));
    std::memcpy(r.bytes.data() + (at - r.start), bytes + done, count);
    done += count;
  }
  // Past the end: appended.
  if (done < n && !append(bytes + done, n - done)) return false;
  position_ += n;
  return true;
}

bool C_file_out::flush() {
  if (file_ == INVALID_HANDLE_VALUE || !hold_back_) return true;
  if (failed_) return false;
  // The tail must go first: write_out appends at the file's pointer, which the writes below move.
  // Afterwards written_ equals end_, so later changes below the end go to behind_ and wait for the
  // next flush.
  if (!write_out(true)) return false;
  // The writes that went back, front to back, each run of neighbouring
  // bytes in one write, all of them at least the window behind the end.
  for (auto it = behind_.begin(); it != behind_.end();) {
    const uint32_t start = it->first;
    std::vector<uint8_t> run;
    // Bytes set aside at 4, 5, 6 and 20 become two writes, three bytes at 4 and one at 20.
    for (uint32_t next = start; it != behind_.end() && it->first == next; ++it, ++next) run.push_back(it->second);
    LONG high = 0;
    DWORD put = 0;
    if (SetFilePointer(file_, static_cast<LONG>(start), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
      failed_ = true;
      return false;
    }
    if (!WriteFile(file_, run.data(), static_cast<DWORD>(run.size()), &put, nullptr) || put != run.size()) {
      failed_ = true;
      return false;
    }
  }
  behind_.clear();
  LONG high = 0;
  // Back to the end, where the next write_out expects the pointer.
  SetFilePointer(file_, static_cast<LONG>(written_), &high, FILE_BEGIN);
  return true;
}

uint32_t C_file_out::size() {
  if (hold_back_) return end_;
  DWORD size = GetFileSize(file_, nullptr);
  return size == INVALID_FILE_SIZE ? 0 : size;
}

uint32_t C_file_out::tell() {
  if (hold_back_) return position_;
  LONG high = 0;
  return SetFilePointer(file_, 0, &high, FILE_CURRENT);
}

void C_file_out::seek(uint32_t position) {
  if (hold_back_) {
    position_ = position;
    return;
  }
  LONG high = 0;
  SetFilePointer(file_, static_cast<LONG>(position), &high, FILE_BEGIN);
}

// -------------------------------------------------------------- C_file

bool C_file::open(const char* path, int mode) {
  // The old stream goes first, so a failed open does not leave the previous file in use.
  release();
  if (mode == mode_read) {
    auto reader = std::make_unique<C_file_cache>();
    if (!reader->open(path)) return false;
    stream_ = std::move(reader);
    return true;
  }
  if (mode == mode_write || mode == mode_write_new) {
    auto writer = std::make_unique<C_file_out>();
    if (!writer->open(path, mode == mode_write_new)) return false;
    stream_ = std::move(writer);
    return true;
  }
  return false;
}

// ------------------------------------------------- registry streams

bool split_registry_stream_path(const char* stream_path, HKEY& root, std::string& key_path, std::string& value_name) {
  if (!stream_path) return false;
  std::string_view path(stream_path);
  if (path.size() < 6) return false;
  std::string_view selector = path.substr(1, 5);
  if (selector == "HKLM\\")
    root = HKEY_LOCAL_MACHINE;
  else if (selector == "HKCU\\")
    root = HKEY_CURRENT_USER;
  else if (selector == "HKCR\\")
    root = HKEY_CLASSES_ROOT;
  else
    return false;
  std::string_view rest = path.substr(6);
  size_t last = rest.rfind('\\');
  if (last == std::string_view::npos) return false;
  key_path.assign(rest.substr(0, last));
  value_name.assign(rest.substr(last + 1));
  return true;
}

// A writer still open stores its value here, but the result is lost; close() reports it.
C_reg_writer::~C_reg_writer() { close(); }

bool C_reg_writer::open(const char* stream_path) {
  // Must come before the split, which overwrites value_name_: the previous value is still stored
  // under the old name.
  close();
  HKEY root;
  std::string key_path;
  if (!split_registry_stream_path(stream_path, root, key_path, value_name_)) return false;
  buffer_.clear();
  buffer_.reserve(32768);
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  key_ = key;
  return true;
}

void C_reg_writer::write(const void* bytes, uint32_t n) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  buffer_.insert(buffer_.end(), b, b + n);
}

void C_reg_writer::write_u32(uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  write(bytes, 4);
}

void C_reg_writer::write_string(const char* text) {
  if (!text) text = "";
  write(text, static_cast<uint32_t>(std::strlen(text) + 1));
}

bool C_reg_writer::close() {
  // key_ is set only by a successful open, so a failed open or a second close stores nothing and
  // returns false.
  if (!key_) return false;
  LSTATUS stored =
      RegSetValueExA(key_, value_name_.c_str(), 0, REG_BINARY, buffer_.data(), static_cast<DWORD>(buffer_.size()));
  RegCloseKey(key_);
  key_ = nullptr;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return stored == ERROR_SUCCESS;
}

C_reg_reader::~C_reg_reader() { close(); }

bool C_reg_reader::open(const char* stream_path) {
  close();
  HKEY root;
  std::string key_path, value_name;
  if (!split_registry_stream_path(stream_path, root, key_path, value_name)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, key_path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  key_ = key;
  DWORD size = 0;
  if (RegQueryValueExA(key_, value_name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    close();
    return false;
  }
  data_.assign(size, 0);
  if (size) {
    // Another process may have rewritten the value in between: take
    // whatever size it has now.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // got goes in as the room available and comes back as the value's size. A value that shrank
      // is cut to it; one that grew gives ERROR_MORE_DATA and another try with a larger buffer,
      // four tries in all.
      DWORD got = static_cast<DWORD>(data_.size());
      LSTATUS r = RegQueryValueExA(key_, value_name.c_str(), nullptr, nullptr, data_.data(), &got);
      if (r == ERROR_SUCCESS) {
        data_.resize(got);
        break;
      }
      if (r != ERROR_MORE_DATA || attempt == 3) {
        close();
        return false;
      }
      data_.assign(got, 0);
    }
  }
  cursor_ = 0;
  return true;
}

void C_reg_reader::read(void* destination, uint32_t n) {
  // Too few bytes left throws the int 0 and consumes nothing. cursor_ never passes data_.size(),
  // so the subtraction cannot wrap.
  if (data_.size() - cursor_ < n) throw 0;
  if (n) std::memcpy(destination, data_.data() + cursor_, n);
  cursor_ += n;
}

uint32_t C_reg_reader::read_u32() {
  uint8_t b[4];
  read(b, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

C_string C_reg_reader::read_string() {
  // Unlike read(), running out does not throw: the result is an empty string. Text without a
  // terminating zero is skipped to the end of the data and also comes back empty.
  if (cursor_ >= data_.size()) return C_string();
  const auto* start = data_.data() + cursor_;
  const void* nul = std::memchr(start, 0, data_.size() - cursor_);
  if (!nul) {
    cursor_ = data_.size();
    return C_string();
  }
  size_t length = static_cast<const uint8_t*>(nul) - start;
  cursor_ += length + 1;
  return C_string(reinterpret_cast<const char*>(start), length);
}

void C_reg_reader::close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
  data_.clear();
  cursor_ = 0;
}
