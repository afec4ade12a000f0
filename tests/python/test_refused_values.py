"""Values at the edge of what the setters take: a force or a contact wrench
beyond what the robot's single-precision values can carry is refused like a
non-finite one, a null-space posture that is not finite is refused by every
class (one the Cartesian class clamped to the joint limits), and the edge values that the operations are documented to
take (a tiny stiffness scale, zero stiffness, any soft-limit zone, None for a
flag) still pass."""

import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial

TAG = "[oxbrin::qev::TransparentCartesianTeleopLAN::"
FORCE_TEXT = TAG + "SetRepulsiveForce] Input force must be finite"
WRENCH_TEXT = (TAG + "SetFollowerMaxContactWrench] Input parameter [max_wrench] contains value "
               "outside the valid range")
POSTURE_TEXT = "[oxbrin::qev::{}] Input joint positions must be finite"
CART_POSTURE_TEXT = ("[oxbrin::qev::CartesianTeleopLAN::SetNullSpacePostures] Input parameter "
                     "[ref_positions] contains value outside the valid range")
INF, NAN = float("inf"), float("nan")


class EdgeValuesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = SimRobots("rfv")
        sns = (unique_serial("rfv", "Tolva4s"), unique_serial("rfv", "Tolva4s"))
        for sn in sns:
            cls.sims.box.add_robot(sn)
        cls.tel = q.TransparentCartesianTeleopLAN([sns], LOOPBACK)
        cls.joint = q.JointTeleopLAN([(cls.sims.add()[0], cls.sims.add()[0])], LOOPBACK)
        cls.tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        cls.tel.Start()
        cls.cart = q.CartesianTeleopLAN([(cls.sims.add()[0], cls.sims.add()[0])], LOOPBACK)
        cls.cart.Init()
        cls.cart.SyncPose(0, cls.cart.robot_states(0)[0].tcp_pose)
        cls.cart.Start()

    @classmethod
    def tearDownClass(cls):
        cls.tel.Stop()
        cls.cart.Stop()
        del cls.tel, cls.joint, cls.cart, cls.sims

    def test_refused(self):
        tel, cart = self.tel, self.cart
        cases = [
            (lambda: tel.SetRepulsiveForce(0, [-1e308, 0.0, 0.0]), FORCE_TEXT),
            (lambda: tel.SetRepulsiveForce(0, [0.0, 3.5e38, 0.0], False), FORCE_TEXT),
            (lambda: tel.SetRepulsiveForce(0, [0.0, 0.0, float("inf")]), FORCE_TEXT),
            (lambda: tel.SetRepulsiveForce(0, [float("nan"), 0.0, 0.0]), FORCE_TEXT),
            # Was "Failed to deliver the request": the value reached the box
            # as infinity.
            (lambda: tel.SetFollowerMaxContactWrench(0, [1e308] * 6), WRENCH_TEXT),
            (lambda: tel.SetFollowerMaxContactWrench(0, [0.0] * 5 + [3.5e38]), WRENCH_TEXT),
            # Was sent as the joints' upper limits, and both arms were
            # thrown into the overspeed stop.
            (lambda: cart.SetNullSpacePostures(0, ([INF] * 7, [INF] * 7)),
             CART_POSTURE_TEXT),
            (lambda: cart.SetNullSpacePostures(0, ([0.0] * 7, [0.0] * 6 + [-INF])),
             CART_POSTURE_TEXT),
            (lambda: cart.SetNullSpacePostures(0, ([NAN] + [0.0] * 6, [0.0] * 7)),
             CART_POSTURE_TEXT),
            (lambda: tel.SetLeaderNullSpacePosture(0, [INF] * 7),
             POSTURE_TEXT.format("TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture")),
            (lambda: tel.SetFollowerNullSpacePosture(0, [0.0] * 3 + [NAN] + [0.0] * 3),
             POSTURE_TEXT.format("TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture")),
        ]
        for i, (call, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(ValueError) as ctx:
                    call()
                self.assertEqual(str(ctx.exception), text)

    def test_accepted(self):
        tel, joint = self.tel, self.joint
        cases = [
            lambda: tel.SetRepulsiveForce(0, [1e3, -1e3, 0.0]),
            lambda: tel.SetRepulsiveForce(0, [0.0, 0.0, 0.0]),
            lambda: tel.SetFollowerMaxContactWrench(0, [100.0] * 6),
            # A scale in (0, 1], however small; stiffness from zero up to
            # the nominal one is the robot's own range.
            lambda: tel.SetFollowerCartStiff(0, 1e-300),
            lambda: tel.SetFollowerCartStiff(0, K_x=[0.0] * 6),
            lambda: tel.SetFollowerCartStiff(0, 0.2),
            # Any finite zone; a negative one widens the band.
            lambda: joint.SetSoftLimit(0, -5.0),
            lambda: joint.SetSoftLimit(0, 1e308),
            lambda: joint.SetSoftLimit(0, 0.0),
            # A flag takes None as False.
            lambda: tel.Engage(0, None),
            lambda: joint.Activate(0, None),
        ]
        for i, call in enumerate(cases):
            with self.subTest(case=i):
                call()


if __name__ == "__main__":
    unittest.main()
