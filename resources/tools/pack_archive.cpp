// Packs files into the program's data archive, a ZIP file whose member
// names use '\' between folders ("res\buttons.bmp"), as the program looks
// them up.  Usage: pack_archive OUT.dta NAME=PATH...
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Low byte first, the order ZIP uses; bits above the sixteenth are dropped, so 0x1234 goes out as
// 34 12.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, which keeps the whole value little-endian: 0x04034b50 comes out as 50 4b 03 04.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can take the
// whole input and reach Z_STREAM_END.
bool deflate_raw(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z{};
  // The negative window size leaves out the zlib header and checksum; a ZIP member holds bare
  // deflate data and keeps its CRC in the headers.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Cuts off the spare room, since main takes the packed size from this length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// What the directory must repeat about a member once its data is written; offset is where its
// local header begins, and method is 8 for deflate or 0 for stored.
struct member {
  std::string name;
  uint32_t crc = 0, packed = 0, size = 0, offset = 0;
  uint16_t method = 8;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.dta NAME=PATH...\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> zip;
  std::vector<member> members;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // The first '=' divides the argument, so the path may contain further ones but the name
    // cannot.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bad argument: %s\n", argv[i]);
      return 2;
    }
    member m;
    m.name = arg.substr(0, eq);
    std::ifstream file(arg.substr(eq + 1), std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", arg.substr(eq + 1).c_str());
      return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> packed;
    if (!deflate_raw(data, packed)) return 1;
    // An empty file is stored too, because deflate still emits a few bytes for no input.
    if (packed.size() >= data.size()) {  // not worth it: store
      packed = data;
      m.method = 0;
    }
    // The CRC covers the unpacked bytes, whichever method was chosen.
    m.crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    m.size = static_cast<uint32_t>(data.size());
    m.packed = static_cast<uint32_t>(packed.size());
    m.offset = static_cast<uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, m.method);
    put16(zip, 0);     // time
    put16(zip, 0x21);  // date: 1980-01-01, so the archive is reproducible
    put32(zip, m.crc);
    put32(zip, m.packed);
    put32(zip, m.size);
    put16(zip, static_cast<uint32_t>(m.name.size()));
    put16(zip, 0);
    zip.insert(zip.end(), m.name.begin(), m.name.end());
    zip.insert(zip.end(), packed.begin(), packed.end());
    members.push_back(m);
  }
  const auto directory = static_cast<uint32_t>(zip.size());
  for (const auto& m : members) {
    put32(zip, 0x02014b50);
    put16(zip, 20);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, m.method);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, m.crc);
    put32(zip, m.packed);
    put32(zip, m.size);
    put16(zip, static_cast<uint32_t>(m.name.size()));
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put32(zip, 0);
    put32(zip, m.offset);
    zip.insert(zip.end(), m.name.begin(), m.name.end());
  }
  // Must be measured before the end record adds its own bytes.
  const auto directory_size = static_cast<uint32_t>(zip.size()) - directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, static_cast<uint32_t>(members.size()));
  put16(zip, static_cast<uint32_t>(members.size()));
  put32(zip, directory_size);
  put32(zip, directory);
  put16(zip, 0);
  // Opened only now, so a bad argument or an unreadable input leaves an earlier archive as it was.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  return out ? 0 : 1;
}
