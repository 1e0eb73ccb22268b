// Audio and video format blocks with Windows' byte layout.  Files copy these
// bytes (the AVI writer's stream formats), so every size is checked.
#pragma once

#include <cstddef>

#include "platform/com/guid.h"
#include "platform/win/types.h"

using REFERENCE_TIME = LONGLONG;  // 100-nanosecond units

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
inline constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
// With this tag the real format is named by the SubFormat GUID of WAVEFORMATEXTENSIBLE, so the tag
// alone does not tell PCM from float.
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// MPEG1WAVEFORMAT field values
inline constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
inline constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
inline constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
inline constexpr WORD ACM_MPEG_STEREO = 0x0001;
inline constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
inline constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
inline constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;
// MPEGLAYER3WAVEFORMAT field values
inline constexpr WORD MPEGLAYER3_ID_MPEG = 1;
inline constexpr DWORD MPEGLAYER3_FLAG_PADDING_ISO = 0;
inline constexpr DWORD MPEGLAYER3_FLAG_PADDING_ON = 1;
inline constexpr DWORD MPEGLAYER3_FLAG_PADDING_OFF = 2;

#pragma pack(push, 1)
// Packing to one byte keeps this struct at 18 bytes; natural alignment would pad it to 20 and move
// every field that follows it in the extended structs below.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of format-specific data that follow
};
// The part after Format is 22 bytes (40 - 18), which is the value cbSize carries for this block.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  // One 16-bit slot with three readings: valid bits for PCM-style samples, samples per block for
  // compressed formats.
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
struct MPEG1WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD fwHeadLayer;
  DWORD dwHeadBitrate;  // bits per second
  WORD fwHeadMode;
  WORD fwHeadModeExt;
  WORD wHeadEmphasis;
  WORD fwHeadFlags;
  DWORD dwPTSLow;
  DWORD dwPTSHigh;
};
// The fields after wfx take 12 bytes (30 - 18).
struct MPEGLAYER3WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD wID;
  DWORD fdwFlags;
  WORD nBlockSize;
  WORD nFramesPerBlock;
  WORD nCodecDelay;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
using LPWAVEFORMATEX = WAVEFORMATEX*;
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
static_assert(offsetof(MPEG1WAVEFORMAT, dwHeadBitrate) == 20);
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_RLE8 = 1;
inline constexpr DWORD BI_RLE4 = 2;
inline constexpr DWORD BI_BITFIELDS = 3;

// It needs no packing: every field already falls on its natural boundary.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // A negative height means top-down rows, so take the magnitude before using it as a row count.
  LONG biHeight;  // positive: bottom-up rows
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
using PBITMAPINFOHEADER = BITMAPINFOHEADER*;
using LPBITMAPINFOHEADER = BITMAPINFOHEADER*;

struct RGBQUAD {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // The first entry of a colour table whose real length varies; sizeof(BITMAPINFO) counts just one
  // entry.
  RGBQUAD bmiColors[1];
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // Rounded to whole 100-ns units, for example 333667 at 30000/1001 fps, so the exact rate cannot
  // be recovered from it.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

// dwInterlaceFlags and dwControlFlags values
inline constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
inline constexpr DWORD AMCONTROL_USED = 0x00000001;
inline constexpr DWORD AMCONTROL_PAD_TO_4x3 = 0x00000002;
inline constexpr DWORD AMCONTROL_PAD_TO_16x9 = 0x00000004;
// With this flag, bits 8-31 of dwControlFlags describe the colours (the
// extended format fields): chroma siting in bits 8-11, nominal range in
// 12-14, transfer matrix in 15-17.
inline constexpr DWORD AMCONTROL_COLORINFO_PRESENT = 0x00000080;
inline constexpr DWORD COLORINFO_CHROMA_SHIFT = 8;
inline constexpr DWORD COLORINFO_CHROMA_ALIGNED_PLANES = 0x1;  // chroma centred between two rows
inline constexpr DWORD COLORINFO_CHROMA_COSITED_ACROSS = 0x4;  // chroma on the even columns
inline constexpr DWORD COLORINFO_RANGE_SHIFT = 12;
inline constexpr DWORD COLORINFO_RANGE_FULL = 1;     // 0-255
inline constexpr DWORD COLORINFO_RANGE_LIMITED = 2;  // 16-235
inline constexpr DWORD COLORINFO_MATRIX_SHIFT = 15;
inline constexpr DWORD COLORINFO_MATRIX_BT709 = 1;
inline constexpr DWORD COLORINFO_MATRIX_BT601 = 2;

// The fields inserted after AvgTimePerFrame push bmiHeader from offset 48 to 72, so code must know
// which of the two video blocks it holds before reading the bitmap header.
struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == 56);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);

// Bytes per row of a DIB: rounded up to whole 32-bit words.
constexpr DWORD WIDTHBYTES(DWORD bits) { return ((bits + 31) & ~31u) / 8; }
// A 101-pixel row at 24 bits has 2424 bits, which round up to 2432, giving 304 bytes instead of
// 303. The width must not be negative, as the cast would turn it into a huge count.
constexpr DWORD DIBWIDTHBYTES(const BITMAPINFOHEADER& bi) {
  return WIDTHBYTES(static_cast<DWORD>(bi.biWidth) * bi.biBitCount);
}
// The image size of an uncompressed DIB; the height counts without its sign.
constexpr DWORD DIBSIZE(const BITMAPINFOHEADER& bi) {
  // With 304-byte rows, heights of 50 and -50 both give 15200. The product is 32-bit, and
  // biSizeImage and any colour table are left out.
  return DIBWIDTHBYTES(bi) * static_cast<DWORD>(bi.biHeight < 0 ? -bi.biHeight : bi.biHeight);
}
// Valid for a non-null VIDEOINFOHEADER block only; in a VIDEOINFOHEADER2 the same offset holds
// dwInterlaceFlags.
inline BITMAPINFOHEADER* HEADER(void* video_info) { return &static_cast<VIDEOINFOHEADER*>(video_info)->bmiHeader; }
