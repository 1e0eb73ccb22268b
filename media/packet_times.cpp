#include "media/packet_times.h"

#include <algorithm>
#include <limits>

namespace media {

namespace {

// a + b, held at the largest time instead of overflowing.
int64_t later_by(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

void packet_time_filter::reset() {
  for (seen& s : streams_) s = seen{};
}

bool packet_time_filter::keep(int stream, int64_t time) {
  if (stream < 0 || stream >= kStreams) return true;
  seen& own = streams_[stream];
  const seen& other = streams_[1 - stream];
  const bool past_end = duration_ > 0 && time > later_by(duration_, kMostAhead);
  bool damaged = past_end;
  if (!damaged && own.known && other.known)
    damaged = time > later_by(own.latest, kMostAhead) && time > later_by(other.latest, kMostAhead);
  if (!damaged) {
    own.known = true;
    own.latest = time;
    own.jumped = 0;
    return true;
  }
  // Past the end stays damaged; ahead of everything is followed once both
  // streams keep to a new time line.
  if (past_end) return false;
  // Times that do not move on (a damaged stream repeating one time) follow no time line.
  if (own.jumped > 0 && time == own.jump_latest) return false;
  const bool same_line =
      own.jumped > 0 && time <= later_by(own.jump_latest, kMostAhead) && own.jump_latest <= later_by(time, kMostAhead);
  own.jumped = same_line ? own.jumped + 1 : 1;
  own.jump_latest = same_line ? std::max(own.jump_latest, time) : time;
  // Only both streams moving to the new time line together make a real jump
  // (a clip joined from two); one stream alone far ahead stays damaged.
  const bool other_jumped = other.jumped > 0 && other.jump_latest <= later_by(own.jump_latest, kMostAhead) &&
                            own.jump_latest <= later_by(other.jump_latest, kMostAhead);
  if (own.jumped < kPacketsToFollowJump || !other_jumped) return false;
  own.latest = own.jump_latest;
  own.jumped = 0;
  return true;
}

}  // namespace media
