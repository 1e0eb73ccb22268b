/*
 * Connects pins of filters in the graph, directly or through filters it creates on the way.
 * Connect and Render search depth first: a pin pair is tried with each offered type, and when that
 * fails a registered intermediate filter is added, its input connected and the search continued
 * from its outputs. connect_intelligent and render_pin recurse under the graph lock their public
 * callers hold, and remove a tried filter that leads nowhere before trying the next. Source
 * filters are created before the lock is taken; RenderFile adds one and renders its outputs.
 */
#include "platform/dshow/filter_graph.h"

#include <algorithm>

#include "platform/dshow/filter_graph_internal.h"
#include "platform/dshow/media_type.h"

using namespace filter_graph_internal;

namespace {

// Bounds the recursion: depths 0 to 3 may insert a filter, depth 4 only connects directly, so
// connect_intelligent puts at most four filters between two pins. render_pin shares the same
// count.
constexpr int max_intermediate_depth = 4;

}  // namespace

// ---- Connections --------------------------------------------------------------------------

HRESULT C_filter_graph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  CAutoLock lock(&lock_);
  // Ownership is the only thing checked here; type, null or not, goes to the pin as it is, and no
  // filter is inserted on failure.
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
  // Connect is called on the output pin, so the pair is put in order whichever end the caller
  // passed. The com_ptrs keep both pins alive while the connection is broken.
  com_ptr<IPin> out = ppin, in = peer;
  if (!is_direction(ppin, PINDIR_OUTPUT)) std::swap(out, in);
  // The type may belong to the connection being broken: keep a copy.
  CMediaType type;
  if (pmt) type = *pmt;
  // Each pin holds its own side of the connection, so both ends must be freed before Connect. If
  // Connect then fails, both stay unconnected.
  out->Disconnect();
  in->Disconnect();
  return out->Connect(in, pmt ? &type : nullptr);
}

// Tries the output pin's types before the input pin's: with three types on one and two on the
// other, up to five attempts, the first success ending them. Otherwise the last failure is
// returned.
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
  // Neither pin listed a type, so the loops attempted nothing; a null type leaves the choice to
  // the pins.
  if (!any_type) return out->Connect(in, nullptr);
  return last;
}

HRESULT C_filter_graph::connect_intelligent(IPin* out, IPin* in, int depth) {
  HRESULT hr = connect_direct_types(out, in);
  if (SUCCEEDED(hr)) return hr;
  // These failures come from the pins themselves, not from the type, so an intermediate filter
  // could not help.
  if (hr == VFW_E_ALREADY_CONNECTED || hr == VFW_E_NOT_STOPPED || hr == VFW_E_INVALID_DIRECTION) return hr;
  if (depth >= max_intermediate_depth) return VFW_E_CANNOT_CONNECT;
  com_ptr<IBaseFilter> target = owner_of(in);
  for (const registered_filter& entry : by_merit(intermediate_registry())) {
    com_ptr<IBaseFilter> filter;
    if (FAILED(entry.make(filter.put())) || !filter) continue;
    if (FAILED(add_filter(filter, entry.name.c_str()))) continue;
    bool connected = false;
    // Connects the near half first, then searches from the new filter's outputs towards the same
    // input. If a decoder accepts what out delivers and its output suits in, the call at depth 1
    // succeeds with its direct attempt and one filter has been inserted.
    for (auto& middle_in : pins_of(filter, PINDIR_INPUT, true)) {
      if (FAILED(connect_direct_types(out, middle_in))) continue;
      // Connecting the input may have made the filter's outputs (or their types).
      for (auto& middle_out : pins_of(filter, PINDIR_OUTPUT, true))
        if (SUCCEEDED(connect_intelligent(middle_out, in, depth + 1))) {
          connected = true;
          break;
        }
      if (connected) break;
      // The near half did connect, so out must be freed again, or the next input pin would be
      // refused as already connected.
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
  // Refused before the search starts, so that no filter is created for a pin already in use.
  if (peer_of(ppinOut) || peer_of(ppinIn)) return VFW_E_ALREADY_CONNECTED;
  return connect_intelligent(ppinOut, ppinIn, 0);
}

HRESULT C_filter_graph::render_pin(IPin* out, bool existing_only, int depth) {
  // RenderEx leaves this check to render_pin, which also meets it for each output it recurses
  // into.
  if (peer_of(out)) return VFW_E_ALREADY_CONNECTED;
  com_ptr<IBaseFilter> own = owner_of(out);
  // Filters without output pins already in the graph first: the renderers
  // the application put there.
  std::vector<com_ptr<IBaseFilter>> candidates;
  // The candidates are copied first because connect_intelligent adds and removes filters, which
  // would invalidate an iteration over filters_. The pin's own filter is left out.
  for (const member& m : filters_)
    if (m.filter.get() != own.get() && !has_output_pins(m.filter)) candidates.push_back(m.filter);
  for (auto& renderer : candidates)
    for (auto& in : pins_of(renderer, PINDIR_INPUT, true))
      if (SUCCEEDED(connect_intelligent(out, in, depth))) return S_OK;
  // existing_only rules out new renderers only; the attempts above may already have inserted
  // intermediate filters.
  if (existing_only || depth >= max_intermediate_depth) return VFW_E_CANNOT_RENDER;

  for (const registered_filter& entry : by_merit(intermediate_registry())) {
    com_ptr<IBaseFilter> filter;
    if (FAILED(entry.make(filter.put())) || !filter) continue;
    if (FAILED(add_filter(filter, entry.name.c_str()))) continue;
    bool rendered = false;
    for (auto& in : pins_of(filter, PINDIR_INPUT, true)) {
      // Direct types suffice here, since longer chains arise from render_pin recursing on the
      // outputs.
      if (FAILED(connect_direct_types(out, in))) continue;
      auto outputs = pins_of(filter, PINDIR_OUTPUT, true);
      // An empty list alone does not make a renderer: the filter must have no output pins at all,
      // otherwise its input is disconnected again.
      if (outputs.empty() && !has_output_pins(filter)) {
        rendered = true;  // a renderer of its own
        break;
      }
      // Each output is tried even after one has succeeded, and a single rendered output is enough
      // to keep the filter.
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
    // Runs without the graph lock, so a slow file open does not hold up other graph calls.
    HRESULT hr = entry.make_source(lpcwstrFileName, filter.put());
    if (SUCCEEDED(hr) && !filter) hr = E_FAIL;
    if (FAILED(hr)) {
      // The failure of the source tried first is the one reported; later ones do not replace it.
      if (SUCCEEDED(first_failure)) first_failure = hr;
      continue;
    }
    CAutoLock lock(&lock_);
    hr = add_filter(filter, lpcwstrFilterName ? lpcwstrFilterName : lpcwstrFileName);
    if (FAILED(hr)) return hr;
    filter.copy_to(ppFilter);
    // Returns hr rather than S_OK, so a success code such as VFW_S_DUPLICATE_NAME reaches the
    // caller.
    return hr;
  }
  return first_failure;
}

HRESULT C_filter_graph::AddSourceFilterForMoniker(IMoniker* pMoniker, IBindCtx*, LPCWSTR lpcwstrFilterName,
                                                  IBaseFilter** ppFilter) {
  if (!pMoniker || !ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  com_ptr<IBaseFilter> filter;
  // Bound before the lock is taken, as in AddSourceFilter.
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
  // Counts both results: of two outputs, one rendered and one failed gives VFW_S_PARTIAL_RENDER. A
  // source with no outputs to render ends as VFW_E_CANNOT_RENDER, and the source stays in the
  // graph.
  for (auto& out : pins_of(source, PINDIR_OUTPUT, true)) (SUCCEEDED(render_pin(out, false, 0)) ? rendered : failed)++;
  if (rendered == 0) return VFW_E_CANNOT_RENDER;
  return failed ? VFW_S_PARTIAL_RENDER : S_OK;
}

HRESULT C_filter_graph::RenderFile(BSTR strFilename) { return RenderFile(strFilename, nullptr); }
