// The encoding cores behind the installed video compressors: one bottom-up
// RGB24 picture or one packed top-down I420 picture (Y, U, V, even size;
// BT.601 studio range) in, one compressed frame out, no reordering (no B-frames),
// so each output belongs to the input just given.
//
// Threads: an encoder is used by one thread at a time (the compressor's
// encoding thread); the caller serialises open, encode and close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// The compressor's own settings, carried as opaque bytes by
// IAMVfwCompressDialogs GetState and SetState.
struct compressor_settings {
  uint32_t key_interval = 250;  // at most this many frames between key frames (1 = every frame)
  uint32_t quality = 5;         // motion search and decision effort, 0 (fastest) to 6 (best)
  uint32_t quantizer = 4;       // 1..31, used when no bit rate is asked for
  bool several_cores = true;    // encode consecutive chunks on several threads (same bytes either way)
  bool adaptive_quant = false;  // coarser quantising of very dark and bright areas (XviD's lumimasking)

  bool operator==(const compressor_settings&) const = default;
};

// The stored form: "CBVS", a version, then the fields, all 32-bit
// little-endian: version 2 has five, version 1 (still read; the newer
// fields then take their defaults) the first three.
constexpr size_t kCompressorStateSize = 28;
constexpr size_t kCompressorStateSizeV1 = 20;
std::vector<uint8_t> pack_settings(const compressor_settings& settings);
// False (and `settings` untouched) when the bytes are not a state of ours or a field is out of range.
[[nodiscard]] bool unpack_settings(const uint8_t* bytes, size_t size, compressor_settings& settings);

struct encoder_config {
  int width = 0, height = 0;
  int fps_num = 25, fps_den = 1;
  int bitrate = 0;          // bits per second; 0 encodes at the settings' fixed quantizer
  bool i420_input = false;  // pictures come as packed I420 (their stride is the width)
  compressor_settings settings;
};

class video_encoder {
 public:
  virtual ~video_encoder() = default;
  // False when the library refuses the configuration.
  [[nodiscard]] virtual bool open(const encoder_config& config) = 0;

  // Encodes one picture of the opened size into `out`: a bottom-up RGB24
  // DIB (rows `stride` bytes apart), or with i420_input the packed I420
  // picture (`stride` = width); `key` tells whether it is a key frame.
  [[nodiscard]] virtual bool encode(const uint8_t* dib, int stride, std::vector<uint8_t>& out, bool& key) = 0;

  // The compressor's way in two steps: `stage` keeps a DIB as this encoder
  // wants it, on the thread that receives the picture (while this encoder
  // may be encoding an earlier one on its own thread: both read only what
  // `open` set), and `encode_staged` encodes it, with the bytes `encode`
  // makes of the DIB.  By default the staged picture is the DIB itself,
  // `stride` x `height` bytes; an encoder whose library would convert the
  // picture first does that in `stage` instead.
  virtual size_t staged_size(int stride, int height) const { return static_cast<size_t>(stride) * height; }
  virtual void stage(const uint8_t* dib, int stride, int height, uint8_t* staged) const;
  [[nodiscard]] virtual bool encode_staged(const uint8_t* staged, int stride, std::vector<uint8_t>& out, bool& key) {
    return encode(staged, stride, out, key);
  }
  virtual void close() = 0;
};

// XviD.  libxvidcore 1.3 reads bytes of buffers it has made and not yet
// written, so each instance is created with the allocator filling new
// memory with one byte value (mallopt M_PERTURB), which makes its frames
// the same in every run.  The setting is the whole process's, so for the
// moment of a creation every thread's allocations are filled too (and
// freed blocks overwritten).  That is safe: it changes only bytes that no
// correct code reads (fresh memory before it is written, memory after it
// is freed), calloc still gives zeros, and a creation is short and rare:
// one per chunk of the compressor (at least 250 pictures, fewer when the
// key interval makes chunks longer), one at a time under one lock.
// Afterwards the value the process started with is set again (glibc
// cannot report it, so it is read from the environment once).
std::unique_ptr<video_encoder> make_xvid_encoder();
// The allocator's perturb byte as the environment gives it at start:
// GLIBC_TUNABLES' glibc.malloc.perturb (the last such entry), else
// MALLOC_PERTURB_; a number glibc would take (0 to 255, decimal, 0x
// hexadecimal or 0 octal), else 0.  Null for an unset variable.
int malloc_perturb_at_start(const char* malloc_perturb, const char* glibc_tunables);
// On libavcodec: "mpeg4" or "mjpeg".
std::unique_ptr<video_encoder> make_ffmpeg_encoder(const char* codec_name);

}  // namespace media
