// The filter graph manager building graphs: names, enumeration, direct and
// intelligent connection, insertion and removal, reconnection, rendering and
// source filters.
#include <gtest/gtest.h>

#include "platform/dshow/filter_graph.h"
#include "platform/dshow/registration.h"
#include "platform/dshow/streams.h"
#include "tests/support/graph_filters.h"
#include "tests/support/test_filters.h"

using namespace test_support;

namespace {

// Keys under which the tests below register their factories. They differ only in the last digit,
// and the destructor of registrations lists all five, so a new one has to be added there as well
// or its registration would outlive its test.
constexpr CLSID CLSID_TestConverter = guid_from_string("5B0E3C2A-1D44-4F61-9A8B-0C1D2E3F4A51");
constexpr CLSID CLSID_TestConverter2 = guid_from_string("5B0E3C2A-1D44-4F61-9A8B-0C1D2E3F4A52");
constexpr CLSID CLSID_TestRenderer = guid_from_string("5B0E3C2A-1D44-4F61-9A8B-0C1D2E3F4A53");
constexpr CLSID CLSID_TestSource = guid_from_string("5B0E3C2A-1D44-4F61-9A8B-0C1D2E3F4A54");
constexpr CLSID CLSID_TestSource2 = guid_from_string("5B0E3C2A-1D44-4F61-9A8B-0C1D2E3F4A55");

// The framework classes are registered first because CoCreateInstance looks the graph up in that
// table. The check is an EXPECT, since ASSERT cannot be used in a function that returns a value;
// after a failed creation the caller gets an empty pointer.
com_ptr<IFilterGraph2> make_graph() {
  register_framework_classes();
  com_ptr<IFilterGraph2> graph;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2, graph.put_void()),
            S_OK);
  return graph;
}

std::u16string name_of(IBaseFilter* filter) {
  FILTER_INFO info{};
  // A successful query hands back a counted reference to the graph in info.pGraph. The helper on
  // the next line gives it back; without it each name lookup would keep the graph alive. Zeroing
  // info first makes a failed query yield an empty name.
  filter->QueryFilterInfo(&info);
  QueryFilterInfoReleaseGraph(info);
  return info.achName;
}

// Names come back in enumeration order, which the tests compare with whole vectors. The loop ends
// on any result but S_OK, including an out-of-sync enumerator, so a graph changed meanwhile would
// give a short list rather than an error.
std::vector<std::u16string> filter_names(IFilterGraph* graph) {
  std::vector<std::u16string> names;
  com_ptr<IEnumFilters> e;
  graph->EnumFilters(e.put());
  IBaseFilter* f = nullptr;
  // The count pointer may be null only because a single filter is requested. The filter arrives
  // with a reference that belongs to the loop, hence the Release after its name is read.
  while (e->Next(1, &f, nullptr) == S_OK) {
    names.push_back(name_of(f));
    f->Release();
  }
  return names;
}

// Gives an owning pointer to the pin at the other end, or an empty one when the pin is
// unconnected, so tests can use the result as a yes or no answer too.
com_ptr<IPin> peer(IPin* pin) {
  com_ptr<IPin> p;
  pin->ConnectedTo(p.put());
  return p;
}

bool is_rgb32(const CMediaType& mt) { return *mt.Subtype() == MEDIASUBTYPE_RGB32; }

// Registrations are shared by the whole process, so each test that makes some declares this guard
// first. It is then destroyed last, after the graph and the filters, and also runs when a failed
// ASSERT leaves the test early. All five keys are removed whether or not the test used them.
struct registrations {
  ~registrations() {
    for (const CLSID& c :
         {CLSID_TestConverter, CLSID_TestConverter2, CLSID_TestRenderer, CLSID_TestSource, CLSID_TestSource2})
      unregister_graph_filter(c);
  }
};

}  // namespace

TEST(FilterGraphBuild, NamesAreMadeUniqueAndFiltersFoundByName) {
  auto graph = make_graph();
  com_ptr<IBaseFilter> a(new seek_renderer), b(new seek_renderer), c(new seek_renderer);
  EXPECT_EQ(graph->AddFilter(a, u"Audio Convert"), S_OK);
  // A name clash is a success code: the filter is in the graph, but under a changed name. Adding
  // the same filter object again, two lines down, is an error and leaves its first name in place.
  EXPECT_EQ(graph->AddFilter(b, u"Audio Convert"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(graph->AddFilter(c, nullptr), S_OK);
  EXPECT_EQ(graph->AddFilter(a, u"Again"), VFW_E_DUPLICATE_NAME);
  EXPECT_EQ(name_of(a), u"Audio Convert");
  EXPECT_EQ(name_of(b), u"Audio Convert 0001");
  EXPECT_FALSE(name_of(c).empty());

  com_ptr<IBaseFilter> found;
  EXPECT_EQ(graph->FindFilterByName(u"Audio Convert 0001", found.put()), S_OK);
  EXPECT_EQ(found.get(), b.get());
  EXPECT_EQ(graph->FindFilterByName(u"Nothing", found.put()), VFW_E_NOT_FOUND);
  EXPECT_EQ(filter_names(graph), (std::vector<std::u16string>{u"Audio Convert", u"Audio Convert 0001", name_of(c)}));

  // A long name is cut so that the numbered form still fits the filter information.
  std::u16string long_name(200, u'x');
  com_ptr<IBaseFilter> d(new seek_renderer), e(new seek_renderer);
  EXPECT_EQ(graph->AddFilter(d, long_name.c_str()), S_OK);
  EXPECT_EQ(graph->AddFilter(e, long_name.c_str()), VFW_S_DUPLICATE_NAME);
  // The name field holds MAX_FILTER_NAME characters including the terminator, so 200 letters are
  // cut to one less than that. The second filter must lose more of its letters to make room for
  // its number, otherwise both names would be equal.
  EXPECT_EQ(name_of(d).size(), size_t(MAX_FILTER_NAME - 1));
  EXPECT_NE(name_of(d), name_of(e));
}

TEST(FilterGraphBuild, EnumFiltersGoesOutOfSyncWhenTheGraphChanges) {
  auto graph = make_graph();
  com_ptr<IBaseFilter> a(new seek_renderer), b(new seek_renderer);
  graph->AddFilter(a, u"A");
  com_ptr<IEnumFilters> e;
  ASSERT_EQ(graph->EnumFilters(e.put()), S_OK);
  graph->AddFilter(b, u"B");
  IBaseFilter* got[2] = {};
  ULONG fetched = 0;
  // The enumerator was made when the graph held one filter. It reports the change instead of
  // returning a stale list, and only Reset lets it go on, after which it sees both filters.
  EXPECT_EQ(e->Next(2, got, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(2, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  for (IBaseFilter* f : got) f->Release();
  EXPECT_EQ(e->Next(1, got, &fetched), S_FALSE);
}

TEST(FilterGraphBuild, ConnectRemoveInsertAndReconnect) {
  auto graph = make_graph();
  auto* source = new seek_source(10);
  auto* renderer = new seek_renderer;
  // These references keep the filters alive independently of the graph, so the raw pointers and
  // the pins taken from them stay usable after a filter is removed.
  com_ptr<IBaseFilter> source_ref(source), renderer_ref(renderer);
  IPin* out = first_pin(source, PINDIR_OUTPUT);
  IPin* in = first_pin(renderer, PINDIR_INPUT);

  // Pins of filters outside the graph are refused.
  EXPECT_EQ(graph->ConnectDirect(out, in, nullptr), VFW_E_NOT_IN_GRAPH);
  graph->AddFilter(source, u"Source");
  graph->AddFilter(renderer, u"Renderer");
  // Connect wants the output pin first. Swapped arguments are refused, not silently reordered.
  EXPECT_EQ(graph->Connect(in, out), VFW_E_INVALID_DIRECTION);
  ASSERT_EQ(graph->ConnectDirect(out, in, nullptr), S_OK);
  EXPECT_EQ(peer(out).get(), in);
  EXPECT_EQ(graph->Connect(out, in), VFW_E_ALREADY_CONNECTED);

  // Insert a transform between them the way the engine's helpers do.
  auto* transform = new test_transform;
  com_ptr<IBaseFilter> transform_ref(transform);
  graph->AddFilter(transform, u"Transform");
  // Disconnect clears only the pin it is given, so both ends need their own call. A pin left
  // connected would make the following Connect fail with VFW_E_ALREADY_CONNECTED.
  EXPECT_EQ(graph->Disconnect(out), S_OK);
  EXPECT_EQ(graph->Disconnect(in), S_OK);
  ASSERT_EQ(graph->Connect(out, first_pin(transform, PINDIR_INPUT)), S_OK);
  ASSERT_EQ(graph->Connect(first_pin(transform, PINDIR_OUTPUT), in), S_OK);
  EXPECT_EQ(peer(in).get(), first_pin(transform, PINDIR_OUTPUT));

  // Reconnect keeps both ends connected, with a new type when one is given.
  EXPECT_EQ(graph->Reconnect(in), S_OK);
  EXPECT_EQ(peer(in).get(), first_pin(transform, PINDIR_OUTPUT));
  // Width 16 marks this type, so reading it back from the renderer's pin shows that the
  // reconnection used the given type and not the earlier one.
  CMediaType wider = rgb24_video_type(16, 4);
  EXPECT_EQ(graph->ReconnectEx(first_pin(transform, PINDIR_OUTPUT), &wider), S_OK);
  AM_MEDIA_TYPE now{};
  // The pin returns its own copy of the media type, including a separately allocated format block,
  // which FreeMediaType releases below.
  ASSERT_EQ(in->ConnectionMediaType(&now), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(now.pbFormat)->bmiHeader.biWidth, 16);
  FreeMediaType(now);

  // Removing the middle filter disconnects both of its neighbours' pins too.
  EXPECT_EQ(graph->RemoveFilter(transform), S_OK);
  EXPECT_FALSE(peer(out));
  EXPECT_FALSE(peer(in));
  EXPECT_EQ(graph->RemoveFilter(transform), VFW_E_NOT_FOUND);
  EXPECT_EQ(graph->Reconnect(in), VFW_E_NOT_CONNECTED);
  FILTER_INFO info{};
  // The transform is still held by transform_ref, so it can be asked after its removal. A null
  // pGraph means it was told that it left, and there is no graph reference to release.
  transform->QueryFilterInfo(&info);
  EXPECT_EQ(info.pGraph, nullptr);
  EXPECT_EQ(filter_names(graph), (std::vector<std::u16string>{u"Source", u"Renderer"}));
}

TEST(FilterGraphBuild, IntelligentConnectPutsARegisteredConverterBetween) {
  registrations cleanup;
  auto graph = make_graph();
  auto* source = new seek_source(10);
  auto* sink = new test_sink;
  sink->accept = is_rgb32;
  com_ptr<IBaseFilter> source_ref(source), sink_ref(sink);
  graph->AddFilter(source, u"Source");
  graph->AddFilter(sink, u"Sink");
  IPin* out = first_pin(source, PINDIR_OUTPUT);
  IPin* in = first_pin(sink, PINDIR_INPUT);

  // The source and the sink share no subtype and no converter is registered yet, so the attempt
  // fails and must leave the source pin free for the later tries.
  EXPECT_EQ(graph->Connect(out, in), VFW_E_CANNOT_CONNECT);
  EXPECT_FALSE(peer(out));

  // A converter below MERIT_DO_NOT_USE is never tried; of two usable ones the higher merit wins.
  const int made_before = subtype_converter::created;
  // This converter would fit, from RGB24 to RGB32, so its merit alone keeps it out. It is
  // registered exactly at MERIT_DO_NOT_USE, which shows that the limit itself is excluded. The
  // unchanged counter then proves that its factory was not even called.
  register_intermediate_filter(CLSID_TestRenderer, u"Useless", MERIT_DO_NOT_USE, [](IBaseFilter** f) {
    *f = new subtype_converter(MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32);
    (*f)->AddRef();
    return S_OK;
  });
  EXPECT_EQ(graph->Connect(out, in), VFW_E_CANNOT_CONNECT);
  EXPECT_EQ(subtype_converter::created, made_before);
  unregister_graph_filter(CLSID_TestRenderer);

  // It takes the source's RGB24 but puts out RGB555, which the sink refuses. The graph therefore
  // has to undo a half-made connection before going on to the converter of lower merit.
  register_intermediate_filter(CLSID_TestConverter2, u"Wrong Converter", MERIT_NORMAL, [](IBaseFilter** f) {
    *f = new subtype_converter(MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB555);
    (*f)->AddRef();
    return S_OK;
  });
  register_intermediate_filter(CLSID_TestConverter, u"Colour Converter", MERIT_UNLIKELY, [](IBaseFilter** f) {
    *f = new subtype_converter(MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32);
    (*f)->AddRef();
    return S_OK;
  });
  ASSERT_EQ(graph->Connect(out, in), S_OK);
  // The wrong converter was tried first (higher merit), failed and left the graph.
  EXPECT_EQ(filter_names(graph), (std::vector<std::u16string>{u"Source", u"Sink", u"Colour Converter"}));
  com_ptr<IPin> middle_in = peer(out);
  ASSERT_TRUE(middle_in);
  PIN_INFO info{};
  // The pin information holds a counted reference to the owning filter, so it is released after
  // the name has been read.
  middle_in->QueryPinInfo(&info);
  EXPECT_EQ(name_of(info.pFilter), u"Colour Converter");
  QueryPinInfoReleaseFilter(info);
  AM_MEDIA_TYPE type{};
  ASSERT_EQ(in->ConnectionMediaType(&type), S_OK);
  EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB32);
  FreeMediaType(type);
}

TEST(FilterGraphBuild, RenderExToExistingRenderersAndRenderThroughRegisteredFilters) {
  registrations cleanup;
  auto graph = make_graph();
  auto* source = new seek_source(10);
  com_ptr<IBaseFilter> source_ref(source);
  graph->AddFilter(source, u"Source");
  IPin* out = first_pin(source, PINDIR_OUTPUT);

  // Nothing to render to.
  EXPECT_EQ(graph->RenderEx(out, AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr), VFW_E_CANNOT_RENDER);
  // An unsupported flag value is reported as a bad argument, not as a failure to render.
  EXPECT_EQ(graph->RenderEx(out, 0x80, nullptr), E_INVALIDARG);

  // An existing renderer that takes only RGB32: reached through the converter.
  register_intermediate_filter(CLSID_TestConverter, u"Colour Converter", MERIT_NORMAL, [](IBaseFilter** f) {
    *f = new subtype_converter(MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32);
    (*f)->AddRef();
    return S_OK;
  });
  auto* audio = new test_sink;  // a renderer of the wrong kind is passed over
  // The test looks at the major type, so neither the source's RGB24 nor the converter's RGB32 can
  // get through.
  audio->accept = [](const CMediaType& mt) { return *mt.Type() == MEDIATYPE_Audio; };
  auto* sink = new test_sink;
  sink->accept = is_rgb32;
  com_ptr<IBaseFilter> audio_ref(audio), sink_ref(sink);
  graph->AddFilter(audio, u"Audio Renderer");
  graph->AddFilter(sink, u"Video Renderer");
  ASSERT_EQ(graph->RenderEx(out, AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr), S_OK);
  EXPECT_FALSE(peer(first_pin(audio, PINDIR_INPUT)));
  EXPECT_TRUE(peer(first_pin(sink, PINDIR_INPUT)));
  // Two sinks, the source and one added converter make four. Rendering to existing renderers may
  // still add filters in between.
  EXPECT_EQ(filter_names(graph).size(), 4u);

  // Rendering freely adds a registered filter without outputs as the renderer.
  auto* second = new seek_source(5);
  com_ptr<IBaseFilter> second_ref(second);
  graph->AddFilter(second, u"Second");
  // The video sink is already taken and the audio sink refuses the type, so the registered
  // converter has nowhere to lead.
  EXPECT_EQ(graph->Render(first_pin(second, PINDIR_OUTPUT)), VFW_E_CANNOT_RENDER);
  register_intermediate_filter(CLSID_TestRenderer, u"Null Renderer", MERIT_UNLIKELY, [](IBaseFilter** f) {
    // CoCreateInstance already returns a counted reference, so there is no AddRef here, unlike in
    // the factories that use new.
    return CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(f));
  });
  // The null renderer is registered by now, but the flag forbids adding it as a new endpoint. The
  // plain Render on the same pin may do so and succeeds.
  EXPECT_EQ(graph->RenderEx(first_pin(second, PINDIR_OUTPUT), AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr),
            VFW_E_CANNOT_RENDER);
  ASSERT_EQ(graph->Render(first_pin(second, PINDIR_OUTPUT)), S_OK);
  com_ptr<IBaseFilter> null_renderer;
  EXPECT_EQ(graph->FindFilterByName(u"Null Renderer", null_renderer.put()), S_OK);
}

TEST(FilterGraphBuild, AddSourceFilterUsesTheRegisteredSources) {
  registrations cleanup;
  auto graph = make_graph();
  com_ptr<IBaseFilter> filter;
  // A failing source's own code comes back when no source takes the file.
  register_source_filter(CLSID_TestSource, u"Picky source", MERIT_NORMAL,
                         [](LPCWSTR, IBaseFilter**) { return HRESULT_FROM_WIN32(2); });
  // The only candidate fails, so its own code, the Windows one for a missing file, reaches the
  // caller in place of a general one, and the output pointer stays empty.
  EXPECT_EQ(graph->AddSourceFilter(u"/clips/a.avi", u"Source", filter.put()), HRESULT_FROM_WIN32(2));
  EXPECT_FALSE(filter);

  std::u16string opened;
  // The picky source stays registered with the higher merit, so success here also shows that its
  // failure does not end the search. The callback writes to a local variable, so it must be
  // unregistered before another test can call it.
  register_source_filter(CLSID_TestSource2, u"Any source", MERIT_UNLIKELY, [&](LPCWSTR file, IBaseFilter** f) {
    opened = file;
    *f = new seek_source(10);
    (*f)->AddRef();
    return S_OK;
  });
  ASSERT_EQ(graph->AddSourceFilter(u"/clips/a.avi", u"Source", filter.put()), S_OK);
  EXPECT_EQ(opened, u"/clips/a.avi");
  EXPECT_EQ(name_of(filter), u"Source");
  com_ptr<IBaseFilter> second;
  ASSERT_EQ(graph->AddSourceFilter(u"/clips/b.avi", nullptr, second.put()), S_OK);
  // Without a name the filter gets the file path it was given.
  EXPECT_EQ(name_of(second), u"/clips/b.avi");
}

TEST(FilterGraphBuild, ReleasingTheGraphReleasesItsFilters) {
  const int before = seek_renderer::alive;
  {
    auto graph = make_graph();
    // The filters are not put in a com_ptr, so the graph is their owner once they are added and
    // its release must destroy them.
    auto* source = new seek_source(10);
    graph->AddFilter(source, u"Source");
    auto* renderer = new seek_renderer;
    graph->AddFilter(renderer, u"Renderer");
    graph->ConnectDirect(first_pin(source, PINDIR_OUTPUT), first_pin(renderer, PINDIR_INPUT), nullptr);
    com_ptr<IMediaControl> control = graph.as<IMediaControl>();
    // The graph is let go while paused and connected, with no Stop or Disconnect before it. The
    // control pointer is another reference to the same graph and also ends with this block, before
    // the count is compared.
    control->Pause();
  }
  EXPECT_EQ(seek_renderer::alive, before);
}
