#pragma once

// C_tee, the preview splitter: hands every video sample to each of its
// output pins, the very same sample from the input's allocator (shared
// read-only, never copied).  With two output pins the first one (the
// preview renderer's) gets at most one sample a second; the second (the
// compressor's) gets every sample.  A new output pin appears when the last
// free one is connected, up to two.
//
// Threads and locks.  lock_ is the filter's state lock and every pin's.
// Receive, end of stream, flushing and new segment arrive on the upstream
// streaming thread and hold lock_ while they hand the sample to the output
// queues; each COutputQueue may deliver on a thread of its own when its
// downstream pin can block.  refresh_preview writes the preview time
// without the lock (a relaxed 32-bit store); the can-seek flag changes by
// atomic exchange.

#include <list>

#include "platform/dshow/base_filter.h"
#include "platform/dshow/output_queue.h"
#include "platform/dshow/relaxed.h"

inline constexpr GUID CLSID_tee = guid_from_string("B46F2CD8-83D1-4975-B506-410EA061333D");
inline constexpr const char* TEE_FILTER_NAME = "Tee filter";
inline constexpr const char* TEE_INPUT_OBJECT_NAME = "Input Pin";
inline constexpr const WCHAR* TEE_INPUT_PIN_NAME = u"Input";
inline constexpr const char* TEE_OUTPUT_OBJECT_NAME = "Tee Output";
inline constexpr int TEE_MAX_OUTPUT_PINS = 2;
// The throttled output gets a sample only this long after the last one.
inline constexpr DWORD TEE_PREVIEW_INTERVAL_MS = 1000;

class C_tee;

class C_tee_in_pin : public CBaseInputPin {
 public:
  C_tee_in_pin(C_tee* tee, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  HRESULT BreakConnect() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  friend class C_tee;
  C_tee* tee_;
  // timeGetTime of the last sample given to the throttled output.
  relaxed<DWORD> preview_time_;
  bool checking_ = false;  // guards CheckMediaType against re-entry (state lock)
};

class C_tee_out_pin : public CBaseOutputPin {
 public:
  C_tee_out_pin(C_tee* tee, int number, HRESULT* phr);
  ~C_tee_out_pin() override;

  // Seeking is answered by one output pin only (the first one asked).
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // The pin counts its own references (and holds its filter meanwhile); a
  // spare free pin is removed once only the filter holds it.  Release runs
  // under whatever locks its caller holds (a peer disconnecting holds its
  // own), so it takes no lock: the removal happens at the filter's next pin
  // query or state change, under the state lock.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Deliver(IMediaSample* pSample) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;
  HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;

 private:
  friend class C_tee;
  // Gives up seeking for good (the pin is going away).
  void drop_seeking();

  C_tee* tee_;
  IUnknown* position_ = nullptr;  // the pass-through's own IUnknown, owned
  bool holds_seek_ = false;
  COutputQueue* queue_ = nullptr;  // while active and connected
  bool checking_ = false;
  std::atomic<LONG> own_refs_{1};         // the filter's list holds one
  std::atomic<bool> prune_check_{false};  // released to the list's own since the last prune
};

class C_tee : public CBaseFilter {
 public:
  C_tee(HRESULT* phr);
  ~C_tee() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT Pause() override;
  HRESULT Stop() override;

  // The next sample goes to the throttled output at once (the main window
  // repaints).  Any thread; no lock.
  void refresh_preview();

 private:
  friend class C_tee_in_pin;
  friend class C_tee_out_pin;

  // With lock_ held.
  // Removes the spare free pins that only the filter still holds.
  void prune_output_pins();
  [[nodiscard]] int free_output_count() const;
  void add_output_pin();
  void remove_output_pin(C_tee_out_pin* pin);
  [[nodiscard]] bool is_first_output(const C_tee_out_pin* pin) const;

  CCritSec lock_;
  C_tee_in_pin* input_ = nullptr;      // owned
  std::list<C_tee_out_pin*> outputs_;  // "Tee Output Pins list"; owned
  int output_count_ = 0;
  int next_number_ = 0;
  std::atomic<LONG> can_seek_{1};
  std::atomic<bool> prune_pending_{false};  // a pin's count fell to the list's own
  IMemAllocator* allocator_ = nullptr;      // the upstream allocator, shared; one reference
};

// Makes the splitter with its input pin and output pin 1; null when memory
// runs out.  The creator takes the first reference.
[[nodiscard]] C_tee* create_tee();
