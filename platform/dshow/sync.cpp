/*
 * Implements a waitable event and the handshake between a client and its worker thread. CallWorker
 * posts a request and sleeps until the worker calls Reply. The request stays pending until then,
 * so GetRequest and CheckRequest can return the same one repeatedly. Both directions wait on the
 * same cv_.
 */
#include "platform/dshow/sync.h"

#include <chrono>

void CAMEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void CAMEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

BOOL CAMEvent::Wait(DWORD timeout) {
  std::unique_lock lock(mutex_);
  if (timeout == 0xFFFFFFFF)
    cv_.wait(lock, [&] { return set_; });
  else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return set_; }))
    return FALSE;
  // Consumed under the lock, so that one Set lets a single waiter through.
  if (!manual_) set_ = false;
  return TRUE;
}

CAMThread::CAMThread() = default;

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (thread_.joinable()) return FALSE;
  {
    std::lock_guard l(mutex_);
    request_pending_ = reply_pending_ = false;
  }
  thread_ = std::thread([this] { ThreadProc(); });
  return TRUE;
}

DWORD CAMThread::CallWorker(DWORD request) {
  CAutoLock lock(&m_AccessLock);
  if (!thread_.joinable()) return static_cast<DWORD>(E_FAIL);
  std::unique_lock l(mutex_);
  request_ = request;
  request_pending_ = true;
  reply_pending_ = false;
  cv_.notify_all();
  // A worker that ends without calling Reply leaves this wait hanging, so each request must be
  // answered.
  cv_.wait(l, [&] { return reply_pending_; });
  reply_pending_ = false;
  return reply_;
}

void CAMThread::Close() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Stays TRUE after ThreadProc has returned, until Close joins the thread; Create refuses to start
// another before that.
BOOL CAMThread::ThreadExists() const { return thread_.joinable() ? TRUE : FALSE; }

DWORD CAMThread::GetRequest() {
  std::unique_lock l(mutex_);
  cv_.wait(l, [&] { return request_pending_; });
  return request_;
}

BOOL CAMThread::CheckRequest(DWORD* request) {
  std::lock_guard l(mutex_);
  if (!request_pending_) return FALSE;
  if (request) *request = request_;
  return TRUE;
}

void CAMThread::Reply(DWORD result) {
  std::lock_guard l(mutex_);
  request_pending_ = false;
  reply_ = result;
  reply_pending_ = true;
  cv_.notify_all();
}
