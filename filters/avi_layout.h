// The byte layout of the AVI files the writer produces: an AVI 1.0 RIFF
// file with OpenDML (AVI 2.0) indexes only, one video stream and at most
// one MPEG audio stream.  Every header chunk has a fixed size, so every
// header field has a fixed absolute offset; the writer remembers none of
// them at run time and patches the end values at these offsets.
//
// All numbers are little-endian.  Chunk sizes exclude the 8-byte chunk
// header and the pad byte.
#pragma once

#include <cstdint>

#include "platform/win/types.h"

namespace avi_layout {

// ---- Chunk and list codes --------------------------------------------------

constexpr DWORD fourcc_riff = MAKEFOURCC('R', 'I', 'F', 'F');
constexpr DWORD fourcc_list = MAKEFOURCC('L', 'I', 'S', 'T');
constexpr DWORD fourcc_avi = MAKEFOURCC('A', 'V', 'I', ' ');
constexpr DWORD fourcc_hdrl = MAKEFOURCC('h', 'd', 'r', 'l');
constexpr DWORD fourcc_avih = MAKEFOURCC('a', 'v', 'i', 'h');
constexpr DWORD fourcc_strl = MAKEFOURCC('s', 't', 'r', 'l');
constexpr DWORD fourcc_strh = MAKEFOURCC('s', 't', 'r', 'h');
constexpr DWORD fourcc_strf = MAKEFOURCC('s', 't', 'r', 'f');
constexpr DWORD fourcc_indx = MAKEFOURCC('i', 'n', 'd', 'x');
constexpr DWORD fourcc_junk = MAKEFOURCC('J', 'U', 'N', 'K');
constexpr DWORD fourcc_movi = MAKEFOURCC('m', 'o', 'v', 'i');
constexpr DWORD fourcc_vids = MAKEFOURCC('v', 'i', 'd', 's');
constexpr DWORD fourcc_auds = MAKEFOURCC('a', 'u', 'd', 's');
constexpr DWORD fourcc_dib = MAKEFOURCC('D', 'I', 'B', ' ');

// Data chunks inside "movi".
constexpr DWORD fourcc_video_data = MAKEFOURCC('0', '0', 'd', 'c');
constexpr DWORD fourcc_audio_data = MAKEFOURCC('0', '1', 'w', 'b');
// The chunk id the indexes name for the video stream.  It differs from the
// data chunks' "00dc" and stays so: the handheld player reads it this way.
constexpr DWORD fourcc_video_index_id = MAKEFOURCC('0', '0', 'd', 'b');
constexpr DWORD fourcc_audio_index_id = fourcc_audio_data;
constexpr DWORD fourcc_video_std_index = MAKEFOURCC('i', 'x', '0', '0');
constexpr DWORD fourcc_audio_std_index = MAKEFOURCC('i', 'x', '0', '1');

// ---- Chunk data sizes ------------------------------------------------------

constexpr DWORD chunk_header_size = 8;
constexpr DWORD list_header_size = 12;  // code, size, list type
constexpr DWORD avih_size = 56;
constexpr DWORD strh_size = 56;
constexpr DWORD video_strf_size = 44;  // BITMAPINFOHEADER + 4 zero bytes
constexpr DWORD bitmap_info_header_size = 40;
constexpr DWORD audio_strf_size = 40;  // MPEG1WAVEFORMAT
constexpr DWORD super_index_size = 40;
constexpr DWORD junk_size = 40;
constexpr DWORD std_index_header_size = 24;
constexpr DWORD index_entry_size = 8;

constexpr DWORD video_strl_size = 216;
constexpr DWORD audio_strl_size = 164;
constexpr DWORD hdrl_size_video_only = 292;
constexpr DWORD hdrl_size_with_audio = 464;

// The writer text in the "JUNK" chunk, zero-filled to junk_size.
constexpr const char writer_text[] = "Cinnabrook converter - Dunmarrow";

// ---- Absolute offsets of the chunks -----------------------------------------

constexpr DWORD riff_offset = 0;
constexpr DWORD hdrl_offset = 12;
constexpr DWORD avih_offset = 24;
constexpr DWORD avih_data = 32;
constexpr DWORD video_strl_offset = 88;
constexpr DWORD video_strh_offset = 100;
constexpr DWORD video_strh_data = 108;
constexpr DWORD video_strf_offset = 164;
constexpr DWORD video_strf_data = 172;
constexpr DWORD video_indx_offset = 216;
constexpr DWORD video_indx_data = 224;
constexpr DWORD junk_offset = 264;
constexpr DWORD junk_data = 272;
constexpr DWORD audio_strl_offset = 312;
constexpr DWORD audio_strh_offset = 324;
constexpr DWORD audio_strh_data = 332;
constexpr DWORD audio_strf_offset = 388;
constexpr DWORD audio_strf_data = 396;
constexpr DWORD audio_indx_offset = 436;
constexpr DWORD audio_indx_data = 444;
constexpr DWORD movi_offset_video_only = 312;
constexpr DWORD movi_offset_with_audio = 484;

// ---- Field offsets inside the chunk data -----------------------------------

// "avih" main header.
namespace avih {
constexpr DWORD micro_sec_per_frame = 0;
constexpr DWORD max_bytes_per_sec = 4;
constexpr DWORD padding_granularity = 8;
constexpr DWORD flags = 12;
constexpr DWORD total_frames = 16;
constexpr DWORD initial_frames = 20;
constexpr DWORD streams = 24;
constexpr DWORD suggested_buffer_size = 28;
constexpr DWORD width = 32;
constexpr DWORD height = 36;
constexpr DWORD reserved = 40;  // 4 x u32

constexpr DWORD flag_trust_ck_type = 0x800;  // AVIF_TRUSTCKTYPE; no AVIF_HASINDEX
}  // namespace avih

// "strh" stream header, the same for both streams.
namespace strh {
constexpr DWORD type = 0;
constexpr DWORD handler = 4;
constexpr DWORD flags = 8;
constexpr DWORD priority = 12;  // u16, then language u16
constexpr DWORD initial_frames = 16;
constexpr DWORD scale = 20;
constexpr DWORD rate = 24;
constexpr DWORD start = 28;
constexpr DWORD length = 32;
constexpr DWORD suggested_buffer_size = 36;
constexpr DWORD quality = 40;
constexpr DWORD sample_size = 44;
constexpr DWORD frame = 48;  // 4 x i16

// Video time base: scale = 10 x microseconds per frame over this rate,
// i.e. the frame duration in 100-ns units.
constexpr DWORD video_rate = 10000000;
}  // namespace strh

// "indx" super index (index of indexes).
namespace super_index {
constexpr DWORD longs_per_entry = 0;  // u16: 4
constexpr DWORD index_sub_type = 2;   // u8: 0
constexpr DWORD index_type = 3;       // u8: 0
constexpr DWORD entries_in_use = 4;   // u32: 1
constexpr DWORD chunk_id = 8;
constexpr DWORD reserved = 12;  // 3 x u32
constexpr DWORD entry = 24;     // offset u64, size u32, duration u32

constexpr WORD longs_per_entry_value = 4;
constexpr BYTE index_type_value = 0;  // AVI_INDEX_OF_INDEXES
}  // namespace super_index

// "ix00"/"ix01" standard index (index of chunks).
namespace std_index {
constexpr DWORD longs_per_entry = 0;  // u16: 2
constexpr DWORD index_sub_type = 2;   // u8: 0
constexpr DWORD index_type = 3;       // u8: 1
constexpr DWORD entries_in_use = 4;
constexpr DWORD chunk_id = 8;
constexpr DWORD base_offset = 12;  // u64: 0
constexpr DWORD reserved = 20;
constexpr DWORD entries = 24;  // n x {offset u32, size u32}

constexpr WORD longs_per_entry_value = 2;
constexpr BYTE index_type_value = 1;  // AVI_INDEX_OF_CHUNKS
constexpr DWORD non_key_frame_flag = 0x80000000;
}  // namespace std_index

// ---- Fields rewritten when the file is finished (absolute offsets) ----------

constexpr DWORD pos_avih_micro_sec_per_frame = avih_data + avih::micro_sec_per_frame;             // 32
constexpr DWORD pos_avih_total_frames = avih_data + avih::total_frames;                           // 48
constexpr DWORD pos_avih_suggested_buffer = avih_data + avih::suggested_buffer_size;              // 60
constexpr DWORD pos_video_strh_scale = video_strh_data + strh::scale;                             // 128
constexpr DWORD pos_video_strh_length = video_strh_data + strh::length;                           // 140
constexpr DWORD pos_video_strh_suggested_buffer = video_strh_data + strh::suggested_buffer_size;  // 144
constexpr DWORD pos_video_super_index_entry = video_indx_data + super_index::entry;               // 248
constexpr DWORD pos_audio_strh_length = audio_strh_data + strh::length;                           // 364
constexpr DWORD pos_audio_super_index_entry = audio_indx_data + super_index::entry;               // 468

// The whole size of a standard index chunk of n entries, header included:
// what the super index entry records.
constexpr DWORD std_index_chunk_size(DWORD entries) {
  return chunk_header_size + std_index_header_size + index_entry_size * entries;
}

// Frame duration used when no frame rate was fixed and the audio cannot
// tell it (80 ms, in 100-ns units).
constexpr uint64_t default_frame_duration = 800000;

// The connection formats the header is filled from.
constexpr DWORD video_info_bmih_offset = 48;   // FORMAT_VideoInfo
constexpr DWORD video_info2_bmih_offset = 72;  // FORMAT_VideoInfo2
constexpr DWORD wave_avg_bytes_per_sec_offset = 8;
constexpr DWORD mpeg_head_bitrate_offset = 20;

static_assert(video_strl_size ==
              4 + (8 + strh_size) + (8 + video_strf_size) + (8 + super_index_size) + (8 + junk_size));
static_assert(audio_strl_size == 4 + (8 + strh_size) + (8 + audio_strf_size) + (8 + super_index_size));
static_assert(hdrl_size_video_only == 4 + (8 + avih_size) + (8 + video_strl_size));
static_assert(hdrl_size_with_audio == hdrl_size_video_only + 8 + audio_strl_size);
static_assert(movi_offset_video_only == hdrl_offset + 8 + hdrl_size_video_only);
static_assert(movi_offset_with_audio == hdrl_offset + 8 + hdrl_size_with_audio);
static_assert(sizeof(writer_text) <= junk_size);

}  // namespace avi_layout
