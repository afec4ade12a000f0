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
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial

# Generous: an uninterrupted call lasts 30 s or more.
INTERRUPTED_WITHIN_S = 10.0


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

    def test_clear_fault_and_peer_wait_end_on_interrupt(self):
        sims = SimRobots("inf")
        sn, robot = sims.add()
        tel = q.DeviceTeleopLAN([sn], LOOPBACK)
        robot.inject_fault(oxbrinsim.Fault.CRITICAL)  # ClearFault cannot clear it
        time.sleep(0.2)
        cfg = q.NetworkCfg()
        cfg.is_tcp_server = True
        cfg.public_ipv4_address = "127.0.0.1"
        cfg.listening_port = free_port()
        cfg.wan_interface_whitelist = LOOPBACK
        cfg.lan_interface_whitelist = LOOPBACK
        wan_sn, _ = sims.add()
        wan = q.JointTeleopWAN(wan_sn, cfg)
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
