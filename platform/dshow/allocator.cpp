/*
 * Hands out a fixed set of reusable buffers. SetProperties records sizes, Commit allocates the
 * samples, GetBuffer takes one from the free list or waits, and the sample's last Release puts it
 * back through ReleaseBuffer. CBaseAllocator runs this cycle under m_cs and leaves the memory to
 * Alloc and Free; CMemAllocator cuts the buffers from one block. The gap between m_lAllocated and
 * the length of m_lFree is the number of samples out, which governs when properties may change and
 * when a decommit finishes.
 */
#include "platform/dshow/allocator.h"

#include <cstdlib>
#include <cstring>

// ---- CMediaSample ----------------------------------------------------------------

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_pAllocator(allocator) {
  if (!allocator && phr) *phr = E_POINTER;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IUnknown) {
    *ppv = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CMediaSample::Release() {
  LONG left = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // Back to the allocator as a fresh buffer.
    if (m_dwFlags & Sample_TypeChanged) SetMediaType(nullptr);
    // With the flags gone the old times count as unset, so m_Start, m_End and the media times need
    // no clearing.
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    // This may end the allocator, which deletes this sample, or let another thread take it at
    // once. No member may be touched afterwards; the return value comes from a local.
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(left);
}

HRESULT CMediaSample::SetPointer(BYTE* buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = m_pBuffer;
  return S_OK;
}

LONG CMediaSample::GetSize() { return m_cbBuffer; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  *pTimeStart = m_Start;
  // Without a stop time the end is reported as one unit after the start, 500 giving 501, with a
  // success code that tells the caller it is made up.
  if (m_dwFlags & Sample_StopValid) {
    *pTimeEnd = m_End;
    return S_OK;
  }
  *pTimeEnd = m_Start + 1;
  return VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd) {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetSyncPoint(BOOL b) {
  if (b)
    m_dwFlags |= Sample_SyncPoint;
  else
    m_dwFlags &= ~Sample_SyncPoint;
  return S_OK;
}

HRESULT CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetPreroll(BOOL b) {
  if (b)
    m_dwFlags |= Sample_Preroll;
  else
    m_dwFlags &= ~Sample_Preroll;
  return S_OK;
}

LONG CMediaSample::GetActualDataLength() { return m_lActual; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (!pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (!m_pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  // The flag is set only while a type is held; Release relies on it to know whether there is one
  // to drop.
  m_dwFlags |= Sample_TypeChanged;
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetDiscontinuity(BOOL b) {
  if (b)
    m_dwFlags |= Sample_Discontinuity;
  else
    m_dwFlags &= ~Sample_Discontinuity;
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  if (!pTimeEnd) return E_POINTER;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

void CMediaSample::get_properties(AM_SAMPLE2_PROPERTIES* p) {
  p->cbData = sizeof *p;
  p->dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  // The sample flags share their values with AM_SAMPLE_* except media time.
  p->dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
  p->lActual = m_lActual;
  p->tStart = m_Start;
  p->tStop = m_End;
  p->dwStreamId = m_dwStreamId;
  // Lent, not copied as in GetMediaType: the pointer dies when the type is replaced or the
  // sample's last reference goes.
  p->pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
  p->pbBuffer = m_pBuffer;
  p->cbBuffer = m_cbBuffer;
}

// ---- CBaseAllocator --------------------------------------------------------------

CBaseAllocator::CBaseAllocator(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr) : CUnknown(name, owner, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Unequal while samples are out, for instance 4 allocated and 3 free.
  if (m_lAllocated != static_cast<LONG>(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
  *pActual = *pRequest;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  CAutoLock lock(&m_cs);
  pProps->cBuffers = m_lCount;
  pProps->cbBuffer = m_lSize;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return S_OK;
  // A decommit that still waits for samples is cancelled: the memory stays.
  m_bDecommitInProgress = FALSE;
  // Buffers kept from an earlier commit are reused unless SetProperties has succeeded since. On
  // failure m_bCommitted stays false, so GetBuffer goes on refusing.
  if (m_lAllocated == 0 || m_bChanged) {
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
  }
  m_bCommitted = TRUE;
  return S_OK;
}

HRESULT CBaseAllocator::Decommit() {
  bool free_now = false;
  {
    CAutoLock lock(&m_cs);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = FALSE;
    if (m_lAllocated == static_cast<LONG>(m_lFree.size()))
      free_now = true;
    else
      m_bDecommitInProgress = TRUE;
    if (free_now) Free();
  }
  // Wakes every thread waiting in GetBuffer, so that they can see m_bCommitted is false and give
  // up.
  m_free_cv.notify_all();
  return S_OK;
}

// The base version only checks that sizes have been set; CMemAllocator calls it first, then fills
// m_lFree and sets m_lAllocated.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* sample = nullptr;
  {
    std::unique_lock lock(m_cs);
    // Both conditions are tested again after each wait, because a wake-up may come from Decommit,
    // be spurious, or find that another thread has taken the buffer.
    for (;;) {
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_lFree.empty()) {
        sample = m_lFree.back();
        m_lFree.pop_back();
        break;
      }
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      m_free_cv.wait(lock);
    }
    // The whole buffer counts as data until the caller sets a shorter length; the last user's
    // length must not carry over.
    sample->m_lActual = sample->m_cbBuffer;
  }
  // Each sample out holds the allocator.
  AddRef();
  sample->m_cRef.store(1, std::memory_order_relaxed);
  *ppBuffer = sample;
  return S_OK;
}

// Called by the sample's last Release. pBuffer must be one of this allocator's own samples, as the
// cast is unchecked.
HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  {
    CAutoLock lock(&m_cs);
    m_lFree.push_back(static_cast<CMediaSample*>(pBuffer));
    // The last sample to return finishes a Decommit that could not free at once.
    if (m_bDecommitInProgress && m_lAllocated == static_cast<LONG>(m_lFree.size())) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  m_free_cv.notify_one();
  Release();  // the reference the sample held
  return S_OK;
}

// ---- CMemAllocator ---------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr) : CBaseAllocator(name, owner, phr) {}

CMemAllocator::~CMemAllocator() {
  // No sample can be out here, as each holds a reference, so the free list has them all and
  // ReallyFree deletes every one.
  Decommit();
  CAutoLock lock(&m_cs);
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN owner, HRESULT* phr) {
  return new CMemAllocator("CMemAllocator", owner, phr);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  // For positive values x & (x - 1) is zero only for powers of two: 16 & 15 is 0, 12 & 11 is 8.
  // The mask in Alloc needs such a value.
  if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0) return VFW_E_BADALIGN;
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  ALLOCATOR_PROPERTIES adjusted = *pRequest;
  // Each buffer and its prefix must fill whole alignment units, or later buffers would lose their
  // alignment. With cbBuffer 1000, cbPrefix 4 and cbAlign 16, 1004 leaves 12, so cbBuffer grows by
  // 4 to 1004 and the step between buffers is 1008. The caller learns the new size from pActual.
  LONG whole = adjusted.cbBuffer + adjusted.cbPrefix;
  LONG remainder = whole % adjusted.cbAlign;
  if (remainder != 0) adjusted.cbBuffer += adjusted.cbAlign - remainder;
  return CBaseAllocator::SetProperties(&adjusted, pActual);
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // Only free samples exist here (SetProperties refuses while samples are out).
  ReallyFree();
  size_t stride = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
  size_t total = stride * static_cast<size_t>(m_lCount) + static_cast<size_t>(m_lAlignment);
  m_pBuffer = static_cast<BYTE*>(std::malloc(total));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  // Aligns the buffer, not the prefix, which lies just before it. A block at 0x1008 with prefix 4
  // and alignment 16 gives base 0x100C and the first buffer at 0x1010; the extra m_lAlignment
  // bytes in total cover this shift.
  auto base = reinterpret_cast<uintptr_t>(m_pBuffer) + static_cast<uintptr_t>(m_lPrefix);
  uintptr_t align = static_cast<uintptr_t>(m_lAlignment);
  uintptr_t aligned = (base + align - 1) & ~(align - 1);
  BYTE* next = reinterpret_cast<BYTE*>(aligned);
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT shr = S_OK;
    auto* sample = new CMediaSample("Default memory media sample", this, &shr, next, m_lSize);
    m_lFree.push_back(sample);
    next += stride;
  }
  m_lAllocated = m_lCount;
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() {
  // The memory is kept for the next Commit; it goes with ReallyFree.
}

void CMemAllocator::ReallyFree() {
  for (CMediaSample* s : m_lFree) delete s;
  m_lFree.clear();
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}

HRESULT request_buffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, LONG count, LONG size,
                        HRESULT short_grant) {
  if (!allocator || !request) return E_POINTER;
  request->cBuffers = count;
  request->cbBuffer = size;
  // CMemAllocator refuses an alignment below 1, so a zeroed request is given the smallest valid
  // one.
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties may succeed with other figures than asked. Larger ones are accepted; smaller
  // ones give the error the caller chose in short_grant.
  if (actual.cBuffers < count || actual.cbBuffer < size) return short_grant;
  return S_OK;
}
