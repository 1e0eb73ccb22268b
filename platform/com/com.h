// COM run time: apartment initialisation, object creation through a class
// table, task memory, BSTR and VARIANT, and the small set of COM interfaces
// the system uses (IPersist, IDispatch, monikers, property bags, property pages).
#pragma once

#include <functional>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/uuids.h"
#include "platform/win/types.h"

// ---- Apartments ------------------------------------------------------------
// The calling thread's COM use is counted; the first call on a thread
// returns S_OK, later ones S_FALSE.  Object creation does not depend on it.
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
void CoUninitialize();

// ---- Object creation -------------------------------------------------------
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// Creates an object of a registered class and returns its interface riid
// (one reference) in *ppv.  outer is the aggregating object or null.
using class_factory = std::function<HRESULT(IUnknown* outer, REFIID riid, void** ppv)>;

// Enters (or replaces) a class in the class table.  Thread-safe.
void register_class(REFCLSID clsid, class_factory factory);
// Removes a class; a later CoCreateInstance gives REGDB_E_CLASSNOTREG.
void unregister_class(REFCLSID clsid);
bool is_class_registered(REFCLSID clsid);

// REGDB_E_CLASSNOTREG for a class not in the table; E_POINTER for a null
// ppv; otherwise the factory's result (*ppv is null on failure).
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv);

// ---- Task memory -----------------------------------------------------------
// Memory handed between objects (media type format blocks, enumerated media
// types, pin ids, property page lists).  Freeing null does nothing.
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// ---- BSTR ------------------------------------------------------------------
// A length-prefixed, zero-terminated UTF-16 string; the pointer is to the
// first character.  Null is the empty string.
using BSTR = OLECHAR*;
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// ---- VARIANT ---------------------------------------------------------------
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
};
struct IDispatch;
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    LONGLONG llVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};
using VARIANTARG = VARIANT;
void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR, a reference) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// ---- Interfaces ------------------------------------------------------------
struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};
CINNA_DECLARE_IID(IPersist, IID_IPersist);

// Automation.  The system never calls through IDispatch; its methods have
// defaults answering E_NOTIMPL, so dual interfaces need only their own methods.
struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
using DISPID = LONG;
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo) *pctinfo = 0;
    return E_NOTIMPL;
  }
  virtual HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  virtual HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
  virtual HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) { return E_NOTIMPL; }
};
CINNA_DECLARE_IID(IDispatch, IID_IDispatch);

// Bind contexts carry nothing here; pass null.
struct IBindCtx : IUnknown {};
CINNA_DECLARE_IID(IBindCtx, IID_IBindCtx);

struct IErrorLog : IUnknown {};
CINNA_DECLARE_IID(IErrorLog, IID_IErrorLog);

struct IPropertyBag : IUnknown {
  // Reads a property into *pVar (the caller VariantInit()s it first and
  // VariantClear()s it afterwards); E_INVALIDARG for an unknown property.
  virtual HRESULT Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
  virtual HRESULT Write(LPCOLESTR pszPropName, VARIANT* pVar) = 0;
};
CINNA_DECLARE_IID(IPropertyBag, IID_IPropertyBag);

// Monikers: only binding and the display name.  A device moniker binds to
// an object (BindToObject, for example IID_IBaseFilter) and to storage as a
// property bag (BindToStorage with IID_IPropertyBag, for "FriendlyName").
struct IMoniker : IUnknown {
  virtual HRESULT BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
  virtual HRESULT BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  // A CoTaskMemAlloc'ed name; the caller frees it.
  virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
};
CINNA_DECLARE_IID(IMoniker, IID_IMoniker);

struct IEnumMoniker : IUnknown {
  virtual HRESULT Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** ppenum) = 0;
};
CINNA_DECLARE_IID(IEnumMoniker, IID_IEnumMoniker);

// A counted array of GUIDs in task memory (pElems is CoTaskMemFree'd by the caller).
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};
struct ISpecifyPropertyPages : IUnknown {
  virtual HRESULT GetPages(CAUUID* pPages) = 0;
};
CINNA_DECLARE_IID(ISpecifyPropertyPages, IID_ISpecifyPropertyPages);

// The system property frame for a set of objects and pages.  Without a
// handler (no user interface yet) it shows nothing and returns S_OK.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG cObjects, LPUNKNOWN* ppUnk,
                               ULONG cPages, const CLSID* pPageClsID, LCID lcid, DWORD dwReserved, LPVOID pvReserved);
using property_frame_handler = std::function<HRESULT(HWND owner, LPCOLESTR caption, ULONG cObjects, LPUNKNOWN* ppUnk,
                                                     ULONG cPages, const CLSID* pPageClsID)>;
// Installs the user interface's property frame; returns the previous handler.
property_frame_handler set_property_frame_handler(property_frame_handler handler);
