/*
 * Edits a DirectShow filter graph by cutting and remaking pin connections, and writes it out as
 * text for diagnosis. One pin walk serves everything: it picks pins by direction and by whether
 * they are connected, so connected pins lead to neighbouring filters and free ones take new
 * connections. Inserting and replacing therefore keep an order: find the neighbour while the link
 * exists, cut the link at both ends, then connect. No state is held between calls, so after an
 * error the graph may be left half edited.
 */
#include "engine/graph_helpers.h"

#include <cstdlib>
#include <string>

#include "foundation/stream.h"
#include "foundation/xstr.h"
#include "platform/dshow/error_text.h"

namespace {

// The video renderers that find_renderer stops at.
const CLSID* const video_renderers[] = {&CLSID_VideoRenderer, &CLSID_VideoMixingRenderer9, &CLSID_VideoMixingRenderer};

// A filter whose class id cannot be read counts as no renderer, so find_renderer walks on past it.
bool is_video_renderer(IBaseFilter* filter) {
  CLSID id{};
  if (FAILED(filter->GetClassID(&id))) return false;
  for (const CLSID* renderer : video_renderers)
    if (id == *renderer) return true;
  return false;
}

com_ptr<IPin> connected_to(IPin* pin) {
  com_ptr<IPin> other;
  if (FAILED(pin->ConnectedTo(other.put()))) other = nullptr;
  return other;
}

// Walks the filter's pins of one direction and returns the n-th one whose
// connection state is `connected`.
com_ptr<IPin> nth_pin(IBaseFilter* filter, PIN_DIRECTION direction, bool connected, int n) {
  com_ptr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.put())) || !pins) return nullptr;
  com_ptr<IPin> pin;
  while (pins->Next(1, pin.put(), nullptr) == S_OK && pin) {
    PIN_DIRECTION pin_direction;
    if (FAILED(pin->QueryDirection(&pin_direction)) || pin_direction != direction) continue;
    // Only pins that pass both tests use up n: with outputs free, connected, connected, asking for
    // connected pin 1 gives the third.
    if (static_cast<bool>(connected_to(pin)) != connected) continue;
    if (n == 0) return pin;
    --n;
  }
  return nullptr;
}

HRESULT pin_filter(IPin* pin, com_ptr<IBaseFilter>& filter) {
  PIN_INFO info{};
  HRESULT hr = pin->QueryPinInfo(&info);
  if (FAILED(hr)) return hr;
  // QueryPinInfo hands over a counted reference to the filter; attach takes it without counting
  // again.
  filter.attach(info.pFilter);
  return filter ? S_OK : E_FAIL;
}

// The graph's Disconnect clears one pin only, so each end of a connection needs its own call.
HRESULT disconnect_pair(IGraphBuilder* graph, IPin* first, IPin* second) {
  HRESULT hr = graph->Disconnect(first);
  if (FAILED(hr)) return hr;
  return graph->Disconnect(second);
}

HRESULT put_filter(IGraphBuilder* graph, IBaseFilter* added, IBaseFilter* old, int n, bool replace) {
  com_ptr<IPin> in = find_pin(old, PINDIR_INPUT, n);
  if (!in) return E_FAIL;
  com_ptr<IPin> up;
  HRESULT hr = in->ConnectedTo(up.put());
  if (FAILED(hr)) return hr;
  com_ptr<IBaseFilter> up_filter;
  if (FAILED(hr = pin_filter(up, up_filter))) return hr;
  // The cut comes before connecting because connect_filters looks for free pins, and the feeding
  // filter's output is not one until now. up had to be read earlier: a cut pin no longer knows its
  // peer.
  if (FAILED(hr = disconnect_pair(graph, up, in))) return hr;
  if (FAILED(hr = connect_filters(graph, up_filter, added))) return hr;

  if (!replace) {
    hr = connect_filters(graph, added, old);
    return FAILED(hr) ? hr : S_OK;
  }

  // When nothing follows old, added becomes the end of the chain.
  com_ptr<IPin> out = find_pin(old, PINDIR_OUTPUT, 0);
  com_ptr<IPin> down = out ? connected_to(out) : nullptr;
  if (down) {
    com_ptr<IBaseFilter> down_filter;
    if (FAILED(hr = pin_filter(down, down_filter))) return hr;
    if (FAILED(hr = disconnect_pair(graph, out, down))) return hr;
    if (FAILED(hr = connect_filters(graph, added, down_filter))) return hr;
  }
  graph->RemoveFilter(old);
  return S_OK;
}

C_string filter_name(IBaseFilter* filter) {
  FILTER_INFO info{};
  if (FAILED(filter->QueryFilterInfo(&info))) return C_string();
  // QueryFilterInfo adds a reference to the graph in info, which has to be given back here.
  QueryFilterInfoReleaseGraph(info);
  info.achName[MAX_FILTER_NAME - 1] = 0;
  return C_string(info.achName).to_narrow("?");
}

}  // namespace

com_ptr<IPin> find_pin(IBaseFilter* filter, PIN_DIRECTION direction, int n) {
  return nth_pin(filter, direction, true, n);
}

com_ptr<IPin> free_pin(IBaseFilter* filter, PIN_DIRECTION direction) { return nth_pin(filter, direction, false, 0); }

com_ptr<IBaseFilter> neighbour(IBaseFilter* filter, PIN_DIRECTION direction, int n) {
  com_ptr<IPin> pin = find_pin(filter, direction, n);
  if (!pin) return nullptr;
  com_ptr<IPin> other = connected_to(pin);
  com_ptr<IBaseFilter> result;
  if (!other || FAILED(pin_filter(other, result))) return nullptr;
  return result;
}

HRESULT connect_filters(IGraphBuilder* graph, IBaseFilter* a, IBaseFilter* b) {
  com_ptr<IPin> out = free_pin(a, PINDIR_OUTPUT);
  com_ptr<IPin> in = free_pin(b, PINDIR_INPUT);
  if (!out || !in) return E_FAIL;
  return graph->Connect(out, in);
}

HRESULT insert_filter(IGraphBuilder* graph, IBaseFilter* added, IBaseFilter* old, int n) {
  return put_filter(graph, added, old, n, false);
}

HRESULT replace_filter(IGraphBuilder* graph, IBaseFilter* added, IBaseFilter* old, int n) {
  return put_filter(graph, added, old, n, true);
}

com_ptr<IBaseFilter> find_renderer(IGraphBuilder* graph, IBaseFilter* start) {
  com_ptr<IBaseFilter> current = neighbour(start, PINDIR_OUTPUT, 0);
  while (current) {
    if (is_video_renderer(current)) return current;
    // next is looked up before current goes, since removal breaks the connections that lead to it.
    // With start, A, B, renderer, both A and B are removed and the renderer is returned, no longer
    // connected to start.
    com_ptr<IBaseFilter> next = neighbour(current, PINDIR_OUTPUT, 0);
    if (!next) return current;
    graph->RemoveFilter(current);
    current = next;
  }
  return nullptr;
}

C_string error_text(HRESULT hr) {
  char text[256] = {};
  // A result of 0 means that there is no text for the code. The fallback prints it signed:
  // 0x80004005 would read -2147467259.
  if (AMGetErrorTextA(hr, text, sizeof text) != 0) return C_string(text);
  return C_xstr("unknown error: %").feed(static_cast<int32_t>(hr)).result();
}

void dump_graph(IFilterGraph* graph, const char* log_path) {
  C_file log;
  if (!log.open(log_path, C_file::mode_write)) return;
  C_stream& out = *log.stream();
  com_ptr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.put())) || !filters) {
    out.write_chars("IFilterGraph::EnumFilters failed\n");
    return;
  }
  com_ptr<IBaseFilter> filter;
  while (filters->Next(1, filter.put(), nullptr) == S_OK && filter) {
    out.write_chars("Filter: ");
    out.write_chars(filter_name(filter).c_str());
    CLSID id{};
    filter->GetClassID(&id);
    out.write_chars(str_printf(" {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n", id.Data1, id.Data2, id.Data3,
                               id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                               id.Data4[6], id.Data4[7])
                        .c_str());
    for (PIN_DIRECTION direction : {PINDIR_INPUT, PINDIR_OUTPUT}) {
      // Neighbours are asked for until none comes, so a direction without connections writes no
      // line.
      for (int i = 0;; ++i) {
        com_ptr<IBaseFilter> other = neighbour(filter, direction, i);
        if (!other) break;
        out.write_chars(i > 0 ? "         " : direction == PINDIR_INPUT ? "  In: " : "  Out: ");
        out.write_chars(filter_name(other).c_str());
        out.write_chars("\n");
      }
    }
    out.write_chars("\n");
  }
}

void dump_graph_if_asked(IFilterGraph* graph) {
  const char* path = std::getenv(graph_log_variable);
  if (path && *path) dump_graph(graph, path);
}
