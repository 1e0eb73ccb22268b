// The framework's own classes in the class table: the system reference
// clock, the null renderer, the system device enumerator, and the error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/dshow/device_enum.h"
#include "platform/dshow/error_text.h"
#include "platform/dshow/registration.h"
#include "platform/dshow/streams.h"
#include "platform/dshow/system_clock.h"
#include "tests/support/graph_filters.h"
#include "tests/support/test_filters.h"

using namespace test_support;

namespace {

// The interface type chooses the IID, so the two cannot disagree. Registration is repeated on
// every call, which lets each test run alone or in any order. A failed creation is recorded and
// gives an empty pointer.
template <class I>
com_ptr<I> create(REFCLSID clsid) {
  register_framework_classes();
  com_ptr<I> object;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid_of<I>(), object.put_void()), S_OK);
  return object;
}

// A category made up for the test, so clearing it leaves the devices of other categories alone.
constexpr CLSID CLSID_TestCategory = guid_from_string("7A1F0E22-93B4-4C55-8D6E-2F3A4B5C6D71");
constexpr CLSID CLSID_TestCompressor = guid_from_string("7A1F0E22-93B4-4C55-8D6E-2F3A4B5C6D72");

}  // namespace

// ---- system reference clock ------------------------------------------------------------

TEST(SystemClock, TimeOnlyGoesForward) {
  auto clock = create<IReferenceClock>(CLSID_SystemClock);
  REFERENCE_TIME a = 0, b = 0;
  // The steady clock is read before the first GetTime and after the second, so its interval
  // encloses the measured one and can serve as the upper limit.
  const auto before = std::chrono::steady_clock::now();
  // GetTime may answer S_FALSE when the time has not moved since the last call, so any success
  // will do here. After the sleep it must have moved, so S_OK is required.
  EXPECT_TRUE(SUCCEEDED(clock->GetTime(&a)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(clock->GetTime(&b), S_OK);
  const auto after = std::chrono::steady_clock::now();
  // It keeps up with the time that passed, and runs no faster.
  EXPECT_GE(b - a, 15 * MILLISECONDS);
  // Reference time counts units of 100 nanoseconds, hence ten per microsecond: 25 ms measured
  // outside is 25000 microseconds, or 250000 units, plus a small allowance. The lower limit
  // tolerates a sleep of 20 ms being seen as 15.
  EXPECT_LE(b - a, std::chrono::duration_cast<std::chrono::microseconds>(after - before).count() * 10 + MILLISECONDS);
  EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);
  com_ptr<IUnknown> outer_test;
  // Any non-null outer object would do. It only has to make the request one for aggregation, which
  // the clock refuses.
  IUnknown* dummy = reinterpret_cast<IUnknown*>(clock.get());
  EXPECT_EQ(
      CoCreateInstance(CLSID_SystemClock, dummy, CLSCTX_INPROC_SERVER, IID_IReferenceClock, outer_test.put_void()),
      CLASS_E_NOAGGREGATION);
}

TEST(SystemClock, AdviseTimeAndPeriodicSetTheirEvents) {
  auto clock = create<IReferenceClock>(CLSID_SystemClock);
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);

  CAMEvent once, past, periodic;
  DWORD_PTR c1 = 0, c2 = 0, c3 = 0;
  // The due time is the sum of the first two arguments. This one lies 200 ms ahead, while the next
  // is based 10 ms in the past with no offset and so is due at once.
  ASSERT_EQ(clock->AdviseTime(now, 200 * MILLISECONDS, once.handle(), &c1), S_OK);
  ASSERT_EQ(clock->AdviseTime(now - 10 * MILLISECONDS, 0, past.handle(), &c2), S_OK);
  // Here the first argument is the time of the first signal and the second the distance between
  // signals.
  ASSERT_EQ(clock->AdvisePeriodic(now + 10 * MILLISECONDS, 10 * MILLISECONDS, periodic.handle(), &c3), S_OK);
  EXPECT_NE(c1, c2);

  EXPECT_TRUE(past.Wait(1000));  // a time that has passed: at once
  EXPECT_FALSE(once.Wait(5));    // not before its time
  EXPECT_TRUE(once.Wait(1000));
  REFERENCE_TIME after = 0;
  clock->GetTime(&after);
  // Checked on the clock itself, not by the length of the waits, so a slow machine cannot make it
  // fail.
  EXPECT_GE(after - now, 200 * MILLISECONDS);
  // A CAMEvent resets itself when a wait succeeds, so three waits need three separate signals and
  // one that stayed set would not do.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(periodic.Wait(1000)) << i;

  EXPECT_EQ(clock->Unadvise(c3), S_OK);
  // Takes away a signal that may still be pending. Its result is ignored because it depends on
  // timing; the next wait spans six periods and must see nothing.
  periodic.Wait(50);  // a period that fired before Unadvise
  EXPECT_FALSE(periodic.Wait(60));
  // A cookie that is no longer active gives S_FALSE, not an error, so callers may cancel without
  // knowing whether the advise has ended.
  EXPECT_EQ(clock->Unadvise(c3), S_FALSE);
  EXPECT_EQ(clock->Unadvise(c1), S_FALSE);  // one-shot advises end by themselves

  // An advise cancelled before its time never fires.
  CAMEvent cancelled;
  DWORD_PTR c4 = 0;
  // Far enough ahead that a loaded machine cannot reach it before Unadvise.
  REFERENCE_TIME base = 0;
  clock->GetTime(&base);
  ASSERT_EQ(clock->AdviseTime(base, 500 * MILLISECONDS, cancelled.handle(), &c4), S_OK);
  EXPECT_EQ(clock->Unadvise(c4), S_OK);
  EXPECT_FALSE(cancelled.Wait(80));

  DWORD_PTR cookie = 0;
  // Refused in turn: no event, a negative base time, a sum that overflows 64 bits, a period of
  // zero, and no place for the cookie. The last is a pointer error, the others are argument
  // errors.
  EXPECT_EQ(clock->AdviseTime(now, 0, 0, &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdviseTime(-1, 0, once.handle(), &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdviseTime(INT64_MAX, 10, once.handle(), &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdvisePeriodic(now, 0, periodic.handle(), &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdviseTime(now, 0, once.handle(), nullptr), E_POINTER);
}

// ---- null renderer ----------------------------------------------------------------------

TEST(NullRenderer, AcceptsEveryTypeDiscardsAndCompletes) {
  auto graph = create<IFilterGraph2>(CLSID_FilterGraph);
  auto video_renderer = create<IBaseFilter>(CLSID_NullRenderer);
  auto audio_renderer = create<IBaseFilter>(CLSID_NullRenderer);
  CLSID clsid{};
  video_renderer->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_NullRenderer);
  EXPECT_TRUE(video_renderer.as<IMediaSeeking>());
  EXPECT_TRUE(video_renderer.as<IMediaPosition>());

  auto* video = new seek_source(30);
  auto* audio = new seek_source(20, pcm_audio_type());
  graph->AddFilter(video, u"Video");
  graph->AddFilter(audio, u"Audio");
  graph->AddFilter(video_renderer, u"Null Video");
  graph->AddFilter(audio_renderer, u"Null Audio");
  com_ptr<IPin> video_in, audio_in;
  video_renderer->FindPin(u"In", video_in.put());
  audio_renderer->FindPin(u"In", audio_in.put());
  // The pins are found by identifier; an empty pointer here would make the connections below
  // meaningless, so the test stops.
  ASSERT_TRUE(video_in && audio_in);
  ASSERT_EQ(graph->Connect(first_pin(video, PINDIR_OUTPUT), video_in), S_OK);
  ASSERT_EQ(graph->Connect(first_pin(audio, PINDIR_OUTPUT), audio_in), S_OK);

  // Seeking passes through it to the source.
  auto seeking = graph.as<IMediaSeeking>();
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  // The sources are made with 30 and 20 frames, and the graph answers with the length of the
  // longer stream.
  EXPECT_EQ(duration, 30 * frame_time);

  auto control = graph.as<IMediaControl>();
  auto events = graph.as<IMediaEventEx>();
  // Without a reference clock no sample waits for its presentation time, so the streams run
  // through as fast as they can and completion comes well within the limit.
  graph.as<IMediaFilter>()->SetSyncSource(nullptr);
  // S_OK and not S_FALSE is required: a renderer that waited for a first sample would leave the
  // pause unfinished.
  EXPECT_EQ(control->Pause(), S_OK);  // never holds a sample: cued at once
  EXPECT_TRUE(SUCCEEDED(control->Run()));
  LONG code = 0;
  // The graph reports completion once both renderers have reached the end of their streams, so
  // this covers the video and the audio branch.
  EXPECT_EQ(events->WaitForCompletion(3000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  control->Stop();
}

// ---- system device enumerator ---------------------------------------------------------------

TEST(DeviceEnum, EmptyCategoryGivesSFalseAndDevicesBindToNewFilters) {
  auto devices = create<ICreateDevEnum>(CLSID_SystemDeviceEnum);
  clear_device_category(CLSID_TestCategory);
  com_ptr<IEnumMoniker> e;
  // S_FALSE counts as success, yet no enumerator is returned. Callers have to compare with S_OK
  // before using the pointer.
  EXPECT_EQ(devices->CreateClassEnumerator(CLSID_TestCategory, e.put(), 0), S_FALSE);
  EXPECT_FALSE(e);

  int made = 0;
  register_device(CLSID_TestCategory, CLSID_TestCompressor, u"XviD encoder", [&](IBaseFilter** f) {
    ++made;
    *f = new seek_renderer;
    (*f)->AddRef();
    return S_OK;
  });
  // All three devices share one CLSID and are told apart by name. This factory and the next simply
  // fail, as only the first device is ever bound.
  register_device(
      CLSID_TestCategory, CLSID_TestCompressor, u"Old codec", [](IBaseFilter**) { return E_FAIL; },
      CDEF_DEVMON_CMGR_DEVICE);
  register_device(
      CLSID_TestCategory, CLSID_TestCompressor, u"Wrapped object", [](IBaseFilter**) { return E_FAIL; },
      CDEF_DEVMON_DMO);

  // Compressors of the class manager and native filters, no media object wrappers.
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_TestCategory, e.put(), CDEF_DEVMON_CMGR_DEVICE | CDEF_DEVMON_FILTER),
            S_OK);
  std::vector<std::u16string> names;
  IMoniker* moniker = nullptr;
  com_ptr<IMoniker> first;
  while (e->Next(1, &moniker, nullptr) == S_OK) {
    com_ptr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
    VARIANT name;
    // The variant is initialised because Read also takes its type as input, as the wanted type.
    VariantInit(&name);
    ASSERT_EQ(bag->Read(u"FriendlyName", &name, nullptr), S_OK);
    EXPECT_EQ(name.vt, VT_BSTR);
    // The text is copied into the vector before VariantClear frees the string.
    names.push_back(name.bstrVal);
    VariantClear(&name);
    VARIANT missing;
    VariantInit(&missing);
    EXPECT_EQ(bag->Read(u"Nothing", &missing, nullptr), E_INVALIDARG);
    // The first moniker is kept for the binding checks below, with a reference of its own, since
    // the loop releases the one it received.
    if (!first) first = moniker;
    moniker->Release();
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"XviD encoder", u"Old codec"}));

  // Each bind makes a new filter.
  com_ptr<IBaseFilter> a, b;
  ASSERT_EQ(first->BindToObject(nullptr, nullptr, IID_IBaseFilter, a.put_void()), S_OK);
  ASSERT_EQ(first->BindToObject(nullptr, nullptr, IID_IBaseFilter, b.put_void()), S_OK);
  EXPECT_NE(a.get(), b.get());
  // Exactly two also shows that listing the devices and reading their properties created no
  // filter.
  EXPECT_EQ(made, 2);
  LPOLESTR display = nullptr;
  ASSERT_EQ(first->GetDisplayName(nullptr, nullptr, &display), S_OK);
  // Only the presence of the friendly name is checked, so the display name may contain more. The
  // string belongs to the caller and is freed with CoTaskMemFree.
  EXPECT_NE(std::u16string(display).find(u"XviD encoder"), std::u16string::npos);
  CoTaskMemFree(display);

  EXPECT_TRUE(unregister_device(CLSID_TestCategory, u"XviD encoder"));
  EXPECT_FALSE(unregister_device(CLSID_TestCategory, u"XviD encoder"));
  // A moniker handed out before keeps working.
  com_ptr<IBaseFilter> c;
  // The device is gone from the category, so the moniker must hold on to the factory itself.
  EXPECT_EQ(first->BindToObject(nullptr, nullptr, IID_IBaseFilter, c.put_void()), S_OK);
  clear_device_category(CLSID_TestCategory);
  EXPECT_EQ(devices->CreateClassEnumerator(CLSID_TestCategory, e.put(), 0), S_FALSE);
}

// ---- error texts --------------------------------------------------------------------------------

TEST(ErrorText, KnownCodesHaveTextsAndUnknownOnesNone) {
  char buffer[256];
  struct known {
    HRESULT code;
    // Given in lower case, because the loop lowers the message before searching. A fragment is
    // enough, which leaves the exact wording free.
    const char* words;
  } table[] = {
      {E_FAIL, "unspecified"},
      {E_ACCESSDENIED, "denied"},
      {E_OUTOFMEMORY, "memory"},
      {VFW_E_CANNOT_CONNECT, "intermediate"},
      {VFW_E_CANNOT_RENDER, "render"},
      {VFW_E_NOT_CONNECTED, "connected"},
      {VFW_E_TYPE_NOT_ACCEPTED, "not accepted"},
      {HRESULT_FROM_WIN32(2), "cannot be found"},
      {E_MP3_LIBRARY_NOT_LOADED, "libmp3lame.so.0"},
  };
  for (const known& k : table) {
    const DWORD n = AMGetErrorTextA(k.code, buffer, sizeof buffer);
    EXPECT_GT(n, 0u) << std::hex << k.code;
    // The returned length does not count the terminator.
    EXPECT_EQ(n, std::strlen(buffer));
    std::string text(buffer);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(k.words), std::string::npos) << buffer;
  }
  EXPECT_STREQ(error_text_of(E_MP3_LIBRARY_NOT_LOADED) ? "has" : "none", "has");
  // Searched in the original case, so the message and the name constant cannot drift apart.
  EXPECT_NE(std::string(error_text_of(E_MP3_LIBRARY_NOT_LOADED)).find(MP3_LIBRARY_FILE_NAME), std::string::npos);

  // The marker shows that an unknown code still writes to the buffer: it must be left as an empty
  // string, not with old contents.
  buffer[0] = 'x';
  EXPECT_EQ(AMGetErrorTextA(static_cast<HRESULT>(0x8004FFFFu), buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(AMGetErrorTextA(-1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(AMGetErrorTextA(E_FAIL, nullptr, 10), 0u);

  // A short buffer gets the start of the text, terminated.
  char small[8];
  // Eight bytes hold seven characters and the terminator, and the result is the number written,
  // not the full length of the text.
  EXPECT_EQ(AMGetErrorTextA(E_FAIL, small, sizeof small), 7u);
  EXPECT_EQ(std::strlen(small), 7u);
  WCHAR wide[256];
  // The wide version takes its size in characters, not bytes. The narrow call also fills buffer
  // again, which the unknown codes had emptied, so the next line compares real text.
  EXPECT_EQ(AMGetErrorTextW(E_FAIL, wide, 256), AMGetErrorTextA(E_FAIL, buffer, sizeof buffer));
  EXPECT_EQ(wide[0], static_cast<WCHAR>(buffer[0]));
}
