#include "teleop/client/states_watch.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace oxbrin {
namespace qev_client {

void StatesWatch::Reset() noexcept {
  freshness_.Reset();
  stepped_ = said_loop_ = false;
  last_step_ns_ = resumed_ns_ = held_up_ns_ = 0;
  loop_lines_.Reset();
}

bool StatesWatch::Note(int64_t box_time_ns, const qev::rt::StepTime& t, const char* context,
                       const std::string& serial_number, bool report) {
  const int64_t now = t.now_ns;
  // The loop stood still before this step: a gap since the previous step,
  // or this step's own lateness (a burst of missed ticks), longer than a
  // record may age.
  const int64_t stood = std::max(stepped_ ? now - last_step_ns_ : 0, t.lateness_ns());
  if (stood > qev::rt::kStateStaleNs) {
    resumed_ns_ = now;
    held_up_ns_ = stood;
  }
  stepped_ = true;
  last_step_ns_ = now;
  const bool fresh = freshness_.Note(box_time_ns, now);
  if (!report) return fresh;
  // A record that aged while the loop stood: until the loop has run as long
  // as a record may age, that is the loop's doing, not the box's.
  if (!fresh && resumed_ns_ != 0 && now - resumed_ns_ <= qev::rt::kStateStaleNs) {
    if (!said_loop_ && loop_lines_.Allow(now)) {
      said_loop_ = true;
      spdlog::warn("{} The control loop was held up for {} ms: robot [{}]'s last states are that old",
                   context, held_up_ns_ / qev::rt::kNsPerMs, serial_number);
    }
    return fresh;
  }
  if (fresh) said_loop_ = false;
  switch (freshness_.TakeChange(now)) {
    case qev::rt::StateFreshness::Change::kWentStale:
      spdlog::warn("{} Robot [{}] sends no new states{}", context, serial_number, consequence_);
      break;
    case qev::rt::StateFreshness::Change::kCameBack:
      spdlog::warn("{} Robot [{}] sends new states again", context, serial_number);
      break;
    case qev::rt::StateFreshness::Change::kNone:
      break;
  }
  return fresh;
}

}  // namespace qev_client
}  // namespace oxbrin
