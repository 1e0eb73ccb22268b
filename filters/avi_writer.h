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

  bool is_video() const { return video_; }

 private:
  C_avi_writer* writer_;
  const bool video_;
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
  [[nodiscard]] static HRESULT create(const C_string& path, float frame_rate, LONG time_limit_ms, IBaseFilter** filter,
                                      bool create_new = false);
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

  C_writer_in_pin* video_pin() const { return video_pin_.get(); }
  C_writer_in_pin* audio_pin() const { return audio_pin_.get(); }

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
  void write_std_index(DWORD fourcc, DWORD chunk_id, const std::vector<index_entry>& index, DWORD super_entry_pos,
                       DWORD duration);

  CCritSec filter_lock_;
  CCritSec receive_lock_;
  std::unique_ptr<C_writer_in_pin> video_pin_;
  std::unique_ptr<C_writer_in_pin> audio_pin_;
  std::unique_ptr<CPosPassThru> position_;  // guarded by filter_lock_

  C_chunk chunk_;
  const C_frame_rate frame_rate_;
  const LONG time_limit_ms_;
  DWORD us_per_frame_ = 0;    // P: the frame duration in microseconds, rounded
  DWORD frame_duration_ = 0;  // the same in 100-ns units, rounded: the video scale
  bool has_audio_ = false;
  bool header_written_ = false;
  // The first failed write; once set, nothing more is written to the file.
  HRESULT write_failure_ = S_OK;
  DWORD pictures_ = 0;

  std::vector<index_entry> video_index_;
  std::vector<index_entry> audio_index_;
  DWORD max_video_length_ = 0;
  DWORD audio_bit_rate_ = 0;      // bits per second
  DWORD audio_chunk_length_ = 0;  // A: bytes of one second of audio
  DWORD total_audio_bytes_ = 0;
  LONG audio_slot_ms_ = 500;
  std::vector<BYTE> audio_buffer_;  // A bytes while a file is written
  DWORD audio_fill_ = 0;
  std::deque<std::vector<BYTE>> pending_audio_;
  std::deque<pending_frame> pending_frames_;
  LONG end_of_stream_count_ = 0;
  // Where an untimed video sample starts: the previous sample's stop.
  REFERENCE_TIME next_video_start_ = 0;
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
