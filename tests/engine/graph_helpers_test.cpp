// Graph helpers and the graph dump, on a small graph of our own: filters
// with any number of plain pins, and a graph whose Connect joins two pins
// directly (or fails on request), so every edit can be checked pin by pin.

#include "engine/graph_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/dshow/error_text.h"
#include "platform/dshow/filter_graph.h"
#include "tests/support/scratch.h"
#include "tests/support/test_filters.h"

namespace {

// The program's own scratch folder, removed when the program ends.
const std::string& scratch_dir() {
  static const scratch_folder folder("graph");
  return folder.path();
}

// One enumerator for both pins and filters. It works on its own list of counted pointers, so the
// graph may be edited during an enumeration and the items stay alive until the enumerator goes.
template <class Interface, class Item>
class fake_enum : public Interface {
 public:
  explicit fake_enum(std::vector<com_ptr<Item>> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == iid_of<Interface>()) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Kept in a local because the members are gone after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // A short read still delivers what is left and reports it through S_FALSE and the count: with
  // three items, asking for two gives two and S_OK, then one and S_FALSE. The count pointer may be
  // null.
  HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
    ULONG n = 0;
    for (; n < count && position_ < items_.size(); ++n) items_[position_++].copy_to(&out[n]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Stops at the end of the list: from position 2 of three items, skipping five leaves the
    // position at 3.
    position_ = std::min(items_.size(), position_ + count);
    return S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(Interface**) override { return E_NOTIMPL; }

 private:
  // Private, so the object cannot live on the stack and goes away through Release.
  virtual ~fake_enum() = default;
  std::vector<com_ptr<Item>> items_;
  size_t position_ = 0;
  // Starts at one, the reference that belongs to whoever receives the enumerator from EnumPins or
  // EnumFilters.
  std::atomic<ULONG> refs_{1};
};

class fake_filter;

// A pin whose references count on its filter; a connection holds a
// reference to the other pin.
class fake_pin : public IPin {
 public:
  fake_pin(fake_filter* owner, PIN_DIRECTION direction) : owner_(owner), direction_(direction) {}
  virtual ~fake_pin() = default;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = static_cast<IPin*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override;
  ULONG Release() override;

  // The receiver is asked first and this side is recorded only if it agrees, so a refused
  // connection leaves this pin free. Directions and media types are not checked; the tests pass
  // pins that fit.
  HRESULT Connect(IPin* receiver, const AM_MEDIA_TYPE*) override {
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = receiver->ReceiveConnection(this, nullptr);
    if (SUCCEEDED(hr)) connected_ = receiver;
    return hr;
  }
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE*) override {
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    connected_ = connector;
    return S_OK;
  }
  // Frees this side alone. The other pin keeps its pointer until it is disconnected too, which is
  // why disconnect_all works on both ends. A free pin answers S_FALSE, so calling it on
  // unconnected pins does no harm.
  HRESULT Disconnect() override {
    if (!connected_) return S_FALSE;
    connected_ = nullptr;
    return S_OK;
  }
  HRESULT ConnectedTo(IPin** pin) override {
    connected_.copy_to(pin);
    return connected_ ? S_OK : VFW_E_NOT_CONNECTED;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* direction) override {
    *direction = direction_;
    return S_OK;
  }
  HRESULT QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override { return S_OK; }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // Borrowed, without an added reference; it stays valid while the connection stands.
  IPin* peer() const { return connected_.get(); }

 private:
  // A plain pointer, because the filter owns the pin and deletes it in its destructor; a counted
  // one would keep the filter alive for ever.
  fake_filter* owner_;
  PIN_DIRECTION direction_;
  // A reference to a pin counts on that pin's filter, so two connected filters keep each other
  // alive until both ends are disconnected.
  com_ptr<IPin> connected_;
};

// A filter that processes nothing: state changes just succeed, and what matters is its name, its
// class id and its pins. A pin's index is its place in the pin string, so "iioo" has inputs 0 and
// 1 and outputs 2 and 3.
class fake_filter : public IBaseFilter {
 public:
  // Pins in enumeration order: 'i' for an input, 'o' for an output.
  fake_filter(std::u16string name, const char* pins, CLSID id = GUID_NULL) : name_(std::move(name)), id_(id) {
    // The pins are owned through plain pointers, since they have no count of their own to release.
    for (const char* p = pins; *p; ++p) pins_.push_back(new fake_pin(this, *p == 'i' ? PINDIR_INPUT : PINDIR_OUTPUT));
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
      *ppv = static_cast<IBaseFilter*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // This count includes the references to the pins, so the filter is deleted only when neither it
  // nor one of its pins is held.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetClassID(CLSID* id) override {
    *id = id_;
    return S_OK;
  }
  HRESULT Stop() override { return S_OK; }
  HRESULT Pause() override { return S_OK; }
  HRESULT Run(REFERENCE_TIME) override { return S_OK; }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    *state = State_Stopped;
    return S_OK;
  }
  HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }
  HRESULT GetSyncSource(IReferenceClock** clock) override {
    *clock = nullptr;
    return S_OK;
  }
  // The list holds a counted pointer to each pin, and through the pins the enumerator keeps this
  // filter alive.
  HRESULT EnumPins(IEnumPins** pins) override {
    std::vector<com_ptr<IPin>> all(pins_.begin(), pins_.end());
    *pins = new fake_enum<IEnumPins, IPin>(std::move(all));
    return S_OK;
  }
  HRESULT FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
  HRESULT QueryFilterInfo(FILTER_INFO* info) override {
    std::fill(std::begin(info->achName), std::end(info->achName), 0);
    // Cuts a long name to leave room for the terminator, which the zero fill above has already
    // written.
    std::copy(name_.begin(), name_.begin() + std::min<size_t>(name_.size(), MAX_FILTER_NAME - 1), info->achName);
    info->pGraph = graph_;
    // The caller receives a counted graph pointer and has to release it, as QueryFilterInfo
    // requires.
    if (graph_) graph_->AddRef();
    return S_OK;
  }
  // The name argument is ignored: the filter keeps the one from its constructor, and add() passes
  // the same text. A null graph marks the filter as removed.
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR) override {
    graph_ = graph;
    return S_OK;
  }
  HRESULT QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  fake_pin* pin(size_t i) { return pins_.at(i); }
  size_t pin_count() const { return pins_.size(); }
  // The filter that pin i is connected to, or null.
  fake_filter* peer_filter(size_t i) {
    IPin* other = pins_.at(i)->peer();
    if (!other) return nullptr;
    PIN_INFO info{};
    other->QueryPinInfo(&info);
    // The cast holds because the pins linked in these tests belong to fake filters.
    fake_filter* f = static_cast<fake_filter*>(info.pFilter);
    // Drops the reference that QueryPinInfo added. The returned pointer is borrowed and stays
    // valid through the connection, which holds the other filter.
    QueryPinInfoReleaseFilter(info);
    return f;
  }
  const std::u16string& name() const { return name_; }
  bool in_graph() const { return graph_ != nullptr; }

 private:
  virtual ~fake_filter() {
    for (fake_pin* p : pins_) delete p;
  }
  std::u16string name_;
  CLSID id_;
  std::vector<fake_pin*> pins_;
  IFilterGraph* graph_ = nullptr;  // not held, as in DirectShow
  std::atomic<ULONG> refs_{1};
};

// Pin and filter share one count, so holding a pin keeps its filter. These bodies stand here
// because they need the complete fake_filter.
ULONG fake_pin::AddRef() { return owner_->AddRef(); }
ULONG fake_pin::Release() { return owner_->Release(); }
HRESULT fake_pin::QueryPinInfo(PIN_INFO* info) {
  info->pFilter = owner_;
  // The filter in PIN_INFO is counted for the caller, who gives it back with
  // QueryPinInfoReleaseFilter.
  owner_->AddRef();
  info->dir = direction_;
  info->achName[0] = 0;
  return S_OK;
}

// The graph: filters in the order added; Connect joins the two pins given
// (no converters) unless the pair was marked to fail; RemoveFilter breaks
// the filter's connections first, as DirectShow's does.
class fake_graph : public IGraphBuilder {
 public:
  // Connected filters hold each other, so releasing the list alone would never bring their counts
  // to zero. The connections are broken first, and then the list can free them.
  ~fake_graph() {
    for (auto& f : filters_) disconnect_all(static_cast<fake_filter*>(f.get()));
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
      *ppv = static_cast<IGraphBuilder*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }  // lives on the test's stack
  ULONG Release() override { return 1; }

  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
    filters_.emplace_back(filter);
    return filter->JoinFilterGraph(this, name);
  }
  // The order matters: the entry in filters_ may be the last reference, so the filter is
  // disconnected and told to leave before the entry is erased. A test may afterwards compare the
  // old pointer with has() but must not use it.
  HRESULT RemoveFilter(IBaseFilter* filter) override {
    auto it = std::find(filters_.begin(), filters_.end(), com_ptr<IBaseFilter>(filter));
    if (it == filters_.end()) return VFW_E_NOT_FOUND;
    disconnect_all(static_cast<fake_filter*>(filter));
    filter->JoinFilterGraph(nullptr, nullptr);
    filters_.erase(it);
    ++removals;
    return S_OK;
  }
  HRESULT EnumFilters(IEnumFilters** out) override {
    if (fail_enum_filters) return E_FAIL;
    *out = new fake_enum<IEnumFilters, IBaseFilter>(filters_);
    return S_OK;
  }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  // Goes straight to the pins, past the counter and the refusals that Connect applies.
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) override { return out->Connect(in, type); }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin* pin) override { return pin->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return S_OK; }
  HRESULT Connect(IPin* out, IPin* in) override {
    // Counted before the refusal check, so a refused attempt counts as well.
    ++connects;
    if (refused.count(pin_owner(out)) || refused.count(pin_owner(in))) return VFW_E_CANNOT_CONNECT;
    return out->Connect(in, nullptr);
  }
  HRESULT Render(IPin*) override { return E_NOTIMPL; }
  HRESULT RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
  HRESULT Abort() override { return E_NOTIMPL; }
  HRESULT ShouldOperationContinue() override { return S_OK; }

  // Makes a filter, adds it and returns it (the graph keeps the reference).
  fake_filter* add(std::u16string name, const char* pins, CLSID id = GUID_NULL) {
    auto* f = new fake_filter(name, pins, id);
    AddFilter(f, name.c_str());
    // A new filter starts with one reference and AddFilter took another. Giving up the first
    // leaves the graph as the holder, so RemoveFilter can free the filter.
    f->Release();
    return f;
  }
  // Connects output pin `out` of a to input pin `in` of b directly.
  void link(fake_filter* a, size_t out, fake_filter* b, size_t in) {
    // Uses the pins directly, so building a test graph neither raises the connect counter nor
    // meets a refusal.
    ASSERT_EQ(a->pin(out)->Connect(b->pin(in), nullptr), S_OK);
  }
  // Compares addresses only: a removed filter may be gone already.
  bool has(const fake_filter* f) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const com_ptr<IBaseFilter>& p) { return p.get() == f; });
  }

  // May be filled after the graph has been built, as link() does not look at it; only later calls
  // of Connect are affected.
  std::set<IBaseFilter*> refused;  // Connect fails when either end belongs to one of these
  // Makes EnumFilters fail, to reach the error line of the dump.
  bool fail_enum_filters = false;
  int connects = 0, removals = 0;

 private:
  // The reference is given back before returning, so the result is good for comparing addresses
  // while the pin is alive.
  static IBaseFilter* pin_owner(IPin* pin) {
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    IBaseFilter* f = info.pFilter;
    QueryPinInfoReleaseFilter(info);
    return f;
  }
  static void disconnect_all(fake_filter* f) {
    for (size_t i = 0; i < f->pin_count(); ++i) {
      // The far end goes first: once this pin has let go, peer() is null and the other side could
      // no longer be reached.
      if (IPin* other = f->pin(i)->peer()) other->Disconnect();
      f->pin(i)->Disconnect();
    }
  }
  // Also the order of enumeration, which the expected dumps rely on.
  std::vector<com_ptr<IBaseFilter>> filters_;
};

// Turns the helpers' results into plain pointers that EXPECT_EQ can compare with the fake objects.
// The graph keeps the objects alive after the temporary is gone.
IBaseFilter* raw(const com_ptr<IBaseFilter>& p) { return p.get(); }
IPin* raw(const com_ptr<IPin>& p) { return p.get(); }

// ---------------------------------------------------------------- pins and neighbours

TEST(graph_helpers, pins_counted_by_connection) {
  fake_graph graph;
  fake_filter* up1 = graph.add(u"Up 1", "o");
  fake_filter* up2 = graph.add(u"Up 2", "o");
  fake_filter* mixer = graph.add(u"Mixer", "iioo");  // inputs 0, 1; outputs 2, 3
  fake_filter* down = graph.add(u"Down", "i");
  graph.link(up2, 0, mixer, 1);
  graph.link(mixer, 3, down, 0);

  EXPECT_EQ(raw(find_pin(mixer, PINDIR_INPUT, 0)), mixer->pin(1)) << "only connected pins count";
  EXPECT_EQ(raw(find_pin(mixer, PINDIR_INPUT, 1)), nullptr);
  EXPECT_EQ(raw(free_pin(mixer, PINDIR_INPUT)), mixer->pin(0));
  EXPECT_EQ(raw(find_pin(mixer, PINDIR_OUTPUT, 0)), mixer->pin(3));
  EXPECT_EQ(raw(free_pin(mixer, PINDIR_OUTPUT)), mixer->pin(2));
  EXPECT_EQ(raw(free_pin(down, PINDIR_INPUT)), nullptr);
  EXPECT_EQ(raw(free_pin(down, PINDIR_OUTPUT)), nullptr) << "no pin of that direction";

  // Neighbours are counted like find_pin's pins: input index 0 of the mixer leads to Up 2, because
  // Up 1 was never linked. An index past the connections, an unlinked filter and a null filter all
  // give null.
  EXPECT_EQ(raw(neighbour(mixer, PINDIR_INPUT, 0)), up2);
  EXPECT_EQ(raw(neighbour(mixer, PINDIR_OUTPUT, 0)), down);
  EXPECT_EQ(raw(neighbour(mixer, PINDIR_INPUT, 1)), nullptr);
  EXPECT_EQ(raw(neighbour(up1, PINDIR_OUTPUT, 0)), nullptr);
  EXPECT_EQ(raw(neighbour(nullptr, PINDIR_OUTPUT, 0)), nullptr);
}

// The tee's outputs are pins 1 and 2, and they are used up in that order: A gets pin 1, B gets pin
// 2, and for C there is none left.
TEST(graph_helpers, connect_filters_uses_the_first_free_pins) {
  fake_graph graph;
  fake_filter* tee = graph.add(u"Tee", "ioo");
  fake_filter* a = graph.add(u"A", "i");
  fake_filter* b = graph.add(u"B", "i");
  fake_filter* c = graph.add(u"C", "i");

  EXPECT_EQ(connect_filters(&graph, tee, a), S_OK);
  EXPECT_EQ(tee->peer_filter(1), a);
  EXPECT_EQ(connect_filters(&graph, tee, b), S_OK);
  EXPECT_EQ(tee->peer_filter(2), b);
  // Saved here to show that the two failing calls below never reach the graph's Connect.
  const int connects = graph.connects;
  EXPECT_EQ(connect_filters(&graph, tee, c), E_FAIL) << "no free output";
  EXPECT_EQ(connect_filters(&graph, c, a), E_FAIL) << "no output at all";
  EXPECT_EQ(graph.connects, connects) << "the graph is not asked without two pins";

  // A fresh filter with a free output, so that the attempt gets as far as the graph and fails
  // there.
  fake_filter* d = graph.add(u"D", "o");
  graph.refused.insert(c);
  EXPECT_EQ(connect_filters(&graph, d, c), VFW_E_CANNOT_CONNECT) << "the graph's failure is passed up";
}

// ---------------------------------------------------------------- insert and replace

struct chain {
  fake_graph graph;
  fake_filter* source;
  fake_filter* decoder;
  fake_filter* renderer;
  fake_filter* added;
  chain() {
    source = graph.add(u"Source", "o");
    decoder = graph.add(u"Decoder", "io");
    renderer = graph.add(u"Renderer", "i");
    added = graph.add(u"Added", "io");
    graph.link(source, 0, decoder, 0);
    graph.link(decoder, 1, renderer, 0);
  }
};

// After the insertion the chain reads Source, Decoder, Added, Renderer. The last argument picks a
// connected input of the old filter, so index 1 fails on a renderer that has one.
TEST(graph_helpers, insert_filter_goes_in_front) {
  chain g;
  EXPECT_EQ(insert_filter(&g.graph, g.added, g.renderer, 0), S_OK);
  EXPECT_EQ(g.decoder->peer_filter(1), g.added);
  EXPECT_EQ(g.added->peer_filter(1), g.renderer);
  EXPECT_TRUE(g.graph.has(g.renderer));

  chain h;
  EXPECT_EQ(insert_filter(&h.graph, h.added, h.source, 0), E_FAIL) << "no connected input";
  EXPECT_EQ(insert_filter(&h.graph, h.added, h.renderer, 1), E_FAIL) << "only one connected input";
  EXPECT_EQ(h.decoder->peer_filter(1), h.renderer) << "nothing touched";

  // The new filter cannot feed the old one: the failure comes back and the
  // old connection is not restored.
  chain k;
  k.graph.refused.insert(k.renderer);
  EXPECT_EQ(insert_filter(&k.graph, k.added, k.renderer, 0), VFW_E_CANNOT_CONNECT);
  EXPECT_EQ(k.decoder->peer_filter(1), k.added);
  EXPECT_EQ(k.renderer->peer_filter(0), nullptr);
}

// Source and Renderer end up connected to Added, and the decoder leaves the graph. From then on
// its pointer serves only for the address comparison in has().
TEST(graph_helpers, replace_filter_takes_the_place) {
  chain g;
  EXPECT_EQ(replace_filter(&g.graph, g.added, g.decoder, 0), S_OK);
  EXPECT_EQ(g.source->peer_filter(0), g.added);
  EXPECT_EQ(g.added->peer_filter(1), g.renderer);
  EXPECT_FALSE(g.graph.has(g.decoder));

  // Nothing downstream (a renderer): the old filter is simply removed.
  chain h;
  // One input and no output, like the renderer it replaces, so there is no downstream side to
  // reconnect.
  fake_filter* sink = h.graph.add(u"Sink", "i");
  EXPECT_EQ(replace_filter(&h.graph, sink, h.renderer, 0), S_OK);
  EXPECT_EQ(h.decoder->peer_filter(1), sink);
  EXPECT_FALSE(h.graph.has(h.renderer));

  // The source refuses the new filter: its failure, and the old one stays.
  chain k;
  k.graph.refused.insert(k.added);
  EXPECT_EQ(replace_filter(&k.graph, k.added, k.decoder, 0), VFW_E_CANNOT_CONNECT);
  EXPECT_TRUE(k.graph.has(k.decoder));
  // The upstream connection is already cut when the refusal comes, so the decoder stays in the
  // graph with no source.
  EXPECT_EQ(k.source->peer_filter(0), nullptr);
}

// ---------------------------------------------------------------- find_renderer

TEST(graph_helpers, find_renderer_walks_downstream) {
  struct renderer_case {
    const char* what;
    std::vector<CLSID> after_start;  // the chain behind start, in order
    int expected;                    // index into the chain; -1: none
  };
  // A class id that matches none of the video renderers, for the filters in between.
  const CLSID other = guid_from_string("11111111-2222-3333-4444-555555555555");
  const renderer_case cases[] = {
      {"colour converter, then the video renderer", {other, CLSID_VideoRenderer}, 1},
      {"renderer right behind start", {CLSID_VideoRenderer}, 0},
      {"VMR 9 after two filters", {other, other, CLSID_VideoMixingRenderer9}, 2},
      {"VMR 7", {other, CLSID_VideoMixingRenderer}, 1},
      {"a chain without a video renderer", {other, other, other}, 2},
      {"nothing downstream", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_graph graph;
    fake_filter* start = graph.add(u"Video Resize", "io");
    std::vector<fake_filter*> filters;
    fake_filter* previous = start;
    for (size_t i = 0; i < c.after_start.size(); ++i) {
      // Named F0, F1 and so on. Each has an output pin, the renderers included, so the chain can
      // be linked the same way for every case.
      fake_filter* f = graph.add(u"F" + std::u16string(1, static_cast<char16_t>(u'0' + i)), "io", c.after_start[i]);
      graph.link(previous, 1, f, 0);
      filters.push_back(f);
      previous = f;
    }
    com_ptr<IBaseFilter> found = find_renderer(&graph, start);
    EXPECT_EQ(raw(found), c.expected < 0 ? nullptr : filters[c.expected]);
    // With an expected index of 2, filters 0 and 1 must be gone and filter 2 still there. Removed
    // filters may already be freed, so they are only compared by address.
    for (int i = 0; i < static_cast<int>(filters.size()); ++i)
      EXPECT_EQ(graph.has(filters[i]), i >= c.expected) << "filter " << i << " before the result goes";
    // Removing the filter in front broke its connection, and find_renderer does not reconnect
    // start to the result.
    if (c.expected > 0) {
      EXPECT_EQ(filters[c.expected]->peer_filter(0), nullptr) << "its input is left free";
    }
    if (c.expected == 0) {
      EXPECT_EQ(start->peer_filter(1), filters[0]) << "a direct renderer stays connected";
    }
  }
}

// ---------------------------------------------------------------- diagnostics

TEST(graph_helpers, error_text_of_a_code) {
  char known[256] = {};
  ASSERT_GT(AMGetErrorTextA(VFW_E_NOT_CONNECTED, known, sizeof known), 0u);
  EXPECT_STREQ(error_text(VFW_E_NOT_CONNECTED).c_str(), known);
  const HRESULT unknown = static_cast<HRESULT>(0x8004FFEEu);
  // Makes sure the chosen code really has no text; otherwise the fallback below would not be
  // reached.
  ASSERT_EQ(error_text_of(unknown), nullptr);
  EXPECT_STREQ(error_text(unknown).c_str(), "unknown error: -2147155986");
}

// One block for each filter in the order added: name and class id, then the inputs, then the
// outputs, then an empty line. The decoder's name tests the narrowing: U+20AC does not fit in a
// byte and becomes a question mark, while U+00E9 is written as the byte E9.
TEST(graph_helpers, dump_of_a_three_filter_graph) {
  fake_graph graph;
  fake_filter* source = graph.add(u"Source", "o", guid_from_string("E436EBB5-524F-11CE-9F53-0020AF0BA770"));
  fake_filter* decoder =
      graph.add(u"Decoder \u20AC\u00E9", "io", guid_from_string("0F40E1E5-4F79-4988-B1A9-CC98794E6B55"));
  fake_filter* renderer = graph.add(u"Video Renderer", "i", CLSID_VideoRenderer);
  graph.link(source, 0, decoder, 0);
  graph.link(decoder, 1, renderer, 0);
  const std::string path = scratch_dir() + "/three.log";
  dump_graph(&graph, path.c_str());
  EXPECT_EQ(read_file_bytes(path),
            "Filter: Source {E436EBB5-524F-11CE-9F53-0020AF0BA770}\n"
            "  Out: Decoder ?\xE9\n"
            "\n"
            "Filter: Decoder ?\xE9 {0F40E1E5-4F79-4988-B1A9-CC98794E6B55}\n"
            "  In: Source\n"
            "  Out: Video Renderer\n"
            "\n"
            "Filter: Video Renderer {70E102B0-5556-11CE-97C0-00AA0055595A}\n"
            "  In: Decoder ?\xE9\n"
            "\n");
}

// A second neighbour of the same direction goes on its own line, indented to stand under the
// first. Input 1 of the mux is not linked and leaves no trace in the list.
TEST(graph_helpers, dump_lists_every_neighbour) {
  fake_graph graph;
  fake_filter* a = graph.add(u"A", "o");
  fake_filter* b = graph.add(u"B", "o");
  fake_filter* mux = graph.add(u"Mux", "iiio");
  fake_filter* c = graph.add(u"C", "i");
  graph.link(a, 0, mux, 0);
  graph.link(b, 0, mux, 2);
  graph.link(mux, 3, c, 0);
  const std::string path = scratch_dir() + "/mux.log";
  dump_graph(&graph, path.c_str());
  const std::string log = read_file_bytes(path);
  EXPECT_NE(log.find("Filter: Mux {00000000-0000-0000-0000-000000000000}\n  In: A\n         B\n  Out: C\n\n"),
            std::string::npos)
      << log;

  // Written to the same path as before: the file must hold the error line alone, so the dump
  // replaces old content instead of appending.
  graph.fail_enum_filters = true;
  dump_graph(&graph, path.c_str());
  EXPECT_EQ(read_file_bytes(path), "IFilterGraph::EnumFilters failed\n");
}

TEST(graph_helpers, dump_on_request_of_the_environment) {
  fake_graph graph;
  graph.add(u"Only", "");
  const std::string path = scratch_dir() + "/asked.log";
  // Cleared first, since the environment that runs the test may have it set.
  unsetenv(graph_log_variable);
  dump_graph_if_asked(&graph);
  // Without the variable no file may appear, so access has to fail.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  setenv(graph_log_variable, path.c_str(), 1);
  dump_graph_if_asked(&graph);
  // Cleared again before the check, so later tests in this process do not write a log.
  unsetenv(graph_log_variable);
  EXPECT_EQ(read_file_bytes(path), "Filter: Only {00000000-0000-0000-0000-000000000000}\n\n");
}

// ---------------------------------------------------------------- on the real graph manager

// Source, transform and sink from the test support, in the program's own
// graph manager, which negotiates every connection for real.
struct real_graph {
  com_ptr<IGraphBuilder> graph;
  com_ptr<IBaseFilter> source, transform, sink;
  real_graph() {
    // EXPECT rather than ASSERT throughout, because ASSERT returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(C_filter_graph::create(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    // Sends three samples, the number that the streaming test later expects at the sink.
    source = new test_support::test_push_source(3, test_support::rgb24_video_type());
    transform = new test_support::test_transform();
    sink = new test_support::test_sink();
    EXPECT_EQ(graph->AddFilter(source, u"Source"), S_OK);
    EXPECT_EQ(graph->AddFilter(transform, u"Decoder"), S_OK);
    EXPECT_EQ(graph->AddFilter(sink, u"Renderer"), S_OK);
    EXPECT_EQ(connect_filters(graph, source, transform), S_OK);
    EXPECT_EQ(connect_filters(graph, transform, sink), S_OK);
  }
};

TEST(graph_helpers_on_the_framework, dump_of_source_decoder_renderer) {
  real_graph g;
  const std::string path = scratch_dir() + "/real.log";
  // Here the names in the log are the ones given to AddFilter, and the neighbours come from
  // connections that the graph manager made.
  dump_graph(g.graph, path.c_str());
  EXPECT_EQ(read_file_bytes(path),
            "Filter: Source {00000000-0000-0000-0000-000000000000}\n"
            "  Out: Decoder\n"
            "\n"
            "Filter: Decoder {00000000-0000-0000-0000-000000000000}\n"
            "  In: Source\n"
            "  Out: Renderer\n"
            "\n"
            "Filter: Renderer {00000000-0000-0000-0000-000000000000}\n"
            "  In: Decoder\n"
            "\n");
}

// Both edits run on one chain. The insertion gives Source, Decoder, Video Resize, Renderer; the
// replacement then puts Replacement where Decoder was.
TEST(graph_helpers_on_the_framework, edits_negotiate_and_stream) {
  real_graph g;
  com_ptr<IBaseFilter> inserted = new test_support::test_transform();
  // The new filter has to be in the graph before insert_filter connects it.
  ASSERT_EQ(g.graph->AddFilter(inserted, u"Video Resize"), S_OK);
  ASSERT_EQ(insert_filter(g.graph, inserted, g.sink, 0), S_OK);
  EXPECT_EQ(neighbour(g.sink, PINDIR_INPUT, 0), inserted);
  EXPECT_EQ(neighbour(inserted, PINDIR_INPUT, 0), g.transform);

  com_ptr<IBaseFilter> replacement = new test_support::test_transform();
  ASSERT_EQ(g.graph->AddFilter(replacement, u"Replacement"), S_OK);
  ASSERT_EQ(replace_filter(g.graph, replacement, g.transform, 0), S_OK);
  EXPECT_EQ(neighbour(g.source, PINDIR_OUTPUT, 0), replacement);
  EXPECT_EQ(neighbour(replacement, PINDIR_OUTPUT, 0), inserted);
  com_ptr<IBaseFilter> gone;
  // Looked up by name in the graph, because g.transform still holds the removed filter and its
  // pointer alone would prove nothing.
  EXPECT_EQ(g.graph->FindFilterByName(u"Decoder", gone.put()), VFW_E_NOT_FOUND);

  // The edited chain still carries samples end to end.
  auto* sink = static_cast<test_support::test_sink*>(g.sink.get());
  com_ptr<IMediaControl> control = g.graph.as<IMediaControl>();
  ASSERT_TRUE(control);
  ASSERT_GE(control->Run(), 0);
  // Samples arrive while the graph runs on its own, so the count is read only after the end of the
  // stream has reached the sink.
  EXPECT_TRUE(sink->wait_end_of_stream());
  EXPECT_EQ(sink->sample_count(), 3);
  // Stopped before the next edit, since filters cannot be disconnected while the graph is running.
  EXPECT_EQ(control->Stop(), S_OK);

  // No video renderer downstream: the walk ends at the sink and removes
  // the two transforms on the way.
  EXPECT_EQ(find_renderer(g.graph, g.source), g.sink);
  // The filter in front of the sink has been removed, so the sink's input is free, as on the fake
  // graph.
  EXPECT_EQ(neighbour(g.sink, PINDIR_INPUT, 0), nullptr);
  EXPECT_EQ(g.graph->FindFilterByName(u"Video Resize", gone.put()), VFW_E_NOT_FOUND);
  EXPECT_EQ(g.graph->FindFilterByName(u"Replacement", gone.put()), VFW_E_NOT_FOUND);
}

}  // namespace
