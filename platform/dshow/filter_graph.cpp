#include "platform/dshow/filter_graph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/dshow/media_type.h"
#include "platform/dshow/registration.h"
#include "platform/dshow/system_clock.h"
#include "platform/win/messages.h"
#include "platform/win/time.h"

namespace {

// ---- Registered filters ------------------------------------------------------

struct registered_filter {
  CLSID clsid;
  std::u16string name;
  DWORD merit;
  filter_factory make;            // intermediate filters
  source_filter_factory make_source;  // source filters
};

std::mutex& registry_mutex() {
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
      existing = std::move(entry);
      return;
    }
  table.push_back(std::move(entry));
}

// The usable entries by merit, highest first, keeping registration order among equals.
std::vector<registered_filter> by_merit(const std::vector<registered_filter>& table) {
  std::vector<registered_filter> out;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& e : table)
      if (e.merit > MERIT_DO_NOT_USE) out.push_back(e);
  }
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
  if (com_ptr<IPin> peer = peer_of(pin)) {
    pin->Disconnect();
    peer->Disconnect();
  }
}

bool name_equals(const std::u16string& a, LPCWSTR b) { return b && a == std::u16string(b); }

constexpr int max_intermediate_depth = 4;
// The delay between Run and the stream start of a fresh run, so that every
// filter is running before the first sample is due.
constexpr REFERENCE_TIME run_start_delay = 10 * MILLISECONDS;

// ---- Filter enumerator ----------------------------------------------------------

class C_filter_enum : public CUnknown, public IEnumFilters {
 public:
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
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    if (owner_->version() != version_) return VFW_E_ENUM_OUT_OF_SYNC;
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
    std::u16string name = base.substr(0, std::min(base.size(), max_length - suffix.size())) + suffix;
    if (!taken(name)) return name;
  }
}

HRESULT C_filter_graph::add_filter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  if (contains(filter)) return VFW_E_DUPLICATE_NAME;
  bool changed = false;
  std::u16string unique = unique_name(name, &changed);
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
  com_ptr<IBaseFilter> keep = it->filter;
  if (state_ != State_Stopped) keep->Stop();
  for (auto& pin : pins_of(keep)) disconnect_both(pin);
  if (clock_provider_ == filter) set_clock(nullptr, nullptr);
  keep->SetSyncSource(nullptr);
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
  auto* e = new C_filter_enum(this, std::move(snapshot), version_, 0);
  e->NonDelegatingAddRef();
  *ppEnum = e;
  return S_OK;
}

HRESULT C_filter_graph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!ppFilter || !pName) return E_POINTER;
  *ppFilter = nullptr;
  CAutoLock lock(&lock_);
  for (const member& m : filters_)
    if (name_equals(m.name, pName)) {
      m.filter.copy_to(ppFilter);
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}

// ---- Connections --------------------------------------------------------------------------

HRESULT C_filter_graph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  CAutoLock lock(&lock_);
  if (!contains(owner_of(ppinOut)) || !contains(owner_of(ppinIn))) return VFW_E_NOT_IN_GRAPH;
  return ppinOut->Connect(ppinIn, pmt);
}

HRESULT C_filter_graph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  CAutoLock lock(&lock_);
  return ppin->Disconnect();
}

HRESULT C_filter_graph::Reconnect(IPin* ppin) { return ReconnectEx(ppin, nullptr); }

HRESULT C_filter_graph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) {
  if (!ppin) return E_POINTER;
  CAutoLock lock(&lock_);
  com_ptr<IPin> peer = peer_of(ppin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  com_ptr<IPin> out = ppin, in = peer;
  if (!is_direction(ppin, PINDIR_OUTPUT)) std::swap(out, in);
  // The type may belong to the connection being broken: keep a copy.
  CMediaType type;
  if (pmt) type = *pmt;
  out->Disconnect();
  in->Disconnect();
  return out->Connect(in, pmt ? &type : nullptr);
}

HRESULT C_filter_graph::connect_direct_types(IPin* out, IPin* in) {
  HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
  bool any_type = false;
  for (IPin* offering : {out, in}) {
    for (const CMediaType& type : types_of(offering)) {
      any_type = true;
      HRESULT hr = out->Connect(in, &type);
      if (SUCCEEDED(hr)) return hr;
      last = hr;
      // A pin that cannot connect at all now will not for another type either.
      if (hr == VFW_E_ALREADY_CONNECTED || hr == VFW_E_NOT_STOPPED || hr == VFW_E_INVALID_DIRECTION) return hr;
    }
  }
  if (!any_type) return out->Connect(in, nullptr);
  return last;
}

HRESULT C_filter_graph::connect_intelligent(IPin* out, IPin* in, int depth) {
  HRESULT hr = connect_direct_types(out, in);
  if (SUCCEEDED(hr)) return hr;
  if (hr == VFW_E_ALREADY_CONNECTED || hr == VFW_E_NOT_STOPPED || hr == VFW_E_INVALID_DIRECTION) return hr;
  if (depth >= max_intermediate_depth) return VFW_E_CANNOT_CONNECT;
  com_ptr<IBaseFilter> target = owner_of(in);
  for (const registered_filter& entry : by_merit(intermediate_registry())) {
    com_ptr<IBaseFilter> filter;
    if (FAILED(entry.make(filter.put())) || !filter) continue;
    if (FAILED(add_filter(filter, entry.name.c_str()))) continue;
    bool connected = false;
    for (auto& middle_in : pins_of(filter, PINDIR_INPUT, true)) {
      if (FAILED(connect_direct_types(out, middle_in))) continue;
      // Connecting the input may have made the filter's outputs (or their types).
      for (auto& middle_out : pins_of(filter, PINDIR_OUTPUT, true))
        if (SUCCEEDED(connect_intelligent(middle_out, in, depth + 1))) {
          connected = true;
          break;
        }
      if (connected) break;
      disconnect_both(out);
    }
    if (connected) return S_OK;
    remove_filter(filter);
  }
  return VFW_E_CANNOT_CONNECT;
}

HRESULT C_filter_graph::Connect(IPin* ppinOut, IPin* ppinIn) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  CAutoLock lock(&lock_);
  if (!contains(owner_of(ppinOut)) || !contains(owner_of(ppinIn))) return VFW_E_NOT_IN_GRAPH;
  if (!is_direction(ppinOut, PINDIR_OUTPUT) || !is_direction(ppinIn, PINDIR_INPUT)) return VFW_E_INVALID_DIRECTION;
  if (peer_of(ppinOut) || peer_of(ppinIn)) return VFW_E_ALREADY_CONNECTED;
  return connect_intelligent(ppinOut, ppinIn, 0);
}

HRESULT C_filter_graph::render_pin(IPin* out, bool existing_only, int depth) {
  if (peer_of(out)) return VFW_E_ALREADY_CONNECTED;
  com_ptr<IBaseFilter> own = owner_of(out);
  // Filters without output pins already in the graph first: the renderers
  // the application put there.
  std::vector<com_ptr<IBaseFilter>> candidates;
  for (const member& m : filters_)
    if (m.filter.get() != own.get() && !has_output_pins(m.filter)) candidates.push_back(m.filter);
  for (auto& renderer : candidates)
    for (auto& in : pins_of(renderer, PINDIR_INPUT, true))
      if (SUCCEEDED(connect_intelligent(out, in, depth))) return S_OK;
  if (existing_only || depth >= max_intermediate_depth) return VFW_E_CANNOT_RENDER;

  for (const registered_filter& entry : by_merit(intermediate_registry())) {
    com_ptr<IBaseFilter> filter;
    if (FAILED(entry.make(filter.put())) || !filter) continue;
    if (FAILED(add_filter(filter, entry.name.c_str()))) continue;
    bool rendered = false;
    for (auto& in : pins_of(filter, PINDIR_INPUT, true)) {
      if (FAILED(connect_direct_types(out, in))) continue;
      auto outputs = pins_of(filter, PINDIR_OUTPUT, true);
      if (outputs.empty() && !has_output_pins(filter)) {
        rendered = true;  // a renderer of its own
        break;
      }
      for (auto& next : outputs)
        if (SUCCEEDED(render_pin(next, false, depth + 1))) rendered = true;
      if (rendered) break;
      disconnect_both(out);
    }
    if (rendered) return S_OK;
    remove_filter(filter);
  }
  return VFW_E_CANNOT_RENDER;
}

HRESULT C_filter_graph::Render(IPin* ppinOut) { return RenderEx(ppinOut, 0, nullptr); }

HRESULT C_filter_graph::RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) {
  if (!pPinOut) return E_POINTER;
  if ((dwFlags & ~AM_RENDEREX_RENDERTOEXISTINGRENDERERS) != 0 || pvContext) return E_INVALIDARG;
  CAutoLock lock(&lock_);
  if (!is_direction(pPinOut, PINDIR_OUTPUT)) return VFW_E_INVALID_DIRECTION;
  if (!contains(owner_of(pPinOut))) return VFW_E_NOT_IN_GRAPH;
  return render_pin(pPinOut, (dwFlags & AM_RENDEREX_RENDERTOEXISTINGRENDERERS) != 0, 0);
}

HRESULT C_filter_graph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) {
  if (!lpcwstrFileName || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  auto sources = by_merit(source_registry());
  if (sources.empty()) return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  HRESULT first_failure = S_OK;
  for (const registered_filter& entry : sources) {
    com_ptr<IBaseFilter> filter;
    HRESULT hr = entry.make_source(lpcwstrFileName, filter.put());
    if (SUCCEEDED(hr) && !filter) hr = E_FAIL;
    if (FAILED(hr)) {
      if (SUCCEEDED(first_failure)) first_failure = hr;
      continue;
    }
    CAutoLock lock(&lock_);
    hr = add_filter(filter, lpcwstrFilterName ? lpcwstrFilterName : lpcwstrFileName);
    if (FAILED(hr)) return hr;
    filter.copy_to(ppFilter);
    return hr;
  }
  return first_failure;
}

HRESULT C_filter_graph::AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx*, LPCWSTR lpcwstrFilterName,
                                                  IBaseFilter** ppFilter) {
  if (!pMoniker || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  com_ptr<IBaseFilter> filter;
  HRESULT hr = pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.put_void());
  if (FAILED(hr)) return hr;
  if (!filter) return E_FAIL;
  CAutoLock lock(&lock_);
  hr = add_filter(filter, lpcwstrFilterName);
  if (SUCCEEDED(hr)) filter.copy_to(ppFilter);
  return hr;
}

HRESULT C_filter_graph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR) {
  if (!lpcwstrFile) return E_POINTER;
  com_ptr<IBaseFilter> source;
  HRESULT hr = AddSourceFilter(lpcwstrFile, lpcwstrFile, source.put());
  if (FAILED(hr)) return hr;
  CAutoLock lock(&lock_);
  int rendered = 0, failed = 0;
  for (auto& out : pins_of(source, PINDIR_OUTPUT, true))
    (SUCCEEDED(render_pin(out, false, 0)) ? rendered : failed)++;
  if (rendered == 0) return VFW_E_CANNOT_RENDER;
  return failed ? VFW_S_PARTIAL_RENDER : S_OK;
}

HRESULT C_filter_graph::RenderFile(BSTR strFilename) { return RenderFile(strFilename, nullptr); }

// ---- Graph order and renderers ----------------------------------------------------------

std::vector<com_ptr<IBaseFilter>> C_filter_graph::renderers_first() {
  // A filter is placed once every filter it feeds is placed.
  std::vector<com_ptr<IBaseFilter>> order;
  std::vector<std::pair<com_ptr<IBaseFilter>, std::vector<IBaseFilter*>>> pending;
  for (const member& m : filters_) {
    std::vector<IBaseFilter*> downstream;
    for (auto& out : pins_of(m.filter, PINDIR_OUTPUT, false))
      if (com_ptr<IPin> peer = peer_of(out))
        if (com_ptr<IBaseFilter> f = owner_of(peer)) downstream.push_back(f.get());
    pending.emplace_back(m.filter, std::move(downstream));
  }
  auto placed = [&](IBaseFilter* f) {
    return std::any_of(order.begin(), order.end(), [&](const auto& o) { return o.get() == f; });
  };
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
      return std::all_of(p.second.begin(), p.second.end(), [&](IBaseFilter* d) { return placed(d) || !contains(d); });
    });
    if (ready == pending.end()) ready = pending.begin();  // a cycle: break it anywhere
    order.push_back(ready->first);
    pending.erase(ready);
  }
  return order;
}

std::vector<com_ptr<IBaseFilter>> C_filter_graph::counted_renderers() {
  std::vector<com_ptr<IBaseFilter>> out;
  for (const member& m : filters_) {
    if (!has_connected_rendered_input(m.filter)) continue;
    if (m.filter.as<IMediaSeeking>() || m.filter.as<IMediaPosition>()) out.push_back(m.filter);
  }
  return out;
}

std::vector<C_filter_graph::seeking_chain> C_filter_graph::seeking_chains() {
  std::vector<seeking_chain> chains;
  for (const member& m : filters_) {
    if (!has_connected_rendered_input(m.filter)) continue;
    if (auto seeking = m.filter.as<IMediaSeeking>()) chains.push_back(seeking_chain{m.filter, seeking});
  }
  return chains;
}

template <class Interface>
com_ptr<Interface> C_filter_graph::first_filter_with() {
  for (const member& m : filters_)
    if (auto found = m.filter.as<Interface>()) return found;
  return nullptr;
}

// ---- Clock ------------------------------------------------------------------------------------

void C_filter_graph::set_clock(IReferenceClock* clock, IBaseFilter* provider) {
  com_ptr<IReferenceClock> keep(clock);  // the old clock may be the only holder of the new one's owner
  clock_ = keep;
  clock_provider_ = clock ? provider : nullptr;
  for (const member& m : filters_) m.filter->SetSyncSource(clock);
}

void C_filter_graph::choose_default_clock() {
  // A renderer's clock first (the audio renderer's follows the sound card),
  // then any filter's, then the system clock.
  for (int pass = 0; pass < 2; ++pass)
    for (const member& m : filters_) {
      if (pass == 0 && has_output_pins(m.filter)) continue;
      if (auto clock = m.filter.as<IReferenceClock>()) {
        if (clock_.get() != clock.get()) set_clock(clock, m.filter);
        return;
      }
    }
  if (clock_ && !clock_provider_) return;  // already the system clock
  com_ptr<IReferenceClock> system;
  if (SUCCEEDED(C_system_clock::create(nullptr, IID_IReferenceClock, system.put_void())))
    set_clock(system, nullptr);
}

HRESULT C_filter_graph::SetDefaultSyncSource() {
  CAutoLock lock(&lock_);
  if (state_ == State_Running) return VFW_E_NOT_STOPPED;
  clock_chosen_ = false;
  choose_default_clock();
  return S_OK;
}

HRESULT C_filter_graph::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(&lock_);
  if (state_ == State_Running) return VFW_E_NOT_STOPPED;
  IBaseFilter* provider = nullptr;
  if (pClock)
    for (const member& m : filters_)
      if (auto clock = m.filter.as<IReferenceClock>(); clock.get() == pClock) provider = m.filter.get();
  clock_chosen_ = true;
  set_clock(pClock, provider);
  return S_OK;
}

HRESULT C_filter_graph::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(&lock_);
  clock_.copy_to(pClock);
  return S_OK;
}

HRESULT C_filter_graph::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

// ---- States -----------------------------------------------------------------------------------

void C_filter_graph::stop_all_filters(const std::vector<com_ptr<IBaseFilter>>& order) {
  for (auto& f : order) f->Stop();
}

void C_filter_graph::restart_completion(bool drop_queued) {
  std::vector<com_ptr<IBaseFilter>> renderers = counted_renderers();
  std::lock_guard lock(event_mutex_);
  complete_expected_.clear();
  for (auto& r : renderers) complete_expected_.push_back(r.get());
  complete_received_.clear();
  complete_sent_ = false;
  completion_code_ = 0;
  if (drop_queued) {
    std::erase_if(events_, [](const event& e) { return e.code == EC_COMPLETE; });
    if (events_.empty()) events_waiting_.Reset();
  }
}

bool C_filter_graph::any_filter_intermediate() {
  for (const member& m : filters_) {
    FILTER_STATE s;
    if (m.filter->GetState(0, &s) == VFW_S_STATE_INTERMEDIATE) return true;
  }
  return false;
}

HRESULT C_filter_graph::pause_graph() {
  const FILTER_STATE from = state_;
  if (from == State_Paused) return any_filter_intermediate() ? S_FALSE : S_OK;
  if (from == State_Stopped) {
    if (!clock_chosen_) choose_default_clock();
    if (resume_seek_) {
      // Sources restart where they stopped: tell them where that was.
      REFERENCE_TIME position = held_position_;
      seek_chains(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      segment_start_ = held_position_;
      resume_seek_ = false;
    }
    restart_completion(false);
  } else {
    held_position_ = current_position();
  }
  auto order = renderers_first();
  for (auto& f : order) {
    HRESULT hr = f->Pause();
    if (FAILED(hr)) {
      stop_all_filters(order);
      state_ = State_Stopped;
      resume_seek_ = held_position_ != segment_start_;
      return hr;
    }
  }
  state_ = State_Paused;
  return any_filter_intermediate() ? S_FALSE : S_OK;
}

HRESULT C_filter_graph::run_graph(bool has_start, REFERENCE_TIME start) {
  if (state_ == State_Running) return S_OK;
  const bool fresh = state_ == State_Stopped || held_position_ == segment_start_;
  if (state_ == State_Stopped) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  REFERENCE_TIME now = 0;
  if (has_start) {
    stream_start_ = start;
  } else if (clock_ && SUCCEEDED(clock_->GetTime(&now))) {
    // Stream time goes on from where it paused; a fresh run starts a little later, so that every filter runs first.
    stream_start_ = now - (held_position_ - segment_start_) + (fresh ? run_start_delay : 0);
  } else {
    stream_start_ = 0;
  }
  restart_completion(false);
  auto order = renderers_first();
  for (auto& f : order) {
    HRESULT hr = f->Run(stream_start_);
    if (FAILED(hr)) {
      stop_all_filters(order);
      state_ = State_Stopped;
      resume_seek_ = held_position_ != segment_start_;
      return hr;
    }
  }
  state_ = State_Running;
  return any_filter_intermediate() ? S_FALSE : S_OK;
}

HRESULT C_filter_graph::stop_graph() {
  if (state_ != State_Stopped) held_position_ = current_position();
  HRESULT first_failure = S_OK;
  for (auto& f : renderers_first()) {
    HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(first_failure)) first_failure = hr;
  }
  state_ = State_Stopped;
  resume_seek_ = held_position_ != segment_start_;
  restart_completion(true);
  return first_failure;
}

HRESULT C_filter_graph::Run() {
  CAutoLock lock(&lock_);
  return run_graph(false, 0);
}

HRESULT C_filter_graph::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&lock_);
  return run_graph(true, tStart);
}

HRESULT C_filter_graph::Pause() {
  CAutoLock lock(&lock_);
  return pause_graph();
}

HRESULT C_filter_graph::Stop() {
  CAutoLock lock(&lock_);
  return stop_graph();
}

HRESULT C_filter_graph::state_of_filters(DWORD timeout_ms, FILTER_STATE* state) {
  std::vector<com_ptr<IBaseFilter>> filters;
  {
    CAutoLock lock(&lock_);
    *state = state_;
    for (const member& m : filters_) filters.push_back(m.filter);
  }
  // The time-out is shared: a slow filter leaves less time for the next.
  const DWORD started = timeGetTime();
  HRESULT result = S_OK;
  for (auto& f : filters) {
    DWORD left = 0;
    if (timeout_ms == INFINITE) {
      left = INFINITE;
    } else {
      const DWORD spent = timeGetTime() - started;
      left = spent < timeout_ms ? timeout_ms - spent : 0;
    }
    FILTER_STATE s;
    HRESULT hr = f->GetState(left, &s);
    if (FAILED(hr)) return hr;
    if (hr == VFW_S_STATE_INTERMEDIATE)
      result = VFW_S_STATE_INTERMEDIATE;
    else if (hr == VFW_S_CANT_CUE && result == S_OK)
      result = VFW_S_CANT_CUE;
  }
  return result;
}

HRESULT C_filter_graph::GetState(LONG msTimeout, OAFilterState* pfs) {
  if (!pfs) return E_POINTER;
  FILTER_STATE s;
  HRESULT hr = state_of_filters(msTimeout < 0 ? INFINITE : static_cast<DWORD>(msTimeout), &s);
  *pfs = s;
  return hr;
}

HRESULT C_filter_graph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  return state_of_filters(dwMilliSecsTimeout, State);
}

HRESULT C_filter_graph::StopWhenReady() {
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  FILTER_STATE s;
  state_of_filters(cue_timeout_ms, &s);
  return Stop();
}

// ---- Events ---------------------------------------------------------------------------------------

void C_filter_graph::queue_event(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (notify_flags_ & AM_MEDIAEVENT_NONOTIFY) return;
  events_.push_back(event{code, param1, param2});
  events_waiting_.Set();
  if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) completion_code_ = code;
  event_arrived_.notify_all();
  // Posted under the event lock, so that no message follows SetNotifyWindow(null).
  if (notify_window_) PostMessageA(notify_window_, notify_message_, 0, notify_parameter_);
}

HRESULT C_filter_graph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard lock(event_mutex_);
  if (EventCode == EC_STEP_COMPLETE || EventCode == EC_ERRORABORT || EventCode == EC_USERABORT ||
      (EventCode == EC_COMPLETE && step_filter_ && reinterpret_cast<IBaseFilter*>(EventParam2) == step_filter_)) {
    step_finished_ = true;
    event_arrived_.notify_all();
  }

  if (EventCode != EC_COMPLETE || !default_complete_handling_) {
    queue_event(EventCode, EventParam1, EventParam2);
    return S_OK;
  }
  if (complete_sent_) return S_OK;
  auto* sender = reinterpret_cast<IBaseFilter*>(EventParam2);
  if (!complete_expected_.empty()) {
    if (std::find(complete_expected_.begin(), complete_expected_.end(), sender) == complete_expected_.end())
      return S_OK;  // not a renderer the graph counts
    if (std::find(complete_received_.begin(), complete_received_.end(), sender) == complete_received_.end())
      complete_received_.push_back(sender);
    if (complete_received_.size() < complete_expected_.size()) return S_OK;
  }
  complete_sent_ = true;
  queue_event(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

HRESULT C_filter_graph::GetEventHandle(OAEVENT* hEvent) {
  if (!hEvent) return E_POINTER;
  *hEvent = static_cast<OAEVENT>(events_waiting_.handle());
  return S_OK;
}

HRESULT C_filter_graph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  *lEventCode = 0;
  *lParam1 = *lParam2 = 0;
  std::unique_lock lock(event_mutex_);
  auto ready = [&] { return !events_.empty(); };
  if (msTimeout < 0)
    event_arrived_.wait(lock, ready);
  else if (!event_arrived_.wait_for(lock, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  const event e = events_.front();
  events_.pop_front();
  if (events_.empty()) events_waiting_.Reset();
  *lEventCode = e.code;
  *lParam1 = e.param1;
  *lParam2 = e.param2;
  return S_OK;
}

HRESULT C_filter_graph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  {
    CAutoLock lock(&lock_);
    if (state_ != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock lock(event_mutex_);
  auto done = [&] { return completion_code_ != 0; };
  if (msTimeout < 0)
    event_arrived_.wait(lock, done);
  else if (!event_arrived_.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
    return E_ABORT;
  *pEvCode = completion_code_;
  return S_OK;
}

HRESULT C_filter_graph::CancelDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  default_complete_handling_ = false;
  return S_OK;
}

HRESULT C_filter_graph::RestoreDefaultHandling(LONG lEvCode) {
  if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  default_complete_handling_ = true;
  return S_OK;
}

HRESULT C_filter_graph::SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) {
  std::lock_guard lock(event_mutex_);
  notify_window_ = reinterpret_cast<HWND>(hwnd);
  notify_message_ = static_cast<UINT>(lMsg);
  notify_parameter_ = lInstanceData;
  // Events queued before the window was set are announced too.
  if (notify_window_ && !events_.empty()) PostMessageA(notify_window_, notify_message_, 0, notify_parameter_);
  return S_OK;
}

HRESULT C_filter_graph::SetNotifyFlags(LONG lNoNotifyFlags) {
  if (lNoNotifyFlags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard lock(event_mutex_);
  notify_flags_ = lNoNotifyFlags;
  if (notify_flags_ & AM_MEDIAEVENT_NONOTIFY) {
    events_.clear();
    events_waiting_.Reset();
  }
  return S_OK;
}

HRESULT C_filter_graph::GetNotifyFlags(LONG* lplNoNotifyFlags) {
  if (!lplNoNotifyFlags) return E_POINTER;
  std::lock_guard lock(event_mutex_);
  *lplNoNotifyFlags = notify_flags_;
  return S_OK;
}

// ---- Seeking -------------------------------------------------------------------------------------

bool C_filter_graph::stop_position(REFERENCE_TIME* stop) {
  if (stop_ >= 0) {
    *stop = stop_;
    return true;
  }
  bool found = false;
  REFERENCE_TIME best = 0;
  for (auto& chain : seeking_chains()) {
    LONGLONG value = 0;
    if (chain.seeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME) != S_OK) continue;
    if (chain.seeking->GetStopPosition(&value) != S_OK && chain.seeking->GetDuration(&value) != S_OK) continue;
    best = found ? std::max(best, value) : value;
    found = true;
  }
  *stop = best;
  return found;
}

REFERENCE_TIME C_filter_graph::current_position() {
  REFERENCE_TIME position = held_position_;
  bool completed;
  {
    std::lock_guard lock(event_mutex_);
    completed = complete_sent_;
  }
  if (state_ == State_Running) {
    REFERENCE_TIME now = 0;
    if (clock_ && SUCCEEDED(clock_->GetTime(&now)))
      position = segment_start_ + std::max<REFERENCE_TIME>(0, now - stream_start_);
  }
  REFERENCE_TIME stop = 0;
  if (stop_position(&stop)) {
    if (completed && state_ != State_Stopped) position = stop;
    position = std::min(position, stop);
  }
  return position;
}

HRESULT C_filter_graph::seek_chains(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  HRESULT result = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    LONGLONG c = current ? *current : 0, s = stop ? *stop : 0;
    HRESULT hr = chain.seeking->SetPositions(current ? &c : nullptr, current_flags, stop ? &s : nullptr, stop_flags);
    if (hr == E_NOTIMPL) continue;
    if (FAILED(hr)) {
      if (SUCCEEDED(result) || result == E_NOTIMPL) result = hr;
      continue;
    }
    if (result == E_NOTIMPL) result = S_OK;
  }
  return result;
}

HRESULT C_filter_graph::set_positions_media_time(REFERENCE_TIME* current, DWORD current_flags, REFERENCE_TIME* stop,
                                                 DWORD stop_flags) {
  const DWORD current_mode = current_flags & AM_SEEKING_PositioningBitsMask;
  const DWORD stop_mode = stop_flags & AM_SEEKING_PositioningBitsMask;
  if ((current_mode != AM_SEEKING_NoPositioning && !current) || (stop_mode != AM_SEEKING_NoPositioning && !stop))
    return E_POINTER;

  REFERENCE_TIME old_stop = 0;
  const bool stop_known = stop_position(&old_stop);
  REFERENCE_TIME new_current = 0, new_stop = 0;
  switch (current_mode) {
    case AM_SEEKING_AbsolutePositioning: new_current = *current; break;
    case AM_SEEKING_RelativePositioning: new_current = current_position() + *current; break;
    case AM_SEEKING_IncrementalPositioning: new_current = current_position() + *current; break;
    default: break;
  }
  switch (stop_mode) {
    case AM_SEEKING_AbsolutePositioning: new_stop = *stop; break;
    case AM_SEEKING_RelativePositioning: new_stop = (stop_known ? old_stop : 0) + *stop; break;
    case AM_SEEKING_IncrementalPositioning:
      new_stop = (current_mode != AM_SEEKING_NoPositioning ? new_current : current_position()) + *stop;
      break;
    default: break;
  }
  if (current_mode != AM_SEEKING_NoPositioning && new_current < 0) new_current = 0;

  const bool moves = current_mode != AM_SEEKING_NoPositioning;
  const bool was_running = state_ == State_Running;
  if (moves && was_running) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  // The chains get absolute positions, also for relative requests: each
  // chain's own position may differ from the graph's.
  REFERENCE_TIME c = new_current, s = new_stop;
  HRESULT hr = seek_chains(moves ? &c : nullptr, moves ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning,
                           stop_mode != AM_SEEKING_NoPositioning ? &s : nullptr,
                           stop_mode != AM_SEEKING_NoPositioning ? AM_SEEKING_AbsolutePositioning
                                                                 : AM_SEEKING_NoPositioning);
  if (SUCCEEDED(hr)) {
    if (stop_mode != AM_SEEKING_NoPositioning) stop_ = new_stop;
    if (moves) {
      segment_start_ = held_position_ = new_current;
      resume_seek_ = false;
      restart_completion(true);
    }
  }
  if (moves && was_running) {
    HRESULT run_hr = run_graph(false, 0);
    if (FAILED(run_hr) && SUCCEEDED(hr)) hr = run_hr;
  }
  if (SUCCEEDED(hr)) {
    if ((current_flags & AM_SEEKING_ReturnTime) && current) *current = moves ? new_current : current_position();
    if ((stop_flags & AM_SEEKING_ReturnTime) && stop) stop_position(stop);
  }
  return hr;
}

HRESULT C_filter_graph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  CAutoLock lock(&lock_);
  if (time_format_ == TIME_FORMAT_MEDIA_TIME) return set_positions_media_time(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  // In frames: every value is converted to media time by a chain that counts frames.
  auto convert = [&](LONGLONG* value, REFERENCE_TIME* out) {
    for (auto& chain : seeking_chains())
      if (chain.seeking->ConvertTimeFormat(out, &TIME_FORMAT_MEDIA_TIME, *value, &TIME_FORMAT_FRAME) == S_OK)
        return true;
    return false;
  };
  REFERENCE_TIME current = 0, stop = 0;
  const bool with_current = (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  const bool with_stop = (dwStopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  if ((with_current && (!pCurrent || !convert(pCurrent, &current))) || (with_stop && (!pStop || !convert(pStop, &stop))))
    return with_current && !pCurrent ? E_POINTER : VFW_E_NO_TIME_FORMAT;
  return set_positions_media_time(with_current ? &current : nullptr, dwCurrentFlags & ~AM_SEEKING_ReturnTime,
                                  with_stop ? &stop : nullptr, dwStopFlags & ~AM_SEEKING_ReturnTime);
}

HRESULT C_filter_graph::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  CAutoLock lock(&lock_);
  bool any = false;
  DWORD all = 0;
  for (auto& chain : seeking_chains()) {
    DWORD caps = 0;
    if (chain.seeking->GetCapabilities(&caps) != S_OK) continue;
    all = any ? (all & caps) : caps;
    any = true;
  }
  *pCapabilities = all;
  return any ? S_OK : E_NOTIMPL;
}

HRESULT C_filter_graph::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  const DWORD wanted = *pCapabilities;
  *pCapabilities = wanted & have;
  if (*pCapabilities == wanted) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT C_filter_graph::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  if (*pFormat == TIME_FORMAT_MEDIA_TIME) return S_OK;
  CAutoLock lock(&lock_);
  for (auto& chain : seeking_chains())
    if (chain.seeking->IsFormatSupported(pFormat) == S_OK) return S_OK;
  return S_FALSE;
}

HRESULT C_filter_graph::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT C_filter_graph::GetTimeFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  *pFormat = time_format_;
  return S_OK;
}

HRESULT C_filter_graph::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  return *pFormat == time_format_ ? S_OK : S_FALSE;
}

HRESULT C_filter_graph::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  auto chains = seeking_chains();
  if (*pFormat == TIME_FORMAT_MEDIA_TIME) {
    // Every chain goes back to media time (the graph's own positions are media time).
    for (auto& chain : chains) chain.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
    time_format_ = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  if (*pFormat != TIME_FORMAT_FRAME) return E_INVALIDARG;
  bool any = false;
  HRESULT failure = VFW_E_NO_TIME_FORMAT;
  for (auto& chain : chains) {
    if (chain.seeking->IsFormatSupported(pFormat) != S_OK) continue;
    HRESULT hr = chain.seeking->SetTimeFormat(pFormat);
    if (SUCCEEDED(hr))
      any = true;
    else if (hr != E_NOTIMPL)
      failure = hr;
  }
  if (!any) return failure;
  time_format_ = *pFormat;
  return S_OK;
}

HRESULT C_filter_graph::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  *pDuration = 0;
  CAutoLock lock(&lock_);
  bool any = false;
  HRESULT failure = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    if (chain.seeking->IsUsingTimeFormat(&time_format_) != S_OK) continue;
    LONGLONG d = 0;
    HRESULT hr = chain.seeking->GetDuration(&d);
    if (FAILED(hr)) {
      if (hr != E_NOTIMPL) failure = hr;
      continue;
    }
    *pDuration = any ? std::max(*pDuration, d) : d;
    any = true;
  }
  return any ? S_OK : failure;
}

HRESULT C_filter_graph::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(&lock_);
  REFERENCE_TIME stop = 0;
  if (!stop_position(&stop)) return E_NOTIMPL;
  if (time_format_ == TIME_FORMAT_MEDIA_TIME) {
    *pStop = stop;
    return S_OK;
  }
  return ConvertTimeFormat(pStop, &time_format_, stop, &TIME_FORMAT_MEDIA_TIME);
}

HRESULT C_filter_graph::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  CAutoLock lock(&lock_);
  const REFERENCE_TIME position = current_position();
  if (time_format_ == TIME_FORMAT_MEDIA_TIME) {
    *pCurrent = position;
    return S_OK;
  }
  return ConvertTimeFormat(pCurrent, &time_format_, position, &TIME_FORMAT_MEDIA_TIME);
}

HRESULT C_filter_graph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  CAutoLock lock(&lock_);
  const GUID target = pTargetFormat ? *pTargetFormat : time_format_;
  const GUID source = pSourceFormat ? *pSourceFormat : time_format_;
  if (target == source) {
    *pTarget = Source;
    return S_OK;
  }
  for (auto& chain : seeking_chains())
    if (chain.seeking->ConvertTimeFormat(pTarget, &target, Source, &source) == S_OK) return S_OK;
  return E_NOTIMPL;
}

HRESULT C_filter_graph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  HRESULT hr = S_OK;
  if (pCurrent) hr = GetCurrentPosition(pCurrent);
  if (SUCCEEDED(hr) && pStop) hr = GetStopPosition(pStop);
  return hr;
}

HRESULT C_filter_graph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) return GetDuration(pLatest);
  return S_OK;
}

HRESULT C_filter_graph::SetRate(double dRate) {
  if (dRate <= 0) return E_INVALIDARG;
  CAutoLock lock(&lock_);
  HRESULT result = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    HRESULT hr = chain.seeking->SetRate(dRate);
    if (hr == E_NOTIMPL) continue;
    if (FAILED(hr)) return hr;
    result = S_OK;
  }
  return result;
}

HRESULT C_filter_graph::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = 1.0;
  CAutoLock lock(&lock_);
  for (auto& chain : seeking_chains())
    if (chain.seeking->GetRate(pdRate) == S_OK) return S_OK;
  return S_OK;
}

HRESULT C_filter_graph::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}

// ---- IMediaPosition ---------------------------------------------------------------------------------

namespace {
REFTIME seconds(REFERENCE_TIME t) { return static_cast<double>(t) / UNITS; }
REFERENCE_TIME units(REFTIME s) { return static_cast<REFERENCE_TIME>(s * UNITS + (s < 0 ? -0.5 : 0.5)); }
}  // namespace

HRESULT C_filter_graph::get_Duration(REFTIME* plength) {
  if (!plength) return E_POINTER;
  CAutoLock lock(&lock_);
  const GUID format = time_format_;
  time_format_ = TIME_FORMAT_MEDIA_TIME;
  LONGLONG d = 0;
  HRESULT hr = GetDuration(&d);
  time_format_ = format;
  *plength = seconds(d);
  return hr;
}

HRESULT C_filter_graph::put_CurrentPosition(REFTIME llTime) {
  CAutoLock lock(&lock_);
  REFERENCE_TIME t = units(llTime);
  return set_positions_media_time(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

HRESULT C_filter_graph::get_CurrentPosition(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  CAutoLock lock(&lock_);
  *pllTime = seconds(current_position());
  return S_OK;
}

HRESULT C_filter_graph::get_StopTime(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  CAutoLock lock(&lock_);
  REFERENCE_TIME stop = 0;
  if (!stop_position(&stop)) return E_NOTIMPL;
  *pllTime = seconds(stop);
  return S_OK;
}

HRESULT C_filter_graph::put_StopTime(REFTIME llTime) {
  CAutoLock lock(&lock_);
  REFERENCE_TIME t = units(llTime);
  return set_positions_media_time(nullptr, AM_SEEKING_NoPositioning, &t, AM_SEEKING_AbsolutePositioning);
}

HRESULT C_filter_graph::get_PrerollTime(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  *pllTime = 0;
  return S_OK;
}

HRESULT C_filter_graph::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
HRESULT C_filter_graph::put_Rate(double dRate) { return SetRate(dRate); }
HRESULT C_filter_graph::get_Rate(double* pdRate) { return GetRate(pdRate); }

HRESULT C_filter_graph::CanSeekForward(LONG* pCanSeekForward) {
  if (!pCanSeekForward) return E_POINTER;
  DWORD caps = 0;
  GetCapabilities(&caps);
  *pCanSeekForward = (caps & AM_SEEKING_CanSeekForwards) ? OATRUE : OAFALSE;
  return S_OK;
}

HRESULT C_filter_graph::CanSeekBackward(LONG* pCanSeekBackward) {
  if (!pCanSeekBackward) return E_POINTER;
  DWORD caps = 0;
  GetCapabilities(&caps);
  *pCanSeekBackward = (caps & AM_SEEKING_CanSeekBackwards) ? OATRUE : OAFALSE;
  return S_OK;
}

// ---- IVideoWindow --------------------------------------------------------------------------------------

#define CINNA_VIDEO_WINDOW(call)                                 \
  com_ptr<IVideoWindow> window;                                  \
  {                                                              \
    CAutoLock lock(&lock_);                                      \
    window = first_filter_with<IVideoWindow>();                  \
  }                                                              \
  if (!window) return E_NOINTERFACE;                             \
  return window->call

HRESULT C_filter_graph::put_Caption(BSTR v) { CINNA_VIDEO_WINDOW(put_Caption(v)); }
HRESULT C_filter_graph::get_Caption(BSTR* v) { CINNA_VIDEO_WINDOW(get_Caption(v)); }
HRESULT C_filter_graph::put_WindowStyle(LONG v) { CINNA_VIDEO_WINDOW(put_WindowStyle(v)); }
HRESULT C_filter_graph::get_WindowStyle(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowStyle(v)); }
HRESULT C_filter_graph::put_WindowStyleEx(LONG v) { CINNA_VIDEO_WINDOW(put_WindowStyleEx(v)); }
HRESULT C_filter_graph::get_WindowStyleEx(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowStyleEx(v)); }
HRESULT C_filter_graph::put_AutoShow(LONG v) { CINNA_VIDEO_WINDOW(put_AutoShow(v)); }
HRESULT C_filter_graph::get_AutoShow(LONG* v) { CINNA_VIDEO_WINDOW(get_AutoShow(v)); }
HRESULT C_filter_graph::put_WindowState(LONG v) { CINNA_VIDEO_WINDOW(put_WindowState(v)); }
HRESULT C_filter_graph::get_WindowState(LONG* v) { CINNA_VIDEO_WINDOW(get_WindowState(v)); }
HRESULT C_filter_graph::put_BackgroundPalette(LONG v) { CINNA_VIDEO_WINDOW(put_BackgroundPalette(v)); }
HRESULT C_filter_graph::get_BackgroundPalette(LONG* v) { CINNA_VIDEO_WINDOW(get_BackgroundPalette(v)); }
HRESULT C_filter_graph::put_Visible(LONG v) { CINNA_VIDEO_WINDOW(put_Visible(v)); }
HRESULT C_filter_graph::get_Visible(LONG* v) { CINNA_VIDEO_WINDOW(get_Visible(v)); }
HRESULT C_filter_graph::put_Left(LONG v) { CINNA_VIDEO_WINDOW(put_Left(v)); }
HRESULT C_filter_graph::get_Left(LONG* v) { CINNA_VIDEO_WINDOW(get_Left(v)); }
HRESULT C_filter_graph::put_Width(LONG v) { CINNA_VIDEO_WINDOW(put_Width(v)); }
HRESULT C_filter_graph::get_Width(LONG* v) { CINNA_VIDEO_WINDOW(get_Width(v)); }
HRESULT C_filter_graph::put_Top(LONG v) { CINNA_VIDEO_WINDOW(put_Top(v)); }
HRESULT C_filter_graph::get_Top(LONG* v) { CINNA_VIDEO_WINDOW(get_Top(v)); }
HRESULT C_filter_graph::put_Height(LONG v) { CINNA_VIDEO_WINDOW(put_Height(v)); }
HRESULT C_filter_graph::get_Height(LONG* v) { CINNA_VIDEO_WINDOW(get_Height(v)); }
HRESULT C_filter_graph::put_Owner(OAHWND v) { CINNA_VIDEO_WINDOW(put_Owner(v)); }
HRESULT C_filter_graph::get_Owner(OAHWND* v) { CINNA_VIDEO_WINDOW(get_Owner(v)); }
HRESULT C_filter_graph::put_MessageDrain(OAHWND v) { CINNA_VIDEO_WINDOW(put_MessageDrain(v)); }
HRESULT C_filter_graph::get_MessageDrain(OAHWND* v) { CINNA_VIDEO_WINDOW(get_MessageDrain(v)); }
HRESULT C_filter_graph::get_BorderColor(LONG* v) { CINNA_VIDEO_WINDOW(get_BorderColor(v)); }
HRESULT C_filter_graph::put_BorderColor(LONG v) { CINNA_VIDEO_WINDOW(put_BorderColor(v)); }
HRESULT C_filter_graph::get_FullScreenMode(LONG* v) { CINNA_VIDEO_WINDOW(get_FullScreenMode(v)); }
HRESULT C_filter_graph::put_FullScreenMode(LONG v) { CINNA_VIDEO_WINDOW(put_FullScreenMode(v)); }
HRESULT C_filter_graph::SetWindowForeground(LONG v) { CINNA_VIDEO_WINDOW(SetWindowForeground(v)); }
HRESULT C_filter_graph::NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) {
  CINNA_VIDEO_WINDOW(NotifyOwnerMessage(hwnd, uMsg, wParam, lParam));
}
HRESULT C_filter_graph::SetWindowPosition(LONG l, LONG t, LONG w, LONG h) { CINNA_VIDEO_WINDOW(SetWindowPosition(l, t, w, h)); }
HRESULT C_filter_graph::GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  CINNA_VIDEO_WINDOW(GetWindowPosition(l, t, w, h));
}
HRESULT C_filter_graph::GetMinIdealImageSize(LONG* w, LONG* h) { CINNA_VIDEO_WINDOW(GetMinIdealImageSize(w, h)); }
HRESULT C_filter_graph::GetMaxIdealImageSize(LONG* w, LONG* h) { CINNA_VIDEO_WINDOW(GetMaxIdealImageSize(w, h)); }
HRESULT C_filter_graph::GetRestorePosition(LONG* l, LONG* t, LONG* w, LONG* h) {
  CINNA_VIDEO_WINDOW(GetRestorePosition(l, t, w, h));
}
HRESULT C_filter_graph::HideCursor(LONG v) { CINNA_VIDEO_WINDOW(HideCursor(v)); }
HRESULT C_filter_graph::IsCursorHidden(LONG* v) { CINNA_VIDEO_WINDOW(IsCursorHidden(v)); }

#undef CINNA_VIDEO_WINDOW

// ---- IVideoFrameStep ------------------------------------------------------------------------------------

HRESULT C_filter_graph::CanStep(LONG bMultiple, IUnknown* pStepObject) {
  com_ptr<IVideoFrameStep> stepper;
  {
    CAutoLock lock(&lock_);
    stepper = first_filter_with<IVideoFrameStep>();
  }
  if (!stepper) return VFW_E_FRAME_STEP_UNSUPPORTED;
  return stepper->CanStep(bMultiple, pStepObject);
}

HRESULT C_filter_graph::CancelStep() {
  com_ptr<IVideoFrameStep> stepper;
  {
    CAutoLock lock(&lock_);
    stepper = first_filter_with<IVideoFrameStep>();
  }
  return stepper ? stepper->CancelStep() : S_OK;
}

HRESULT C_filter_graph::Step(DWORD dwFrames, IUnknown* pStepObject) {
  if (dwFrames == 0 || pStepObject) return E_INVALIDARG;
  std::unique_lock graph_lock(lock_);
  com_ptr<IBaseFilter> renderer;
  com_ptr<IVideoFrameStep> stepper;
  for (const member& m : filters_)
    if ((stepper = m.filter.as<IVideoFrameStep>())) {
      renderer = m.filter;
      break;
    }
  if (!stepper) return VFW_E_FRAME_STEP_UNSUPPORTED;

  const bool was_stopped = state_ == State_Stopped;
  if (state_ != State_Paused) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  if (was_stopped) {
    // The step counts from the first frame, so that frame must be shown first.
    graph_lock.unlock();
    FILTER_STATE s;
    state_of_filters(cue_timeout_ms, &s);
    graph_lock.lock();
  }
  {
    std::lock_guard lock(event_mutex_);
    step_filter_ = renderer.get();
    step_finished_ = false;
  }
  HRESULT hr = stepper->Step(dwFrames, nullptr);
  if (SUCCEEDED(hr)) hr = run_graph(false, 0);
  bool finished = false;
  if (SUCCEEDED(hr)) {
    // Streaming threads may need the graph (a format change reconnecting a
    // pin) while the frame comes: wait without the graph lock.
    graph_lock.unlock();
    {
      std::unique_lock lock(event_mutex_);
      finished = event_arrived_.wait_for(lock, std::chrono::milliseconds(step_timeout_ms), [&] { return step_finished_; });
    }
    graph_lock.lock();
    if (!finished) stepper->CancelStep();
    HRESULT pause_hr = pause_graph();
    if (FAILED(pause_hr)) hr = pause_hr;
    else if (!finished) hr = VFW_E_TIMEOUT;
    else hr = S_OK;
    if (finished) {
      // A renderer that shows the stepped frame at once, without waiting for
      // the clock, knows its time; the graph ran only for a moment.
      if (auto seeking = renderer.as<IMediaSeeking>()) {
        LONGLONG shown = 0;
        if (seeking->GetCurrentPosition(&shown) == S_OK && shown > held_position_) held_position_ = shown;
      }
    }
  }
  {
    std::lock_guard lock(event_mutex_);
    step_filter_ = nullptr;
  }
  return hr;
}
