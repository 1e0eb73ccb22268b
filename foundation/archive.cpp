/*
 * Indexes a ZIP file's central directory once, then serves each member through a stream that opens
 * the file anew. The directory pass fills two parallel stores, the packed name table and the size
 * pairs, which find() walks in step to turn a name into an offset and sizes.
 * C_archive_entry::open() follows that offset to the member's data, after which the C_cache base
 * calls refill() for block after block, copied or run through zlib. Decoding only moves forward,
 * so a far backward seek goes through restart().
 */
#include "foundation/archive.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t end_record_signature = 0x06054b50;
constexpr uint32_t local_header_signature = 0x04034b50;
constexpr uint32_t end_record_size = 22;
constexpr uint32_t central_header_size = 46;
constexpr uint32_t local_header_size = 30;
constexpr uint16_t method_stored = 0;
constexpr uint16_t method_deflated = 8;
constexpr uint16_t flag_sizes_follow_data = 0x0008;
constexpr uint32_t zip64_marker = 0xFFFFFFFF;
constexpr size_t longest_name = 255;  // the table keeps the length in one byte

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

char table_char(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// The length byte plus the name is rounded up to a multiple of 4, after the 4-byte offset: a name
// of 11 gives 4 + 12 = 16, one of 12 gives 4 + 16 = 20. read_directory() and find() must step
// alike, or later entries are misread.
size_t entry_step(size_t name_length) { return 4 + ((name_length + 4) & ~size_t{3}); }

// Skips forward without reading; false when that leaves the file.
bool skip(C_stream& file, uint64_t n) {
  // The sum is 64-bit, so it cannot wrap round to a position inside the file.
  uint64_t target = file.tell() + n;
  if (target > file.size()) return false;
  file.seek(static_cast<uint32_t>(target));
  return true;
}

}  // namespace

// ------------------------------------------------------------ C_archive

C_archive* C_archive::open(const char* path) {
  C_file file;
  if (!path || !file.open(path, C_file::mode_read)) return nullptr;
  auto* archive = new C_archive;
  if (!archive->read_directory(*file.stream())) {
    delete archive;
    return nullptr;
  }
  archive->path_ = C_string(path);
  return archive;
}

void C_archive::release() {
  if (--references_ == 0) delete this;
}

bool C_archive::read_directory(C_stream& file) {
  uint32_t length = file.size();
  if (length < end_record_size) return false;
  file.seek(length - end_record_size);
  uint8_t end[end_record_size];
  if (file.read(end, end_record_size) != end_record_size) return false;
  if (u32_at(end) != end_record_signature) return false;
  uint16_t this_disk = u16_at(end + 4), directory_disk = u16_at(end + 6);
  uint16_t entries_here = u16_at(end + 8), total = u16_at(end + 10);
  uint32_t directory_size = u32_at(end + 12), directory_offset = u32_at(end + 16);
  uint16_t comment_length = u16_at(end + 20);
  if (this_disk != 0 || directory_disk != 0 || entries_here != total) return false;
  // The end record is the last 22 bytes, so it cannot announce a comment,
  // and the directory must lie before it.
  if (comment_length != 0) return false;
  if (uint64_t{directory_offset} + directory_size > length - end_record_size) return false;

  file.seek(directory_offset);
  table_.clear();
  // Upper bound that avoids regrowth: a directory record takes at least 46 bytes plus its name, a
  // table entry at most 8 plus the name, so 38 can be taken off per record.
  table_.reserve(directory_size > 38u * total ? directory_size - 38u * total : 0);
  for (uint32_t i = 0; i < total; ++i) {
    uint8_t header[central_header_size];
    if (file.read(header, central_header_size) != central_header_size) return false;
    uint16_t flags = u16_at(header + 8);
    uint16_t method = u16_at(header + 10);
    uint32_t compressed = u32_at(header + 20), uncompressed = u32_at(header + 24);
    uint16_t name_length = u16_at(header + 28), extra_length = u16_at(header + 30), comment = u16_at(header + 32);
    uint32_t local_offset = u32_at(header + 42);
    (void)flags;
    // The name has not been read yet at this point, so it is skipped along with the rest.
    if (compressed == 0) {
      if (!skip(file, uint64_t{name_length} + extra_length + comment)) return false;
      continue;
    }
    std::string name(name_length, '\0');
    if (file.read(name.data(), name_length) != name_length) return false;
    if ((method == method_stored || method == method_deflated) && name_length <= longest_name) {
      size_t at = table_.size();
      table_.resize(at + entry_step(name_length), 0);
      std::memcpy(&table_[at], &local_offset, 4);
      table_[at + 4] = static_cast<uint8_t>(name_length);
      for (size_t k = 0; k < name_length; ++k) {
        char c = name[k] == '/' ? '\\' : table_char(name[k]);
        table_[at + 5 + k] = static_cast<uint8_t>(c);
      }
      // Pushed in the same step as the table entry, so that entry i owns elements 2i and 2i + 1,
      // which find() relies on.
      central_sizes_.push_back(compressed);
      central_sizes_.push_back(uncompressed);
      ++count_;
    }
    if (!skip(file, uint64_t{extra_length} + comment)) return false;
  }
  table_.shrink_to_fit();
  central_sizes_.shrink_to_fit();
  return true;
}

// Walks from the first entry, so of duplicate names the earlier one in the directory wins. The
// facts are written only on a match.
bool C_archive::find(const char* name, member_facts& facts) const {
  if (!name) return false;
  size_t length = std::strlen(name);
  if (length > longest_name) return false;
  std::string wanted(name);
  // Only case is folded: a '/' in the requested name stays and matches nothing, since the table
  // holds none.
  for (char& c : wanted) c = table_char(c);
  size_t at = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    size_t entry_length = table_[at + 4];
    if (entry_length == length && std::memcmp(&table_[at + 5], wanted.data(), length) == 0) {
      std::memcpy(&facts.local_header_offset, &table_[at], 4);
      facts.compressed_size = central_sizes_[2 * i];
      facts.uncompressed_size = central_sizes_[2 * i + 1];
      return true;
    }
    at += entry_step(entry_length);
  }
  return false;
}

// ------------------------------------------------------ C_archive_entry

C_archive_entry::C_archive_entry(C_archive* archive) : archive_(archive) {
  if (archive_) archive_->add_ref();
}

C_archive_entry::~C_archive_entry() {
  if (zlib_started_) inflateEnd(&zlib_);
  file_.release();
  if (archive_) archive_->release();
}

bool C_archive_entry::open(const char* name) {
  C_archive::member_facts facts;
  if (!archive_ || !archive_->find(name, facts)) return false;
  if (!file_.open(archive_->path().c_str(), C_file::mode_read)) return false;
  C_stream& file = *file_.stream();
  if (uint64_t{facts.local_header_offset} + local_header_size > file.size()) return false;
  file.seek(facts.local_header_offset);
  uint8_t header[local_header_size];
  if (file.read(header, local_header_size) != local_header_size) return false;
  if (u32_at(header) != local_header_signature) return false;

  if (zlib_started_) inflateEnd(&zlib_);
  zlib_ = z_stream{};
  // Negative window bits select raw deflate, the form ZIP uses, without zlib header or checksum.
  // Stored members set this up as well, because restart() refuses to run without it.
  zlib_started_ = inflateInit2(&zlib_, -15) == Z_OK;
  if (!zlib_started_) return false;

  uint16_t flags = u16_at(header + 6);
  uint16_t method = u16_at(header + 8);
  compressed_size_ = u32_at(header + 18);
  uncompressed_size_ = u32_at(header + 22);
  // Streamed archives leave the local sizes at 0 and give them after the
  // data, or (written by zip from a pipe) mark them 0xFFFFFFFF with the
  // real ones in a Zip64 field; the central directory has them.
  if ((flags & flag_sizes_follow_data) || compressed_size_ == zip64_marker || uncompressed_size_ == zip64_marker) {
    compressed_size_ = facts.compressed_size;
    uncompressed_size_ = facts.uncompressed_size;
  }
  compressed_ = method != method_stored;
  // The local header's own lengths count here, as its extra field may differ from the directory's.
  // Offset 100 with a name of 11 and 28 extra bytes puts the data at 100 + 30 + 11 + 28 = 169.
  uint64_t data = uint64_t{facts.local_header_offset} + local_header_size + u16_at(header + 26) + u16_at(header + 28);
  if (data > file.size()) return false;
  data_offset_ = static_cast<uint32_t>(data);
  if (!allocate_buffer()) return false;
  // refill() reads on from wherever the file stands, so it must stand at the first data byte.
  file.seek(data_offset_);
  broken_ = false;
  return true;
}

uint32_t C_archive_entry::refill() {
  cursor_ = data_end_ = buffer_;
  if (!file_.is_open() || broken_) return 0;
  C_stream& file = *file_.stream();
  if (!compressed_) {
    // end_position_ does not include this block yet, so it counts the bytes already delivered: a
    // member of 10000 gives 8192, then 1808, then 0.
    uint32_t want = std::min(uncompressed_size_ - end_position_, buffer_size);
    uint32_t got = want ? file.read(buffer_, want) : 0;
    data_end_ = buffer_ + got;
    return got;
  }
  uint32_t want = static_cast<uint32_t>(std::min<uLong>(uncompressed_size_ - zlib_.total_out, buffer_size));
  zlib_.next_out = buffer_;
  zlib_.avail_out = want;
  while (zlib_.avail_out > 0) {
    if (zlib_.avail_in == 0) {
      // All earlier input is consumed here, so total_in is what has been fetched, and reading
      // stops at the member's compressed end. With no input left, inflate() returns an error once
      // it can make no progress, which ends the loop.
      uint32_t take = static_cast<uint32_t>(
          std::min<uLong>(compressed_size_ - std::min<uLong>(zlib_.total_in, compressed_size_), sizeof input_));
      zlib_.next_in = input_;
      zlib_.avail_in = take ? file.read(input_, take) : 0;
    }
    int result = inflate(&zlib_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) {
      // A damaged member ends here.
      broken_ = true;
      // data_end_ still equals buffer_, so output decoded for this block is dropped.
      return 0;
    }
  }
  uint32_t delivered = want - zlib_.avail_out;
  data_end_ = buffer_ + delivered;
  return delivered;
}

bool C_archive_entry::restart() {
  if (!file_.is_open() || !zlib_started_) return false;
  file_.stream()->seek(data_offset_);
  inflateReset(&zlib_);
  // Leftover input belongs to the old position; if kept, it would be decoded ahead of the bytes at
  // data_offset_.
  zlib_.avail_in = 0;
  broken_ = false;
  empty_buffer();
  end_position_ = 0;
  return true;
}

// Moves the cursor within the loaded block where possible and otherwise loads forward, discarding
// blocks until one reaches the target. With 8192..16384 loaded, a seek to 5000 restarts, loads
// 0..8192 and sets the cursor 3192 bytes before data_end_.
void C_archive_entry::seek(uint32_t position) {
  if (!buffer_) return;
  uint32_t p = std::min(position, size());
  uint32_t now = tell();
  if (p < now) {
    uint32_t block_start = end_position_ - static_cast<uint32_t>(data_end_ - buffer_);
    if (p >= block_start) {
      cursor_ = data_end_ - (end_position_ - p);
      return;
    }
    if (!restart()) return;
  }
  if (p <= end_position_) {
    cursor_ = data_end_ - (end_position_ - p);
    return;
  }
  while (end_position_ < p) {
    cursor_ = data_end_;
    if (!refill_and_advance()) {
      cursor_ = data_end_;
      return;
    }
  }
  cursor_ = data_end_ - (end_position_ - p);
}

// ---------------------------------------------------- C_file from archive

bool C_file::open(const char* name, C_archive* archive) {
  release();
  if (!archive) return open(name, mode_read);
  auto member = std::make_unique<C_archive_entry>(archive);
  if (!member->open(name)) return false;
  // Handed over only after a successful open; on failure the member is destroyed, giving back its
  // archive reference.
  stream_ = std::move(member);
  return true;
}
