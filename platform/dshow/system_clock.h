// The reference clocks: C_reference_clock does the advise bookkeeping of
// IReferenceClock over a time source; C_system_clock (CLSID_SystemClock) is
// the one over the computer's monotonic clock, which the filter graph uses
// when no filter offers a clock of its own.
//
// Threads.  GetTime, AdviseTime, AdvisePeriodic and Unadvise may be called
// from any thread.  One advise thread per clock, started by the first
// advise, sets the CAMEvents (HEVENT / HSEMAPHORE are CAMEvent addresses,
// platform/dshow/sync.h) when their time comes; it ends when the clock is
// destroyed.  A client must Unadvise before it destroys its event.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dshow/combase.h"
#include "platform/dshow/interfaces.h"

class C_reference_clock : public CUnknown, public IReferenceClock {
 public:
  C_reference_clock(LPCTSTR name, LPUNKNOWN owner);
  ~C_reference_clock() override;

  DECLARE_IUNKNOWN
  // Answers IReferenceClock.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // The time source (100-ns units), never earlier than a time returned
  // before; S_FALSE when the time has not moved since the last call.
  HRESULT GetTime(REFERENCE_TIME* pTime) override;
  // Sets the event once, at baseTime + streamTime (at once when that has
  // passed).  E_INVALIDARG for a null event or a time that is not positive.
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                     DWORD_PTR* pdwAdviseCookie) override;
  // Sets the event at startTime and then every periodTime until Unadvise.
  // E_INVALIDARG for a null event, a start that is not positive or a period
  // that is not positive.
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                         DWORD_PTR* pdwAdviseCookie) override;
  // S_OK, or S_FALSE for a cookie that is not (or no longer) set.
  HRESULT Unadvise(DWORD_PTR dwAdviseCookie) override;

  // Waits until every advise thread is idle and stops it (for the destructor
  // of a subclass whose source_time uses its own members).
  void stop_advise_thread();

 protected:
  // May override: the source of the clock's time, 100-ns units.  The
  // default is the monotonic clock of the computer.  Called with no lock held
  // by this class, from any thread.
  virtual REFERENCE_TIME source_time();
  // Whether source_time runs at the pace of the computer's clock; when it
  // does not, the advise thread re-reads it at least every 10 ms.
  virtual bool source_follows_system_clock() const { return true; }

 private:
  struct advise {
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0 for a one-shot advise
    DWORD_PTR event;
  };
  void advise_thread_body();
  HRESULT add_advise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR event, DWORD_PTR* cookie);

  std::mutex time_mutex_;
  REFERENCE_TIME last_time_ = 0;  // guarded by time_mutex_

  std::mutex advise_mutex_;
  std::condition_variable advise_changed_;
  std::map<DWORD_PTR, advise> advises_;  // by cookie; guarded by advise_mutex_
  DWORD_PTR next_cookie_ = 1;            // guarded by advise_mutex_
  bool stopping_ = false;                // guarded by advise_mutex_
  std::thread advise_thread_;
};

// The system reference clock.
class C_system_clock : public C_reference_clock {
 public:
  explicit C_system_clock(LPUNKNOWN owner = nullptr);
  // The class-table factory of CLSID_SystemClock.
  static HRESULT create(IUnknown* outer, REFIID riid, void** ppv);
};
