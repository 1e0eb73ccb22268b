/*
 * Exercises Win32-style file calls (CreateFileA, ReadFile, WriteFile, SetFilePointer, the move,
 * delete and directory calls) on top of a POSIX file system, using real files under a scratch
 * folder. The tests pair a call's result with the GetLastError code it leaves, so that code is
 * read before another file call can change it. The fixture gives path building and raw file
 * creation that bypass the calls under test, and clears the fault hook after each test. Later
 * tests cover sharing between open handles, injected failures, concurrent opens, and the lifecycle
 * of temporaries: create, clean up stale ones, commit or remove.
 */
#include "platform/win/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace {

class files : public ::testing::Test {
 protected:
  // The hook outlives the test body that installs it, and the one below captures locals by
  // reference. Left in place, it would run in a later test with dangling references.
  void TearDown() override { set_file_fault_hook(nullptr); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // The stream is a temporary destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before the caller goes on.
  static void put(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  scratch_folder scratch_{"cinna_file"};
  // Must stay declared after scratch_, because members initialise in declaration order and this
  // one reads scratch_.path().
  const std::string dir_ = scratch_.path();
};

// By default it shares reading only, so it is refused while a writer has the file open, even a
// writer that itself shares reading.
HANDLE open_read(const std::string& p, DWORD share = FILE_SHARE_READ) {
  return CreateFileA(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST_F(files, WriteSeekReadBack) {
  std::string p = path("a.bin");
  HANDLE out =
      CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(out, "hello world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(SetFilePointer(out, 0, nullptr, FILE_CURRENT), 11u);
  // Overwriting from offset 6 replaces "world" in place, so the size stays 11. One back from the
  // end is then 10, and 20 back from there would be -10, which is refused.
  EXPECT_EQ(SetFilePointer(out, 6, nullptr, FILE_BEGIN), 6u);
  ASSERT_TRUE(WriteFile(out, "WORLD", 5, &written, nullptr));
  EXPECT_EQ(GetFileSize(out, nullptr), 11u);
  EXPECT_EQ(SetFilePointer(out, -1, nullptr, FILE_END), 10u);
  EXPECT_EQ(SetFilePointer(out, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Reads on a write-only handle are refused.
  char byte;
  DWORD got = 99;
  EXPECT_FALSE(ReadFile(out, &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(out));

  HANDLE in = open_read(p);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  char buffer[32] = {};
  // Asking for 32 bytes of an 11-byte file succeeds with a short count; got, not the buffer size,
  // says how much is valid.
  ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hello WORLD");
  ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 0u);  // end of file is success with nothing read
  EXPECT_TRUE(CloseHandle(in));
  // Nothing is opened between the two closes, so the handle value cannot have been given out again
  // and the second close must fail.
  EXPECT_FALSE(CloseHandle(in));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(files, CreateAlwaysTruncatesAndDispositions) {
  std::string p = path("b.bin");
  put(p, "old content");
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful CREATE_ALWAYS over an existing file still sets this code, so only the returned
  // handle tells success from failure.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  // CREATE_NEW on a taken name reports ERROR_FILE_EXISTS, a different code from the
  // ERROR_ALREADY_EXISTS seen above.
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(files, LastErrorAfterFailedOpen) {
  // A missing last component gives ERROR_FILE_NOT_FOUND, while a missing parent folder gives
  // ERROR_PATH_NOT_FOUND, even when the call was meant to create the file. Opening a directory is
  // denied.
  struct {
    std::string name;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {path("missing.bin"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {path("no_such_dir/x.bin"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {path("no_such_dir/x.bin"), CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {dir_, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Neighbouring rows expect the same code, so without this reset a call that set nothing could
    // pass on the previous row's value.
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // Root is not bound by permission bits, so the open of a mode 0 file would succeed there.
  if (geteuid() != 0) {
    std::string locked = path("locked.bin");
    put(locked, "x");
    chmod(locked.c_str(), 0);
    EXPECT_EQ(open_read(locked), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(files, LastErrorIsPerThread) {
  SetLastError(ERROR_DISK_FULL);
  // Starts at a nonzero value so that the expected ERROR_SUCCESS can only have come from the new
  // thread.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST_F(files, ShareModesFollowTheTwoWayRule) {
  std::string p = path("shared.bin");
  put(p, "0123456789");
  // Each opening's access must be allowed by the other's share mode, in both directions. In the
  // second row the writer allows the reader, but the reader does not share writing with the writer
  // already there, so the second open fails.
  struct {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // reader must share writing
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},  // first does not share writing
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ, false},
      {0, 0, GENERIC_READ | GENERIC_WRITE, 0, true},  // a query-only handle takes nothing
  };
  // The rule holds for the file, whatever name the second opening uses.
  const std::string link = path("link to shared.bin");
  ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
  // The plain path, a "/./" spelling and a symbolic link all reach one file, so a check that
  // compared path strings would miss conflicts under the last two.
  for (const std::string& second_name : {p, dir_ + "/./shared.bin", link}) {
    for (const auto& c : cases) {
      HANDLE first = CreateFileA(p.c_str(), c.first_access, c.first_share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(first, INVALID_HANDLE_VALUE);
      HANDLE second =
          CreateFileA(second_name.c_str(), c.second_access, c.second_share, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens)
          << second_name << ": " << std::hex << c.first_access << " " << c.first_share << " / " << c.second_access
          << " " << c.second_share;
      if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
      else
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      // Ends this row's claim on the file; left open, its access and share mode would count
      // against the next row's openings.
      CloseHandle(first);
    }
  }
}

TEST_F(files, FileHeldByWriterCanBeNeitherAppendedToNorRead) {
  std::string p = path("held.avi");
  HANDLE writer = CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD n;
  ASSERT_TRUE(WriteFile(writer, "RIFF", 4, &n, nullptr));
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(open_read(p), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A refused re-creation must not have truncated the writer's file.
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_file_bytes(p), "RIFF");
  // The writer did not grant FILE_SHARE_DELETE, which both deleting and moving need while its
  // handle is open.
  EXPECT_FALSE(DeleteFileA(p.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileA(p.c_str(), path("moved.avi").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(writer);
  HANDLE appender = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  // OPEN_EXISTING starts at offset 0, so without this seek "SUBS" would overwrite "RIFF" instead
  // of following it.
  SetFilePointer(appender, 0, nullptr, FILE_END);
  ASSERT_TRUE(WriteFile(appender, "SUBS", 4, &n, nullptr));
  CloseHandle(appender);
  EXPECT_EQ(read_file_bytes(p), "RIFFSUBS");
  EXPECT_TRUE(DeleteFileA(p.c_str()));
}

// On Linux, /dev/full opens normally but fails every write with a no-space error, giving a real
// disk-full failure without filling a disk.
TEST_F(files, FailedWriteOnFullDevice) {
  HANDLE full =
      CreateFileA("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);
  std::vector<char> data(4096, 'x');
  // The odd starting value shows that a failed write sets the count to 0 rather than leaving it
  // alone.
  DWORD written = 77;
  EXPECT_FALSE(WriteFile(full, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  CloseHandle(full);
}

TEST_F(files, FaultHookSimulatesRefusals) {
  std::string p = path("faulty.bin");
  std::vector<std::string> seen;
  // A nonzero return makes the operation fail with that code as the last error; ERROR_SUCCESS lets
  // it go ahead. Names are recorded before any decision, so refused operations are counted too.
  set_file_fault_hook([&](file_operation op, const char* name) -> DWORD {
    seen.push_back(name);
    if (op == file_operation::open_file && std::string(name).find("denied") != std::string::npos)
      return ERROR_ACCESS_DENIED;
    if (op == file_operation::write_file) return ERROR_DISK_FULL;
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(CreateFileA(path("denied.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The hook is consulted before the file system is touched, so a refused CREATE_ALWAYS leaves no
  // file behind.
  EXPECT_NE(access(path("denied.bin").c_str(), F_OK), 0);
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 5;
  EXPECT_FALSE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  CloseHandle(h);
  EXPECT_EQ(read_file_bytes(p), "");
  // Two opens and one write; closing a handle does not reach the hook. The write reports the path
  // its handle was opened with.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], p);
}

TEST_F(files, DeleteMoveAttributesDirectories) {
  std::string a = path("a.txt"), b = path("b.txt");
  put(a, "A");
  put(b, "B");
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(read_file_bytes(b), "A");
  EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA(b.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(GetFileAttributesA(dir_.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(DeleteFileA(a.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeleteFileA(b.c_str()));

  std::string sub = path("sub");
  EXPECT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last component is created, so the missing parent "x" makes this fail.
  EXPECT_FALSE(CreateDirectoryA(path("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A file opened with FILE_SHARE_DELETE may be deleted while open.
  put(a, "A");
  HANDLE h = open_read(a, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileA(a.c_str()));
  CloseHandle(h);
}

TEST_F(files, ConcurrentOpensOnManyThreads) {
  std::string p = path("busy.bin");
  put(p, std::string(100, 'z'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        HANDLE h = open_read(p);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buffer[100];
        DWORD n;
        EXPECT_TRUE(ReadFile(h, buffer, 100, &n, nullptr));
        EXPECT_EQ(n, 100u);
        CloseHandle(h);
      }
    });
  // The threads use p by reference, so they must finish before it goes out of scope.
  for (auto& t : threads) t.join();
}

// The program's own temporaries: a live run's is never taken for a stale
// one, a killed run's is, nothing else is ever removed or replaced, and a
// name that no longer holds the run's file is left alone.
TEST_F(files, OwnTemporariesTouchNothingElse) {
  // The trailing slash matters: names are appended directly to this string, and its length is used
  // below to cut the bare name out of the full path.
  const std::string folder = dir_ + "/";
  // Passed to create_own_temporary to make the file. CREATE_NEW makes it fail on a taken name
  // instead of overwriting, and the handle is closed before returning.
  auto make = [](const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool written = WriteFile(h, "data", 4, &put, nullptr);
    CloseHandle(h);
    return written;
  };
  own_temporary live;
  ASSERT_TRUE(create_own_temporary(folder, make, live));
  ASSERT_TRUE(live.held());
  const std::string live_name = live.path.substr(folder.size());
  EXPECT_TRUE(is_own_temporary_name(live_name)) << live_name;
  // 12 characters up to and including the dash, 16 digits and 5 for ".part" make 33.
  EXPECT_EQ(live_name.size(), 33u);
  // A killed run's temporary, files that only look like one, and a link.
  std::ofstream(folder + ".cinnabrook-00000000deadbeef.part") << "stale";
  std::ofstream(folder + ".cinnabrook-00000000DEADBEEF.part") << "someone's";
  std::ofstream(folder + "clip.avi.part") << "someone's";
  std::ofstream(folder + "victim") << "the user's";
  ASSERT_EQ(symlink((folder + "victim").c_str(), (folder + ".cinnabrook-00000000feedface.part").c_str()), 0);
  // Only the lowercase deadbeef file goes. The live one is still held, uppercase digits do not
  // match the name pattern, and the link stays along with its target although its name does match.
  EXPECT_EQ(remove_stale_own_temporaries(folder), 1);
  EXPECT_EQ(file_names_in(dir_),
            (std::vector<std::string>{".cinnabrook-00000000DEADBEEF.part", ".cinnabrook-00000000feedface.part",
                                      live_name, "clip.avi.part", "victim"}));

  // A commit never replaces unless asked; a taken name is said so.
  std::ofstream(folder + "clip.avi") << "another program's";
  EXPECT_FALSE(commit_own_temporary(live, folder + "clip.avi", false));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read_file_bytes(folder + "clip.avi"), "another program's");
  // The refused commit left the temporary held, so the same one can be committed again under a
  // free name; success then ends the hold.
  EXPECT_TRUE(commit_own_temporary(live, folder + "clip-2.avi", false));
  EXPECT_FALSE(live.held());
  EXPECT_EQ(read_file_bytes(folder + "clip-2.avi"), "data");

  // A temporary whose name now holds another file: that file stays.
  own_temporary moved;
  ASSERT_TRUE(create_own_temporary(folder, make, moved));
  const std::string moved_path = moved.path;
  // Renaming the real temporary away and writing a new file at its old path makes the name match
  // but not the file, so removal cannot go by path alone. The hold is given up even though nothing
  // is deleted.
  ASSERT_EQ(std::rename(moved_path.c_str(), (folder + "elsewhere").c_str()), 0);
  std::ofstream(moved_path) << "put there by someone";
  remove_own_temporary(moved);
  EXPECT_EQ(read_file_bytes(moved_path), "put there by someone");
  EXPECT_FALSE(moved.held());
}
