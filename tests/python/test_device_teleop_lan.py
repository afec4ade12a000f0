"""DeviceTeleopLAN from Python against simulated robots: argument handling of
the binding, and a circle written into the command buffer from a Python loop
while the 1 ms loop streams it."""

import gc
import math
import time
import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, wait_for


class DeviceBindingTest(unittest.TestCase):
    """Argument conversion and the binding's own checks on a connected object
    that is never started (every refusal happens before the robot is asked)."""

    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("dvb")
        cls.sn, cls.sim = cls.sims.add()
        cls.dev = q.DeviceTeleopLAN(robot_sn_vec=[cls.sn], network_interface_whitelist=LOOPBACK)

    @classmethod
    def tearDownClass(cls):
        del cls.dev
        del cls.sims

    def test_queries(self):
        d = self.dev
        self.assertEqual(repr(d), "<oxbrin::qev::DeviceTeleopLAN>")
        inputs = d.digital_inputs(0)
        self.assertEqual((type(inputs), len(inputs)), (list, 18))
        self.assertTrue(all(isinstance(x, bool) for x in inputs))
        self.assertIs(d.fault(0), False)
        self.assertIs(d.any_fault(), False)
        self.assertEqual(d.ClearFault(), [True])

    def test_argument_errors(self):
        d, c = self.dev, q.MotionControlCmds()
        prefix = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: "
        cases = [
            (lambda: d.Init(0), TypeError, None),
            (lambda: d.Init(None), RuntimeError, ""),
            (lambda: d.Start(5), TypeError, None),
            (lambda: d.Start([c, 5]), ValueError, prefix),
            (lambda: d.Start([c, None]), ValueError, prefix),
            (lambda: d.Start("ab"), ValueError, prefix),
            (lambda: d.SetRobotMaxContactWrench(0, [10.0] * 5), RuntimeError,
             "max_wrench must have size kCartDoF"),
            (lambda: d.SetRobotMaxContactWrench(0, "abcdef"), TypeError, None),
            (lambda: d.fault(-1), TypeError, None),
            (lambda: d.fault(1.0), TypeError, None),
            (lambda: d.digital_inputs(2 ** 32), TypeError, None),
            (lambda: d.ClearFault(-1), TypeError, None),
            (lambda: d.fault(1), ValueError,
             "[oxbrin::qev::DeviceTeleopLan::fault] Input parameter [idx] is outside the valid range"),
            (lambda: q.DeviceTeleopLAN("Tolva4-x1", LOOPBACK), TypeError, None),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertTrue(str(cm.exception).startswith(text), str(cm.exception))
        with self.assertRaises(ValueError) as cm:
            d.Start([c, 5])
        self.assertIn("int", str(cm.exception)[len(prefix):])
        with self.assertRaises(ValueError) as cm:
            d.Start(iter([c, None]))
        self.assertIn("NoneType", str(cm.exception))

    def test_class_errors_pass_with_their_text(self):
        # Not initialised: the class refuses; a failed conversion before it
        # leaves nothing started either.
        d, c = self.dev, q.MotionControlCmds()
        with self.assertRaises(RuntimeError) as cm:
            d.Start([c])
        self.assertEqual(str(cm.exception), "[oxbrin::qev::DeviceTeleopLan::Start] "
                         "Initialization sequence has not been triggered yet")
        with self.assertRaises(RuntimeError) as cm:
            d.SetRobotMaxContactWrench(0, (1, 2, 3, 4, 5, 6))
        self.assertIn("Teleoperation control loop is not started yet", str(cm.exception))

    def test_iterator_errors_pass_unchanged(self):
        def cmds():
            yield q.MotionControlCmds()
            raise KeyError("from the iterator")
        with self.assertRaises(KeyError):
            self.dev.Start(cmds())


class DeviceCircleTest(unittest.TestCase):
    """Two robots, each following a small circle that a Python loop writes
    into its buffer."""

    def test_circle_from_python_loop(self):
        sims = SimRobots("dvc")
        (sn0, sim0), (sn1, sim1) = sims.add(), sims.add()
        dev = q.DeviceTeleopLAN([sn0, sn1], LOOPBACK)
        dev.Init(q.ZeroFTSensor.Disable)
        starts = [dev.robot_states(i).tcp_pose for i in (0, 1)]
        bufs = [q.MotionControlCmds(), q.MotionControlCmds()]
        for b, p in zip(bufs, starts):
            b.write(p, [0.0] * 6, [0.0] * 6)
        dev.Start(b for b in bufs)  # any iterable
        self.assertEqual(sim0.snapshot().mode_name, "RT_CARTESIAN_MOTION_FORCE")

        # The robot follows the targets written from Python (with the lag of
        # its compliance): its path spans the circle, and it settles on the
        # last target.
        radius, period = 0.01, 2.0
        ys = []
        t0 = time.monotonic()
        while (t := time.monotonic() - t0) < 3.0:
            phase = 2 * math.pi * t / period
            for b, p in zip(bufs, starts):
                target = list(p)
                target[0] += radius * (math.cos(phase) - 1.0)
                target[1] += radius * math.sin(phase)
                b.write(target, [0.0] * 6, [0.0] * 6)
            ys.append(dev.robot_states(0).tcp_pose[1] - starts[0][1])
            time.sleep(0.005)
        self.assertGreater(max(ys) - min(ys), radius)
        self.assertTrue(wait_for(
            lambda: math.dist(dev.robot_states(0).tcp_pose[:3], target[:3]) < 0.001, 3.0))
        self.assertFalse(dev.any_fault())

        # The loop holds its own references: the program's names can go.
        pose1 = bufs[1].read()[0]
        del bufs
        gc.collect()
        before = sim1.snapshot().motion_commands
        self.assertTrue(wait_for(lambda: sim1.snapshot().motion_commands > before + 200, 5.0))
        self.assertLess(math.dist(dev.robot_states(1).tcp_pose[:3], pose1[:3]), 0.002)

        robot = dev.instance(0)
        self.assertIs(dev.instance(0), robot)
        dev.Stop()
        self.assertEqual(sim0.snapshot().mode_name, "IDLE")
        # A restart needs Init again.
        with self.assertRaises(RuntimeError):
            dev.Start([q.MotionControlCmds(), q.MotionControlCmds()])
        del dev
        # The robot handed to Python outlives the teleoperation object.
        self.assertEqual(robot.serial_number(), sn0)
        self.assertTrue(robot.connected())

    def test_fault_seen_and_cleared(self):
        sims = SimRobots("dvf")
        sn, sim = sims.add()
        dev = q.DeviceTeleopLAN([sn], LOOPBACK)
        dev.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        sim.inject_fault()
        self.assertTrue(wait_for(lambda: dev.fault(0), 5.0))
        self.assertTrue(dev.any_fault())
        self.assertEqual(dev.ClearFault(timeout_sec=5), [True])
        self.assertFalse(dev.fault(0))


if __name__ == "__main__":
    unittest.main()
