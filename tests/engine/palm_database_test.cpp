// The Palm resource database packer, checked by a small reader of the
// format: header fields, the resource list, and that the pieces put back
// together are the source's bytes.

#include "engine/palm_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "platform/win/file.h"
#include "tests/support/scratch.h"

namespace {

// The program's own scratch folder, removed when the program ends.
const std::string& scratch_dir() {
  // Being a function-local static, the folder is made at the first call and then shared by the
  // tests, which is why the file names used in it must differ.
  static const scratch_folder folder("palm_db");
  return folder.path();
}

// A linear congruential generator with a fixed seed, so each run packs the same bytes and pieces
// that are swapped or shifted show up. The top byte is taken because the low bits of such a
// generator repeat after a short period. The first step gives 3554416254, hence a first byte of
// 0xD3.
std::string source_bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// An independent reading of a resource database.
struct palm_resource {
  std::string type;
  unsigned id;
  uint32_t offset;
};
struct palm_file {
  std::string name;      // up to the first zero
  std::string raw_name;  // all 32 bytes
  unsigned attributes, version;
  uint32_t created, modified, backed_up, modification_number, app_info, sort_info;
  std::string type, creator;
  uint32_t seed, next_list;
  unsigned count;
  std::vector<palm_resource> resources;
  std::string gap;
  std::string data;  // all bytes after the gap
};

// Reads a big-endian number of up to four bytes; the caller makes sure that they lie within b. The
// cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes already
// read. The bytes 00 5A give 90.
uint32_t be(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The header takes 78 bytes, each resource entry 10 and the gap 2, so even a database without
// resources has 80 bytes. A shorter input fails the test and returns a zeroed record.
palm_file parse(const std::string& b) {
  palm_file f{};
  if (b.size() < 80) {
    ADD_FAILURE() << "only " << b.size() << " bytes";
    return f;
  }
  f.raw_name = b.substr(0, 32);
  f.name = std::string(f.raw_name.c_str());
  f.attributes = be(b, 32, 2);
  f.version = be(b, 34, 2);
  f.created = be(b, 36, 4);
  f.modified = be(b, 40, 4);
  f.backed_up = be(b, 44, 4);
  f.modification_number = be(b, 48, 4);
  f.app_info = be(b, 52, 4);
  f.sort_info = be(b, 56, 4);
  f.type = b.substr(60, 4);
  f.creator = b.substr(64, 4);
  f.seed = be(b, 68, 4);
  f.next_list = be(b, 72, 4);
  f.count = be(b, 76, 2);
  size_t at = 78;
  // A count larger than the file can hold ends the loop early, so callers compare resources.size()
  // with the count before they index the list.
  for (unsigned i = 0; i < f.count && at + 10 <= b.size(); ++i, at += 10)
    f.resources.push_back({b.substr(at, 4), be(b, at + 4, 2), be(b, at + 6, 4)});
  f.gap = b.substr(at, 2);
  // The start is clamped because substr throws when it lies past the end, which happens if the
  // entries run up to the last byte.
  f.data = b.substr(std::min(b.size(), at + 2));
  return f;
}

// Runs the packer from one numbered file to another and returns the bytes written. The counter
// gives each call a fresh pair of files, so one test can pack several times without reading an
// earlier result.
std::string pack(const std::string& source, const C_string& name, std::time_t now = 0) {
  static int counter = 0;
  std::string in_path = scratch_dir() + "/in" + std::to_string(++counter) + ".pdb";
  std::string out_path = scratch_dir() + "/out" + std::to_string(counter) + ".tmp";
  std::ofstream(in_path, std::ios::binary) << source;
  C_file in, out;
  EXPECT_TRUE(in.open(in_path.c_str(), C_file::mode_read));
  EXPECT_TRUE(out.open(out_path.c_str(), C_file::mode_write));
  EXPECT_TRUE(write_palm_database(*in.stream(), *out.stream(), name, now));
  in.release();
  out.release();
  return read_file_bytes(out_path);
}

TEST(palm_database, layout_by_size) {
  struct size_case {
    size_t size;
    unsigned count;
    uint32_t first_offset, last_offset, last_length;
  };
  // A piece holds at most 61440 bytes, so the sizes sit on both sides of that limit. The data
  // starts at 80 + 10 * count: 90 for one piece, 100 for two, 250 for seventeen. The last case
  // splits into 16 * 61440 = 983040 bytes and a rest of 16960.
  const size_case cases[] = {
      {0, 0, 0, 0, 0},
      {1, 1, 90, 90, 1},
      {61440, 1, 90, 90, 61440},
      {61441, 2, 100, 61540, 1},
      {1000000, 17, 250, 250 + 16 * 61440, 16960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string source = source_bytes(c.size);
    const std::string db = pack(source, "Clip (1_2)");
    EXPECT_EQ(db.size(), 80 + 10 * c.count + c.size);
    palm_file f = parse(db);
    EXPECT_EQ(f.name, "Clip (1_2)");
    EXPECT_EQ(f.raw_name, std::string("Clip (1_2)") + std::string(22, '\0'));
    EXPECT_EQ(f.attributes, 1u);
    EXPECT_EQ(f.version, 1u);
    // The fields are joined with OR, so the result is zero only if each of them is. The creation
    // date is left out: even a time of 0 gives a nonzero date, as the handheld counts from 1904.
    EXPECT_EQ(f.modified | f.backed_up | f.modification_number | f.app_info | f.sort_info | f.seed | f.next_list, 0u);
    EXPECT_EQ(f.type, "AVI!");
    EXPECT_EQ(f.creator, "CNBR");
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.gap, std::string(2, '\0'));
    ASSERT_EQ(f.resources.size(), c.count);
    std::string joined;
    for (unsigned i = 0; i < c.count; ++i) {
      const auto& r = f.resources[i];
      EXPECT_EQ(r.type, "File");
      EXPECT_EQ(r.id, i);
      // An entry stores an offset but no length, so a piece ends where the next one starts, and
      // the last one ends with the file.
      uint32_t end = i + 1 < c.count ? f.resources[i + 1].offset : static_cast<uint32_t>(db.size());
      if (i + 1 < c.count) {
        EXPECT_EQ(end - r.offset, 61440u) << i;
      }
      joined += db.substr(r.offset, end - r.offset);
    }
    // An empty source has no resources, and front() and back() must not be called on an empty
    // vector.
    if (c.count) {
      EXPECT_EQ(f.resources.front().offset, c.first_offset);
      EXPECT_EQ(f.resources.back().offset, c.last_offset);
      EXPECT_EQ(db.size() - f.resources.back().offset, c.last_length);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to a million bytes.
    EXPECT_TRUE(joined == source) << "the pieces do not make up the source";
  }
}

// The name field has 32 bytes and its last one stays zero, so 31 of the 40 characters survive. An
// empty name leaves the whole field zero.
TEST(palm_database, name_is_cut_to_31_characters) {
  const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
  palm_file f = parse(pack("x", forty.c_str()));
  EXPECT_EQ(f.raw_name, forty.substr(0, 31) + std::string(1, '\0'));
  EXPECT_EQ(parse(pack("x", C_string())).raw_name, std::string(32, '\0'));
}

// 2004-01-01 00:00:00 on the handheld's clock: seconds since 1904.
constexpr uint32_t new_year_2004 = 3155760000u;

// The C library reads TZ again only when told, on the way in and out.
struct tz_guard {
  explicit tz_guard(const char* zone) : tz_("TZ", zone) { tzset(); }
  // Members are destroyed only after this body has run, so TZ is put back by hand first; otherwise
  // tzset would read the test's zone once more.
  ~tz_guard() {
    tz_.restore();
    tzset();
  }
  scoped_env tz_;
};

TEST(palm_database, creation_date_is_local_wall_clock_time) {
  // 2004-01-01 00:00:00 UTC.
  const std::time_t utc_new_year = 1072915200;
  struct zone_case {
    const char* tz;
    std::time_t now;  // the moment when local clocks in that zone show 2004-01-01 00:00:00
  };
  // POSIX zone strings count hours west of Greenwich as positive, so "<+14>-14" lies east. Clocks
  // there reach the new year 14 hours before UTC does, hence the subtraction; for "<-11>11" the
  // hours are added.
  const zone_case cases[] = {
      {"UTC0", utc_new_year},
      {"<+14>-14", utc_new_year - 14 * 3600},                 // Line Islands, 14 h east
      {"<-11>11", utc_new_year + 11 * 3600},                  // 11 h west
      {"<+0545>-5:45", utc_new_year - (5 * 3600 + 45 * 60)},  // a zone with minutes
  };
  for (const auto& c : cases) {
    tz_guard zone(c.tz);
    EXPECT_EQ(palm_date_from_local_time(c.now), new_year_2004) << c.tz;
    EXPECT_EQ(parse(pack("abc", "x", c.now)).created, new_year_2004) << c.tz;
  }
  // The other way round: the instant is fixed and the zone moves. At midnight UTC the clocks there
  // show 14:00, so the date is 50400 seconds later.
  tz_guard zone("<+14>-14");
  EXPECT_EQ(palm_date_from_local_time(utc_new_year), new_year_2004 + 14 * 3600u);
}

TEST(palm_database, failing_destination_is_reported) {
  const std::string in_path = scratch_dir() + "/full_in.pdb", out_path = scratch_dir() + "/full_out.tmp";
  // 100000 bytes make two pieces, 61440 and 38560. Two entries and two stretches of data, with the
  // header and the gap, account for the six writes tried below.
  std::ofstream(in_path, std::ios::binary) << source_bytes(100000);
  // The disk fills up at each of the writes in turn: header, entries, gap, data.
  for (int failing_write = 0; failing_write < 6; ++failing_write) {
    C_file in, out;
    ASSERT_TRUE(in.open(in_path.c_str(), C_file::mode_read));
    ASSERT_TRUE(out.open(out_path.c_str(), C_file::mode_write));
    int writes = 0;
    // Only writes to the output file are counted, and the count starts at zero to match
    // failing_write. The hook goes in after both files are open, so an early return from the
    // ASSERTs cannot leave it installed.
    auto previous = set_file_fault_hook([&](file_operation op, const char* p) -> DWORD {
      if (op != file_operation::write_file || out_path != p) return ERROR_SUCCESS;
      return writes++ == failing_write ? ERROR_DISK_FULL : ERROR_SUCCESS;
    });
    EXPECT_FALSE(write_palm_database(*in.stream(), *out.stream(), "x", 0)) << failing_write;
    // The hook refers to the local counter, so it has to be taken out before the iteration ends.
    // That is also why the check above is an EXPECT, which does not return.
    set_file_fault_hook(previous);
  }
}

}  // namespace
