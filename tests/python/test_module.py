"""oxbrinqev at import: module attributes, enumerations, GetCoordType, the
value classes NetworkCfg, MotionControlCmds and AxisLock, and the mapping of
native exceptions."""

import sys
import unittest

import oxbrinqev as q
from oxbrin_test_util import run_python


class ImportTest(unittest.TestCase):
    def test_import_registers_no_robot_kit_module(self):
        # A fresh interpreter: importing oxbrinqev alone must not pull in
        # oxbrinzul, and it must start no thread.
        r = run_python(
            "import sys, threading; n = threading.active_count(); import oxbrinqev; "
            "print('oxbrinzul' in sys.modules, threading.active_count() - n)",
            sys.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["False", "0"])

    def test_constants_and_name_lists(self):
        self.assertEqual((q.kCartDoF, q.kPoseSize, q.kIOPorts, q.kMaxRobotPairsNum), (6, 7, 18, 2))
        self.assertIsInstance(q.kMaxWrenchFeedbackScale, float)
        self.assertEqual(q.kMaxWrenchFeedbackScale, 3.0)
        self.assertEqual(q.CoordTypeStr, ["UNKNOWN", "TCP", "WORLD"])
        self.assertEqual(q.RoleTypeStr,
                         ["UNKNOWN", "LAN_TELEOP", "WAN_TELEOP_LEADER", "WAN_TELEOP_FOLLOWER"])
        # The name at a member's value is that member's name.
        for member in q.CoordType.__members__.values():
            self.assertEqual(q.CoordTypeStr[int(member)], member.name)
        for member in q.Role.__members__.values():
            self.assertEqual(q.RoleTypeStr[int(member)], member.name)
        # Lists are copies: changing one changes nothing native.
        q.CoordTypeStr.append("X")
        try:
            self.assertEqual(q.GetCoordType("X"), q.CoordType.UNKNOWN)
        finally:
            q.CoordTypeStr.pop()
        self.assertTrue(q.__doc__)


class EnumTest(unittest.TestCase):
    def test_module_level_members(self):
        # CoordType is registered after Role: its UNKNOWN wins at module level.
        self.assertIs(q.UNKNOWN, q.CoordType.UNKNOWN)
        self.assertIs(q.TCP, q.CoordType.TCP)
        self.assertIs(q.WORLD, q.CoordType.WORLD)
        self.assertIs(q.LAN_TELEOP, q.Role.LAN_TELEOP)
        self.assertIs(q.Enable, q.ZeroFTSensor.Enable)
        self.assertIs(q.Disable, q.ZeroFTSensor.Disable)

    def test_equality(self):
        cases = [
            (q.Role.LAN_TELEOP == 1, True),
            (q.CoordType.TCP == q.Role.LAN_TELEOP, True),
            (q.CoordType.WORLD != 2, False),
            (q.Role.UNKNOWN == None, False),  # noqa: E711
            (q.Role.UNKNOWN != None, True),  # noqa: E711
            (q.ZeroFTSensor.Enable == 0, False),
            (q.ZeroFTSensor.Disable != 1, True),
            (q.ZeroFTSensor.Disable == q.ZeroFTSensor(1), True),
            (q.ZeroFTSensor.Enable == None, False),  # noqa: E711
        ]
        for i, (got, want) in enumerate(cases):
            with self.subTest(case=i):
                self.assertIs(got, want)
        # Usable as dictionary keys beside their integers.
        self.assertEqual({q.CoordType.TCP: "a"}[q.CoordType.TCP], "a")
        self.assertEqual(hash(q.Role.WAN_TELEOP_LEADER), 2)

    def test_values_names_and_texts(self):
        r = q.Role(7)
        self.assertEqual((r.name, r.value, int(r)), ("???", 7, 7))
        self.assertEqual(q.ZeroFTSensor(-1).value, -1)
        with self.assertRaises(TypeError):
            q.Role(-1)
        self.assertEqual(str(q.CoordType.WORLD), "CoordType.WORLD")
        self.assertEqual(repr(q.Role.LAN_TELEOP), "<Role.LAN_TELEOP: 1>")
        self.assertEqual(list(q.ZeroFTSensor.__members__), ["Enable", "Disable"])
        self.assertEqual([10, 11, 12][q.CoordType.WORLD], 12)
        self.assertIn("Members:", q.CoordType.__doc__)
        # No arithmetic, no ordering.
        with self.assertRaises(TypeError):
            q.Role.LAN_TELEOP + 1
        with self.assertRaises(TypeError):
            q.CoordType.TCP < q.CoordType.WORLD

    def test_pickling(self):
        import pickle
        for member in (q.Role.WAN_TELEOP_FOLLOWER, q.CoordType.TCP, q.ZeroFTSensor.Disable):
            with self.subTest(member=member):
                self.assertEqual(pickle.loads(pickle.dumps(member)), member)

    def test_get_coord_type(self):
        cases = {"WORLD": q.CoordType.WORLD, "TCP": q.CoordType.TCP,
                 "UNKNOWN": q.CoordType.UNKNOWN, "world": q.CoordType.UNKNOWN,
                 "": q.CoordType.UNKNOWN, "TCP ": q.CoordType.UNKNOWN}
        for text, want in cases.items():
            with self.subTest(text=text):
                got = q.GetCoordType(text)
                self.assertEqual((type(got), got.name), (q.CoordType, want.name))
        self.assertEqual(q.GetCoordType(str="TCP").name, "TCP")
        with self.assertRaises(TypeError):
            q.GetCoordType(1)


class NetworkCfgTest(unittest.TestCase):
    def test_new_object_and_properties(self):
        c = q.NetworkCfg()
        self.assertEqual((c.is_tcp_server, c.public_ipv4_address, c.listening_port,
                          c.lan_interface_whitelist, c.wan_interface_whitelist),
                         (False, "", 0, [], []))
        self.assertEqual(repr(c), "<oxbrin::qev::NetworkCfg>")
        c.public_ipv4_address = "10.0.0.1"
        c.listening_port = 70000  # the range is the using class's to check
        self.assertEqual((c.public_ipv4_address, c.listening_port), ("10.0.0.1", 70000))

    def test_list_property_reads_a_copy(self):
        c = q.NetworkCfg()
        c.lan_interface_whitelist.append("127.0.0.1")
        self.assertEqual(c.lan_interface_whitelist, [])
        c.lan_interface_whitelist = ("127.0.0.1",)
        self.assertEqual(c.lan_interface_whitelist, ["127.0.0.1"])

    def test_conversions(self):
        c = q.NetworkCfg()
        with self.assertRaises(TypeError):
            c.listening_port = -1
        with self.assertRaises(TypeError):
            c.listening_port = 1.5
        with self.assertRaises(TypeError):
            c.is_tcp_server = "yes"
        c.is_tcp_server = 2  # numbers have a truth value
        self.assertIs(c.is_tcp_server, True)
        c.is_tcp_server = None
        self.assertIs(c.is_tcp_server, False)
        with self.assertRaises(AttributeError):
            c.extra = 1


class AxisLockTest(unittest.TestCase):
    def test_fields(self):
        a = q.AxisLock()
        self.assertEqual((a.coord, a.lock_trans_axis, a.lock_ori_axis),
                         (q.CoordType.UNKNOWN, [False] * 3, [False] * 3))
        self.assertEqual(repr(a), "<oxbrin::qev::AxisLock>")
        a.lock_trans_axis[0] = True  # a copy
        self.assertEqual(a.lock_trans_axis, [False] * 3)
        a.lock_ori_axis = [True, False, 1]
        self.assertEqual(a.lock_ori_axis, [True, False, True])
        with self.assertRaises(TypeError):
            a.lock_trans_axis = [True, False]
        with self.assertRaises(TypeError):
            a.coord = 1
        with self.assertRaises(AttributeError):
            a.extra = 1

    def test_coord_read_is_bound_to_its_owner(self):
        a = q.AxisLock()
        coord = a.coord
        a.coord = q.CoordType.WORLD
        self.assertEqual(coord, q.CoordType.WORLD)
        del a  # the read value keeps its owner alive
        self.assertEqual(coord, q.CoordType.WORLD)


class MotionControlCmdsTest(unittest.TestCase):
    def test_new_zero_and_write(self):
        c = q.MotionControlCmds()
        self.assertEqual(c.read(), ([0.0] * 7, [0.0] * 6, [0.0] * 6))
        c.zero()
        self.assertEqual(c.read()[0], [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0])
        c.write((1, 2, 3, 1, 0, 0, 0), [1] * 6, range(6))
        pose, vel, acc = c.read()
        self.assertEqual(pose, [1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0])
        self.assertTrue(all(isinstance(x, float) for x in pose))
        self.assertEqual((vel, acc), ([1.0] * 6, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]))
        c.write(pose=[0.0] * 7, velocity=[0.0] * 6, acceleration=[0.5] * 6)
        self.assertEqual(c.read()[2], [0.5] * 6)
        self.assertEqual(repr(c), "<oxbrin::qev::MotionControlCmds>")

    def test_bad_write_changes_nothing(self):
        c = q.MotionControlCmds()
        c.write([0.1] * 7, [0.2] * 6, [0.3] * 6)
        before = c.read()
        cases = [
            (([0.0] * 6, [0.0] * 7, [0.0] * 5), RuntimeError, "in_pose must have size kPoseSize"),
            (([0.0] * 7, [0.0] * 7, [0.0] * 6), RuntimeError, "in_velocity must have size kCartDoF"),
            (([0.0] * 7, [0.0] * 6, []), RuntimeError, "in_acceleration must have size kCartDoF"),
            (([0.0] * 6 + ["x"], [0.0] * 6, [0.0] * 6), TypeError, None),
            (("abcdefg", [0.0] * 6, [0.0] * 6), TypeError, None),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    c.write(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                self.assertEqual(c.read(), before)

    def test_subclass_and_no_extra_attributes(self):
        class Mine(q.MotionControlCmds):
            pass
        m = Mine()
        m.zero()
        self.assertEqual(m.read()[0][3], 1.0)
        with self.assertRaises(AttributeError):
            q.MotionControlCmds().pose = [0.0] * 7


if __name__ == "__main__":
    unittest.main()
