/*
 * Writes a source stream out as a Palm resource database in one forward pass. The source's size is
 * taken first, because the piece count and the offsets in the entry table depend on it; header,
 * table, gap and data then follow without seeking back. The data is copied as one run, so the
 * pieces exist only as offsets in the table.
 */
#include "engine/palm_database.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/stream.h"

namespace {

using namespace palm_database;

void put_u16(BYTE* at, WORD value) {
  at[0] = static_cast<BYTE>(value >> 8);
  at[1] = static_cast<BYTE>(value);
}

void put_u32(BYTE* at, DWORD value) {
  put_u16(at, static_cast<WORD>(value >> 16));
  put_u16(at + 2, static_cast<WORD>(value));
}

// Header field offsets.
constexpr size_t at_name = 0, at_attributes = 32, at_version = 34, at_creation_date = 36, at_type = 60, at_creator = 64,
                 at_resource_count = 76;
// Resource entry field offsets.
constexpr size_t entry_type = 0, entry_id = 4, entry_offset = 6;

constexpr DWORD copy_buffer_size = 8192;
constexpr DWORD max_pieces = 0xFFFF;  // the count and the ids are 16-bit

}  // namespace

DWORD palm_date_from_local_time(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  int64_t wall_clock = static_cast<int64_t>(timegm(&local));
  return static_cast<DWORD>(wall_clock + seconds_1904_to_1970);
}

bool write_palm_database(C_stream& source, C_stream& destination, const C_string& name, std::time_t now) {
  const DWORD size = source.size();
  // Rounds up in 64 bits, since adding to a size near 4 GiB would wrap in 32. A size of 61441
  // gives 2 pieces, an empty source 0.
  const DWORD pieces = static_cast<DWORD>((static_cast<uint64_t>(size) + piece_size - 1) / piece_size);
  if (pieces > max_pieces) return false;

  BYTE header[header_size] = {};
  // Cut to 31 bytes; the zeroed header supplies the terminator.
  std::memcpy(header + at_name, name.c_str(), std::min<size_t>(name.byte_length(), name_size - 1));
  put_u16(header + at_attributes, attribute_resource_database);
  put_u16(header + at_version, version);
  put_u32(header + at_creation_date, palm_date_from_local_time(now));
  std::memcpy(header + at_type, type, 4);
  std::memcpy(header + at_creator, creator, 4);
  put_u16(header + at_resource_count, static_cast<WORD>(pieces));
  if (!destination.write(header, header_size)) return false;

  DWORD offset = header_size + entry_size * pieces + gap_size;
  for (DWORD i = 0; i < pieces; ++i) {
    BYTE entry[entry_size] = {};
    std::memcpy(entry + entry_type, resource_type, 4);
    put_u16(entry + entry_id, static_cast<WORD>(i));
    put_u32(entry + entry_offset, offset);
    if (!destination.write(entry, entry_size)) return false;
    // With 100000 bytes the two entries hold 78 + 20 + 2 = 100 and 61540. The last step adds the
    // remainder, which no entry uses.
    offset += (i + 1 < pieces) ? piece_size : size - (pieces - 1) * piece_size;
  }
  const BYTE gap[gap_size] = {};
  if (!destination.write(gap, gap_size)) return false;

  std::vector<BYTE> buffer(copy_buffer_size);
  for (DWORD copied = 0; copied < size;) {
    DWORD n = std::min(copy_buffer_size, size - copied);
    if (source.read(buffer.data(), n) != n) return false;
    if (!destination.write(buffer.data(), n)) return false;
    copied += n;
  }
  return true;
}
