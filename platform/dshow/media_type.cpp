/*
 * Copies, compares and frees media types whose format block is separate task memory. CMediaType is
 * an owner built on the free functions: its copying constructors and Set go through CopyMediaType,
 * its destructor through FreeMediaType, and the format methods swap the block in place. pbFormat
 * and cbFormat are changed together here, so a null block goes with length 0. CopyMediaType and
 * InitMediaType overwrite pointers without freeing them, so whatever a type owns has to be freed
 * first.
 */
#include "platform/dshow/media_type.h"

#include <cstring>

#include "platform/com/uuids.h"

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// Copies all fields shallowly, then gives dest its own share of the two pointers: a new format
// block and an extra reference on pUnk.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* source) {
  if (!dest || !source) return E_POINTER;
  if (dest == source) return S_OK;
  *dest = *source;
  if (source->cbFormat != 0 && source->pbFormat) {
    dest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!dest->pbFormat) {
      dest->cbFormat = 0;
      // The shallow copy brought in the source's pUnk without a reference; left here, a later
      // FreeMediaType would release one that dest never held.
      dest->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dest->pbFormat, source->pbFormat, source->cbFormat);
  } else {
    dest->pbFormat = nullptr;
    dest->cbFormat = 0;
  }
  if (dest->pUnk) dest->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  // Without a source the result is all zero, so it lacks the fixed 1-byte samples that
  // InitMediaType sets.
  if (!source) {
    std::memset(pmt, 0, sizeof *pmt);
    return pmt;
  }
  if (FAILED(CopyMediaType(pmt, source))) {
    // Freeing the structure is enough: a failed copy leaves no format block or pUnk behind.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

HRESULT CreateAudioMediaType(const WAVEFORMATEX* pwfx, AM_MEDIA_TYPE* pmt, BOOL bSetFormat) {
  if (!pwfx || !pmt) return E_POINTER;
  std::memset(pmt, 0, sizeof *pmt);
  pmt->majortype = MEDIATYPE_Audio;
  // SubFormat lies in the 22 bytes WAVEFORMATEXTENSIBLE adds, so it is read only when cbSize
  // covers them.
  if (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && pwfx->cbSize >= 22)
    pmt->subtype = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pwfx)->SubFormat;
  else
    pmt->subtype = fourcc_subtype(pwfx->wFormatTag);
  pmt->formattype = FORMAT_WaveFormatEx;
  pmt->bFixedSizeSamples = TRUE;
  pmt->bTemporalCompression = FALSE;
  pmt->lSampleSize = pwfx->nBlockAlign;
  if (bSetFormat) {
    // cbSize carries no meaning for PCM and is ignored: PCM takes 18 bytes, while another format
    // with cbSize 32 takes 18 + 32 = 50.
    ULONG size = sizeof(WAVEFORMATEX) + (pwfx->wFormatTag == WAVE_FORMAT_PCM ? 0 : pwfx->cbSize);
    pmt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (!pmt->pbFormat) return E_OUTOFMEMORY;
    std::memcpy(pmt->pbFormat, pwfx, size);
    // The copied block holds no extra bytes, so its own cbSize has to say 0.
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM) reinterpret_cast<WAVEFORMATEX*>(pmt->pbFormat)->cbSize = 0;
    pmt->cbFormat = size;
  }
  return S_OK;
}

// ---- CMediaType ----------------------------------------------------------------

CMediaType::CMediaType() : AM_MEDIA_TYPE() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) : AM_MEDIA_TYPE() {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& type, HRESULT* phr) : AM_MEDIA_TYPE() {
  HRESULT hr = CopyMediaType(this, &type);
  // A failed copy still leaves the source's GUIDs in place; this returns the object to the
  // defaults, for which IsValid is FALSE.
  if (FAILED(hr)) InitMediaType();
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& type, HRESULT* phr) : AM_MEDIA_TYPE() {
  HRESULT hr = CopyMediaType(this, &type);
  if (FAILED(hr)) InitMediaType();
  if (phr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& type) {
  Set(type);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& type) {
  Set(type);
  return *this;
}

// Sample size and the fixed-size and compression flags take no part in the comparison.
BOOL CMediaType::operator==(const CMediaType& t) const {
  return majortype == t.majortype && subtype == t.subtype && formattype == t.formattype && cbFormat == t.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, t.pbFormat, cbFormat) == 0);
}

BOOL CMediaType::operator!=(const CMediaType& t) const { return !(*this == t); }

HRESULT CMediaType::Set(const CMediaType& type) { return Set(static_cast<const AM_MEDIA_TYPE&>(type)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& type) {
  // Without this test, setting a type to itself would free the block before it could be copied.
  if (&type == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &type);
  if (FAILED(hr)) {
    InitMediaType();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

BOOL CMediaType::IsValid() const { return majortype != GUID_NULL; }

ULONG CMediaType::GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

// lSampleSize keeps its old value; GetSampleSize answers 0 because it looks at the flag first.
void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

// format must not point into this type's own block, which AllocFormatBuffer zeroes or frees before
// the copy.
BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return TRUE;
  }
  BYTE* block = AllocFormatBuffer(length);
  if (!block) return FALSE;
  std::memcpy(block, format, length);
  return TRUE;
}

// The bool only selects this overload and is not read. A null format leaves the type without a
// block, whatever the length.
void CMediaType::SetFormat(BYTE* format, ULONG length, bool) {
  ResetFormatBuffer();
  pbFormat = format;
  cbFormat = format ? length : 0;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (cbFormat == length && pbFormat) {
    std::memset(pbFormat, 0, length);
    return pbFormat;
  }
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  // The old block goes only once the new one exists, so a failed allocation leaves the type
  // unchanged.
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  // Growing from 18 to 40 bytes keeps the 18 and leaves 22 zeros; shrinking from 40 to 18 keeps
  // the first 18.
  if (pbFormat && cbFormat) std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

void CMediaType::InitMediaType() {
  std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
  bFixedSizeSamples = TRUE;
  lSampleSize = 1;
}

BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return FALSE;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return FALSE;
  // The format block counts only when the partial type names a format type. It must then match in
  // length too: a partial type with an empty block does not match one with 18 bytes.
  if (partial->formattype != GUID_NULL) {
    if (formattype != partial->formattype) return FALSE;
    if (cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat != 0 && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || formattype == GUID_NULL ? TRUE : FALSE;
}
