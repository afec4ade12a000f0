"""Interpreter exit while a daemon thread still uses a running teleoperation
object, or a simulated box: the loops stop with the robots held before the
process's statics go, and every exit is clean.

Each case runs in fresh interpreters, several at a time. The verdict asks
for the exit code, the absence of a crash and of publishing into a torn-down
process, and, read by an exit handler that runs after the module's own, the
box's view of the pair's control mode; it asks for no timing.

The children's allocator fills freed memory with a pattern: a thread of the
kit that still writes through a middleware entity which the library's own
exit teardown has deleted then crashes every time, instead of now and then
on a loaded machine."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Registered before the modules are imported, this handler runs after theirs
# (atexit runs its handlers last registered first).
PROLOGUE = r"""
import atexit
held = {}
def report():
    for sn, r in held.items():
        print("held", sn, r.snapshot().mode_name, flush=True)
atexit.register(report)
import threading, time
import oxbrinsim
import oxbrinqev as q
import oxbrinzul  # noqa: F401
from oxbrin_test_util import LOOPBACK, SimRobots
"""

# The daemon thread's frame keeps the object and the box alive: neither is
# ever destroyed, and the thread calls into both until the process ends.
TELEOP_CHILD = PROLOGUE + r"""
sims = SimRobots("xh")
sns, robots = sims.pairs(1)
held.update({sns[0][0]: robots[0][0], sns[0][1]: robots[0][1]})
t = q.JointTeleopLAN([sns[0]], LOOPBACK)
t.Init()
t.SyncPose(0, [])
t.Start()
t.Activate(0, True)

def poke(t=t, box=sims.box, sn=sns[0][0]):
    while True:
        t.robot_states(0)
        box.robot(sn).snapshot()

threading.Thread(target=poke, daemon=True).start()
time.sleep(0.5)
print("main done", flush=True)
"""

BOX_CHILD = PROLOGUE + r"""
sims = SimRobots("xb")
sn, robot = sims.add()

def poke(box=sims.box, sn=sn):
    while True:
        box.robot(sn).snapshot()

threading.Thread(target=poke, daemon=True).start()
del sims, robot
time.sleep(0.5)
print("main done", flush=True)
"""

# glibc's allocator fills each freed block with this byte.
PERTURB = "glibc.malloc.perturb=165"

CRASH_MARKS = ("Segmentation", "terminate called", "Aborted", "Failed to publish",
               "Fatal Python error")


def run_children(code, runs, batch=2, timeout=240, setup_attempts=3):
    """Runs `code` `runs` times, `batch` at a time; (exit code, output) each.

    A run whose main thread raised before it was done (robots that could not
    be connected in time on a loaded machine) says nothing about the exit:
    it is run again, up to `setup_attempts` times in all."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [HERE, env.get("PYTHONPATH", "")] if p)
    env["GLIBC_TUNABLES"] = ":".join(t for t in [env.get("GLIBC_TUNABLES", ""), PERTURB] if t)
    results = []
    while len(results) < runs:
        procs = [subprocess.Popen([sys.executable, "-B", "-c", code], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                 for _ in range(min(batch, runs - len(results)))]
        for p in procs:
            out, _ = p.communicate(timeout=timeout)
            results.append((p.returncode, out))
    for i, (code_, out) in enumerate(results):
        attempt = 1
        while code_ == 1 and "main done" not in out and attempt < setup_attempts:
            p = subprocess.run([sys.executable, "-B", "-c", code], env=env, timeout=timeout,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            code_, out = p.returncode, p.stdout
            attempt += 1
        results[i] = (code_, out)
    return results


class ExitWhileInUseTest(unittest.TestCase):
    RUNS = 6

    def check_clean(self, results):
        for i, (code, out) in enumerate(results):
            with self.subTest(run=i):
                self.assertEqual(code, 0, out[-3000:])
                self.assertIn("main done", out, out[-3000:])
                for mark in CRASH_MARKS:
                    self.assertNotIn(mark, out, out[-3000:])

    def test_running_teleoperation_held_at_exit(self):
        results = run_children(TELEOP_CHILD, self.RUNS)
        self.check_clean(results)
        for i, (code, out) in enumerate(results):
            with self.subTest(run=i):
                tail = out.split("main done", 1)[-1]
                held = [line.split()[2] for line in tail.splitlines() if line.startswith("held ")]
                # Both robots of the pair were switched to IDLE by the exit
                # hook, after the main thread had finished.
                self.assertEqual(held, ["IDLE", "IDLE"], out[-3000:])

    def test_box_kept_alive_by_a_thread(self):
        self.check_clean(run_children(BOX_CHILD, self.RUNS))


if __name__ == "__main__":
    unittest.main()
