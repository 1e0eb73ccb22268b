/*
 * Keeps a process-wide list of filter devices and presents it through the system's device
 * enumeration interfaces. Registration adds or replaces entries under one mutex.
 * CreateClassEnumerator copies the matching entries into an enumerator, which wraps each in a
 * moniker. A moniker then creates the filter through the entry's factory, or opens a property bag
 * with its name and class. Entries are shared and constant, so these objects read them without the
 * lock.
 */
#include "platform/dshow/device_enum.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/combase.h"

namespace {

// Never changed once registered: a new registration swaps in a new entry, and existing monikers
// keep the old one.
struct device_entry {
  CLSID category;
  CLSID clsid;
  std::u16string friendly_name;
  device_filter_factory factory;
  // Flag bits that CreateClassEnumerator compares with the selective part of its flags.
  DWORD kind;
};

// Hold this for every use of registry(). Both are built on first use, so registration also works
// from another file's static initialiser.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Entries are shared with the monikers handed out, so a moniker outlives
// the removal of its device.
std::vector<std::shared_ptr<const device_entry>>& registry() {
  static std::vector<std::shared_ptr<const device_entry>> r;
  return r;
}

std::u16string ascii_to_utf16(const char* text) {
  std::u16string out;
  // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Only
  // ASCII input is truly converted.
  for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

std::u16string braced_clsid(REFCLSID clsid) {
  // 32 hex digits, 4 hyphens, 2 braces and the terminator make 39.
  char text[39];
  guid_to_string(clsid, text);
  return ascii_to_utf16(text);
}

// The device's properties: "FriendlyName" and "CLSID", read-only.
class C_device_property_bag : public CUnknown, public IPropertyBag {
 public:
  explicit C_device_property_bag(std::shared_ptr<const device_entry> entry)
      : CUnknown(NAME("Device property bag"), nullptr), entry_(std::move(entry)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    const std::u16string property(name);
    std::u16string text;
    if (property == u"FriendlyName")
      text = entry_->friendly_name;
    else if (property == u"CLSID")
      text = braced_clsid(entry_->clsid);
    else
      return E_INVALIDARG;
    // Like the system's bags: the caller asks for VT_BSTR or leaves the type open.
    if (value->vt != VT_EMPTY && value->vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    // The caller owns this string. An incoming VT_BSTR only states the wanted type: its old
    // pointer is overwritten, not freed.
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) return E_OUTOFMEMORY;
    value->vt = VT_BSTR;
    value->bstrVal = copy;
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  std::shared_ptr<const device_entry> entry_;
};

// Stands for one device and creates nothing until it is bound.
class C_device_moniker : public CUnknown, public IMoniker {
 public:
  explicit C_device_moniker(std::shared_ptr<const device_entry> entry)
      : CUnknown(NAME("Device moniker"), nullptr), entry_(std::move(entry)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IBaseFilter* filter = nullptr;
    // Each bind calls the factory again, and the factory must return a filter that already carries
    // a reference for this method to release.
    HRESULT hr = entry_->factory ? entry_->factory(&filter) : REGDB_E_CLASSNOTREG;
    if (FAILED(hr)) return hr;
    if (!filter) return E_FAIL;
    hr = filter->QueryInterface(riid, ppv);
    // Drops the factory's reference. If the query failed, this was normally the last one and the
    // filter goes away.
    filter->Release();
    return hr;
  }

  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    auto* bag = new C_device_property_bag(entry_);
    // A temporary reference: the count goes from 1 to 2 when the query succeeds and back to 1 for
    // the caller. If it fails, the release deletes the bag.
    bag->NonDelegatingAddRef();
    const HRESULT hr = bag->NonDelegatingQueryInterface(riid, ppv);
    bag->NonDelegatingRelease();
    return hr;
  }

  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    // The form is @device:sw:{category}\name. Category and name together are unique in the
    // registry, so the text identifies one device.
    const std::u16string text = u"@device:sw:" + braced_clsid(entry_->category) + u"\\" + entry_->friendly_name;
    auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = u'\0';
    *name = out;
    return S_OK;
  }

 private:
  std::shared_ptr<const device_entry> entry_;
};

// Works on a snapshot taken at creation, so later registrations and removals do not disturb a
// running enumeration.
class C_device_moniker_enum : public CUnknown, public IEnumMoniker {
 public:
  C_device_moniker_enum(std::vector<std::shared_ptr<const device_entry>> entries, size_t position)
      : CUnknown(NAME("Device moniker enumerator"), nullptr), entries_(std::move(entries)), position_(position) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
    if (!monikers) return E_POINTER;
    // Without a count, a caller asking for several could not tell how many slots were filled.
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && position_ < entries_.size()) {
      auto* moniker = new C_device_moniker(entries_[position_++]);
      moniker->NonDelegatingAddRef();
      monikers[n++] = moniker;
    }
    if (fetched) *fetched = n;
    // With 3 devices, Next(2) gives 2 and S_OK, then Next(2) gives 1 and S_FALSE. Slots past the
    // count are not written.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const size_t left = entries_.size() - position_;
    // Comparing with what is left, instead of adding first, avoids overflow for a huge count.
    // Skipping too far stops at the end.
    if (count > left) {
      position_ = entries_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    // The copy starts at the same position and then moves independently.
    auto* copy = new C_device_moniker_enum(entries_, position_);
    copy->NonDelegatingAddRef();
    *out = copy;
    return S_OK;
  }

 private:
  const std::vector<std::shared_ptr<const device_entry>> entries_;
  size_t position_;
};

class C_system_device_enum : public CUnknown, public ICreateDevEnum {
 public:
  C_system_device_enum() : CUnknown(NAME("System device enumerator"), nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only these bits narrow the search. When none is set every kind matches; when some are, a
    // device needs at least one of them in common.
    const DWORD selective = flags & CDEF_DEVMON_SELECTIVE_MASK;
    std::vector<std::shared_ptr<const device_entry>> entries;
    {
      // The lock covers only the copying of pointers; monikers and filters are created later
      // without it.
      std::lock_guard lock(registry_mutex());
      for (const auto& entry : registry())
        if (entry->category == category && (selective == 0 || (entry->kind & selective) != 0)) entries.push_back(entry);
    }
    // An empty category is a success code with a null enumerator, so callers must test for S_OK
    // before using the pointer.
    if (entries.empty()) return S_FALSE;
    auto* enumerator = new C_device_moniker_enum(std::move(entries), 0);
    enumerator->NonDelegatingAddRef();
    *out = enumerator;
    return S_OK;
  }
};

}  // namespace

// Category and friendly name form the key. Registering the same pair again replaces the entry in
// place, even with another clsid, and keeps its position in the list.
void register_device(REFCLSID category, REFCLSID clsid, const std::u16string& friendly_name,
                     device_filter_factory factory, DWORD kind) {
  auto entry =
      std::make_shared<const device_entry>(device_entry{category, clsid, friendly_name, std::move(factory), kind});
  std::lock_guard lock(registry_mutex());
  for (auto& existing : registry())
    if (existing->category == category && existing->friendly_name == friendly_name) {
      existing = std::move(entry);
      return;
    }
  registry().push_back(std::move(entry));
}

void register_video_compressor(REFCLSID clsid, const std::u16string& friendly_name, device_filter_factory factory,
                               DWORD kind) {
  register_device(CLSID_VideoCompressorCategory, clsid, friendly_name, std::move(factory), kind);
}

bool unregister_device(REFCLSID category, const std::u16string& friendly_name) {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it)
    if ((*it)->category == category && (*it)->friendly_name == friendly_name) {
      // One removal is enough, because register_device keeps each pair of category and name
      // unique.
      r.erase(it);
      return true;
    }
  return false;
}

void clear_device_category(REFCLSID category) {
  std::lock_guard lock(registry_mutex());
  // Monikers and enumerators already handed out keep their entries and can still create filters.
  std::erase_if(registry(), [&](const auto& entry) { return entry->category == category; });
}

HRESULT create_system_device_enum(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* enumerator = new C_system_device_enum();
  // Holds the object during the query; the release below leaves the caller's reference or, after a
  // failed query, deletes the object.
  enumerator->NonDelegatingAddRef();
  const HRESULT hr = enumerator->NonDelegatingQueryInterface(riid, ppv);
  enumerator->NonDelegatingRelease();
  return hr;
}
