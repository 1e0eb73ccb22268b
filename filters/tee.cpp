/*
 * Passes the samples of one input pin on to several output pins without copying them, each through
 * an output queue made when the pin becomes active. The outputs share the input's allocator and
 * are held to its media type: a type is put to the neighbours on the other connections first, and
 * connections that differ are reconnected. Output pins come and go: completing an output
 * connection makes sure a free one is left, while releasing a pin merely marks it, and a later
 * pass under the filter's lock removes it. The same lock covers the streaming calls on the input.
 */
#include "filters/tee.h"

#include <new>
#include <string>

#include "platform/dshow/pos_pass_thru.h"
#include "platform/win/time.h"

namespace {

// Sets a flag for a scope: the re-entry guard of the type checks, which ask
// neighbours that may ask this filter back.
class C_reentry_guard {
 public:
  // The destructor writes false instead of the earlier value, so a caller must test the flag
  // before it makes a guard, as both type checks do.
  explicit C_reentry_guard(bool& flag) : flag_(flag) { flag_ = true; }
  ~C_reentry_guard() { flag_ = false; }

 private:
  bool& flag_;
};

// Widens the decimal digits one by one, which works because they are plain ASCII: 2 gives
// "Output2".
std::u16string output_pin_name(int number) {
  std::u16string name = u"Output";
  for (char c : std::to_string(number)) name += char16_t(c);
  return name;
}

}  // namespace

// ---- input pin -----------------------------------------------------------------

C_tee_in_pin::C_tee_in_pin(C_tee* tee, HRESULT* phr)
    : CBaseInputPin(TEE_INPUT_OBJECT_NAME, tee, &tee->lock_, phr, TEE_INPUT_PIN_NAME),
      tee_(tee),
      preview_time_(timeGetTime()) {}

// A type is good for the input only if the peer of each connected output takes it too, since they
// all get the same samples. A nested call answers S_OK and leaves the verdict to the outer call,
// which would otherwise recurse.
HRESULT C_tee_in_pin::CheckMediaType(const CMediaType* pmt) {
  if (checking_) return S_OK;
  C_reentry_guard guard(checking_);
  for (C_tee_out_pin* pin : tee_->outputs_) {
    IPin* peer = pin->GetConnected();
    if (peer != nullptr && peer->QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT C_tee_in_pin::SetMediaType(const CMediaType* pmt) {
  CAutoLock lock(&tee_->lock_);
  return CBaseInputPin::SetMediaType(pmt);
}

// A new input type is carried downstream by reconnecting the outputs that still hold another one.
// A failed reconnection does not undo the input's own connection.
HRESULT C_tee_in_pin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  for (C_tee_out_pin* pin : tee_->outputs_) {
    if (pin->IsConnected() && !(pin->CurrentMediaType() == m_mt)) (void)tee_->ReconnectPin(pin, &m_mt);
  }
  return S_OK;
}

HRESULT C_tee_in_pin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (pAllocator == nullptr) return E_FAIL;
  {
    CAutoLock lock(&tee_->lock_);
    // The new reference is taken before the old one is given up, so being told of the same
    // allocator twice cannot free it in between.
    pAllocator->AddRef();
    if (tee_->allocator_ != nullptr) tee_->allocator_->Release();
    tee_->allocator_ = pAllocator;
  }
  return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

// Gives up the shared allocator; until the input is told of another, DecideAllocator on the
// outputs fails with VFW_E_NO_ALLOCATOR.
HRESULT C_tee_in_pin::BreakConnect() {
  {
    CAutoLock lock(&tee_->lock_);
    if (tee_->allocator_ != nullptr) {
      tee_->allocator_->Release();
      tee_->allocator_ = nullptr;
    }
  }
  return CBaseInputPin::BreakConnect();
}

HRESULT C_tee_in_pin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&tee_->lock_);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // The base class answers S_FALSE while flushing, so a test for failure alone would let such
  // samples through.
  if (hr != S_OK) return hr;
  // With two outputs the first one is the preview: it gets a sample only
  // once a second.  With one output nothing is throttled.
  int countdown = tee_->output_count_ - 1;
  for (C_tee_out_pin* pin : tee_->outputs_) {
    // Counts down for each pin, even one that is then skipped. With two pins c is 1 and then 0, so
    // the first is throttled; with one pin c is 0 at once.
    const int c = countdown--;
    if (c == 1) {
      const DWORD now = timeGetTime();
      // The unsigned difference survives the wrap of the millisecond clock: from 0xFFFFFFFB to 5
      // is 10. A skipped sample leaves preview_time_ alone, so the interval runs from the last one
      // let through.
      if (DWORD(now - preview_time_) < TEE_PREVIEW_INTERVAL_MS) continue;
      preview_time_ = now;
    }
    hr = pin->Deliver(pSample);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Run and Pause also call this with the lock already held, which works because a critical section
// may be entered again by its own thread.
HRESULT C_tee_in_pin::EndOfStream() {
  CAutoLock lock(&tee_->lock_);
  for (C_tee_out_pin* pin : tee_->outputs_) {
    const HRESULT hr = pin->DeliverEndOfStream();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT C_tee_in_pin::BeginFlush() {
  CAutoLock lock(&tee_->lock_);
  for (C_tee_out_pin* pin : tee_->outputs_) {
    const HRESULT hr = pin->DeliverBeginFlush();
    if (FAILED(hr)) return hr;
  }
  // From here until EndFlush the base class turns samples away, which ends Receive before it
  // reaches the outputs.
  return CBaseInputPin::BeginFlush();
}

HRESULT C_tee_in_pin::EndFlush() {
  CAutoLock lock(&tee_->lock_);
  for (C_tee_out_pin* pin : tee_->outputs_) {
    const HRESULT hr = pin->DeliverEndFlush();
    if (FAILED(hr)) return hr;
  }
  return CBaseInputPin::EndFlush();
}

HRESULT C_tee_in_pin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CAutoLock lock(&tee_->lock_);
  for (C_tee_out_pin* pin : tee_->outputs_) {
    const HRESULT hr = pin->DeliverNewSegment(tStart, tStop, dRate);
    if (FAILED(hr)) return hr;
  }
  return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

// ---- output pins ---------------------------------------------------------------

C_tee_out_pin::C_tee_out_pin(C_tee* tee, int number, HRESULT* phr)
    : CBaseOutputPin(TEE_OUTPUT_OBJECT_NAME, tee, &tee->lock_, phr, output_pin_name(number).c_str()), tee_(tee) {}

C_tee_out_pin::~C_tee_out_pin() {
  delete queue_;
  if (position_ != nullptr) position_->Release();
}

HRESULT C_tee_out_pin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    *ppv = nullptr;
    if (!holds_seek_) {
      // The atomic exchange lets a single pin claim seeking. A loser reads 0 and writes 0, so it
      // changes nothing; a failed creation below puts the 1 back for another try.
      if (tee_->can_seek_.exchange(0) != 1) return E_NOINTERFACE;
      IUnknown* pass = nullptr;
      HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, tee_->input_, &pass);
      if (FAILED(hr) || pass == nullptr) {
        tee_->can_seek_.store(1);
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
      }
      position_ = pass;
      holds_seek_ = true;
    }
    return position_->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// The pin's own count only tells pruning whether somebody still holds it. Lifetime belongs to the
// filter, so each reference is also counted there.
ULONG C_tee_out_pin::NonDelegatingAddRef() {
  const LONG count = ++own_refs_;
  tee_->AddRef();
  return ULONG(count);
}

ULONG C_tee_out_pin::NonDelegatingRelease() {
  // The last release may destroy the filter and this pin with it, so the pointer is copied first
  // and no member is touched after tee->Release().
  C_tee* const tee = tee_;
  const LONG count = --own_refs_;
  if (count <= 1) {
    // The pin's mark is set before the filter's: pruning clears the filter's mark first and then
    // looks at the pins, so it cannot use up the signal and miss this pin.
    prune_check_ = true;
    tee->prune_pending_ = true;
  }
  tee->Release();
  return ULONG(count < 0 ? 0 : count);
}

void C_tee_out_pin::drop_seeking() {
  if (!holds_seek_) return;
  if (position_ != nullptr) {
    position_->Release();
    position_ = nullptr;
  }
  holds_seek_ = false;
  // Nobody else takes seeking over: the graph found its seeking pin already.
  tee_->can_seek_.store(0);
}

// The type must suit the upstream pin and the peers of the other outputs. This pin is left out of
// the loop because its own connection is the one being negotiated.
HRESULT C_tee_out_pin::CheckMediaType(const CMediaType* pmt) {
  if (checking_) return S_OK;
  C_reentry_guard guard(checking_);
  IPin* upstream = tee_->input_->GetConnected();
  if (upstream == nullptr) return VFW_E_NOT_CONNECTED;
  // The type the input already carries needs no question upstream: asking
  // takes the upstream filter's lock under ours, the reverse of the order in
  // which upstream connects to our input.
  if (!(tee_->input_->CurrentMediaType() == *pmt) && upstream->QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  for (C_tee_out_pin* pin : tee_->outputs_) {
    if (pin == this) continue;
    IPin* peer = pin->GetConnected();
    if (peer != nullptr && peer->QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT C_tee_out_pin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  IPin* upstream = tee_->input_->GetConnected();
  if (upstream == nullptr) return VFW_E_NOT_CONNECTED;
  return upstream->EnumMediaTypes(ppEnum);
}

HRESULT C_tee_out_pin::SetMediaType(const CMediaType* pmt) {
  if (!tee_->input_->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::SetMediaType(pmt);
}

HRESULT C_tee_out_pin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (pPin == nullptr || ppAlloc == nullptr) return E_POINTER;
  *ppAlloc = nullptr;
  IMemAllocator* shared = tee_->allocator_;
  if (shared == nullptr) return VFW_E_NO_ALLOCATOR;
  // Every output gets the input's very samples: downstream must not write.
  const HRESULT hr = pPin->NotifyAllocator(shared, TRUE);
  if (FAILED(hr)) return hr;
  // This reference goes to the caller through ppAlloc; the filter keeps its own in allocator_.
  shared->AddRef();
  *ppAlloc = shared;
  return S_OK;
}

// Nothing to choose: DecideAllocator hands out an allocator already settled on the input's side.
HRESULT C_tee_out_pin::DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) { return S_OK; }

HRESULT C_tee_out_pin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  // The output agreed on another type than the input carries, so the upstream connection is made
  // again with it; the input's CompleteConnect then brings the other outputs into line.
  if (!(m_mt == tee_->input_->CurrentMediaType())) {
    hr = tee_->ReconnectPin(tee_->input_->GetConnected(), &m_mt);
    if (FAILED(hr)) return hr;
  }
  CAutoLock lock(&tee_->lock_);
  tee_->prune_output_pins();
  tee_->add_output_pin();
  return S_OK;
}

HRESULT C_tee_out_pin::Active() {
  CAutoLock lock(&tee_->lock_);
  if (IsConnected() && queue_ == nullptr) {
    HRESULT hr = S_OK;
    // Automatic: a thread of its own only when the downstream pin can block.
    queue_ = new (std::nothrow) COutputQueue(GetConnected(), &hr, TRUE, FALSE, 1, FALSE, 10, THREAD_PRIORITY_NORMAL);
    if (queue_ == nullptr) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete queue_;
      queue_ = nullptr;
      return hr;
    }
  }
  return CBaseOutputPin::Active();
}

HRESULT C_tee_out_pin::Inactive() {
  CAutoLock lock(&tee_->lock_);
  delete queue_;
  queue_ = nullptr;
  return CBaseOutputPin::Inactive();
}

HRESULT C_tee_out_pin::Deliver(IMediaSample* pSample) {
  if (pSample == nullptr) return E_POINTER;
  // A pin without a queue counts as served, so that an unconnected output does not end the loop in
  // Receive.
  if (queue_ == nullptr) return S_OK;
  pSample->AddRef();  // the queue takes this reference over
  return queue_->Receive(pSample);
}

HRESULT C_tee_out_pin::DeliverEndOfStream() {
  if (queue_ != nullptr) queue_->EOS();
  return S_OK;
}

HRESULT C_tee_out_pin::DeliverBeginFlush() {
  if (queue_ != nullptr) queue_->BeginFlush();
  return S_OK;
}

HRESULT C_tee_out_pin::DeliverEndFlush() {
  if (queue_ != nullptr) queue_->EndFlush();
  return S_OK;
}

HRESULT C_tee_out_pin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (queue_ != nullptr) queue_->NewSegment(tStart, tStop, dRate);
  return S_OK;
}

HRESULT C_tee_out_pin::Notify(IBaseFilter*, Quality q) {
  // One voice upstream: the first output speaks for all of them.
  if (!tee_->is_first_output(this)) return S_OK;
  return tee_->input_->PassNotify(q);
}

// ---- filter ----------------------------------------------------------------------

C_tee::C_tee(HRESULT* phr) : CBaseFilter(TEE_FILTER_NAME, nullptr, &lock_, CLSID_tee, phr) {
  input_ = new (std::nothrow) C_tee_in_pin(this, phr);
  if (input_ == nullptr) {
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return;
  }
  CAutoLock lock(&lock_);
  add_output_pin();
  // add_output_pin reports nothing, so a count still at zero is the sign that it failed.
  if (output_count_ == 0 && phr != nullptr) *phr = E_OUTOFMEMORY;
}

C_tee::~C_tee() {
  // Outputs go before the input because a seeking helper held by one of them was created on the
  // input pin.
  for (C_tee_out_pin* pin : outputs_) delete pin;
  outputs_.clear();
  delete input_;
  if (allocator_ != nullptr) allocator_->Release();
}

int C_tee::GetPinCount() {
  CAutoLock lock(&lock_);
  prune_output_pins();
  return output_count_ + 1;
}

CBasePin* C_tee::GetPin(int n) {
  CAutoLock lock(&lock_);
  // Pins are only pruned when the enumeration starts over (n == 0), so
  // that positions do not shift under a caller walking them.
  if (n == 0) prune_output_pins();
  if (n < 0) return nullptr;
  if (n == 0) return input_;
  // Position 0 is the input, so n = 1 gives the first output; a position past the end gives null.
  for (C_tee_out_pin* pin : outputs_)
    if (--n == 0) return pin;
  return nullptr;
}

HRESULT C_tee::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&lock_);
  prune_output_pins();
  const HRESULT hr = CBaseFilter::Run(tStart);
  // Nothing will ever arrive: downstream must not wait for it.
  if (!input_->IsConnected()) (void)input_->EndOfStream();
  return hr;
}

HRESULT C_tee::Pause() {
  CAutoLock lock(&lock_);
  prune_output_pins();
  // The base call activates the pins and so makes their queues; an end of stream sent earlier
  // would find no queue and be lost.
  const HRESULT hr = CBaseFilter::Pause();
  if (!input_->IsConnected()) (void)input_->EndOfStream();
  return hr;
}

HRESULT C_tee::Stop() { return CBaseFilter::Stop(); }

// Backdates the last preview by a whole interval, so the next sample passes the test in Receive at
// once.
void C_tee::refresh_preview() { input_->preview_time_ = timeGetTime() - TEE_PREVIEW_INTERVAL_MS; }

// Callers hold lock_. The mark is cleared before the walk, so a release during it asks for another
// pass.
void C_tee::prune_output_pins() {
  if (!prune_pending_.exchange(false)) return;
  for (bool again = true; again;) {
    again = false;
    for (C_tee_out_pin* pin : outputs_) {
      // Each pin is judged as of its own release, in list order.
      if (!pin->prune_check_.exchange(false)) continue;
      const LONG refs = pin->own_refs_.load();
      if (pin->IsConnected() || refs > 1) continue;
      // One free pin is enough for the next connection.
      if (refs <= 0 || free_output_count() >= 2) {
        remove_output_pin(pin);
        // Removal invalidates the list iterator, so the walk starts over. It ends because each
        // judged pin has lost its mark.
        again = true;
        break;
      }
    }
  }
}

int C_tee::free_output_count() const {
  int free = 0;
  for (const C_tee_out_pin* pin : outputs_)
    if (!pin->IsConnected()) ++free;
  return free;
}

void C_tee::add_output_pin() {
  if (free_output_count() == 1 || output_count_ >= TEE_MAX_OUTPUT_PINS) return;
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) C_tee_out_pin(this, next_number_ + 1, &hr);
  if (pin == nullptr) return;
  if (FAILED(hr)) {
    delete pin;
    return;
  }
  // The number rises only on success and is not lowered on removal, so a later pin gets a fresh
  // name instead of a removed pin's.
  ++next_number_;
  outputs_.push_back(pin);
  ++output_count_;
  IncrementPinVersion();
}

void C_tee::remove_output_pin(C_tee_out_pin* pin) {
  pin->drop_seeking();
  outputs_.remove(pin);
  delete pin;
  --output_count_;
  // The new version tells existing pin enumerators that their view is out of date.
  IncrementPinVersion();
}

bool C_tee::is_first_output(const C_tee_out_pin* pin) const { return !outputs_.empty() && outputs_.front() == pin; }

C_tee* create_tee() {
  HRESULT hr = S_OK;
  auto* tee = new (std::nothrow) C_tee(&hr);
  if (tee == nullptr) return nullptr;
  // The constructor can report failure only through hr; the object exists all the same and has to
  // be deleted here.
  if (FAILED(hr)) {
    delete tee;
    return nullptr;
  }
  return tee;
}
