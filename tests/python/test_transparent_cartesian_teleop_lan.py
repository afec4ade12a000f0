"""TransparentCartesianTeleopLAN from Python against simulated robots: the
binding's conversions, defaults and errors, and a pair driven end to end: a
scripted hand moves the leader, the follower follows and meets a wall that
only it has."""

import math
import time
import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import (LOOPBACK, SimRobots, skip_speed_check_under_asan, tcp_comes_to_rest,
                              unique_serial, wait_for)

TAG = "[oxbrin::qev::TransparentCartesianTeleopLAN]"
# The scripted hand's spring, N/m: a hand, not a vice (a step delayed by a
# loaded machine then meets newtons, not hundreds).
HAND = 3000.0
# Bound of a wait for the arms: generous, since a loaded machine holds the
# simulator's ticks up (and the hand with them), while the verdict is the
# same whenever the arms get there.
WAIT = 15.0


def op(name):
    return f"[oxbrin::qev::TransparentCartesianTeleopLAN::{name}]"


def add_pair(sims):
    """A (leader, follower) pair of Tolva4s arms, which have the force-torque
    sensor the transparent teleoperation needs."""
    sns, robots = [], []
    for _ in range(2):
        sn = unique_serial(sims.tag, "Tolva4s")
        sns.append(sn)
        robots.append(sims.box.add_robot(sn))
    return tuple(sns), tuple(robots)


class TransparentBindingTest(unittest.TestCase):
    """One connected pair, never started."""

    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("tlb")
        cls.sn, cls.robots = add_pair(cls.sims)
        cls.tel = q.TransparentCartesianTeleopLAN([cls.sn], LOOPBACK)

    @classmethod
    def tearDownClass(cls):
        del cls.tel
        del cls.sims

    def test_results(self):
        t = self.tel
        self.assertEqual(repr(t), "<oxbrin::qev::TransparentCartesianTeleopLAN>")
        self.assertTrue(t.stopped(0))
        self.assertFalse(t.any_fault())
        self.assertEqual(t.fault(0), (False, False))
        inputs = t.digital_inputs(0)
        self.assertIsInstance(inputs, tuple)
        self.assertEqual([len(x) for x in inputs], [18, 18])
        leader, follower = t.instances(0)
        self.assertEqual((leader.serial_number(), follower.serial_number()), self.sn)
        states = t.robot_states(0)
        self.assertEqual(len(states), 2)
        self.assertEqual(len(states[0].tcp_pose), 7)
        self.assertEqual(t.ClearFault(0), [(False, False)])  # no wait: asked, not yet seen clear

        lock = q.AxisLock()
        lock.coord = q.CoordType.WORLD
        lock.lock_trans_axis = [False, True, False]
        t.SetAxisLockCmd(0, lock)
        back = t.GetAxisLockState(0)
        self.assertEqual(back.coord, q.CoordType.WORLD)
        self.assertEqual(list(back.lock_trans_axis), [False, True, False])
        t.SetAxisLockCmd(idx=0, cmd=q.AxisLock())
        # Defaults: in_world=True, factor=1.0.
        t.SetRepulsiveForce(0, [0.0, 0.0, 1.0])
        t.SetWrenchFeedbackScalingFactor(0)
        t.SetWrenchFeedbackScalingFactor(idx=0, factor=3.0)

    def test_argument_errors(self):
        t = self.tel
        not_initialised = op("SetFollowerCartStiff") + " Initialization sequence has not been triggered yet"
        cases = [
            # Fixed-size lists convert only with exactly that many numbers.
            (lambda: t.SetRepulsiveForce(0, [1.0, 2.0]), TypeError, None),
            (lambda: t.SetFollowerMaxContactWrench(0, [1.0] * 5), TypeError, None),
            (lambda: t.SetLeaderMaxContactWrench(0, [1.0] * 7), TypeError, None),
            (lambda: t.fault(-1), TypeError, None),
            (lambda: t.Engage(0, "yes"), TypeError, None),
            # Both overloads of SetFollowerCartStiff reach the class.
            (lambda: t.SetFollowerCartStiff(0, 0.5), RuntimeError, not_initialised),
            (lambda: t.SetFollowerCartStiff(0, [100.0] * 6), RuntimeError, not_initialised),
            (lambda: t.SetFollowerCartStiff(0, [100.0] * 5), TypeError, None),
            # None where a registered type is expected: RuntimeError, empty
            # text, and the operation is not called.
            (lambda: t.Init(True, None), RuntimeError, ""),
            (lambda: t.InitWithIdx(0, True, None), RuntimeError, ""),
            (lambda: t.SetAxisLockCmd(0, None), RuntimeError, ""),
            # The class's errors, translated.
            (lambda: t.fault(1), ValueError, TAG + " Input parameter [idx] is outside the valid range"),
            (lambda: t.SetWrenchFeedbackScalingFactor(0, 3.5), ValueError,
             op("SetWrenchFeedbackScalingFactor") + " Input scale outside the valid range (0 ~ 3.000000)"),
            (lambda: t.Engage(0, True), RuntimeError, op("Engage") + " Start has not been triggered yet"),
            (lambda: t.Start(), RuntimeError, op("Start") + " Initialization sequence has not been triggered yet"),
            (lambda: t.SetLeaderNullSpacePosture(0, [0.0] * 7), RuntimeError,
             op("SetLeaderNullSpacePosture") + " Teleoperation control loop is not started yet"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as ctx:
                call()
            if text is not None:
                self.assertEqual(str(ctx.exception), text)
        self.assertTrue(t.stopped(0))

    def test_more_than_two_pairs(self):
        pairs = [(f"Tolva4s-TTLP{i}a", f"Tolva4s-TTLP{i}b") for i in range(3)]
        with self.assertRaises(ValueError) as ctx:
            q.TransparentCartesianTeleopLAN(pairs, LOOPBACK)
        self.assertEqual(str(ctx.exception),
                         TAG + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2")


class TransparentRunTest(unittest.TestCase):
    def test_follow_and_wall(self):
        skip_speed_check_under_asan(self, "how far a hand takes the pair in 1.5 s")
        sims = SimRobots("tlr")
        sn, (lead, fol) = add_pair(sims)
        tel = q.TransparentCartesianTeleopLAN([sn])
        tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        tel.Start()
        self.assertFalse(tel.stopped(0))
        tel.Engage(0, True)
        self.assertTrue(wait_for(lambda: fol.snapshot().motion_commands > 100, 5.0))

        # The hand takes the leader 4 cm along +y; the follower comes along.
        p0 = list(lead.snapshot().tcp_pose)
        f0 = list(fol.snapshot().tcp_pose)
        p1 = list(p0)
        p1[1] += 0.04
        lead.start_hand_tcp_waypoints([0.0, 1.0], [p0, p1], stiffness=HAND)
        time.sleep(1.5)
        moved = lead.snapshot().tcp_pose[1] - p0[1]
        self.assertGreater(moved, 0.03, "the hand did not move the leader")
        for arm in (lead, fol):
            snap = arm.snapshot()
            self.assertLess(snap.peak_speed_share, 1.0,
                            f"joint {snap.peak_speed_joint + 1} reached its speed limit")
        # Along, most of the way (a step delayed by a loaded machine may cost
        # the follower some of it), and not sideways.
        self.assertTrue(wait_for(lambda: fol.snapshot().tcp_pose[1] - f0[1] > 0.6 * moved, WAIT),
                        "the follower did not follow")
        self.assertTrue(tcp_comes_to_rest(fol, WAIT), "the follower does not come to rest")
        f1 = list(fol.snapshot().tcp_pose)
        self.assertLess(math.dist([f1[0], f1[2]], [f0[0], f0[2]]), 0.003)

        # A wall 1 cm ahead of the follower only; the hand goes on 3 cm.
        fol.set_wall([f1[0], f1[1] + 0.01, f1[2]], [0.0, -1.0, 0.0])
        p2 = list(p1)
        p2[1] += 0.03
        lead.start_hand_tcp_waypoints([0.0, 1.0], [p1, p2], stiffness=HAND)
        self.assertTrue(wait_for(lambda: fol.snapshot().wall_depth > 0.0, WAIT), "no contact")
        time.sleep(1.5)
        snap = fol.snapshot()
        self.assertLess(snap.wall_depth, 0.005, "the follower went through the wall")
        self.assertGreater(-snap.wall_force[1], 1.0, "the follower does not press on the wall")
        self.assertFalse(tel.any_fault())
        lead.stop_hand()
        fol.clear_wall()

        tel.Stop()
        self.assertTrue(tel.stopped(0))
        self.assertEqual(fol.snapshot().mode_name, "IDLE")
        self.assertEqual(lead.snapshot().mode_name, "IDLE")
        del tel


if __name__ == "__main__":
    unittest.main()
