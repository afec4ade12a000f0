"""Ctrl-C during a blocking call: the call holds the interpreter lock, so the
signal is only seen by the kit's own waits, which must end with
KeyboardInterrupt before anything further happens to the robots."""

import os
import socket
import subprocess
import time
import unittest

import oxbrinqev as q
import oxbrinsim
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial, wait_for

# Generous: an uninterrupted call lasts 30 s or more.
INTERRUPTED_WITHIN_S = 10.0
# Safety-board state of a robot whose drives are on (brakes released).
SAFETY_NORMAL = 12


def interrupt_after(delay_s):
    """SIGINT to this process after delay_s, sent from outside: no thread of
    this interpreter runs while a blocking call holds the lock. A process
    still there 30 s later is ended, so a wait that ignores the interrupt
    fails the test instead of hanging it."""
    pid = os.getpid()
    return subprocess.Popen(
        ["sh", "-c", f"sleep {delay_s}; kill -INT {pid}; sleep 30; kill -TERM {pid}"])


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wan_cfg():
    """A WAN site's configuration on loopback, the TCP server on a free port."""
    cfg = q.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = free_port()
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK
    return cfg


class InterruptTest(unittest.TestCase):

    def state(self, robot):
        s = robot.snapshot()
        return (s.ctrl_mode, s.system_state, s.safety_state)

    def test_init_waiting_on_a_pressed_estop_leaves_the_robots_as_they_were(self):
        sims = SimRobots("int")
        sns, robots = sims.pairs(1)
        leader, follower = robots[0]
        tel = q.JointTeleopLAN(sns, LOOPBACK)
        leader.press_estop(True)
        time.sleep(0.2)
        before = [self.state(leader), self.state(follower)]
        waiter = interrupt_after(1.0)
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            tel.Init()
        self.assertLess(time.monotonic() - start, INTERRUPTED_WITHIN_S)
        waiter.kill()
        waiter.wait()
        # No brake released, no mode switched, on either robot.
        time.sleep(1.0)
        self.assertEqual([self.state(leader), self.state(follower)], before)
        del tel, sims

    def test_init_waiting_for_operational_robots_ends_on_interrupt(self):
        """Robots in Auto (not External Auto) mode take the Enable but never
        become operational, so every class's Init waits: 10 s for the
        transparent classes, 60 s for the others. Ctrl-C ends the wait at
        once. The robots are left as a failed Init leaves them: those enabled
        before the wait stay enabled, the others untouched; every one in the
        mode it had, no primitive started and no motion commanded. Each case
        gives the robots and whether Init enables each before its wait."""
        sims = SimRobots("inop")

        def add(model):
            sn = unique_serial("inop", model)
            robot = sims.box.add_robot(sn)
            robot.set_operating_mode(oxbrinsim.OperatingMode.AUTO)
            return sn, robot

        def pair(model="Tolva4"):
            (a, ra), (b, rb) = add(model), add(model)
            return (a, b), [ra, rb]

        def transparent_lan():
            sns, robots = pair("Tolva4s")
            # The follower is enabled first, and waited for.
            return q.TransparentCartesianTeleopLAN([sns], LOOPBACK), robots, [False, True]

        def transparent_wan():
            sn, robot = add("Tolva4s")
            pairs = [(sn, unique_serial("inopabsent", "Tolva4s"))]
            return q.TransparentCartesianTeleopWAN(pairs, q.Role.WAN_TELEOP_LEADER,
                                                   wan_cfg()), [robot], [True]

        def joint_lan():
            sns, robots = pair()
            return q.JointTeleopLAN([sns], LOOPBACK), robots, [True, True]

        def cartesian_lan():
            sns, robots = pair()
            return q.CartesianTeleopLAN([sns], LOOPBACK), robots, [True, True]

        def device():
            sn, robot = add("Tolva4")
            return q.DeviceTeleopLAN([sn], LOOPBACK), [robot], [True]

        def joint_wan():
            sn, robot = add("Tolva4")
            return q.JointTeleopWAN(sn, wan_cfg()), [robot], [True]

        cases = [("TransparentCartesianTeleopLAN", transparent_lan),
                 ("TransparentCartesianTeleopWAN", transparent_wan),
                 ("JointTeleopLAN", joint_lan),
                 ("CartesianTeleopLAN", cartesian_lan),
                 ("DeviceTeleopLAN", device),
                 ("JointTeleopWAN", joint_wan)]
        for name, make in cases:
            with self.subTest(name):
                tel, robots, enabled = make()
                before = [r.snapshot() for r in robots]
                waiter = interrupt_after(1.0)
                start = time.monotonic()
                with self.assertRaises(KeyboardInterrupt) as raised:
                    tel.Init()
                elapsed = time.monotonic() - start
                waiter.kill()
                waiter.wait()
                # Not the end of an uninterrupted wait (10 s and more) with the
                # interrupt seen only afterwards.
                self.assertLess(elapsed, 6.0)
                self.assertIsNone(raised.exception.__context__)
                for robot, was, on in zip(robots, before, enabled):
                    safety = SAFETY_NORMAL if on else was.safety_state
                    self.assertTrue(wait_for(
                        lambda: robot.snapshot().safety_state == safety, 5.0))
                    now = robot.snapshot()
                    self.assertEqual(now.ctrl_mode, was.ctrl_mode)
                    self.assertEqual(now.motion_commands, was.motion_commands)
                    self.assertEqual(now.primitive.name, "")
                del tel
        del sims

    def test_clear_fault_and_peer_wait_end_on_interrupt(self):
        sims = SimRobots("inf")
        sn, robot = sims.add()
        tel = q.DeviceTeleopLAN([sn], LOOPBACK)
        robot.inject_fault(oxbrinsim.Fault.CRITICAL)  # ClearFault cannot clear it
        time.sleep(0.2)
        wan_sn, _ = sims.add()
        wan = q.JointTeleopWAN(wan_sn, wan_cfg())
        wan.Init()
        cases = [
            ("ClearFault(30)", lambda: tel.ClearFault(30)),
            ("SyncPose(True) without a peer", lambda: wan.SyncPose(True)),
        ]
        for name, call in cases:
            with self.subTest(name):
                waiter = interrupt_after(1.0)
                start = time.monotonic()
                with self.assertRaises(KeyboardInterrupt):
                    call()
                self.assertLess(time.monotonic() - start, INTERRUPTED_WITHIN_S)
                waiter.kill()
                waiter.wait()
        del tel, wan, sims


if __name__ == "__main__":
    unittest.main()
