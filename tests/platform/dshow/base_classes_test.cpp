// The DirectShow base classes with small synthetic filters: connection and
// type negotiation, allocators, streaming, end of stream, transform
// delivery, the output queue and seeking pass-through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dshow/streams.h"
#include "tests/support/test_filters.h"
#include "tests/support/wait.h"

using namespace test_support;

namespace {

// A source, a transform and a sink, each with one reference held, in a recording graph.
struct chain {
  // Declared first, hence destroyed after the references to the filters that joined it.
  test_event_graph graph;
  com_ptr<IBaseFilter> source_ref, transform_ref, sink_ref;
  // The same objects as above by their own types, so tests can reach counters and hooks. Ownership
  // lies with the three references.
  test_push_source* source;
  test_transform* transform;
  test_sink* sink;

  explicit chain(int samples, int fail_at = -1)
      : source(new test_push_source(samples, rgb24_video_type(), fail_at)),
        transform(new test_transform),
        sink(new test_sink) {
    source_ref = source;
    transform_ref = transform;
    sink_ref = sink;
    graph.AddFilter(source, u"Source");
    graph.AddFilter(transform, u"Transform");
    graph.AddFilter(sink, u"Sink");
  }
  // The order matters: a pin refuses to disconnect while its filter is not stopped, and each pin
  // drops only its own end of a link. The filters leave the graph last.
  ~chain() {
    stop_all({source, transform, sink});
    for (CBaseFilter* f : std::vector<CBaseFilter*>{source, transform, sink})
      for (int i = 0; i < f->GetPinCount(); ++i) f->GetPin(i)->Disconnect();
    for (CBaseFilter* f : std::vector<CBaseFilter*>{source, transform, sink}) graph.RemoveFilter(f);
  }
  // Upstream link first, because the transform's output cannot connect before its input has a
  // type.
  HRESULT connect_all() {
    HRESULT hr = connect(source, transform);
    if (FAILED(hr)) return hr;
    return connect(transform, sink);
  }
  std::vector<CBaseFilter*> all() { return {source, transform, sink}; }
};

// ---- media types -------------------------------------------------------------------

TEST(MediaType, CopiesOwnFormatBlocksAndMatchPartially) {
  CMediaType video = rgb24_video_type();
  CMediaType copy = video;
  EXPECT_NE(copy.Format(), video.Format());
  EXPECT_TRUE(copy == video);
  // Changing the copy must leave the original as it was, which makes the two unequal. With a
  // shared format block they would still compare equal.
  reinterpret_cast<VIDEOINFOHEADER*>(copy.Format())->bmiHeader.biWidth = 16;
  EXPECT_TRUE(copy != video);

  // A type that names only its major type matches any video. Once a subtype is filled in it has to
  // match as well, and RGB32 is not RGB24.
  CMediaType partial;
  partial.InitMediaType();
  partial.SetType(&MEDIATYPE_Video);
  EXPECT_TRUE(partial.IsPartiallySpecified());
  EXPECT_TRUE(video.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_RGB32);
  EXPECT_FALSE(video.MatchesPartial(&partial));

  AM_MEDIA_TYPE* heap = CreateMediaType(&video);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->cbFormat, sizeof(VIDEOINFOHEADER));
  DeleteMediaType(heap);

  CMediaType audio = pcm_audio_type(44100, 2);
  EXPECT_EQ(*audio.Subtype(), MEDIASUBTYPE_PCM);
  EXPECT_EQ(audio.FormatLength(), 18u);
  // Two channels of two bytes make 4 bytes a sample, and 44100 * 4 = 176400 bytes a second.
  EXPECT_EQ(audio.GetSampleSize(), 4u);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(audio.Format());
  EXPECT_EQ(wfx->nAvgBytesPerSec, 176400u);
}

// ---- connection ----------------------------------------------------------------------

TEST(Connection, NegotiatesATypeBothPinsAccept) {
  chain c(1);
  // The sink proposes a type the source cannot make first, then the source's type is tried.
  c.sink->offered.push_back(pcm_audio_type());
  c.sink->accept = [](const CMediaType& t) { return *t.Subtype() == MEDIASUBTYPE_RGB24; };
  ASSERT_EQ(c.connect_all(), S_OK);
  AM_MEDIA_TYPE mt;
  ASSERT_EQ(c.sink->pin()->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB24);
  EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
  // The caller receives its own format block with the type and has to free it.
  FreeMediaType(mt);

  IPin* peer = nullptr;
  ASSERT_EQ(c.sink->pin()->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, static_cast<IPin*>(c.transform->GetPin(1)));
  // ConnectedTo hands out a counted reference.
  peer->Release();
  EXPECT_EQ(connect(c.transform, c.sink), VFW_E_ALREADY_CONNECTED);
}

TEST(Connection, RefusalsGiveTheDocumentedCodes) {
  chain c(1);
  c.sink->accept = [](const CMediaType&) { return false; };
  // The transform's output cannot connect before its input.
  EXPECT_TRUE(FAILED(connect(c.transform, c.sink)));
  ASSERT_EQ(connect(c.source, c.transform), S_OK);
  // No type was given, so the candidates are tried in turn and the code says that none was left.
  // Naming a full type below leaves just that one, and its refusal has a different code.
  EXPECT_EQ(connect(c.transform, c.sink), VFW_E_NO_ACCEPTABLE_TYPES);
  // A failed attempt must undo both ends, or a later connection would be refused as already made.
  EXPECT_FALSE(c.sink->pin()->IsConnected());
  EXPECT_FALSE(c.transform->GetPin(1)->IsConnected());

  // A full type the receiver refuses.
  CMediaType video = rgb24_video_type();
  EXPECT_EQ(c.transform->GetPin(1)->Connect(c.sink->pin(), &video), VFW_E_TYPE_NOT_ACCEPTED);
  // Pins of the same direction.
  EXPECT_EQ(c.sink->pin()->Connect(c.transform->GetPin(0), &video), VFW_E_INVALID_DIRECTION);
  // A transform that refuses the source's major type.
  chain d(1);
  // Uses a second chain because the first already has its source and transform connected.
  d.transform->accepted_major = MEDIATYPE_Audio;
  EXPECT_EQ(connect(d.source, d.transform), VFW_E_NO_ACCEPTABLE_TYPES);
  // QueryAccept answers S_OK / S_FALSE, never a failure.
  EXPECT_EQ(d.transform->GetPin(0)->QueryAccept(&video), S_FALSE);
}

TEST(Connection, DisconnectOnlyWhenStopped) {
  chain c(100);
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(pause_all(c.all()), S_OK);
  EXPECT_EQ(c.sink->pin()->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(stop_all(c.all()), S_OK);
  EXPECT_EQ(c.sink->pin()->Disconnect(), S_OK);
  // Disconnecting a pin that has no connection is not an error, so cleanup may repeat it.
  EXPECT_EQ(c.sink->pin()->Disconnect(), S_FALSE);
}

// ---- allocators ---------------------------------------------------------------------------

TEST(Allocator, NegotiationUsesTheInputPinsAllocatorAndRequirements) {
  {
    test_event_graph graph;
    auto* source = new test_push_source(1, rgb24_video_type());
    auto* sink = new test_sink;
    com_ptr<IBaseFilter> r1(source), r2(sink);
    sink->requirements = {3, 0, 16, 0};  // 16-byte alignment
    // Deliberately no multiple of 16. The next one is 7 * 16 = 112, which is what the source must
    // be granted.
    source->buffer_size = 100;
    ASSERT_EQ(connect(source, sink), S_OK);
    // The source asked for 100 bytes: rounded up to the sink's alignment.
    EXPECT_EQ(source->granted.cbBuffer, 112);
    EXPECT_EQ(source->granted.cbAlign, 16);
    EXPECT_EQ(source->pin()->allocator(), sink->pin()->allocator());
    sink->pin()->Disconnect();
    source->pin()->Disconnect();
  }
  chain c(1);
  ASSERT_EQ(c.connect_all(), S_OK);
  // Both ends of a link share one allocator: the input pin's.
  auto* out = static_cast<CBaseOutputPin*>(c.transform->GetPin(1));
  EXPECT_EQ(out->allocator(), c.sink->pin()->allocator());
  ALLOCATOR_PROPERTIES props;
  out->allocator()->GetProperties(&props);
  // A single buffer, so the transform waits for the sink to return it before it can produce
  // another sample. The blocking tests rely on this.
  EXPECT_EQ(props.cBuffers, 1);
  EXPECT_EQ(props.cbBuffer, 96);
}

TEST(Allocator, CommitDecommitAndOutstandingBuffers) {
  HRESULT hr = S_OK;
  com_ptr<IMemAllocator> alloc;
  auto* mem = new CMemAllocator("test", nullptr, &hr);
  // The query puts the first counted reference into alloc. No other is taken here, so after the
  // reset at the end only the outstanding samples keep the allocator.
  mem->NonDelegatingQueryInterface(IID_IMemAllocator, alloc.put_void());

  // Two buffers of 64 bytes with an alignment of 3, which is no power of two.
  ALLOCATOR_PROPERTIES want{2, 64, 3, 0}, got{};
  EXPECT_EQ(alloc->SetProperties(&want, &got), VFW_E_BADALIGN);
  want.cbAlign = 1;
  ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
  IMediaSample* sample = nullptr;
  // Before Commit the call must fail at once; waiting would never end here.
  EXPECT_EQ(alloc->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(alloc->Commit(), S_OK);
  // Sizes cannot change once the memory has been committed.
  EXPECT_EQ(alloc->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);

  IMediaSample *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(alloc->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
  // Both buffers are out. Without the flag this call would wait, as the thread further down does.
  EXPECT_EQ(alloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(a->GetSize(), 64);
  // One byte more than the 64 the buffer holds.
  EXPECT_EQ(a->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);

  // Flags and times are reset when a sample comes back.
  REFERENCE_TIME t0 = 5, t1 = 10;
  a->SetTime(&t0, &t1);
  a->SetSyncPoint(TRUE);
  CMediaType type = rgb24_video_type();
  a->SetMediaType(&type);
  // As b is still out, the next GetBuffer can only return this same buffer, now with its old time,
  // sync flag and type removed.
  a->Release();
  ASSERT_EQ(alloc->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(a->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(a->IsSyncPoint(), S_FALSE);
  AM_MEDIA_TYPE* attached = nullptr;
  EXPECT_EQ(a->GetMediaType(&attached), S_FALSE);
  a->SetTime(&t0, nullptr);
  // A missing stop time is reported as a success code, with the start plus one filled in as the
  // stop.
  EXPECT_EQ(a->GetTime(&t0, &t1), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(t1, t0 + 1);

  // A waiting GetBuffer wakes up with VFW_E_NOT_COMMITTED at Decommit.
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    IMediaSample* s = nullptr;
    waiter_tid = this_thread_tid();
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  });
  // Asleep after saying so: blocked in GetBuffer, both samples being out.
  EXPECT_TRUE(wait_until([&] { return waiter_tid != 0 && thread_is_asleep(waiter_tid); }));
  // Wakes the waiter although a and b are still out, and those two then keep the properties
  // locked.
  ASSERT_EQ(alloc->Decommit(), S_OK);
  waiter.join();
  // With samples out the properties stay fixed.
  EXPECT_EQ(alloc->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING);

  // Samples keep their allocator alive.
  alloc.reset();
  a->Release();
  b->Release();  // the last one frees the allocator (ASan would see a leak or a use after free)
}

// ---- streaming -------------------------------------------------------------------------------

TEST(Streaming, SourceDeliversFromItsWorkerAndEndsTheStream) {
  chain c(5);
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(pause_all(c.all()), S_OK);
  // Streaming starts at Pause, before Run has been called.
  EXPECT_EQ(c.transform->starts, 1);
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.sink->wait_end_of_stream());
  ASSERT_TRUE(c.graph.wait_for(EC_COMPLETE, 1));
  auto samples = c.sink->samples();
  ASSERT_EQ(samples.size(), 5u);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Sample i covers the time from i to i + 1 frames, so the stream has neither gaps nor
    // overlaps.
    EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * frame_time);
    EXPECT_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i + 1) * frame_time);
    EXPECT_EQ(samples[i].first_byte, i);  // the transform copied the data
    EXPECT_EQ(samples[i].length, 96);
    EXPECT_TRUE(samples[i].sync_point);
    // Delivery comes from the source's worker thread, not from the thread that changes the state.
    EXPECT_NE(samples[i].thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(samples[0].discontinuity);
  ASSERT_EQ(stop_all(c.all()), S_OK);
  EXPECT_EQ(c.transform->stops, 1);
  // Read after the stop, when the worker has ended; pausing and then running must have created
  // just one.
  EXPECT_EQ(c.source->thread_creates, 1);
  EXPECT_EQ(c.source->thread_destroys, 1);
  EXPECT_EQ(c.graph.count(EC_COMPLETE), 1);
  // EC_COMPLETE names the renderer.
  auto events = c.graph.events();
  for (auto& e : events)
    if (e.code == EC_COMPLETE) {
      EXPECT_EQ(e.param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(c.sink)));
    }
}

TEST(Streaming, FillBufferFailureAbortsThenEndsTheStream) {
  // Samples 0, 1 and 2 go through and filling number 3 fails, so the sink gets three.
  chain c(10, /*fail_at=*/3);
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.graph.wait_for(EC_COMPLETE, 1));
  EXPECT_EQ(c.sink->sample_count(), 3);
  auto events = c.graph.events();
  ASSERT_GE(events.size(), 2u);
  // The abort is reported before the completion. The end of the stream is still sent after a
  // failure, because otherwise the sink would never complete.
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  EXPECT_EQ(events[0].param1, E_FAIL);
  EXPECT_EQ(events.back().code, EC_COMPLETE);
}

TEST(Streaming, StopWhileTheSourceWaitsForABufferDoesNotHang) {
  chain c(1000);
  ASSERT_EQ(c.connect_all(), S_OK);
  // Set before the filters run, so that the very first sample gets stuck in the sink.
  c.sink->block_receive();
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.sink->wait_samples(1));
  // The transform's one output buffer is held by the blocked sink, the source
  // waits in Receive or for a buffer; stopping must still end every thread.
  std::atomic<pid_t> stopper_tid{0};
  std::thread stopper([&] {
    stopper_tid = this_thread_tid();
    stop_all(c.all());
  });
  // Asleep after saying so: the stop is under way and waits on the stream.
  EXPECT_TRUE(wait_until([&] { return stopper_tid != 0 && thread_is_asleep(stopper_tid); }));
  // Released only once the stop is known to be waiting. If this came earlier, the stop might never
  // meet a blocked stream and the test would prove nothing.
  c.sink->release_receive();
  stopper.join();
  EXPECT_EQ(c.source->thread_destroys, 1);
}

TEST(Streaming, RepeatedStateChangesNeitherHangNorLeak) {
  chain c(3);
  ASSERT_EQ(c.connect_all(), S_OK);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(pause_all(c.all()), S_OK);
    ASSERT_EQ(run_all(c.all()), S_OK);
    // Every second round goes back from running to paused before it stops. That pause must not
    // start streaming again, or the count below would exceed 200.
    if (i % 2) {
      ASSERT_EQ(pause_all(c.all()), S_OK);
    }
    ASSERT_EQ(stop_all(c.all()), S_OK);
  }
  EXPECT_EQ(c.transform->starts, 200);
  EXPECT_EQ(c.transform->stops, 200);
}

// ---- end of stream at a renderer ---------------------------------------------------------------

TEST(RenderedPin, EndOfStreamRules) {
  test_event_graph graph;
  // Delivers nothing and is never started. It gives the sink a connection, while the test sends
  // each end of stream itself.
  auto* source = new test_push_source(0, rgb24_video_type());
  auto* sink = new test_sink;
  com_ptr<IBaseFilter> s1(source), s2(sink);
  graph.AddFilter(source, u"Source");
  graph.AddFilter(sink, u"Sink");
  ASSERT_EQ(connect(source, sink), S_OK);
  IPin* pin = sink->pin();

  // Stopped: refused.
  EXPECT_EQ(pin->EndOfStream(), VFW_E_WRONG_STATE);
  // Paused: held back until Run, then signalled once.
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(graph.count(EC_COMPLETE), 0);
  // The parameter is the stream's start time, which does not matter as no samples are shown.
  ASSERT_EQ(sink->Run(0), S_OK);
  EXPECT_EQ(graph.count(EC_COMPLETE), 1);
  // A second end of stream is accepted but must not signal completion again.
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  EXPECT_EQ(graph.count(EC_COMPLETE), 1);

  // A flush (a seek) forgets a held end of stream.
  ASSERT_EQ(sink->Stop(), S_OK);
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  pin->BeginFlush();
  EXPECT_EQ(pin->EndOfStream(), S_FALSE);  // ignored while flushing
  pin->EndFlush();
  ASSERT_EQ(sink->Run(0), S_OK);
  EXPECT_EQ(graph.count(EC_COMPLETE), 1);

  // So does Stop.
  ASSERT_EQ(sink->Pause(), S_OK);
  ASSERT_EQ(sink->Stop(), S_OK);
  ASSERT_EQ(sink->Pause(), S_OK);
  EXPECT_EQ(pin->EndOfStream(), S_OK);
  ASSERT_EQ(sink->Stop(), S_OK);
  // Nothing is held after the stop, so this run has nothing to signal.
  ASSERT_EQ(sink->Run(0), S_OK);
  EXPECT_EQ(graph.count(EC_COMPLETE), 1);
  sink->Stop();
  pin->Disconnect();
  source->pin()->Disconnect();
}

// ---- transform ----------------------------------------------------------------------------

TEST(Transform, SFalseSkipsWithOneQualityChange) {
  chain c(6);
  // Samples 1, 3 and 5 are dropped and 0, 2 and 4 get through, so the second one to arrive carries
  // the number 2.
  c.transform->result = [](int n) { return n % 2 ? S_FALSE : S_OK; };
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.graph.wait_for(EC_COMPLETE, 1));
  auto samples = c.sink->samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].first_byte, 2);
  // A sample after a skipped one says the stream has a gap.
  EXPECT_TRUE(samples[1].discontinuity);
  // Three samples were dropped, yet the graph is told just once.
  EXPECT_EQ(c.graph.count(EC_QUALITY_CHANGE), 1);
  EXPECT_EQ(c.graph.count(EC_ERRORABORT), 0);
}

TEST(Transform, FailureAbortsAndEndsTheStreamDownstream) {
  chain c(6);
  // Samples 0 and 1 reach the sink and number 2 fails, so the source has filled three buffers by
  // the time it learns of it.
  c.transform->result = [](int n) { return n == 2 ? E_OUTOFMEMORY : S_OK; };
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.graph.wait_for(EC_COMPLETE, 1));
  EXPECT_EQ(c.sink->sample_count(), 2);
  auto events = c.graph.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  EXPECT_EQ(events[0].param1, E_OUTOFMEMORY);
  // The source saw the failure of its delivery and stopped filling.
  EXPECT_EQ(c.source->filled, 3);
}

TEST(Transform, PauseWithUnconnectedInputEndsTheStreamDownstream) {
  chain c(1);
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(c.transform->GetPin(0)->Disconnect(), S_OK);
  ASSERT_EQ(c.source->pin()->Disconnect(), S_OK);
  // The source is left out, as it has no connection. With no input to wait for, the transform
  // sends the end of stream itself and never starts streaming.
  ASSERT_EQ(pause_all({c.transform, c.sink}), S_OK);
  EXPECT_EQ(c.transform->starts, 0);
  EXPECT_EQ(c.sink->end_of_streams(), 1);
  // The sink held the end of stream while it was paused and reports completion only now.
  ASSERT_EQ(run_all({c.transform, c.sink}), S_OK);
  EXPECT_EQ(c.graph.count(EC_COMPLETE), 1);
}

// ---- output queue ---------------------------------------------------------------------------

struct queue_fixture {
  test_event_graph graph;
  // Only serves as the sink's connected peer; the samples come from the allocator below.
  test_push_source* source = new test_push_source(0, rgb24_video_type());
  test_sink* sink = new test_sink;
  com_ptr<IBaseFilter> r1{source}, r2{sink};
  com_ptr<IMemAllocator> alloc;

  queue_fixture() {
    graph.AddFilter(sink, u"Sink");
    connect(source, sink);
    // The sink has to be active, or it would refuse what the queue delivers.
    sink->Run(0);
    HRESULT hr = S_OK;
    auto* mem = new CMemAllocator("queue test", nullptr, &hr);
    mem->NonDelegatingQueryInterface(IID_IMemAllocator, alloc.put_void());
    // Eight buffers, more than the five samples a test has queued at once, so fetching one does
    // not wait.
    ALLOCATOR_PROPERTIES want{8, 16, 1, 0}, got{};
    alloc->SetProperties(&want, &got);
    alloc->Commit();
  }
  // The sink stops before its pin is disconnected, and the allocator is decommitted after both
  // ends have let go.
  ~queue_fixture() {
    sink->Stop();
    sink->pin()->Disconnect();
    source->pin()->Disconnect();
    alloc->Decommit();
  }
  // Returns a sample with one reference, stamped with the time of frame n. The queue takes that
  // reference over in Receive, so callers do not release it.
  IMediaSample* sample(int n) {
    IMediaSample* s = nullptr;
    alloc->GetBuffer(&s, nullptr, nullptr, 0);
    REFERENCE_TIME a = n * frame_time, b = a + frame_time;
    s->SetTime(&a, &b);
    return s;
  }
};

TEST(OutputQueue, DeliversOnItsOwnThreadWhenTheReceiverCanBlock) {
  queue_fixture f;
  f.sink->can_block = true;
  HRESULT hr = S_OK;
  {
    // The first flag lets the queue ask the receiver whether it can block; the sink says yes, so a
    // thread is used although the second flag is FALSE.
    COutputQueue queue(f.sink->pin(), &hr, TRUE, FALSE, 1, FALSE, 10, THREAD_PRIORITY_NORMAL);
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(queue.IsQueued());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(queue.Receive(f.sample(i)), S_OK);
    // Takes its place behind the five samples, so once the sink has seen it all of them must have
    // arrived.
    queue.EOS();
    ASSERT_TRUE(f.sink->wait_end_of_stream());
    auto samples = f.sink->samples();
    ASSERT_EQ(samples.size(), 5u);
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * frame_time);  // in order, before the end of stream
      EXPECT_NE(samples[i].thread, std::this_thread::get_id());
    }
  }
  // The queue released every sample it was given.
  ALLOCATOR_PROPERTIES props;
  f.alloc->GetProperties(&props);
  IMediaSample* all[8];
  // The queue's thread ended with the scope above. Taking all eight buffers without waiting works
  // only if none was kept; otherwise one call would time out.
  for (auto& s : all) ASSERT_EQ(f.alloc->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  for (auto* s : all) s->Release();
}

TEST(OutputQueue, DeliversDirectlyWhenTheReceiverDoesNotBlock) {
  queue_fixture f;
  HRESULT hr = S_OK;
  // The queue flag is TRUE here, but the automatic choice overrides it as the sink does not block.
  COutputQueue queue(f.sink->pin(), &hr, TRUE, TRUE, 1, FALSE, 10, THREAD_PRIORITY_NORMAL);
  EXPECT_FALSE(queue.IsQueued());
  EXPECT_EQ(queue.Receive(f.sample(0)), S_OK);
  ASSERT_EQ(f.sink->sample_count(), 1);
  EXPECT_EQ(f.sink->samples()[0].thread, std::this_thread::get_id());
  // A refusal downstream is kept and returned for later samples.
  f.sink->receive_result = S_FALSE;
  EXPECT_EQ(queue.Receive(f.sample(1)), S_FALSE);
  // The sink is willing again, but the queue answers from memory without calling it, so the count
  // stays at 2 until a flush clears the stored result.
  f.sink->receive_result = S_OK;
  EXPECT_EQ(queue.Receive(f.sample(2)), S_FALSE);
  EXPECT_EQ(f.sink->sample_count(), 2);
  queue.BeginFlush();
  queue.EndFlush();
  EXPECT_EQ(queue.Receive(f.sample(3)), S_OK);
  EXPECT_EQ(f.sink->sample_count(), 3);
}

TEST(OutputQueue, FlushDropsQueuedSamples) {
  queue_fixture f;
  f.sink->can_block = true;
  // Holds the first sample inside the sink, so the other four pile up in the queue.
  f.sink->block_receive();
  HRESULT hr = S_OK;
  COutputQueue queue(f.sink->pin(), &hr);
  ASSERT_TRUE(queue.IsQueued());
  for (int i = 0; i < 5; ++i) queue.Receive(f.sample(i));
  ASSERT_TRUE(f.sink->wait_samples(1));
  queue.BeginFlush();  // releases the blocked receive through the sink's BeginFlush
  queue.EndFlush();
  EXPECT_TRUE(queue.IsIdle());
  // Only the sample that had already reached the sink is counted; the four behind it were dropped.
  EXPECT_EQ(f.sink->sample_count(), 1);
  // Uses frame 9, whose time cannot be mistaken for one of the samples dropped before.
  EXPECT_EQ(queue.Receive(f.sample(9)), S_OK);
  ASSERT_TRUE(f.sink->wait_samples(2));
  EXPECT_EQ(f.sink->samples()[1].start, 9 * frame_time);
}

// ---- enumerators, pins and seeking ------------------------------------------------------------

TEST(EnumPins, OutOfSyncAfterThePinsChange) {
  auto* source = new test_push_source(0, rgb24_video_type());
  com_ptr<IBaseFilter> ref(source);
  com_ptr<IEnumPins> pins;
  ASSERT_EQ(source->EnumPins(pins.put()), S_OK);
  IPin* got[2] = {};
  ULONG fetched = 0;
  // Two pins were asked for and one exists, so the call returns S_FALSE and the count tells how
  // many entries are valid.
  EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  got[0]->Release();

  HRESULT hr = S_OK;
  auto* second = new test_push_pin(&hr, source);  // adds itself: the pin version changes
  (void)second;
  EXPECT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Next(2, got, &fetched), S_OK);
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();
  // The version number alone decides: the pins are unchanged, yet the enumerator must stop until
  // it is reset.
  source->IncrementPinVersion();
  EXPECT_EQ(pins->Next(1, got, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(pins->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  pins->Reset();
  EXPECT_EQ(pins->Skip(2), S_OK);
  EXPECT_EQ(pins->Next(1, got, &fetched), S_FALSE);
}

// A pin with a reference count of its own, as a filter with removable pins has.
struct own_count_pin : CBaseInputPin {
  // Counts on the pin itself instead of passing the calls on to the filter. Reaching zero does not
  // delete the pin, because its filter owns it.
  std::atomic<int> refs{0};
  own_count_pin(CBaseFilter* f, CCritSec* lock, HRESULT* phr) : CBaseInputPin("own", f, lock, phr, u"Own") {}
  ULONG NonDelegatingAddRef() override { return static_cast<ULONG>(++refs); }
  ULONG NonDelegatingRelease() override { return static_cast<ULONG>(--refs); }
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};
struct own_count_filter : CBaseFilter {
  CCritSec lock;
  own_count_pin* pin;
  own_count_filter() : CBaseFilter("own", nullptr, &lock, GUID_NULL) {
    HRESULT hr = S_OK;
    pin = new own_count_pin(this, &lock, &hr);
  }
  // The filter deletes the pin whatever its count, so every reference to it must be gone before
  // then.
  ~own_count_filter() override { delete pin; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin : nullptr; }
};

TEST(Pins, AddRefAndReleaseCanBeTheFiltersOwn) {
  auto* f = new own_count_filter;
  com_ptr<IBaseFilter> ref(f);
  {
    com_ptr<IEnumPins> pins;
    f->EnumPins(pins.put());
    com_ptr<IPin> pin;
    ULONG n = 0;
    ASSERT_EQ(pins->Next(1, pin.put(), &n), S_OK);
    // The enumerator's reference went through the pin's own counter. Each further interface adds
    // one, and leaving the scope brings the count back to 0.
    EXPECT_EQ(f->pin->refs, 1);
    com_ptr<IMemInputPin> mem = pin.as<IMemInputPin>();
    EXPECT_EQ(f->pin->refs, 2);
  }
  EXPECT_EQ(f->pin->refs, 0);
  PIN_INFO info;
  f->pin->QueryPinInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Own");
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(f));
  // QueryPinInfo adds a reference to the filter it names, which must be given back or the filter
  // would never be destroyed.
  QueryPinInfoReleaseFilter(info);
}

TEST(Seeking, TransformOutputPassesSeekingUpstream) {
  chain c(25);
  com_ptr<IMediaSeeking> seeking;
  // Unconnected: the pass-through has no one to ask.
  ASSERT_EQ(c.transform->GetPin(1)->QueryInterface(IID_PPV_ARGS(seeking.put())), S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);
  ASSERT_EQ(c.connect_all(), S_OK);
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 25 * frame_time);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  // Frames 10 to 14 lie between these positions, so five samples are expected and the first one
  // carries the number 10.
  LONGLONG start = 10 * frame_time, stop = 15 * frame_time;
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  EXPECT_EQ(c.source->seeks, 1);
  ASSERT_EQ(run_all(c.all()), S_OK);
  ASSERT_TRUE(c.graph.wait_for(EC_COMPLETE, 1));
  auto samples = c.sink->samples();
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples[0].first_byte, 10);
  EXPECT_EQ(samples[0].start, 0);  // relative to the segment start
  // The pass-through is an aggregate: it answers for the pin's identity.
  com_ptr<IPin> back = seeking.as<IPin>();
  EXPECT_EQ(back.get(), static_cast<IPin*>(c.transform->GetPin(1)));
}

TEST(Sync, CritSecIsRecursiveAndEventsTimeOut) {
  CCritSec cs;
  {
    CAutoLock a(&cs);
    // Would deadlock if the lock could not be taken again by the thread that holds it.
    CAutoLock b(&cs);
    EXPECT_TRUE(CritCheckIn(&cs));
  }
  EXPECT_FALSE(CritCheckIn(&cs));
  CAMEvent event;
  EXPECT_FALSE(event.Wait(10));
  std::thread setter([&] { event.Set(); });
  // The order of the two threads does not matter: an event set before the wait begins stays set
  // until it is taken.
  EXPECT_TRUE(event.Wait(5000));
  setter.join();
  EXPECT_FALSE(event.Check());  // auto-reset
  // With manual reset, checking the event does not clear it, so both checks succeed.
  CAMEvent manual(TRUE);
  manual.Set();
  EXPECT_TRUE(manual.Check());
  EXPECT_TRUE(manual.Check());
}

}  // namespace
