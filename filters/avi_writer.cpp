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
  const REFERENCE_TIME ms = t / MILLISECONDS;
  return static_cast<LONG>(std::clamp<REFERENCE_TIME>(ms, std::numeric_limits<LONG>::min(),
                                                      std::numeric_limits<LONG>::max()));
}

constexpr LONG no_time_limit = std::numeric_limits<LONG>::max();

}  // namespace

// ---- Pins ------------------------------------------------------------------

C_writer_in_pin::C_writer_in_pin(C_avi_writer* writer, HRESULT* phr, LPCWSTR name, bool video)
    : CRenderedInputPin(video ? "Video Input" : "Audio Input", writer, &writer->m_filter_lock, phr, name),
      m_writer(writer),
      m_video(video) {}

HRESULT C_writer_in_pin::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT C_writer_in_pin::GetMediaType(int position, CMediaType*) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT C_writer_in_pin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT C_writer_in_pin::ReceiveCanBlock() { return S_FALSE; }

HRESULT C_writer_in_pin::Receive(IMediaSample* sample) { return m_writer->receive(this, sample); }

HRESULT C_writer_in_pin::EndOfStream() { return m_writer->end_of_stream(this); }

// ---- Filter ----------------------------------------------------------------

C_avi_writer::C_avi_writer(C_frame_rate frame_rate, LONG time_limit_ms, HRESULT* phr)
    : CBaseFilter("AVIWriter", nullptr, &m_filter_lock, CLSID_cinna_avi_writer),
      m_frame_rate(frame_rate),
      m_time_limit_ms(time_limit_ms) {
  m_video_pin = std::make_unique<C_writer_in_pin>(this, phr, avi_writer_video_pin_name, true);
  m_audio_pin = std::make_unique<C_writer_in_pin>(this, phr, avi_writer_audio_pin_name, false);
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
    delete writer;
    return hr;
  }
  if (!writer->m_chunk.open(path, create_new)) {
    delete writer;
    return E_ACCESSDENIED;
  }
  writer->m_end_of_stream_count = 0;
  writer->NonDelegatingAddRef();
  *filter = writer;
  return S_OK;
}

C_avi_writer::~C_avi_writer() {
  (void)finish_file();
  m_position.reset();
}

CBasePin* C_avi_writer::GetPin(int n) {
  if (n == 0) return m_video_pin.get();
  if (n == 1) return m_audio_pin.get();
  return nullptr;
}

HRESULT C_avi_writer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    if (!ppv) return E_POINTER;
    CAutoLock lock(&m_filter_lock);
    if (!m_position) {
      HRESULT hr = S_OK;
      std::unique_ptr<CPosPassThru> position(new (std::nothrow)
                                                 CPosPassThru("Dump Pass Through", GetOwner(), &hr, m_audio_pin.get()));
      if (!position) return E_OUTOFMEMORY;
      if (FAILED(hr)) return hr;
      m_position = std::move(position);
    }
    return m_position->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT C_avi_writer::Stop() {
  CAutoLock lock(&m_filter_lock);
  return CBaseFilter::Stop();
}

HRESULT C_avi_writer::Pause() {
  CAutoLock lock(&m_filter_lock);
  return CBaseFilter::Pause();
}

HRESULT C_avi_writer::Run(REFERENCE_TIME start) {
  CAutoLock lock(&m_filter_lock);
  return CBaseFilter::Run(start);
}

// ---- Streaming ---------------------------------------------------------------

HRESULT C_avi_writer::receive(C_writer_in_pin* pin, IMediaSample* sample) {
  if (!sample) return E_POINTER;
  CAutoLock lock(&m_receive_lock);
  if (!m_chunk.is_open()) return S_OK;
  // A file whose write failed is not written on: its chunks would follow a
  // broken one.
  if (FAILED(m_write_failure)) return m_write_failure;

  // The last error is read when a write fails; clear what earlier,
  // unrelated calls left in it.
  SetLastError(ERROR_SUCCESS);
  try {
    if (!m_header_written) {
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
  const DWORD error = GetLastError();
  // A failure without a system error (an allocation, a file past 4 GiB) is
  // still a failure.
  m_write_failure = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
  if (error == ERROR_DISK_FULL) {
    (void)Stop();
    MessageBoxA(nullptr, avi_writer_disk_full_text, avi_writer_disk_full_caption, MB_OK | MB_ICONWARNING);
  }
  // Upstream may never hear of the refused sample (a queue lies between),
  // and a stopped writer signals no completion: without the event the run
  // would wait for ever.
  NotifyEvent(EC_ERRORABORT, m_write_failure, 0);
  return m_write_failure;
}

HRESULT C_avi_writer::write_failure() {
  CAutoLock lock(&m_receive_lock);
  return m_write_failure;
}

HRESULT C_avi_writer::finish() {
  CAutoLock lock(&m_receive_lock);
  return finish_file();
}

DWORD C_avi_writer::pictures() {
  CAutoLock lock(&m_receive_lock);
  return m_pictures;
}

HRESULT C_avi_writer::write_header() {
  // A header that failed part-way cannot be written again in place.
  if (m_chunk.tell() != 0) return m_write_failure = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);

  m_video_index.clear();
  m_audio_index.clear();
  m_audio_slot_ms = 500;
  m_max_video_length = 0;
  m_total_audio_bytes = 0;
  m_pending_audio.clear();
  m_pending_frames.clear();
  m_next_video_start = 0;
  // The end-of-stream count is kept: a stream that ended before the first
  // sample (audio with nothing in the segment) has ended for good, and
  // forgetting it would leave the graph waiting for a completion for ever.
  m_has_audio = m_audio_pin->IsConnected();

  if (!m_video_pin->IsConnected()) return VFW_E_NOT_CONNECTED;
  const CMediaType& video_type = m_video_pin->CurrentMediaType();
  DWORD bmih_offset = 0;
  if (video_type.formattype == FORMAT_VideoInfo)
    bmih_offset = video_info_bmih_offset;
  else if (video_type.formattype == FORMAT_VideoInfo2)
    bmih_offset = video_info2_bmih_offset;
  else
    return VFW_E_INVALIDMEDIATYPE;
  if (!video_type.pbFormat || video_type.cbFormat < bmih_offset + bitmap_info_header_size)
    return VFW_E_INVALIDMEDIATYPE;
  const BYTE* bmih = video_type.pbFormat + bmih_offset;
  const DWORD width = get_u32(bmih + offsetof(BITMAPINFOHEADER, biWidth));
  const DWORD height = get_u32(bmih + offsetof(BITMAPINFOHEADER, biHeight));

  // The video time base is the frame duration in 100-ns units, rounded, not
  // ten times whole microseconds: 333330 would make 30 fps 30.0003 fps, and
  // a long film drift against its sound.
  m_frame_duration = static_cast<DWORD>(frame_rate::frame_duration(m_frame_rate));
  m_us_per_frame = frame_rate::microseconds_per_frame(m_frame_rate);

  const BYTE* audio_format = nullptr;
  if (m_has_audio) {
    const CMediaType& audio_type = m_audio_pin->CurrentMediaType();
    if (!audio_type.pbFormat || audio_type.cbFormat < audio_strf_size) return VFW_E_INVALIDMEDIATYPE;
    audio_format = audio_type.pbFormat;
    const DWORD average_bytes = get_u32(audio_format + wave_avg_bytes_per_sec_offset);
    m_audio_chunk_length = average_bytes * 1000 / 1000;
    m_audio_bit_rate = get_u32(audio_format + mpeg_head_bitrate_offset);
    // Both divide and size the chunks: without them no audio could be placed.
    if (m_audio_chunk_length == 0 || m_audio_bit_rate == 0) return VFW_E_INVALIDMEDIATYPE;
    m_audio_buffer.assign(m_audio_chunk_length, 0);
    m_audio_fill = 0;
  }

  m_chunk.descend(fourcc_riff);
  m_chunk.write_u32(fourcc_avi);
  m_chunk.descend(fourcc_list);
  m_chunk.write_u32(fourcc_hdrl);

  std::array<BYTE, avih_size> main_header{};
  put_u32(main_header, avih::micro_sec_per_frame, m_us_per_frame);
  put_u32(main_header, avih::max_bytes_per_sec, width * height * 60);
  put_u32(main_header, avih::padding_granularity, 1);
  put_u32(main_header, avih::flags, avih::flag_trust_ck_type);
  put_u32(main_header, avih::streams, m_has_audio ? 2 : 1);
  put_u32(main_header, avih::width, width);
  put_u32(main_header, avih::height, height);
  write_chunk(m_chunk, fourcc_avih, main_header);

  // Video stream.
  m_chunk.descend(fourcc_list);
  m_chunk.write_u32(fourcc_strl);
  std::array<BYTE, strh_size> video_header{};
  put_u32(video_header, strh::type, fourcc_vids);
  put_u32(video_header, strh::handler, video_type.subtype == MEDIASUBTYPE_RGB24 ? fourcc_dib : video_type.subtype.Data1);
  put_u32(video_header, strh::scale, m_frame_duration);
  put_u32(video_header, strh::rate, strh::video_rate);
  write_chunk(m_chunk, fourcc_strh, video_header);
  std::array<BYTE, video_strf_size> video_format{};
  std::memcpy(video_format.data(), bmih, bitmap_info_header_size);
  write_chunk(m_chunk, fourcc_strf, video_format);
  std::array<BYTE, super_index_size> video_super{};
  put_u16(video_super, super_index::longs_per_entry, super_index::longs_per_entry_value);
  video_super[super_index::index_type] = super_index::index_type_value;
  put_u32(video_super, super_index::entries_in_use, 1);
  put_u32(video_super, super_index::chunk_id, fourcc_video_index_id);
  write_chunk(m_chunk, fourcc_indx, video_super);
  std::array<BYTE, junk_size> junk{};
  std::memcpy(junk.data(), writer_text, sizeof(writer_text) - 1);
  write_chunk(m_chunk, fourcc_junk, junk);
  m_chunk.ascend();

  if (m_has_audio) {
    m_chunk.descend(fourcc_list);
    m_chunk.write_u32(fourcc_strl);
    std::array<BYTE, strh_size> audio_header{};
    put_u32(audio_header, strh::type, fourcc_auds);
    put_u32(audio_header, strh::scale, 1);
    put_u32(audio_header, strh::rate, m_audio_chunk_length);
    put_u32(audio_header, strh::suggested_buffer_size, m_audio_chunk_length + 8);
    put_u32(audio_header, strh::sample_size, 1);
    write_chunk(m_chunk, fourcc_strh, audio_header);
    std::array<BYTE, audio_strf_size> audio_strf{};
    std::memcpy(audio_strf.data(), audio_format, audio_strf_size);
    write_chunk(m_chunk, fourcc_strf, audio_strf);
    std::array<BYTE, super_index_size> audio_super{};
    put_u16(audio_super, super_index::longs_per_entry, super_index::longs_per_entry_value);
    audio_super[super_index::index_type] = super_index::index_type_value;
    put_u32(audio_super, super_index::entries_in_use, 1);
    put_u32(audio_super, super_index::chunk_id, fourcc_audio_index_id);
    write_chunk(m_chunk, fourcc_indx, audio_super);
    m_chunk.ascend();
  }

  m_chunk.ascend();  // hdrl
  m_chunk.descend(fourcc_list);
  m_chunk.write_u32(fourcc_movi);
  m_header_written = true;
  return S_OK;
}

void C_avi_writer::receive_video(IMediaSample* sample, const BYTE* data, DWORD length, bool key) {
  m_max_video_length = std::max(m_max_video_length, length);
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) {
    // An untimed frame follows the one before it.
    start = m_next_video_start;
    stop = start + static_cast<REFERENCE_TIME>(m_frame_duration);
  }
  m_next_video_start = stop;

  const int64_t limit = static_cast<int64_t>(m_time_limit_ms) + m_us_per_frame / 1000;
  if (start / MILLISECONDS > limit) return;
  if (length > 0) ++m_pictures;
  write_frame(data, length, to_ms(start), key);

  // A frame that lasts several frame periods is followed by empty frames,
  // so that the file keeps a constant frame rate.  A stop before the start
  // would wrap the unsigned count.
  if (m_frame_duration == 0 || stop <= start) return;
  // The sample's duration in frame periods, to the nearest whole number, at
  // the exact rate; the empty frames lie on that rate's grid.
  const int64_t n = frame_rate::slot_at(stop - start, m_frame_rate);
  for (int64_t k = 1; k < n; ++k) {
    const REFERENCE_TIME at = start + frame_rate::slot_time(k, m_frame_rate);
    if (at / MILLISECONDS > limit) break;
    write_frame(nullptr, 0, to_ms(at), false);
  }
}

void C_avi_writer::receive_audio(const BYTE* data, DWORD length) {
  if (!m_has_audio) return;  // the header has no audio stream to put it in
  const uint64_t already = static_cast<uint64_t>(m_total_audio_bytes) * 8000 / m_audio_bit_rate;
  const int64_t allowed = static_cast<int64_t>(m_time_limit_ms) + 500;
  if (static_cast<int64_t>(already) > allowed) {
    const uint64_t cut = (already - static_cast<uint64_t>(allowed)) * m_audio_bit_rate / 8000;
    if (cut >= length) return;
    length -= static_cast<DWORD>(cut);
  }
  m_total_audio_bytes += length;

  while (length > 0) {
    const DWORD n = std::min(length, m_audio_chunk_length - m_audio_fill);
    std::memcpy(m_audio_buffer.data() + m_audio_fill, data, n);
    m_audio_fill += n;
    data += n;
    length -= n;
    if (m_audio_fill == m_audio_chunk_length) {
      if (!m_pending_frames.empty()) {
        // Video ran ahead: this second of audio belongs before the frames waiting for it.
        write_audio_chunk(m_audio_buffer.data(), m_audio_chunk_length);
        release_frames(false);
      } else {
        m_pending_audio.push_back(std::move(m_audio_buffer));
        m_audio_buffer.assign(m_audio_chunk_length, 0);
      }
      m_audio_fill = 0;
    }
  }
}

void C_avi_writer::write_frame(const BYTE* data, DWORD length, LONG time_ms, bool key) {
  if (!m_has_audio) {
    write_video_chunk(data, length, key);
    return;
  }
  release_frames(false);
  release_audio(time_ms);
  if (time_ms < m_audio_slot_ms) {
    release_frames(true);
    write_video_chunk(data, length, key);
  } else {
    m_pending_frames.push_back({std::vector<BYTE>(data, data + length), time_ms, key});
  }
}

void C_avi_writer::write_video_chunk(const BYTE* data, DWORD length, bool key) {
  m_chunk.descend(fourcc_video_data);
  const DWORD offset = m_chunk.tell();
  m_chunk.write(data, length);
  m_chunk.ascend();
  // Indexed only once it is in the file.
  m_video_index.push_back({offset, key ? length : (length | std_index::non_key_frame_flag)});
}

void C_avi_writer::write_audio_chunk(const BYTE* data, DWORD length) {
  m_chunk.descend(fourcc_audio_data);
  const DWORD offset = m_chunk.tell();
  m_chunk.write(data, length);
  m_chunk.ascend();
  m_audio_index.push_back({offset, length});
  m_audio_slot_ms += 1000;
}

void C_avi_writer::release_frames(bool all) {
  while (!m_pending_frames.empty() && (all || m_pending_frames.front().time_ms < m_audio_slot_ms)) {
    const pending_frame& frame = m_pending_frames.front();
    write_video_chunk(frame.bytes.data(), static_cast<DWORD>(frame.bytes.size()), frame.key);
    m_pending_frames.pop_front();
  }
}

void C_avi_writer::release_audio(LONG time_ms) {
  while (!m_pending_audio.empty() && m_audio_slot_ms <= time_ms) {
    write_audio_chunk(m_pending_audio.front().data(), m_audio_chunk_length);
    m_pending_audio.pop_front();
  }
}

HRESULT C_avi_writer::end_of_stream(C_writer_in_pin* pin) {
  CAutoLock lock(&m_receive_lock);
  ++m_end_of_stream_count;
  // Until the header tells, the streams are the connected pins: an audio
  // stream that ends before the first frame must not close the file on
  // the video still to come.
  const bool audio = m_header_written ? m_has_audio : m_audio_pin->IsConnected() != FALSE;
  if (m_end_of_stream_count != (audio ? 2 : 1)) return S_OK;
  const HRESULT hr = pin->CRenderedInputPin::EndOfStream();
  const HRESULT finished = finish_file();
  return FAILED(hr) ? hr : finished;
}

// ---- Finishing -----------------------------------------------------------------

HRESULT C_avi_writer::finish_file() {
  CAutoLock lock(&m_filter_lock);
  HRESULT hr = S_OK;
  if (m_chunk.is_open()) {
    if (m_header_written && SUCCEEDED(m_write_failure)) {
      SetLastError(ERROR_SUCCESS);
      try {
        if (m_has_audio) {
          release_audio(no_time_limit);
          if (m_audio_fill > 0) write_audio_chunk(m_audio_buffer.data(), m_audio_fill);
          m_audio_fill = 0;
        }
        release_frames(true);
        write_end_values();
        write_std_index(fourcc_video_std_index, fourcc_video_index_id, m_video_index, pos_video_super_index_entry,
                        static_cast<DWORD>(m_video_index.size()));
        if (m_has_audio)
          write_std_index(fourcc_audio_std_index, fourcc_audio_index_id, m_audio_index, pos_audio_super_index_entry,
                          m_total_audio_bytes);
        m_chunk.ascend();  // movi
        m_chunk.ascend();  // RIFF
      } catch (...) {
        const DWORD error = GetLastError();
        hr = m_write_failure = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
      }
    }
    if (!m_chunk.close() && SUCCEEDED(hr)) {
      const DWORD error = GetLastError();
      hr = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
      if (SUCCEEDED(m_write_failure)) m_write_failure = hr;
    }
  }
  m_audio_buffer.clear();
  m_audio_buffer.shrink_to_fit();
  m_pending_audio.clear();
  m_pending_frames.clear();
  return hr;
}

void C_avi_writer::write_end_values() {
  const DWORD end = m_chunk.tell();
  const DWORD frames = static_cast<DWORD>(m_video_index.size());
  m_chunk.seek(pos_avih_total_frames);
  m_chunk.write_u32(frames);
  m_chunk.seek(pos_video_strh_length);
  m_chunk.write_u32(frames);
  m_chunk.seek(pos_avih_suggested_buffer);
  m_chunk.write_u32(m_max_video_length);
  m_chunk.seek(pos_video_strh_suggested_buffer);
  m_chunk.write_u32(m_max_video_length);
  if (m_has_audio) {
    m_chunk.seek(pos_audio_strh_length);
    m_chunk.write_u32(m_total_audio_bytes);
  }
  if (m_frame_duration == 0) {
    uint64_t duration = default_frame_duration;
    if (m_has_audio && frames > 0)
      duration = static_cast<uint64_t>(m_total_audio_bytes) * 8000 / m_audio_bit_rate * 10000 / frames;
    m_chunk.seek(pos_avih_micro_sec_per_frame);
    m_chunk.write_u32(static_cast<DWORD>(duration / 10));
    m_chunk.seek(pos_video_strh_scale);
    m_chunk.write_u32(static_cast<DWORD>(duration));
  }
  m_chunk.seek(end);
}

void C_avi_writer::write_std_index(DWORD fourcc, DWORD chunk_id, const std::vector<index_entry>& index,
                                   DWORD super_entry_pos, DWORD duration) {
  const DWORD header_pos = m_chunk.tell();
  const DWORD entries = static_cast<DWORD>(index.size());
  m_chunk.descend(fourcc);
  std::array<BYTE, std_index_header_size> header{};
  put_u16(header, std_index::longs_per_entry, std_index::longs_per_entry_value);
  header[std_index::index_type] = std_index::index_type_value;
  put_u32(header, std_index::entries_in_use, entries);
  put_u32(header, std_index::chunk_id, chunk_id);
  m_chunk.write(header.data(), std_index_header_size);
  // One write for all entries: the stream is unbuffered.
  std::vector<BYTE> table(static_cast<size_t>(entries) * index_entry_size);
  for (size_t i = 0; i < index.size(); ++i) {
    BYTE* p = table.data() + i * index_entry_size;
    for (int b = 0; b < 4; ++b) {
      p[b] = static_cast<BYTE>(index[i].offset >> (8 * b));
      p[4 + b] = static_cast<BYTE>(index[i].size >> (8 * b));
    }
  }
  m_chunk.write(table.data(), static_cast<DWORD>(table.size()));
  m_chunk.ascend();

  const DWORD end = m_chunk.tell();
  m_chunk.seek(super_entry_pos);
  m_chunk.write_u64(header_pos);
  m_chunk.write_u32(std_index_chunk_size(entries));
  m_chunk.write_u32(duration);
  m_chunk.seek(end);
}
