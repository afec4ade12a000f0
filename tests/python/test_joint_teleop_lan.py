"""JointTeleopLAN from Python against simulated robots: the binding's
arguments, defaults and results, and a pair driven end to end while a
scripted hand moves the leader."""

import math
import time
import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, wait_for


class JointBindingTest(unittest.TestCase):
    """One connected pair, never started: what the binding converts, passes
    and refuses."""

    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("jlb")
        cls.sns, cls.robots = cls.sims.pairs(1)
        cls.tel = q.JointTeleopLAN(robot_pairs_sn=[list(cls.sns[0])],
                                   network_interface_whitelist=LOOPBACK)

    @classmethod
    def tearDownClass(cls):
        del cls.tel
        del cls.sims

    def test_results(self):
        t = self.tel
        self.assertEqual(repr(t), "<oxbrin::qev::JointTeleopLAN>")
        self.assertEqual(t.DoF(0), 7)
        self.assertEqual(t.fault(0), (False, False))
        self.assertIs(t.any_fault(), False)
        self.assertEqual(t.ClearFault(), [(True, True)])
        inputs = t.digital_inputs(0)
        self.assertIsInstance(inputs, tuple)
        self.assertEqual([len(x) for x in inputs], [18, 18])
        leader, follower = t.instances(0)
        self.assertEqual((leader.serial_number(), follower.serial_number()), self.sns[0])
        ls, fs = t.robot_states(0)
        self.assertEqual((len(ls.link_position), len(fs.link_position)), (7, 7))

    def test_argument_errors(self):
        t = self.tel
        cases = [
            (lambda: t.Init(True), TypeError, None),
            (lambda: t.fault(-1), TypeError, None),
            (lambda: t.DoF(0.0), TypeError, None),
            (lambda: t.ClearFault(-1), TypeError, None),
            (lambda: t.SetInertiaShaping(0, [True, 2.0]), TypeError, None),
            (lambda: t.SyncPose(0, "abc"), TypeError, None),
            (lambda: q.JointTeleopLAN([("a", "b", "c")]), TypeError, None),
            (lambda: t.fault(1), ValueError,
             "[oxbrin::qev::JointTeleopLAN::fault] Input parameter [idx] is outside the valid range"),
            (lambda: t.SetInertiaShaping(0, [(True, 2.0)] * 6), ValueError, None),
            # The binding passes any length; the class compares with the DoF.
            (lambda: t.SyncPose(0), RuntimeError,
             "[oxbrin::qev::JointTeleopLAN::SyncPose] Initialization sequence has not been "
             "triggered yet"),
            (lambda: t.SetJointImpedance(0, [0.5] * 7), RuntimeError,
             "[oxbrin::qev::JointTeleopLAN::SetJointImpedance] Teleoperation control loop is not "
             "started yet"),
            (lambda: t.Start(), RuntimeError, None),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        # Accepted as they are.
        t.SetInertiaShaping(0, [(True, 2.0)] * 7)
        t.SetInertiaShaping(idx=0, shaped_joint_inertia=[[False, 1]] * 7)
        t.Activate(0, 0)
        t.SetSoftLimit(0, zone_degrees=5)


class JointRunTest(unittest.TestCase):
    def test_follower_tracks_leader_moved_by_hand(self):
        sims = SimRobots("jlr")
        sns, robots = sims.pairs(1)
        (lead, fol), = robots
        tel = q.JointTeleopLAN(sns, LOOPBACK)
        tel.Init()
        tel.SyncPose(0)
        tel.Start()
        self.assertEqual(fol.snapshot().mode_name, "RT_JOINT_IMPEDANCE")

        # The stiffness ratios reach both robots, with seven damping ratios
        # of 0.7 by default: the ratio of two settings is the ratio of the
        # ratios, joint by joint.
        ratios = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]
        tel.SetJointImpedance(0, [0.5] * 7)
        self.assertTrue(wait_for(lambda: fol.snapshot().joint_stiffness[0] > 0, 2.0))
        base = fol.snapshot().joint_stiffness
        tel.SetJointImpedance(0, ratios, [0.7] * 7)
        self.assertTrue(wait_for(lambda: fol.snapshot().joint_stiffness != base, 2.0))
        now = fol.snapshot().joint_stiffness
        for j in range(7):
            self.assertAlmostEqual(now[j] / base[j], ratios[j] / 0.5, places=6)
        tel.SetJointImpedance(0, [0.02] * 7)  # back to the class's coupling stiffness

        tel.Activate(0, True)
        q0 = list(lead.snapshot().q)
        amp = [0.15, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0]
        lead.start_hand_joint_sine(q0, amp, period_s=4.0)
        # The follower takes the leader's swing (judged over the whole run:
        # single samples lag on a loaded machine).
        lead_j1, fol_j1, errors = [], [], []
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3.2:
            time.sleep(0.05)
            ls, fs = tel.robot_states(0)
            lead_j1.append(ls.link_position[0])
            fol_j1.append(fs.link_position[0])
            errors.append(max(abs(a - b) for a, b in zip(ls.link_position, fs.link_position)))
        lead.stop_hand()
        lead_range = max(lead_j1) - min(lead_j1)
        self.assertGreater(lead_range, 0.05, "the hand did not move the leader")
        self.assertGreater(max(fol_j1) - min(fol_j1), 0.8 * lead_range)
        self.assertLess(sum(errors) / len(errors), 0.04)
        self.assertFalse(tel.any_fault())
        tel.Stop()
        self.assertEqual(lead.snapshot().mode_name, "IDLE")


if __name__ == "__main__":
    unittest.main()
