/*
 * Checks the COM layer: result codes, GUIDs, the class table, the smart pointer and BSTR and
 * VARIANT ownership. The class table and smart pointer tests share a small reference-counted
 * object that counts its own destructions, which shows both leaks and early releases. Classes
 * registered by a test are unregistered before it ends, because the table outlives the test.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

TEST(Hresult, WindowsValuesAreNegativeFailures) {
  struct row {
    HRESULT hr;
    uint32_t bits;
  } rows[] = {
      {E_FAIL, 0x80004005u},
      {E_POINTER, 0x80004003u},
      {E_NOINTERFACE, 0x80004002u},
      {E_NOTIMPL, 0x80004001u},
      {E_UNEXPECTED, 0x8000FFFFu},
      {E_OUTOFMEMORY, 0x8007000Eu},
      {E_INVALIDARG, 0x80070057u},
      {E_ACCESSDENIED, 0x80070005u},
      {REGDB_E_CLASSNOTREG, 0x80040154u},
      {VFW_E_NOT_CONNECTED, 0x80040209u},
      {VFW_E_TYPE_NOT_ACCEPTED, 0x8004022Au},
      {VFW_E_ENUM_OUT_OF_SYNC, 0x80040203u},
      {VFW_E_INVALIDMEDIATYPE, 0x80040200u},
      {VFW_E_NOT_FOUND, 0x80040216u},
      {VFW_E_WRONG_STATE, 0x80040227u},
  };
  for (const row& r : rows) {
    // The codes are compared as unsigned bits and then for their sign. An HRESULT wider than 32
    // bits would hold the right bits and yet be positive, so that FAILED would miss it.
    EXPECT_EQ(static_cast<uint32_t>(r.hr), r.bits);
    EXPECT_TRUE(FAILED(r.hr));
    EXPECT_LT(r.hr, 0);
  }
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(SUCCEEDED(VFW_S_NO_MORE_ITEMS));
  EXPECT_EQ(static_cast<uint32_t>(VFW_S_NO_MORE_ITEMS), 0x00040103u);
  // Zero means success and must not receive the failure bits. Other codes go into the low word:
  // 112 is 0x70 and becomes 0x80070070.
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(112)), 0x80070070u);
}

TEST(Guid, ParsedFromRegistryFormAndComparable) {
  // Being constexpr, the parsing is checked by the compiler in the assertions that follow.
  constexpr GUID g = guid_from_string("56A86891-0AD4-11CE-B03A-0020AF0BA770");
  static_assert(g.Data1 == 0x56A86891 && g.Data2 == 0x0AD4 && g.Data3 == 0x11CE);
  static_assert(g.Data4[0] == 0xB0 && g.Data4[7] == 0x70);
  static_assert(g == IID_IPin && g != IID_IEnumPins);
  // 32 hex digits, four hyphens and two braces make 38 characters, and one more ends the string.
  char text[39];
  guid_to_string(CLSID_NullRenderer, text);
  EXPECT_STREQ(text, "{C1F400A4-3F08-11D3-9F0B-006008039E37}");
  // The audio subtype pattern: the format tag in Data1.
  EXPECT_EQ(MEDIASUBTYPE_MP3, fourcc_subtype(0x55));
  EXPECT_EQ(MEDIASUBTYPE_XVID.Data1, 0x44495658u);
  std::unordered_set<GUID> set{IID_IPin, IID_IPin, IID_IBaseFilter};
  EXPECT_EQ(set.size(), 2u);
  OLECHAR wide[39];
  EXPECT_EQ(StringFromGUID2(CLSID_FilterGraph, wide, 39), 39);
  EXPECT_EQ(wide[1], u'E');
  // The returned length includes the terminator, so 38 places are one too few and the result is 0.
  EXPECT_EQ(StringFromGUID2(CLSID_FilterGraph, wide, 38), 0);
}

// A counted object for the class table and com_ptr.
struct counted : IPersist {
  // Starts at zero, so whoever creates the object must take the first reference.
  std::atomic<ULONG> refs{0};
  static inline std::atomic<int> destroyed{0};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPersist) {
      *ppv = static_cast<IPersist*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    ULONG left = --refs;
    if (left == 0) {
      ++destroyed;
      delete this;
    }
    return left;
  }
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_SystemClock;
    return S_OK;
  }
  virtual ~counted() = default;
};

TEST(ClassTable, CreatesRegisteredClassesAndRefusesOthers) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // A repeated call succeeds with S_FALSE and still counts, hence the two CoUninitialize calls at
  // the end.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  constexpr GUID clsid = guid_from_string("11111111-2222-3333-4444-555555555555");
  // Starts as a non-null value, so the check below proves that a failed creation clears the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);

  register_class(clsid, [](IUnknown* outer, REFIID riid, void** ppv) -> HRESULT {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new counted;
    // Holds the object during the query. On success the count goes 1, 2, 1 and the caller owns it;
    // on failure it goes 1, 0 and the object deletes itself.
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  });
  // The counter is static and other tests add to it, so only the difference counts.
  int before = counted::destroyed;
  {
    com_ptr<IPersist> persist;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(persist.put())), S_OK);
    CLSID got;
    persist->GetClassID(&got);
    EXPECT_EQ(got, CLSID_SystemClock);
    com_ptr<IPersist> copy = persist;
    EXPECT_EQ(static_cast<counted*>(persist.get())->refs, 2u);
    com_ptr<IUnknown> unknown = persist.as<IUnknown>();
    EXPECT_TRUE(unknown);
    EXPECT_FALSE(persist.as<IDispatch>());
    // A failing factory leaves no object behind.
    void* q = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &q), E_NOINTERFACE);
    EXPECT_EQ(q, nullptr);
  }
  // One is the object shared by the three pointers, the other the one whose query for IDispatch
  // failed.
  EXPECT_EQ(counted::destroyed, before + 2);
  unregister_class(clsid);
  EXPECT_FALSE(is_class_registered(clsid));
  CoUninitialize();
  CoUninitialize();
}

TEST(ComPtr, AttachDetachAndPutReleaseCorrectly) {
  auto* object = new counted;
  object->AddRef();
  com_ptr<IPersist> a;
  a.attach(object);  // adopts: no AddRef
  EXPECT_EQ(object->refs, 1u);
  com_ptr<IPersist> b = std::move(a);
  EXPECT_FALSE(a);
  IPersist* raw = b.detach();
  EXPECT_EQ(object->refs, 1u);
  com_ptr<IPersist> c(raw);  // takes a new reference
  EXPECT_EQ(object->refs, 2u);
  // Gives up the reference that detach handed over. The count falls from 2 to 1, so c is the last
  // owner when put() is called.
  raw->Release();
  *c.put() = nullptr;  // put() releases what was held
  EXPECT_FALSE(c);
}

TEST(Bstr, LengthPrefixedAndVariantOwnsIt) {
  BSTR s = SysAllocString(u"XviD encoder");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 12u);
  EXPECT_EQ(s[12], 0);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The variant now owns the string, so s is not freed separately.
  v.bstrVal = s;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_NE(copy.bstrVal, v.bstrVal);
  EXPECT_EQ(std::u16string(copy.bstrVal), u"XviD encoder");
  VariantClear(&v);  // frees s (ASan checks there is no leak and no double free)
  VariantClear(&copy);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  // Without a source text only the length is fixed; the three characters are not looked at.
  BSTR empty = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(SysStringLen(empty), 3u);
  SysFreeString(empty);
}

TEST(ClassTable, ConcurrentRegistrationAndCreation) {
  constexpr GUID clsid = guid_from_string("AAAAAAAA-2222-3333-4444-555555555555");
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // One thread keeps replacing the class while all four create it. The others may come
        // before the first registration, so their results are ignored.
        if (t == 0)
          register_class(clsid, [&](IUnknown*, REFIID, void** ppv) {
            *ppv = nullptr;
            ++created;
            return E_FAIL;
          });
        void* p;
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
      }
    });
  for (auto& t : threads) t.join();
  // Thread 0 registers before each of its own creations, so the factory is certain to have been
  // called.
  EXPECT_GT(created, 0);
  // The factory refers to the local counter, so it must leave the table before the test returns.
  unregister_class(clsid);
}

}  // namespace
