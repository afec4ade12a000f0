"""Real-time privileges are checked when a teleoperation object is built:
in a process that may neither use SCHED_FIFO nor lock memory, every class
refuses at construction, naming both ways to the privileges, before any of
its robots received a command."""

import ctypes
import json
import os
import resource
import subprocess
import sys
import textwrap
import unittest

from oxbrin_test_util import UNDER_ASAN

CHILD = textwrap.dedent("""\
    import json, os, socket
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        print("RESULT", json.dumps({"skip": "SCHED_FIFO still allowed in the child"}))
        raise SystemExit(0)
    except PermissionError:
        pass
    import oxbrinqev as q
    from oxbrin_test_util import LOOPBACK, SimRobots

    sim = SimRobots("rtpriv")
    (a, ra), (b, rb) = sim.add(), sim.add()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cfg = q.NetworkCfg()
    cfg.is_tcp_server = True
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK

    def state(r):
        snap = r.snapshot()
        return [r.command_stats().received, snap.motion_commands, str(snap.system_state),
                str(snap.ctrl_mode)]

    before = {a: state(ra), b: state(rb)}
    cases = {
        "JointTeleopLAN": lambda: q.JointTeleopLAN([(a, b)], LOOPBACK),
        "CartesianTeleopLAN": lambda: q.CartesianTeleopLAN([(a, b)], LOOPBACK),
        "DeviceTeleopLAN": lambda: q.DeviceTeleopLAN([a], LOOPBACK),
        "TransparentCartesianTeleopLAN": lambda: q.TransparentCartesianTeleopLAN([(a, b)], LOOPBACK),
        "TransparentCartesianTeleopWAN":
            lambda: q.TransparentCartesianTeleopWAN([(a, b)], q.Role.WAN_TELEOP_LEADER, cfg),
        "JointTeleopWAN": lambda: q.JointTeleopWAN(a, cfg),
    }
    refused = {}
    for name, make in cases.items():
        try:
            make()
            refused[name] = None
        except Exception as e:
            refused[name] = f"{type(e).__name__}: {e}"
    print("RESULT", json.dumps({"refused": refused, "before": before,
                      "after": {a: state(ra), b: state(rb)}}))
""")

PR_CAPBSET_DROP = 24
CAP_IPC_LOCK = 14
CAP_SYS_NICE = 23


def drop_realtime_privileges():
    """In the forked child before exec: the two capabilities leave the bounding
    set (so root does not get them back at exec) and both limits go to 0."""
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (CAP_SYS_NICE, CAP_IPC_LOCK):
        libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)  # refused without CAP_SETPCAP: none to drop
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))


class RealtimePrivilegesTest(unittest.TestCase):
    def test_every_class_refuses_before_any_robot_is_commanded(self):
        r = subprocess.run([sys.executable, "-B", "-c", CHILD], capture_output=True, text=True,
                           timeout=240, preexec_fn=drop_realtime_privileges)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        result = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")]
        self.assertEqual(len(result), 1, r.stdout + r.stderr)
        out = json.loads(result[0][len("RESULT "):])
        if "skip" in out:
            self.skipTest(out["skip"])
        for name, text in out["refused"].items():
            with self.subTest(cls=name):
                self.assertIsNotNone(text, f"{name} was constructed without privileges")
                self.assertTrue(text.lower().startswith(f"runtimeerror: [oxbrin::qev::{name.lower()}] "),
                                text)
                words = ["real-time privileges", "SCHED_FIFO", "mlockall", "root",
                         "CAP_SYS_NICE", "CAP_IPC_LOCK", "rtprio", "memlock"]
                if UNDER_ASAN:
                    words.remove("mlockall")  # the sanitizer's mlockall always succeeds
                for word in words:
                    self.assertIn(word, text)
        # No robot received a command of any kind, nor changed its state or mode.
        self.assertEqual(out["after"], out["before"], r.stderr)
        for received, motion, _, _ in out["after"].values():
            self.assertEqual((received, motion), (0, 0))


if __name__ == "__main__":
    unittest.main()
