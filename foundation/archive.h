// The resource archive: a ZIP file ("Cinnabrook_Palm.dta") whose stored
// and deflated members are read as streams.
//
//   C_archive* archive = C_archive::open(path);      // one reference, or null
//   C_file member;
//   if (member.open("res\\buttons.bmp", archive)) ... member->read(...)
//   archive->release();                               // members keep their own reference
//
// Supported: one-disk archives without an archive comment (the end record
// must be the file's last 22 bytes), members stored (0) or deflated (8);
// other methods, directory entries and empty members (compressed size 0)
// are left out of the table.  Member names are matched without regard to
// ASCII case, with '/' of the archive seen as '\'; names of 256 bytes or
// more are left out and never found.  Members whose sizes follow their
// data (flag bit 3), or whose local sizes are the Zip64 marker 0xFFFFFFFF
// (zip writing from a pipe), take their sizes from the central directory.
// Failures give a null archive or a false open; nothing is shown.
//
// Threads: none; the reference count is not thread-safe.  Every member
// opens the archive file again, so several members can be read at once.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/stream.h"
#include "foundation/string.h"

class C_archive {
 public:
  // Reads the central directory into the table; the file is closed again.
  static C_archive* open(const char* path);

  uint32_t count() const { return count_; }
  void add_ref() { ++references_; }
  // Destroys the archive at 0.
  void release();
  const C_string& path() const { return path_; }

  struct member_facts {
    uint32_t local_header_offset;
    uint32_t compressed_size;    // from the central directory
    uint32_t uncompressed_size;  // from the central directory
  };
  // Looks a name up ("\" separated, any case); false when absent.
  bool find(const char* name, member_facts& facts) const;

 private:
  C_archive() = default;
  ~C_archive() = default;
  bool read_directory(C_stream& file);

  C_string path_;
  int32_t references_ = 1;
  uint32_t count_ = 0;
  // One contiguous block of entries: local header offset (u32), name
  // length (u8), the lower-cased name with '/' as '\', filler to the next
  // multiple of 4.  Entries keep the directory's order.
  std::vector<uint8_t> table_;
  std::vector<uint32_t> central_sizes_;  // compressed, uncompressed per entry
};

// One member as a reading stream (kind 1), through an 8192-byte buffer;
// size() is the uncompressed size.  A backward seek outside the loaded
// block restarts decoding from the member's start.
class C_archive_entry : public C_cache {
 public:
  // Takes a reference to the archive (released on destruction).
  explicit C_archive_entry(C_archive* archive);
  ~C_archive_entry() override;

  // Opens the member called `name` (see C_archive::find).
  bool open(const char* name) override;
  uint32_t refill() override;
  uint32_t size() override { return uncompressed_size_; }
  void seek(uint32_t position) override;

 private:
  bool restart();

  C_archive* archive_;
  C_file file_;
  uint32_t data_offset_ = 0;
  z_stream zlib_{};
  bool zlib_started_ = false;
  uint8_t input_[1024];
  uint32_t compressed_size_ = 0;
  uint32_t uncompressed_size_ = 0;
  bool compressed_ = false;
  bool broken_ = false;  // a decoding error ended the member's data
};
