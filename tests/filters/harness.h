// Small neighbours for the filters' tests: a feeder whose output pin the
// test pushes samples through on its own thread, a catcher that records
// every sample it receives (bytes, times, flags), and a graph stand-in that
// records events.  Filters are made with new and held by com_ptr.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"

namespace harness {

// Plays the graph for filters under test. AddFilter joins a filter without listing it, and Notify
// files events under mutex_, so a filter may signal from a streaming thread while the test reads
// them through events(). AddRef and Release do nothing, so the object must outlive the filters
// joined to it.
class C_event_graph : public IFilterGraph, public IMediaEventSink {
 public:
  struct C_event {
    LONG code;
    LONG_PTR param1, param2;
  };
  // IID_IUnknown goes through IFilterGraph each time, which gives the object a single identity
  // pointer although both bases derive from IUnknown. No reference is added, as the count is fixed
  // at 1.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterGraph)
      *ppv = static_cast<IFilterGraph*>(this);
    else if (riid == IID_IMediaEventSink)
      *ppv = static_cast<IMediaEventSink*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT AddFilter(IBaseFilter* f, LPCWSTR name) override { return f->JoinFilterGraph(this, name); }
  HRESULT RemoveFilter(IBaseFilter* f) override { return f->JoinFilterGraph(nullptr, nullptr); }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override { return out->Connect(in, pmt); }
  // Counts the request and then refuses it, so a test can see that a filter asked for a
  // reconnection while the connection stays as it was.
  HRESULT Reconnect(IPin*) override {
    ++reconnects;
    return E_NOTIMPL;
  }
  HRESULT Disconnect(IPin* pin) override { return pin->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }
  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({code, p1, p2});
    return S_OK;
  }
  std::vector<C_event> events(LONG code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<C_event> r;
    for (const auto& e : events_)
      if (e.code == code) r.push_back(e);
    return r;
  }
  int reconnects = 0;

 private:
  std::mutex mutex_;
  std::vector<C_event> events_;
};

class C_feed;

class C_feed_pin : public CBaseOutputPin {
 public:
  C_feed_pin(C_feed* feed, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin("feed pin", filter, lock, phr, u"Out"), feed_(feed) {}
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  // The feed's type never changes, so its check needs no lock.  (The base
  // takes the state lock, and a splitter downstream asks while holding its
  // own: an inversion with the feed's Connect that ThreadSanitizer reports.)
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override {
    return CheckMediaType(as_media_type(pmt)) == S_OK ? S_OK : S_FALSE;
  }

 private:
  C_feed* feed_;
};

// A source the test drives: push() delivers one sample on the caller's thread.
class C_feed : public CBaseFilter {
 public:
  explicit C_feed(const CMediaType& type, LONG buffer_size)
      : CBaseFilter("feed", nullptr, &lock_, GUID_NULL), type(type), buffer_size(buffer_size) {
    HRESULT hr = S_OK;
    pin_ = new C_feed_pin(this, this, &lock_, &hr);
  }
  ~C_feed() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  C_feed_pin* pin() { return pin_; }

  // Describes one sample for push(). The defaults give an empty sample timed from 0 to 0; data
  // must hold length bytes, and length must fit the feed's buffer_size, because push() copies it
  // whole.
  struct C_push {
    const void* data = nullptr;
    LONG length = 0;
    bool timed = true;
    REFERENCE_TIME start = 0, stop = 0;
    bool media_times = false;
    LONGLONG media_start = 0, media_stop = 0;
    bool preroll = false, discontinuity = false;
  };
  // Takes a buffer from the pin's allocator, fills it and hands it downstream; the result is the
  // receiver's, or the allocator's error if no buffer could be had. With two buffers in the pool,
  // a third push waits while downstream still holds both.
  HRESULT push(const C_push& p) {
    IMediaSample* sample = nullptr;
    HRESULT hr = pin_->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    if (p.length > 0) std::memcpy(buffer, p.data, std::size_t(p.length));
    sample->SetActualDataLength(p.length);
    REFERENCE_TIME s = p.start, e = p.stop;
    if (p.timed) sample->SetTime(&s, &e);
    LONGLONG ms = p.media_start, me = p.media_stop;
    if (p.media_times) sample->SetMediaTime(&ms, &me);
    sample->SetPreroll(p.preroll ? TRUE : FALSE);
    sample->SetDiscontinuity(p.discontinuity ? TRUE : FALSE);
    sample->SetSyncPoint(TRUE);
    hr = pin_->Deliver(sample);
    sample->Release();
    return hr;
  }

  CMediaType type;
  LONG buffer_size;

 private:
  CCritSec lock_;
  C_feed_pin* pin_ = nullptr;
};

inline HRESULT C_feed_pin::CheckMediaType(const CMediaType* mt) { return *mt == feed_->type ? S_OK : E_FAIL; }
inline HRESULT C_feed_pin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = feed_->type;
  return S_OK;
}
// Overrides the count and size that downstream asked for but keeps a positive alignment: a request
// of 16 stays 16, while 0 becomes 1.
inline HRESULT C_feed_pin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  props->cBuffers = 2;
  props->cbBuffer = feed_->buffer_size;
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  return alloc->SetProperties(props, &actual);
}

class C_catch;

class C_catch_pin : public CBaseInputPin {
 public:
  C_catch_pin(C_catch* c, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseInputPin("catch pin", filter, lock, phr, u"In"), catch_(c) {}
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT ReceiveCanBlock() override;

 private:
  C_catch* catch_;
};

// Records what arrives.  Accepts every type unless `accept` says otherwise.
class C_catch : public CBaseFilter {
 public:
  // A copy of one arrival that stays valid after its buffer goes back to the allocator.
  // time_result and media_time_result keep the getters' codes, which tell a sample without times
  // from one timed at 0. allocator is held without a reference, so it serves to compare identity.
  struct C_sample {
    std::vector<BYTE> bytes;
    LONG size = 0;
    HRESULT time_result = S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT media_time_result = S_OK;
    LONGLONG media_start = 0, media_stop = 0;
    bool sync_point = false, preroll = false, discontinuity = false;
    IMemAllocator* allocator = nullptr;
  };
  C_catch() : CBaseFilter("catch", nullptr, &lock_, GUID_NULL) {
    HRESULT hr = S_OK;
    pin_ = new C_catch_pin(this, this, &lock_, &hr);
  }
  ~C_catch() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  C_catch_pin* pin() { return pin_; }

  std::vector<C_sample> samples() {
    std::lock_guard<std::mutex> l(mutex_);
    return samples_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(mutex_);
    return samples_.size();
  }
  int end_of_streams() {
    std::lock_guard<std::mutex> l(mutex_);
    return end_of_streams_;
  }
  // Reads the sample before taking mutex_, so the lock covers just the append. size is the
  // buffer's capacity while bytes holds the data in use: 100 bytes in a 16384-byte buffer give
  // size 16384 and 100 bytes.
  void record(IMediaSample* s) {
    C_sample r;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    r.size = s->GetSize();
    const LONG n = s->GetActualDataLength();
    r.bytes.assign(p, p + n);
    r.time_result = s->GetTime(&r.start, &r.stop);
    r.media_time_result = s->GetMediaTime(&r.media_start, &r.media_stop);
    r.sync_point = s->IsSyncPoint() == S_OK;
    r.preroll = s->IsPreroll() == S_OK;
    r.discontinuity = s->IsDiscontinuity() == S_OK;
    r.allocator = pin_->allocator();
    std::lock_guard<std::mutex> l(mutex_);
    samples_.push_back(std::move(r));
  }
  void end_of_stream() {
    std::lock_guard<std::mutex> l(mutex_);
    ++end_of_streams_;
  }

  std::function<bool(const CMediaType&)> accept;
  // Handed upstream after the sample was recorded, so with a failure set here the sample still
  // shows in samples().
  HRESULT receive_result = S_OK;
  bool can_block = false;

 private:
  CCritSec lock_;
  C_catch_pin* pin_ = nullptr;
  std::mutex mutex_;
  std::vector<C_sample> samples_;
  int end_of_streams_ = 0;
};

inline HRESULT C_catch_pin::CheckMediaType(const CMediaType* mt) {
  return !catch_->accept || catch_->accept(*mt) ? S_OK : E_FAIL;
}
// The base class decides first whether the pin can take the sample. Its S_FALSE, the answer during
// a flush, counts as a refusal too: it goes back upstream and nothing is recorded.
inline HRESULT C_catch_pin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  catch_->record(sample);
  return catch_->receive_result;
}
inline HRESULT C_catch_pin::EndOfStream() {
  catch_->end_of_stream();
  return S_OK;
}
inline HRESULT C_catch_pin::ReceiveCanBlock() { return catch_->can_block ? S_OK : S_FALSE; }

// Finds the first pin in the given direction by index, or null if there is none. GetPin adds no
// reference, so the pointer is good only while the filter lives.
inline IPin* pin_of(CBaseFilter* f, PIN_DIRECTION dir) {
  for (int i = 0; i < f->GetPinCount(); ++i) {
    CBasePin* p = f->GetPin(i);
    PIN_DIRECTION d;
    if (p != nullptr && p->QueryDirection(&d) == S_OK && d == dir) return p;
  }
  return nullptr;
}

// Breaks every connection of a filter (both sides), as a graph does before
// it lets its filters go: connected pins hold their peers, so an
// unbroken chain would never be freed.
inline void disconnect_all(CBaseFilter* f) {
  // Each break restarts the scan at pin 0, because a filter may add or drop pins when one
  // disconnects; the loop ends on a scan that meets no connected pin. The filter must be stopped
  // first, since the base classes refuse to disconnect an active one.
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < f->GetPinCount(); ++i) {
      CBasePin* p = f->GetPin(i);
      if (p == nullptr || !p->IsConnected()) continue;
      // Keeps the peer alive between the two calls: p->Disconnect() gives up the reference p held
      // on it.
      com_ptr<IPin> peer(p->GetConnected());
      p->Disconnect();
      peer->Disconnect();
      again = true;
      break;
    }
  }
}

// Pauses, runs or stops a chain given upstream first, downstream first as a graph does.
inline HRESULT pause_all(std::initializer_list<CBaseFilter*> chain) {
  std::vector<CBaseFilter*> v(chain);
  // For a chain of feed, encoder and catch this pauses catch first, so each filter is ready before
  // the one that feeds it can deliver. On a failure the filters already paused stay paused, and
  // the caller has to stop them.
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (HRESULT hr = (*it)->Pause(); FAILED(hr)) return hr;
  return S_OK;
}
inline HRESULT run_all(std::initializer_list<CBaseFilter*> chain) {
  std::vector<CBaseFilter*> v(chain);
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (HRESULT hr = (*it)->Run(0); FAILED(hr)) return hr;
  return S_OK;
}
inline HRESULT stop_all(std::initializer_list<CBaseFilter*> chain) {
  std::vector<CBaseFilter*> v(chain);
  // Stopping the receiving end first lets it release the samples it holds, so an upstream filter
  // waiting for a buffer can finish its own Stop().
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (HRESULT hr = (*it)->Stop(); FAILED(hr)) return hr;
  return S_OK;
}

inline CMediaType audio_type(WORD tag, WORD channels, DWORD rate, WORD bits, const GUID* sub_format = nullptr) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  const bool flt = tag == WAVE_FORMAT_IEEE_FLOAT || (sub_format && *sub_format == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  mt.SetSubtype(flt ? &MEDIASUBTYPE_IEEE_FLOAT : &MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format.wFormatTag = tag;
  ext.Format.nChannels = channels;
  ext.Format.nSamplesPerSec = rate;
  ext.Format.wBitsPerSample = bits;
  // Two channels of 16 bits give 2 * 16 / 8 = 4 bytes a frame, and at 44100 Hz the next line gives
  // 176400 bytes a second.
  ext.Format.nBlockAlign = WORD(channels * bits / 8);
  ext.Format.nAvgBytesPerSec = rate * ext.Format.nBlockAlign;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // The extensible structure is 40 bytes and WAVEFORMATEX 18, so 22 bytes follow the basic
    // header.
    ext.Format.cbSize = 22;
    ext.Samples.wValidBitsPerSample = bits;
    ext.SubFormat = sub_format ? *sub_format : KSDATAFORMAT_SUBTYPE_PCM;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&ext), sizeof ext);
  } else {
    mt.SetFormat(reinterpret_cast<const BYTE*>(&ext.Format), sizeof(WAVEFORMATEX));
  }
  mt.SetSampleSize(ext.Format.nBlockAlign);
  return mt;
}

// An RGB24 video type with a VIDEOINFOHEADER (aspect from the pixel
// densities) or, with aspect_x set, a VIDEOINFOHEADER2.
inline CMediaType video_type(LONG width, LONG height, DWORD aspect_x = 0, DWORD aspect_y = 0,
                             const GUID* subtype = &MEDIASUBTYPE_RGB24, WORD bits = 24) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(subtype);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = width;
  bih.biHeight = height;
  bih.biPlanes = 1;
  bih.biBitCount = bits;
  bih.biCompression = BI_RGB;
  // DIBSIZE pads each row to a multiple of 4 bytes: 10 pixels at 24 bits are 30 bytes, stored as
  // 32, so 4 rows take 128.
  bih.biSizeImage = DIBSIZE(bih);
  if (aspect_x != 0) {
    mt.SetFormatType(&FORMAT_VideoInfo2);
    VIDEOINFOHEADER2 v{};
    v.dwPictAspectRatioX = aspect_x;
    v.dwPictAspectRatioY = aspect_y;
    v.bmiHeader = bih;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else {
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER v{};
    v.bmiHeader = bih;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  mt.SetSampleSize(bih.biSizeImage);
  return mt;
}

}  // namespace harness
