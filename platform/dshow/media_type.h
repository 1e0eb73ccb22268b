// AM_MEDIA_TYPE and CMediaType.  Format blocks (pbFormat) are always task
// memory (CoTaskMemAlloc), so a type can be handed from one object to another.
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/formats.h"

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;  // unused; always null here, released if set
  ULONG cbFormat;
  BYTE* pbFormat;
};

// ---- Free functions with DirectShow's documented behaviour ------------------
// Frees the format block and releases pUnk; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType and then CoTaskMemFree of the structure (enumerated types).  Null is ignored.
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Deep copy into dest (which must not own a format block); E_OUTOFMEMORY on failure.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* source);
// A CoTaskMemAlloc'ed deep copy, or null.  Freed by DeleteMediaType.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);
// Audio type from a WAVEFORMATEX: the subtype from the format tag, fixed-size
// samples of nBlockAlign bytes, 18 + cbSize bytes of format (bSetFormat).
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pwfx, AM_MEDIA_TYPE* pmt, BOOL bSetFormat);

// A media type that owns its format block.  It adds no data members to
// AM_MEDIA_TYPE, so a `const AM_MEDIA_TYPE*` handed in by a pin may be read as
// a `const CMediaType*` (the base classes do so).
class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& type, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& type, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& type);
  CMediaType& operator=(const AM_MEDIA_TYPE& type);
  // Equal major type, subtype and format type, and identical format bytes.
  BOOL operator==(const CMediaType& type) const;
  BOOL operator!=(const CMediaType& type) const;

  HRESULT Set(const CMediaType& type);
  HRESULT Set(const AM_MEDIA_TYPE& type);
  BOOL IsValid() const;  // the major type is not GUID_NULL

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* type) { majortype = *type; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* type) { subtype = *type; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* type) { formattype = *type; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const;  // 0 for variable-size samples
  // Fixed-size samples of sz bytes (0 means variable size).
  void SetSampleSize(ULONG sz);
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Copies length bytes into a new format block; FALSE when memory runs out.
  BOOL SetFormat(const BYTE* format, ULONG length);
  // Takes over a CoTaskMemAlloc'ed block.
  void SetFormat(BYTE* format, ULONG length, bool adopt);
  // A zero-filled block of length bytes replacing the old one; null when
  // memory runs out.
  BYTE* AllocFormatBuffer(ULONG length);
  // Grows or shrinks the block keeping its leading bytes; null on failure.
  BYTE* ReallocFormatBuffer(ULONG length);
  // Frees the format block (the format type stays).
  void ResetFormatBuffer();
  // Everything zero except fixed-size samples of 1 byte (DirectShow's defaults).
  void InitMediaType();

  // TRUE when every field this type sets (non-null GUIDs, a format block)
  // equals the other's; the partial type's GUID_NULL fields match anything.
  BOOL MatchesPartial(const CMediaType* partial) const;
  // Major type or format type left GUID_NULL (a pattern, not a full type).
  BOOL IsPartiallySpecified() const;
};
static_assert(sizeof(CMediaType) == sizeof(AM_MEDIA_TYPE));

inline const CMediaType* as_media_type(const AM_MEDIA_TYPE* pmt) { return static_cast<const CMediaType*>(pmt); }
