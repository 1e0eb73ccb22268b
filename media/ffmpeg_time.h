// The reader's time unit, 100 ns (kUnitsPerSecond), as libavutil's rational.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include "media/ffmpeg_reader.h"

namespace media {

inline constexpr AVRational kUnits{1, static_cast<int>(kUnitsPerSecond)};

}  // namespace media
