// Byte streams: every file the system reads or writes, archive members and
// registry-backed blocks.
//
//   C_stream      abstract stream; positions and sizes are unsigned 32-bit
//                 (files of 4 GiB or more are not supported)
//   C_cache       buffered reader (8192 bytes) over an abstract source
//   C_file_cache  C_cache on a file (GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)
//   C_file_out    writer that writes files front to back (GENERIC_WRITE,
//                 FILE_SHARE_READ, CREATE_ALWAYS), holding back its last 64 KiB
//   C_file        owner of one stream, opened by name (and, through
//                 foundation/archive.h, archive members)
//   C_reg_writer  collects bytes and stores them as one REG_BINARY value at close
//   C_reg_reader  loads one registry value and reads it back
//
// Failures: opening returns false and shows nothing.  Typed reads
// (read_u8/u16/u32) at the end of the data give 0 for the missing bytes.
// C_reg_reader::read past its end throws the integer 0.
//
// Threads: none; each stream belongs to one user on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/string.h"
#include "platform/win/registry.h"
#include "platform/win/types.h"

class C_archive;

class C_stream {
 public:
  enum : int { kind_read = 1, kind_write = 2 };

  virtual ~C_stream() = default;
  // 1 for reading streams, 2 for writing streams.
  virtual int kind() = 0;
  // Copies up to n bytes; the number copied (less only at the end). Default 0.
  virtual uint32_t read(void* destination, uint32_t n) { return 0; }
  // Writes all n bytes; false when they did not all reach the file. Default false.
  virtual bool write(const void* source, uint32_t n) { return false; }
  // One byte; 0 at the end of the data and for writing streams.
  virtual uint8_t read_u8() { return 0; }
  // Little-endian: two read_u8, low byte first.
  virtual uint16_t read_u16();
  // Little-endian: two read_u16, low half first.
  virtual uint32_t read_u32();
  virtual bool at_end() = 0;
  virtual uint32_t size() = 0;
  virtual uint32_t tell() = 0;
  // Absolute position.  Readers clamp it to the size.
  virtual void seek(uint32_t position) = 0;
  // Writes what a writing stream still holds back; false when that failed
  // (the last error says why).  Default: nothing held, true.
  virtual bool flush() { return true; }

  // Writes a NUL-terminated text without its terminator.
  bool write_chars(const char* text);
};

// Invariants: buffer ≤ cursor ≤ data end ≤ buffer + buffer_size, and the
// byte under the cursor is at source position end_position − (data end − cursor).
class C_cache : public C_stream {
 public:
  static constexpr uint32_t buffer_size = 8192;

  ~C_cache() override;
  int kind() override { return kind_read; }
  uint32_t read(void* destination, uint32_t n) override;
  uint8_t read_u8() override;
  // The cursor is at the data end and tell() equals size().
  bool at_end() override;
  uint32_t tell() override;

  // Loads the next block of the source into the buffer, sets the cursor to
  // the buffer start and returns the bytes loaded (0 at the end).  Must
  // also set the data end; the caller adds the count to end_position_.
  virtual uint32_t refill() = 0;
  virtual bool open(const char* path) = 0;

 protected:
  // Allocates the buffer (false when memory runs out) and empties it.
  bool allocate_buffer();
  void empty_buffer() { cursor_ = data_end_ = buffer_; }
  // Refills and accounts for the loaded bytes; false at the end of the source.
  bool refill_and_advance();

  uint8_t* buffer_ = nullptr;
  uint8_t* data_end_ = nullptr;
  uint8_t* cursor_ = nullptr;
  uint32_t end_position_ = 0;  // source position of data_end_
};

class C_file_cache : public C_cache {
 public:
  ~C_file_cache() override;
  bool open(const char* path) override;
  uint32_t refill() override;
  uint32_t size() override;
  // Inside the loaded block only the cursor moves; otherwise the buffer is
  // emptied and the file pointer set.  Beyond the end means the end.
  void seek(uint32_t position) override;

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Every write is one WriteFile call, checked, except on a file system in
// user space (FUSE: a FAT card through fusefat, NTFS through ntfs-3g,
// sshfs).  Some of those lose or misplace a write that goes back inside the
// last cluster written (fusefat does), so there the file is written front
// to back only: it grows by appends, and the last `tail_window` bytes are
// held back, each write as its own record, so that a write going back into
// them changes memory; one going back further is kept aside and made when
// the file is closed (flush), in order of position, after the rest, and so
// always at least `tail_window` bytes behind the end.  A write's failure is
// then reported by the write whose record leaves the window, or by flush.
class C_file_out : public C_stream {
 public:
  // At least the largest cluster a FAT file system has.
  static constexpr uint32_t tail_window = 64 * 1024;

  ~C_file_out() override;
  // Creates or truncates the file; with `create_new`, creates a file that
  // does not exist yet and fails when anything (a symbolic link included)
  // stands at the name, so nothing is ever written through a link.
  bool open(const char* path, bool create_new = false);
  int kind() override { return kind_write; }
  // True when all n bytes were taken (see above).
  bool write(const void* source, uint32_t n) override;
  bool at_end() override { return true; }
  // The bytes written so far, held back ones included.
  uint32_t size() override;
  uint32_t tell() override;
  // Writing after a seek back overwrites; after a seek past the end, the
  // gap reads as zeros.
  void seek(uint32_t position) override;
  // Writes everything held back; false when a write failed.
  bool flush() override;

 private:
  struct record {
    uint32_t start;
    std::vector<uint8_t> bytes;
  };
  // Appends the oldest records while more than the window is held.
  bool write_out(bool everything);
  bool append(const uint8_t* data, uint32_t n);

  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool hold_back_ = false;              // the file is written front to back (see above)
  uint32_t position_ = 0;               // where the next write goes
  uint32_t end_ = 0;                    // one past the last byte written
  uint32_t written_ = 0;                // bytes [0, written_) are in the file
  std::deque<record> tail_;             // bytes [written_, end_), in order
  uint32_t tail_bytes_ = 0;             // end_ - written_
  std::map<uint32_t, uint8_t> behind_;  // writes below written_, made at flush
  bool failed_ = false;                 // a write failed: nothing more is written
};

// Owns at most one stream; closing the stream closes its file.
class C_file {
 public:
  enum : int { mode_read = 1, mode_write = 2, mode_write_new = 3 };

  C_file() = default;
  C_file(const C_file&) = delete;
  C_file& operator=(const C_file&) = delete;
  C_file(C_file&&) noexcept = default;
  C_file& operator=(C_file&&) noexcept = default;
  ~C_file() = default;

  // Releases what it holds, then opens `path` for reading (mode 1, a
  // C_file_cache) or writing (mode 2, a C_file_out; mode 3 creates a new
  // file only, see C_file_out::open).  On failure it holds nothing.
  bool open(const char* path, int mode);
  // Releases what it holds, then opens member `name` of `archive` ("\"
  // separated, any case); with a null archive, `name` as a file for
  // reading.  Defined with the archive (foundation/archive.cpp).
  bool open(const char* name, C_archive* archive);

  C_stream* stream() const { return stream_.get(); }
  C_stream* operator->() const { return stream_.get(); }
  bool is_open() const { return stream_ != nullptr; }
  // Destroys the stream, which closes the file.
  void release() { stream_.reset(); }

 private:
  std::unique_ptr<C_stream> stream_;
};

// Registry stream paths: one leading character (":"), a root selector
// "HKLM\", "HKCU\" or "HKCR\", the key path, "\" and the value name:
//   ":HKCU\Software\Dunmarrow\Cinnabrook\Project"
// Key paths of any length work; nothing is cut.

class C_reg_writer {
 public:
  C_reg_writer() = default;
  C_reg_writer(const C_reg_writer&) = delete;
  C_reg_writer& operator=(const C_reg_writer&) = delete;
  // Closes (stores the value).
  ~C_reg_writer();

  // Creates or opens the key (KEY_WRITE); false for a bad path or selector
  // (then the registry is not touched) or when the key cannot be opened.
  bool open(const char* stream_path);
  // Appends 4 bytes, little-endian.
  void write_u32(uint32_t value);
  // Appends the text with its terminating NUL (a null text as "").
  void write_string(const char* text);
  void write_string(const C_string& text) { write_string(text.c_str()); }
  void write(const void* bytes, uint32_t n);
  uint32_t written() const { return static_cast<uint32_t>(buffer_.size()); }
  // Stores the bytes written so far as the value (REG_BINARY) and closes
  // the key; true when stored.  The buffer grows beyond 32768 bytes as
  // needed.  Later calls do nothing and return false.
  bool close();

 private:
  HKEY key_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::string value_name_;
};

class C_reg_reader {
 public:
  C_reg_reader() = default;
  C_reg_reader(const C_reg_reader&) = delete;
  C_reg_reader& operator=(const C_reg_reader&) = delete;
  ~C_reg_reader();

  // Opens the key (KEY_QUERY_VALUE) and loads the whole value; false when
  // the path is bad or the key or value is missing.
  bool open(const char* stream_path);
  // Copies n bytes and advances; throws the integer 0 when fewer are left.
  void read(void* destination, uint32_t n);
  // 4 bytes, little-endian; throws the integer 0 when fewer are left.
  uint32_t read_u32();
  // The text up to the next NUL; the empty string when no byte is left or
  // the data ends before a NUL (the partial text is dropped).
  C_string read_string();
  uint32_t size() const { return static_cast<uint32_t>(data_.size()); }
  uint32_t remaining() const { return static_cast<uint32_t>(data_.size() - cursor_); }
  void close();

 private:
  HKEY key_ = nullptr;
  std::vector<uint8_t> data_;
  size_t cursor_ = 0;
};

// Splits a registry stream path; false for a bad selector or no value name
// separator.  Exposed for the helpers and tests.
bool split_registry_stream_path(const char* stream_path, HKEY& root, std::string& key_path, std::string& value_name);
