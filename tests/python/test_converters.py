"""Robot-kit objects handed to Python: instance()/instances() import
oxbrinzul and share the robot; robot_states() copies the states and needs
oxbrinzul's types registered. The cases without oxbrinzul run in a fresh
interpreter whose path lacks it."""

import glob
import os
import sys
import tempfile
import textwrap
import unittest

from oxbrin_test_util import run_python

BUILD_PYTHON = os.path.join(os.environ.get("OXBRIN_BUILD_DIR", ""), "python")
HERE = os.path.dirname(os.path.abspath(__file__))


class WithoutZulTest(unittest.TestCase):
    def test_converters_without_oxbrinzul(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Only oxbrinqev and oxbrinsim on the path.
            for name in ("oxbrinqev", "oxbrinsim"):
                for so in glob.glob(os.path.join(BUILD_PYTHON, name + ".*.so")):
                    os.symlink(so, os.path.join(tmp, os.path.basename(so)))
            code = textwrap.dedent("""
                import oxbrinqev as q
                from oxbrin_test_util import LOOPBACK, SimRobots
                sims = SimRobots("cvn")
                sn, _ = sims.add()
                d = q.DeviceTeleopLAN([sn], LOOPBACK)
                for call in (lambda: d.robot_states(0), lambda: d.instance(0),
                             lambda: d.robot_states(0)):
                    try:
                        call()
                        print("OUT:no error")
                    except RuntimeError as e:
                        print("OUT:" + repr(str(e)))
                del d
            """)
            r = run_python(code, [tmp, HERE])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l[4:] for l in r.stdout.splitlines() if l.startswith("OUT:")]
        self.assertEqual(len(lines), 3, r.stdout)
        states = eval(lines[0])
        self.assertTrue(states.startswith(
            "robot_states() requires oxbrinzul, can be installed via pip install oxbrinzul\n"),
            states)
        self.assertGreater(len(states.splitlines()), 1)
        instance = eval(lines[1])
        self.assertTrue(instance.startswith(
            "instance() requires oxbrinzul. Please install via pip install oxbrinzul\n"
            "ModuleNotFoundError"), instance)
        self.assertIn("oxbrinzul", instance.splitlines()[1])
        # A failed import leaves nothing behind: still no states.
        self.assertEqual(eval(lines[2]), states)


class WithZulTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import oxbrinqev as q
        from oxbrin_test_util import LOOPBACK, SimRobots
        cls.sims = SimRobots("cvz")
        cls.sn, cls.sim = cls.sims.add()
        cls.dev = q.DeviceTeleopLAN([cls.sn], LOOPBACK)

    @classmethod
    def tearDownClass(cls):
        del cls.dev
        del cls.sims

    def test_robot_is_shared_and_states_are_copies(self):
        import oxbrinzul
        robot = self.dev.instance(0)
        self.assertIsInstance(robot, oxbrinzul.Robot)
        self.assertIs(self.dev.instance(idx=0), robot)
        self.assertEqual(robot.serial_number(), self.sn)
        states = self.dev.robot_states(0)
        self.assertIsInstance(states, oxbrinzul.RobotStates)
        self.assertEqual(len(states.link_position), robot.DoF())
        self.assertEqual(len(states.tcp_pose), 7)
        with self.assertRaises(AttributeError):
            states.tcp_pose = [0.0] * 7
        states.link_position[0] += 1.0  # a new list: the object is unchanged
        self.assertEqual(states.link_position, self.dev.robot_states(0).link_position)

    def test_errors_of_the_operation(self):
        index_text = ("[oxbrin::qev::DeviceTeleopLan::{}] Input parameter [idx] is outside "
                      "the valid range")
        cases = [
            (lambda: self.dev.instance(1), "instance() : " + index_text.format("instance")),
            (lambda: self.dev.robot_states(1),
             "robot_states() requires oxbrinzul, can be installed via pip install oxbrinzul\n"
             + index_text.format("robot_states")),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)
        for call in (lambda: self.dev.instance(-1), lambda: self.dev.robot_states(2.0)):
            with self.assertRaises(TypeError):
                call()


if __name__ == "__main__":
    unittest.main()
