/*
 * Moves the filters between stopped, paused and running, chooses their clock and keeps the
 * bookkeeping that ties clock time to media time. segment_start_ is the media time where the
 * present segment began, stream_start_ the clock time that matches it, and held_position_ the
 * position kept while the graph is not running. A run from stopped always goes through
 * pause_graph, and filters are switched from the renderers upstream. The public methods take lock_
 * around the private helpers, except that state_of_filters locks only to copy the filter list and
 * then waits without it.
 */
#include "platform/dshow/filter_graph.h"

#include <algorithm>

#include "platform/dshow/filter_graph_internal.h"
#include "platform/dshow/system_clock.h"
#include "platform/win/time.h"

using namespace filter_graph_internal;

namespace {

// The delay between Run and the stream start of a fresh run, so that every
// filter is running before the first sample is due.
constexpr REFERENCE_TIME run_start_delay = 10 * MILLISECONDS;

}  // namespace

// ---- Graph order and renderers ----------------------------------------------------------

std::vector<com_ptr<IBaseFilter>> C_filter_graph::renderers_first() {
  // A filter is placed once every filter it feeds is placed.
  std::vector<com_ptr<IBaseFilter>> order;
  // Pairs each filter with the filters its output pins feed. For source, decoder and renderer in a
  // row, the renderer is placed first, then the decoder, then the source.
  std::vector<std::pair<com_ptr<IBaseFilter>, std::vector<IBaseFilter*>>> pending;
  for (const member& m : filters_) {
    std::vector<IBaseFilter*> downstream;
    for (auto& out : pins_of(m.filter, PINDIR_OUTPUT, false))
      if (com_ptr<IPin> peer = peer_of(out))
        if (com_ptr<IBaseFilter> f = owner_of(peer)) downstream.push_back(f.get());
    pending.emplace_back(m.filter, std::move(downstream));
  }
  auto placed = [&](IBaseFilter* f) {
    return std::any_of(order.begin(), order.end(), [&](const auto& o) { return o.get() == f; });
  };
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
      // A fed filter outside the graph will never be placed, so it must not hold others back. A
      // filter that feeds nothing is ready at once.
      return std::all_of(p.second.begin(), p.second.end(), [&](IBaseFilter* d) { return placed(d) || !contains(d); });
    });
    // Taking some entry in every round also guarantees that the loop ends.
    if (ready == pending.end()) ready = pending.begin();  // a cycle: break it anywhere
    order.push_back(ready->first);
    pending.erase(ready);
  }
  return order;
}

// Picks the renderers whose completion is waited for: restart_completion copies this list into
// complete_expected_.
std::vector<com_ptr<IBaseFilter>> C_filter_graph::counted_renderers() {
  std::vector<com_ptr<IBaseFilter>> out;
  for (const member& m : filters_) {
    if (!has_connected_rendered_input(m.filter)) continue;
    if (m.filter.as<IMediaSeeking>() || m.filter.as<IMediaPosition>()) out.push_back(m.filter);
  }
  return out;
}

// Each filter with a connected rendered input and IMediaSeeking stands for one chain. The list is
// built anew on each call, so it follows changes in the connections, and its order is that of
// filters_, which decides who answers first.
std::vector<C_filter_graph::seeking_chain> C_filter_graph::seeking_chains() {
  std::vector<seeking_chain> chains;
  for (const member& m : filters_) {
    if (!has_connected_rendered_input(m.filter)) continue;
    if (auto seeking = m.filter.as<IMediaSeeking>()) chains.push_back(seeking_chain{m.filter, seeking});
  }
  return chains;
}

// ---- Clock ------------------------------------------------------------------------------------

void C_filter_graph::set_clock(IReferenceClock* clock, IBaseFilter* provider) {
  com_ptr<IReferenceClock> keep(clock);  // the old clock may be the only holder of the new one's owner
  clock_ = keep;
  // The provider is null both for no clock and for a clock that no filter supplies.
  clock_provider_ = clock ? provider : nullptr;
  for (const member& m : filters_) m.filter->SetSyncSource(clock);
}

void C_filter_graph::choose_default_clock() {
  // A renderer's clock first (the audio renderer's follows the sound card),
  // then any filter's, then the system clock.
  for (int pass = 0; pass < 2; ++pass)
    for (const member& m : filters_) {
      // The first pass leaves out filters with output pins, so only the ends of the chains are
      // considered.
      if (pass == 0 && has_output_pins(m.filter)) continue;
      if (auto clock = m.filter.as<IReferenceClock>()) {
        // A clock already in use is not handed out again.
        if (clock_.get() != clock.get()) set_clock(clock, m.filter);
        return;
      }
    }
  if (clock_ && !clock_provider_) return;  // already the system clock
  com_ptr<IReferenceClock> system;
  // If the system clock can't be created, the present clock stays in place.
  if (SUCCEEDED(C_system_clock::create(nullptr, IID_IReferenceClock, system.put_void()))) set_clock(system, nullptr);
}

HRESULT C_filter_graph::SetDefaultSyncSource() {
  CAutoLock lock(&lock_);
  if (state_ == State_Running) return VFW_E_NOT_STOPPED;
  // Clearing the flag lets pause_graph choose again at each start from stopped.
  clock_chosen_ = false;
  choose_default_clock();
  return S_OK;
}

HRESULT C_filter_graph::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(&lock_);
  if (state_ == State_Running) return VFW_E_NOT_STOPPED;
  // Stays null if the clock belongs to none of the graph's filters.
  IBaseFilter* provider = nullptr;
  if (pClock)
    for (const member& m : filters_)
      if (auto clock = m.filter.as<IReferenceClock>(); clock.get() == pClock) provider = m.filter.get();
  // A null clock counts as a choice too: pause_graph won't replace it, and the graph runs without
  // one.
  clock_chosen_ = true;
  set_clock(pClock, provider);
  return S_OK;
}

HRESULT C_filter_graph::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock lock(&lock_);
  clock_.copy_to(pClock);
  return S_OK;
}

HRESULT C_filter_graph::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_FilterGraph;
  return S_OK;
}

// ---- States -----------------------------------------------------------------------------------

void C_filter_graph::stop_all_filters(const std::vector<com_ptr<IBaseFilter>>& order) {
  for (auto& f : order) f->Stop();
}

void C_filter_graph::restart_completion(bool drop_queued) {
  // The renderers are collected before event_mutex_ is taken, so no filter is queried while it is
  // held.
  std::vector<com_ptr<IBaseFilter>> renderers = counted_renderers();
  std::lock_guard lock(event_mutex_);
  complete_expected_.clear();
  for (auto& r : renderers) complete_expected_.push_back(r.get());
  complete_received_.clear();
  complete_sent_ = false;
  completion_code_ = 0;
  if (drop_queued) {
    std::erase_if(events_, [](const event& e) { return e.code == EC_COMPLETE; });
    // The handle stays signalled while other events are still queued, so their reader is not left
    // waiting.
    if (events_.empty()) events_waiting_.Reset();
  }
}

bool C_filter_graph::any_filter_intermediate() {
  for (const member& m : filters_) {
    FILTER_STATE s;
    // A time-out of 0 only asks and doesn't wait for the filter.
    if (m.filter->GetState(0, &s) == VFW_S_STATE_INTERMEDIATE) return true;
  }
  return false;
}

// From stopped this prepares a start (clock, resume seek, completion list); from running it
// freezes the position. S_FALSE means that some filter is still on its way to the paused state.
HRESULT C_filter_graph::pause_graph() {
  const FILTER_STATE from = state_;
  if (from == State_Paused) return any_filter_intermediate() ? S_FALSE : S_OK;
  if (from == State_Stopped) {
    if (!clock_chosen_) choose_default_clock();
    if (resume_seek_) {
      // Sources restart where they stopped: tell them where that was.
      REFERENCE_TIME position = held_position_;
      seek_chains(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      // The segment now begins at the resume point, so the elapsed part is 0 again.
      segment_start_ = held_position_;
      resume_seek_ = false;
    }
    restart_completion(false);
  } else {
    // This has to come before state_ changes, since current_position follows the clock only while
    // running.
    held_position_ = current_position();
  }
  auto order = renderers_first();
  for (auto& f : order) {
    HRESULT hr = f->Pause();
    if (FAILED(hr)) {
      // One failure stops all filters, including those already paused, so the graph is not left in
      // mixed states.
      stop_all_filters(order);
      state_ = State_Stopped;
      // If part of the segment had played, the next start must first seek the chains back to the
      // held position.
      resume_seek_ = held_position_ != segment_start_;
      return hr;
    }
  }
  state_ = State_Paused;
  return any_filter_intermediate() ? S_FALSE : S_OK;
}

HRESULT C_filter_graph::run_graph(bool has_start, REFERENCE_TIME start) {
  if (state_ == State_Running) return S_OK;
  // Read before pause_graph changes state_. Fresh means that nothing of the segment has played.
  const bool fresh = state_ == State_Stopped || held_position_ == segment_start_;
  if (state_ == State_Stopped) {
    HRESULT hr = pause_graph();
    if (FAILED(hr)) return hr;
  }
  REFERENCE_TIME now = 0;
  // A start time from the caller is used as given, without the delay. Otherwise, paused at
  // 50,000,000 in a segment from 20,000,000 with the clock at 900,000,000, the stream start is
  // 870,000,000, and current_position gives 50,000,000 again.
  if (has_start) {
    stream_start_ = start;
  } else if (clock_ && SUCCEEDED(clock_->GetTime(&now))) {
    // Stream time goes on from where it paused; a fresh run starts a little later, so that every filter runs first.
    stream_start_ = now - (held_position_ - segment_start_) + (fresh ? run_start_delay : 0);
  } else {
    stream_start_ = 0;
  }
  restart_completion(false);
  auto order = renderers_first();
  for (auto& f : order) {
    HRESULT hr = f->Run(stream_start_);
    if (FAILED(hr)) {
      stop_all_filters(order);
      state_ = State_Stopped;
      resume_seek_ = held_position_ != segment_start_;
      return hr;
    }
  }
  state_ = State_Running;
  return any_filter_intermediate() ? S_FALSE : S_OK;
}

HRESULT C_filter_graph::stop_graph() {
  // The position is taken while the old state still applies; a graph already stopped keeps the one
  // it has.
  if (state_ != State_Stopped) held_position_ = current_position();
  HRESULT first_failure = S_OK;
  // A failing filter doesn't keep the rest from being stopped; the first error is returned, but
  // the graph counts as stopped.
  for (auto& f : renderers_first()) {
    HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(first_failure)) first_failure = hr;
  }
  state_ = State_Stopped;
  // Started at 0 and stopped at 40,000,000, the graph will seek to 40,000,000 on its next start.
  resume_seek_ = held_position_ != segment_start_;
  restart_completion(true);
  return first_failure;
}

HRESULT C_filter_graph::Run() {
  CAutoLock lock(&lock_);
  return run_graph(false, 0);
}

HRESULT C_filter_graph::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&lock_);
  return run_graph(true, tStart);
}

HRESULT C_filter_graph::Pause() {
  CAutoLock lock(&lock_);
  return pause_graph();
}

HRESULT C_filter_graph::Stop() {
  CAutoLock lock(&lock_);
  return stop_graph();
}

HRESULT C_filter_graph::state_of_filters(DWORD timeout_ms, FILTER_STATE* state) {
  std::vector<com_ptr<IBaseFilter>> filters;
  {
    CAutoLock lock(&lock_);
    *state = state_;
    // The copied references keep the filters alive during the wait, even if the graph drops them
    // meanwhile.
    for (const member& m : filters_) filters.push_back(m.filter);
  }
  // The time-out is shared: a slow filter leaves less time for the next.
  const DWORD started = timeGetTime();
  HRESULT result = S_OK;
  for (auto& f : filters) {
    DWORD left = 0;
    if (timeout_ms == INFINITE) {
      left = INFINITE;
    } else {
      // Unsigned subtraction stays right when the timer wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
      const DWORD spent = timeGetTime() - started;
      // With 1000 ms allowed and 300 spent, the next filter gets 700; once the time is used up,
      // the rest are only polled.
      left = spent < timeout_ms ? timeout_ms - spent : 0;
    }
    FILTER_STATE s;
    HRESULT hr = f->GetState(left, &s);
    if (FAILED(hr)) return hr;
    // A filter still in transition outranks one that can't cue, whichever comes first.
    if (hr == VFW_S_STATE_INTERMEDIATE)
      result = VFW_S_STATE_INTERMEDIATE;
    else if (hr == VFW_S_CANT_CUE && result == S_OK)
      result = VFW_S_CANT_CUE;
  }
  return result;
}

HRESULT C_filter_graph::GetState(LONG msTimeout, OAFilterState* pfs) {
  if (!pfs) return E_POINTER;
  FILTER_STATE s;
  // Any negative time-out means waiting without limit.
  HRESULT hr = state_of_filters(msTimeout < 0 ? INFINITE : static_cast<DWORD>(msTimeout), &s);
  *pfs = s;
  return hr;
}

HRESULT C_filter_graph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  return state_of_filters(dwMilliSecsTimeout, State);
}

HRESULT C_filter_graph::StopWhenReady() {
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  FILTER_STATE s;
  // Waits with lock_ free, as Pause has released it. The result is not checked, so the graph is
  // stopped even if the cue timed out.
  state_of_filters(cue_timeout_ms, &s);
  return Stop();
}
