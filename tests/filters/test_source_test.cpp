/*
 * Drives the filter made by create_test_source as a graph would: through its single output pin,
 * which is asked for its media types, connected to a catching filter and run. The type is checked
 * first, then the choice of peer, then the outcome of a run. Each test makes its own filter, and a
 * connection made in a test is undone at its end.
 */
#include "filters/test_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/filters/harness.h"
#include "tests/support/wait.h"

namespace {

TEST(TestSource, OffersOneHundredByHundredRgb24) {
  com_ptr<C_test_source> source(create_test_source());
  ASSERT_TRUE(source);
  ASSERT_EQ(source->GetPinCount(), 1);
  IPin* pin = source->GetPin(0);
  ASSERT_NE(pin, nullptr);
  PIN_INFO info{};
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  // QueryPinInfo returns the owning filter with a reference added, which has to be released or the
  // filter would outlive the test.
  QueryPinInfoReleaseFilter(info);
  EXPECT_EQ(std::u16string(info.achName), u"XForm Out");
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);

  com_ptr<IEnumMediaTypes> types;
  ASSERT_EQ(pin->EnumMediaTypes(types.put()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(types->Next(1, &mt, &fetched), S_OK);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RGB24);
  EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
  EXPECT_TRUE(mt->bFixedSizeSamples);
  // 100 x 100 pixels of three bytes; a row of 300 bytes is already a multiple of four, so no
  // padding is added.
  EXPECT_EQ(mt->lSampleSize, 30000u);
  ASSERT_EQ(mt->cbFormat, 88u);
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, mt->pbFormat, sizeof vih);
  EXPECT_EQ(vih.bmiHeader.biSize, 40u);
  EXPECT_EQ(vih.bmiHeader.biWidth, 100);
  EXPECT_EQ(vih.bmiHeader.biHeight, 100);
  EXPECT_EQ(vih.bmiHeader.biPlanes, 1);
  EXPECT_EQ(vih.bmiHeader.biBitCount, 24);
  EXPECT_EQ(vih.bmiHeader.biCompression, BI_RGB);
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 30000u);
  EXPECT_EQ(vih.AvgTimePerFrame, 0);
  EXPECT_EQ(vih.dwBitRate, 0u);
  // Next allocated both the structure and its format block, and this frees the two together.
  DeleteMediaType(mt);
  EXPECT_EQ(types->Next(1, &mt, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST(TestSource, ConnectsOnlyToRgbTakers) {
  com_ptr<C_test_source> source(create_test_source());
  com_ptr<harness::C_catch> yuv_only(new harness::C_catch);
  yuv_only->accept = [](const CMediaType& mt) { return *mt.Subtype() == MEDIASUBTYPE_YUY2; };
  EXPECT_TRUE(FAILED(source->GetPin(0)->Connect(yuv_only->pin(), nullptr)));

  com_ptr<harness::C_catch> rgb(new harness::C_catch);
  ASSERT_EQ(source->GetPin(0)->Connect(rgb->pin(), nullptr), S_OK);
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(rgb->pin()->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.lSampleSize, 30000u);
  // Only the format block is freed here, since the structure itself is on the stack.
  FreeMediaType(mt);
  harness::disconnect_all(source.get());
}

TEST(TestSource, RunningEndsTheStreamWithAnError) {
  // The pin sets no buffer size: with a plain peer the allocator cannot
  // commit and the run fails at once; with a peer whose allocator already
  // has buffers, the first FillBuffer ends the stream with E_FAIL.  Either
  // way no sample arrives.
  for (bool peer_has_buffers : {false, true}) {
    SCOPED_TRACE(peer_has_buffers ? "peer's buffers" : "no buffers");
    harness::C_event_graph graph;
    com_ptr<C_test_source> source(create_test_source());
    com_ptr<harness::C_catch> sink(new harness::C_catch);
    source->JoinFilterGraph(&graph, u"Source");
    if (peer_has_buffers) {
      // Sizes the sink's own allocator before the connection is made, so that it already has one
      // buffer of a full frame when the pins agree on it.
      com_ptr<IMemAllocator> alloc;
      ASSERT_EQ(sink->pin()->GetAllocator(alloc.put()), S_OK);
      ALLOCATOR_PROPERTIES want{1, 30000, 1, 0}, got{};
      ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    }
    ASSERT_EQ(source->GetPin(0)->Connect(sink->pin(), nullptr), S_OK);
    const HRESULT hr = harness::run_all({source.get(), sink.get()});
    if (peer_has_buffers) {
      ASSERT_EQ(hr, S_OK);
      // The stream ends on the source's own thread, possibly after the run call has returned, so
      // the test has to wait for it.
      wait_until([&] { return sink->end_of_streams() != 0; });
      EXPECT_EQ(sink->end_of_streams(), 1);
      const auto errors = graph.events(EC_ERRORABORT);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(HRESULT(errors[0].param1), E_FAIL);
    } else {
      EXPECT_EQ(hr, VFW_E_SIZENOTSET);
    }
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(harness::stop_all({source.get(), sink.get()}), S_OK);
    harness::disconnect_all(source.get());
    source->JoinFilterGraph(nullptr, nullptr);
  }
}

}  // namespace
