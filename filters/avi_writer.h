// The AVI writer: the renderer at the end of every conversion graph.  Two
// input pins, "Video Input" (compressed frames) and "Audio Input" (MP3),
// write one AVI file in the layout of filters/avi_layout.h: one second of
// audio per chunk, interleaved with the frames that belong to it, empty
// frames keeping the video at a constant rate, a time limit on both
// streams, and OpenDML indexes written when both streams have ended (or
// when the filter is destroyed).
//
// Threads and locks.  The streaming threads of both pins call Receive and
// EndOfStream; the receive lock serialises them, so writing the header,
// interleaving and finishing by end of stream never overlap.  Finishing
// also takes the filter lock, which Stop, Pause and Run take: a Stop issued
// on EC_COMPLETE waits until the file is complete.  Lock order: receive
// lock, then filter lock.  Every field below the pins is guarded by the
// receive lock, except where finishing runs from the destructor (no
// streaming can run then).
//
// Failures.  Every write is checked.  A failed write makes the sample's
// result HRESULT_FROM_WIN32 of the system error (E_FAIL when there is
// none); on a full disk the filter also stops itself and tells the user.
// Either way it signals EC_ERRORABORT with that result, because a stopped
// writer never completes: the application learns of the failure from the
// event and from write_failure().
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "filters/chunk.h"
#include "foundation/string.h"
#include "platform/dshow/base_filter.h"
#include "platform/dshow/frame_rate.h"
#include "platform/dshow/pos_pass_thru.h"

class C_avi_writer;

// One input pin of the writer.  Which stream it carries is fixed at
// construction, never taken from the media type.
class C_writer_in_pin : public CRenderedInputPin {
 public:
  C_writer_in_pin(C_avi_writer* writer, HRESULT* phr, LPCWSTR name, bool video);

  // Every media type is accepted; none is proposed.
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int position, CMediaType* pmt) override;

  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT ReceiveCanBlock() override;
  // Under the receive lock: writes the sample (S_OK and nothing written
  // when the file is closed).
  HRESULT Receive(IMediaSample* sample) override;
  // Under the receive lock: counts the streams that ended; the last one
  // signals EC_COMPLETE through the base class and then finishes the file.
  HRESULT EndOfStream() override;

  bool is_video() const { return m_video; }

 private:
  C_avi_writer* m_writer;
  const bool m_video;
};

class C_avi_writer : public CBaseFilter {
 public:
  // Creates the writer and its output file (created, or truncated; with
  // `create_new` only created: anything at the name, a symbolic link
  // included, makes the creation fail).
  // frame_rate: frames per second of the video, 0 when not fixed (the
  // frame duration is then derived from the audio when finishing).
  // time_limit_ms: samples later than this are left out.  E_ACCESSDENIED
  // and no filter when the file cannot be opened; otherwise *filter holds
  // one reference.
  [[nodiscard]] static HRESULT create(const C_string& path, float frame_rate, LONG time_limit_ms,
                                      IBaseFilter** filter, bool create_new = false);
  // The same with the exact rate (0/1: none fixed), as the conversion gives it.
  [[nodiscard]] static HRESULT create(const C_string& path, C_frame_rate frame_rate, LONG time_limit_ms,
                                      IBaseFilter** filter, bool create_new = false);

  ~C_avi_writer() override;

  // IMediaSeeking and IMediaPosition through a pass-through on the Audio
  // Input, made at the first request; the rest is the base filter's.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;

  // The first failed write to the file (finishing it included), S_OK
  // while every write has worked.  Any thread.
  HRESULT write_failure();
  // Finishes and closes the file now, as the last end of stream does
  // (nothing when it is closed already); its result is the finishing
  // writes'.  For a graph that stopped before its streams ended: call with
  // the graph stopped.  Takes the receive lock, then the filter lock.
  HRESULT finish();
  // Video frames with data accepted so far (within the time limit; the
  // empty frames that keep the rate are not counted).  Any thread.
  DWORD pictures();

  C_writer_in_pin* video_pin() const { return m_video_pin.get(); }
  C_writer_in_pin* audio_pin() const { return m_audio_pin.get(); }

 private:
  friend class C_writer_in_pin;

  struct index_entry {
    DWORD offset;  // first data byte of the chunk
    DWORD size;    // data length; non_key_frame_flag for video non-key frames
  };
  struct pending_frame {
    std::vector<BYTE> bytes;
    LONG time_ms;
    bool key;
  };

  C_avi_writer(C_frame_rate frame_rate, LONG time_limit_ms, HRESULT* phr);

  // Streaming, under the receive lock.
  HRESULT receive(C_writer_in_pin* pin, IMediaSample* sample);
  HRESULT end_of_stream(C_writer_in_pin* pin);
  // Writes the header up to the "movi" list type; a failure code when the
  // connection formats cannot fill it.  Throws C_except when writing fails.
  HRESULT write_header();
  void receive_video(IMediaSample* sample, const BYTE* data, DWORD length, bool key);
  void receive_audio(const BYTE* data, DWORD length);
  // The interleaving rule.
  void write_frame(const BYTE* data, DWORD length, LONG time_ms, bool key);
  void write_video_chunk(const BYTE* data, DWORD length, bool key);
  void write_audio_chunk(const BYTE* data, DWORD length);
  void release_frames(bool all);
  void release_audio(LONG time_ms);
  // Turns an exception caught while writing into the sample's result.
  HRESULT write_failed();

  // Completes the end values and the indexes and closes the file; frees
  // the audio buffer.  A second call only frees.  Under the filter lock.
  HRESULT finish_file();
  void write_end_values();
  void write_std_index(DWORD fourcc, DWORD chunk_id, const std::vector<index_entry>& index,
                       DWORD super_entry_pos, DWORD duration);

  CCritSec m_filter_lock;
  CCritSec m_receive_lock;
  std::unique_ptr<C_writer_in_pin> m_video_pin;
  std::unique_ptr<C_writer_in_pin> m_audio_pin;
  std::unique_ptr<CPosPassThru> m_position;  // guarded by m_filter_lock

  C_chunk m_chunk;
  const C_frame_rate m_frame_rate;
  const LONG m_time_limit_ms;
  DWORD m_us_per_frame = 0;    // P: the frame duration in microseconds, rounded
  DWORD m_frame_duration = 0;  // the same in 100-ns units, rounded: the video scale
  bool m_has_audio = false;
  bool m_header_written = false;
  // The first failed write; once set, nothing more is written to the file.
  HRESULT m_write_failure = S_OK;
  DWORD m_pictures = 0;

  std::vector<index_entry> m_video_index;
  std::vector<index_entry> m_audio_index;
  DWORD m_max_video_length = 0;
  DWORD m_audio_bit_rate = 0;      // bits per second
  DWORD m_audio_chunk_length = 0;  // A: bytes of one second of audio
  DWORD m_total_audio_bytes = 0;
  LONG m_audio_slot_ms = 500;
  std::vector<BYTE> m_audio_buffer;  // A bytes while a file is written
  DWORD m_audio_fill = 0;
  std::deque<std::vector<BYTE>> m_pending_audio;
  std::deque<pending_frame> m_pending_frames;
  LONG m_end_of_stream_count = 0;
  // Where an untimed video sample starts: the previous sample's stop.
  REFERENCE_TIME m_next_video_start = 0;
};

// Identity of the writer.
inline constexpr GUID CLSID_cinna_avi_writer = guid_from_string("CE0F3285-63D5-4CF7-AF91-F3AF8A5F5C8E");
inline constexpr const WCHAR avi_writer_name[] = u"AVIWriter";
inline constexpr const WCHAR avi_writer_video_pin_name[] = u"Video Input";
inline constexpr const WCHAR avi_writer_audio_pin_name[] = u"Audio Input";
inline constexpr const char avi_writer_disk_full_caption[] = "Dump Filter failure";
inline constexpr const char avi_writer_disk_full_text[] =
    "The disk containing dump file has run out of space, so the dump filter has been stopped.\r\n\r\n"
    "You must set a new dump file name or restart the graph to clear this filter error.";
