// The resource archive: the whole input is the archive file.  Every member
// named in it is opened, read to its end, read again after seeks backward
// and forward, and must give the same bytes each time.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "fuzz/fuzz_support.h"

namespace {

// Member names as the central directory headers in the input spell them
// (found by signature, so damaged directories still give names to try).
std::vector<std::string> names_in(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  for (size_t at = 0; at + 46 <= size && names.size() < 32; ++at) {
    if (std::memcmp(data + at, "PK\x01\x02", 4) != 0) continue;
    const size_t length = data[at + 28] | (data[at + 29] << 8);
    if (at + 46 + length > size) continue;
    std::string name(reinterpret_cast<const char*>(data + at + 46), length);
    if (name.find('\0') != std::string::npos) continue;
    for (char& c : name)
      if (c == '/') c = '\\';
    names.push_back(name);
  }
  names.push_back("res\\buttons.bmp");
  return names;
}

// Reads from the current position to the end, in pieces of varying size.
std::vector<uint8_t> read_to_end(C_stream& s, uint64_t h) {
  std::vector<uint8_t> out;
  uint8_t buffer[3000];
  for (int round = 0; round < 100000; ++round) {
    const uint32_t want = 1 + static_cast<uint32_t>((h >> (round % 48)) % sizeof buffer);
    const uint32_t got = s.read(buffer, want);
    FUZZ_CHECK(got <= want);
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_folder() + "/input.dta";
  fuzz::write_file(path, data, size);
  const uint64_t h = fuzz::hash(data, size);

  C_archive* archive = C_archive::open(path.c_str());
  if (!archive) return 0;
  for (const std::string& name : names_in(data, size)) {
    C_archive::member_facts facts;
    const bool listed = archive->find(name.c_str(), facts);
    C_file member;
    const bool opened = member.open(name.c_str(), archive);
    if (opened) FUZZ_CHECK(listed);
    if (!opened) continue;
    C_stream& s = *member.stream();
    const uint32_t length = s.size();
    std::vector<uint8_t> first = read_to_end(s, h);
    FUZZ_CHECK(first.size() <= length);
    FUZZ_CHECK(s.read_u8() == 0);

    // Back to the start, and to a few places inside: the same bytes again.
    for (uint32_t position : {0u, length / 3, length / 2 + 1, length}) {
      if (position > first.size()) continue;
      s.seek(position);
      FUZZ_CHECK(s.tell() == position);
      std::vector<uint8_t> again = read_to_end(s, h >> 7);
      FUZZ_CHECK(again.size() == first.size() - position);
      if (!again.empty()) FUZZ_CHECK(std::memcmp(again.data(), first.data() + position, again.size()) == 0);
    }
    // Typed reads and a seek beyond the end.
    s.seek(0);
    (void)s.read_u16();
    (void)s.read_u32();
    s.seek(length > 0xFFFFFF00u ? 0xFFFFFFFFu : length + 100);
    FUZZ_CHECK(s.read_u8() == 0);
  }
  archive->release();
  return 0;
}
