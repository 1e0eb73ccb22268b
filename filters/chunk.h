// RIFF chunk writer: writes a RIFF-structured file front to back.  The
// caller opens nested chunks (descend), writes their contents straight into
// the output stream, and closes them (ascend); the writer fills in every
// chunk's size afterwards and keeps chunks word-aligned with a zero pad
// byte, which is not part of the chunk's own size but is part of every
// enclosing chunk's.
//
// Every write of the writer and of write() is checked: a failed or short
// write throws C_except, so that no file is reported complete that is not.
// The thread's last system error (GetLastError) then tells why.
//
// Positions and sizes are 32-bit: a write that would carry the file past
// 4 GiB throws instead of wrapping the offsets.
//
// Not thread-safe: the owner serialises all calls.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/stream.h"
#include "foundation/string.h"
#include "platform/win/types.h"

class C_chunk {
 public:
  C_chunk() = default;
  C_chunk(const C_chunk&) = delete;
  C_chunk& operator=(const C_chunk&) = delete;
  // Closes the file (see close); never throws.
  ~C_chunk();

  // Creates (or truncates) the output file; with `create_new` the file
  // must not exist yet (nothing is written through a symbolic link).  On
  // failure the writer stays closed and nothing else changes.
  [[nodiscard]] bool open(const C_string& path, bool create_new = false);
  bool is_open() const { return open_; }

  // Writes the code and a size placeholder and opens the chunk.  Throws
  // C_except when the writes fail.
  void descend(DWORD fourcc);
  // Closes the innermost open chunk: patches its size and writes the pad
  // byte when it ended at an odd position.  Throws C_except "C_chunk error:
  // not ascended in chunk" (before writing anything) when no chunk is open,
  // or C_except when a write fails.
  void ascend();
  // Ascends every open chunk, innermost first, and closes the file.  False
  // when a size or pad byte could not be written (the file is closed all
  // the same).  Nothing when already closed (true).
  bool close();

  // Checked writes of chunk contents at the current position: throw
  // C_except when not all bytes were written.
  void write(const void* data, DWORD length);
  void write_u32(DWORD value);
  void write_u64(uint64_t value);
  // The current position and a seek.  A caller that seeks away to rewrite
  // a field must seek back to the end before its next descend or ascend.
  DWORD tell() const;
  void seek(DWORD position);

  // The writing stream, null when closed.
  C_stream* stream() const;
  // Number of chunks still open.
  size_t depth() const { return starts_.size(); }

 private:
  C_file file_;
  // Start positions (first data byte) of the open chunks.  Grows to the
  // larger of 32 and twice its count.
  std::vector<DWORD> starts_;
  bool open_ = false;
};
