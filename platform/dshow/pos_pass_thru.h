// Seeking pass-through: answers IMediaSeeking and IMediaPosition of a
// filter or pin by asking the pin upstream of a given input pin.  Made
// aggregated (owner = the filter's or pin's GetOwner()), so QueryInterface,
// AddRef and Release go to the owner, which answers the seeking interfaces
// through the pass-through's NonDelegatingQueryInterface.
//
// Every call goes to the peer of the input pin; when that pin is not
// connected or the peer lacks the interface, the answer is E_NOTIMPL (the
// graph skips such chains).
#pragma once

#include "platform/dshow/combase.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/sync.h"

// The IMediaPosition half; answers IMediaPosition and IDispatch.
class CMediaPosition : public IMediaPosition, public CUnknown {
 public:
  CMediaPosition(LPCTSTR name, LPUNKNOWN owner);
  CMediaPosition(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
};

class CPosPassThru : public IMediaSeeking, public CMediaPosition {
 public:
  // pin: the input pin whose upstream peer answers; null gives *phr = E_POINTER.
  CPosPassThru(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr, IPin* pin);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // May override (renderers): the media time of the sample being shown;
  // the default answers E_FAIL, so positions come from upstream.
  virtual HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime);
  HRESULT ForceRefresh() { return S_OK; }

  // IMediaSeeking
  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  // GetMediaTime when it succeeds, else the peer's.
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

  // IMediaPosition
  HRESULT get_Duration(REFTIME* plength) override;
  HRESULT put_CurrentPosition(REFTIME llTime) override;
  HRESULT get_CurrentPosition(REFTIME* pllTime) override;
  HRESULT get_StopTime(REFTIME* pllTime) override;
  HRESULT put_StopTime(REFTIME llTime) override;
  HRESULT get_PrerollTime(REFTIME* pllTime) override;
  HRESULT put_PrerollTime(REFTIME llTime) override;
  HRESULT put_Rate(double dRate) override;
  HRESULT get_Rate(double* pdRate) override;
  HRESULT CanSeekForward(LONG* pCanSeekForward) override;
  HRESULT CanSeekBackward(LONG* pCanSeekBackward) override;

 protected:
  HRESULT GetPeer(IMediaPosition** ppMP);
  HRESULT GetPeerSeeking(IMediaSeeking** ppMS);
  IPin* m_pPin;  // no reference: the pin belongs to the owner
};

// A renderer's pass-through: the current position is the media time of the
// last sample the renderer registered (when samples carry media times).
class CRendererPosPassThru : public CPosPassThru {
 public:
  CRendererPosPassThru(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr, IPin* pin);
  // The renderer calls it for each sample it renders.
  HRESULT RegisterMediaTime(IMediaSample* pMediaSample);
  HRESULT RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime);
  HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;
  // Forgets the registered time (at stop and flush).
  HRESULT ResetMediaTime();
  // At end of stream the position becomes the stop position.
  HRESULT EOS();

 private:
  CCritSec m_PositionLock;
  LONGLONG m_StartMedia = 0;
  LONGLONG m_EndMedia = 0;
  BOOL m_bReset = TRUE;
};

// Makes a pass-through (bRenderer: a CRendererPosPassThru) aggregated by
// owner and returns its own IUnknown (one reference) in *ppPassThru.
HRESULT CreatePosPassThru(LPUNKNOWN owner, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru);
