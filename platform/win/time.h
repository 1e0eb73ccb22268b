// The millisecond tick counters of Win32 (timeGetTime, GetTickCount): a
// monotonic clock in ms that wraps at 32 bits.  Tests can replace the source.
#pragma once

#include <functional>

#include "platform/win/types.h"

DWORD timeGetTime();
DWORD GetTickCount();

using tick_source = std::function<DWORD()>;
// Replaces the clock behind both counters (empty restores CLOCK_MONOTONIC);
// returns the previous source.
tick_source set_tick_source(tick_source source);
