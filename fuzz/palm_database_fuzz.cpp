// The Palm database packer: the input gives the database name, where the
// destination stops taking bytes (a full disk) and the file to pack.  A
// packed database must hold the file's bytes exactly, cut into resources
// the header and the entries describe; a refused write must be reported.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/palm_database.h"
#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"

namespace {

// Invariant: at_ never passes size(), because seek clamps to it and read advances by no more than
// what is left. The subtraction in read therefore cannot wrap.
class memory_source : public C_stream {
 public:
  explicit memory_source(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int kind() override { return kind_read; }
  uint32_t read(void* destination, uint32_t n) override {
    const uint32_t got = std::min<uint32_t>(n, size() - at_);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (got) std::memcpy(destination, bytes_.data() + at_, got);
    at_ += got;
    return got;
  }
  bool at_end() override { return at_ >= size(); }
  uint32_t size() override { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t tell() override { return at_; }
  void seek(uint32_t position) override { at_ = std::min(position, size()); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t at_ = 0;
};

class memory_sink : public C_stream {
 public:
  explicit memory_sink(size_t room) : room_(room) {}
  int kind() override { return kind_write; }
  bool write(const void* source, uint32_t n) override {
    // A write that does not fit is refused whole and leaves the stored bytes untouched, so a
    // partial block is never kept.
    if (bytes_.size() + n > room_) return false;
    const auto* p = static_cast<const uint8_t*>(source);
    bytes_.insert(bytes_.end(), p, p + n);
    return true;
  }
  bool at_end() override { return true; }
  uint32_t size() override { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t tell() override { return size(); }
  // Ignored: the sink only appends, so the checks below hold only if the output is written front
  // to back.
  void seek(uint32_t) override {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  size_t room_;
  std::vector<uint8_t> bytes_;
};

uint32_t be32(const uint8_t* p) {
  // Each byte is widened before shifting; as an int, a first byte of 0x80 or more would overflow
  // at << 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palm_database;
  fuzz::fuzz_input in(data, size);
  const std::string name = in.text(48);
  const uint8_t shape = in.u8();
  const uint32_t room_cut = in.u32();
  std::vector<uint8_t> file = in.rest();
  // Now and then a file of many pieces: the input repeated.
  if ((shape & 3) == 3 && !file.empty()) {
    // Bits 2 and 3 of shape choose 1 to 4 whole pieces, plus 0 to 996 extra bytes, capped at 1
    // MiB. Bit 2 also selects the limited destination below: shape 3 gives one piece and full
    // room, shape 7 two pieces and limited room.
    const size_t target = std::min<size_t>(size_t{piece_size} * (1 + (shape >> 2) % 4) + room_cut % 997, 1u << 20);
    std::vector<uint8_t> big;
    while (big.size() < target) big.insert(big.end(), file.begin(), file.end());
    // The loop adds whole copies and may overshoot, so the surplus is cut off.
    big.resize(target);
    file.swap(big);
  }
  // Rounds up: piece_size + 1 bytes make two pieces, an empty file none.
  const size_t pieces = (file.size() + piece_size - 1) / piece_size;
  const size_t full = header_size + entry_size * pieces + gap_size + file.size();
  const bool short_of_room = shape & 4;
  // The remainder runs from 0 to full inclusive, so a limited destination can still be just large
  // enough. That is why the test below compares room, not short_of_room.
  const size_t room = short_of_room ? room_cut % (full + 1) : full;

  memory_source source(file);
  memory_sink sink(room);
  const bool packed = write_palm_database(source, sink, C_string(name.c_str()), 1700000000);
  if (room < full) {
    FUZZ_CHECK(!packed);
    return 0;
  }
  FUZZ_CHECK(packed);
  const std::vector<uint8_t>& db = sink.bytes();
  FUZZ_CHECK(db.size() == full);
  FUZZ_CHECK(std::memcmp(db.data() + 60, type, 4) == 0 && std::memcmp(db.data() + 64, creator, 4) == 0);
  FUZZ_CHECK(be16(db.data() + 76) == pieces);
  FUZZ_CHECK(db[name_size - 1] == 0);
  // A name longer than name_size - 1 characters must arrive cut to that length; strncmp stops
  // there, or at the NUL of a shorter name.
  FUZZ_CHECK(std::strncmp(reinterpret_cast<const char*>(db.data()), name.c_str(), name_size - 1) == 0);
  // The resources, put back together, are the file.
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < pieces; ++i) {
    const uint8_t* entry = db.data() + header_size + i * entry_size;
    FUZZ_CHECK(std::memcmp(entry, resource_type, 4) == 0 && be16(entry + 4) == i);
    const uint32_t start = be32(entry + 6);
    // Entries hold only a start, so a piece ends where the next one begins, and the last at the
    // end of the database.
    const uint32_t end = i + 1 < pieces ? be32(entry + entry_size + 6) : static_cast<uint32_t>(db.size());
    // Must come before the insert, which would otherwise form iterators outside db.
    FUZZ_CHECK(start <= end && end <= db.size() && end - start <= piece_size);
    joined.insert(joined.end(), db.begin() + start, db.begin() + end);
  }
  FUZZ_CHECK(joined == file);
  return 0;
}
