#!/usr/bin/env python3
"""Does the 1 kHz teleoperation loop feel Python? A JointTeleopLAN pair of
simulated robots runs for a while with the Python main thread idle (sleeping:
the baseline of this run), then as long again with the main thread holding
the interpreter lock in a busy loop that makes garbage. The box times every
motion command the follower receives; per phase the script prints

  python_<phase>_missed_periods   1 ms periods without a command (sum over
                                  the gaps between commands of their whole
                                  periods beyond the first)
  python_<phase>_step_p99_us      99th percentile of the loop's step period:
                                  the gap between consecutive commands, us
  python_<phase>_step_max_us      the largest gap, us
  python_<phase>_commands         commands received

for phase idle and busy. Target: busy misses no more periods than idle.

    teleop_python_bench [seconds per phase, default 30]
"""

import gc
import os
import sys
import time

import oxbrinqev
import oxbrinsim

LOOPBACK = ["127.0.0.1"]


def busy(seconds):
    """Holds the interpreter lock: allocation, reference cycles, collections."""
    end = time.monotonic() + seconds
    junk, n = [], 0
    while time.monotonic() < end:
        d = {"k": [n] * 64, "s": str(n) * 8}
        d["self"] = d  # a cycle for the collector
        junk.append(d)
        if len(junk) > 5000:
            junk = []
            gc.collect(0)
        n += 1
    return n


def phase(name, seconds, sim, work):
    timer = oxbrinsim.CommandTimer(sim, int(seconds * 1000 * 1.5) + 10000)
    before = sim.command_stats().timeliness_failures
    work(seconds)
    timer.stop()
    stats = timer.stats(1000.0)
    print(f"python_{name}_missed_periods: {stats['missed_periods']}")
    print(f"python_{name}_step_p99_us: {stats['gap_p99_us']:.1f}")
    print(f"python_{name}_step_max_us: {stats['gap_max_us']:.1f}")
    print(f"python_{name}_commands: {stats['commands']}")
    print(f"python_{name}_box_timeliness_failures: "
          f"{sim.command_stats().timeliness_failures - before}", flush=True)
    return stats


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    tag = f"{os.getpid()}"
    leader_sn, follower_sn = f"Tolva4-BL{tag}", f"Tolva4-BF{tag}"
    box = oxbrinsim.Box(LOOPBACK)
    leader = box.add_robot(leader_sn)
    follower = box.add_robot(follower_sn)

    teleop = oxbrinqev.JointTeleopLAN([(leader_sn, follower_sn)], LOOPBACK)
    teleop.Init()
    teleop.SyncPose(0)
    teleop.Start()
    teleop.Activate(0, True)
    q0 = list(leader.snapshot().q)
    amplitude = [0.0] * len(q0)
    amplitude[0] = 0.2
    leader.start_hand_joint_sine(q0, amplitude, 4.0)
    time.sleep(1.0)  # settle

    idle = phase("idle", seconds, follower, time.sleep)
    spins = []
    hot = phase("busy", seconds, follower, lambda s: spins.append(busy(s)))
    print(f"python_busy_loop_iterations: {spins[0]}")
    print(f"python_busy_extra_missed_periods: "
          f"{hot['missed_periods'] - idle['missed_periods']}")
    print(f"python_faults: {int(teleop.any_fault())}", flush=True)

    leader.stop_hand()
    teleop.Stop()
    del teleop
    del box
    return 0


if __name__ == "__main__":
    sys.exit(main())
