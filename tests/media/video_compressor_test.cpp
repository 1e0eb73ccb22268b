/*
 * Runs the video compressor filter in a small graph, from a source of generated pictures to a sink
 * that keeps the compressed payloads, and checks what arrives. Tests that stream build a chain,
 * whose constructor connects the filters; run() then streams until the sink sees the end, and
 * samples, payloads and decoded counts are read after that. They rely on a picture depending only
 * on its number and size, so that two chains, or a chain and an encoding core called directly, can
 * be compared byte for byte. The remaining tests use the filter without a graph: enumeration,
 * dialogs and state, accepted input types and the choice of frame rate.
 */
#include "media/video_compressor.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <set>

#include "platform/dshow/device_enum.h"
#include "media/registration.h"
#include "tests/support/fixtures.h"
#include "tests/support/media_sink.h"
#include "tests/support/test_filters.h"
#include "tests/support/avi_probe.h"
#include "media/xvid_input.h"

using namespace media;
using test_support::media_sink;

namespace {

// A row of 320 RGB24 pixels is 960 bytes, already a multiple of four, so DIB rows need no padding
// and kWidth * 3 serves as the stride throughout.
constexpr int kWidth = 320, kHeight = 240;

// Delivers the motion-and-noise pictures as the resizer would: bottom-up
// RGB24 with the bit rate and frame rate stated in the type.
class noise_source;
class noise_pin final : public CSourceStream {
 public:
  noise_pin(HRESULT* phr, noise_source* source);
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT CheckMediaType(const CMediaType* type) override;
  // One buffer means the next picture has to wait until the compressor has let go of the last. The
  // size is that of RGB24, 230400 bytes, which also holds the 115200 bytes of an I420 picture.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    ALLOCATOR_PROPERTIES want = *request, got{};
    want.cBuffers = 1;
    want.cbBuffer = kWidth * kHeight * 3;
    want.cbAlign = 1;
    return allocator->SetProperties(&want, &got);
  }
  HRESULT FillBuffer(IMediaSample* sample) override;

 private:
  noise_source* source_;
};

class noise_source final : public CSource {
 public:
  // The pin adds itself to the CSource in its own constructor and is owned there, so the raw
  // pointer kept here must not be deleted.
  noise_source(int frames, DWORD bitrate, REFERENCE_TIME frame_time = 0, bool i420 = false)
      : CSource("noise", nullptr, GUID_NULL), frames(frames), bitrate(bitrate), frame_time(frame_time), i420(i420) {
    HRESULT hr = S_OK;
    pin = new noise_pin(&hr, this);
  }
  int frames;
  DWORD bitrate;
  REFERENCE_TIME frame_time;  // AvgTimePerFrame of the type, 0: the helper's own
  bool i420;                  // the same pictures as packed I420 (as the resizer's 4:2:0 output)
  // Number of the next picture, advanced by FillBuffer and not set back on a stop, so a source
  // plays its pictures once and a second run needs a new chain.
  int next = 0;
  noise_pin* pin;
};

noise_pin::noise_pin(HRESULT* phr, noise_source* source)
    : CSourceStream("noise out", phr, source, u"Out"), source_(source) {}

// Starts from the RGB24 type and changes each field that tells the formats apart: bit count,
// compression, image size, subtype and sample size. They have to agree with one another. I420 has
// a full luma plane and two quarter-size chroma planes, hence 12 bits a pixel: 176x144 gives 38016
// bytes.
CMediaType i420_video_type(LONG width, LONG height) {
  CMediaType type = test_support::rgb24_video_type(width, height);
  auto* v = reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat);
  v->bmiHeader.biBitCount = 12;
  v->bmiHeader.biCompression = MAKEFOURCC('I', '4', '2', '0');
  v->bmiHeader.biSizeImage = static_cast<DWORD>(i420_size(width, height));
  type.SetSubtype(&MEDIASUBTYPE_I420);
  type.SetSampleSize(v->bmiHeader.biSizeImage);
  return type;
}

// Compares the subtype only. The parentheses matter: the inner choice picks the expected subtype,
// the outer one turns the comparison into a result.
HRESULT noise_pin::CheckMediaType(const CMediaType* type) {
  return type->subtype == (source_->i420 ? MEDIASUBTYPE_I420 : MEDIASUBTYPE_RGB24) ? S_OK : E_FAIL;
}

HRESULT noise_pin::GetMediaType(int position, CMediaType* type) {
  // Position 0 is the one type offered, so a connection cannot settle on the other picture format.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *type = source_->i420 ? i420_video_type(kWidth, kHeight) : test_support::rgb24_video_type(kWidth, kHeight);
  // The target rate reaches the compressor through this field; a chain passes it no other way.
  reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->dwBitRate = source_->bitrate;
  // Changes the stated frame duration only. FillBuffer still stamps its pictures 40 ms apart
  // whatever rate the type gives.
  if (source_->frame_time > 0)
    reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->AvgTimePerFrame = source_->frame_time;
  return S_OK;
}

HRESULT noise_pin::FillBuffer(IMediaSample* sample) {
  // S_FALSE tells CSourceStream that the stream is over, and it then sends the end of stream that
  // run() waits for.
  if (source_->next >= source_->frames) return S_FALSE;
  std::vector<uint8_t> dib;
  make_motion_noise_rgb24(source_->next, kWidth, kHeight, dib);
  if (source_->i420) {
    std::vector<uint8_t> planes(i420_size(kWidth, kHeight));
    // Both formats start from the same generated RGB picture, which lets a test compare the
    // encoder's output for the two.
    bgr_to_i420(dib.data(), kWidth * 3, kWidth, kHeight, planes.data());
    dib = std::move(planes);
  }
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  std::copy(dib.begin(), dib.end(), data);
  sample->SetActualDataLength(static_cast<LONG>(dib.size()));
  // Times are in units of 100 ns, so 400000 is 40 ms: picture 2 runs from 800000 to 1200000. The
  // LL makes the product 64-bit, as an int would overflow from picture 5369 on.
  REFERENCE_TIME start = source_->next * 400000LL, stop = start + 400000;
  sample->SetTime(&start, &stop);
  // Advanced last, because the picture's content and its times above must both use the same
  // number.
  ++source_->next;
  return S_OK;
}

// Source, compressor and sink joined in one graph, ready to run once constructed. The graph is the
// first member and so is destroyed last, after the filters that joined it have been released.
struct chain {
  test_support::test_event_graph graph;
  com_ptr<noise_source> source;
  com_ptr<IBaseFilter> compressor;
  com_ptr<media_sink> sink{new media_sink(MEDIATYPE_Video)};

  // workers > 0: that many encoding threads (else the filter's own choice).
  chain(compressor_kind kind, int frames, DWORD bitrate, const std::vector<uint8_t>& state = {},
        REFERENCE_TIME frame_time = 0, int workers = 0, bool i420 = false) {
    source = new noise_source(frames, bitrate, frame_time, i420);
    // Constructing the filter directly is what allows a fixed number of encoding threads. The
    // filter calls the factory for each encoder it needs, one per chunk. The factory knows XviD
    // and MPEG-4 only, so a Motion JPEG chain must leave workers at 0.
    if (workers > 0) {
      HRESULT hr = S_OK;
      compressor = new video_compressor(
          kind, [kind] { return kind == compressor_kind::xvid ? make_xvid_encoder() : make_ffmpeg_encoder("mpeg4"); },
          &hr, workers);
    } else {
      EXPECT_EQ(video_compressor::create(kind, compressor.put()), S_OK);
    }
    // Stored settings go in before the pins connect, so they are in place before anything is
    // encoded. SetState takes a pointer to writable bytes, hence the copy.
    if (!state.empty()) {
      auto dialogs = compressor.as<IAMVfwCompressDialogs>();
      std::vector<uint8_t> copy = state;
      EXPECT_EQ(dialogs->SetState(copy.data(), static_cast<int>(copy.size())), S_OK);
    }
    sink->accept = [](const CMediaType& t) { return t.majortype == MEDIATYPE_Video; };
    // Needed by bytes() and by the tests that compare or decode payloads.
    sink->keep_payloads = true;
    source->JoinFilterGraph(&graph, u"Source");
    compressor->JoinFilterGraph(&graph, u"Video Encoder");
    sink->JoinFilterGraph(&graph, u"Writer");
    // The input side is connected first, since the compressor's output type depends on the
    // pictures it is given.
    EXPECT_EQ(test_support::connect(source.get(), as_base()), S_OK);
    EXPECT_EQ(test_support::connect(as_base(), sink.get()), S_OK);
  }
  // Stops before disconnecting, because a pin of a running filter refuses to disconnect. Connected
  // pins hold references to each other, so every pin is disconnected here to let the filters be
  // released.
  ~chain() {
    test_support::stop_all(filters());
    source->pin->Disconnect();
    for (CBaseFilter* f : {as_base(), static_cast<CBaseFilter*>(sink.get())})
      for (int i = 0; i < f->GetPinCount(); ++i) f->GetPin(i)->Disconnect();
  }
  // The cast goes through the concrete class because the interface pointer cannot be converted
  // straight to CBaseFilter. Both ways of making the compressor must therefore yield a
  // video_compressor.
  CBaseFilter* as_base() { return static_cast<video_compressor*>(compressor.get()); }
  std::vector<CBaseFilter*> filters() { return {source.get(), as_base(), sink.get()}; }
  // A failed ASSERT leaves only this function and the calling test goes on, so callers still check
  // the sample count before they index samples.
  void run() {
    ASSERT_TRUE(SUCCEEDED(test_support::pause_all(filters())));
    ASSERT_TRUE(SUCCEEDED(test_support::run_all(filters())));
    ASSERT_TRUE(sink->wait_end_of_stream(60000));
  }
  // Sums the compressed payloads alone, with no container overhead, so the result can be set
  // against the target bit rate.
  size_t bytes() {
    size_t n = 0;
    for (const auto& p : sink->payloads()) n += p.size();
    return n;
  }
};

int decoded_frames(AVCodecID id, const std::vector<std::vector<uint8_t>>& frames) {
  return count_decoded_pictures(id, frames, kWidth, kHeight);
}

struct codec_row {
  compressor_kind kind;
  AVCodecID decoder;
  DWORD target;
};
// The order matters: tests take the first two rows as the MPEG-4 encoders and row 0 as XviD.
// Motion JPEG codes each picture by itself, without reference to others, and gets a higher target.
const codec_row kCodecs[] = {{compressor_kind::xvid, AV_CODEC_ID_MPEG4, 600000},
                             {compressor_kind::ffmpeg_mpeg4, AV_CODEC_ID_MPEG4, 600000},
                             {compressor_kind::ffmpeg_mjpeg, AV_CODEC_ID_MJPEG, 4000000}};

}  // namespace

TEST(VideoCompressor, TheThreeEnumerateAndBindToNewFilters) {
  register_system_filters();
  com_ptr<ICreateDevEnum> devices;
  ASSERT_EQ(
      CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devices.put_void()),
      S_OK);
  com_ptr<IEnumMoniker> monikers;
  // For an empty category the enumerator call returns S_FALSE and no object, so insisting on S_OK
  // also protects the loop below from a null pointer.
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.put(),
                                           CDEF_DEVMON_CMGR_DEVICE | CDEF_DEVMON_FILTER),
            S_OK);
  std::set<std::u16string> names;
  com_ptr<IMoniker> moniker;
  while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
    com_ptr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
    VARIANT name;
    VariantInit(&name);
    ASSERT_EQ(bag->Read(u"FriendlyName", &name, nullptr), S_OK);
    names.insert(std::u16string(name.bstrVal, SysStringLen(name.bstrVal)));
    VariantClear(&name);
    // Both filters are held at the same time, so different addresses prove that binding made two
    // objects; had the first been released, its address could have been used again.
    com_ptr<IBaseFilter> a, b;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, a.put_void()), S_OK);
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, b.put_void()), S_OK);
    EXPECT_NE(a.get(), b.get());
  }
  // Looks for the three names instead of comparing the whole set, as the category may hold other
  // compressors too.
  EXPECT_TRUE(names.count(u"XviD encoder"));
  EXPECT_TRUE(names.count(u"FFmpeg MPEG-4 encoder"));
  EXPECT_TRUE(names.count(u"FFmpeg Motion JPEG encoder"));
}

TEST(VideoCompressor, OneDecodableFramePerInputAtTheTargetBitrate) {
  for (const codec_row& row : kCodecs) {
    const compressor_info& info = compressor_of(row.kind);
    // The names are UTF-16; copying them unit by unit into a narrow string keeps them readable as
    // long as they are plain ASCII.
    SCOPED_TRACE(
        std::string(info.friendly_name, info.friendly_name + std::char_traits<char16_t>::length(info.friendly_name)));
    chain c(row.kind, 100, row.target);
    // The output type names the compressor's FOURCC.
    const CMediaType& out = c.sink->pin()->CurrentMediaType();
    // A subtype made from a FOURCC carries the code in Data1, so the subtype and biCompression
    // must show the same value.
    EXPECT_EQ(out.subtype.Data1, info.fourcc);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(out.pbFormat)->bmiHeader.biCompression, info.fourcc);
    c.run();
    const auto samples = c.sink->samples();
    ASSERT_EQ(samples.size(), 100u);
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 400000);
      EXPECT_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 400000);
    }
    EXPECT_TRUE(samples[0].sync_point);
    EXPECT_EQ(decoded_frames(row.decoder, c.sink->payloads()), 100);
    const double rate = static_cast<double>(c.bytes()) * 8 / 4.0;  // 100 frames: 4 s
    // At 600000 bits per second the 4 s should take about 300000 bytes; a quarter either way
    // accepts 450000 to 750000 bits per second.
    EXPECT_NEAR(rate, row.target, row.target * 0.25);
  }
}

TEST(VideoCompressor, CompressionInfoDialogsAndState) {
  com_ptr<IBaseFilter> filter;
  ASSERT_EQ(video_compressor::create(compressor_kind::xvid, filter.put()), S_OK);
  auto* base = static_cast<video_compressor*>(filter.get());
  // The compression interface belongs to the output pin, pin 1, while the dialogs further down are
  // asked of the filter itself.
  com_ptr<IAMVideoCompression> compression = com_query<IAMVideoCompression>(static_cast<IPin*>(base->GetPin(1)));
  ASSERT_TRUE(compression);
  LONG caps = 0;
  ASSERT_EQ(compression->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &caps), S_OK);
  EXPECT_TRUE(caps & CompressionCaps_CanCrunch);

  auto dialogs = filter.as<IAMVfwCompressDialogs>();
  ASSERT_TRUE(dialogs);
  // The query verbs only ask whether a dialog exists, and must answer S_OK without the test's own
  // dialog, which is installed further down.
  EXPECT_EQ(dialogs->ShowDialog(VfwCompressDialog_QueryConfig, nullptr), S_OK);
  EXPECT_EQ(dialogs->ShowDialog(VfwCompressDialog_QueryAbout, nullptr), S_OK);

  // The user interface's dialog gets the name and edits the settings.
  std::u16string shown;
  bool about_asked = false;
  // The callback refers to local variables of this test, so the previous one must be put back
  // before they go out of scope. Only EXPECTs stand in between, which do not return early, so the
  // restoring call is reached.
  auto previous = set_compressor_dialog([&](HWND, const std::u16string& name, bool about, compressor_settings& s) {
    shown = name;
    about_asked = about;
    if (!about) s.key_interval = 7;
    return S_OK;
  });
  EXPECT_EQ(dialogs->ShowDialog(VfwCompressDialog_About, nullptr), S_OK);
  EXPECT_TRUE(about_asked);
  EXPECT_EQ(shown, u"XviD encoder");
  // The callback sets the key interval to 7 here, and the state read below has to contain it. The
  // About call above left the settings alone.
  EXPECT_EQ(dialogs->ShowDialog(VfwCompressDialog_Config, nullptr), S_OK);
  EXPECT_FALSE(about_asked);
  set_compressor_dialog(previous);

  int size = 0;
  // With a null buffer GetState reports only the size; the second call fills a buffer of that
  // size.
  ASSERT_EQ(dialogs->GetState(nullptr, &size), S_OK);
  ASSERT_EQ(size, static_cast<int>(kCompressorStateSize));
  std::vector<uint8_t> state(static_cast<size_t>(size));
  ASSERT_EQ(dialogs->GetState(state.data(), &size), S_OK);
  compressor_settings s;
  ASSERT_TRUE(unpack_settings(state.data(), state.size(), s));
  EXPECT_EQ(s.key_interval, 7u);
  std::vector<uint8_t> junk(20, 0xAB);
  EXPECT_EQ(dialogs->SetState(junk.data(), 20), E_INVALIDARG);
}

// With an interval of 5, the 20 pictures have key frames at 0, 5, 10 and 15, four in all, while
// the default interval gives just the first. Motion JPEG is left out, as its pictures do not
// depend on key frames.
TEST(VideoCompressor, AChangedStateChangesTheOutput) {
  for (const codec_row& row : {kCodecs[0], kCodecs[1]}) {
    compressor_settings often;
    often.key_interval = 5;
    chain plain(row.kind, 20, row.target);
    chain keyed(row.kind, 20, row.target, pack_settings(often));
    plain.run();
    keyed.run();
    int plain_keys = 0, keyed_keys = 0;
    for (const auto& s : plain.sink->samples()) plain_keys += s.sync_point;
    for (const auto& s : keyed.sink->samples()) keyed_keys += s.sync_point;
    EXPECT_EQ(plain_keys, 1);
    EXPECT_EQ(keyed_keys, 4);
    EXPECT_TRUE(plain.sink->payloads() != keyed.sink->payloads());
  }
}

TEST(VideoCompressor, TakesBottomUpRgb24AndI420) {
  com_ptr<IBaseFilter> filter;
  ASSERT_EQ(video_compressor::create(compressor_kind::ffmpeg_mpeg4, filter.put()), S_OK);
  auto* compressor = static_cast<video_compressor*>(filter.get());
  CMediaType good = test_support::rgb24_video_type(176, 144);
  // CheckInputType is called directly, so no pins are needed. Each refused type below differs from
  // an accepted one in a single respect, which ties the refusal to that respect.
  EXPECT_EQ(compressor->CheckInputType(&good), S_OK);
  CMediaType odd = test_support::rgb24_video_type(175, 144);
  EXPECT_NE(compressor->CheckInputType(&odd), S_OK);
  // A negative height marks a DIB as stored top row first.
  CMediaType top_down = test_support::rgb24_video_type(176, -144);
  EXPECT_NE(compressor->CheckInputType(&top_down), S_OK);
  CMediaType rgb32 = good;
  rgb32.SetSubtype(&MEDIASUBTYPE_RGB32);
  EXPECT_NE(compressor->CheckInputType(&rgb32), S_OK);
  CMediaType i420 = i420_video_type(176, 144);
  EXPECT_EQ(compressor->CheckInputType(&i420), S_OK);
  CMediaType odd_i420 = i420_video_type(176, 143);
  EXPECT_NE(compressor->CheckInputType(&odd_i420), S_OK);
  // The subtype still says I420 but the header claims 24 bits a pixel; the two must agree for the
  // type to be taken.
  CMediaType i420_as_rgb = i420;
  reinterpret_cast<VIDEOINFOHEADER*>(i420_as_rgb.pbFormat)->bmiHeader.biBitCount = 24;
  EXPECT_NE(compressor->CheckInputType(&i420_as_rgb), S_OK);
}

TEST(VideoCompressor, I420PicturesEncodeAsTheDibsTheyWereMadeOf) {
  // XviD converts a DIB to I420 exactly as bgr_to_i420 does (when the
  // installed library agrees): the same pictures given as I420, on one
  // thread or three, make the same bytes, and every frame decodes.
  if (!xvid_conversion_matches()) GTEST_SKIP() << "this libxvidcore converts its input its own way";
  // More than one chunk's worth: 300 pictures split into 250 and 50, so the run on three threads
  // has a chunk boundary to get right.
  constexpr int kFrames = 300;
  chain rgb(compressor_kind::xvid, kFrames, 600000, {}, 0, 1);
  chain one(compressor_kind::xvid, kFrames, 600000, {}, 0, 1, true);
  chain three(compressor_kind::xvid, kFrames, 600000, {}, 0, 3, true);
  rgb.run();
  one.run();
  three.run();
  ASSERT_EQ(one.sink->samples().size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(one.sink->payloads() == rgb.sink->payloads());
  EXPECT_TRUE(three.sink->payloads() == one.sink->payloads());
  // Decoding one of the three outputs is enough, since the checks above require all of them to be
  // equal.
  EXPECT_EQ(decoded_frames(AV_CODEC_ID_MPEG4, three.sink->payloads()), kFrames);
}

TEST(VideoCompressor, TheFiltersThreadGivesTheCoresOwnBytesAndKeyFrames) {
  for (const codec_row& row : kCodecs) {
    const compressor_info& info = compressor_of(row.kind);
    SCOPED_TRACE(
        std::string(info.friendly_name, info.friendly_name + std::char_traits<char16_t>::length(info.friendly_name)));
    constexpr int kFrames = 40;
    compressor_settings often;
    // Puts key frames inside the run, at 0, 12, 24 and 36 for the MPEG-4 encoders, so their
    // positions are compared as well as the bytes.
    often.key_interval = 12;
    chain c(row.kind, kFrames, row.target, pack_settings(often));
    c.run();

    const char* ffmpeg_codec = row.kind == compressor_kind::ffmpeg_mjpeg ? "mjpeg" : "mpeg4";
    std::unique_ptr<video_encoder> core =
        row.kind == compressor_kind::xvid ? make_xvid_encoder() : make_ffmpeg_encoder(ffmpeg_codec);
    // Must describe the same stream as the chain does: same size, target and settings, and 25
    // frames per second for the 40 ms pictures. A difference in any of them could change the
    // bytes.
    encoder_config config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps_num = 25;
    config.bitrate = static_cast<int>(row.target);
    config.settings = often;
    ASSERT_TRUE(core->open(config));
    std::vector<std::vector<uint8_t>> direct;
    std::vector<bool> keys;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> dib, out;
      make_motion_noise_rgb24(i, kWidth, kHeight, dib);
      bool key = false;
      ASSERT_TRUE(core->encode(dib.data(), kWidth * 3, out, key));
      // A picture without output adds no payload, yet its key flag is still recorded, so keys has
      // one entry per input picture.
      if (!out.empty()) direct.push_back(out);
      keys.push_back(key);
    }
    core->close();
    EXPECT_TRUE(c.sink->payloads() == direct);
    const auto samples = c.sink->samples();
    ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(samples[i].sync_point, keys[i]) << i;
  }
}

TEST(VideoCompressor, EveryCompressorTakesTheUsualFrameRates) {
  // FFmpeg's MPEG-4 encoder refuses a time base term above 65535, which
  // 10,000,000 / 333333 (30 fps from the frame duration) has.
  const C_frame_rate rates[] = {{15, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60, 1}};
  for (const codec_row& row : kCodecs) {
    const compressor_info& info = compressor_of(row.kind);
    for (const C_frame_rate rate : rates) {
      SCOPED_TRACE(
          std::string(info.friendly_name, info.friendly_name + std::char_traits<char16_t>::length(info.friendly_name)) +
          " at " + std::to_string(rate.num) + "/" + std::to_string(rate.den));
      chain c(row.kind, 5, row.target, {}, frame_rate::frame_duration(rate));
      // The format holds only a duration rounded to 100 ns: 30000/1001 becomes 333667, from which
      // the fraction cannot be read back exactly. The exact rate is therefore given separately,
      // before run() starts the encoder.
      ASSERT_EQ(c.compressor.as<IExactFrameRate>()->SetExactFrameRate(rate.num, rate.den), S_OK);
      c.run();
      // An encoder that refuses the rate would show up as an abort event, not just as missing
      // samples.
      EXPECT_EQ(c.graph.count(EC_ERRORABORT), 0);
      ASSERT_EQ(c.sink->samples().size(), 5u);
      EXPECT_EQ(decoded_frames(row.decoder, c.sink->payloads()), 5);
    }
  }
}

TEST(VideoCompressor, TheTimeBaseIsTheExactRateWithinFfmpegsLimit) {
  const struct {
    C_frame_rate exact;
    REFERENCE_TIME frame_time;
    C_frame_rate expected;
  } cases[] = {
      {{30000, 1001}, 333667, {30000, 1001}},  // the exact rate where it agrees with the duration
      {{30, 1}, 333333, {30, 1}},
      {{}, 333333, {30, 1}},  // without it, the duration's rate, reduced
      {{}, 400000, {25, 1}},
      {{25, 1}, 333333, {30, 1}},  // a rate that disagrees with the format is not taken
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    // The choice is a static function of the two rates, so it is tested without a filter. In the
    // fifth row 25 fps would mean a duration of 400000, which does not match 333333, so the
    // duration decides and gives 30/1.
    const C_frame_rate r = video_compressor::encoding_rate(c.exact, c.frame_time);
    EXPECT_EQ(r, c.expected) << c.exact.num << "/" << c.exact.den << " " << c.frame_time;
  }
  // 10000000/333667 cannot be reduced, so a close fraction within the limit has to be found. The
  // tolerance is tight: 2997/100 would pass, while 30000/1001 is off by about 0.00003 and would
  // not.
  const C_frame_rate odd = video_compressor::encoding_rate({}, 333667);
  EXPECT_LE(odd.num, 65535);
  EXPECT_LE(odd.den, 65535);
  EXPECT_NEAR(odd.value(), 1e7 / 333667, 1e-6);
}

TEST(VideoCompressor, ChunksOnSeveralThreadsGiveTheBytesOfOneAndDecode) {
  // 520 pictures: chunks of 250, 250 and 20, each a fresh encoder from a key frame.
  constexpr int kFrames = 520;
  for (const codec_row& row : {kCodecs[0], kCodecs[1]}) {
    const compressor_info& info = compressor_of(row.kind);
    SCOPED_TRACE(
        std::string(info.friendly_name, info.friendly_name + std::char_traits<char16_t>::length(info.friendly_name)));
    chain one(row.kind, kFrames, row.target, {}, 0, 1);
    chain three(row.kind, kFrames, row.target, {}, 0, 3);
    one.run();
    three.run();
    ASSERT_EQ(one.sink->samples().size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(one.sink->payloads() == three.sink->payloads());
    const auto samples = three.sink->samples();
    ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(samples[0].sync_point);
    // Pictures 250 and 500 open the second and third chunks. A fresh encoder has no earlier
    // picture to refer to, so it has to start with a key frame.
    EXPECT_TRUE(samples[250].sync_point);
    EXPECT_TRUE(samples[500].sync_point);
    EXPECT_EQ(decoded_frames(row.decoder, three.sink->payloads()), kFrames);
    // XviD's rate control is tuned to hold the rate chunk by chunk; libavcodec's is its own.
    const double rate = static_cast<double>(three.bytes()) * 8 / (kFrames * 0.04);
    // The 520 pictures last 20.8 s. For the 600000 target, XviD must land between 570000 and
    // 630000 bits per second, and libavcodec between 450000 and 750000.
    EXPECT_NEAR(rate, row.target, row.target * (row.kind == compressor_kind::xvid ? 0.05 : 0.25));

    // The second chunk is what a fresh encoder makes of its pictures.
    std::unique_ptr<video_encoder> core =
        row.kind == compressor_kind::xvid ? make_xvid_encoder() : make_ffmpeg_encoder("mpeg4");
    // No settings are filled in because the chains were given no stored state either, so both
    // sides use the defaults.
    encoder_config config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps_num = 25;
    config.bitrate = static_cast<int>(row.target);
    ASSERT_TRUE(core->open(config));
    const auto payloads = three.sink->payloads();
    // Picture 250 is the first this core sees, just as for the second chunk's encoder. Equal bytes
    // show that nothing, rate control included, carries over from the first chunk.
    for (int i = 250; i < 260; ++i) {
      std::vector<uint8_t> dib, out;
      make_motion_noise_rgb24(i, kWidth, kHeight, dib);
      bool key = false;
      ASSERT_TRUE(core->encode(dib.data(), kWidth * 3, out, key));
      EXPECT_TRUE(out == payloads[static_cast<size_t>(i)]) << i;
    }
    core->close();
  }
}

TEST(VideoCompressor, AStoredKeyIntervalLongerThanAChunkIsKept) {
  // Key interval 500: one chunk of 500 and one of 20, key frames at 0 and
  // 500 only, the same bytes on one thread and on three.
  constexpr int kFrames = 520;
  compressor_settings rare;
  rare.key_interval = 500;
  chain one(compressor_kind::xvid, kFrames, kCodecs[0].target, pack_settings(rare), 0, 1);
  chain three(compressor_kind::xvid, kFrames, kCodecs[0].target, pack_settings(rare), 0, 3);
  one.run();
  three.run();
  EXPECT_TRUE(one.sink->payloads() == three.sink->payloads());
  const auto samples = three.sink->samples();
  ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames));
  // A chunk cut at 250 in spite of the longer interval would add a key frame there, and this loop
  // would report that picture's number.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(samples[i].sync_point, i == 0 || i == 500) << i;
  EXPECT_EQ(decoded_frames(kCodecs[0].decoder, three.sink->payloads()), kFrames);
}
