/*
 * Passes samples and stream events to one downstream pin in the order they arrive. In queued mode
 * callers append packets to m_list and thread_main takes them off; in direct mode the caller's
 * thread delivers, with m_batch holding a partial batch. Both modes send samples through
 * deliver_batch, which keeps the first bad result in m_hr. The object is its own lock, guarding
 * the list, flags and result, and it is released around calls to the downstream pin so that a
 * flush can get in while a delivery blocks.
 */
#include "platform/dshow/output_queue.h"

#include <mutex>

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize, BOOL bBatchExact,
                           LONG lListSize, DWORD, bool)
    : m_pPin(pInputPin),
      m_lBatchSize(lBatchSize > 0 ? lBatchSize : 1),
      m_bBatchExact(bBatchExact),
      m_lListSize(lListSize > 0 ? lListSize : DEFAULTCACHE) {
  if (!pInputPin) {
    if (phr) *phr = E_POINTER;
    return;
  }
  m_pPin->AddRef();
  HRESULT hr = m_pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    if (phr) *phr = FAILED(hr) ? hr : E_NOINTERFACE;
    return;
  }
  if (bAuto) {
    // S_OK means the pin can block and S_FALSE that it cannot. If the question itself fails,
    // bQueue decides.
    HRESULT can_block = m_pInputPin->ReceiveCanBlock();
    m_bQueue = SUCCEEDED(can_block) ? (can_block == S_OK) : bQueue;
  } else {
    m_bQueue = bQueue;
  }
  // Started last, since the thread uses the pins and settings assigned above.
  if (m_bQueue) m_thread = std::thread([this] { thread_main(); });
}

COutputQueue::~COutputQueue() {
  {
    std::lock_guard lock(*this);
    m_bTerminate = true;
  }
  m_cv.notify_all();
  // Joined without the lock, which the thread needs in order to see m_bTerminate and leave.
  if (m_thread.joinable()) m_thread.join();
  {
    std::lock_guard lock(*this);
    drop_queued();
  }
  for (IMediaSample* s : m_batch) s->Release();
  m_batch.clear();
  if (m_pInputPin) m_pInputPin->Release();
  if (m_pPin) m_pPin->Release();
}

void COutputQueue::drop_queued() {
  for (Packet& p : m_list)
    if (p.sample) p.sample->Release();
  m_list.clear();
}

// Consumes the batch in every case: each reference is released and the vector emptied, whether the
// samples were sent or dropped because of an earlier result. Call it without the lock held.
void COutputQueue::deliver_batch(std::vector<IMediaSample*>& batch) {
  if (batch.empty()) return;
  HRESULT kept;
  {
    std::lock_guard lock(*this);
    kept = m_hr;
  }
  if (kept == S_OK) {
    LONG done = 0;
    HRESULT hr = m_pInputPin->ReceiveMultiple(batch.data(), static_cast<LONG>(batch.size()), &done);
    std::lock_guard lock(*this);
    // A result that arrives during a flush is ignored, as it may only reflect the flush; an
    // earlier failure is not overwritten.
    if (m_hr == S_OK && !m_bFlushing) m_hr = hr;
  }
  for (IMediaSample* s : batch) s->Release();
  batch.clear();
}

void COutputQueue::thread_main() {
  std::vector<IMediaSample*> batch;
  std::unique_lock lock(*this);
  for (;;) {
    m_cv.wait(lock, [&] { return m_bTerminate || !m_list.empty(); });
    if (m_bTerminate) break;
    Packet packet = m_list.front();
    m_list.pop_front();
    // Counted before the lock is released, so EndFlush cannot take an empty list for an idle
    // thread while this packet is still in hand.
    ++m_nBusy;
    m_cv.notify_all();  // room in the list for a waiting Receive
    lock.unlock();

    switch (packet.kind) {
      case Kind::sample:
        batch.push_back(packet.sample);
        if (static_cast<LONG>(batch.size()) >= m_lBatchSize || !m_bBatchExact) {
          // Without exact batches, send what is there once the list runs dry.
          bool more;
          {
            std::lock_guard l(*this);
            more = !m_list.empty() && m_list.front().kind == Kind::sample;
          }
          // With a batch size of 3 and inexact batches, two queued samples go out as one batch of
          // 2: the first waits because another sample follows, the second finds none. With exact
          // batches both would stay in the batch until a third sample or another kind of packet
          // arrives.
          if (static_cast<LONG>(batch.size()) >= m_lBatchSize || !more) deliver_batch(batch);
        }
        break;
      case Kind::send_anyway:
        deliver_batch(batch);
        break;
      case Kind::end_of_stream:
        // Samples still held in the batch came before this event and must reach the pin first.
        deliver_batch(batch);
        m_pPin->EndOfStream();
        break;
      case Kind::new_segment:
        deliver_batch(batch);
        m_pPin->NewSegment(packet.start, packet.stop, packet.rate);
        break;
    }

    lock.lock();
    --m_nBusy;
    if (m_bFlushing) {
      // Samples taken before the flush started are not delivered.
      lock.unlock();
      for (IMediaSample* s : batch) s->Release();
      batch.clear();
      lock.lock();
    }
    m_cv.notify_all();  // EndFlush and IsIdle wait for this
  }
  lock.unlock();
  for (IMediaSample* s : batch) s->Release();
}

HRESULT COutputQueue::Receive(IMediaSample* pSample) {
  LONG done = 0;
  return ReceiveMultiple(&pSample, 1, &done);
}

HRESULT COutputQueue::ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (nSamplesProcessed) *nSamplesProcessed = 0;
  if (!ppSamples) return E_POINTER;
  if (!m_bQueue) {
    HRESULT kept;
    {
      std::lock_guard lock(*this);
      // S_FALSE tells the caller that samples are refused during a flush, even though no failure
      // has been kept.
      kept = m_bFlushing ? S_FALSE : m_hr;
    }
    if (kept != S_OK) {
      for (LONG i = 0; i < nSamples; ++i) ppSamples[i]->Release();
      return kept;
    }
    std::vector<IMediaSample*> batch;
    {
      std::lock_guard lock(*this);
      for (LONG i = 0; i < nSamples; ++i) m_batch.push_back(ppSamples[i]);
      // The batch is moved out under the lock and delivered after it is released. An exact batch
      // that is still short stays in m_batch, and deliver_batch then gets an empty vector.
      if (static_cast<LONG>(m_batch.size()) >= m_lBatchSize || !m_bBatchExact) batch.swap(m_batch);
    }
    deliver_batch(batch);
    if (nSamplesProcessed) *nSamplesProcessed = nSamples;
    std::lock_guard lock(*this);
    return m_hr;
  }

  std::unique_lock lock(*this);
  for (LONG i = 0; i < nSamples; ++i) {
    if (m_hr != S_OK || m_bFlushing) {
      ppSamples[i]->Release();
      continue;
    }
    // A full list makes the caller wait: memory stays bounded and the
    // upstream allocator paces the stream.
    m_cv.wait(lock, [&] { return m_bTerminate || m_bFlushing || static_cast<LONG>(m_list.size()) < m_lListSize; });
    // The wait also ends for a flush or shutdown, so the state is checked again before queuing;
    // the reference already belongs to the queue and is released here.
    if (m_bTerminate || m_bFlushing) {
      ppSamples[i]->Release();
      continue;
    }
    m_list.push_back(Packet{Kind::sample, ppSamples[i]});
    // Counts samples queued, not delivered; dropped ones are left out.
    if (nSamplesProcessed) ++*nSamplesProcessed;
  }
  m_cv.notify_all();
  return m_hr;
}

void COutputQueue::EOS() {
  if (!m_bQueue) {
    std::vector<IMediaSample*> batch;
    {
      std::lock_guard lock(*this);
      batch.swap(m_batch);
    }
    deliver_batch(batch);
    m_pPin->EndOfStream();
    return;
  }
  {
    std::lock_guard lock(*this);
    // Events do not wait for room as samples do, so the list can grow past m_lListSize.
    m_list.push_back(Packet{Kind::end_of_stream});
  }
  m_cv.notify_all();
}

void COutputQueue::SendAnyway() {
  if (!m_bQueue) {
    std::vector<IMediaSample*> batch;
    {
      std::lock_guard lock(*this);
      batch.swap(m_batch);
    }
    deliver_batch(batch);
    return;
  }
  {
    std::lock_guard lock(*this);
    m_list.push_back(Packet{Kind::send_anyway});
  }
  m_cv.notify_all();
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_bQueue) {
    std::vector<IMediaSample*> batch;
    {
      std::lock_guard lock(*this);
      batch.swap(m_batch);
    }
    deliver_batch(batch);
    m_pPin->NewSegment(tStart, tStop, dRate);
    return;
  }
  {
    std::lock_guard lock(*this);
    m_list.push_back(Packet{Kind::new_segment, nullptr, tStart, tStop, dRate});
  }
  m_cv.notify_all();
}

void COutputQueue::BeginFlush() {
  {
    std::lock_guard lock(*this);
    // The flag is set under the same lock that empties the list, so a waiting Receive wakes to
    // drop its sample instead of queuing it.
    m_bFlushing = true;
    drop_queued();
  }
  m_cv.notify_all();
  // Downstream first stops blocking, so the thread's delivery in progress returns.
  m_pPin->BeginFlush();
}

void COutputQueue::EndFlush() {
  {
    std::unique_lock lock(*this);
    // m_bFlushing stays set during this wait, so the result of a delivery that is just ending
    // cannot become the kept result of the new stream.
    m_cv.wait(lock, [&] { return m_nBusy == 0 || m_bTerminate; });
    // Clears events queued during the flush, which EOS and NewSegment still accept.
    drop_queued();
    for (IMediaSample* s : m_batch) s->Release();
    m_batch.clear();
    m_hr = S_OK;
    m_bFlushing = false;
  }
  m_cv.notify_all();
  m_pPin->EndFlush();
}

// Nothing is passed downstream and the thread is not waited for, so a delivery in progress can
// still set m_hr afterwards.
void COutputQueue::Reset() {
  std::unique_lock lock(*this);
  drop_queued();
  m_hr = S_OK;
  m_cv.notify_all();
}

BOOL COutputQueue::IsIdle() {
  std::lock_guard lock(*this);
  // m_nBusy covers the time when a packet has left the list but its delivery has not finished.
  return m_list.empty() && m_nBusy == 0 && m_batch.empty();
}
