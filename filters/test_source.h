#pragma once

// C_test_source: a video source that never delivers a sample.  Codec
// selection connects its one RGB24 output pin to each installed compressor
// in a throw-away graph to learn which compressors take plain RGB video and
// what they then offer.  It is never meant to run; if it is run, its stream
// ends at once with an error.

#include "platform/dshow/source.h"

inline constexpr GUID CLSID_test_source = guid_from_string("BAFE08D1-530C-4850-9B98-DA0567358589");
inline constexpr const char* TEST_SOURCE_FILTER_NAME = "Test encoder";
inline constexpr const char* TEST_SOURCE_PIN_OBJECT_NAME = "output pin";
inline constexpr const WCHAR* TEST_SOURCE_PIN_NAME = u"XForm Out";

// The picture the pin offers: 100 x 100 RGB24, bottom-up.
inline constexpr LONG TEST_SOURCE_WIDTH = 100;
inline constexpr LONG TEST_SOURCE_HEIGHT = 100;
inline constexpr DWORD TEST_SOURCE_IMAGE_SIZE = 30000;

class C_test_source_pin : public CSourceStream {
 public:
  C_test_source_pin(HRESULT* phr, CSource* filter);

  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) override;

 protected:
  HRESULT GetMediaType(CMediaType* pMediaType) override;
  using CSourceStream::GetMediaType;
  HRESULT FillBuffer(IMediaSample* pSample) override;
};

class C_test_source : public CSource {
 public:
  explicit C_test_source(HRESULT* phr);
};

// Makes the filter with its pin; null when memory runs out or the pin could
// not be made.  The filter has no reference yet: the caller takes the first.
[[nodiscard]] C_test_source* create_test_source();
