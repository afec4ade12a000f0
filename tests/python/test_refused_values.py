"""Values refused like their non-finite or None neighbours: a flag given as
None, a force or contact wrench too large for the robot's single-precision
values."""

import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial

TAG = "[oxbrin::qev::TransparentCartesianTeleopLAN::"


class RefusedValuesTest(unittest.TestCase):
    def test_none_flags_and_oversized_values(self):
        sims = SimRobots("rfv")
        sns = (unique_serial("rfv", "Tolva4s"), unique_serial("rfv", "Tolva4s"))
        for sn in sns:
            sims.box.add_robot(sn)
        joint_sns = (sims.add()[0], sims.add()[0])
        tel = q.TransparentCartesianTeleopLAN([sns], LOOPBACK)
        joint = q.JointTeleopLAN([joint_sns], LOOPBACK)
        tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        tel.Start()
        cases = [
            # None no longer passes for False (it silently disengaged).
            (lambda: tel.Engage(0, None), TypeError, None),
            (lambda: joint.Activate(0, None), TypeError, None),
            (lambda: tel.SetRepulsiveForce(0, [-1e308, 0.0, 0.0]), ValueError,
             TAG + "SetRepulsiveForce] Input force must be finite"),
            (lambda: tel.SetRepulsiveForce(0, [0.0, 0.0, float("inf")]), ValueError,
             TAG + "SetRepulsiveForce] Input force must be finite"),
            (lambda: tel.SetFollowerMaxContactWrench(0, [1e308] * 6), ValueError,
             TAG + "SetFollowerMaxContactWrench] Input parameter [max_wrench] contains value "
             "outside the valid range"),
        ]
        for call, error, text in cases:
            with self.subTest(text=text or error.__name__):
                with self.assertRaises(error) as ctx:
                    call()
                if text is not None:
                    self.assertEqual(str(ctx.exception), text)
        # Neighbours still accepted.
        tel.Engage(0, False)
        joint.Activate(0, False)
        tel.SetRepulsiveForce(0, [1e3, 0.0, 0.0])
        tel.SetFollowerMaxContactWrench(0, [100.0] * 6)
        tel.Stop()
        del tel, joint, sims


if __name__ == "__main__":
    unittest.main()
