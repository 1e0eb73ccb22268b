/*
 * Answers the graph's seeking calls by passing them to the filters that seeking_chains() finds and
 * merging their replies, so that the graph looks like one seekable stream. The graph's own
 * positions stay in media time; time_format_ decides which unit callers see, and values are
 * converted on the way in and out. Position changes, whether given as integers or in seconds, end
 * in set_positions_media_time, which pauses a running graph, seeks the chains, updates the
 * bookkeeping and runs the graph again. The public methods that touch graph state take lock_,
 * while stop_position, current_position, seek_chains and set_positions_media_time take none and
 * rely on the caller holding it.
 */
#include "platform/dshow/filter_graph.h"

#include <algorithm>

// ---- Seeking -------------------------------------------------------------------------------------

bool C_filter_graph::stop_position(REFERENCE_TIME* stop) {
  // A non-negative stop_ wins without asking the chains; a negative one means that the stop is
  // derived from them.
  if (stop_ >= 0) {
    *stop = stop_;
    return true;
  }
  bool found = false;
  REFERENCE_TIME best = 0;
  for (auto& chain : seeking_chains()) {
    LONGLONG value = 0;
    // A chain that counts in another unit is skipped, because its number can't be compared with
    // media times.
    if (chain.seeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME) != S_OK) continue;
    // The duration stands in for a chain that reports no stop position.
    if (chain.seeking->GetStopPosition(&value) != S_OK && chain.seeking->GetDuration(&value) != S_OK) continue;
    // The latest end wins: chains ending at 50,000,000 and 80,000,000 give 80,000,000, so the
    // longest stream sets the limit.
    best = found ? std::max(best, value) : value;
    found = true;
  }
  *stop = best;
  // When no chain answered, *stop is 0 and the false result is what tells callers not to use it as
  // a limit.
  return found;
}

// While running with a clock, the position is segment_start_ plus the clock time since
// stream_start_; otherwise it is held_position_. With a segment start of 20,000,000 and 5,000,000
// units elapsed it is 25,000,000.
REFERENCE_TIME C_filter_graph::current_position() {
  REFERENCE_TIME position = held_position_;
  bool completed;
  {
    // complete_sent_ belongs to event_mutex_, which is held just long enough to copy the flag and
    // not while chains are called.
    std::lock_guard lock(event_mutex_);
    completed = complete_sent_;
  }
  if (state_ == State_Running) {
    REFERENCE_TIME now = 0;
    // A fresh run puts stream_start_ slightly in the future, so the difference can be negative at
    // first; the floor of 0 keeps the position from falling below the segment start.
    if (clock_ && SUCCEEDED(clock_->GetTime(&now)))
      position = segment_start_ + std::max<REFERENCE_TIME>(0, now - stream_start_);
  }
  REFERENCE_TIME stop = 0;
  if (stop_position(&stop)) {
    // After completion the clock goes on, so the end is reported instead of the clock time. A
    // stopped graph keeps its held position.
    if (completed && state_ != State_Stopped) position = stop;
    position = std::min(position, stop);
  }
  return position;
}

// Every chain is tried even after a failure, and the first real failure is what the caller gets.
// E_NOTIMPL comes back only if no chain took the call: replies of E_NOTIMPL, S_OK and E_FAIL give
// E_FAIL.
HRESULT C_filter_graph::seek_chains(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  HRESULT result = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    // Each chain gets fresh copies, since SetPositions may write through its pointers and one
    // chain's answer must not become the next one's request.
    LONGLONG c = current ? *current : 0, s = stop ? *stop : 0;
    HRESULT hr = chain.seeking->SetPositions(current ? &c : nullptr, current_flags, stop ? &s : nullptr, stop_flags);
    if (hr == E_NOTIMPL) continue;
    if (FAILED(hr)) {
      if (SUCCEEDED(result) || result == E_NOTIMPL) result = hr;
      continue;
    }
    if (result == E_NOTIMPL) result = S_OK;
  }
  return result;
}

// Both requests are first turned into absolute media times, then applied together. The old
// positions have to be read before the chains are touched, because relative requests build on
// them.
HRESULT C_filter_graph::set_positions_media_time(REFERENCE_TIME* current, DWORD current_flags, REFERENCE_TIME* stop,
                                                 DWORD stop_flags) {
  const DWORD current_mode = current_flags & AM_SEEKING_PositioningBitsMask;
  const DWORD stop_mode = stop_flags & AM_SEEKING_PositioningBitsMask;
  // A pointer may be null only where its positioning bits ask for no change.
  if ((current_mode != AM_SEEKING_NoPositioning && !current) || (stop_mode != AM_SEEKING_NoPositioning && !stop))
    return E_POINTER;

  REFERENCE_TIME old_stop = 0;
  const bool stop_known = stop_position(&old_stop);
  REFERENCE_TIME new_current = 0, new_stop = 0;
  switch (current_mode) {
    case AM_SEEKING_AbsolutePositioning:
      new_current = *current;
      break;
    // For the current position, relative and incremental mean the same: an offset from where the
    // graph is now.
    case AM_SEEKING_RelativePositioning:
      new_current = current_position() + *current;
      break;
    case AM_SEEKING_IncrementalPositioning:
      new_current = current_position() + *current;
      break;
    default:
      break;
  }
  switch (stop_mode) {
    case AM_SEEKING_AbsolutePositioning:
      new_stop = *stop;
      break;
    // A relative stop is an offset from the old stop, an incremental one from the current
    // position. At 30,000,000 with an old stop of 100,000,000, an offset of 20,000,000 gives
    // 120,000,000 or 50,000,000.
    case AM_SEEKING_RelativePositioning:
      new_stop = (stop_known ? old_stop : 0) + *stop;
      break;
    case AM_SEEKING_IncrementalPositioning:
      new_stop = (current_mode != AM_SEEKING_NoPositioning ? new_current : current_position()) + *stop;
      break;
    default:
      break;
  }
  // Seeking back 5 seconds from second 3 lands at 0, not before the start.
  if (current_mode != AM_SEEKING_NoPositioning && new_current < 0) new_current = 0;

  const bool moves = current_mode != AM_SEEKING_NoPositioning;
  const bool was_running = state_ == State_Running;
  // A running graph is paused for a move, as run_graph must later compute a new stream_start_ for
  // the new segment. A change of the stop alone leaves it running.
  if (moves && was_running) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  // The chains get absolute positions, also for relative requests: each
  // chain's own position may differ from the graph's.
  REFERENCE_TIME c = new_current, s = new_stop;
  HRESULT hr =
      seek_chains(moves ? &c : nullptr, moves ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning,
                  stop_mode != AM_SEEKING_NoPositioning ? &s : nullptr,
                  stop_mode != AM_SEEKING_NoPositioning ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning);
  // The stored positions change only after the chains accepted the seek; a refused one leaves
  // stop_ and segment_start_ as they were.
  if (SUCCEEDED(hr)) {
    if (stop_mode != AM_SEEKING_NoPositioning) stop_ = new_stop;
    if (moves) {
      // Equal values mean that nothing of the new segment has played yet, which run_graph takes as
      // a fresh run.
      segment_start_ = held_position_ = new_current;
      // The chains have just been given this position, so pause_graph need not seek them to an
      // earlier one.
      resume_seek_ = false;
      // The renderers will reach the end again, so earlier completions and a queued EC_COMPLETE no
      // longer count.
      restart_completion(true);
    }
  }
  // The graph runs again even if the seek failed, so a refused seek doesn't leave playback paused.
  // The seek's error takes precedence over one from the restart.
  if (moves && was_running) {
    HRESULT run_hr = run_graph(false, 0);
    if (FAILED(run_hr) && SUCCEEDED(hr)) hr = run_hr;
  }
  if (SUCCEEDED(hr)) {
    // The values returned are the graph's own, after clamping, and not those a single chain
    // reports.
    if ((current_flags & AM_SEEKING_ReturnTime) && current) *current = moves ? new_current : current_position();
    if ((stop_flags & AM_SEEKING_ReturnTime) && stop) stop_position(stop);
  }
  return hr;
}

HRESULT C_filter_graph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  CAutoLock lock(&lock_);
  if (time_format_ == TIME_FORMAT_MEDIA_TIME)
    return set_positions_media_time(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
  // In frames: every value is converted to media time by a chain that counts frames.
  auto convert = [&](LONGLONG* value, REFERENCE_TIME* out) {
    // The first chain that can convert decides the result; if none can, the request is refused
    // before anything has moved.
    for (auto& chain : seeking_chains())
      if (chain.seeking->ConvertTimeFormat(out, &TIME_FORMAT_MEDIA_TIME, *value, &TIME_FORMAT_FRAME) == S_OK)
        return true;
    return false;
  };
  REFERENCE_TIME current = 0, stop = 0;
  // A value without positioning bits is neither read nor converted, so its pointer may be null.
  const bool with_current = (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  const bool with_stop = (dwStopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  if ((with_current && (!pCurrent || !convert(pCurrent, &current))) ||
      (with_stop && (!pStop || !convert(pStop, &stop))))
    return with_current && !pCurrent ? E_POINTER : VFW_E_NO_TIME_FORMAT;
  return set_positions_media_time(with_current ? &current : nullptr, dwCurrentFlags & ~AM_SEEKING_ReturnTime,
                                  with_stop ? &stop : nullptr, dwStopFlags & ~AM_SEEKING_ReturnTime);
}

// The graph can do only what every answering chain can, so the masks are ANDed: 0x7 and 0x5 give
// 0x5.
HRESULT C_filter_graph::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  CAutoLock lock(&lock_);
  bool any = false;
  DWORD all = 0;
  for (auto& chain : seeking_chains()) {
    DWORD caps = 0;
    if (chain.seeking->GetCapabilities(&caps) != S_OK) continue;
    // The first mask is taken whole, because ANDing it with the initial 0 would always leave 0.
    all = any ? (all & caps) : caps;
    any = true;
  }
  *pCapabilities = all;
  return any ? S_OK : E_NOTIMPL;
}

// Returns S_OK when all wanted bits are present, S_FALSE for some and E_FAIL for none. Wanting 0x3
// while having 0x1 writes back 0x1 with S_FALSE.
HRESULT C_filter_graph::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  // The request is saved first, as the same variable receives the answer.
  const DWORD wanted = *pCapabilities;
  *pCapabilities = wanted & have;
  if (*pCapabilities == wanted) return S_OK;
  return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT C_filter_graph::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  // Media time needs no chain, because the graph keeps its positions in it; this holds for an
  // empty graph too.
  if (*pFormat == TIME_FORMAT_MEDIA_TIME) return S_OK;
  CAutoLock lock(&lock_);
  for (auto& chain : seeking_chains())
    if (chain.seeking->IsFormatSupported(pFormat) == S_OK) return S_OK;
  return S_FALSE;
}

HRESULT C_filter_graph::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT C_filter_graph::GetTimeFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  *pFormat = time_format_;
  return S_OK;
}

HRESULT C_filter_graph::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  return *pFormat == time_format_ ? S_OK : S_FALSE;
}

HRESULT C_filter_graph::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  CAutoLock lock(&lock_);
  auto chains = seeking_chains();
  // The chains' results are not checked here, so going back to media time succeeds whatever they
  // reply.
  if (*pFormat == TIME_FORMAT_MEDIA_TIME) {
    // Every chain goes back to media time (the graph's own positions are media time).
    for (auto& chain : chains) chain.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
    time_format_ = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  if (*pFormat != TIME_FORMAT_FRAME) return E_INVALIDARG;
  bool any = false;
  HRESULT failure = VFW_E_NO_TIME_FORMAT;
  for (auto& chain : chains) {
    // A chain that can't count frames keeps its old unit; GetDuration later passes over it by
    // checking the unit in use.
    if (chain.seeking->IsFormatSupported(pFormat) != S_OK) continue;
    HRESULT hr = chain.seeking->SetTimeFormat(pFormat);
    if (SUCCEEDED(hr))
      any = true;
    else if (hr != E_NOTIMPL)
      failure = hr;
  }
  // One willing chain is enough. If there is none, time_format_ stays unchanged and the last
  // failure other than E_NOTIMPL is returned.
  if (!any) return failure;
  time_format_ = *pFormat;
  return S_OK;
}

// Reports the longest duration among the chains, so 250 and 300 frames give 300. A failing chain
// matters only when no other chain answers.
HRESULT C_filter_graph::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  *pDuration = 0;
  CAutoLock lock(&lock_);
  bool any = false;
  HRESULT failure = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    // Only chains already using the graph's unit are compared, so frames and media time never mix.
    if (chain.seeking->IsUsingTimeFormat(&time_format_) != S_OK) continue;
    LONGLONG d = 0;
    HRESULT hr = chain.seeking->GetDuration(&d);
    if (FAILED(hr)) {
      if (hr != E_NOTIMPL) failure = hr;
      continue;
    }
    *pDuration = any ? std::max(*pDuration, d) : d;
    any = true;
  }
  return any ? S_OK : failure;
}

HRESULT C_filter_graph::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(&lock_);
  REFERENCE_TIME stop = 0;
  if (!stop_position(&stop)) return E_NOTIMPL;
  if (time_format_ == TIME_FORMAT_MEDIA_TIME) {
    *pStop = stop;
    return S_OK;
  }
  // ConvertTimeFormat takes lock_ again on this thread, so lock_ has to stay a recursive lock.
  return ConvertTimeFormat(pStop, &time_format_, stop, &TIME_FORMAT_MEDIA_TIME);
}

HRESULT C_filter_graph::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  CAutoLock lock(&lock_);
  const REFERENCE_TIME position = current_position();
  if (time_format_ == TIME_FORMAT_MEDIA_TIME) {
    *pCurrent = position;
    return S_OK;
  }
  return ConvertTimeFormat(pCurrent, &time_format_, position, &TIME_FORMAT_MEDIA_TIME);
}

// A null format stands for the one in use. Equal formats are copied through without any chain;
// otherwise the first chain able to convert answers.
HRESULT C_filter_graph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  CAutoLock lock(&lock_);
  const GUID target = pTargetFormat ? *pTargetFormat : time_format_;
  const GUID source = pSourceFormat ? *pSourceFormat : time_format_;
  if (target == source) {
    *pTarget = Source;
    return S_OK;
  }
  for (auto& chain : seeking_chains())
    if (chain.seeking->ConvertTimeFormat(pTarget, &target, Source, &source) == S_OK) return S_OK;
  return E_NOTIMPL;
}

// Either pointer may be null to skip that value; the stop is not read once reading the current
// position has failed.
HRESULT C_filter_graph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  HRESULT hr = S_OK;
  if (pCurrent) hr = GetCurrentPosition(pCurrent);
  if (SUCCEEDED(hr) && pStop) hr = GetStopPosition(pStop);
  return hr;
}

// The whole stream counts as available, from 0 to the duration in the current time format.
HRESULT C_filter_graph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) return GetDuration(pLatest);
  return S_OK;
}

HRESULT C_filter_graph::SetRate(double dRate) {
  // Zero and negative rates are refused, so there is no reverse playback through this call.
  if (dRate <= 0) return E_INVALIDARG;
  CAutoLock lock(&lock_);
  HRESULT result = E_NOTIMPL;
  for (auto& chain : seeking_chains()) {
    HRESULT hr = chain.seeking->SetRate(dRate);
    if (hr == E_NOTIMPL) continue;
    // Unlike in seek_chains, a real failure ends the loop at once; chains without rate support are
    // passed over.
    if (FAILED(hr)) return hr;
    result = S_OK;
  }
  return result;
}

HRESULT C_filter_graph::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = 1.0;
  CAutoLock lock(&lock_);
  // The first chain that answers speaks for all; without one the preset normal rate of 1.0 stands.
  for (auto& chain : seeking_chains())
    if (chain.seeking->GetRate(pdRate) == S_OK) return S_OK;
  return S_OK;
}

HRESULT C_filter_graph::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}

// ---- IMediaPosition ---------------------------------------------------------------------------------

namespace {
// UNITS is the number of 100 ns steps in a second, so 15,000,000 becomes 1.5.
REFTIME seconds(REFERENCE_TIME t) { return static_cast<double>(t) / UNITS; }
// The cast cuts towards zero, so half a unit is added away from zero to round: 2.6 units become 3
// and -2.6 become -3.
REFERENCE_TIME units(REFTIME s) { return static_cast<REFERENCE_TIME>(s * UNITS + (s < 0 ? -0.5 : 0.5)); }
}  // namespace

HRESULT C_filter_graph::get_Duration(REFTIME* plength) {
  if (!plength) return E_POINTER;
  CAutoLock lock(&lock_);
  const GUID format = time_format_;
  // GetDuration reads time_format_, so it is switched to media time for this one call and put back
  // afterwards. Holding lock_ throughout keeps the switch hidden from other threads.
  time_format_ = TIME_FORMAT_MEDIA_TIME;
  LONGLONG d = 0;
  HRESULT hr = GetDuration(&d);
  time_format_ = format;
  *plength = seconds(d);
  return hr;
}

HRESULT C_filter_graph::put_CurrentPosition(REFTIME llTime) {
  CAutoLock lock(&lock_);
  REFERENCE_TIME t = units(llTime);
  // A negative time ends up at 0 through the clamp in set_positions_media_time.
  return set_positions_media_time(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

HRESULT C_filter_graph::get_CurrentPosition(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  CAutoLock lock(&lock_);
  *pllTime = seconds(current_position());
  return S_OK;
}

HRESULT C_filter_graph::get_StopTime(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  CAutoLock lock(&lock_);
  REFERENCE_TIME stop = 0;
  if (!stop_position(&stop)) return E_NOTIMPL;
  *pllTime = seconds(stop);
  return S_OK;
}

HRESULT C_filter_graph::put_StopTime(REFTIME llTime) {
  CAutoLock lock(&lock_);
  REFERENCE_TIME t = units(llTime);
  // With no move requested, a running graph is neither paused nor restarted; only the stop
  // changes.
  return set_positions_media_time(nullptr, AM_SEEKING_NoPositioning, &t, AM_SEEKING_AbsolutePositioning);
}

HRESULT C_filter_graph::get_PrerollTime(REFTIME* pllTime) {
  if (!pllTime) return E_POINTER;
  *pllTime = 0;
  return S_OK;
}

HRESULT C_filter_graph::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
HRESULT C_filter_graph::put_Rate(double dRate) { return SetRate(dRate); }
HRESULT C_filter_graph::get_Rate(double* pdRate) { return GetRate(pdRate); }

HRESULT C_filter_graph::CanSeekForward(LONG* pCanSeekForward) {
  if (!pCanSeekForward) return E_POINTER;
  DWORD caps = 0;
  // The result can be ignored: if no chain answers, caps is 0 and the reply is OAFALSE.
  GetCapabilities(&caps);
  *pCanSeekForward = (caps & AM_SEEKING_CanSeekForwards) ? OATRUE : OAFALSE;
  return S_OK;
}

HRESULT C_filter_graph::CanSeekBackward(LONG* pCanSeekBackward) {
  if (!pCanSeekBackward) return E_POINTER;
  DWORD caps = 0;
  GetCapabilities(&caps);
  *pCanSeekBackward = (caps & AM_SEEKING_CanSeekBackwards) ? OATRUE : OAFALSE;
  return S_OK;
}
