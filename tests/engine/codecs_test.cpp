/*
 * Checks how video compressors are found, selected, described, created and configured, using the
 * system's own registrations and fake ones that single tests add. A probe fills a list whose first
 * entry is a null moniker for uncompressed output and gives the index of the wanted name, or -1;
 * list entries then go to the calls that query, create or configure a codec. Registrations and the
 * stored compressor state outlive a test, so the fixture removes added devices and the state,
 * while a test that takes away something of the system puts it back itself. The index often starts
 * at -7, which no probe here yields, to show whether it was written.
 */
#include "engine/codecs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/config.h"
#include "foundation/registry.h"
#include "platform/com/com.h"
#include "platform/dshow/device_enum.h"
#include "platform/dshow/filter_graph.h"
#include "media/registration.h"
#include "media/video_compressor.h"
#include "platform/win/messages.h"
#include "tests/support/test_filters.h"

namespace {

// A compressor of the tests: takes any video input and offers one output
// subtype; it can throw while it negotiates.
class fake_compressor : public test_support::test_transform {
 public:
  fake_compressor(const GUID& output, bool throws) : output_(output), throws_(throws) {}
  HRESULT CheckInputType(const CMediaType* in) override {
    // Stands for a compressor that fails in the middle of connecting; the probe has to survive the
    // exception and go on with the next device.
    if (throws_) throw std::runtime_error("compressor fault");
    return test_transform::CheckInputType(in);
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    // Refusing all other subtypes leaves the fourcc as the one thing that decides whether the
    // probe can use this filter.
    return *out->Subtype() == output_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType* type) override {
    HRESULT hr = test_transform::GetMediaType(position, type);
    // The base class proposes the type and only its subtype is replaced. With any result other
    // than S_OK there is no type to change.
    if (hr == S_OK) type->SetSubtype(&output_);
    return hr;
  }

 private:
  GUID output_;
  bool throws_;
};

// Returns a maker that builds a new filter on each call, so one registration can be bound many
// times. The filter's reference passes to the caller through detach.
device_filter_factory fake_factory(DWORD fourcc, bool throws = false) {
  return [fourcc, throws](IBaseFilter** filter) {
    com_ptr<IBaseFilter> made(static_cast<IBaseFilter*>(new fake_compressor(media::fourcc_subtype(fourcc), throws)));
    *filter = made.detach();
    return S_OK;
  };
}

// A device whose filter cannot be made.
HRESULT failing_factory(IBaseFilter** filter) {
  *filter = nullptr;
  return E_OUTOFMEMORY;
}

std::string name_of(IMoniker* entry) {
  C_string name;
  // An EXPECT is needed here, since gtest's ASSERT macros work only in functions that return void.
  // The null entry is accepted too and yields "<uncompressed>".
  EXPECT_EQ(codec_name(entry, name), S_OK);
  return name.c_str();
}

std::vector<std::string> names_of(const codec_list& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(name_of(entry));
  return names;
}

class Codecs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_system_filters(); }
  void TearDown() override {
    // Devices are removed by friendly name, so a test must register its fakes through add or they
    // would stay for the tests after it.
    for (const std::u16string& name : added_) unregister_device(CLSID_VideoCompressorCategory, name);
    // Leaves no stored state behind, which the test that expects an empty state at its start
    // depends on.
    delete_codec_state();
  }
  void add(const std::u16string& name, device_filter_factory factory) {
    // The number of devices added so far goes into the class id: the first gets 0x5eed0000, the
    // next 0x5eed0001. The name must therefore be recorded after the registration and for each
    // device.
    register_video_compressor(GUID{0x5eed0000u + static_cast<DWORD>(added_.size()), 1, 2, {}}, name, factory);
    added_.push_back(name);
  }
  std::vector<std::u16string> added_;
};

TEST_F(Codecs, InstalledMpeg4CompressorsAreListedAndTheDefaultIsXvid) {
  codec_list list;
  int32_t selected = -7;
  ASSERT_TRUE(probe_codecs(default_video_codec_name, list, selected));
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"<uncompressed>", "XviD encoder", "FFmpeg MPEG-4 encoder"}));
  EXPECT_EQ(list[0].get(), nullptr);
  // Index 0 is the uncompressed entry, so the first real compressor has index 1.
  EXPECT_EQ(selected, 1);

  const codec_caps xvid = query_codec_caps(list[1]);
  EXPECT_TRUE(xvid.can_set_bitrate);
  EXPECT_TRUE(xvid.has_config_dialog);
  EXPECT_TRUE(xvid.has_about_dialog);
  const codec_caps none = query_codec_caps(nullptr);
  EXPECT_FALSE(none.can_set_bitrate || none.has_config_dialog || none.has_about_dialog);

  com_ptr<IBaseFilter> filter;
  // S_FALSE passes the SUCCEEDED test although no filter was made, so callers have to look at the
  // filter or compare with S_OK.
  EXPECT_EQ(create_codec(list[0], filter.put()), S_FALSE);
  EXPECT_FALSE(filter);
  ASSERT_EQ(create_codec(list[2], filter.put()), S_OK);
  EXPECT_TRUE(filter);
}

TEST_F(Codecs, TheStoredNameChoosesTheEntry) {
  struct {
    const char* wanted;
    int32_t selected;
  } const cases[] = {
      {"<uncompressed>", 0},
      {"FFmpeg MPEG-4 encoder", 2},
      {"FFmpeg Motion JPEG encoder", -1},  // installed, but no MPEG-4 stream
      {"xvid encoder", -1},                // names are compared exactly
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    codec_list list;
    int32_t selected = -7;
    ASSERT_TRUE(probe_codecs(c.wanted, list, selected));
    EXPECT_EQ(selected, c.selected);
  }
}

TEST_F(Codecs, ProbeSkipsFaultyAndForeignCompressorsAndKeepsTwins) {
  // Its fourcc is one the probe accepts, so the exception alone can keep it off the list.
  add(u"Thrower", fake_factory(MAKEFOURCC('X', 'V', 'I', 'D'), true));
  add(u"Unbindable", failing_factory);
  add(u"Wrong fourcc", fake_factory(MAKEFOURCC('M', 'J', 'P', 'G')));
  add(u"Lower case", fake_factory(MAKEFOURCC('d', 'i', 'v', 'x')));
  // Characters above 255 keep their low 8 bits; U+0100 ends the name.
  add(u"\u041a\u043e\u0434", fake_factory(MAKEFOURCC('3', 'I', 'V', '2')));
  add(u"Cut\u0100here", fake_factory(MAKEFOURCC('D', 'X', '5', '0')));
  // The system keeps one device per friendly name, so the second twin's
  // name only reads the same once it is cut to 8 bits.
  add(u"Twin", fake_factory(MAKEFOURCC('D', 'I', 'V', 'X')));
  add(u"Twin\u0100b", fake_factory(MAKEFOURCC('x', 'v', 'i', 'd')));

  codec_list list;
  int32_t selected = -7;
  ASSERT_TRUE(probe_codecs("Twin", list, selected));
  const std::vector<std::string> names = names_of(list);
  // The first three fakes are absent: one throws, one cannot be made and one has a foreign fourcc.
  // The Cyrillic name keeps the low bytes of U+041A, U+043E and U+0434, which are 1A, 3E and 34.
  // The low byte of U+0100 is zero and so ends the name after "Cut".
  EXPECT_EQ(names, (std::vector<std::string>{"<uncompressed>", "XviD encoder", "FFmpeg MPEG-4 encoder", "Lower case",
                                             "\x1a\x3e\x34", "Cut", "Twin", "Twin"}));
  // Two entries, 6 and 7, read "Twin"; the first match is selected.
  EXPECT_EQ(selected, 6);

  // A compressor without VfW dialogs or property pages offers nothing.
  const codec_caps plain = query_codec_caps(list[6]);
  EXPECT_FALSE(plain.can_set_bitrate || plain.has_config_dialog || plain.has_about_dialog);
}

TEST_F(Codecs, WithoutCompressorsNothingIsSelected) {
  clear_device_category(CLSID_VideoCompressorCategory);
  codec_list list;
  int32_t selected = -7;
  ASSERT_TRUE(probe_codecs(default_video_codec_name, list, selected));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(selected, -1);
  // Uncompressed output needs no device, so it can be selected even with the category empty.
  ASSERT_TRUE(probe_codecs("<uncompressed>", list, selected));
  EXPECT_EQ(selected, 0);
  // Put the system's compressors back for the other tests.
  size_t count = 0;
  const media::compressor_info* table = media::compressor_table(&count);
  // The suite registers the system filters just once, before its first test, so they have to be
  // restored here. The kind is captured by value because the factory is used long after this loop
  // has ended.
  for (size_t i = 0; i < count; ++i) {
    const media::compressor_kind kind = table[i].kind;
    register_video_compressor(table[i].clsid, table[i].friendly_name,
                              [kind](IBaseFilter** f) { return media::video_compressor::create(kind, f); });
  }
}

TEST_F(Codecs, ProbeGraphFailureIsReported) {
  std::vector<std::string> boxes;
  message_box_handler previous = set_message_box_handler([&](HWND owner, const char* text, const char* caption, UINT) {
    EXPECT_EQ(owner, nullptr);
    boxes.push_back(std::string(caption) + "|" + text);
    return IDOK;
  });
  // With the class gone the graph cannot be created, which is how the test forces the failure.
  unregister_class(CLSID_FilterGraph);
  codec_list list;
  int32_t selected = -7;
  EXPECT_FALSE(probe_codecs(default_video_codec_name, list, selected));
  // The failed probe leaves the index alone, but the list already holds the uncompressed entry. A
  // caller must look at the return value before using either.
  EXPECT_EQ(selected, -7);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(boxes, (std::vector<std::string>{"Cinnabrook|Cannot create filter graph!"}));
  register_class(CLSID_FilterGraph, C_filter_graph::create);
  // The handler refers to the local boxes, so it must be replaced before the test returns.
  set_message_box_handler(previous);

  // Without the device enumerator the probe stops silently.
  unregister_class(CLSID_SystemDeviceEnum);
  EXPECT_FALSE(probe_codecs(default_video_codec_name, list, selected));
  EXPECT_EQ(selected, -7);
  register_class(CLSID_SystemDeviceEnum, create_system_device_enum);
  ASSERT_TRUE(probe_codecs(default_video_codec_name, list, selected));
  EXPECT_EQ(selected, 1);
}

TEST_F(Codecs, StateIsStoredAndHandedToTheCompressor) {
  EXPECT_TRUE(read_codec_state().empty());
  media::compressor_settings settings;
  settings.key_interval = 12;
  settings.quantizer = 9;
  ASSERT_TRUE(write_codec_state(media::pack_settings(settings)));
  EXPECT_EQ(read_codec_state(), media::pack_settings(settings));

  codec_list list;
  int32_t selected = -1;
  ASSERT_TRUE(probe_codecs(default_video_codec_name, list, selected));
  com_ptr<IBaseFilter> filter;
  ASSERT_EQ(create_codec(list[1], filter.put()), S_OK);
  apply_codec_state(filter);
  // The cast goes through CBaseFilter, the base that the interface and the compressor share. It is
  // valid because entry 1 is one of the system's compressors and not a fake.
  EXPECT_EQ(static_cast<media::video_compressor*>(static_cast<CBaseFilter*>(filter.get()))->settings(), settings);

  EXPECT_TRUE(delete_codec_state());
  EXPECT_TRUE(read_codec_state().empty());
  // Deleting reports whether there was something to delete, so the second call returns false.
  EXPECT_FALSE(delete_codec_state());
}

TEST_F(Codecs, ConfigurationDialogStartsFromAndStoresTheState) {
  codec_list list;
  int32_t selected = -1;
  ASSERT_TRUE(probe_codecs(default_video_codec_name, list, selected));

  media::compressor_settings stored;
  stored.quality = 2;
  ASSERT_TRUE(write_codec_state(media::pack_settings(stored)));

  struct call {
    HWND owner;
    std::u16string name;
    bool about;
    media::compressor_settings seen;
  };
  std::vector<call> calls;
  // Replaces the dialog by a function that notes what it was given and plays a user who changes
  // the key interval. The settings are copied before the change, so seen holds what the dialog
  // started from.
  media::compressor_dialog previous = media::set_compressor_dialog(
      [&](HWND owner, const std::u16string& name, bool about, media::compressor_settings& settings) {
        calls.push_back({owner, name, about, settings});
        if (!about) settings.key_interval = 30;
        return S_OK;
      });
  // An invented handle: it is merely compared, to show that the owner reaches the dialog.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  configure_codec(list[1], owner, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].owner, owner);
  EXPECT_EQ(calls[0].name, u"XviD encoder");
  EXPECT_FALSE(calls[0].about);
  EXPECT_EQ(calls[0].seen, stored);
  // The quality of 2 must survive beside the changed interval, which shows that the dialog edits
  // the stored settings and does not begin from defaults.
  media::compressor_settings expected = stored;
  expected.key_interval = 30;
  EXPECT_EQ(read_codec_state(), media::pack_settings(expected));

  // The about box leaves the state alone.
  configure_codec(list[2], owner, true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].about);
  EXPECT_EQ(calls[1].name, u"FFmpeg MPEG-4 encoder");
  EXPECT_EQ(read_codec_state(), media::pack_settings(expected));

  // The empty entry has no dialogs.
  configure_codec(nullptr, owner, false);
  EXPECT_EQ(calls.size(), 2u);
  media::set_compressor_dialog(previous);
}

}  // namespace
