#!/usr/bin/env python3
"""What a teleoperation pair costs its process in memory, threads and page
faults. The robots are hosted by an oxbrin-sim process (loopback only); each
measured client runs in a fresh process of its own:

  baseline      `import oxbrinqev` and nothing else (the baseline of the run)
  transparent   one TransparentCartesianTeleopLAN pair, engaged
  joint         one JointTeleopLAN pair, activated
  both          one pair of each, in one process

A scripted hand moves each leader, so the steps do their whole work. Per
process <kind> it prints

  <kind>_constructed_rss_mb   VmRSS once the pair objects are constructed
  <kind>_rss_mb               VmRSS (/proc/self/status) after the run
  <kind>_locked_mb            VmLck after the run: the size of the locked
                              mappings (mlockall locks them all, each page
                              as it is first touched)
  <kind>_locked_resident_mb   the resident memory of the locked mappings
                              (/proc/self/smaps: Rss of those with VmFlags lo)
  <kind>_threads              threads of the process after the run
  <kind>_step_threads         the pairs' step threads found (SCHED_FIFO one
                              below the maximum, the pairs' task priority)
  <kind>_step_minflt_first_1s minor page faults the step threads took in
                              their first second (start-up included)
  <kind>_step_minflt_after_1s minor page faults the step threads took from
                              their first second of running to the end of
                              the run (/proc/self/task/*/stat); target 0
  <kind>_timer_minflt_after_1s the same for the schedulers' timer threads
  <kind>_faults               1: a pair reported a fault

and sim_rss_mb, sim_threads for the oxbrin-sim process. Targets: at most
100 MB resident for a process with one pair, no fault after the first second.

    pair_memory_bench [--seconds S] [--mappings N] [--help]

  --seconds S    how long each pair runs after its first second (default 5)
  --mappings N   also list each process's N largest mappings by resident size
                 (/proc/self/smaps) on standard error (default 0)
"""

import json
import os
import signal
import subprocess
import sys
import time

LOOPBACK = ["127.0.0.1"]
KINDS = {"baseline": [], "transparent": ["transparent"], "joint": ["joint"],
         "both": ["transparent", "joint"]}


# ---- figures of a process ---------------------------------------------------

def status_kb(pid="self"):
    """VmRSS, VmLck (kB) and the thread count of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return int(fields["VmRSS"]), int(fields["VmLck"]), int(fields["Threads"])


def task_stats():
    """{tid: (minflt, policy, rt_priority)} of this process's threads."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:  # ended meanwhile
            continue
        rest = stat[stat.rindex(")") + 2:].split()  # from field 3 on
        out[int(tid)] = (int(rest[10 - 3]), int(rest[41 - 3]), int(rest[40 - 3]))
    return out


def mappings(pid="self"):
    """Every mapping: [rss kB, locked kB, locked (VmFlags "lo"), maps line]."""
    maps, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                current = [0, 0, False, line.strip()]
                maps.append(current)
            elif head and head[0] == "Rss:":
                current[0] = int(head[1])
            elif head and head[0] == "Locked:":
                current[1] = int(head[1])
            elif head and head[0] == "VmFlags:":
                current[2] = "lo" in head[1:]
    return maps


def mb(kb):
    return round(kb / 1024.0, 1)


# ---- one measured client process --------------------------------------------

def client_main(kind, serials, seconds, largest):
    """Runs in its own process; writes its figures as one JSON line on the
    original standard output (the kit's log lines go to standard error)."""
    out = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    import oxbrinqev
    figures = {}
    teleops = []
    pairs = KINDS[kind]
    for what in pairs:
        leader, follower = serials[what]
        if what == "transparent":
            teleops.append(oxbrinqev.TransparentCartesianTeleopLAN([(leader, follower)], LOOPBACK))
        else:
            teleops.append(oxbrinqev.JointTeleopLAN([(leader, follower)], LOOPBACK))
    figures["constructed_rss_mb"] = mb(status_kb()[0])
    for what, teleop in zip(pairs, teleops):
        teleop.Init()
        if what == "joint":
            teleop.SyncPose(0)
        teleop.Start()
        if what == "transparent":
            teleop.Engage(0, True)
        else:
            teleop.Activate(0, True)
    if pairs:
        time.sleep(1.0)
    top = os.sched_get_priority_max(os.SCHED_FIFO)
    first = task_stats()
    # The pairs' real-time threads: each pair's step one below the maximum
    # priority, each scheduler's timer at the maximum.
    steps = [t for t, (_, policy, prio) in first.items()
             if policy == os.SCHED_FIFO and prio == top - 1]
    timers = [t for t, (_, policy, prio) in first.items()
              if policy == os.SCHED_FIFO and prio == top]
    time.sleep(seconds if pairs else 0.0)
    last = task_stats()
    rss, locked, threads = status_kb()
    maps = mappings()

    def faults(tids):
        return sum(last[t][0] - first[t][0] for t in tids if t in last)

    figures.update(rss_mb=mb(rss), locked_mb=mb(locked),
                   locked_resident_mb=mb(sum(m[0] for m in maps if m[2])), threads=threads,
                   step_threads=len(steps),
                   step_minflt_first_1s=sum(first[t][0] for t in steps),
                   step_minflt_after_1s=faults(steps),
                   timer_minflt_after_1s=faults(timers),
                   faults=int(any(t.any_fault() for t in teleops)))
    if largest:
        maps.sort(key=lambda m: -m[0])
        figures["mappings"] = [[m[0], m[1], m[3]] for m in maps[:largest]]
    for teleop in teleops:
        teleop.Stop()
    out.write(json.dumps(figures) + "\n")
    out.flush()
    # Leave without the interpreter's tear-down: the figures are out.
    del teleops
    return 0


# ---- the simulator and the run ----------------------------------------------

class Sim:
    """oxbrin-sim hosting every pair's robots, a hand on each leader."""

    def __init__(self, exe, serials):
        args = [exe, "--whitelist", LOOPBACK[0], "--log-level", "info"]
        for leader, follower in serials.values():
            args += [leader, follower, "--hand", f"{leader}:joint:1:0.2:4"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        for line in self.proc.stdout:
            if "[oxbrin-sim] Hosting" in line:
                break
        else:
            raise RuntimeError(f"oxbrin-sim ended ({self.proc.wait()}) before hosting the robots")
        # Its later lines are not read; keep its output from filling the pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def close(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.drain.wait()


USAGE = "usage: pair_memory_bench [--seconds S] [--mappings N] [--help]\n\n" + __doc__

def main(argv):
    seconds, largest = 5.0, 0
    it = iter(argv)
    for arg in it:
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            return 0
        try:
            if arg == "--seconds":
                seconds = float(next(it))
            elif arg == "--mappings":
                largest = int(next(it))
            else:
                raise ValueError(arg)
        except (StopIteration, ValueError):
            sys.stderr.write(f"pair_memory_bench: bad argument {arg!r}\n{USAGE}")
            return 2
    if not 0 < seconds <= 86400 or largest < 0:
        sys.stderr.write("pair_memory_bench: --seconds must be in (0, 86400], --mappings >= 0\n"
                         + USAGE)
        return 2
    exe = os.environ.get("OXBRIN_SIM_EXE", "oxbrin-sim")
    tag = f"{os.getpid()}"
    serials = {"transparent": (f"Tolva4s-MTL{tag}", f"Tolva4s-MTF{tag}"),
               "joint": (f"Tolva4-MJL{tag}", f"Tolva4-MJF{tag}")}
    sim = Sim(exe, serials)
    status = 0
    try:
        for kind in KINDS:
            child = subprocess.run(
                [sys.executable, "-B", os.path.abspath(__file__), "--client", kind,
                 json.dumps(serials), str(seconds), str(largest)],
                stdout=subprocess.PIPE, text=True, timeout=300)
            if child.returncode != 0 or not child.stdout.strip():
                sys.stderr.write(f"pair_memory_bench: the {kind} process failed "
                                 f"({child.returncode})\n")
                status = 1
                continue
            figures = json.loads(child.stdout.strip().splitlines()[-1])
            for m in figures.pop("mappings", []):
                sys.stderr.write(f"{kind}: rss {m[0]:7d} kB locked {m[1]:7d} kB  {m[2]}\n")
            for name, value in figures.items():
                if kind == "baseline" and name not in ("rss_mb", "locked_mb",
                                                       "locked_resident_mb", "threads"):
                    continue
                print(f"{kind}_{name}: {value}", flush=True)
        rss, _, threads = status_kb(sim.proc.pid)
        print(f"sim_rss_mb: {mb(rss)}")
        print(f"sim_threads: {threads}", flush=True)
    finally:
        sim.close()
    return status


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        sys.exit(client_main(sys.argv[2], json.loads(sys.argv[3]), float(sys.argv[4]),
                             int(sys.argv[5])))
    sys.exit(main(sys.argv[1:]))
