"""Helpers of the Python tests: unique serial numbers, waiting, and simulated
robots hosted in the test's process on loopback DDS."""

import itertools
import os
import sys
import time

LOOPBACK = ["127.0.0.1"]

# Whether the interpreter runs with AddressSanitizer's runtime preloaded (an
# AddressSanitizer build's tests): the modules then run several times slower,
# and the runtime turns mlock and mlockall into calls that do nothing and
# succeed.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def skip_speed_check_under_asan(test, what):
    """Ends `test` as skipped under AddressSanitizer, naming the speed check
    (`what`) that the optimised build holds."""
    if UNDER_ASAN:
        test.skipTest(f"speed-dependent ({what}): sanitizer builds run several times slower; "
                      "checked in the optimised build")
_counter = itertools.count()


def unique_serial(tag, model="Tolva4"):
    """A serial number no other test process uses: <model>-<tag><pid>x<n>."""
    return f"{model}-{tag}{os.getpid()}x{next(_counter)}"


# How much longer a wait allows in an AddressSanitizer build, whose modules
# run several times slower: a wait's bound is what an optimised build needs.
WAIT_SCALE = 4.0 if UNDER_ASAN else 1.0


def wait_for(pred, timeout_s, period_s=0.01):
    """Polls pred until it holds or timeout_s (times WAIT_SCALE) passes; its
    last value."""
    end = time.monotonic() + timeout_s * WAIT_SCALE
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(period_s)
    return pred()


def tcp_comes_to_rest(arm, timeout_s, within=0.0002, window_s=0.2):
    """Waits until the simulated arm's TCP moves by no more than `within` m
    along each axis over `window_s`; whether it did within timeout_s. A soft
    arm rings about its path after a push, and a loaded machine's late steps
    make the ring larger and longer: a path is judged where the arm rests."""
    end = time.monotonic() + timeout_s
    before = list(arm.snapshot().tcp_pose)[:3]
    while True:
        time.sleep(window_s)
        now = list(arm.snapshot().tcp_pose)[:3]
        if all(abs(a - b) <= within for a, b in zip(now, before)):
            return True
        if time.monotonic() >= end:
            return False
        before = now


class SimRobots:
    """One simulated box for a test; add() hosts a robot with a unique serial."""

    def __init__(self, tag):
        import oxbrinsim
        self.tag = tag
        self.box = oxbrinsim.Box(LOOPBACK)

    def add(self):
        sn = unique_serial(self.tag)
        return sn, self.box.add_robot(sn)

    def pairs(self, n):
        """n (leader, follower) serial pairs and their simulated robots."""
        sns, robots = [], []
        for _ in range(n):
            (a, ra), (b, rb) = self.add(), self.add()
            sns.append((a, b))
            robots.append((ra, rb))
        return sns, robots


def run_python(code, path, timeout=120):
    """Runs code in a fresh interpreter whose module path is exactly `path`."""
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, "-B", "-c", code], env=env, capture_output=True,
                          text=True, timeout=timeout)
