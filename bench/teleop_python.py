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

for phase idle and busy. Target: busy misses no more periods than idle.

    teleop_python_bench [seconds per phase, default 30]
"""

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
    box = oxbrinsim.Box(LOOPBACK)
    leader = box.add_robot(leader_sn)
    follower = box.add_robot(follower_sn)
    timer, before = None, 0
    out.write("@ready\n")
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
            stats = dict(timer.stats(1000.0))
            stats["box_timeliness_failures"] = (
                follower.command_stats().timeliness_failures - before)
            timer = None
            out.write("@" + json.dumps(stats) + "\n")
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
        self.expect()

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


def phase(name, seconds, box, work):
    box.ask("begin")
    result = work(seconds)
    stats = json.loads(box.ask("end"))
    print(f"python_{name}_missed_periods: {stats['missed_periods']}")
    print(f"python_{name}_step_p99_us: {stats['gap_p99_us']:.1f}")
    print(f"python_{name}_step_max_us: {stats['gap_max_us']:.1f}")
    print(f"python_{name}_commands: {stats['commands']}")
    print(f"python_{name}_box_timeliness_failures: {stats['box_timeliness_failures']}",
          flush=True)
    return stats, result


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    if not seconds > 0:
        print("usage: teleop_python_bench [seconds per phase > 0]", file=sys.stderr)
        return 2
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
        box.ask("hand")
        time.sleep(1.0)  # settle

        idle, _ = phase("idle", seconds, box, time.sleep)
        hot, spins = phase("busy", seconds, box, busy)
        print(f"python_busy_loop_iterations: {spins}")
        print(f"python_busy_extra_missed_periods: "
              f"{hot['missed_periods'] - idle['missed_periods']}")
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
