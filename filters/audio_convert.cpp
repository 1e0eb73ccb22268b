/*
 * Converts PCM or float audio to 16-bit PCM at a chosen rate inside a DirectShow transform filter.
 * Connecting the input configures the converter, and the offered output type and buffer size are
 * derived from that, so the input pin has to be connected before either is asked for. While
 * streaming, Transform runs each sample through the converter with the current gain, which the
 * volume setters can replace at any moment through an atomic.
 */
#include "filters/audio_convert.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether the type is audio this filter converts; fills the format and the
// float flag when it is.
bool read_input_format(const CMediaType* mt, WAVEFORMATEX* format, bool* is_float, DWORD* channel_mask = nullptr) {
  // The format and float outputs are written only on success and may be null, which lets the type
  // checks reuse this as a plain test. The channel mask is written only for an extensible format,
  // so the caller has to preset it.
  if (mt == nullptr || *mt->Type() != MEDIATYPE_Audio) return false;
  if (*mt->Subtype() != MEDIASUBTYPE_PCM && *mt->Subtype() != MEDIASUBTYPE_IEEE_FLOAT) return false;
  // The length is checked before the copy below, which reads a whole WAVEFORMATEX from the block.
  if (*mt->FormatType() != FORMAT_WaveFormatEx || mt->Format() == nullptr || mt->FormatLength() < sizeof(WAVEFORMATEX))
    return false;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mt->Format(), sizeof wfx);
  if (wfx.wFormatTag != WAVE_FORMAT_PCM && wfx.wFormatTag != WAVE_FORMAT_IEEE_FLOAT &&
      wfx.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
    return false;
  if (wfx.wBitsPerSample != 16 && wfx.wBitsPerSample != 24 && wfx.wBitsPerSample != 32) return false;
  // A format without channels has no frames to convert.
  if (wfx.nChannels == 0) return false;
  bool flt = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  // The extensible tag does not say whether samples are integer or float; SubFormat does, and it
  // lies beyond the basic structure, hence the second length check.
  if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (mt->FormatLength() < sizeof(WAVEFORMATEXTENSIBLE)) return false;
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, mt->Format(), sizeof ext);
    flt = ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (channel_mask != nullptr) *channel_mask = ext.dwChannelMask;
  }
  // Floats are 32-bit; any other width would be misread.
  if (flt && wfx.wBitsPerSample != 32) return false;
  if (format != nullptr) *format = wfx;
  if (is_float != nullptr) *is_float = flt;
  return true;
}

}  // namespace

// The settings are only stored here; the converter receives them in SetMediaType, once the input
// format is known.
C_audio_convert::C_audio_convert(DWORD output_rate, bool mono, int channel_choice)
    : CTransformFilter(AUDIO_CONVERT_OBJECT_NAME, nullptr, CLSID_audio_convert),
      output_rate_(output_rate),
      mono_(mono),
      channel_choice_(channel_choice) {}

// Boost and preview level are remembered separately, so changing one recomputes the gain with the
// last value of the other. The streaming side needs only the combined result, which is published
// in a single store.
void C_audio_convert::SetVolumeBoost(DWORD percent) {
  volume_boost_ = percent;
  gain_.store(audio_gain(percent, preview_volume_), std::memory_order_relaxed);
}

void C_audio_convert::SetPreviewVolume(DWORD level) {
  preview_volume_ = level;
  gain_.store(audio_gain(volume_boost_, level), std::memory_order_relaxed);
}

HRESULT C_audio_convert::CheckInputType(const CMediaType* mtIn) {
  return read_input_format(mtIn, nullptr, nullptr) ? S_OK : E_INVALIDARG;
}

HRESULT C_audio_convert::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (!read_input_format(mtIn, nullptr, nullptr) || !read_input_format(mtOut, nullptr, nullptr)) return E_FAIL;
  return S_OK;
}

LONG C_audio_convert::buffer_size() const {
  // The buffer holds the larger of five seconds of input and what the converter may produce from
  // them. For 44100 Hz 16-bit stereo the first is 176400 * 5 = 882000 bytes. The cap is the
  // largest LONG, so the cast cannot turn negative.
  const std::size_t five_seconds = std::size_t(input_format_.nAvgBytesPerSec) * 5;
  const std::size_t converted = converter_.max_output_bytes(five_seconds);
  return LONG(std::min<std::size_t>(std::max(five_seconds, converted), 0x7FFFFFFF));
}

HRESULT C_audio_convert::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) {
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  return request_buffers(pAllocator, pprop, 1, buffer_size());
}

HRESULT C_audio_convert::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  // Position 0 is the only type offered.
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (pMediaType == nullptr) return E_POINTER;
  // The channel count comes from the converter and is therefore valid only after SetMediaType has
  // configured it for the input. Two channels at 22050 Hz give a block of 4 bytes and 88200 bytes
  // per second.
  const WORD channels = converter_.output_channels();
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = output_rate_;
  wfx.nAvgBytesPerSec = DWORD(channels) * 2 * output_rate_;
  wfx.nBlockAlign = WORD(channels * 2);
  wfx.wBitsPerSample = 16;
  wfx.cbSize = 0;
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Audio);
  pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
  pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
  if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx)) return E_OUTOFMEMORY;
  pMediaType->SetSampleSize(wfx.nBlockAlign);
  pMediaType->SetTemporalCompression(FALSE);
  return S_OK;
}

HRESULT C_audio_convert::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
  // Only the input type configures the converter; an output type goes straight to the base class.
  if (direction == PINDIR_INPUT) {
    WAVEFORMATEX wfx;
    bool flt = false;
    // Stays 0 for formats that carry no channel mask.
    DWORD mask = 0;
    if (!read_input_format(pmt, &wfx, &flt, &mask)) return E_INVALIDARG;
    input_format_ = wfx;
    is_float_ = flt;
    // Connection happens while stopped, so no sample is being converted.
    converter_.configure({wfx.nChannels, wfx.nSamplesPerSec, wfx.wBitsPerSample, flt, mask}, output_rate_, mono_,
                         channel_choice_);
  }
  return CTransformFilter::SetMediaType(direction, pmt);
}

HRESULT C_audio_convert::StartStreaming() {
  converter_.start();
  return CTransformFilter::StartStreaming();
}

HRESULT C_audio_convert::StopStreaming() {
  converter_.release_scratch();
  return CTransformFilter::StopStreaming();
}

HRESULT C_audio_convert::Transform(IMediaSample* pIn, IMediaSample* pOut) {
  if (pIn == nullptr || pOut == nullptr) return E_POINTER;
  BYTE* in = nullptr;
  BYTE* out = nullptr;
  HRESULT hr = pIn->GetPointer(&in);
  if (FAILED(hr)) return hr;
  hr = pOut->GetPointer(&out);
  if (FAILED(hr)) return hr;
  // Negative lengths are raised to 0 before the conversion to size_t, where they would become huge
  // counts.
  const LONG in_length = std::max<LONG>(pIn->GetActualDataLength(), 0);
  const LONG capacity = std::max<LONG>(pOut->GetSize(), 0);
  const std::size_t written = converter_.convert(in, std::size_t(in_length), out, std::size_t(capacity), gain_);
  // Resampling and channel changes make the output length differ from the input's, so the next
  // filter must be told how many bytes are valid.
  pOut->SetActualDataLength(LONG(written));

  REFERENCE_TIME start = 0, stop = 0;
  // S_OK means that both start and stop are set; other results copy no times here.
  if (pIn->GetTime(&start, &stop) == S_OK) pOut->SetTime(&start, &stop);
  LONGLONG media_start = 0, media_stop = 0;
  if (pIn->GetMediaTime(&media_start, &media_stop) == S_OK) pOut->SetMediaTime(&media_start, &media_stop);
  pOut->SetSyncPoint(TRUE);
  pOut->SetDiscontinuity(TRUE);
  // S_OK means preroll and S_FALSE means not, so a SUCCEEDED test could not tell them apart.
  hr = pIn->IsPreroll();
  if (hr == S_OK)
    pOut->SetPreroll(TRUE);
  else if (hr == S_FALSE)
    pOut->SetPreroll(FALSE);
  else
    return E_UNEXPECTED;
  return S_OK;
}
