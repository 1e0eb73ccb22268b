// The MP3 encoder: a transform filter that compresses the 16-bit PCM of
// the audio converter into MPEG layer III audio for the AVI writer.  The
// encoding is done by the LAME library, loaded at run time when the filter
// starts streaming, so the program runs (opens and previews clips) without
// it.
//
// Threads and locks.  Transform, end of stream and StartStreaming run under
// the transform filter's receive lock (StartStreaming on the thread that
// pauses the graph, the others on the upstream streaming thread), so the
// library and its one encoder record are only used under that lock.
//
// Time line.  The PCM's time stamps place it on the segment's time line:
// a gap before a sample becomes silence, a part overlapping what was
// already encoded is dropped, and the first frames of each encoder record
// (the library's encoder delay plus the decoder's 529) are skipped, so that
// decoded sample n of the file is the segment's sample n.
//
// Results.  StartStreaming fails with E_MP3_LIBRARY_NOT_LOADED when the
// library or one of its entry points cannot be found, so the graph does
// not run.  A library error while encoding drops the sample and fails the
// transform with E_FAIL; it never becomes a sample length.
#pragma once

#include <string>

#include "platform/dshow/error_text.h"
#include "platform/dshow/transform.h"

// ---- The LAME library, loaded at run time -----------------------------------
//
// The program never links LAME: it starts, opens and previews clips without
// it, and needs it only when an MP3 encoder starts streaming.  The entry
// points are declared here from the library's documented simple interface;
// its encoder record stays opaque and every parameter is set through the
// library's own lame_set_* calls.  Each entry point is looked up by name at
// the moment it is called.

struct lame_record;  // the library's lame_global_flags, never looked into

namespace lame_api {
using init_fn = lame_record* (*)();
using init_params_fn = int (*)(lame_record*);
using encode_buffer_fn = int (*)(lame_record*, const short* left, const short* right, int frames, unsigned char* mp3,
                                 int mp3_size);
using encode_buffer_interleaved_fn = int (*)(lame_record*, short* pcm, int frames, unsigned char* mp3, int mp3_size);
using encode_flush_fn = int (*)(lame_record*, unsigned char* mp3, int mp3_size);
using close_fn = int (*)(lame_record*);
using set_int_fn = int (*)(lame_record*, int);  // every lame_set_* used here
using get_int_fn = int (*)(lame_record*);       // lame_get_encoder_delay, looked up when present

// MPEG_mode numbering of the library.
constexpr int mode_stereo = 0;
constexpr int mode_mono = 3;
constexpr int vbr_off = 0;

// Every symbol the encoder calls; all must be present before it is used.
extern const char* const entry_points[6];
extern const char* const setters[16];
}  // namespace lame_api

// The library's file name.  Replaceable so that tests can simulate a
// missing or incomplete library; an empty name restores the default.
inline constexpr const char* default_mp3_library_name = MP3_LIBRARY_FILE_NAME;
void set_mp3_library_name(const std::string& name);
std::string mp3_library_name();

// One loaded copy of the library.  Not thread-safe: its owner serialises calls.
class C_lame_library {
 public:
  C_lame_library() = default;
  C_lame_library(const C_lame_library&) = delete;
  C_lame_library& operator=(const C_lame_library&) = delete;
  ~C_lame_library() { unload(); }

  // Loads the library by mp3_library_name() unless it is loaded.  False
  // when the file cannot be loaded or lacks any symbol the encoder calls
  // (it is then unloaded again); missing() names what failed.
  [[nodiscard]] bool load();
  bool is_loaded() const { return module_ != nullptr; }
  void unload();
  // The library or symbol that the last load() could not find.
  const std::string& missing() const { return missing_; }

  // Looks the symbol up now; null when absent or the library is not loaded.
  template <class F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(lookup(name));
  }

 private:
  void* lookup(const char* name) const;

  void* module_ = nullptr;
  std::string missing_;
};

// Identity of the encoder.
inline constexpr GUID CLSID_cinna_mp3_encoder = guid_from_string("B8D27088-DF5F-4B7C-98DC-0E91A1696286");
inline constexpr const char mp3_encoder_name[] = "! MP3 Encoder";

class C_mp3_encoder : public CTransformFilter {
 public:
  // The constant bitrate of the MP3 stream, in kbit/s.
  explicit C_mp3_encoder(int bitrate_kbps = 32);
  // Closes a remaining encoder record and unloads the library.
  ~C_mp3_encoder() override;

  // Makes an encoder and returns its filter interface with one reference.
  [[nodiscard]] static HRESULT create(int bitrate_kbps, IBaseFilter** filter);

  // Negotiation (thread that builds the graph, under the state lock).
  HRESULT CheckInputType(const CMediaType* mt_in) override;
  HRESULT CheckTransform(const CMediaType* mt_in, const CMediaType* mt_out) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  // Loads the library and makes the encoder record, when there is none.
  HRESULT StartStreaming() override;
  // Keeps the encoder record and the library.
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
  // Flushes the encoder into one last sample (when it yields bytes), closes
  // the record and passes end of stream on.  E_UNEXPECTED without a record.
  HRESULT EndOfStream() override;

  // Accepts 16-bit PCM with one or two channels at one of the supported
  // rates, and then copies it into the input format (also when only a
  // proposed type is tested); E_INVALIDARG otherwise.
  HRESULT validate_input(const WAVEFORMATEX* format);

  // The 40-byte format block of the output for the current settings.
  MPEG1WAVEFORMAT output_format() const;

  int bitrate() const { return bitrate_; }
  int rate() const { return rate_; }
  bool has_encoder() const { return encoder_ != nullptr; }

  // Output buffers: what the allocator must grant, and the most MP3 bytes
  // one library call may write.
  static constexpr LONG output_buffer_count = 128;
  static constexpr LONG output_buffer_size = 16384;
  // The most PCM frames handed to the library in one call.  Its documented
  // worst case output is 1.25 bytes per frame plus 7200 bytes, so a piece
  // of this size always fits an output buffer.
  static constexpr DWORD frames_per_call = 4608;

 private:
  // Encodes frames of interleaved 16-bit PCM; the library's result (bytes
  // produced, or negative on error).
  int encode(const BYTE* pcm, DWORD frames, BYTE* mp3, int mp3_size);
  // A run of input frames, or of silence when pcm is null.
  struct pcm_span {
    const BYTE* pcm;
    int64_t frames;
  };
  // An input too large for one output buffer (or with silence before it):
  // encoded in pieces, all but the last output buffer delivered at once.
  HRESULT encode_in_pieces(const pcm_span* spans, size_t count, IMediaSample* out, LONG* produced);
  // The input frames that the library's and the decoder's delay take: the
  // encoder delay (576 unless the library says otherwise) plus 529.
  int64_t priming_frames() const;
  void set_channel_mode(WORD channels);
  void close_encoder();

  const int bitrate_;
  int rate_ = 22050;
  int channel_mode_ = lame_api::mode_mono;
  WAVEFORMATEX input_format_{};
  C_lame_library library_;
  lame_record* encoder_ = nullptr;
  // The time line of the current record (receive lock): the frames of the
  // segment placed so far, and the frames of delay still to skip.
  int64_t next_frame_ = 0;
  int64_t skip_left_ = 0;
  // Sound this close to where it is expected (2 ms) counts as continuous, so
  // rounded time stamps neither open gaps nor drop samples.
  static constexpr int64_t timeline_tolerance_divisor = 500;
};
