"""One robot, one teleoperation: a serial number named twice in one object
is refused at construction, and a robot that a running object streams to
cannot be taken over by another object of the process, nor by another
process of the machine, until the first one stops (or its process dies)."""

import json
import os
import selectors
import subprocess
import sys
import tempfile
import time
import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial

RT_JOINT_IMPEDANCE = 3
IN_USE = "is in use by another running teleoperation, stop that one first"
JOINT = "[oxbrin::qev::JointTeleopLAN"


def in_use_by(pid):
    return f"is in use by another process (pid {pid}), stop that one first"


# A second process: statements (one JSON string a line) run with oxbrinqev
# as `q` and LOOPBACK, each answered by one line: "ok", or "<exception
# type>: <text>". Log lines go to the standard error.
OTHER_PROCESS = r"""
import json, os, sys
replies = os.fdopen(os.dup(1), "w", buffering=1)
os.dup2(2, 1)
import oxbrinqev as q
import oxbrinzul
ns = {"q": q, "LOOPBACK": ["127.0.0.1"]}
for line in sys.stdin:
    try:
        exec(json.loads(line), ns)
        replies.write("ok\n")
    except Exception as e:
        replies.write(json.dumps(f"{type(e).__name__}: {e}") + "\n")
"""


class OtherProcess:
    """A JointTeleopLAN `t` on (leader, follower) in a process of its own."""

    def __init__(self, leader_sn, follower_sn):
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(
            [sys.executable, "-B", "-c", OTHER_PROCESS],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.pid = self.proc.pid
        self._buf = b""
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.proc.stdout, selectors.EVENT_READ)
        answer = self.run(f"t = q.JointTeleopLAN([('{leader_sn}', '{follower_sn}')], LOOPBACK)")
        assert answer == "ok", answer

    def run(self, statement, timeout=60.0):
        """The answer to one statement: "ok" or "<type>: <text>"."""
        self.proc.stdin.write((json.dumps(statement) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer(timeout)

    def _answer(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = end - time.monotonic()
            chunk = (os.read(self.proc.stdout.fileno(), 65536)
                     if left > 0 and self._sel.select(left) else None)
            if not chunk:
                self.log.seek(0)
                raise AssertionError(f"process {self.pid}: no answer (rc {self.proc.poll()})\n"
                                     + self.log.read()[-3000:])
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return "ok" if line == b"ok" else json.loads(line)

    def kill(self):
        self.proc.kill()
        self.proc.wait(30)

    def close(self):
        self.proc.stdin.close()  # its end of input: it ends
        self.proc.wait(60)
        self._sel.close()
        self.log.close()


class DuplicateSerialTest(unittest.TestCase):
    """Refused before any robot is contacted: the names need not exist."""

    def test_a_repeated_serial_number_is_named(self):
        wan = lambda pairs: q.TransparentCartesianTeleopWAN(  # noqa: E731
            pairs, q.Role.WAN_TELEOP_LEADER, q.NetworkCfg())
        cases = [
            (lambda: q.JointTeleopLAN([("Tolva4-d1", "Tolva4-d1")], LOOPBACK),
             "[oxbrin::qev::JointTeleopLAN]", "Tolva4-d1", "robot_pairs_sn"),
            (lambda: q.JointTeleopLAN([("Tolva4-d1", "Tolva4-d2"), ("Tolva4-d3", "Tolva4-d2")],
                                      LOOPBACK),
             "[oxbrin::qev::JointTeleopLAN]", "Tolva4-d2", "robot_pairs_sn"),
            (lambda: q.CartesianTeleopLAN([("Tolva4-d1", "Tolva4-d2"), ("Tolva4-d2", "Tolva4-d3")],
                                          LOOPBACK),
             "[oxbrin::qev::CartesianTeleopLAN]", "Tolva4-d2", "robot_pairs_sn"),
            (lambda: q.TransparentCartesianTeleopLAN([("Tolva4s-d1", "Tolva4s-d1")], LOOPBACK),
             "[oxbrin::qev::TransparentCartesianTeleopLAN]", "Tolva4s-d1", "robot_pairs_sn"),
            (lambda: wan([("Tolva4s-d1", "Tolva4s-d1")]),
             "[oxbrin::qev::TransparentCartesianTeleopWAN]", "Tolva4s-d1", "robot_pairs_sn"),
            (lambda: q.DeviceTeleopLAN(["Tolva4-d1", "Tolva4-d2", "Tolva4-d1"], LOOPBACK),
             "[oxbrin::qev::DeviceTeleopLan]", "Tolva4-d1", "robot_sn_vec"),
        ]
        for make, tag, sn, arg in cases:
            with self.subTest(tag=tag, sn=sn):
                with self.assertRaises(ValueError) as ctx:
                    make()
                self.assertEqual(str(ctx.exception),
                                 f"{tag} Robot [{sn}] appears more than once in {arg}")


class TakeOverTest(unittest.TestCase):
    """A joint pair runs; other objects on its follower are refused before
    they touch it, until the pair stops."""

    def test_a_streamed_robot_is_refused_to_others_until_stop(self):
        sims = SimRobots("clm")

        def add():  # robots with a force sensor, as the transparent class needs
            sn = unique_serial("clm", "Tolva4s")
            return sn, sims.box.add_robot(sn)

        (leader_sn, _), (follower_sn, follower) = add(), add()
        first = q.JointTeleopLAN([(leader_sn, follower_sn)], LOOPBACK)
        first.Init()
        first.SyncPose(0, [])
        first.Start()
        self.assertEqual(follower.snapshot().ctrl_mode, RT_JOINT_IMPEDANCE)

        device = q.DeviceTeleopLAN([follower_sn], LOOPBACK)
        transparent = q.TransparentCartesianTeleopLAN([(add()[0], follower_sn)], LOOPBACK)
        other_joint = q.JointTeleopLAN([(add()[0], follower_sn)], LOOPBACK)
        refusals = [
            (lambda: device.Init(), "[oxbrin::qev::DeviceTeleopLan::Init]"),
            (lambda: transparent.Init(), "[oxbrin::qev::TransparentCartesianTeleopLAN::Init]"),
            (lambda: transparent.InitWithIdx(0),
             "[oxbrin::qev::TransparentCartesianTeleopLAN::Init]"),
            (lambda: other_joint.Init(), "[oxbrin::qev::JointTeleopLAN::Init]"),
        ]
        for call, tag in refusals:
            with self.subTest(tag=tag):
                with self.assertRaises(RuntimeError) as ctx:
                    call()
                self.assertEqual(str(ctx.exception), f"{tag} Robot [{follower_sn}] {IN_USE}")
        # Nothing happened to the follower: the first pair still drives it.
        self.assertEqual(follower.snapshot().ctrl_mode, RT_JOINT_IMPEDANCE)
        self.assertFalse(first.any_fault())

        # Stop releases: the device takes the follower and holds it in turn,
        # now refusing the first object; destroying the device releases it.
        first.Stop()
        device.Init(q.ZeroFTSensor.Disable)
        cmds = q.MotionControlCmds()
        device.Start([cmds])
        with self.assertRaises(RuntimeError) as ctx:
            first.Init()
        self.assertEqual(str(ctx.exception),
                         f"[oxbrin::qev::JointTeleopLAN::Init] Robot [{follower_sn}] {IN_USE}")
        del device
        first.Init()
        del first, transparent, other_joint
        del sims


class OtherProcessTest(unittest.TestCase):
    """The robots of a running joint pair are refused to another process
    before it touches them, naming the robot and the process that holds it,
    until the pair stops or its process dies."""

    def setUp(self):
        self.sims = SimRobots("xpc")
        self.leader_sn, self.follower_sn = (unique_serial("xpc", "Tolva4s") for _ in range(2))
        self.leader = self.sims.box.add_robot(self.leader_sn)
        self.follower = self.sims.box.add_robot(self.follower_sn)
        self.pair = (self.leader_sn, self.follower_sn)
        self.others = []

    def tearDown(self):
        for other in self.others:
            if other.proc.poll() is None:
                other.kill()
        del self.sims

    def other_process(self):
        other = OtherProcess(*self.pair)
        self.others.append(other)
        return other

    def assert_driven(self):
        for arm in (self.leader, self.follower):
            self.assertEqual(arm.snapshot().ctrl_mode, RT_JOINT_IMPEDANCE)

    def test_init_sync_pose_and_start_of_another_process_are_refused(self):
        first = q.JointTeleopLAN([self.pair], LOOPBACK)
        other = self.other_process()
        # Brought up while nothing runs: accepted.
        for statement in ("t.Init()", "t.SyncPose(0, [])",
                          f"c = q.CartesianTeleopLAN([{self.pair}], LOOPBACK)\nc.Init()"):
            self.assertEqual(other.run(statement), "ok", statement)
        first.Init()
        first.SyncPose(0, [])
        first.Start()
        self.assert_driven()

        for statement, op in [("t.SyncPose(0, [])", "SyncPose"), ("t.Start()", "Start"),
                              ("t.Init()", "Init")]:
            with self.subTest(op=op):
                self.assertEqual(other.run(statement),
                                 f"RuntimeError: {JOINT}::{op}] Robot [{self.leader_sn}] "
                                 + in_use_by(os.getpid()))
        for statement, tag, sn in [
                ("c.SyncPose(0, [0.5, 0, 0.3, 0, 1, 0, 0])",
                 "[oxbrin::qev::CartesianTeleopLAN::SyncPose]", self.leader_sn),
                (f"d = q.DeviceTeleopLAN(['{self.follower_sn}'], LOOPBACK)\nd.Init()",
                 "[oxbrin::qev::DeviceTeleopLan::Init]", self.follower_sn)]:
            with self.subTest(tag=tag):
                self.assertEqual(other.run(statement),
                                 f"RuntimeError: {tag} Robot [{sn}] " + in_use_by(os.getpid()))
        # The first pair runs on, unharmed.
        self.assert_driven()
        self.assertFalse(first.any_fault())

        # Once it stops, the other process takes the robots, and this one is
        # refused in turn.
        first.Stop()
        for statement in ("del c, d", "t.Init()", "t.SyncPose(0, [])", "t.Start()"):
            self.assertEqual(other.run(statement), "ok", statement)
        self.assert_driven()
        with self.assertRaises(RuntimeError) as ctx:
            first.Init()
        self.assertEqual(str(ctx.exception),
                         f"{JOINT}::Init] Robot [{self.leader_sn}] " + in_use_by(other.pid))
        self.assertEqual(other.run("t.Stop()"), "ok")
        other.close()
        del first

    def test_a_killed_holder_leaves_nothing_behind(self):
        holder = self.other_process()
        for statement in ("t.Init()", "t.SyncPose(0, [])", "t.Start()"):
            self.assertEqual(holder.run(statement), "ok", statement)
        second = q.JointTeleopLAN([self.pair], LOOPBACK)
        with self.assertRaises(RuntimeError) as ctx:
            second.Init()
        self.assertEqual(str(ctx.exception),
                         f"{JOINT}::Init] Robot [{self.leader_sn}] " + in_use_by(holder.pid))

        holder.kill()
        newcomer = self.other_process()
        for statement in ("t.Init()", "t.SyncPose(0, [])", "t.Start()"):
            self.assertEqual(newcomer.run(statement), "ok", statement)
        self.assert_driven()
        self.assertEqual(newcomer.run("t.Stop()"), "ok")
        newcomer.close()
        del second


if __name__ == "__main__":
    unittest.main()
