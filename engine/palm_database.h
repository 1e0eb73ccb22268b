// The Palm resource database packer: cuts a finished output file into
// "File" resources of a database of type "AVI!" and creator "CNBR", so that
// the handheld can keep it in internal memory.
//
// Layout (all numbers big-endian): a 78-byte header, one 10-byte entry per
// resource, two zero bytes, then the source's bytes unchanged.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/string.h"
#include "platform/win/types.h"

class C_stream;

namespace palm_database {
constexpr DWORD piece_size = 61440;
constexpr DWORD header_size = 78;
constexpr DWORD entry_size = 10;
constexpr DWORD gap_size = 2;
constexpr size_t name_size = 32;  // at most 31 characters and a zero
constexpr WORD attribute_resource_database = 0x0001;
constexpr WORD version = 1;
constexpr char type[4] = {'A', 'V', 'I', '!'};
constexpr char creator[4] = {'C', 'N', 'B', 'R'};
constexpr char resource_type[4] = {'F', 'i', 'l', 'e'};
// Seconds from 1904-01-01 (the handheld's epoch) to 1970-01-01.
constexpr int64_t seconds_1904_to_1970 = 2082844800;
}  // namespace palm_database

// The handheld's date for the moment `now`: the local wall-clock date and
// time of this machine, counted in seconds since 1904-01-01 as if it were
// UTC (the handheld has no time zone), low 32 bits.
DWORD palm_date_from_local_time(std::time_t now);

// Packs the source, from its current position to its end (its length taken
// from size() before anything is written), into the destination from its
// current position.  Neither stream is closed.  False when a read or write
// falls short, or when the source needs more than 65535 pieces; the
// destination then holds no usable database.  `now` is the creation time.
[[nodiscard]] bool write_palm_database(C_stream& source, C_stream& destination, const C_string& name,
                                       std::time_t now = std::time(nullptr));
