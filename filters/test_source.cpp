/*
 * Supplies a video pin that can agree on a format and connect but fails on its first buffer.
 * create_test_source builds the filter and then the pin, which attaches itself to it; a graph can
 * then ask the pin for its single media type.
 */
#include "filters/test_source.h"

#include <new>

C_test_source_pin::C_test_source_pin(HRESULT* phr, CSource* filter)
    : CSourceStream(TEST_SOURCE_PIN_OBJECT_NAME, phr, filter, TEST_SOURCE_PIN_NAME) {}

HRESULT C_test_source_pin::GetMediaType(CMediaType* pMediaType) {
  if (pMediaType == nullptr) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = TEST_SOURCE_WIDTH;
  vih.bmiHeader.biHeight = TEST_SOURCE_HEIGHT;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 24;
  vih.bmiHeader.biCompression = BI_RGB;
  // A row is 100 * 3 = 300 bytes, already a multiple of 4, so the picture takes 300 * 100 = 30000
  // bytes.
  vih.bmiHeader.biSizeImage = DIBSIZE(vih.bmiHeader);
  pMediaType->InitMediaType();
  pMediaType->SetType(&MEDIATYPE_Video);
  pMediaType->SetSubtype(&MEDIASUBTYPE_RGB24);
  pMediaType->SetFormatType(&FORMAT_VideoInfo);
  if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih)) return E_OUTOFMEMORY;
  pMediaType->SetTemporalCompression(FALSE);
  pMediaType->SetSampleSize(vih.bmiHeader.biSizeImage);
  return S_OK;
}

HRESULT C_test_source_pin::DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) { return S_OK; }

HRESULT C_test_source_pin::FillBuffer(IMediaSample*) { return E_FAIL; }

C_test_source::C_test_source(HRESULT* phr) : CSource(TEST_SOURCE_FILTER_NAME, nullptr, CLSID_test_source, phr) {}

C_test_source* create_test_source() {
  HRESULT hr = S_OK;
  auto* filter = new (std::nothrow) C_test_source(&hr);
  if (filter == nullptr) return nullptr;
  // The pin registers itself with the filter, which deletes it.
  auto* pin = new (std::nothrow) C_test_source_pin(&hr, filter);
  // Both constructors report through the same hr, so this one test covers either failing. Deleting
  // the filter also frees a pin that was made.
  if (pin == nullptr || FAILED(hr)) {
    delete filter;
    return nullptr;
  }
  return filter;
}
