// IUnknown, the method-declaration macros of COM headers, the interface to
// IID mapping and the com_ptr smart pointer.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/uuids.h"
#include "platform/win/types.h"

// COM calling-convention and declaration macros (the calling convention is
// the platform's own; the macros exist so that code written in the usual
// COM style compiles unchanged).
#define STDMETHODCALLTYPE
#define WINAPI
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

using TCHAR = char;
using LPTSTR = char*;
using LPCTSTR = const char*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LCID = DWORD;
#ifndef TEXT
#define TEXT(s) s
#endif

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed by Release, never through an interface
};
using LPUNKNOWN = IUnknown*;

// The IID of an interface type: every interface header specialises
// interface_iid through CINNA_DECLARE_IID; a type without one does not compile.
template <class Interface>
struct interface_iid;
#define CINNA_DECLARE_IID(Interface, iid)     \
  template <>                                 \
  struct interface_iid<Interface> {           \
    static constexpr const GUID& value = iid; \
  }
CINNA_DECLARE_IID(IUnknown, IID_IUnknown);

template <class Interface>
constexpr const IID& iid_of() {
  return interface_iid<std::remove_cv_t<Interface>>::value;
}

// QueryInterface(IID_PPV_ARGS(&pointer)): the pointer's IID and the pointer as void**.
#define IID_PPV_ARGS(pp) \
  iid_of<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), reinterpret_cast<void**>(pp)

// An owning reference to a COM interface: AddRef on copy, Release on
// destruction.  Not thread-safe itself (as a raw pointer is not).
template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  com_ptr(std::nullptr_t) {}
  // Takes a new reference to p.
  com_ptr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  com_ptr(const com_ptr& o) : com_ptr(o.p_) {}
  com_ptr(com_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  com_ptr(const com_ptr<U>& o) : com_ptr(static_cast<T*>(o.get())) {}
  ~com_ptr() { reset(); }

  com_ptr& operator=(const com_ptr& o) {
    com_ptr(o).swap(*this);
    return *this;
  }
  com_ptr& operator=(com_ptr&& o) noexcept {
    com_ptr(std::move(o)).swap(*this);
    return *this;
  }
  com_ptr& operator=(T* p) {
    com_ptr(p).swap(*this);
    return *this;
  }
  com_ptr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  operator T*() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Releases the reference held.
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Releases the current reference and gives the address for an out
  // parameter that returns a new one: Foo(ptr.put()).
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // Adopts a reference the caller already owns (no AddRef).
  void attach(T* p) {
    reset();
    p_ = p;
  }
  // Gives up the reference without Release; the caller owns it.
  [[nodiscard]] T* detach() { return std::exchange(p_, nullptr); }
  // Hands out a new reference through an out parameter.
  void copy_to(T** out) const {
    *out = p_;
    if (p_) p_->AddRef();
  }
  void swap(com_ptr& o) noexcept { std::swap(p_, o.p_); }

  // QueryInterface for another interface; null when the object lacks it.
  template <class U>
  com_ptr<U> as() const {
    com_ptr<U> r;
    if (p_) p_->QueryInterface(iid_of<U>(), r.put_void());
    return r;
  }
  template <class U>
  HRESULT query(com_ptr<U>& out) const {
    if (!p_) {
      out.reset();
      return E_POINTER;
    }
    return p_->QueryInterface(iid_of<U>(), out.put_void());
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const com_ptr<T>& a, const com_ptr<U>& b) {
  return a.get() == b.get();
}

// QueryInterface of any object for interface U.
template <class U, class T>
com_ptr<U> com_query(T* object) {
  com_ptr<U> r;
  if (object) object->QueryInterface(iid_of<U>(), r.put_void());
  return r;
}
