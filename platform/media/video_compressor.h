// The installed video compressors: "XviD encoder" (libxvidcore, 'XVID'),
// "FFmpeg MPEG-4 encoder" (libavcodec mpeg4, 'DX50') and "FFmpeg Motion
// JPEG encoder" (libavcodec mjpeg, 'MJPG'), each a transform filter from
// bottom-up RGB24 at the size its input negotiates to one compressed frame
// per input frame, with the input's times and the sync point on key frames.
// No B-frames: the handheld players decode simple profile only.
//
// The input type sets the target: dwBitRate of its VIDEOINFOHEADER (0: the
// settings' fixed quantizer) and the frame rate of its AvgTimePerFrame.
// The compressor's own settings (media::compressor_settings) travel as
// opaque bytes through IAMVfwCompressDialogs GetState / SetState and take
// effect when streaming starts.  Config and About call the dialog function
// the user interface installs (set_compressor_dialog).
//
// Locks: the transform filter's locks; the settings under settings_mutex_
// (the user-interface thread sets them, the streaming thread reads them at
// StartStreaming).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dshow/streams.h"
#include "platform/media/video_encoder.h"

namespace media {

enum class compressor_kind { xvid, ffmpeg_mpeg4, ffmpeg_mjpeg };

struct compressor_info {
  compressor_kind kind;
  const char16_t* friendly_name;
  CLSID clsid;
  DWORD fourcc;
};
// The three, in the order the device enumerator lists them.
const compressor_info* compressor_table(size_t* count);
const compressor_info& compressor_of(compressor_kind kind);
// The video subtype of a FOURCC: {fourcc-0000-0010-8000-00AA00389B71}.
GUID fourcc_subtype(DWORD fourcc);

// The dialogs of IAMVfwCompressDialogs: owner window, the compressor's
// friendly name, about (true) or configuration (false), and its settings to
// edit (configuration).  The user interface installs one; without one,
// Config and About show nothing and answer S_FALSE.
using compressor_dialog = std::function<HRESULT(HWND owner, const std::u16string& name, bool about,
                                                compressor_settings& settings)>;
// Installs the dialog function (empty removes it); returns the previous one.  Thread-safe.
compressor_dialog set_compressor_dialog(compressor_dialog dialog);

class video_compressor;

// The output pin answers IAMVideoCompression.
class video_compressor_output_pin final : public CTransformOutputPin, public IAMVideoCompression {
 public:
  video_compressor_output_pin(video_compressor* filter, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT put_KeyFrameRate(LONG KeyFrameRate) override;
  HRESULT get_KeyFrameRate(LONG* pKeyFrameRate) override;
  HRESULT put_PFramesPerKeyFrame(LONG PFramesPerKeyFrame) override;
  HRESULT get_PFramesPerKeyFrame(LONG* pPFramesPerKeyFrame) override;
  HRESULT put_Quality(double Quality) override;
  HRESULT get_Quality(double* pQuality) override;
  HRESULT put_WindowSize(DWORDLONG WindowSize) override;
  HRESULT get_WindowSize(DWORDLONG* pWindowSize) override;
  // Capabilities: CompressionCaps_CanQuality | CanCrunch | CanKeyFrame.
  HRESULT GetInfo(LPWSTR pszVersion, int* pcbVersion, LPWSTR pszDescription, int* pcbDescription,
                  LONG* pDefaultKeyFrameRate, LONG* pDefaultPFramesPerKey, double* pDefaultQuality,
                  LONG* pCapabilities) override;
  HRESULT OverrideKeyFrame(LONG FrameNumber) override;
  HRESULT OverrideFrameSize(LONG FrameNumber, LONG Size) override;

 private:
  video_compressor* compressor_;
};

class video_compressor final : public CTransformFilter, public IAMVfwCompressDialogs {
 public:
  video_compressor(compressor_kind kind, HRESULT* phr);
  ~video_compressor() override;
  // A new compressor filter, one reference in *filter (the device factory).
  static HRESULT create(compressor_kind kind, IBaseFilter** filter);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  CBasePin* GetPin(int n) override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;

  // IAMVfwCompressDialogs
  HRESULT ShowDialog(int iDialog, HWND hwnd) override;
  HRESULT GetState(LPVOID pState, int* pcbState) override;
  HRESULT SetState(LPVOID pState, int cbState) override;
  HRESULT SendDriverMessage(int uMsg, LONG dw1, LONG dw2) override;

  compressor_settings settings() const;
  void set_settings(const compressor_settings& settings);
  const compressor_info& info() const { return info_; }

 private:
  struct input_picture {
    int width = 0, height = 0, stride = 0;
    REFERENCE_TIME frame_time = 0;
    DWORD bitrate = 0;
  };
  static bool parse_input(const CMediaType& type, input_picture& picture);

  const compressor_info& info_;
  mutable std::mutex settings_mutex_;
  compressor_settings settings_;
  // Streaming (under m_csReceive).
  std::unique_ptr<video_encoder> encoder_;
  input_picture picture_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> scratch_;
};

}  // namespace media
