#pragma once

// C_audio_convert: any uncompressed audio (16/24/32-bit integer PCM or
// 32-bit float, any channel count and rate) to 16-bit PCM at the rate fixed
// at construction, with one or two channels and a volume gain.
//
// Threads.  Type checks and negotiation run on the graph-building thread
// under the state lock; Transform runs on the upstream streaming thread
// under the base class's receive lock.  SetVolumeBoost and SetPreviewVolume
// come from the user-interface thread at any time, without a lock: they are
// relaxed stores of the factor and the gain, and Transform reads the gain
// afresh for every sample it scales.

#include "filters/pcm_convert.h"
#include "platform/dshow/relaxed.h"
#include "platform/dshow/transform.h"

inline constexpr GUID CLSID_audio_convert = guid_from_string("0239B5D5-34E1-4406-843A-EFDCE7899531");
inline constexpr const char* AUDIO_CONVERT_OBJECT_NAME = "Audio convert";

class C_audio_convert : public CTransformFilter {
 public:
  // output_rate in Hz; mono: always one channel out; channel_choice: how
  // mono is made from several channels (0 mix, 1 left, 2 right; anything
  // else mixes).  The creator takes the first reference.
  C_audio_convert(DWORD output_rate, bool mono, int channel_choice);

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;

  // Volume in percent (the user interface keeps it within 100..2000).
  virtual void SetVolumeBoost(DWORD percent);
  // Preview volume level 0..64; 64 is full level.
  virtual void SetPreviewVolume(DWORD level);

  // For the tests and the diagnostics: the gain in 1/256.
  [[nodiscard]] DWORD gain() const { return gain_.load(std::memory_order_relaxed); }

 private:
  // The output buffer holds five seconds of input-format audio, or what five
  // seconds of input convert to when that is more (upsampling).
  [[nodiscard]] LONG buffer_size() const;

  // Construction settings.
  const DWORD output_rate_;
  const bool mono_;
  const int channel_choice_;

  // User-interface stores; see the top of this file.
  relaxed<DWORD> volume_boost_{100};
  relaxed<DWORD> preview_volume_{64};
  std::atomic<DWORD> gain_{AUDIO_UNITY_GAIN};

  // Derived at input connection (state lock); read while streaming.
  WAVEFORMATEX input_format_{};
  bool is_float_ = false;
  C_pcm_converter converter_;  // used under the receive lock
};
