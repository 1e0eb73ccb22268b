// Small synthetic neighbours for filter tests: a source that pushes the
// samples a test gives it through one output pin, a sink that records what
// reaches its input pin, and a stand-in graph that records events.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dshow/base_filter.h"

namespace harness {

// Records the events filters send; nothing else of a graph.
class event_graph : public IFilterGraph, public IMediaEventSink {
 public:
  // The class reaches IUnknown through two bases, so each answer is cast to one of them; IUnknown
  // goes the IFilterGraph way, which gives the object a single identity for comparisons.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The count starts at one and Release deletes nothing; the object's scope, not its count, ends
  // its life.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  // Joins the filter to this graph without keeping a list or a reference, so the caller keeps the
  // filter alive and calls RemoveFilter before the graph goes.
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override { return filter->JoinFilterGraph(this, name); }
  HRESULT RemoveFilter(IBaseFilter* filter) override { return filter->JoinFilterGraph(nullptr, nullptr); }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override { return out->Connect(in, mt); }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin* pin) override { return pin->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return S_OK; }

  // Locked because filters may signal from streaming threads while the test reads; the event's
  // second parameter is dropped.
  HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({code, param1});
    return S_OK;
  }
  int count(LONG code) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.code == code;
    return n;
  }
  struct event {
    LONG code;
    LONG_PTR param1;
  };
  std::vector<event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::vector<event> events_;
};

class push_source;

class push_pin : public CBaseOutputPin {
 public:
  push_pin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const CMediaType& type, LONG buffer_size)
      : CBaseOutputPin("push pin", filter, lock, phr, u"Out"), type_(type), buffer_size_(buffer_size) {}
  HRESULT CheckMediaType(const CMediaType* mt) override { return *mt == type_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  // Position 0 is the one type on offer. The end of the list is a success code, so a caller has to
  // test for S_OK and not SUCCEEDED.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = type_;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    // The pool is four buffers whatever was requested. Should downstream hold all four, the next
    // push waits in GetDeliveryBuffer until one is released.
    request->cBuffers = 4;
    request->cbBuffer = buffer_size_;
    if (request->cbAlign < 1) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }

 private:
  CMediaType type_;
  // Bytes in each pooled buffer, and so the largest length a test may push.
  LONG buffer_size_;
};

// A source with one output pin of a fixed type.  The test connects it,
// pauses it (which commits the allocator) and pushes samples.
class push_source : public CBaseFilter {
 public:
  push_source(const CMediaType& type, LONG buffer_size)
      : CBaseFilter("push source", nullptr, &lock_, GUID_NULL), pin_(this, &lock_, &hr_, type, buffer_size) {
    NonDelegatingAddRef();  // the test owns it; Release deletes
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  push_pin* pin() { return &pin_; }

  struct sample_desc {
    const void* data = nullptr;
    LONG length = 0;
    bool timed = true;
    REFERENCE_TIME start = 0, stop = 0;
    bool sync = true;
    bool preroll = false;
    bool discontinuity = false;
  };
  // Takes a pooled buffer, fills it, sets its properties and delivers it. Before the allocator is
  // committed GetDeliveryBuffer fails and its code is returned; otherwise the result is what
  // Deliver returns.
  HRESULT push(const sample_desc& desc) {
    IMediaSample* sample = nullptr;
    HRESULT hr = pin_.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    // An empty sample may come with null data, which memcpy must not be given even for zero bytes.
    if (desc.length > 0) std::memcpy(p, desc.data, static_cast<size_t>(desc.length));
    sample->SetActualDataLength(desc.length);
    if (desc.timed) {
      REFERENCE_TIME start = desc.start, stop = desc.stop;
      sample->SetTime(&start, &stop);
    } else {
      // Buffers come back from the pool, so the times of an earlier sample are cleared explicitly.
      sample->SetTime(nullptr, nullptr);
    }
    sample->SetSyncPoint(desc.sync);
    sample->SetPreroll(desc.preroll);
    sample->SetDiscontinuity(desc.discontinuity);
    hr = pin_.Deliver(sample);
    // Drops only the reference GetDeliveryBuffer gave; the buffer returns to the pool once
    // downstream has released its own too.
    sample->Release();
    return hr;
  }
  HRESULT push(const std::vector<uint8_t>& bytes, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync = true) {
    sample_desc desc;
    desc.data = bytes.data();
    desc.length = static_cast<LONG>(bytes.size());
    desc.start = start;
    desc.stop = stop;
    desc.sync = sync;
    return push(desc);
  }
  HRESULT end_of_stream() { return pin_.DeliverEndOfStream(); }

 private:
  // Members are built in declaration order, so the lock and the result exist before pin_ receives
  // their addresses.
  CCritSec lock_;
  HRESULT hr_ = S_OK;
  push_pin pin_;
};

// What a capture sink received.
struct captured_sample {
  std::vector<uint8_t> bytes;
  bool timed = false;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, preroll = false, discontinuity = false;
};

class capture_pin : public CBaseInputPin {
 public:
  capture_pin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseInputPin("capture pin", filter, lock, phr, u"In") {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // Copies the sample, since its buffer is reused after release. The base class's Receive is not
  // called, so its state checks do not run and each arrival is recorded.
  HRESULT Receive(IMediaSample* sample) override {
    std::lock_guard<std::mutex> guard(mutex_);
    captured_sample c;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    const LONG n = sample->GetActualDataLength();
    c.bytes.assign(p, p + (n > 0 ? n : 0));
    // A sample without times gives a failure code; one with a start but no stop time still
    // succeeds and counts as timed.
    c.timed = SUCCEEDED(sample->GetTime(&c.start, &c.stop));
    // These queries answer no with S_FALSE, itself a success code, so the comparison is with S_OK.
    c.sync = sample->IsSyncPoint() == S_OK;
    c.preroll = sample->IsPreroll() == S_OK;
    c.discontinuity = sample->IsDiscontinuity() == S_OK;
    samples_.push_back(std::move(c));
    return S_OK;
  }
  // Only counts; no completion event goes to a graph. The counter is atomic because it is kept
  // outside the mutex.
  HRESULT EndOfStream() override {
    ++end_of_streams_;
    return S_OK;
  }
  std::vector<captured_sample> samples() {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples_;
  }
  int end_of_streams() const { return end_of_streams_; }

 private:
  std::mutex mutex_;
  std::vector<captured_sample> samples_;
  std::atomic<int> end_of_streams_{0};
};

// A renderer that records every sample and end of stream.
class capture_sink : public CBaseFilter {
 public:
  capture_sink() : CBaseFilter("capture sink", nullptr, &lock_, GUID_NULL), pin_(this, &lock_, &hr_) {
    NonDelegatingAddRef();
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  capture_pin* pin() { return &pin_; }

 private:
  CCritSec lock_;
  HRESULT hr_ = S_OK;
  capture_pin pin_;
};

// Media types the tests feed.
inline CMediaType video_type(LONG width, LONG height, DWORD fourcc, bool video_info2 = false) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  const GUID subtype = fourcc_subtype(fourcc);
  mt.SetSubtype(&subtype);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof(bih);
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = fourcc;
  // Rows are taken as unpadded 24-bit pixels whatever the fourcc: 8 by 4 gives 96 bytes.
  bih.biSizeImage = static_cast<DWORD>(width * height * 3);
  if (video_info2) {
    // The format type tells readers which structure the block holds, so the two are set as a pair;
    // fields outside the bitmap header stay zero.
    mt.SetFormatType(&FORMAT_VideoInfo2);
    VIDEOINFOHEADER2 vih{};
    vih.bmiHeader = bih;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
  } else {
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER vih{};
    vih.bmiHeader = bih;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
  }
  return mt;
}

inline CMediaType pcm_type(DWORD rate, WORD channels, WORD bits = 16) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = bits;
  // Bytes per frame across all channels: 2 channels of 16 bits give 4, and at 22050 Hz the byte
  // rate is 88200.
  wf.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof(wf));
  mt.SetSampleSize(wf.nBlockAlign);
  return mt;
}

// An MP3 type as the encoder makes it, for feeding the writer directly.
inline CMediaType mp3_type(DWORD rate, WORD channels, DWORD kbps) {
  MPEG1WAVEFORMAT f{};
  f.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  f.wfx.nChannels = channels;
  f.wfx.nSamplesPerSec = rate;
  // 1000 bits over 8 is 125 bytes, so 128 kbps becomes 16000 bytes a second.
  f.wfx.nAvgBytesPerSec = kbps * 125;
  f.wfx.nBlockAlign = 1;
  // The bytes MPEG1WAVEFORMAT adds after its WAVEFORMATEX.
  f.wfx.cbSize = 22;
  f.fwHeadLayer = ACM_MPEG_LAYER3;
  f.dwHeadBitrate = kbps * 1000;
  f.fwHeadMode = channels == 1 ? ACM_MPEG_SINGLECHANNEL : ACM_MPEG_STEREO;
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_MP3);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&f), sizeof(f));
  mt.SetVariableSize();
  return mt;
}

}  // namespace harness
