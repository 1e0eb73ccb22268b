/*
 * Writes the samples of a video pin and an optional audio pin into one AVI file with a fixed
 * header layout. The first sample to arrive triggers the headers; after that, video frames and
 * one-second blocks of audio are interleaved by time, and whichever stream runs ahead waits in a
 * queue. Each chunk written adds an entry to an index kept in memory. When all streams have ended,
 * or on an explicit finish or destruction, the queues are drained, header fields known only then
 * are patched in place, and the indexes are appended. Samples are handled under receive_lock_, and
 * a write failure is remembered and stops further writing.
 */
#include "filters/avi_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "filters/avi_layout.h"
#include "platform/win/errors.h"
#include "platform/win/messages.h"

namespace {

using namespace avi_layout;

// Little-endian field stores into a chunk's data block.
template <size_t N>
void put_u16(std::array<BYTE, N>& block, DWORD offset, WORD value) {
  block[offset] = static_cast<BYTE>(value);
  block[offset + 1] = static_cast<BYTE>(value >> 8);
}
template <size_t N>
void put_u32(std::array<BYTE, N>& block, DWORD offset, DWORD value) {
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<BYTE>(value >> (8 * i));
}
// Assembled byte by byte, because the pointer leads into a format block and may be unaligned.
DWORD get_u32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

template <size_t N>
void write_chunk(C_chunk& chunk, DWORD fourcc, const std::array<BYTE, N>& data) {
  chunk.descend(fourcc);
  chunk.write(data.data(), static_cast<DWORD>(N));
  chunk.ascend();
}

// Milliseconds of a reference time, kept within the 32-bit range.
LONG to_ms(REFERENCE_TIME t) {
  // The result is compared with audio_slot_ms_, so an out-of-range time has to saturate: a wrapped
  // negative value would place a late frame ahead of the audio.
  const REFERENCE_TIME ms = t / MILLISECONDS;
  return static_cast<LONG>(
      std::clamp<REFERENCE_TIME>(ms, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

// Passed to release_audio as the time, it lets every queued audio block pass, whatever its slot.
constexpr LONG no_time_limit = std::numeric_limits<LONG>::max();

}  // namespace

// ---- Pins ------------------------------------------------------------------

C_writer_in_pin::C_writer_in_pin(C_avi_writer* writer, HRESULT* phr, LPCWSTR name, bool video)
    : CRenderedInputPin(video ? "Video Input" : "Audio Input", writer, &writer->filter_lock_, phr, name),
      writer_(writer),
      video_(video) {}

// Every type is accepted at connection. The real check comes in write_header, which refuses
// formats it cannot describe when the first sample arrives.
HRESULT C_writer_in_pin::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT C_writer_in_pin::GetMediaType(int position, CMediaType*) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT C_writer_in_pin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT C_writer_in_pin::ReceiveCanBlock() { return S_FALSE; }

HRESULT C_writer_in_pin::Receive(IMediaSample* sample) { return writer_->receive(this, sample); }

// The writer counts the ends of both streams and calls the base class's EndOfStream only for the
// last one, so completion is signalled once.
HRESULT C_writer_in_pin::EndOfStream() { return writer_->end_of_stream(this); }

// ---- Filter ----------------------------------------------------------------

C_avi_writer::C_avi_writer(C_frame_rate frame_rate, LONG time_limit_ms, HRESULT* phr)
    : CBaseFilter("AVIWriter", nullptr, &filter_lock_, CLSID_cinna_avi_writer),
      frame_rate_(frame_rate),
      time_limit_ms_(time_limit_ms) {
  // Both pins report construction errors through the same phr, which create tests before it opens
  // the file.
  video_pin_ = std::make_unique<C_writer_in_pin>(this, phr, avi_writer_video_pin_name, true);
  audio_pin_ = std::make_unique<C_writer_in_pin>(this, phr, avi_writer_audio_pin_name, false);
}

HRESULT C_avi_writer::create(const C_string& path, float frame_rate, LONG time_limit_ms, IBaseFilter** filter,
                             bool create_new) {
  // NaN and negative rates count as "no rate fixed".
  return create(path, frame_rate > 0 ? frame_rate::from_float(frame_rate) : C_frame_rate{}, time_limit_ms, filter,
                create_new);
}

HRESULT C_avi_writer::create(const C_string& path, C_frame_rate frame_rate, LONG time_limit_ms, IBaseFilter** filter,
                             bool create_new) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  HRESULT hr = S_OK;
  C_avi_writer* writer = new (std::nothrow) C_avi_writer(frame_rate, time_limit_ms, &hr);
  if (!writer) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly. Its destructor finds no
    // open file and writes nothing.
    delete writer;
    return hr;
  }
  if (!writer->chunk_.open(path, create_new)) {
    delete writer;
    return E_ACCESSDENIED;
  }
  writer->end_of_stream_count_ = 0;
  // This reference belongs to the caller, who must release it.
  writer->NonDelegatingAddRef();
  *filter = writer;
  return S_OK;
}

C_avi_writer::~C_avi_writer() {
  (void)finish_file();
  // The pass-through was built on audio_pin_, so it is destroyed while that pin still exists.
  position_.reset();
}

CBasePin* C_avi_writer::GetPin(int n) {
  if (n == 0) return video_pin_.get();
  if (n == 1) return audio_pin_.get();
  return nullptr;
}

HRESULT C_avi_writer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    if (!ppv) return E_POINTER;
    // The pass-through object is created on the first request, and the lock keeps two callers from
    // each making one. A failed construction is not stored, so a later query tries again.
    CAutoLock lock(&filter_lock_);
    if (!position_) {
      HRESULT hr = S_OK;
      std::unique_ptr<CPosPassThru> position(new (std::nothrow)
                                                 CPosPassThru("Dump Pass Through", GetOwner(), &hr, audio_pin_.get()));
      if (!position) return E_OUTOFMEMORY;
      if (FAILED(hr)) return hr;
      position_ = std::move(position);
    }
    // The object was given this filter's owner as its outer object, so the non-delegating query is
    // the one that reaches its own interfaces.
    return position_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT C_avi_writer::Stop() {
  // Stopping does not itself finish the file; end of stream, finish() or the destructor does that.
  CAutoLock lock(&filter_lock_);
  return CBaseFilter::Stop();
}

HRESULT C_avi_writer::Pause() {
  CAutoLock lock(&filter_lock_);
  return CBaseFilter::Pause();
}

HRESULT C_avi_writer::Run(REFERENCE_TIME start) {
  CAutoLock lock(&filter_lock_);
  return CBaseFilter::Run(start);
}

// ---- Streaming ---------------------------------------------------------------

HRESULT C_avi_writer::receive(C_writer_in_pin* pin, IMediaSample* sample) {
  if (!sample) return E_POINTER;
  CAutoLock lock(&receive_lock_);
  // Once the file has been closed, late samples are accepted and dropped without an error.
  if (!chunk_.is_open()) return S_OK;
  // A file whose write failed is not written on: its chunks would follow a
  // broken one.
  if (FAILED(write_failure_)) return write_failure_;

  // The last error is read when a write fails; clear what earlier,
  // unrelated calls left in it.
  SetLastError(ERROR_SUCCESS);
  try {
    // The header waits for the first sample because the picture size, the formats and the presence
    // of audio are all taken from the connected pins.
    if (!header_written_) {
      const HRESULT hr = write_header();
      if (FAILED(hr)) return hr;
    }
  } catch (...) {
    return write_failed();
  }

  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  const LONG actual = sample->GetActualDataLength();
  // A negative length counts as zero. A video sample of length zero still becomes an empty frame.
  const DWORD length = actual > 0 ? static_cast<DWORD>(actual) : 0;
  const bool key = sample->IsSyncPoint() == S_OK;

  try {
    if (pin->is_video())
      receive_video(sample, data, length, key);
    else
      receive_audio(data, length);
  } catch (...) {
    return write_failed();
  }
  return S_OK;
}

HRESULT C_avi_writer::write_failed() {
  // Read before any other call can overwrite the error of the failed write.
  const DWORD error = GetLastError();
  // A failure without a system error (an allocation, a file past 4 GiB) is
  // still a failure.
  write_failure_ = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
  if (error == ERROR_DISK_FULL) {
    (void)Stop();
    MessageBoxA(nullptr, avi_writer_disk_full_text, avi_writer_disk_full_caption, MB_OK | MB_ICONWARNING);
  }
  // Upstream may never hear of the refused sample (a queue lies between),
  // and a stopped writer signals no completion: without the event the run
  // would wait for ever.
  NotifyEvent(EC_ERRORABORT, write_failure_, 0);
  return write_failure_;
}

HRESULT C_avi_writer::write_failure() {
  CAutoLock lock(&receive_lock_);
  return write_failure_;
}

HRESULT C_avi_writer::finish() {
  CAutoLock lock(&receive_lock_);
  return finish_file();
}

DWORD C_avi_writer::pictures() {
  CAutoLock lock(&receive_lock_);
  return pictures_;
}

HRESULT C_avi_writer::write_header() {
  // A header that failed part-way cannot be written again in place.
  if (chunk_.tell() != 0) return write_failure_ = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);

  video_index_.clear();
  audio_index_.clear();
  // The time at which the next audio block is due; each block written moves it on by 1000. Frames
  // before 500 ms thus precede the first second of audio, those from 500 to 1499 ms follow it, and
  // so on, which puts each block about half a second ahead of the middle of its frames.
  audio_slot_ms_ = 500;
  max_video_length_ = 0;
  total_audio_bytes_ = 0;
  pending_audio_.clear();
  pending_frames_.clear();
  next_video_start_ = 0;
  // The end-of-stream count is kept: a stream that ended before the first
  // sample (audio with nothing in the segment) has ended for good, and
  // forgetting it would leave the graph waiting for a completion for ever.
  has_audio_ = audio_pin_->IsConnected();

  // This refusal and the ones below come before the first write. The file position stays 0, so the
  // next sample can try the header again.
  if (!video_pin_->IsConnected()) return VFW_E_NOT_CONNECTED;
  const CMediaType& video_type = video_pin_->CurrentMediaType();
  DWORD bmih_offset = 0;
  if (video_type.formattype == FORMAT_VideoInfo)
    bmih_offset = video_info_bmih_offset;
  else if (video_type.formattype == FORMAT_VideoInfo2)
    bmih_offset = video_info2_bmih_offset;
  else
    return VFW_E_INVALIDMEDIATYPE;
  // The block must hold the whole BITMAPINFOHEADER: at least 48 + 40 = 88 bytes for
  // FORMAT_VideoInfo and 72 + 40 = 112 for FORMAT_VideoInfo2.
  if (!video_type.pbFormat || video_type.cbFormat < bmih_offset + bitmap_info_header_size)
    return VFW_E_INVALIDMEDIATYPE;
  const BYTE* bmih = video_type.pbFormat + bmih_offset;
  const DWORD width = get_u32(bmih + offsetof(BITMAPINFOHEADER, biWidth));
  const DWORD height = get_u32(bmih + offsetof(BITMAPINFOHEADER, biHeight));

  // The video time base is the frame duration in 100-ns units, rounded, not
  // ten times whole microseconds: 333330 would make 30 fps 30.0003 fps, and
  // a long film drift against its sound.
  frame_duration_ = static_cast<DWORD>(frame_rate::frame_duration(frame_rate_));
  us_per_frame_ = frame_rate::microseconds_per_frame(frame_rate_);

  const BYTE* audio_format = nullptr;
  if (has_audio_) {
    const CMediaType& audio_type = audio_pin_->CurrentMediaType();
    // The first 40 bytes are copied whole into the stream format chunk, so a shorter block cannot
    // be used.
    if (!audio_type.pbFormat || audio_type.cbFormat < audio_strf_size) return VFW_E_INVALIDMEDIATYPE;
    audio_format = audio_type.pbFormat;
    const DWORD average_bytes = get_u32(audio_format + wave_avg_bytes_per_sec_offset);
    audio_chunk_length_ = average_bytes * 1000 / 1000;
    audio_bit_rate_ = get_u32(audio_format + mpeg_head_bitrate_offset);
    // Both divide and size the chunks: without them no audio could be placed.
    if (audio_chunk_length_ == 0 || audio_bit_rate_ == 0) return VFW_E_INVALIDMEDIATYPE;
    // The buffer collects one second of audio at the format's average byte rate, for example 16000
    // bytes at 128 kbit/s.
    audio_buffer_.assign(audio_chunk_length_, 0);
    audio_fill_ = 0;
  }

  // From here on, the order and size of the chunks must match the absolute offsets in
  // avi_layout.h. write_end_values and write_std_index seek to those offsets, so an added or
  // resized chunk would make them overwrite other data.
  chunk_.descend(fourcc_riff);
  chunk_.write_u32(fourcc_avi);
  chunk_.descend(fourcc_list);
  chunk_.write_u32(fourcc_hdrl);

  std::array<BYTE, avih_size> main_header{};
  put_u32(main_header, avih::micro_sec_per_frame, us_per_frame_);
  put_u32(main_header, avih::max_bytes_per_sec, width * height * 60);
  put_u32(main_header, avih::padding_granularity, 1);
  put_u32(main_header, avih::flags, avih::flag_trust_ck_type);
  put_u32(main_header, avih::streams, has_audio_ ? 2 : 1);
  put_u32(main_header, avih::width, width);
  put_u32(main_header, avih::height, height);
  write_chunk(chunk_, fourcc_avih, main_header);

  // Video stream.
  chunk_.descend(fourcc_list);
  chunk_.write_u32(fourcc_strl);
  std::array<BYTE, strh_size> video_header{};
  put_u32(video_header, strh::type, fourcc_vids);
  // The RGB24 subtype does not begin with a character code, so it gets "DIB "; for subtypes built
  // from such a code, Data1 is the code itself.
  put_u32(video_header, strh::handler,
          video_type.subtype == MEDIASUBTYPE_RGB24 ? fourcc_dib : video_type.subtype.Data1);
  put_u32(video_header, strh::scale, frame_duration_);
  put_u32(video_header, strh::rate, strh::video_rate);
  write_chunk(chunk_, fourcc_strh, video_header);
  std::array<BYTE, video_strf_size> video_format{};
  std::memcpy(video_format.data(), bmih, bitmap_info_header_size);
  write_chunk(chunk_, fourcc_strf, video_format);
  std::array<BYTE, super_index_size> video_super{};
  put_u16(video_super, super_index::longs_per_entry, super_index::longs_per_entry_value);
  video_super[super_index::index_type] = super_index::index_type_value;
  // One entry is declared now, but its offset, size and duration stay zero until write_std_index
  // fills them in.
  put_u32(video_super, super_index::entries_in_use, 1);
  put_u32(video_super, super_index::chunk_id, fourcc_video_index_id);
  write_chunk(chunk_, fourcc_indx, video_super);
  std::array<BYTE, junk_size> junk{};
  // The terminating zero is left out; the zero-filled block supplies it.
  std::memcpy(junk.data(), writer_text, sizeof(writer_text) - 1);
  write_chunk(chunk_, fourcc_junk, junk);
  chunk_.ascend();

  if (has_audio_) {
    chunk_.descend(fourcc_list);
    chunk_.write_u32(fourcc_strl);
    std::array<BYTE, strh_size> audio_header{};
    put_u32(audio_header, strh::type, fourcc_auds);
    // Scale 1, a rate in bytes per second and sample size 1 make the byte this stream's unit. The
    // length patched in at the end is therefore a byte count: 48000 at a rate of 16000 means three
    // seconds.
    put_u32(audio_header, strh::scale, 1);
    put_u32(audio_header, strh::rate, audio_chunk_length_);
    put_u32(audio_header, strh::suggested_buffer_size, audio_chunk_length_ + 8);
    put_u32(audio_header, strh::sample_size, 1);
    write_chunk(chunk_, fourcc_strh, audio_header);
    std::array<BYTE, audio_strf_size> audio_strf{};
    std::memcpy(audio_strf.data(), audio_format, audio_strf_size);
    write_chunk(chunk_, fourcc_strf, audio_strf);
    std::array<BYTE, super_index_size> audio_super{};
    put_u16(audio_super, super_index::longs_per_entry, super_index::longs_per_entry_value);
    audio_super[super_index::index_type] = super_index::index_type_value;
    put_u32(audio_super, super_index::entries_in_use, 1);
    put_u32(audio_super, super_index::chunk_id, fourcc_audio_index_id);
    write_chunk(chunk_, fourcc_indx, audio_super);
    chunk_.ascend();
  }

  chunk_.ascend();  // hdrl
  // The movi list and the RIFF chunk around it stay open for the data chunks; finish_file closes
  // both.
  chunk_.descend(fourcc_list);
  chunk_.write_u32(fourcc_movi);
  // Set last, so that a header that threw part-way does not count as written and finish_file does
  // not try to complete it.
  header_written_ = true;
  return S_OK;
}

void C_avi_writer::receive_video(IMediaSample* sample, const BYTE* data, DWORD length, bool key) {
  max_video_length_ = std::max(max_video_length_, length);
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) {
    // An untimed frame follows the one before it.
    start = next_video_start_;
    stop = start + static_cast<REFERENCE_TIME>(frame_duration_);
  }
  next_video_start_ = stop;

  // The limit is extended by one frame period. With a 10000 ms limit and 40000 microseconds per
  // frame, a frame at 10040 ms is still written. The sum is 64-bit, so a very large limit cannot
  // overflow.
  const int64_t limit = static_cast<int64_t>(time_limit_ms_) + us_per_frame_ / 1000;
  if (start / MILLISECONDS > limit) return;
  // Counts only frames that carry data. The frame count in the file's headers comes from
  // video_index_ and includes the empty ones.
  if (length > 0) ++pictures_;
  write_frame(data, length, to_ms(start), key);

  // A frame that lasts several frame periods is followed by empty frames,
  // so that the file keeps a constant frame rate.  A stop before the start
  // would wrap the unsigned count.
  if (frame_duration_ == 0 || stop <= start) return;
  // The sample's duration in frame periods, to the nearest whole number, at
  // the exact rate; the empty frames lie on that rate's grid.
  const int64_t n = frame_rate::slot_at(stop - start, frame_rate_);
  // The sample itself fills slot 0. At 25 fps a sample lasting 120 ms gives n = 3, so empty frames
  // follow at 40 and 80 ms after its start.
  for (int64_t k = 1; k < n; ++k) {
    const REFERENCE_TIME at = start + frame_rate::slot_time(k, frame_rate_);
    if (at / MILLISECONDS > limit) break;
    write_frame(nullptr, 0, to_ms(at), false);
  }
}

void C_avi_writer::receive_audio(const BYTE* data, DWORD length) {
  if (!has_audio_) return;  // the header has no audio stream to put it in
  // Milliseconds of audio accepted before this sample: 32000 bytes at 128000 bit/s are 2000 ms.
  // The widening cast keeps the product from wrapping at 32 bits.
  const uint64_t already = static_cast<uint64_t>(total_audio_bytes_) * 8000 / audio_bit_rate_;
  const int64_t allowed = static_cast<int64_t>(time_limit_ms_) + 500;
  if (static_cast<int64_t>(already) > allowed) {
    const uint64_t cut = (already - static_cast<uint64_t>(allowed)) * audio_bit_rate_ / 8000;
    if (cut >= length) return;
    length -= static_cast<DWORD>(cut);
  }
  total_audio_bytes_ += length;

  // A sample may end one block and begin the next. With 16000-byte blocks and 15000 bytes already
  // held, 2400 new bytes split into 1000 that complete the block and 1400 that start another.
  while (length > 0) {
    const DWORD n = std::min(length, audio_chunk_length_ - audio_fill_);
    std::memcpy(audio_buffer_.data() + audio_fill_, data, n);
    audio_fill_ += n;
    data += n;
    length -= n;
    if (audio_fill_ == audio_chunk_length_) {
      // The two queues are never filled at the same time: a frame is queued only after
      // release_audio has emptied the audio queue, and audio is queued only when no frame waits.
      // Writing this block directly therefore cannot overtake older audio.
      if (!pending_frames_.empty()) {
        // Video ran ahead: this second of audio belongs before the frames waiting for it.
        write_audio_chunk(audio_buffer_.data(), audio_chunk_length_);
        release_frames(false);
      } else {
        pending_audio_.push_back(std::move(audio_buffer_));
        // The buffer was moved into the queue, so it needs its full size again before the next
        // copy into it.
        audio_buffer_.assign(audio_chunk_length_, 0);
      }
      audio_fill_ = 0;
    }
  }
}

void C_avi_writer::write_frame(const BYTE* data, DWORD length, LONG time_ms, bool key) {
  // Without an audio stream there is nothing to interleave, so frames go straight to the file.
  if (!has_audio_) {
    write_video_chunk(data, length, key);
    return;
  }
  release_frames(false);
  // Writing due audio moves audio_slot_ms_ on, so it must precede the test below. With the slot at
  // 500 and one second queued, a frame at 600 ms first releases that block, the slot becomes 1500,
  // and the frame is written at once. With no audio queued, the frame waits.
  release_audio(time_ms);
  if (time_ms < audio_slot_ms_) {
    // Frames that arrived earlier go first, even if their times are later than this one's, so that
    // arrival order is kept.
    release_frames(true);
    write_video_chunk(data, length, key);
  } else {
    // The bytes are copied because the sample's buffer returns to its owner before the frame is
    // written.
    pending_frames_.push_back({std::vector<BYTE>(data, data + length), time_ms, key});
  }
}

// The offset is taken between opening the chunk and writing its bytes, so the index points at the
// data and not at the chunk header. A frame that is not a key frame has the top bit set in its
// indexed size: 5000 bytes become 0x80001388.
void C_avi_writer::write_video_chunk(const BYTE* data, DWORD length, bool key) {
  chunk_.descend(fourcc_video_data);
  const DWORD offset = chunk_.tell();
  chunk_.write(data, length);
  chunk_.ascend();
  // Indexed only once it is in the file.
  video_index_.push_back({offset, key ? length : (length | std_index::non_key_frame_flag)});
}

void C_avi_writer::write_audio_chunk(const BYTE* data, DWORD length) {
  chunk_.descend(fourcc_audio_data);
  const DWORD offset = chunk_.tell();
  chunk_.write(data, length);
  chunk_.ascend();
  audio_index_.push_back({offset, length});
  audio_slot_ms_ += 1000;
}

void C_avi_writer::release_frames(bool all) {
  // Without the all flag, only frames due before the next audio block leave, and the first one
  // that is not due stops the loop. A frame is removed after its write, since the write still uses
  // its bytes.
  while (!pending_frames_.empty() && (all || pending_frames_.front().time_ms < audio_slot_ms_)) {
    const pending_frame& frame = pending_frames_.front();
    write_video_chunk(frame.bytes.data(), static_cast<DWORD>(frame.bytes.size()), frame.key);
    pending_frames_.pop_front();
  }
}

void C_avi_writer::release_audio(LONG time_ms) {
  // Each write moves the slot on by 1000, so the loop can release several blocks. With the slot at
  // 500, a time of 2600 and three blocks queued, all three are written and the slot ends at 3500.
  while (!pending_audio_.empty() && audio_slot_ms_ <= time_ms) {
    write_audio_chunk(pending_audio_.front().data(), audio_chunk_length_);
    pending_audio_.pop_front();
  }
}

HRESULT C_avi_writer::end_of_stream(C_writer_in_pin* pin) {
  CAutoLock lock(&receive_lock_);
  ++end_of_stream_count_;
  // Until the header tells, the streams are the connected pins: an audio
  // stream that ends before the first frame must not close the file on
  // the video still to come.
  const bool audio = header_written_ ? has_audio_ : audio_pin_->IsConnected() != FALSE;
  // With audio, the first end only counts; the second one finishes the file.
  if (end_of_stream_count_ != (audio ? 2 : 1)) return S_OK;
  // The qualified call goes to the base class. A plain EndOfStream would reach the override, which
  // calls this method again.
  const HRESULT hr = pin->CRenderedInputPin::EndOfStream();
  const HRESULT finished = finish_file();
  return FAILED(hr) ? hr : finished;
}

// ---- Finishing -----------------------------------------------------------------

HRESULT C_avi_writer::finish_file() {
  // Callers that need receive_lock_ already hold it here, so the order is receive_lock_ first and
  // filter_lock_ second. Code taking them the other way round could deadlock.
  CAutoLock lock(&filter_lock_);
  HRESULT hr = S_OK;
  // If the file is already closed, nothing is written and S_OK is returned; an earlier failure is
  // then visible only through write_failure().
  if (chunk_.is_open()) {
    // After a failed write, or without a header, the file is only closed, with no end values or
    // indexes added.
    if (header_written_ && SUCCEEDED(write_failure_)) {
      SetLastError(ERROR_SUCCESS);
      try {
        if (has_audio_) {
          release_audio(no_time_limit);
          // The last, incomplete second is written at its real length, without padding.
          if (audio_fill_ > 0) write_audio_chunk(audio_buffer_.data(), audio_fill_);
          audio_fill_ = 0;
        }
        // This must precede the end values and the indexes, because both are taken from
        // video_index_, which grows with each frame written here.
        release_frames(true);
        write_end_values();
        // The duration is in the stream's own units: frames for video, bytes for audio.
        write_std_index(fourcc_video_std_index, fourcc_video_index_id, video_index_, pos_video_super_index_entry,
                        static_cast<DWORD>(video_index_.size()));
        if (has_audio_)
          write_std_index(fourcc_audio_std_index, fourcc_audio_index_id, audio_index_, pos_audio_super_index_entry,
                          total_audio_bytes_);
        chunk_.ascend();  // movi
        chunk_.ascend();  // RIFF
      } catch (...) {
        const DWORD error = GetLastError();
        hr = write_failure_ = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
      }
    }
    // The close is attempted even after a failed write, but its error is returned only if no
    // earlier one is being reported.
    if (!chunk_.close() && SUCCEEDED(hr)) {
      const DWORD error = GetLastError();
      hr = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
      if (SUCCEEDED(write_failure_)) write_failure_ = hr;
    }
  }
  audio_buffer_.clear();
  // Clearing alone keeps the memory reserved, so the capacity is given back as well.
  audio_buffer_.shrink_to_fit();
  pending_audio_.clear();
  pending_frames_.clear();
  return hr;
}

void C_avi_writer::write_end_values() {
  // The position is restored at the end, because the indexes must be appended after the last data
  // chunk.
  const DWORD end = chunk_.tell();
  // Includes the empty frames, so the count matches the constant frame rate.
  const DWORD frames = static_cast<DWORD>(video_index_.size());
  chunk_.seek(pos_avih_total_frames);
  chunk_.write_u32(frames);
  chunk_.seek(pos_video_strh_length);
  chunk_.write_u32(frames);
  chunk_.seek(pos_avih_suggested_buffer);
  chunk_.write_u32(max_video_length_);
  chunk_.seek(pos_video_strh_suggested_buffer);
  chunk_.write_u32(max_video_length_);
  if (has_audio_) {
    chunk_.seek(pos_audio_strh_length);
    chunk_.write_u32(total_audio_bytes_);
  }
  // With no frame rate fixed, the header's time base is replaced here. The audio length spread
  // over the frames gives the duration: 480000 bytes at 128000 bit/s are 30000 ms, and over 750
  // frames that is 400000 units, or 25 fps. Without audio or frames the default stays, which also
  // avoids a division by zero.
  if (frame_duration_ == 0) {
    uint64_t duration = default_frame_duration;
    if (has_audio_ && frames > 0)
      duration = static_cast<uint64_t>(total_audio_bytes_) * 8000 / audio_bit_rate_ * 10000 / frames;
    chunk_.seek(pos_avih_micro_sec_per_frame);
    chunk_.write_u32(static_cast<DWORD>(duration / 10));
    chunk_.seek(pos_video_strh_scale);
    chunk_.write_u32(static_cast<DWORD>(duration));
  }
  chunk_.seek(end);
}

void C_avi_writer::write_std_index(DWORD fourcc, DWORD chunk_id, const std::vector<index_entry>& index,
                                   DWORD super_entry_pos, DWORD duration) {
  // Taken before the chunk is opened, so the super index entry points at the chunk's header,
  // unlike the entries in the table, which point at data.
  const DWORD header_pos = chunk_.tell();
  const DWORD entries = static_cast<DWORD>(index.size());
  chunk_.descend(fourcc);
  std::array<BYTE, std_index_header_size> header{};
  put_u16(header, std_index::longs_per_entry, std_index::longs_per_entry_value);
  header[std_index::index_type] = std_index::index_type_value;
  put_u32(header, std_index::entries_in_use, entries);
  put_u32(header, std_index::chunk_id, chunk_id);
  chunk_.write(header.data(), std_index_header_size);
  // One write for all entries: the stream is unbuffered.
  std::vector<BYTE> table(static_cast<size_t>(entries) * index_entry_size);
  // Each entry is 8 bytes, the data offset and then the size, both low byte first. The size still
  // carries the non-key flag set when the chunk was indexed.
  for (size_t i = 0; i < index.size(); ++i) {
    BYTE* p = table.data() + i * index_entry_size;
    for (int b = 0; b < 4; ++b) {
      p[b] = static_cast<BYTE>(index[i].offset >> (8 * b));
      p[4 + b] = static_cast<BYTE>(index[i].size >> (8 * b));
    }
  }
  chunk_.write(table.data(), static_cast<DWORD>(table.size()));
  chunk_.ascend();

  // The super index lies back in the file header, so the end is saved and restored; whatever is
  // written next then follows this index.
  const DWORD end = chunk_.tell();
  chunk_.seek(super_entry_pos);
  chunk_.write_u64(header_pos);
  // The recorded size includes the chunk header: 100 entries give 8 + 24 + 800 = 832 bytes.
  chunk_.write_u32(std_index_chunk_size(entries));
  chunk_.write_u32(duration);
  chunk_.seek(end);
}
