// Media samples and the memory allocator.
#pragma once

#include <condition_variable>
#include <vector>

#include "platform/dshow/combase.h"
#include "platform/dshow/sync.h"

class CBaseAllocator;

// A buffer of an allocator with its times and flags.  When its count drops
// to 0 it returns to its allocator, its flags, times and attached type reset.
class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCTSTR name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // May be called by the allocator only: points the sample at its memory.
  HRESULT SetPointer(BYTE* buffer, LONG length);

  HRESULT GetPointer(BYTE** ppBuffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL bIsSyncPoint) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL bIsPreroll) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL bDiscontinuity) override;
  HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

  // All properties at once (what IMediaSample2::GetProperties gives).
  void get_properties(AM_SAMPLE2_PROPERTIES* props);

  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_TimeDiscontinuity = 0x40,
    Sample_StopValid = 0x100,
    Sample_ValidFlags = 0x1FF,
  };

 protected:
  friend class CBaseAllocator;
  DWORD m_dwFlags = 0;
  DWORD m_dwTypeSpecificFlags = 0;
  BYTE* m_pBuffer;
  LONG m_lActual = 0;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  DWORD m_dwStreamId = AM_STREAM_MEDIA;
  std::atomic<LONG> m_cRef{0};
};

// The machinery of an allocator: properties, commit and decommit, a free
// list and waiting for a free sample.  Subclasses provide Alloc and Free.
// Every sample handed out holds a reference to the allocator, so an
// allocator lives as long as any of its samples is out.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // May override (CMemAllocator checks the alignment); the default stores the request.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  // Must not override: Commit calls Alloc when the properties changed.
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                    DWORD dwFlags) override;
  HRESULT ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  // Must override: creates m_lCount samples of m_lSize bytes into m_lFree.
  // The default checks the properties (VFW_E_SIZENOTSET).
  virtual HRESULT Alloc();
  // Must override: frees the samples and memory; called with all samples back.
  virtual void Free() = 0;

  CCritSec m_cs;  // guards everything below
  std::condition_variable_any m_free_cv;
  std::vector<CMediaSample*> m_lFree;  // the free list
  LONG m_lAllocated = 0;               // samples that exist
  LONG m_lCount = 0;                   // properties in use
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;  // properties changed since the last Alloc
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
};

// The standard allocator: one block of memory for all its samples.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr);
  ~CMemAllocator() override;
  // cbAlign must be a power of 2 (VFW_E_BADALIGN); negative counts or sizes
  // give E_INVALIDARG; zero ones are stored, and Commit then gives
  // VFW_E_SIZENOTSET.  pActual gets the properties granted, cbBuffer rounded
  // up so that prefix + buffer is a multiple of the alignment.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

  static CUnknown* CreateInstance(LPUNKNOWN owner, HRESULT* phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  BYTE* m_pBuffer = nullptr;
};

// What a DecideBufferSize does: asks `allocator` for `count` buffers of
// `size` bytes (alignment at least 1, the rest of `request` as the input pin
// gave it) and checks the grant.  The allocator's failure comes back
// unchanged; a grant of fewer or smaller buffers gives `short_grant`.
[[nodiscard]] HRESULT request_buffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, LONG count, LONG size,
                                      HRESULT short_grant = E_FAIL);
