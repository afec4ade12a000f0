"""Interpreter exit while a daemon thread still uses a running teleoperation
object and its simulated box: the loops stop with the robots held before the
process's statics go, and the process exits cleanly every time."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# The daemon thread holds the object and the box (its frame keeps them alive,
# so neither is ever destroyed) and calls into both until the end.
CHILD = r"""
import threading, time
import oxbrinqev as q
import oxbrinzul  # noqa: F401
from oxbrin_test_util import LOOPBACK, SimRobots

sims = SimRobots("xh")
sns, robots = sims.pairs(1)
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


class ExitWhileRunningTest(unittest.TestCase):
    RUNS = 10
    BATCH = 5

    def test_every_exit_is_clean_with_the_robots_held(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in [HERE, env.get("PYTHONPATH", "")] if p)
        codes = []
        for start in range(0, self.RUNS, self.BATCH):
            procs = [subprocess.Popen([sys.executable, "-B", "-c", CHILD], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
                     for _ in range(min(self.BATCH, self.RUNS - start))]
            for p in procs:
                out, _ = p.communicate(timeout=240)
                codes.append(p.returncode)
                if p.returncode != 0:
                    print(out[-3000:], file=sys.stderr)
                self.assertIn("main done", out, out[-2000:])
                tail = out.split("main done", 1)[1]
                # The exit hook switched the robots to IDLE after the main
                # thread had finished.
                self.assertIn("control mode switched to [IDLE]", tail, tail[-2000:])
                self.assertNotIn("Failed to publish", out)
        self.assertEqual(codes, [0] * self.RUNS)


if __name__ == "__main__":
    unittest.main()
