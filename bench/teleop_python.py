#!/usr/bin/env python3
"""Does the 1 kHz teleoperation loop feel Python? A JointTeleopLAN pair runs
for a while with the Python main thread idle (sleeping: the baseline of this
run), then as long again with the main thread holding the interpreter lock in
a busy loop that makes garbage. The simulated control box runs in a second
process (so the busy process's allocations cannot slow the box) and times
every motion command the follower receives. Per phase it prints

  python_<phase>_missed_periods   1 ms periods without a command (summed over
                                  the gaps between commands: the whole
                                  periods each gap lasted beyond the first)
  python_<phase>_step_p99_us      99th percentile of the loop's step period
                                  as the box sees it: the gap between
                                  consecutive commands, us
  python_<phase>_step_max_us      the largest gap, us
  python_<phase>_commands         commands received
  python_<phase>_box_timeliness_failures  the box's own count of late periods

for phase idle and busy, which alternate in 5 s slices. Target: busy misses
no more periods than idle.

    teleop_python_bench [seconds per phase, default 30]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

LOOPBACK = ["127.0.0.1"]


# ---- the box process --------------------------------------------------------

def box_main(leader_sn, follower_sn, capacity):
    """Hosts both robots; answers one line per command on the original stdout
    (the box's own log lines go to stderr)."""
    import oxbrinsim
    out = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    # The box's threads (created from this one) run real-time below the
    # teleoperation's tasks, so the machine's other load does not delay the
    # arrival times it records. Measured anyway where that is refused.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))
        realtime = 1
    except (PermissionError, OSError):
        realtime = 0
    box = oxbrinsim.Box(LOOPBACK)
    leader = box.add_robot(leader_sn)
    follower = box.add_robot(follower_sn)
    timer, before = None, 0
    out.write(f"@{realtime}\n")
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == "hand":
            q0 = list(leader.snapshot().q)
            amplitude = [0.0] * len(q0)
            amplitude[0] = 0.2
            leader.start_hand_joint_sine(q0, amplitude, 4.0)
            out.write("@ok\n")
        elif cmd[0] == "begin":
            before = follower.command_stats().timeliness_failures
            timer = oxbrinsim.CommandTimer(follower, capacity)
            out.write("@ok\n")
        elif cmd[0] == "end":
            timer.stop()
            result = {"gaps_us": timer.gaps_us(),
                      "box_timeliness_failures":
                          follower.command_stats().timeliness_failures - before}
            timer = None
            out.write("@" + json.dumps(result) + "\n")
        elif cmd[0] == "quit":
            leader.stop_hand()
            break
    del box
    return 0


class Box:
    def __init__(self, leader_sn, follower_sn, capacity):
        self.proc = subprocess.Popen(
            [sys.executable, "-B", os.path.abspath(__file__), "--box", leader_sn, follower_sn,
             str(capacity)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.realtime = self.expect()

    def expect(self):
        line = self.proc.stdout.readline()
        if not line.startswith("@"):
            raise RuntimeError(f"box process: unexpected {line!r}")
        return line[1:].strip()

    def ask(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.expect()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()


# ---- the teleoperation process ----------------------------------------------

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


class Phase:
    """Gaps between commands gathered over the slices of one condition."""

    def __init__(self, name):
        self.name, self.gaps, self.box_failures, self.commands = name, [], 0, 0

    def run(self, seconds, box, work):
        box.ask("begin")
        result = work(seconds)
        data = json.loads(box.ask("end"))
        self.gaps += data["gaps_us"]
        self.commands += len(data["gaps_us"]) + 1
        self.box_failures += data["box_timeliness_failures"]
        return result

    def missed(self):
        return sum(max(0, round(g / 1000.0) - 1) for g in self.gaps)

    def report(self):
        gaps = sorted(self.gaps)
        p99 = gaps[int(0.99 * (len(gaps) - 1))] if gaps else 0.0
        print(f"python_{self.name}_missed_periods: {self.missed()}")
        print(f"python_{self.name}_step_p99_us: {p99:.1f}")
        print(f"python_{self.name}_step_max_us: {gaps[-1] if gaps else 0.0:.1f}")
        print(f"python_{self.name}_commands: {self.commands}")
        print(f"python_{self.name}_box_timeliness_failures: {self.box_failures}", flush=True)


def seconds_per_phase(text):
    """A finite number of seconds above 0, for argparse."""
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError(f"not a number of seconds in (0, 86400]: {text!r}")
    return value


def main():
    # --help: the usage on stdout, exit 0; a bad argument: the usage on
    # stderr, exit 2 (as every benchmark and example does).
    parser = argparse.ArgumentParser(
        prog="teleop_python_bench",
        description="A 1 kHz JointTeleopLAN loop with the Python main thread idle, then busy.")
    parser.add_argument("seconds", nargs="?", type=seconds_per_phase, default=30.0,
                        help="seconds per phase (default 30)")
    seconds = parser.parse_args().seconds
    import oxbrinqev

    tag = f"{os.getpid()}"
    leader_sn, follower_sn = f"Tolva4-BL{tag}", f"Tolva4-BF{tag}"
    box = Box(leader_sn, follower_sn, int(seconds * 1500) + 10000)
    try:
        teleop = oxbrinqev.JointTeleopLAN([(leader_sn, follower_sn)], LOOPBACK)
        teleop.Init()
        teleop.SyncPose(0)
        teleop.Start()
        teleop.Activate(0, True)
        print(f"python_box_realtime: {box.realtime}")
        box.ask("hand")
        time.sleep(1.0)  # settle

        # Idle and busy alternate in slices, so that the machine's own load
        # drifts through both alike.
        idle, hot, spins = Phase("idle"), Phase("busy"), 0
        slices = max(1, round(seconds / 5.0))
        for _ in range(slices):
            idle.run(seconds / slices, box, time.sleep)
            spins += hot.run(seconds / slices, box, busy)
        idle.report()
        hot.report()
        print(f"python_busy_loop_iterations: {spins}")
        print(f"python_busy_extra_missed_periods: {hot.missed() - idle.missed()}")
        print(f"python_faults: {int(teleop.any_fault())}", flush=True)
        teleop.Stop()
        del teleop
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--box":
        sys.exit(box_main(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    sys.exit(main())
