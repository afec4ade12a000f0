"""TransparentCartesianTeleopWAN across two sites, each a process of its own
with its own simulated robot (transparent_wan_site.py), linked over
127.0.0.1: brought up in the documented order (construct, Init, Start, Engage
at the leader; the follower may not engage), a scripted hand moves the leader
and the follower follows, a wall that only the follower has pushes back on
the leader, the link reports a sane delay, and killing the leader's process
disengages the follower, which holds where it is without a wild command.

Judged against timing (how far the follower gets, feedback within a second):
registered to run alone. The sites exchange forces, not poses, and their
link threads are not real-time: on a machine whose load exceeds its CPUs, late
peer samples go unapplied and the follower falls behind or stops short of the
wall for reasons of the machine, so the run is skipped there; and in a
sanitizer build, whose transparent step takes longer than its period."""

import json
import math
import os
import selectors
import signal
import subprocess
import sys
import time
import unittest

from oxbrin_test_util import skip_speed_check_under_asan, unique_serial
from transparent_wan_site import free_port

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transparent_wan_site.py")
# The scripted hand's spring, N/m: a hand, not a vice.
HAND = 3000.0
# A rise of the mean delay (over 500 samples) that only a stall explains.
STALL_MS = 2.0


class SiteProcess:
    """A site process and its request line."""

    def __init__(self, role, port, leader_sn, follower_sn):
        self.role = role
        self.log = open(os.devnull, "w") if os.environ.get("QUIET_SITES") else None
        self.proc = subprocess.Popen(
            [sys.executable, "-B", SITE, role, str(port), leader_sn, follower_sn],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.sn = self._reply(60.0)

    def _reply(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout)
        sel.close()
        if not ready:
            raise AssertionError(f"{self.role} site: no reply within {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"{self.role} site ended (exit code {self.proc.wait()})")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"{self.role} site: {reply['error']}: {reply['text']}")
        return reply["ok"]

    def do(self, action, timeout=30.0, **args):
        self.proc.stdin.write(json.dumps(dict(args, do=action)) + "\n")
        return self._reply(timeout)

    def raw(self, action, timeout=30.0, **args):
        """The reply of a request that may fail: (error type, text) or (None, value)."""
        try:
            return None, self.do(action, timeout, **args)
        except RuntimeError as e:
            kind, _, text = str(e).partition(": ")[2].partition(": ")
            return kind, text

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        else:
            self.proc.stdin.close()
        self.proc.stdout.close()
        if self.log:
            self.log.close()


def wait_state(site, pred, timeout_s):
    """Polls the site's state until pred holds; the last state and whether it held."""
    end = time.monotonic() + timeout_s
    while True:
        st = site.do("state")
        if pred(st) or time.monotonic() > end:
            return st, pred(st)
        time.sleep(0.05)


class TwoSitesTest(unittest.TestCase):
    def skip_if_stalled(self, watch, phase):
        """Skips the run when the link stalled during a phase that judges the
        follower's path: a stall of about 100 ms (a loaded machine's) raises
        the mean delay by several ms, and the samples it held back are not
        applied, so what they carried is missing from the follower's path."""
        lo, hi = watch["latency_range"]
        if watch["down_after"] is not None or hi - lo > STALL_MS:
            self.skipTest(f"the link stalled while {phase} (mean delay {lo:.1f} to {hi:.1f} ms): "
                          "the follower's path could not be judged")

    def test_two_sites(self):
        # A transparent step there takes longer than its 1 ms period: the
        # virtual bodies live behind the real time.
        skip_speed_check_under_asan(self, "the follower's path")
        load, cpus = os.getloadavg()[0], os.cpu_count() or 1
        if load > cpus:
            self.skipTest(f"machine overloaded (load {load:.1f} on {cpus} CPUs): "
                          "the follower's path could not be judged")
        port = free_port()
        leader_sn = unique_serial("twl", "Tolva4s")
        follower_sn = unique_serial("twf", "Tolva4s")
        leader = SiteProcess("leader", port, leader_sn, follower_sn)
        self.addCleanup(leader.close)
        follower = SiteProcess("follower", port, leader_sn, follower_sn)
        self.addCleanup(follower.close)
        self.assertEqual((leader.sn, follower.sn), (leader_sn, follower_sn))

        # Bring-up: before Start neither site may engage; after it, only the leader.
        self.assertEqual(follower.raw("call", method="Engage", args=[0, True]),
                         ("RuntimeError", "[oxbrin::qev::TransparentCartesianTeleopWAN::Engage] "
                                          "Start has not been triggered yet"))
        for site in (leader, follower):
            site.do("init")
            site.do("call", method="Start")
            self.assertFalse(site.do("call", method="stopped", args=[0]))
        self.assertEqual(follower.raw("call", method="Engage", args=[0, True]),
                         ("RuntimeError", "[oxbrin::qev::TransparentCartesianTeleopWAN::Engage] "
                                          "Current role is not 'leader' !"))
        leader.do("call", method="Engage", args=[0, True])

        # The link: both sites see the other's data with a delay of a few ms.
        for site in (leader, follower):
            st, ok = wait_state(site, lambda s: s["connected"], 10.0)
            self.assertTrue(ok, f"{site.role}: link not reported up ({st['latency_ms']} ms)")
            self.assertGreater(st["latency_ms"], 0.0)
            self.assertLess(st["latency_ms"], 100.0, site.role)

        # The hand takes the leader 4 cm along +y at a careful operator's
        # 20 mm/s; the follower comes along. (The sites exchange forces, not
        # poses: a peer sample that comes too late is not applied, and what it
        # carried is missing from the follower's path. A brisk hand on a
        # loaded machine leaves the follower well behind.)
        f0 = follower.do("state")["tcp"]
        p0 = leader.do("hand", dy=0.04, seconds=2.0, stiffness=HAND)
        self.skip_if_stalled(follower.do("watch", seconds=2.5), "the hand moved the leader")
        moved = leader.do("state")["tcp"][1] - p0[1]
        self.assertGreater(moved, 0.03, "the hand did not move the leader")
        st, ok = wait_state(follower, lambda s: s["tcp"][1] - f0[1] > 0.6 * moved, 3.0)
        self.assertTrue(ok, f"the follower did not follow: {st['tcp'][1] - f0[1]:.4f} m "
                            f"of {moved:.4f} m")
        self.assertLess(math.dist([st["tcp"][0], st["tcp"][2]], [f0[0], f0[2]]), 0.005,
                        "the follower went sideways")

        # A wall 1 cm ahead of the follower only; the hand goes on 3 cm. The
        # follower presses on it and the leader pushes the hand back (-y).
        follower.do("wall", ahead=0.01)
        leader.do("hand", dy=0.03, seconds=1.5, stiffness=HAND)
        st = follower.do("watch", seconds=3.0)
        self.skip_if_stalled(st, "the follower went to the wall")
        self.assertGreater(st["wall_depth"], 0.0, "the follower is not at the wall")
        self.assertLess(st["wall_depth"], 0.005, "the follower went through the wall")
        self.assertGreater(-st["wall_force"][1], 1.0, "the follower does not press on the wall")
        # The leader's measured external force is the hand's push; the arm
        # pushes back with its opposite, away from the wall (-y).
        lst, ok = wait_state(leader, lambda s: s["ext_force_world"][1] > 1.0, 2.0)
        self.assertTrue(ok, f"no force fed back to the leader: {lst['ext_force_world']}")
        for site in (leader, follower):
            self.assertFalse(site.do("state")["fault"], site.role)

        # Free of the wall again, the hand brings the leader back; while the
        # pair moves, the leader's process dies.
        follower.do("clear_wall")
        leader.do("hand", dy=-0.05, seconds=1.5, stiffness=HAND)
        time.sleep(0.4)
        before = follower.do("state")
        leader.kill()
        # The follower notices within the latency supervision's reach, then
        # holds: no overspeed fault, no jump, still in its real-time mode.
        after = follower.do("watch", seconds=2.0, timeout=30.0)
        self.assertIsNotNone(after["down_after"], "the follower still reports the link up")
        self.assertLess(after["down_after"], 1.0)
        self.assertFalse(after["fault"], "the follower faulted")
        self.assertEqual(after["mode"], before["mode"])
        self.assertLess(after["travel"], 0.02, f"the follower kept moving: {after}")
        self.assertLess(after["max_speed"], 0.25, f"the follower jumped: {after}")
        # Held: no motion over the last part of the watch.
        settled = follower.do("watch", seconds=0.5)
        self.assertLess(settled["travel"], 0.002, "the follower does not hold")
        self.assertGreater(settled["commands"], after["commands"], "the follower stopped streaming")


if __name__ == "__main__":
    unittest.main()
