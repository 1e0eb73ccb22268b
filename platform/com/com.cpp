/*
 * Keeps a process-wide table from class ids to factories and creates objects by looking one up,
 * then calling it with the table unlocked. The property frame works the same way with one
 * replaceable handler. Neither depends on the per-thread initialise count, which only decides
 * return codes. The rest is memory ownership: strings carry their length before the first
 * character, and the VARIANT functions free, copy or count what a variant holds.
 */
#include "platform/com/com.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

// ---- Apartments --------------------------------------------------------------

namespace {
thread_local int com_init_count = 0;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// The count is tested before it is raised, so after balanced CoUninitialize calls the next call on
// the thread gives S_OK again.
HRESULT CoInitializeEx(LPVOID, DWORD) { return com_init_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // Surplus calls are ignored; a count of -1 would make the next CoInitializeEx answer S_FALSE.
  if (com_init_count > 0) --com_init_count;
}

// ---- Class table -------------------------------------------------------------

namespace {
struct class_table {
  std::mutex mutex;
  std::unordered_map<GUID, class_factory> classes;
};
class_table& table() {
  static class_table* t = new class_table;  // never destroyed: objects may be created during exit
  return *t;
}
}  // namespace

void register_class(REFCLSID clsid, class_factory factory) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.classes[clsid] = std::move(factory);
}

void unregister_class(REFCLSID clsid) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.classes.erase(clsid);
}

bool is_class_registered(REFCLSID clsid) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.classes.count(clsid) != 0;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  class_factory factory;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.classes.find(rclsid);
    if (it == t.classes.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;  // a copy, so the factory runs without the table's lock
  }
  // Calling an empty std::function would throw, so a class registered with one counts as absent.
  if (!factory) return REGDB_E_CLASSNOTREG;
  HRESULT hr = factory(outer, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

// ---- Task memory -------------------------------------------------------------

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
// A size of 0 becomes 1 because realloc with 0 may free the block and return null, which a caller
// would read as out of memory.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) { return std::realloc(block, size ? size : 1); }
void CoTaskMemFree(LPVOID block) { std::free(block); }

// ---- BSTR --------------------------------------------------------------------
// Layout: a 32-bit byte count, the characters, a zero character.

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // For "abc" this is 4 + (3 + 1) * 2 = 12 bytes: the count holds 6, without the terminator, and
  // the returned pointer is 4 bytes into the block.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t bytes = length * static_cast<uint32_t>(sizeof(OLECHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  if (text)
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  else
    std::memset(chars, 0, length * sizeof(OLECHAR));
  chars[length] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof bytes);
  // The stored count is used, not a search for zero, so embedded zero characters are counted.
  return bytes / sizeof(OLECHAR);
}

// ---- VARIANT -----------------------------------------------------------------

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Reads vt first, so the variant must have been initialised. It ends as VT_EMPTY, so a second call
// releases nothing.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
      if (v->punkVal) v->punkVal->Release();
      break;
    case VT_DISPATCH:
      if (v->pdispVal) v->pdispVal->Release();
      break;
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (!dest || !source) return E_INVALIDARG;
  // Clearing dest would otherwise free the value about to be copied.
  if (dest == source) return S_OK;
  VariantClear(dest);
  *dest = *source;
  // After the plain copy both variants hold the same pointer; a string is duplicated and an
  // interface gains a reference, so each can be cleared on its own.
  switch (source->vt) {
    case VT_BSTR:
      if (source->bstrVal) {
        dest->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!dest->bstrVal) {
          VariantInit(dest);
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_UNKNOWN:
      if (dest->punkVal) dest->punkVal->AddRef();
      break;
    case VT_DISPATCH:
      if (dest->pdispVal) dest->pdispVal->AddRef();
      break;
    default:
      break;
  }
  return S_OK;
}

// ---- Property frame ----------------------------------------------------------

namespace {
std::mutex frame_mutex;
property_frame_handler& frame_handler() {
  static property_frame_handler h;
  return h;
}
}  // namespace

property_frame_handler set_property_frame_handler(property_frame_handler handler) {
  std::lock_guard lock(frame_mutex);
  return std::exchange(frame_handler(), std::move(handler));
}

HRESULT OleCreatePropertyFrame(HWND owner, UINT, UINT, LPCOLESTR caption, ULONG cObjects, LPUNKNOWN* ppUnk,
                               ULONG cPages, const CLSID* pPageClsID, LCID, DWORD, LPVOID) {
  property_frame_handler h;
  {
    std::lock_guard lock(frame_mutex);
    // Copied so the handler runs unlocked: it may take long, or install another handler without
    // deadlocking on frame_mutex.
    h = frame_handler();
  }
  if (!h) return S_OK;
  return h(owner, caption, cObjects, ppUnk, cPages, pPageClsID);
}
