/*
 * Provides a reference clock in 100-nanosecond units that does not run backwards, and signals
 * events when it reaches requested times. The advise methods check their arguments and enter a due
 * time in a map; one thread, started with the first advise, signals what is due and sleeps until
 * the next entry. advise_mutex_ guards the map and stopping_, time_mutex_ the last time given out.
 * Once stop_advise_thread has run, new advises are refused.
 */
#include "platform/dshow/system_clock.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/dshow/sync.h"

C_reference_clock::C_reference_clock(LPCTSTR name, LPUNKNOWN owner) : CUnknown(name, owner) {}

C_reference_clock::~C_reference_clock() { stop_advise_thread(); }

void C_reference_clock::stop_advise_thread() {
  {
    std::lock_guard lock(advise_mutex_);
    stopping_ = true;
    advises_.clear();
  }
  advise_changed_.notify_all();
  // Joined without the lock, because the thread must take advise_mutex_ again to see stopping_ and
  // return.
  if (advise_thread_.joinable()) advise_thread_.join();
}

HRESULT C_reference_clock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME C_reference_clock::source_time() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

HRESULT C_reference_clock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  const REFERENCE_TIME now = source_time();
  // The source was read outside the lock, so calls can get here out of order: if 1005 is stored
  // first, a call that read 1000 returns 1005 with S_FALSE.
  std::lock_guard lock(time_mutex_);
  HRESULT hr = S_OK;
  if (now > last_time_)
    last_time_ = now;
  else
    hr = S_FALSE;
  *pTime = last_time_;
  return hr;
}

HRESULT C_reference_clock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                      DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hEvent) return E_INVALIDARG;
  // The sum must not wrap: a negative or overflowing due time would mean "never" or "at once" by accident.
  if (baseTime < 0 || streamTime < 0 || baseTime > INT64_MAX - streamTime) return E_INVALIDARG;
  const REFERENCE_TIME due = baseTime + streamTime;
  if (due <= 0) return E_INVALIDARG;
  return add_advise(due, 0, hEvent, pdwAdviseCookie);
}

HRESULT C_reference_clock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                          DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  // The period must be positive because 0 marks a one-shot advise in the map.
  if (!hSemaphore || startTime <= 0 || periodTime <= 0) return E_INVALIDARG;
  return add_advise(startTime, periodTime, hSemaphore, pdwAdviseCookie);
}

HRESULT C_reference_clock::add_advise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR event, DWORD_PTR* cookie) {
  {
    std::lock_guard lock(advise_mutex_);
    if (stopping_) return E_UNEXPECTED;
    *cookie = next_cookie_++;
    advises_[*cookie] = advise{due, period, event};
    if (!advise_thread_.joinable()) advise_thread_ = std::thread([this] { advise_thread_body(); });
  }
  advise_changed_.notify_all();
  return S_OK;
}

HRESULT C_reference_clock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard lock(advise_mutex_);
  // Holding the lock while erasing means the advise thread is not inside
  // Set for this entry once Unadvise returns: it sets events under the lock.
  return advises_.erase(dwAdviseCookie) ? S_OK : S_FALSE;
}

void C_reference_clock::advise_thread_body() {
  std::unique_lock lock(advise_mutex_);
  while (!stopping_) {
    if (advises_.empty()) {
      advise_changed_.wait(lock);
      continue;
    }
    // GetTime takes time_mutex_; unlocking first avoids holding both. Entries added or erased
    // meanwhile are accounted for in the walk below.
    lock.unlock();
    REFERENCE_TIME now = 0;
    GetTime(&now);
    lock.lock();
    if (stopping_) break;

    REFERENCE_TIME next_due = INT64_MAX;
    std::vector<DWORD_PTR> finished;
    for (auto& [cookie, a] : advises_) {
      // For due 100, period 50 and now 230 the event is set once and due grows by (130 / 50 + 1) *
      // 50 = 150 to 250, the first period end after now.
      if (a.due <= now) {
        CAMEvent::from_handle(a.event)->Set();
        if (a.period == 0) {
          finished.push_back(cookie);
          continue;
        }
        // A period missed while the thread was late is signalled once, not once per missed period.
        a.due += ((now - a.due) / a.period + 1) * a.period;
      }
      next_due = std::min(next_due, a.due);
    }
    // Erased after the walk, since erasing inside the range-for would invalidate its iterator.
    for (DWORD_PTR cookie : finished) advises_.erase(cookie);
    if (next_due == INT64_MAX) continue;

    REFERENCE_TIME wait_units = next_due - now;
    if (!source_follows_system_clock()) wait_units = std::min<REFERENCE_TIME>(wait_units, 10 * MILLISECONDS);
    // Dividing by 10 turns the units into microseconds, and the 1 makes up for the truncation: 25
    // units wait 3 microseconds, not 2, which would wake too early.
    advise_changed_.wait_for(lock, std::chrono::microseconds(wait_units / 10 + 1));
  }
}

C_system_clock::C_system_clock(LPUNKNOWN owner) : C_reference_clock(NAME("System reference clock"), owner) {}

HRESULT C_system_clock::create(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* clock = new C_system_clock();
  // This temporary reference holds the clock through the query; releasing it leaves the caller's
  // reference, or destroys the clock when the interface is refused.
  clock->NonDelegatingAddRef();
  const HRESULT hr = clock->NonDelegatingQueryInterface(riid, ppv);
  clock->NonDelegatingRelease();
  return hr;
}
