"""TransparentCartesianTeleopWAN from Python, one site with its simulated
robot and no peer: the binding's conversions, defaults, results and errors.
(The two sites coupled, as two processes, are run_transparent_wan_two_sites.py.)"""

import unittest

import oxbrinqev as q
import oxbrinzul
from oxbrin_test_util import SimRobots, unique_serial
from transparent_wan_site import free_port, loopback_cfg

TAG = "[oxbrin::qev::TransparentCartesianTeleopWAN]"


def op(name):
    return f"[oxbrin::qev::TransparentCartesianTeleopWAN::{name}]"


class TransparentWanBindingTest(unittest.TestCase):
    """A leader site of one pair whose follower site never comes."""

    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("twb")
        cls.leader_sn = unique_serial("twb", "Tolva4s")
        cls.sim = cls.sims.box.add_robot(cls.leader_sn)
        cls.pairs = [(cls.leader_sn, unique_serial("twbabsent", "Tolva4s"))]
        cls.tel = q.TransparentCartesianTeleopWAN(cls.pairs, q.Role.WAN_TELEOP_LEADER,
                                                  loopback_cfg(True, free_port()))

    @classmethod
    def tearDownClass(cls):
        del cls.tel
        del cls.sims

    def test_results(self):
        t = self.tel
        self.assertEqual(repr(t), "<oxbrin::qev::TransparentCartesianTeleopWAN>")
        doc = q.TransparentCartesianTeleopWAN.CheckTeleopConnectionLatency.__doc__
        self.assertIn("CheckTeleopConnectionLatency(self", doc)
        self.assertIn("Return (connected: bool, latency_ms: float)", doc)
        # No peer: nothing measured yet.
        connected, latency = t.CheckTeleopConnectionLatency(0)
        self.assertIs(connected, False)
        self.assertIsInstance(latency, float)
        self.assertEqual(latency, 0.0)
        self.assertTrue(t.stopped(0))
        self.assertIs(t.fault(0), False)
        inputs = t.digital_inputs(0)
        self.assertIsInstance(inputs, list)
        self.assertEqual(len(inputs), 18)
        robot = t.instance(0)
        self.assertIsInstance(robot, oxbrinzul.Robot)
        self.assertEqual(robot.serial_number(), self.leader_sn)
        self.assertEqual(len(t.robot_states(0).tcp_pose), 7)
        cleared = t.ClearFault(0)  # no wait: asked, maybe not yet seen clear
        self.assertEqual(len(cleared), 1)
        self.assertIsInstance(cleared[0], bool)
        # Defaults: 200 ms.
        t.SetTeleopLatencyLimit(0)
        t.SetTeleopLatencyLimit(idx=0, threshold_ms=350.0)
        t.SetTeleopLatencyLimit(0)

        lock = q.AxisLock()
        lock.coord = q.CoordType.TCP
        lock.lock_ori_axis = [True, False, False]
        t.SetAxisLockCmd(0, lock)
        back = t.GetAxisLockState(0)
        back.lock_ori_axis = [False, False, True]  # a copy: changes nothing
        self.assertEqual(list(t.GetAxisLockState(0).lock_ori_axis), [True, False, False])
        self.assertEqual(t.GetAxisLockState(0).coord, q.CoordType.TCP)
        t.SetAxisLockCmd(idx=0, cmd=q.AxisLock())

    def test_argument_errors(self):
        t = self.tel
        cases = [
            (lambda: t.CheckTeleopConnectionLatency(-1), TypeError, None),
            (lambda: t.CheckTeleopConnectionLatency(1), ValueError,
             TAG + " Input parameter [idx] is outside the valid range"),
            (lambda: t.fault(2 ** 32), TypeError, None),
            (lambda: t.stopped(0.0), TypeError, None),
            (lambda: t.SetMaxContactWrench(0, [0.0] * 5), TypeError, None),
            (lambda: t.SetAxisLockCmd(0, 3), TypeError, None),
            (lambda: t.ClearFault(-1), TypeError, None),
            (lambda: t.SetTeleopLatencyLimit(0, 400.0), ValueError,
             "[oxbrin::qev_client::TransparentWANClient::SetTeleopLatencyLimit] The threshold "
             "for maximum delay cannot exceed 350ms."),
            (lambda: t.SetTeleopLatencyLimit(0, 0.0), ValueError,
             "[oxbrin::qev_client::TransparentWANClient::SetTeleopLatencyLimit] threshold_ms "
             "must be positive."),
            (lambda: t.SetTeleopLatencyLimit(0, float("nan")), ValueError, None),
            # None where a registered type is expected: RuntimeError, empty text.
            (lambda: t.SetAxisLockCmd(0, None), RuntimeError, ""),
            (lambda: t.Init(True, None), RuntimeError, ""),
            (lambda: t.InitWithIdx(0, True, None), RuntimeError, ""),
            # Out of sequence.
            (lambda: t.Start(), RuntimeError,
             op("Start") + " Initialization sequence has not been triggered yet"),
            (lambda: t.Engage(0, True), RuntimeError, op("Engage") + " Start has not been triggered yet"),
            (lambda: t.SetNullSpacePosture(0, [0.0] * 7), RuntimeError,
             op("SetNullSpacePosture") + " Teleoperation control loop is not started yet"),
            (lambda: t.SetMaxContactWrench(0, [1.0] * 6), RuntimeError,
             op("SetMaxContactWrench") + " Teleoperation control loop is not started yet"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as ctx:
                call()
            if text is not None:
                self.assertEqual(str(ctx.exception), text)
        self.assertTrue(t.stopped(0))

    def test_construction_errors(self):
        pairs = [(f"Tolva4s-TTWP{i}a", f"Tolva4s-TTWP{i}b") for i in range(3)]
        cfg = loopback_cfg(True, free_port())
        cases = [
            (lambda: q.TransparentCartesianTeleopWAN(pairs, q.Role.WAN_TELEOP_LEADER, cfg),
             ValueError, TAG + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2"),
            # The default configuration has no public address.
            (lambda: q.TransparentCartesianTeleopWAN(pairs[:1], q.Role.WAN_TELEOP_LEADER),
             ValueError, TAG + " Invalid public IPv4 address."),
            (lambda: q.TransparentCartesianTeleopWAN(pairs[:1], 2, cfg), TypeError, None),
            (lambda: q.TransparentCartesianTeleopWAN(pairs[:1], q.Role.WAN_TELEOP_LEADER, "cfg"),
             TypeError, None),
            (lambda: q.TransparentCartesianTeleopWAN([("a",)], q.Role.WAN_TELEOP_LEADER, cfg),
             TypeError, None),
            (lambda: q.TransparentCartesianTeleopWAN(pairs[:1], None, cfg), RuntimeError, ""),
            (lambda: q.TransparentCartesianTeleopWAN(pairs[:1], q.Role.WAN_TELEOP_LEADER, None),
             RuntimeError, ""),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as ctx:
                call()
            if text is not None:
                self.assertEqual(str(ctx.exception), text)


if __name__ == "__main__":
    unittest.main()
