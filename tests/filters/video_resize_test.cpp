/*
 * Drives the `C_video_resize` filter the way a graph would: a feed pushes pictures into its input
 * pin, the filter scales and restamps them, and a catching sink stores what comes out. The chain
 * fixture owns these filters and the graph that records events, so a test sets options, connects,
 * runs, pushes and then inspects the sink's samples or the graph's events. The tests cover type
 * negotiation, the fitted size, time stamps, setting changes on a live connection, and 4:2:0 input
 * both packed and by reference. The last ones count keep and drop calls through two shared
 * atomics, which are reset for each chain.
 */
#include "filters/video_resize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "media/plane_refs.h"
#include "tests/filters/harness.h"

namespace {

using harness::video_type;

// The graph is declared first, so it is destroyed last, after the three filters have been
// released. Streaming needs connect() and then run(); the tests that choose a sink filter or a
// number of parallel pictures do it before connect().
struct C_chain {
  harness::C_event_graph graph;
  com_ptr<harness::C_feed> feed;
  com_ptr<C_video_resize> resize;
  com_ptr<harness::C_catch> sink;

  // The feed's buffer size comes from the type's sample size, so a type must have that set
  // correctly before the chain is built. For pictures by reference it is the size of the small
  // struct, not of the picture.
  C_chain(const CMediaType& in, DWORD tw, DWORD th, int mode)
      : feed(new harness::C_feed(in, LONG(in.GetSampleSize()))),
        resize(new C_video_resize(tw, th, mode)),
        sink(new harness::C_catch) {
    // Joining the graph gives the filter somewhere to send its events; the tests count them with
    // graph.events().
    resize->JoinFilterGraph(&graph, u"Video Resize");
  }
  // The order matters: streaming ends first, then the pins part, and the filter leaves the graph
  // while the graph still exists. This also cleans up after a failed ASSERT, which returns from
  // the test early.
  ~C_chain() {
    (void)stop();
    harness::disconnect_all(resize.get());
    resize->JoinFilterGraph(nullptr, nullptr);
  }
  // The input side goes first because the output format is derived from the input picture. The
  // null type on the second connection leaves the choice of format to the two pins.
  HRESULT connect() {
    HRESULT hr = feed->pin()->Connect(resize->GetPin(0), &feed->type);
    if (FAILED(hr)) return hr;
    return resize->GetPin(1)->Connect(sink->pin(), nullptr);
  }
  HRESULT run() { return harness::run_all({feed.get(), resize.get(), sink.get()}); }
  HRESULT pause() { return harness::pause_all({feed.get(), resize.get(), sink.get()}); }
  HRESULT stop() { return harness::stop_all({feed.get(), resize.get(), sink.get()}); }
  // Makes a whole picture of one byte value, sized by the feed's type. With `timed` false the
  // sample goes out without time stamps.
  HRESULT push(REFERENCE_TIME start, REFERENCE_TIME stop, BYTE fill = 0x80, bool timed = true) {
    std::vector<BYTE> frame(feed->type.GetSampleSize(), fill);
    return push_picture(frame, start, stop, timed);
  }
  // One picture of the test's own bytes.
  HRESULT push_picture(std::vector<BYTE>& frame, REFERENCE_TIME start = 0, REFERENCE_TIME stop = 400000,
                       bool timed = true) {
    // The push holds a bare pointer into `frame`, so the vector must stay alive and unresized
    // until the call returns.
    harness::C_feed::C_push p;
    p.data = frame.data();
    p.length = LONG(frame.size());
    p.timed = timed;
    p.start = start;
    p.stop = stop;
    return feed->push(p);
  }
  // Reads the format the output pin is really connected with. If the pin is unconnected or the
  // block is too short, the result is an all-zero header, so a size check against it fails instead
  // of reading stray bytes.
  VIDEOINFOHEADER output_format() {
    AM_MEDIA_TYPE mt{};
    VIDEOINFOHEADER vih{};
    if (resize->GetPin(1)->ConnectionMediaType(&mt) == S_OK && mt.cbFormat >= sizeof vih)
      std::memcpy(&vih, mt.pbFormat, sizeof vih);
    // Reached on failure too, which works because `mt` starts zeroed and then has no block to
    // free.
    FreeMediaType(mt);
    return vih;
  }
};

TEST(VideoResize, AcceptsRgb24VideoOnly) {
  com_ptr<C_video_resize> f(new C_video_resize(480, 320, CROP_MODE_NO));
  CMediaType audio = harness::audio_type(WAVE_FORMAT_PCM, 2, 44100, 16);
  CMediaType not_video = video_type(64, 48);
  // Only the major type changes and the format block stays a video one. That is why this case
  // expects E_FAIL, where the true audio type expects E_INVALIDARG.
  not_video.SetType(&MEDIATYPE_Audio);
  CMediaType short_block = video_type(64, 48);
  // 40 bytes cannot hold a VIDEOINFOHEADER, which takes 88, so the type must be refused on its
  // length before any header field is read.
  short_block.ReallocFormatBuffer(40);
  const struct {
    const char* name;
    const CMediaType* type;
    HRESULT expected;
  } cases[] = {
      {"missing", nullptr, E_POINTER},
      {"audio format", &audio, E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(f->CheckInputType(c.type), c.expected) << c.name;
  const CMediaType yuy2 = video_type(64, 48, 0, 0, &MEDIASUBTYPE_YUY2, 16);
  // The subtype says RGB24 but the header says 32 bits a pixel; a type that contradicts itself is
  // refused.
  const CMediaType rgb32 = video_type(64, 48, 0, 0, &MEDIASUBTYPE_RGB24, 32);
  const CMediaType vih = video_type(64, 48);
  const CMediaType vih2 = video_type(64, 48, 4, 3);
  // A negative height marks rows stored top to bottom, which is accepted as input.
  const CMediaType top_down = video_type(64, -48);
  EXPECT_EQ(f->CheckInputType(&yuy2), E_FAIL);
  EXPECT_EQ(f->CheckInputType(&rgb32), E_FAIL);
  EXPECT_EQ(f->CheckInputType(&not_video), E_FAIL);
  EXPECT_EQ(f->CheckInputType(&short_block), E_FAIL);
  EXPECT_EQ(f->CheckInputType(&vih), S_OK);
  EXPECT_EQ(f->CheckInputType(&vih2), S_OK);
  EXPECT_EQ(f->CheckInputType(&top_down), S_OK);
  EXPECT_EQ(f->CheckTransform(&vih, &yuy2), E_FAIL);
  EXPECT_EQ(f->CheckTransform(&vih, nullptr), E_POINTER);
  // Input with a VIDEOINFOHEADER2 block may pair with output that has the plain VIDEOINFOHEADER.
  EXPECT_EQ(f->CheckTransform(&vih2, &vih), S_OK);
}

// A 16:9 picture fitted into 480 x 320 without cropping is limited by its width: 480 * 9 / 16 =
// 270 rows.
TEST(VideoResize, OutputFormatFromTheFit) {
  C_chain chain(video_type(720, 576, 16, 9), 480, 320, CROP_MODE_NO);
  CMediaType mt;
  // Before the input is connected there is no picture to fit, so no output type can be offered.
  EXPECT_EQ(chain.resize->GetMediaType(0, &mt), E_UNEXPECTED);
  chain.resize->SetFrameRate(25.0f);
  chain.resize->SetBitrate(256);
  chain.resize->SetReduceFrames(true);
  ASSERT_EQ(chain.connect(), S_OK);
  DWORD w = 0, h = 0;
  chain.resize->GetSourceSize(&w, &h);
  EXPECT_EQ(w, 720u);
  EXPECT_EQ(h, 576u);
  chain.resize->GetOutputSize(&w, &h);
  EXPECT_EQ(w, 480u);
  EXPECT_EQ(h, 270u);

  // A negative index is an error, while one past the single type offered for RGB24 input is the
  // success code that ends an enumeration.
  EXPECT_EQ(chain.resize->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(chain.resize->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(chain.resize->GetMediaType(0, nullptr), E_POINTER);
  ASSERT_EQ(chain.resize->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(*mt.FormatType(), FORMAT_VideoInfo);
  EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_RGB24);
  ASSERT_EQ(mt.FormatLength(), 88u);
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, mt.Format(), sizeof vih);
  EXPECT_EQ(vih.dwBitRate, 256000u);
  // 25 frames a second is 10,000,000 / 25 = 400,000 units of 100 ns; reducing frames doubles the
  // interval to 800,000. The bit rate above was set in thousands, so 256 became 256,000.
  EXPECT_EQ(vih.AvgTimePerFrame, 800000);
  EXPECT_EQ(vih.bmiHeader.biWidth, 480);
  EXPECT_EQ(vih.bmiHeader.biHeight, 270);
  EXPECT_EQ(vih.bmiHeader.biBitCount, 24);
  // No row padding enters this size, as 480 * 3 = 1440 bytes is already a multiple of four.
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 480u * 270 * 3);
  EXPECT_EQ(vih.rcSource.right, 0);
  EXPECT_EQ(mt.GetSampleSize(), 480u * 270 * 3);

  // Settings changed after connecting show up in the next GetMediaType call, so the type is not
  // frozen at connection time.
  chain.resize->SetReduceFrames(false);
  ASSERT_EQ(chain.resize->GetMediaType(0, &mt), S_OK);
  std::memcpy(&vih, mt.Format(), sizeof vih);
  EXPECT_EQ(vih.AvgTimePerFrame, 400000);
  // Half a frame a second would be an interval of 20,000,000 units, but for this rate the format
  // carries 0, meaning no stated interval.
  chain.resize->SetFrameRate(0.5f);
  ASSERT_EQ(chain.resize->GetMediaType(0, &mt), S_OK);
  std::memcpy(&vih, mt.Format(), sizeof vih);
  EXPECT_EQ(vih.AvgTimePerFrame, 0);
}

TEST(VideoResize, AspectFromPixelDensity) {
  // 720 x 480 with pixels 9:8 (taller than wide) is the 4:3 picture.
  CMediaType in = video_type(720, 480);
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, in.Format(), sizeof vih);
  // More pixels to the metre across than down makes each pixel 8/9 as wide as it is tall: 720 * 8
  // / 9 = 640, and 640 x 480 is 4:3. Fitted to a width of 320 that gives 240 rows.
  vih.bmiHeader.biXPelsPerMeter = 9;
  vih.bmiHeader.biYPelsPerMeter = 8;
  in.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
  C_chain chain(in, 320, 480, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  const C_scale_geometry g = chain.resize->geometry();
  EXPECT_EQ(g.output_width, 320u);
  EXPECT_EQ(g.output_height, 240u);
  // The two scales differ because the pixels are not square: 720 / 320 = 2.25 and 480 / 240 = 2.
  // Both are exact in binary, so comparing floats for equality works here.
  EXPECT_EQ(g.scale_x, 2.25f);
  EXPECT_EQ(g.scale_y, 2.0f);
}

// Times are in units of 100 ns, with the stop being where the next picture may start.
struct C_frame {
  REFERENCE_TIME start, stop;
};

// Two timing rules are checked. Without a rate, each picture starts where the one before ended: a
// picture stamped 3f after one that ended at 2f comes out as 2f to 4f. If that leaves no length,
// as with two equal stamps, it gets 100 units. With a rate, times fall on slots counted from the
// segment's start: at 25 fps a picture starting at 7.4f takes slot 7, and the picture before it is
// stretched to cover the slots up to there.
TEST(VideoResize, TimelineKeepsTheSegmentTimesGapFree) {
  const REFERENCE_TIME s10 = 10 * UNITS, f = 400000;
  const C_frame_rate none{}, pal{25, 1}, ntsc{30000, 1001};
  // One slot lasts 10,000,000 * 1001 / 30000 = 333,666.67 units. Each edge is rounded from the
  // exact product, so the second is 667,333 and not twice 333,667, and rounding errors do not
  // build up.
  const REFERENCE_TIME n1 = 333667, n2 = 667333;  // 29.97 fps slots, rounded
  const struct {
    const char* name;
    C_frame_rate rate;  // none: the preview's own times
    bool reduce;
    std::vector<C_frame> in;
    // One entry for each picture delivered, so this list is shorter than `in` when pictures are
    // dropped.
    std::vector<C_frame> out;
  } cases[] = {
      // Without a rate (the preview): the source's times, gap-free.
      {"starts at 10 s",
       none,
       false,
       {{s10, s10 + f}, {s10 + f, s10 + 2 * f}, {s10 + 3 * f, s10 + 4 * f}},
       {{s10, s10 + f}, {s10 + f, s10 + 2 * f}, {s10 + 2 * f, s10 + 4 * f}}},
      {"reduce frames",
       none,
       true,
       {{0, f}, {f, 2 * f}, {2 * f, 3 * f}, {3 * f, 4 * f}, {4 * f, 5 * f}},
       {{0, 2 * f}, {2 * f, 4 * f}, {4 * f, 6 * f}}},
      {"equal time stamps", none, false, {{s10, s10 + f}, {s10, s10 + f}}, {{s10, s10 + f}, {s10 + f, s10 + f + 100}}},
      // With the file's rate: slots made from the time stamps.
      {"constant rate", pal, false, {{0, f}, {f, 2 * f}, {2 * f, 3 * f}}, {{0, f}, {f, 2 * f}, {2 * f, 3 * f}}},
      {"first picture late: it covers the segment from its start",
       pal,
       false,
       {{3 * f, 4 * f}, {4 * f, 5 * f}},
       {{0, 4 * f}, {4 * f, 5 * f}}},
      // Each slot shows the picture whose start lies nearest to its own,
      // among those started by half a slot after it: a picture on the grid
      // keeps its slot, and one after a held picture takes the slot nearest
      // its start, never an earlier one.
      {"slower pictures cover several slots",
       pal,
       false,
       {{0, 2 * f}, {2 * f, 5 * f}, {5 * f, 6 * f}},
       {{0, 2 * f}, {2 * f, 5 * f}, {5 * f, 6 * f}}},
      {"a picture after a held one is not shown early",
       pal,
       false,
       {{0, f}, {f, 7 * f + 2 * f / 5}, {7 * f + 2 * f / 5, 8 * f + 2 * f / 5}},
       {{0, f}, {f, 7 * f}, {7 * f, 8 * f}}},
      {"faster pictures are dropped",
       pal,
       false,
       {{0, f / 2}, {f / 2, f}, {f, 3 * f / 2}, {3 * f / 2, 2 * f}},
       {{0, f}, {f, 2 * f}}},
      {"stamps off the grid snap to it", pal, false, {{0, f + 9000}, {f + 9000, 2 * f - 7000}}, {{0, f}, {f, 2 * f}}},
      {"29.97 exactly", ntsc, false, {{0, n1}, {n1, n2}}, {{0, n1}, {n1, n2}}},
      {"reduce frames halves the rate",
       pal,
       true,
       {{0, f}, {f, 2 * f}, {2 * f, 3 * f}, {3 * f, 4 * f}, {4 * f, 5 * f}},
       {{0, 2 * f}, {2 * f, 4 * f}, {4 * f, 6 * f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case keeps the timeline of one from leaking into the next.
    C_chain chain(video_type(64, 48), 32, 24, CROP_MODE_NO);
    chain.resize->SetExactFrameRate(c.rate);
    chain.resize->SetReduceFrames(c.reduce);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    // A picture that is dropped for timing still returns S_OK; an error here would make the source
    // stop.
    for (const auto& fr : c.in) ASSERT_EQ(chain.push(fr.start, fr.stop), S_OK);
    const auto samples = chain.sink->samples();
    ASSERT_EQ(samples.size(), c.out.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].time_result, S_OK) << i;
      EXPECT_EQ(samples[i].start, c.out[i].start) << i;
      EXPECT_EQ(samples[i].stop, c.out[i].stop) << i;
      EXPECT_TRUE(samples[i].sync_point);
      EXPECT_EQ(samples[i].bytes.size(), 32u * 24 * 3);
    }
    // The position is the start of the last delivered picture in milliseconds, 10,000 units each.
    // In the first case 10 s + 2f gives 10,080.
    EXPECT_EQ(chain.resize->GetPosition(), LONG(c.out.back().start / 10000));
    EXPECT_EQ(chain.stop(), S_OK);
  }
}

TEST(VideoResize, PauseForgetsTheLastEnd) {
  C_chain chain(video_type(64, 48), 32, 24, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  const REFERENCE_TIME f = 400000;
  ASSERT_EQ(chain.push(UNITS, UNITS + f), S_OK);
  ASSERT_EQ(chain.push(UNITS + f, UNITS + 2 * f), S_OK);
  // Pause followed by run, with no stop between, is what a seek looks like to the filter. Were the
  // last end kept, closing the gap would pull the next picture back to 1.08 s.
  ASSERT_EQ(chain.pause(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  // After a seek to 5 s the frame starts at its own time, not at 2f.
  ASSERT_EQ(chain.push(5 * UNITS, 5 * UNITS + f), S_OK);
  ASSERT_EQ(chain.push(5 * UNITS + f, 5 * UNITS + 2 * f), S_OK);
  const auto samples = chain.sink->samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[2].start, 5 * UNITS);
  EXPECT_EQ(samples[3].start, 5 * UNITS + f);
  // The last picture starts 400,000 units after 5 s, which is 40 ms.
  EXPECT_EQ(chain.resize->GetPosition(), 5000 + 40);
  // A new stream starts its own timeline.
  ASSERT_EQ(chain.stop(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  ASSERT_EQ(chain.push(7 * UNITS, 7 * UNITS + f), S_OK);
  EXPECT_EQ(chain.sink->samples().back().start, 7 * UNITS);
  EXPECT_EQ(chain.stop(), S_OK);
}

// Output times are built from input times, so an unstamped picture cannot be placed. The source
// gets the error, the graph one abort event, and the sink an end of stream so that it does not
// wait for more.
TEST(VideoResize, FrameWithoutTimesEndsTheStream) {
  C_chain chain(video_type(64, 48), 32, 24, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  EXPECT_EQ(chain.push(0, 0, 0x80, false), E_FAIL);
  EXPECT_EQ(chain.sink->count(), 0u);
  EXPECT_EQ(chain.graph.events(EC_ERRORABORT).size(), 1u);
  EXPECT_EQ(chain.sink->end_of_streams(), 1);
  EXPECT_EQ(chain.stop(), S_OK);
}

TEST(VideoResize, PicturesComeOutScaledAndUpright) {
  // A picture whose rows differ, fed once bottom-up and once top-down.
  for (bool top_down : {false, true}) {
    SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
    C_chain chain(video_type(64, top_down ? -48 : 48), 32, 24, CROP_MODE_NO);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    std::vector<BYTE> frame(64 * 48 * 3);
    for (int r = 0; r < 48; ++r) {
      // Both layouts describe the same visible picture: `r` counts rows in memory, and for
      // top-down memory it is turned round to count from the bottom. The largest level is 47 * 5 =
      // 235, which fits a byte.
      const int shown_row = top_down ? 47 - r : r;  // row from the bottom
      std::memset(&frame[r * 64 * 3], shown_row * 5, 64 * 3);
    }
    ASSERT_EQ(chain.push_picture(frame), S_OK);
    const auto samples = chain.sink->samples();
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(samples[0].bytes.size(), 32u * 24 * 3);
    // Bottom row first: rows 0..1 boxed (3); an exact 2:1 reduction is not blended further.
    EXPECT_EQ(samples[0].bytes[0], 3);
    // The output is bottom-up, so the row at index 23 is the top of the picture: source rows 46
    // and 47, at levels 230 and 235, against 0 and 5 at the bottom.
    EXPECT_LT(samples[0].bytes[0], samples[0].bytes[23 * 32 * 3]);
    EXPECT_EQ(chain.stop(), S_OK);
  }
}

TEST(VideoResize, CropChangeSendsOneEventAndRenegotiates) {
  C_chain chain(video_type(720, 576, 16, 9), 160, 240, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  EXPECT_EQ(chain.output_format().bmiHeader.biHeight, 90);
  // Setting the mode already in force must stay silent, or each repeated call would renegotiate
  // the connection.
  chain.resize->SetCropMode(CROP_MODE_NO);
  EXPECT_TRUE(chain.graph.events(EC_VIDEO_SIZE_CHANGED).empty());
  chain.resize->SetCropMode(CROP_MODE_FULL);
  auto events = chain.graph.events(EC_VIDEO_SIZE_CHANGED);
  ASSERT_EQ(events.size(), 1u);
  // The event carries the new size with the width in the low word and the height in the high word.
  EXPECT_EQ(events[0].param1, LONG_PTR(MAKELONG(160, 240)));
  EXPECT_EQ(chain.output_format().bmiHeader.biHeight, 240);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_NE(chain.sink->pin()->allocator(), nullptr);
  ASSERT_EQ(chain.sink->pin()->allocator()->GetProperties(&props), S_OK);
  // The allocator was renegotiated as well: room for two RGB24 pictures of 160 * 240 * 3 bytes.
  EXPECT_EQ(props.cbBuffer, 160 * 240 * 6);

  chain.resize->SetOutputSize(160, 240);
  EXPECT_EQ(chain.graph.events(EC_VIDEO_SIZE_CHANGED).size(), 1u);
  // The full crop is still in force, so the picture fills the whole 320 x 480 rather than being
  // fitted inside it.
  chain.resize->SetOutputSize(320, 480);
  events = chain.graph.events(EC_VIDEO_SIZE_CHANGED);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].param1, LONG_PTR(MAKELONG(320, 480)));
}

TEST(VideoResize, GrowingWhileStreamingNeverOverflows) {
  // No crop: 160 x 90; full: 160 x 240, more than the buffer of two small
  // frames.  The first frame after the change is dropped while the buffers
  // are renegotiated; the rest arrive at the new size.
  C_chain chain(video_type(720, 576, 16, 9), 160, 240, CROP_MODE_NO);
  // The buffers agreed here hold 2 * 160 * 90 * 3 = 86,400 bytes, while one picture after the
  // change needs 160 * 240 * 3 = 115,200. Writing it into an old buffer would overrun it.
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  const REFERENCE_TIME f = 400000;
  ASSERT_EQ(chain.push(0, f), S_OK);
  chain.resize->SetCropMode(CROP_MODE_FULL);
  for (int i = 1; i < 5; ++i) ASSERT_EQ(chain.push(i * f, (i + 1) * f), S_OK);
  const auto samples = chain.sink->samples();
  // Five pictures are pushed and one may be lost to the renegotiation, so at least four must
  // arrive.
  ASSERT_GE(samples.size(), 4u);
  EXPECT_EQ(samples[0].bytes.size(), 160u * 90 * 3);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].bytes.size(), 160u * 240 * 3) << i;
    EXPECT_GE(samples[i].size, LONG(160 * 240 * 3)) << i;
  }
  EXPECT_EQ(chain.stop(), S_OK);
}

TEST(VideoResize, SettingsFromTheUserInterfaceWhileStreaming) {
  // Crop changes and the progress reads from another thread while frames
  // stream (run under ThreadSanitizer).
  C_chain chain(video_type(176, 144), 160, 240, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  std::atomic<bool> done{false};
  // The setters and getters run here against the pushes on the test's own thread, so they must be
  // able to interleave at any point of a picture.
  std::thread ui([&] {
    int mode = 0;
    while (!done.load()) {
      chain.resize->SetCropMode(mode);
      mode = (mode + 1) % 3;
      (void)chain.resize->GetPosition();
      DWORD w, h;
      chain.resize->GetOutputSize(&w, &h);
      chain.resize->SetFrameRate(25.0f);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(chain.push(i * 400000, (i + 1) * 400000), S_OK);
  // The thread is joined before the sink is inspected, so no size change can happen during the
  // checks below.
  done = true;
  ui.join();
  // Pictures may be dropped while buffers change, so no exact count can be expected; what must
  // hold is that no picture is larger than the buffer it came in.
  EXPECT_GT(chain.sink->count(), 0u);
  for (const auto& s : chain.sink->samples()) ASSERT_LE(s.bytes.size(), std::size_t(s.size));
  EXPECT_EQ(chain.stop(), S_OK);
}

TEST(VideoResize, NewInputSizeOnAConnectedPin) {
  C_chain chain(video_type(640, 480), 480, 320, CROP_MODE_NO);
  ASSERT_EQ(chain.connect(), S_OK);
  IPin* in = chain.resize->GetPin(0);
  const CMediaType same = video_type(640, 480);
  // Offering the current format again is accepted without an event, as the fit does not change.
  EXPECT_EQ(in->ReceiveConnection(chain.feed->pin(), &same), S_OK);
  EXPECT_TRUE(chain.graph.events(EC_VIDEO_SIZE_CHANGED).empty());
  const CMediaType audio = harness::audio_type(WAVE_FORMAT_PCM, 2, 44100, 16);
  EXPECT_EQ(in->ReceiveConnection(chain.feed->pin(), &audio), E_FAIL);

  // The downstream pin here takes no new format while connected: that
  // refusal is the answer, and the pictures that follow keep the format
  // before (the source goes on sending it), so the fit before stands.
  DWORD w = 0, h = 0;
  chain.resize->GetOutputSize(&w, &h);
  // Saved so that the refused format can be shown to leave the fit untouched.
  const DWORD fit_w = w, fit_h = h;
  const CMediaType wide = video_type(640, 320);
  EXPECT_EQ(in->ReceiveConnection(chain.feed->pin(), &wide), VFW_E_ALREADY_CONNECTED);
  chain.resize->GetSourceSize(&w, &h);
  // 480 is the height of the first format; 320 here would mean the filter had taken over a type
  // that downstream refused.
  EXPECT_EQ(h, 480u);
  chain.resize->GetOutputSize(&w, &h);
  EXPECT_EQ(w, fit_w);
  EXPECT_EQ(h, fit_h);
  EXPECT_TRUE(chain.graph.events(EC_VIDEO_SIZE_CHANGED).empty());
  // And a picture of that format still comes out whole.
  ASSERT_EQ(chain.run(), S_OK);
  ASSERT_EQ(chain.push(0, 400000), S_OK);
  ASSERT_EQ(chain.sink->count(), 1u);
}

}  // namespace

namespace {

// Passing the width and height as the aspect ratio gives square pixels and the larger
// VIDEOINFOHEADER2 block that the cast below relies on.
CMediaType i420_type(LONG width, LONG height, DWORD control = 0) {
  CMediaType mt = video_type(width, height, DWORD(width), DWORD(height), &MEDIASUBTYPE_I420, 12);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.Format());
  v->bmiHeader.biCompression = MAKEFOURCC('I', '4', '2', '0');
  // The size comes from the plane layout, not from 12 bits a pixel, because odd sizes round the
  // chroma planes up. 853 x 479 has chroma planes of 427 x 240, so it takes 408,587 + 2 * 102,480
  // = 613,547 bytes.
  v->bmiHeader.biSizeImage = DWORD(i420_picture_size(DWORD(width), DWORD(height)));
  v->dwControlFlags = control;
  mt.SetSampleSize(v->bmiHeader.biSizeImage);
  return mt;
}

}  // namespace

TEST(VideoResize, FourTwoZeroLeavesAsI420OrAsRgb24MadeOfIt) {
  // A BT.709 picture of one colour: the I420 output carries its BT.601
  // codes, the RGB24 output (for a sink that takes nothing else) that colour.
  const DWORD bt709 = AMCONTROL_USED | AMCONTROL_COLORINFO_PRESENT |
                      (COLORINFO_CHROMA_ALIGNED_PLANES | COLORINFO_CHROMA_COSITED_ACROSS) << COLORINFO_CHROMA_SHIFT |
                      COLORINFO_MATRIX_BT709 << COLORINFO_MATRIX_SHIFT;
  for (bool rgb_sink : {false, true}) {
    SCOPED_TRACE(rgb_sink ? "RGB24 sink" : "any sink");
    C_chain chain(i420_type(1280, 720, bt709), 480, 320, CROP_MODE_NO);
    // Must be set before connecting, since the sink's answer decides the output format. I420 is
    // what a sink that takes anything ends up with; RGB24 is the fallback.
    if (rgb_sink) chain.sink->accept = [](const CMediaType& mt) { return *mt.Subtype() == MEDIASUBTYPE_RGB24; };
    ASSERT_EQ(chain.connect(), S_OK);
    EXPECT_EQ(chain.output_format().bmiHeader.biBitCount, rgb_sink ? 24 : 12);
    ASSERT_EQ(chain.run(), S_OK);
    std::vector<BYTE> frame(i420_picture_size(1280, 720), 0);
    // Red in BT.709: 63, 102, 240.
    std::memset(frame.data(), 63, 1280 * 720);
    // The planes lie one after another: U starts at 1280 * 720 = 921,600 and V 640 * 360 = 230,400
    // bytes later.
    std::memset(frame.data() + 1280 * 720, 102, 640 * 360);
    std::memset(frame.data() + 1280 * 720 + 640 * 360, 240, 640 * 360);
    ASSERT_EQ(chain.push_picture(frame), S_OK);
    const auto samples = chain.sink->samples();
    ASSERT_EQ(samples.size(), 1u);
    if (rgb_sink) {
      ASSERT_EQ(samples[0].bytes.size(), 480u * 270 * 3);
      // The tolerance is wider than for I420 because the rounding of the 8-bit codes grows when
      // they are turned into RGB.
      EXPECT_NEAR(samples[0].bytes[0], 0, 3);    // B
      EXPECT_NEAR(samples[0].bytes[1], 0, 3);    // G
      EXPECT_NEAR(samples[0].bytes[2], 255, 3);  // R
    } else {
      ASSERT_EQ(samples[0].bytes.size(), i420_picture_size(480, 270));
      // Red in BT.601: 81, 90, 240.
      EXPECT_NEAR(samples[0].bytes[0], 81, 1);
      // The 480 x 270 output has 129,600 luma bytes, then U and V planes of 240 x 135 = 32,400
      // bytes each.
      EXPECT_NEAR(samples[0].bytes[480 * 270], 90, 1);
      EXPECT_NEAR(samples[0].bytes[480 * 270 + 240 * 135], 240, 1);
    }
    EXPECT_EQ(chain.stop(), S_OK);
  }
}

TEST(VideoResize, PlanesByReferenceScaleAsTheirPackedPicture) {
  // The same odd-sized picture, packed and in planes of wider rows (as a
  // decoder keeps them): the two outputs are the same bytes.
  const LONG w = 853, h = 479, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<BYTE> packed(i420_picture_size(DWORD(w), DWORD(h)));
  // A pattern that changes from byte to byte, so a wrong stride or plane offset alters the output;
  // a flat picture would hide it.
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = BYTE((i * 7919u) >> 3);
  // The rows become 896 and 448 bytes long. The extra bytes at each row's end stay zero and must
  // not leak into the picture.
  const std::ptrdiff_t y_stride = w + 43, c_stride = cw + 21;
  std::vector<BYTE> y(std::size_t(y_stride) * h), u(std::size_t(c_stride) * ch), v(std::size_t(c_stride) * ch);
  for (LONG r = 0; r < h; ++r) std::memcpy(&y[std::size_t(r * y_stride)], &packed[std::size_t(r * w)], std::size_t(w));
  for (LONG r = 0; r < ch; ++r) {
    std::memcpy(&u[std::size_t(r * c_stride)], &packed[std::size_t(w * h + r * cw)], std::size_t(cw));
    std::memcpy(&v[std::size_t(r * c_stride)], &packed[std::size_t(w * h + cw * ch + r * cw)], std::size_t(cw));
  }
  std::vector<std::vector<BYTE>> outputs;
  for (bool by_reference : {false, true}) {
    CMediaType type = i420_type(w, h);
    std::vector<BYTE> frame = packed;
    if (by_reference) {
      type.SetSubtype(&media::MEDIASUBTYPE_PlaneRefs);
      // The sample now carries only the struct of pointers, so its size shrinks to that, while the
      // format header still gives the picture's real width and height.
      type.SetSampleSize(sizeof(media::plane_refs));
      media::plane_refs refs;
      refs.width = w;
      refs.height = h;
      // These are borrowed pointers: y, u and v are declared outside the loop and so outlive the
      // chain that reads them.
      refs.y = y.data();
      refs.u = u.data();
      refs.v = v.data();
      refs.y_stride = y_stride;
      refs.c_stride = c_stride;
      frame.assign(sizeof refs, 0);
      std::memcpy(frame.data(), &refs, sizeof refs);
    }
    C_chain chain(type, 480, 320, CROP_MODE_NO);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    ASSERT_EQ(chain.push_picture(frame), S_OK);
    const auto samples = chain.sink->samples();
    ASSERT_EQ(samples.size(), 1u);
    outputs.push_back(samples[0].bytes);
    EXPECT_EQ(chain.stop(), S_OK);
  }
  // The height is 480 * 479 / 853, about 269.5, and comes out as 270.
  EXPECT_EQ(outputs[0].size(), i420_picture_size(480, 270));
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

namespace {

// What a run's sink got: the bytes and the start of each picture.
struct C_sample_copy {
  std::vector<BYTE> bytes;
  REFERENCE_TIME start = 0;
  // Compares bytes and start together, so two whole runs can be checked with a single vector
  // comparison that also covers their order.
  bool operator==(const C_sample_copy&) const = default;
};

// The holds a fake owner of pictures by reference has handed out and got back.
std::atomic<int> g_kept{0}, g_dropped{0};

// The returned pointer is what the filter holds for the picture. Only the number of calls matters
// to the tests, so the picture itself is handed back.
void* keep_picture(const void* picture) {
  ++g_kept;
  return const_cast<void*>(picture);
}

void drop_picture(void*) { ++g_dropped; }

// A picture by reference of one grey level, its planes in `planes`.
std::vector<BYTE> refs_frame(std::vector<BYTE>& planes, LONG w, LONG h, BYTE level) {
  planes.assign(i420_picture_size(DWORD(w), DWORD(h)), level);
  // The sum wraps past 255: from level 200, row 56 is back at 0. The ramp is confined to column 0,
  // so the rest of the picture keeps one level.
  for (LONG r = 0; r < h; ++r) planes[std::size_t(r * w)] = BYTE(level + r);  // a ramp down the left edge
  media::plane_refs refs;
  refs.width = w;
  refs.height = h;
  refs.y = planes.data();
  refs.u = refs.y + w * h;
  refs.v = refs.u + ((w + 1) / 2) * ((h + 1) / 2);
  refs.y_stride = w;
  refs.c_stride = (w + 1) / 2;
  // These three members let the filter hold on to the planes after the push has returned. `planes`
  // must therefore not be changed or freed until the matching drop.
  refs.picture = planes.data();
  refs.keep = keep_picture;
  refs.drop = drop_picture;
  std::vector<BYTE> frame(sizeof refs);
  std::memcpy(frame.data(), &refs, sizeof refs);
  return frame;
}

// The header stays that of the I420 picture, so the fit is computed from the real size; only the
// subtype and the sample size tell that pointers are sent.
CMediaType refs_type(LONG w, LONG h) {
  CMediaType type = i420_type(w, h);
  type.SetSubtype(&media::MEDIASUBTYPE_PlaneRefs);
  type.SetSampleSize(sizeof(media::plane_refs));
  return type;
}

}  // namespace

TEST(VideoResize, PicturesInFlightComeOutInOrderAndLetGoOfTheirPlanes) {
  const LONG w = 640, h = 360;
  constexpr int kPictures = 12;
  // One set of planes for each picture, as several may be in flight at once; reusing a single
  // buffer would overwrite a picture still being scaled. Being declared before the chain, they are
  // also destroyed after it.
  std::vector<std::vector<BYTE>> planes(kPictures);
  std::vector<std::vector<C_sample_copy>> runs;
  for (unsigned parallel : {1u, 3u}) {
    SCOPED_TRACE(parallel);
    g_kept = g_dropped = 0;
    C_chain chain(refs_type(w, h), 320, 240, CROP_MODE_NO);
    chain.resize->SetParallelPictures(parallel);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    for (int i = 0; i < kPictures; ++i) {
      // Levels run from 16 to 16 + 17 * 11 = 203, all different, so swapped pictures would show.
      // `frame` itself dies at the end of each turn, and only the planes stay.
      std::vector<BYTE> frame = refs_frame(planes[std::size_t(i)], w, h, BYTE(16 + 17 * i));
      ASSERT_EQ(chain.push_picture(frame, i * 400000, (i + 1) * 400000), S_OK);
    }
    // The end of the stream must first push out the pictures still in flight, or the last ones
    // would be missing from the sink.
    ASSERT_EQ(chain.feed->pin()->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(chain.sink->end_of_streams(), 1);
    std::vector<C_sample_copy> run;
    for (const auto& s : chain.sink->samples()) run.push_back({s.bytes, s.start});
    EXPECT_EQ(run.size(), std::size_t(kPictures));
    EXPECT_EQ(chain.stop(), S_OK);
    // With one picture at a time the work is done before the push returns, so no hold is taken;
    // with three, each picture is held once.
    EXPECT_EQ(g_kept.load(), parallel > 1 ? kPictures : 0);
    EXPECT_EQ(g_dropped.load(), g_kept.load());
    runs.push_back(std::move(run));
  }
  // Working in parallel must change neither the bytes, the times nor the order.
  EXPECT_TRUE(runs[0] == runs[1]);
}

TEST(VideoResize, AFlushOrAStopDropsThePicturesInFlight) {
  const LONG w = 640, h = 360;
  std::vector<BYTE> first, second;
  for (bool stop_instead : {false, true}) {
    SCOPED_TRACE(stop_instead ? "stop" : "flush");
    g_kept = g_dropped = 0;
    C_chain chain(refs_type(w, h), 320, 240, CROP_MODE_NO);
    chain.resize->SetParallelPictures(3);
    ASSERT_EQ(chain.connect(), S_OK);
    ASSERT_EQ(chain.run(), S_OK);
    // One picture in flight goes out only with the next or at the end.
    std::vector<BYTE> frame = refs_frame(first, w, h, 40);
    ASSERT_EQ(chain.push_picture(frame, 0, 400000), S_OK);
    if (stop_instead) {
      EXPECT_EQ(chain.stop(), S_OK);
      // Stopping discards the waiting picture rather than delivering it, and still gives back its
      // hold.
      EXPECT_EQ(chain.sink->count(), 0u);
      EXPECT_EQ(g_dropped.load(), 1);
      continue;
    }
    ASSERT_EQ(chain.feed->pin()->DeliverBeginFlush(), S_OK);
    ASSERT_EQ(chain.feed->pin()->DeliverEndFlush(), S_OK);
    // A second set of planes is used, so the first picture's memory is left alone.
    frame = refs_frame(second, w, h, 200);
    ASSERT_EQ(chain.push_picture(frame, 400000, 800000), S_OK);
    ASSERT_EQ(chain.feed->pin()->DeliverEndOfStream(), S_OK);
    const auto samples = chain.sink->samples();
    ASSERT_EQ(samples.size(), 1u);
    // Index 38,560 is row 120, column 160 of the 320 x 180 output's luma plane, well away from the
    // ramp at the left edge. A level near 200 rather than 40 shows that this is the picture pushed
    // after the flush.
    EXPECT_NEAR(samples[0].bytes[320 * 240 / 2 + 160], 200, 2);
    EXPECT_EQ(chain.stop(), S_OK);
    // Two holds and two drops: the flushed picture gave its planes back just as the delivered one
    // did.
    EXPECT_EQ(g_kept.load(), 2);
    EXPECT_EQ(g_dropped.load(), 2);
  }
}

TEST(VideoResize, ADeliveryRefusedDropsThePicturesInFlight) {
  // Downstream failing: the failure reaches the source, and every picture
  // still in flight lets go of its planes.
  const LONG w = 640, h = 360;
  std::vector<std::vector<BYTE>> planes(6);
  g_kept = g_dropped = 0;
  C_chain chain(refs_type(w, h), 320, 240, CROP_MODE_NO);
  chain.resize->SetParallelPictures(3);
  ASSERT_EQ(chain.connect(), S_OK);
  ASSERT_EQ(chain.run(), S_OK);
  chain.sink->receive_result = E_FAIL;
  HRESULT last = S_OK;
  // A picture is delivered only once later ones have come in, so the sink's refusal surfaces on a
  // later push than that of the picture refused. The loop therefore goes on until a push fails.
  for (int i = 0; i < 6 && SUCCEEDED(last); ++i) {
    std::vector<BYTE> frame = refs_frame(planes[std::size_t(i)], w, h, BYTE(30 + 20 * i));
    last = chain.push_picture(frame, i * 400000, (i + 1) * 400000);
  }
  EXPECT_EQ(last, E_FAIL);
  EXPECT_EQ(chain.stop(), S_OK);
  // Without this check the equality below would also hold if no picture had ever been kept.
  EXPECT_GT(g_kept.load(), 0);
  EXPECT_EQ(g_dropped.load(), g_kept.load());
}
