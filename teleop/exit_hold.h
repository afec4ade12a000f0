#pragma once
// What a process does with the teleoperation loops that are still running
// when it exits (base/exit_hold.h). Every loop registers here while it
// exists; the exit hook holds them all (each object's own stop: robots
// switched to IDLE, tasks stopped and joined), then stops the robot links'
// own threads, before any static is destroyed; no loop starts afterwards.

#include "base/exit_hold.h"

namespace oxbrin {
namespace qev {
namespace exit_hold {

using base::exit_hold::Entry;
using base::exit_hold::exiting;
using base::exit_hold::HoldAll;

}  // namespace exit_hold
}  // namespace qev
}  // namespace oxbrin
