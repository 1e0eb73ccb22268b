// Locks, events and the worker thread of the base classes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/hresult.h"
#include "platform/win/types.h"

// A recursive lock (Windows' critical section): the owning thread may lock it again.
class CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  void Lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Whether the calling thread holds the lock (for assertions).
  bool owned_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // BasicLockable, so std::unique_lock and condition_variable_any work with it.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by mutex_
};

inline BOOL CritCheckIn(const CCritSec* lock) { return lock->owned_by_this_thread() ? TRUE : FALSE; }
inline BOOL CritCheckOut(const CCritSec* lock) { return lock->owned_by_this_thread() ? FALSE : TRUE; }

// Holds a CCritSec for its scope.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* lock_;
};

// An event object: auto-reset (one Wait consumes a Set) unless made manual-reset.
class CAMEvent {
 public:
  explicit CAMEvent(BOOL manual_reset = FALSE) : manual_(manual_reset != FALSE) {}
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;

  void Set();
  void Reset();
  // TRUE when set within timeout milliseconds (INFINITE = 0xFFFFFFFF waits for ever).
  BOOL Wait(DWORD timeout = 0xFFFFFFFF);
  BOOL Check() { return Wait(0); }
  // The value to hand to IReferenceClock::AdviseTime as its HEVENT.
  DWORD_PTR handle() { return reinterpret_cast<DWORD_PTR>(this); }
  static CAMEvent* from_handle(DWORD_PTR h) { return reinterpret_cast<CAMEvent*>(h); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  const bool manual_;
};

// A worker thread that takes requests one at a time: the client calls
// CallWorker(request) and waits for the worker's Reply.  ThreadProc runs on
// the worker and normally loops on GetRequest / CheckRequest.
class CAMThread {
 public:
  CAMThread();
  virtual ~CAMThread();  // the thread must have ended (Close) before
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts the thread; FALSE when one already runs.
  BOOL Create();
  // Client side: hands the request to the worker and returns its Reply;
  // E_FAIL when no thread exists.
  DWORD CallWorker(DWORD request);
  // Waits for the thread to end (after it was asked to exit).
  void Close();
  BOOL ThreadExists() const;

  // Worker side: waits for the next request.
  DWORD GetRequest();
  // Worker side: TRUE and the request when one is waiting; never blocks.
  BOOL CheckRequest(DWORD* request);
  // Worker side: answers the current request.
  void Reply(DWORD result);

  // Must override: the thread's body; its return value ends the thread.
  virtual DWORD ThreadProc() = 0;

 protected:
  CCritSec m_AccessLock;  // serialises clients of CallWorker
  CCritSec m_WorkerLock;  // for the worker's own use

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool request_pending_ = false;
  bool reply_pending_ = false;
  DWORD request_ = 0;
  DWORD reply_ = 0;
};

inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
