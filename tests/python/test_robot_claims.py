"""One robot, one teleoperation: a serial number named twice in one object
is refused at construction, and a robot that a running object streams to
cannot be taken over by another object of the process until the first one
stops."""

import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial

RT_JOINT_IMPEDANCE = 3
IN_USE = "is in use by another running teleoperation, stop that one first"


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


if __name__ == "__main__":
    unittest.main()
