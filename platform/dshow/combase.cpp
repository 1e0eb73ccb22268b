/*
 * Counts references and answers IID_IUnknown for the base classes, with an object that has no
 * owner acting as its own.
 */
#include "platform/dshow/combase.h"

CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN owner)
    : m_pName(name), m_identity(this), m_pUnknown(owner ? owner : &m_identity) {}

CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN owner, HRESULT*) : CUnknown(name, owner) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown) return GetInterface(&m_identity, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CUnknown::NonDelegatingRelease() {
  // The acquire-release order makes other threads' last writes visible before the object is
  // deleted.
  LONG left = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // A count of 1 during destruction keeps an AddRef/Release pair in a
    // destructor from deleting the object a second time.
    m_cRef.store(1, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  // The result is never below 1 here, because 0 tells the caller that the object is gone.
  return static_cast<ULONG>(left > 1 ? left : 1);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
