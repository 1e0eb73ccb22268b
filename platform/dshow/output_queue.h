// COutputQueue: delivers samples, end of stream, flushes and new segments
// to one input pin, either at once on the caller's thread or from a thread
// of its own (when the downstream pin can block, so a blocked renderer does
// not hold up the caller's other outputs).
//
// Samples handed to Receive/ReceiveMultiple: the queue takes over the
// caller's reference (AddRef before handing a sample you keep).
// Results: the first result other than S_OK from downstream is kept and
// returned from then on, and later samples are dropped, until EndFlush.
// Threads: any one streaming thread feeds the queue; BeginFlush/EndFlush
// may come from the graph thread.  The destructor ends the thread and drops
// what is still queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/dshow/interfaces.h"
#include "platform/dshow/sync.h"

inline constexpr LONG DEFAULTCACHE = 10;

class COutputQueue : public CCritSec {
 public:
  // pInputPin: the downstream pin (held).  bAuto: queue (own thread) when
  // pInputPin's ReceiveCanBlock answers S_OK, else deliver directly;
  // bQueue: used when bAuto is false (TRUE: own thread).  lBatchSize:
  // samples handed downstream per ReceiveMultiple; bBatchExact: wait for a
  // full batch (until end of stream, a flush or SendAnyway).  lListSize:
  // samples queued before Receive waits for the thread.  dwPriority: the
  // thread's priority (advisory here).
  COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
               BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
               bool bFlushingOpt = false);
  ~COutputQueue();

  // Drops what is queued, makes the queue drop samples until EndFlush, and
  // passes BeginFlush on.
  void BeginFlush();
  // Waits until the thread holds nothing, resets the kept result and passes EndFlush on.
  void EndFlush();
  // Queues (or sends) end of stream after the samples before it.
  void EOS();
  // Sends a partial batch now.
  void SendAnyway();
  void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  HRESULT Receive(IMediaSample* pSample);
  HRESULT ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed);

  // Drops what is queued and resets the kept result.
  void Reset();
  // Nothing queued and nothing being delivered.
  BOOL IsIdle();
  // Whether delivery goes through the queue's own thread.
  BOOL IsQueued() const { return m_bQueue; }

 private:
  enum class Kind { sample, end_of_stream, new_segment, send_anyway };
  struct Packet {
    Kind kind;
    IMediaSample* sample = nullptr;  // holds a reference
    REFERENCE_TIME start = 0, stop = 0;
    double rate = 1.0;
  };
  void thread_main();
  void drop_queued();  // with the lock held
  void deliver_batch(std::vector<IMediaSample*>& batch);

  IPin* m_pPin = nullptr;               // holds a reference
  IMemInputPin* m_pInputPin = nullptr;  // holds a reference
  BOOL m_bQueue = FALSE;
  LONG m_lBatchSize;
  BOOL m_bBatchExact;
  LONG m_lListSize;

  // Guarded by the CCritSec this class is.
  std::condition_variable_any m_cv;
  std::deque<Packet> m_list;
  bool m_bFlushing = false;
  bool m_bTerminate = false;
  bool m_bSendAnyway = false;
  int m_nBusy = 0;  // packets the thread has taken and not finished
  HRESULT m_hr = S_OK;
  std::vector<IMediaSample*> m_batch;  // the direct path's partial batch
  std::thread m_thread;
};
