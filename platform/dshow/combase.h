// CUnknown: reference counting and QueryInterface for the base classes, with
// the non-delegating form that aggregation (CPosPassThru) needs.
#pragma once

#include <atomic>

#include "platform/com/com.h"
#include "platform/dshow/interfaces.h"

// An object name for debugging, as the DirectShow sample code writes it.
#ifndef NAME
#define NAME(x) (x)
#endif

// The object's own IUnknown, not forwarded to an aggregating owner.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Base of every object of the base classes.  The count starts at 0: the
// creator takes the first reference (AddRef or QueryInterface).  When the
// last reference goes, the object deletes itself.  Thread-safe counting.
class CUnknown : public INonDelegatingUnknown {
 public:
  // owner: the aggregating object, or null for a stand-alone object.
  CUnknown(LPCTSTR name, LPUNKNOWN owner);
  CUnknown(LPCTSTR name, LPUNKNOWN owner, HRESULT* phr);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  // The IUnknown that QueryInterface, AddRef and Release of the object's
  // interfaces go to: the owner, or the object's own non-delegating one.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The object's own identity as an IUnknown (what an aggregator keeps).
  LPUNKNOWN NonDelegatingUnknown() { return &m_identity; }

  // May override, to add interfaces: answer them with GetInterface and pass
  // everything else to the base class.  The default answers IID_IUnknown.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // May override (pins delegate to their filter); the default counts.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  class Identity : public IUnknown {
   public:
    explicit Identity(CUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return outer_->NonDelegatingQueryInterface(riid, ppv); }
    ULONG AddRef() override { return outer_->NonDelegatingAddRef(); }
    ULONG Release() override { return outer_->NonDelegatingRelease(); }

   private:
    CUnknown* outer_;
  };
  const char* m_pName;
  Identity m_identity;
  IUnknown* const m_pUnknown;
};

// Hands out an interface pointer with a reference: *ppv = pUnk, pUnk->AddRef().
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// Declares QueryInterface, AddRef and Release of a class derived from
// CUnknown as forwarders to its owner.
#define DECLARE_IUNKNOWN                                                                                     \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  ULONG AddRef() override { return GetOwner()->AddRef(); }                                                   \
  ULONG Release() override { return GetOwner()->Release(); }

// A reference time with DirectShow's CRefTime helpers.
class CRefTime {
 public:
  REFERENCE_TIME m_time = 0;
  CRefTime() = default;
  CRefTime(REFERENCE_TIME t) : m_time(t) {}
  operator REFERENCE_TIME() const { return m_time; }
  CRefTime& operator=(REFERENCE_TIME t) {
    m_time = t;
    return *this;
  }
  CRefTime& operator+=(REFERENCE_TIME t) {
    m_time += t;
    return *this;
  }
  CRefTime& operator-=(REFERENCE_TIME t) {
    m_time -= t;
    return *this;
  }
  LONG Millisecs() const { return static_cast<LONG>(m_time / MILLISECONDS); }
  REFERENCE_TIME GetUnits() const { return m_time; }
};
