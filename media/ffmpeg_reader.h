// The FFmpeg side of the source filter: one open clip, a demuxer thread that
// feeds one packet queue per stream, and per-stream readers that decode,
// place samples on the time line and cut them to the requested range.
//
// Threads.  read_video() and read_audio() are each called by one thread of
// the caller's (the source's pin threads), never concurrently with
// themselves; the demuxer thread is ours and starts on the first read after
// set_range() or resume().  The demuxer reads ahead until every stream that
// still wants data has enough queued, within the bounds of queued_span_full
// and 32 MB in all queues: a reader that is held (a paused renderer
// downstream) lets its queue grow (sound by up to 8 s, pictures by 2 s)
// while the other stream keeps flowing, and a stream the file stores later
// than the other is read on to.
//
// Times are in 100-ns units relative to the range start (the clip's own
// start is 0).  Frame times follow the stream's time stamps; a frame's stop
// is the next frame's start, or start + one frame for the last one.  Audio is
// kept on a continuous sample grid and cut to start exactly at the range
// start and end exactly at its stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/black_bars.h"
#include "media/clip_tracks.h"
#include "media/packet_times.h"
#include "media/picture_steps.h"

class C_work_pool;
struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;

namespace media {

constexpr int64_t kUnitsPerSecond = 10'000'000;
// A picture larger than this a side is refused: no clip for the handheld is
// that big, and the sizes would overflow what a DIB header can describe.
constexpr int kMaxPictureSide = 8192;
constexpr int64_t kNoStop = INT64_MAX;
// libswscale writes each row of a packed RGB picture in chunks of up to 16
// pixels, so it writes past a row's end when the width is not a multiple of
// 16 (and with rows packed as closely as a DIB's it can leave a row's last
// pixels out).  The scratch rows it writes into have this many bytes after
// each row (room for 64 pixels, should a newer library use wider vectors)
// and are kConvertAlignment bytes apart.
constexpr int kConvertTailBytes = 64 * 3;
constexpr int kConvertAlignment = 64;
// The most bands a picture is converted in.
constexpr unsigned kMostConvertBands = 8;

struct clip_video_facts {
  int width = 0, height = 0;
  int sar_num = 1, sar_den = 1;    // pixel shape; 1:1 when square or unknown
  int fps_num = 0, fps_den = 1;    // 0 when the stream does not tell
  int64_t avg_time_per_frame = 0;  // 100-ns units, 0 when unknown
  int64_t frame_count = 0;         // 0 when it cannot be counted
  int64_t first_frame_time = 0;    // where frame 0 lies on the clip's time line (streams may start apart)
  bool bt709 = false;              // the pictures are tagged with the BT.709 matrix
  bool chroma_centred = false;     // 4:2:0 chroma sits between two columns (MPEG-1, JPEG), not on the even ones
};

// Where a range asked to start at `start` (100-ns units on the clip's time
// line) starts: at the first frame at or after it by the stream's frame
// rate (one a hair before counts as on it), never before the first picture;
// `start` itself when the rate is unknown.  The picture there is the first
// of a file converted from that range.
int64_t range_start(const clip_video_facts& video, int64_t start);

// One stream's packet queue as the demuxer's read-ahead sees it.  Times are
// 100-ns units on the file's clock (decoding times, else presentation
// times), INT64_MIN when unknown.
struct queued_span {
  bool video = false;
  bool waiting = false;        // its reader wants packets, none are queued and the stream has not ended
  int64_t first = INT64_MIN;   // the oldest packet queued
  int64_t last = INT64_MIN;    // the newest packet queued
  int64_t newest = INT64_MIN;  // the newest packet read for it since the range began, queued or taken
};
// Pictures queued over kVideoQueuedSpan, or sound over kMaxQueuedSpan,
// stop the read-ahead: the memory of a high bit rate follows its pictures,
// and a reader running ahead (sound converts faster than pictures) waits
// for the other within that span.  A span of a minute and more is a damaged
// time stamp and stops nothing.  Nor does any span while the other stream's
// reader waits for packets the file stores later than this queue's oldest
// (its newest read is older, or none was read yet): only reading on
// reaches them, so a file with sound stored seconds away from its pictures
// is read within the byte bound alone.
constexpr int64_t kVideoQueuedSpan = 2 * kUnitsPerSecond;
constexpr int64_t kMaxQueuedSpan = 8 * kUnitsPerSecond;
constexpr int64_t kLongestQueuedSpan = 60 * kUnitsPerSecond;
bool queued_span_full(const queued_span& queue, const queued_span& other);

// What the video decoder's threads are set for.  A preview wants its first
// picture soon after the open and then pictures in real time; a conversion
// wants the most pictures a second.
enum class decode_use { preview, conversion };

// What the user asks of a clip before it opens.
struct source_choice {
  std::string audio_language;  // preferred, in any ISO 639 form; empty: none
  int audio_track = 0;         // 1.. among the clip's audio tracks; 0: by language, default, first
  bool remove_black_bars = false;
  // What the clip opens for: a program without a preview (the batch
  // converter) decodes for the conversion from the open on.
  decode_use use = decode_use::preview;
};

// Why a file does not open as a clip, as far as a look at it tells.
enum class open_problem { none, missing, no_permission, not_a_video, damaged, no_video_stream, missing_codec };
// Opens the file and its video decoder once; `codec` gets the name of a
// codec that has no decoder here (missing_codec).  none when all of that works.
[[nodiscard]] open_problem find_open_problem(const std::string& path, std::string& codec);

struct clip_audio_facts {
  int rate = 0;
  int channels = 0;
  uint32_t channel_mask = 0;  // speaker bits, Windows' order (which FFmpeg's native order follows)
  int bits = 16;              // of the decoder's own sample format: 16, 24 or 32
  bool is_float = false;
};

// FFmpeg's own messages stay off stderr unless CINNA_FFMPEG_LOG is set: a
// damaged clip would otherwise flood it.
void quiet_ffmpeg();

// A reader's video decoder is freed on a thread of the process's own after
// the reader is gone: freeing a decoder that decodes on several threads waits
// for each of them to finish the picture it is on and joins them, which
// closing a clip need not wait for.  This returns once every decoder handed
// over so far is freed (and its threads have ended).
void finish_retired_decoders();

// The video decoder's thread count in that use for pictures of `lines`
// lines (the shorter side, whichever way the picture is stored), for the
// cores this process may use.
int video_decoder_threads(decode_use use, int lines);

enum class open_status { ok, cannot_open, no_stream, too_large };
enum class read_status { sample, end, interrupted };

// One delivered picture: the decoded frame and its place on the time line.
struct video_picture {
  video_picture();
  ~video_picture();
  video_picture(const video_picture&) = delete;
  video_picture& operator=(const video_picture&) = delete;
  AVFrame* frame;  // owned
  int64_t start = 0, stop = 0;
  bool discontinuity = false;  // the first picture after a range change
  int width() const;
  int height() const;
};

// One delivered run of interleaved audio in the chosen output format.
struct audio_block {
  std::vector<uint8_t> data;
  int64_t frames = 0;  // samples per channel
  int64_t start = 0, stop = 0;
  bool discontinuity = false;
};

class ffmpeg_reader {
 public:
  ffmpeg_reader();
  ~ffmpeg_reader();
  ffmpeg_reader(const ffmpeg_reader&) = delete;
  ffmpeg_reader& operator=(const ffmpeg_reader&) = delete;

  // Opens a local file (UTF-8 path; never a network address or a protocol):
  // the best video and best audio stream whose decoders open.
  // The audio track and the black bars follow `choice`; the bars are
  // searched for in the background, and the first picture waits for them.
  [[nodiscard]] open_status open(const std::string& path, const source_choice& choice = {});

  bool has_video() const { return video_.index >= 0; }
  bool has_audio() const { return audio_.index >= 0; }
  const clip_video_facts& video_facts() const { return video_facts_; }
  const clip_audio_facts& audio_facts() const { return audio_facts_; }
  int64_t duration() const { return duration_; }  // 100-ns units, 0 when unknown
  const clip_tracks& tracks() const { return tracks_; }

  // --- Streaming control.  Call these while no thread is inside a read.
  // Streams not enabled are skipped by the demuxer.
  void enable_streams(bool video, bool audio);
  // What the video decoder's thread count is fit for (a clip opens for the
  // preview).  A change takes effect at the next set_range(): the video
  // decoder is opened anew there when its thread count differs, which gives
  // the same pictures as the flush a range starts with otherwise.  Any thread.
  void set_decode_use(decode_use use) { use_ = use; }
  // The thread count the video decoder now open was asked for (a decoder
  // without threads decodes on the caller's); 0 without video.  Any thread.
  int video_decoder_thread_count() const { return video_threads_; }
  // Output sample format of read_audio: bits 16, 24 or 32 of integer PCM, or 32-bit float.
  void set_audio_output(int bits, bool is_float);
  // The range the readers deliver next; the demuxer seeks before reading.
  // A start within the clip moves on to the first frame at or after it (by
  // the stream's frame rate), so that both streams start at a picture.
  void set_range(int64_t start, int64_t stop);

  // Waits for the black-bar search (a stopped source is interrupted, so
  // this does not give up on that) and gives the size the pictures are
  // delivered at, upright and with the bars cut away (the facts' size when
  // there are none, or none were asked for).  `keep_waiting`, when given, is
  // called about every 100 ms of the wait; its false ends the wait with the
  // facts' size and the result is false (an interrupt ends it so too, with
  // true).  Call while no
  // thread is inside a read.
  bool delivered_picture_size(int& width, int& height, const std::function<bool()>& keep_waiting = {});

  // --- Any thread.  Makes readers waiting for packets return interrupted and
  // stops the demuxer; until resume(), reads return interrupted at once.
  void interrupt();
  void resume();

  // --- The two reader threads.
  [[nodiscard]] read_status read_video(video_picture& out);
  [[nodiscard]] read_status read_audio(audio_block& out);

  // Converts a picture into a bottom-up RGB24 DIB of width x height (scaling
  // when the sizes differ) with rows `stride` bytes apart, in a buffer of
  // `capacity` bytes (at least stride x height, or false).  libswscale
  // writes only into the reader's own scratch rows; the DIB gets exactly
  // its rows, each byte of them (a row's padding as zero), and nothing
  // around them, so the same picture always gives the same bytes.  Video
  // reader thread.  A large picture kept at its size is converted in bands
  // of rows on a few helper threads (each band its own converter, giving the
  // same bytes as one converter for the whole picture).
  [[nodiscard]] bool convert(const video_picture& picture, uint8_t* dib, int width, int height, int stride,
                             size_t capacity);
  // The same picture as packed 8-bit I420 of width x height, studio range
  // (foundation/yuv_convert.h's layout), in `capacity` bytes.  A studio-range
  // 8-bit 4:2:0 picture of that size is copied; any other (10-bit, 4:2:2,
  // full range, another size) goes through libswscale once.  Video reader
  // thread.
  [[nodiscard]] bool convert_i420(const video_picture& picture, uint8_t* out, int width, int height, size_t capacity);
  // True when the picture as decoded is the studio-range 8-bit 4:2:0 one
  // of width x height that convert_i420 would only copy.
  [[nodiscard]] static bool is_plain_i420(const video_picture& picture, int width, int height);

  // The number of bands a large picture is converted in: 0 (the default)
  // follows the cores; the environment variable CINNA_CONVERT_BANDS, read
  // when the reader is made, gives a number of its own (tests force the band
  // path with it).  Call before the first convert().
  void set_convert_bands(unsigned bands) { convert_bands_ = std::min(bands, kMostConvertBands); }

 private:
  struct packet_queue {
    std::deque<AVPacket*> packets;
    size_t bytes = 0;
    bool end = false;     // the demuxer has no more packets for it
    bool wanted = false;  // enabled and not yet at its stop
    // The newest packet queued since the range began (100-ns units on the file's clock).
    int64_t newest = INT64_MIN;
    void clear();
  };
  struct stream_state {
    int index = -1;
    AVCodecContext* decoder = nullptr;
    packet_queue queue;
    bool enabled = true;
    bool sent_flush = false;  // the decoder was told the stream ended
    bool done = false;        // the reader reached its stop or end
    bool first = true;        // next delivery is the first after a range change
  };

  enum class pop_result { packet, end, interrupted };
  pop_result pop_packet(stream_state& stream, AVPacket*& packet);
  void ensure_demuxer_locked();
  void stop_demuxer();
  void demux_loop();
  // Demuxer thread: seeks for a range starting at `target`; returns the packets it read to check the landing.
  std::vector<AVPacket*> seek_to(int64_t target);
  void route_locked(AVPacket* packet);
  // A packet whose time is damaged (see packet_time_filter) is not queued.
  bool damaged_time_locked(const stream_state& stream, const AVPacket& packet);
  bool hungry_locked() const;
  queued_span span_locked(const stream_state& stream) const;
  void finish_stream(stream_state& stream);
  int64_t stream_time(const stream_state& stream, int64_t pts) const;
  int64_t stream_end(const AVStream* stream) const;
  // The steps of open(): the file opened and its streams probed (the tracks
  // not played left out), the decoders of the played streams, the clip's facts.
  [[nodiscard]] open_status probe(const std::string& path, const source_choice& choice);
  [[nodiscard]] open_status open_decoders(const source_choice& choice);
  // The decoder of stream `wanted_index` (-1: the best video or audio
  // stream) into `state`; false when it cannot play (too_large: its picture
  // is too big).
  bool open_decoder(bool video, stream_state& state, int wanted_index, bool& too_large);
  void read_facts();
  void read_video_facts();  // with a video stream
  void read_audio_facts();  // with an audio stream
  void reset_readers();
  // A newly opened decoder for the stream, as open() made it (a video
  // decoder on `threads` threads); null when it fails.
  AVCodecContext* fresh_decoder(const stream_state& stream, int threads = 0) const;
  // The next decoded picture after the picture steps: 0, AVERROR(EAGAIN)
  // (send the decoder a packet) or AVERROR_EOF.
  int receive_picture(AVFrame* out);
  // Before the first picture: waits for the black-bar search (false when interrupted).
  bool wait_for_bars();

  AVFormatContext* format_ = nullptr;
  clip_tracks tracks_;
  stream_state video_, audio_;
  clip_video_facts video_facts_;
  clip_audio_facts audio_facts_;
  int64_t duration_ = 0;
  int64_t origin_ = 0;  // the clip's start, AV_TIME_BASE units

  // Guards the queues, the flags of both streams and the demuxer's state.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread demuxer_;
  bool demuxer_running_ = false;
  bool stop_demuxer_ = false;
  bool interrupted_ = false;
  bool seek_pending_ = false;
  packet_time_filter packet_times_;  // the played streams' packets as routed

  int64_t start_ = 0, stop_ = kNoStop;
  std::atomic<decode_use> use_{decode_use::preview};
  std::atomic<int> video_threads_{0};  // the video decoder's, as opened
  int video_lines_ = 0;                // the picture's shorter side, as stored

  // Video reader thread only.
  picture_orientation orientation_;
  picture_steps steps_;
  AVFrame* raw_ = nullptr;      // decoded, before the steps
  bool decoder_ended_ = false;  // the decoder gave its last picture; the steps were sent the end
  black_bar_finder bar_finder_;
  bool bars_known_ = true;
  std::unique_ptr<video_picture> pending_;  // decoded, waiting for its stop time
  // The last picture decoded only to reach the start: shown at the start
  // when the stream ends before any picture at or after it (a seek to the
  // end of the clip shows its last picture).
  std::unique_ptr<video_picture> before_start_;
  AVFrame* decoded_ = nullptr;
  int64_t last_video_time_ = INT64_MIN;
  SwsContext* scaler_ = nullptr;
  // Per band, for the pool's parts: its converter and room for its rows.
  struct scratch_buffer {
    uint8_t* data = nullptr;  // av_malloc'd: aligned for libswscale
    size_t size = 0;
    scratch_buffer() = default;
    scratch_buffer(const scratch_buffer&) = delete;
    scratch_buffer& operator=(const scratch_buffer&) = delete;
    scratch_buffer(scratch_buffer&& other) noexcept : data(other.data), size(other.size) {
      other.data = nullptr, other.size = 0;
    }
    ~scratch_buffer();
    void reserve(size_t bytes);  // keeps nothing; data is null when it fails
  };
  struct band_state {
    SwsContext* scaler = nullptr;
    scratch_buffer rows;  // top row first
  };
  std::vector<band_state> bands_;
  std::unique_ptr<C_work_pool> band_pool_;
  unsigned convert_bands_ = 0;
  scratch_buffer picture_rows_;  // a picture converted whole, top row first
  SwsContext* i420_scaler_ = nullptr;
  scratch_buffer i420_rows_;  // convert_i420's libswscale output, rows padded

  // Audio reader thread only.
  AVFrame* audio_frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int resampler_format_ = -1, resampler_rate_ = 0, resampler_channels_ = 0;
  int out_bits_ = 16;
  bool out_float_ = false;
  bool have_cursor_ = false;
  int64_t cursor_ = 0;     // the sample index the next audio frame should start at
  int64_t stamp_end_ = 0;  // where the last audio frame ends by its own stamp
  std::vector<uint8_t> convert_buffer_;
};

}  // namespace media
