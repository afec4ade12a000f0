"""CartesianTeleopLAN from Python against simulated robots: the binding's
length checks and defaults, and a pair driven end to end while a scripted
hand moves the leader's TCP."""

import math
import time
import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, wait_for


class CartesianBindingTest(unittest.TestCase):
    """Two connected pairs, never started."""

    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("clb")
        cls.sns, cls.robots = cls.sims.pairs(2)
        cls.tel = q.CartesianTeleopLAN(cls.sns, LOOPBACK)

    @classmethod
    def tearDownClass(cls):
        del cls.tel
        del cls.sims

    def test_results(self):
        t = self.tel
        self.assertEqual(repr(t), "<oxbrin::qev::CartesianTeleopLAN>")
        self.assertEqual(t.ClearFault(), [(True, True), (True, True)])
        self.assertEqual(t.fault(1), (False, False))
        inputs = t.digital_inputs(1)
        self.assertEqual([len(x) for x in inputs], [18, 18])
        for idx in (0, 1):
            leader, follower = t.instances(idx)
            self.assertEqual((leader.serial_number(), follower.serial_number()), self.sns[idx])

    def test_argument_errors(self):
        t = self.tel
        cases = [
            (lambda: t.SyncPose(0, [0.4, 0.0, 0.3, 1.0, 0.0, 0.0]), RuntimeError,
             "sync_pose must have size kPoseSize"),
            (lambda: t.SetCartesianImpedance(0, [0.5] * 5, [0.9] * 3), RuntimeError,
             "K_x_ratio must have size kCartDoF"),
            (lambda: t.SetCartesianImpedance(0, [0.5] * 6, [0.9] * 3), RuntimeError,
             "Z_x must have size kCartDoF if provided"),
            (lambda: t.SetInertiaShaping(0, [(True, 2.0)] * 5), RuntimeError,
             "shaped_cart_inertia must have size kCartDoF"),
            (lambda: t.SetInertiaShaping(0, [(True, 2.0), 3.0] * 3), TypeError, None),
            (lambda: t.SetNullSpacePostures(0, [[0.0] * 7]), TypeError, None),
            (lambda: t.SyncPose(0, "abcdefg"), TypeError, None),
            (lambda: t.fault(-1), TypeError, None),
            (lambda: t.robot_states(2.0), TypeError, None),
            (lambda: t.fault(2), ValueError,
             "[oxbrin::qev::CartesianTeleopLAN::fault] Input parameter [idx] is outside the "
             "valid range"),
            # Lengths right: the class refuses the order of calls.
            (lambda: t.SyncPose(0, (0, 0, 1, 1, 0, 0, 0)), RuntimeError, None),
            (lambda: t.SetCartesianImpedance(0, [0.5] * 6), RuntimeError, None),
            (lambda: t.SetNullSpacePostures(0, ([0.0] * 7, [0.0] * 7)), RuntimeError, None),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        t.SetInertiaShaping(0, [(True, 2.0)] * 6)
        t.Activate(idx=1, activated=False)


class CartesianRunTest(unittest.TestCase):
    def test_follower_tracks_leader_moved_by_hand(self):
        sims = SimRobots("clr")
        sns, robots = sims.pairs(1)
        (lead, fol), = robots
        tel = q.CartesianTeleopLAN(sns, LOOPBACK)
        tel.Init()
        leader_pose = tel.robot_states(0)[0].tcp_pose
        tel.SyncPose(0, leader_pose)
        tel.Start()
        self.assertEqual(fol.snapshot().mode_name, "RT_CARTESIAN_MOTION_FORCE")

        # Ratios reach the robots in axis order, with damping 0.7 by default.
        tel.SetCartesianImpedance(0, [0.5] * 6)
        self.assertTrue(wait_for(lambda: fol.snapshot().cartesian_stiffness[0] > 0, 2.0))
        base = fol.snapshot().cartesian_stiffness
        ratios = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
        tel.SetCartesianImpedance(0, ratios, [])
        self.assertTrue(wait_for(lambda: fol.snapshot().cartesian_stiffness != base, 2.0))
        now = fol.snapshot().cartesian_stiffness
        for a in range(6):
            self.assertAlmostEqual(now[a] / base[a], ratios[a] / 0.5, places=6)
        # Back to the class's coupling stiffness.
        tel.SetCartesianImpedance(0, [0.1, 0.1, 0.1, 0.005, 0.005, 0.005])
        tel.SetNullSpacePostures(0, [lead.q_home, fol.q_home])

        tel.Activate(0, True)
        p0 = list(lead.snapshot().tcp_pose)
        p1 = list(p0)
        p1[1] += 0.05
        lead.start_hand_tcp_waypoints([0.0, 1.5], [p0, p1])
        self.assertTrue(wait_for(
            lambda: abs(tel.robot_states(0)[0].tcp_pose[1] - p0[1]) > 0.03, 5.0),
            "the hand did not move the leader")
        # The follower comes along.
        self.assertTrue(wait_for(lambda: math.dist(*(s.tcp_pose[:3] for s in
                                                     tel.robot_states(0))) < 0.01, 5.0))
        lead.stop_hand()
        self.assertFalse(tel.any_fault())
        tel.Stop()
        self.assertEqual(fol.snapshot().mode_name, "IDLE")


if __name__ == "__main__":
    unittest.main()
