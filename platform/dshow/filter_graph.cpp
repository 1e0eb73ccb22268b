/*
 * Keeps two process-wide tables of filters that can be created on demand, and implements the part
 * of the graph object that creates it, answers interface requests, owns its filters and tears it
 * down. Free helper functions wrap the pin calls into owned references. Adding and removing go
 * through add_filter and remove_filter, which expect lock_ to be held and raise version_ when they
 * change the list. Enumerators work on a snapshot and compare that number with their own, so they
 * notice a changed list and must be reset before they go on.
 */
#include "platform/dshow/filter_graph.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/dshow/filter_graph_internal.h"
#include "platform/dshow/media_type.h"
#include "platform/dshow/registration.h"

namespace filter_graph_internal {

// ---- Registered filters ------------------------------------------------------

std::mutex& registry_mutex() {
  // Guards both tables. As a local static it is built on first use, so registration also works
  // from static initialisers. It isn't recursive: enter and by_merit lock it themselves and must
  // not be called with it held.
  static std::mutex m;
  return m;
}
std::vector<registered_filter>& source_registry() {
  static std::vector<registered_filter> r;
  return r;
}
std::vector<registered_filter>& intermediate_registry() {
  static std::vector<registered_filter> r;
  return r;
}

void enter(std::vector<registered_filter>& table, registered_filter entry) {
  std::lock_guard lock(registry_mutex());
  for (auto& existing : table)
    if (existing.clsid == entry.clsid) {
      // Replaced in place, so the entry keeps its position among those of equal merit. Only the
      // class id is compared; the name may differ.
      existing = std::move(entry);
      return;
    }
  table.push_back(std::move(entry));
}

// The usable entries by merit, highest first, keeping registration order among equals.
std::vector<registered_filter> by_merit(const std::vector<registered_filter>& table) {
  std::vector<registered_filter> out;
  {
    // The lock covers only the copying. Callers get their own entries and can run a factory that
    // registers filters without a deadlock.
    std::lock_guard lock(registry_mutex());
    for (const auto& e : table)
      if (e.merit > MERIT_DO_NOT_USE) out.push_back(e);
  }
  // Merits 4, 6, 4 for A, B, C give B, A, C; a plain std::sort could swap A and C.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.merit > b.merit; });
  return out;
}

// ---- Pins ------------------------------------------------------------------------

// A filter's pins, holding references.  A filter whose pins change while
// being enumerated is enumerated again from the start.
std::vector<com_ptr<IPin>> pins_of(IBaseFilter* filter) {
  std::vector<com_ptr<IPin>> pins;
  com_ptr<IEnumPins> e;
  if (!filter || FAILED(filter->EnumPins(e.put())) || !e) return pins;
  // Out of sync means the pins gathered so far may be stale, so each try starts with an empty
  // list. The limit keeps a filter that changes its pins all the time from holding the caller
  // here.
  for (int attempt = 0; attempt < 3; ++attempt) {
    pins.clear();
    bool out_of_sync = false;
    for (;;) {
      IPin* pin = nullptr;
      ULONG fetched = 0;
      HRESULT hr = e->Next(1, &pin, &fetched);
      if (hr == VFW_E_ENUM_OUT_OF_SYNC) {
        out_of_sync = true;
        break;
      }
      if (hr != S_OK || fetched != 1 || !pin) break;
      com_ptr<IPin> p;
      // Next has already counted a reference for the caller; attach takes it over without adding
      // another, which would leak the pin.
      p.attach(pin);
      pins.push_back(std::move(p));
    }
    if (!out_of_sync) break;
    e->Reset();
  }
  return pins;
}

bool is_direction(IPin* pin, PIN_DIRECTION wanted) {
  PIN_DIRECTION d;
  return SUCCEEDED(pin->QueryDirection(&d)) && d == wanted;
}

com_ptr<IPin> peer_of(IPin* pin) {
  com_ptr<IPin> peer;
  if (FAILED(pin->ConnectedTo(peer.put()))) peer.reset();
  return peer;
}

com_ptr<IBaseFilter> owner_of(IPin* pin) {
  PIN_INFO info{};
  com_ptr<IBaseFilter> filter;
  // QueryPinInfo hands out pFilter with a reference that the caller must release; attach passes
  // that duty to the smart pointer.
  if (SUCCEEDED(pin->QueryPinInfo(&info))) filter.attach(info.pFilter);
  return filter;
}

std::vector<com_ptr<IPin>> pins_of(IBaseFilter* filter, PIN_DIRECTION direction, bool free_only) {
  std::vector<com_ptr<IPin>> out;
  for (auto& pin : pins_of(filter))
    if (is_direction(pin, direction) && (!free_only || !peer_of(pin))) out.push_back(pin);
  return out;
}

bool has_output_pins(IBaseFilter* filter) { return !pins_of(filter, PINDIR_OUTPUT, false).empty(); }

// An input pin is rendered when nothing comes out of the filter for it: the
// pin names no output pin it feeds, or (not saying) the filter has none.
bool is_rendered_input(IPin* pin, bool filter_has_outputs) {
  // Starts at 0 with no array, so a pin that feeds outputs has no room to list them and answers
  // S_FALSE, not S_OK. That and E_NOTIMPL both fall through to the filter's outputs.
  ULONG count = 0;
  HRESULT hr = pin->QueryInternalConnections(nullptr, &count);
  if (hr == S_OK) return count == 0;
  return !filter_has_outputs;
}

bool has_connected_rendered_input(IBaseFilter* filter) {
  const bool outputs = has_output_pins(filter);
  for (auto& pin : pins_of(filter, PINDIR_INPUT, false))
    if (peer_of(pin) && is_rendered_input(pin, outputs)) return true;
  return false;
}

// The media types a pin offers (owned copies).
std::vector<CMediaType> types_of(IPin* pin) {
  std::vector<CMediaType> types;
  com_ptr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.put())) || !e) return types;
  // The limit ends the loop even if a pin's enumerator never reports its end.
  for (int guard = 0; guard < 1000; ++guard) {
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    if (e->Next(1, &mt, &fetched) != S_OK || fetched != 1 || !mt) break;
    types.emplace_back(*mt);
    DeleteMediaType(mt);
  }
  return types;
}

void disconnect_both(IPin* pin) {
  // The peer is fetched and held first, because once pin has disconnected it can no longer name
  // it. Both ends need the call: Disconnect clears only the side it is made on.
  if (com_ptr<IPin> peer = peer_of(pin)) {
    pin->Disconnect();
    peer->Disconnect();
  }
}

bool name_equals(const std::u16string& a, LPCWSTR b) { return b && a == std::u16string(b); }

}  // namespace filter_graph_internal

using namespace filter_graph_internal;

namespace {

// ---- Filter enumerator ----------------------------------------------------------

class C_filter_enum : public CUnknown, public IEnumFilters {
 public:
  // graph_ and owner_ are the same object: the first holds the reference, the second gives access
  // to version(), which IFilterGraph lacks. owner_ is valid only because graph_ is held.
  C_filter_enum(C_filter_graph* graph, std::vector<com_ptr<IBaseFilter>> filters, LONG version, size_t position)
      : CUnknown(NAME("Filter enumerator"), nullptr),
        graph_(static_cast<IFilterGraph*>(graph)),
        owner_(graph),
        filters_(std::move(filters)),
        version_(version),
        position_(position) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumFilters) return GetInterface(static_cast<IEnumFilters*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    if (owner_->version() != version_) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG n = 0;
    while (n < count && position_ < filters_.size()) filters_[position_++].copy_to(&out[n++]);
    if (fetched) *fetched = n;
    // With three filters and position_ 2, Next(2) gives one filter, fetched 1 and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    if (owner_->version() != version_) return VFW_E_ENUM_OUT_OF_SYNC;
    // position_ never passes the size, so the subtraction can't wrap. From position 1 of three,
    // Skip(2) is S_OK, while Skip(3) goes to the end with S_FALSE.
    if (count > filters_.size() - position_) {
      position_ = filters_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    // Resynchronises with the graph's current filters.
    com_ptr<IEnumFilters> fresh;
    if (SUCCEEDED(graph_->EnumFilters(fresh.put())) && fresh) {
      auto* e = static_cast<C_filter_enum*>(fresh.get());
      filters_ = e->filters_;
      version_ = e->version_;
    }
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFilters** out) override {
    if (!out) return E_POINTER;
    // The old version_ goes along, so a clone of a stale enumerator is stale too and needs its own
    // Reset.
    auto* copy = new C_filter_enum(owner_, filters_, version_, position_);
    copy->NonDelegatingAddRef();
    *out = copy;
    return S_OK;
  }

 private:
  com_ptr<IFilterGraph> graph_;  // keeps the graph alive
  C_filter_graph* owner_;
  std::vector<com_ptr<IBaseFilter>> filters_;
  LONG version_;
  size_t position_;
};

}  // namespace

// ---- Registration -----------------------------------------------------------------

void register_source_filter(REFCLSID clsid, const std::u16string& name, DWORD merit, source_filter_factory factory) {
  // Source entries fill the last factory field and leave the other null; intermediate entries do
  // the reverse.
  enter(source_registry(), registered_filter{clsid, name, merit, nullptr, std::move(factory)});
}

void register_intermediate_filter(REFCLSID clsid, const std::u16string& name, DWORD merit, filter_factory factory) {
  enter(intermediate_registry(), registered_filter{clsid, name, merit, std::move(factory), nullptr});
}

void unregister_graph_filter(REFCLSID clsid) {
  std::lock_guard lock(registry_mutex());
  std::erase_if(source_registry(), [&](const auto& e) { return e.clsid == clsid; });
  std::erase_if(intermediate_registry(), [&](const auto& e) { return e.clsid == clsid; });
}

// ---- Object ------------------------------------------------------------------------

C_filter_graph::C_filter_graph() : CUnknown(NAME("Filter graph manager"), nullptr) {}

C_filter_graph::~C_filter_graph() {
  CAutoLock lock(&lock_);
  stop_all_filters(renderers_first());
  state_ = State_Stopped;
  set_clock(nullptr, nullptr);
  while (!filters_.empty()) {
    com_ptr<IBaseFilter> filter = filters_.back().filter;
    remove_filter(filter);
  }
}

HRESULT C_filter_graph::create(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* graph = new C_filter_graph();
  graph->NonDelegatingAddRef();
  const HRESULT hr = graph->NonDelegatingQueryInterface(riid, ppv);
  // The first reference protects the graph during the query. On success the count goes 1, 2, 1 and
  // the caller owns it; on failure it goes 1, 0 and the graph is deleted.
  graph->NonDelegatingRelease();
  return hr;
}

HRESULT C_filter_graph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
    return GetInterface(static_cast<IFilterGraph2*>(this), ppv);
  if (riid == IID_IMediaControl || riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx) return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
  if (riid == IID_IVideoFrameStep) return GetInterface(static_cast<IVideoFrameStep*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

LONG C_filter_graph::version() const {
  CAutoLock lock(&lock_);
  return version_;
}

// ---- Filter list ----------------------------------------------------------------------

std::vector<C_filter_graph::member>::iterator C_filter_graph::find_member(IBaseFilter* filter) {
  return std::find_if(filters_.begin(), filters_.end(), [&](const member& m) { return m.filter.get() == filter; });
}

bool C_filter_graph::contains(IBaseFilter* filter) { return filter && find_member(filter) != filters_.end(); }

// With "Decoder" taken and the counter at 7, the result is "Decoder 0007" and changed is true. A
// null or empty name gives just "0007" with changed false. Cutting an overlong name doesn't set
// changed either.
std::u16string C_filter_graph::unique_name(LPCWSTR requested, bool* changed) {
  *changed = false;
  std::u16string base = requested ? std::u16string(requested) : std::u16string();
  constexpr size_t max_length = MAX_FILTER_NAME - 1;
  if (base.size() > max_length) base.resize(max_length);
  auto taken = [&](const std::u16string& name) {
    return std::any_of(filters_.begin(), filters_.end(), [&](const member& m) { return m.name == name; });
  };
  if (!base.empty() && !taken(base)) return base;
  *changed = !base.empty();
  for (;;) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(next_name_number_++ % 10000));
    std::u16string suffix = base.empty() ? u"" : u" ";
    for (const char* d = digits; *d; ++d) suffix.push_back(static_cast<char16_t>(*d));
    // The base is cut to make room: with a limit of 127 characters, a suffix of five leaves 122.
    std::u16string name = base.substr(0, std::min(base.size(), max_length - suffix.size())) + suffix;
    if (!taken(name)) return name;
  }
}

HRESULT C_filter_graph::add_filter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  if (contains(filter)) return VFW_E_DUPLICATE_NAME;
  bool changed = false;
  std::u16string unique = unique_name(name, &changed);
  // Asked before the list is touched, so a filter that refuses leaves the list and version_ as
  // they were.
  HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(this), unique.c_str());
  if (FAILED(hr)) return hr;
  filters_.push_back(member{com_ptr<IBaseFilter>(filter), unique});
  ++version_;
  if (clock_) filter->SetSyncSource(clock_);
  return changed ? VFW_S_DUPLICATE_NAME : S_OK;
}

HRESULT C_filter_graph::remove_filter(IBaseFilter* filter) {
  auto it = find_member(filter);
  if (it == filters_.end()) return VFW_E_NOT_FOUND;
  // The list may hold the last reference; without this copy the filter could be destroyed at the
  // erase or during a callback.
  com_ptr<IBaseFilter> keep = it->filter;
  // Stopped first, because pins refuse to disconnect while their filter is active.
  if (state_ != State_Stopped) keep->Stop();
  for (auto& pin : pins_of(keep)) disconnect_both(pin);
  if (clock_provider_ == filter) set_clock(nullptr, nullptr);
  keep->SetSyncSource(nullptr);
  // A filter keeps its graph pointer without a reference, so it must be told to forget it before
  // the graph can go.
  keep->JoinFilterGraph(nullptr, nullptr);
  it = find_member(filter);  // the disconnects may have changed the list (a filter calling back)
  if (it != filters_.end()) filters_.erase(it);
  ++version_;
  return S_OK;
}

HRESULT C_filter_graph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  CAutoLock lock(&lock_);
  return add_filter(pFilter, pName);
}

HRESULT C_filter_graph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  CAutoLock lock(&lock_);
  return remove_filter(pFilter);
}

HRESULT C_filter_graph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  CAutoLock lock(&lock_);
  std::vector<com_ptr<IBaseFilter>> snapshot;
  for (const member& m : filters_) snapshot.push_back(m.filter);
  // Copied and numbered under one lock, so the version fits the snapshot.
  auto* e = new C_filter_enum(this, std::move(snapshot), version_, 0);
  e->NonDelegatingAddRef();
  *ppEnum = e;
  return S_OK;
}

HRESULT C_filter_graph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!ppFilter || !pName) return E_POINTER;
  *ppFilter = nullptr;
  CAutoLock lock(&lock_);
  // The match is exact and case-sensitive. A filter whose name unique_name altered is found only
  // under the altered form.
  for (const member& m : filters_)
    if (name_equals(m.name, pName)) {
      m.filter.copy_to(ppFilter);
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}
