"""A control box that goes silent: the pair halts as a faulted pair does,
its robots report not operational, and Init refuses while the link is
gone."""

import unittest

import oxbrinqev as q
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, SimRobots, unique_serial, wait_for

# Beyond the robot client's own link time-out (1 s without states).
NOTICED_WITHIN_S = 10.0


class LinkLossTest(unittest.TestCase):
    def test_a_silent_box_halts_the_pair_and_refuses_init(self):
        sims = SimRobots("lnk")
        sns = (unique_serial("lnk", "Tolva4s"), unique_serial("lnk", "Tolva4s"))
        for sn in sns:
            sims.box.add_robot(sn)
        tel = q.TransparentCartesianTeleopLAN([sns], LOOPBACK)
        tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        tel.Start()
        tel.Engage(0, True)
        leader, follower = tel.instances(0)
        self.assertTrue(leader.operational() and follower.operational())

        sims.box.halt()
        # Each robot's client notices the silence on its own clock.
        for robot in (leader, follower):
            self.assertTrue(wait_for(lambda: not robot.connected(), NOTICED_WITHIN_S))
            self.assertTrue(wait_for(lambda: not robot.operational(), NOTICED_WITHIN_S))
        self.assertTrue(wait_for(lambda: tel.stopped(0), NOTICED_WITHIN_S))
        with self.assertRaises(RuntimeError) as ctx:
            tel.Engage(0, True)
        self.assertIn("Start has not been triggered yet", str(ctx.exception))
        with self.assertRaises(RuntimeError):
            tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)
        self.assertTrue(tel.stopped(0))
        del tel, sims


if __name__ == "__main__":
    unittest.main()
