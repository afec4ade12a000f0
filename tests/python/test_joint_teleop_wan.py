"""JointTeleopWAN from Python: the binding's arguments, defaults and results
against one simulated robot, and two sites as two processes on 127.0.0.1
(one the TCP server, one the client, each with its own simulated robot)
brought up in the documented order and coupled: activation kept in step at
both sites, a scripted hand at one site followed by the other, an overspeed
at one site deactivating both, a killed peer making the survivor hold and
deactivate, and Stop and del ending the link's threads."""

import json
import math
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import oxbrinqev as q
import oxbrinsim
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, unique_serial, wait_for

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "joint_wan_site.py")
TAG = "[oxbrin::qev::JointTeleopWAN]"
GUARD_WARNING = (TAG + " One or more joints exceeded 90% of joint velocity limit, a "
                 "re-activation is required to resume the teleoperation")
STALE_WARNING = TAG + " No data from the remote robot"
# Speed limit of joint 7 of the simulated Tolva4 (rad/s), as its box reports
# it to the client and enforces it (the URDF of the simulator's robots).
TOLVA4_J7_SPEED_LIMIT = 3.9


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def loopback_cfg(server, port):
    cfg = q.NetworkCfg()
    cfg.is_tcp_server = server
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK
    return cfg


class SiteError(Exception):
    """A request that raised inside a site: (type name, text)."""


class Site:
    """A site process (joint_wan_site.py) and its request channel."""

    def __init__(self, role, port, tag, start_q=()):
        self.log = tempfile.NamedTemporaryFile("w+", prefix=f"jwan_{tag}_", suffix=".log")
        self.proc = subprocess.Popen(
            [sys.executable, "-B", SITE, role, str(port), tag] + [repr(x) for x in start_q],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self._buf = b""
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.sn = self._reply(60.0)

    def _reply(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = end - time.monotonic()
            if left <= 0 or not self._sel.select(left):
                raise AssertionError(f"site {self.proc.pid}: no reply in {timeout} s\n{self.log_text()[-3000:]}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"site {self.proc.pid} ended (rc {self.proc.poll()})\n"
                                     f"{self.log_text()[-3000:]}")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise SiteError(answer["error"], answer["text"])
        return answer["ok"]

    def send(self, kind, code):
        """Sends a request without waiting; collect its answer with reply()."""
        self.proc.stdin.write((json.dumps({kind: code}) + "\n").encode())
        self.proc.stdin.flush()

    def reply(self, timeout=60.0):
        return self._reply(timeout)

    def _request(self, kind, code, timeout):
        self.send(kind, code)
        return self._reply(timeout)

    def ev(self, expression, timeout=60.0):
        """The value of a Python expression evaluated in the site."""
        return self._request("eval", expression, timeout)

    def do(self, statements, timeout=60.0):
        self._request("exec", statements, timeout)

    def log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def close(self):
        try:
            self.proc.stdin.close()  # the site's end of input: it cleans up and ends
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.kill()
        self._sel.close()
        self.proc.stdout.close()
        self.log.close()


class JointWanBindingTest(unittest.TestCase):
    """One site without a peer, never started: what the binding converts,
    passes and refuses."""

    @classmethod
    def setUpClass(cls):
        cls.box = oxbrinsim.Box(LOOPBACK)
        cls.sn = unique_serial("jwb")
        cls.box.add_robot(cls.sn)
        cls.tel = q.JointTeleopWAN(cls.sn, loopback_cfg(True, free_port()))

    @classmethod
    def tearDownClass(cls):
        del cls.tel
        del cls.box

    def test_results(self):
        t = self.tel
        self.assertEqual(repr(t), "<oxbrin::qev::JointTeleopWAN>")
        self.assertEqual(t.DoF(), 7)
        self.assertIs(t.fault(), False)
        self.assertIs(t.ClearFault(), True)
        inputs = t.digital_inputs()
        self.assertIsInstance(inputs, list)
        self.assertEqual(len(inputs), 18)
        self.assertTrue(all(isinstance(x, bool) for x in inputs))
        self.assertEqual(t.instance().serial_number(), self.sn)
        self.assertEqual(len(t.robot_states().link_position), 7)
        self.assertIs(t.activated(), False)
        self.assertIs(t.peer_connected(), False)

    def test_construction_errors(self):
        port = free_port()
        bad_port = loopback_cfg(True, 0)
        cases = [
            # The default configuration has no address and no port.
            ((self.sn,), ValueError, "[oxbrin::qev::NetworkConfig] Invalid public IPv4 address."),
            ((self.sn, bad_port), ValueError, "[oxbrin::qev::NetworkConfig] Invalid listening_port."),
            ((self.sn, None), TypeError, None),
            ((self.sn, "127.0.0.1"), TypeError, None),
            ((7, loopback_cfg(True, port)), TypeError, None),
        ]
        for i, (args, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    q.JointTeleopWAN(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)

    def test_argument_errors(self):
        t = self.tel
        not_initialised = ("[oxbrin::qev::JointTeleopWAN::SyncPose] Initialization sequence has "
                           "not been triggered yet")
        cases = [
            (lambda: t.Init(True), TypeError, None),
            (lambda: t.SyncPose("yes"), TypeError, None),
            (lambda: t.SyncPose(False, "abc"), TypeError, None),
            (lambda: t.ClearFault(-1), TypeError, None),
            (lambda: t.ClearFault(2.5), TypeError, None),
            (lambda: t.ClearFault(2 ** 32), TypeError, None),
            (lambda: t.SetInertiaShaping([True, 2.0]), TypeError, None),
            (lambda: t.SetJointImpedance("abc"), TypeError, None),
            (lambda: t.Activate("yes"), TypeError, None),
            (lambda: t.SetJointImpedance([]), ValueError, "K_q_ratio must be provided"),
            (lambda: t.SetJointImpedance([], [0.7] * 7), ValueError, "K_q_ratio must be provided"),
            (lambda: t.SetJointImpedance(K_q_ratio=(), Z_q=[]), ValueError,
             "K_q_ratio must be provided"),
            # Past the binding: the class's own checks and texts.
            (lambda: t.SetJointImpedance((0.5,) * 7), RuntimeError,
             "[oxbrin::qev::JointTeleopWAN::SetJointImpedance] Teleoperation control loop is not "
             "started yet"),
            (lambda: t.SetInertiaShaping([(True, 2.0)] * 6), ValueError,
             "[oxbrin::qev::JointTeleopWAN::SetInertiaShaping] Size of input vector "
             "[shaped_joint_inertia] does not match robot DoF"),
            (lambda: t.SyncPose(True), RuntimeError, not_initialised),
            (lambda: t.SyncPose(1), RuntimeError, not_initialised),  # an int is a bool
            (lambda: t.SyncPose(sync_with_remote=False, sync_positions=[0.0] * 3), RuntimeError,
             not_initialised),
            (lambda: t.Start(), RuntimeError,
             "[oxbrin::qev::JointTeleopWAN::Start] Initialization sequence has not been "
             "triggered yet"),
        ]
        for i, (call, exc, text) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
        # Accepted as they are, in any state.
        t.SetInertiaShaping([(True, 2.0)] * 7)
        t.SetInertiaShaping(shaped_joint_inertia=[[False, 0]] * 7)
        t.SetSoftLimit(5)
        t.SetSoftLimit(zone_degrees=0.0)
        t.Activate(0)
        self.assertIs(t.activated(), False)

    def test_del_releases_threads(self):
        # A second object on a port of its own: deleting it, never started,
        # leaves no thread of it behind.
        sn = unique_serial("jwd")
        self.box.add_robot(sn)
        before = thread_names()
        tel = q.JointTeleopWAN(sn, loopback_cfg(False, free_port()))
        self.assertGreater(len(thread_names()), len(before))
        del tel
        self.assertTrue(wait_for(lambda: len(thread_names()) <= len(before), 5.0),
                        f"{before} -> {thread_names()}")


def bring_up(test_tag, b_start_q):
    """Sites A (TCP server) and B (TCP client), brought up in the documented
    order; B's robot starts at b_start_q. Returns (a, b, A's pose before sync)."""
    port = free_port()
    a = Site("server", port, test_tag + "a")
    try:
        b = Site("client", port, test_tag + "b", b_start_q)
    except BaseException:
        a.close()
        raise
    try:
        for s in (a, b):
            s.do("tel.Init()", timeout=60)
        b.do("tel.SyncPose(False)")
        b.do("tel.Start()")
        a_before = a.ev("list(tel.robot_states().link_position)")
        a.do("tel.SyncPose(True)", timeout=120)
        a.do("tel.Start()")
    except BaseException:
        a.close()
        b.close()
        raise
    return a, b, a_before


def positions(site):
    return site.ev("list(tel.robot_states().link_position)")


class JointWanTwoSitesTest(unittest.TestCase):
    """Two site processes coupled over TCP on 127.0.0.1."""

    B_START = [0.25, -0.55, 0.1, 1.4, 0.0, 0.8, 0.2]

    @classmethod
    def setUpClass(cls):
        cls.a, cls.b, cls.a_before = bring_up("jwt", cls.B_START)
        cls.sites = (cls.a, cls.b)
        cls.synced = (positions(cls.a), positions(cls.b))

    @classmethod
    def tearDownClass(cls):
        for s in cls.sites:
            s.close()

    def deactivate_both(self):
        self.a.do("tel.Activate(False)")
        ok = [s.ev("wait_for(lambda: not tel.activated(), 30.0)") for s in self.sites]
        self.assertEqual(ok, [True, True], "deactivation at A: reached [A, B]")
        # A's change stays marked until B's answer is back; an activation at B
        # within that round trip is a simultaneous change, which deactivation
        # wins.
        time.sleep(0.05)

    def assert_no_fault(self):
        for s in self.sites:
            self.assertFalse(s.ev("tel.fault()"), s.log_text()[-2000:])

    def test_sync_pose_moved_a_to_b(self):
        # A started elsewhere (the box's home posture) and was moved by
        # SyncPose(True) to B's joints.
        moved = max(abs(x - y) for x, y in zip(self.a_before, self.B_START))
        self.assertGreater(moved, 0.2)
        self.assertTrue(self.a.ev("tel.peer_connected()"))
        self.assertTrue(self.b.ev("tel.peer_connected()"))
        qa, qb = self.synced
        for j in range(7):
            self.assertAlmostEqual(qa[j], qb[j], delta=0.01, msg=f"joint {j + 1}: {qa} vs {qb}")
        for s in self.sites:
            self.assertEqual(s.ev("sim.snapshot().mode_name"), "RT_JOINT_IMPEDANCE")

    def flip(self, site, value):
        """Activate(value) at `site`; whether both sites then report value
        (waited for up to 10 s) and still do 20 ms later, and what each
        reports."""
        site.do(f"tel.Activate({value})")
        ok = all(s.ev(f"wait_for(lambda: tel.activated() == {value}, 10.0, 0.001)")
                 for s in self.sites)
        time.sleep(0.02)
        states = [s.ev("tel.activated()") for s in self.sites]
        return ok and states == [value, value], states

    def stale_warnings(self):
        return sum(s.log_text().count(STALE_WARNING) for s in self.sites)

    # These two-site runs check that the agreement is wired through the link
    # and the control steps. Its rules, races included, are checked on a
    # given clock in test_activation_agreement. Here a trial can also end by
    # another rule: a site held up 100 ms without its peer's samples (a
    # loaded machine's stall) is deactivated by the stale-peer rule, and its
    # warning, given once a second at most, does not tell every such trial.
    # So a trial that did not hold is run again: the wiring is proven by the
    # trials that agree, and a broken one lets none agree.

    def test_activation_kept_in_step_at_both_sites(self):
        self.deactivate_both()
        agreed, failures, trial = 0, [], 0
        while agreed < 20 and trial < 200:
            on, off = self.sites[trial % 2], self.sites[(trial // 2) % 2]
            trial += 1
            ok_on, after_on = self.flip(on, True)
            ok_off, after_off = self.flip(off, False)
            if ok_on and ok_off:
                agreed += 1
            else:
                faults = [s.ev("tel.fault()") for s in self.sites]
                failures.append((trial, after_on, after_off, faults))
                self.deactivate_both()
        self.assertEqual(agreed, 20, f"(trial, [A, B] after on, after off, faulted): {failures[:10]}")
        self.assert_no_fault()

    def test_activation_right_after_a_deactivation_is_not_lost(self):
        # A activates the moment B's deactivation reaches it, while B may
        # still be marking its change: the activation must reach both, and
        # the next deactivation too.
        self.deactivate_both()
        lost, judged, trial = [], 0, 0
        while judged < 20 and trial < 200:
            trial += 1
            on = self.flip(self.a, True)
            if not on[0]:
                lost.append((trial, "first activation", on[1]))
                self.deactivate_both()
                continue
            self.a.send("exec", "if wait_for(lambda: not tel.activated(), 30.0, 0.0002):\n"
                                "    tel.Activate(True)")
            self.b.do("tel.Activate(False)")
            self.a.reply()
            ok = all(s.ev("wait_for(lambda: tel.activated(), 10.0, 0.001)") for s in self.sites)
            states = [s.ev("tel.activated()") for s in self.sites]
            self.a.do("tel.Activate(False)")
            off = [s.ev("wait_for(lambda: not tel.activated(), 30.0)") for s in self.sites]
            if ok and off == [True, True]:
                judged += 1
            else:
                lost.append((trial, states, off))
                self.deactivate_both()
            time.sleep(0.02)
        self.assertEqual(judged, 20, f"(trial, [A, B] activated, [A, B] deactivated after): {lost[:10]}")

    def test_quick_toggle_at_one_site_leaves_both_deactivated(self):
        self.deactivate_both()
        left_on = []
        for trial in range(30):
            self.a.do("tel.Activate(True)\ntime.sleep(0.001)\ntel.Activate(False)")
            time.sleep(0.3)
            # Both end deactivated (waited for: a loaded machine gets there late).
            settled = [s.ev("wait_for(lambda: not tel.activated(), 10.0)") for s in self.sites]
            states = [s.ev("tel.activated()") for s in self.sites]
            if not all(settled):
                left_on.append((trial, states))
                self.deactivate_both()
                self.b.do("tel.Activate(False)")
                for s in self.sites:
                    s.ev("wait_for(lambda: not tel.activated(), 30.0)")
        self.assertEqual(left_on, [], "(trial, [A, B] activated after the toggle)")

    def hand_run(self):
        """A hand moves A's joints 1 and 4 for 2 s while the sites are
        coupled; A's and B's joint 1 over the run, their largest difference
        at each reading, and whether both stayed activated throughout (the
        hand lets go as soon as a site is not)."""
        self.deactivate_both()
        self.b.do("tel.Activate(True)")
        self.assertTrue(self.a.ev("wait_for(lambda: tel.activated(), 10.0)"),
                        self.a.log_text()[-1500:] + self.b.log_text()[-1500:])
        center = positions(self.a)
        amp = [0.15, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0]
        self.a.do(f"sim.start_hand_joint_sine({center!r}, {amp!r}, period_s=4.0)")
        a_j1, b_j1, errors = [], [], []
        held = True
        t0 = time.monotonic()
        try:
            while time.monotonic() - t0 < 2.0:
                time.sleep(0.05)
                qa, qb = positions(self.a), positions(self.b)
                a_j1.append(qa[0])
                b_j1.append(qb[0])
                errors.append(max(abs(x - y) for x, y in zip(qa, qb)))
                # Deactivation is kept until a new activation: activated now
                # means activated all along.
                held = all(s.ev("tel.activated()") for s in self.sites)
                if not held:
                    break
        finally:
            self.a.do("sim.stop_hand()")
        if not held:
            # Let go, A springs back to the target it held, where B is.
            self.assertTrue(wait_for(lambda: max(abs(x - y) for x, y in
                                                 zip(positions(self.a), positions(self.b))) < 0.02,
                                     30.0, 0.05))
        return a_j1, b_j1, errors, held

    def test_hand_at_one_site_moves_the_other(self):
        # A run that a stall of a loaded machine deactivated (the stale-peer
        # rule, see above) is run again.
        for attempt in range(10):
            a_j1, b_j1, errors, held = self.hand_run()
            self.assert_no_fault()
            if held:
                break
        self.assertTrue(held, "every run was deactivated before its end")
        a_range = max(a_j1) - min(a_j1)
        self.assertGreater(a_range, 0.05, "the hand did not move A's robot")
        self.assertGreater(max(b_j1) - min(b_j1), 0.8 * a_range, self.b.log_text()[-1500:])
        self.assertLess(sum(errors) / len(errors), 0.04)
        self.deactivate_both()

    def test_overspeed_at_one_site_deactivates_both(self):
        self.deactivate_both()
        self.a.do("tel.Activate(True)")
        self.assertTrue(self.b.ev("wait_for(lambda: tel.activated(), 10.0)"))
        time.sleep(0.05)
        # A hand speeds A's joint 7 up smoothly to 93 % of its limit, holds
        # that speed for 0.1 s and slows down again (a cosine ramp of 50 ms at
        # each end, so the arm does not overshoot into the box's own fault).
        fast, ramp, flat, dt = 0.93 * TOLVA4_J7_SPEED_LIMIT, 0.05, 0.1, 0.002

        def ramp_distance(s):
            s = min(max(s, 0.0), ramp)
            return fast * (s / 2.0 - ramp / (2.0 * math.pi) * math.sin(math.pi * s / ramp))

        start = positions(self.a)
        times, points = [], []
        total = 2 * ramp + flat
        n = int(total / dt) + 1
        for k in range(n + 1):
            t = k * dt
            d = ramp_distance(t) + fast * min(max(t - ramp, 0.0), flat)
            if t > ramp + flat:
                d += ramp_distance(ramp) - ramp_distance(ramp - min(t - ramp - flat, ramp))
            p = list(start)
            p[6] += d
            times.append(t)
            points.append(p)
        self.a.do(f"sim.start_hand_joint_waypoints({times!r}, {points!r}, duration_s=1.0)")
        for s in self.sites:
            self.assertTrue(s.ev("wait_for(lambda: not tel.activated(), 30.0)"),
                            s.log_text()[-2000:])
        self.assertIn(GUARD_WARNING, self.a.log_text())
        self.assertTrue(self.a.ev("wait_for(lambda: not sim.hand_active, 30.0)"))
        self.a.do("sim.stop_hand()")
        # Both stay deactivated and hold.
        time.sleep(0.3)
        self.assertFalse(any(s.ev("tel.activated()") for s in self.sites))
        self.assert_no_fault()


class JointWanPeerLostTest(unittest.TestCase):
    """A site's peer lost mid-run: its process killed, or its robot faulted."""

    def test_killed_peer_makes_the_survivor_hold_and_deactivate(self):
        a, b, _ = bring_up("jwk", [0.1, -0.6, 0.0, 1.5, 0.0, 0.7, 0.0])
        try:
            a.do("tel.Activate(True)")
            self.assertTrue(b.ev("wait_for(lambda: tel.activated(), 10.0)"))
            running = a.ev("threads()")
            b.kill()
            if not a.ev("wait_for(lambda: not tel.activated(), 10.0)"):
                c = a.ev("sim.command_stats().received")
                time.sleep(0.1)
                self.fail(f"A still activated 10 s after its peer was killed (peer_connected "
                          f"{a.ev('tel.peer_connected()')}); commands in 0.1 s: "
                          f"{a.ev('sim.command_stats().received') - c}, mode "
                          f"{a.ev('sim.snapshot().mode_name')}\n{a.log_text()[-1500:]}")
            # Held: still streaming, in its mode, not moving, no fault.
            c0 = a.ev("sim.command_stats().received")
            q0 = positions(a)
            self.assertTrue(a.ev(f"wait_for(lambda: sim.command_stats().received > {c0} + 500, 30.0)"))
            self.assertLess(max(abs(x - y) for x, y in zip(q0, positions(a))), 1e-3)
            self.assertEqual(a.log_text().count(STALE_WARNING), 1, a.log_text()[-2000:])
            self.assertEqual(a.ev("sim.snapshot().mode_name"), "RT_JOINT_IMPEDANCE")
            self.assertFalse(a.ev("tel.fault()"))
            self.assertFalse(a.ev("tel.activated()"))

            # Stop ends the loop; del ends the rest: the threads the object
            # started are gone.
            a.do("tel.Stop()")
            self.assertEqual(a.ev("sim.snapshot().mode_name"), "IDLE")
            a.do("del tel")
            self.assertTrue(a.ev("wait_for(lambda: len(threads()) <= len(threads_before), 5.0)"),
                            f"{a.ev('threads_before')} -> {a.ev('threads()')} (running: {running})")
        finally:
            a.close()
            b.close()


    def test_fault_at_one_site_deactivates_the_other(self):
        a, b, _ = bring_up("jwf", [0.1, -0.6, 0.0, 1.5, 0.0, 0.7, 0.0])
        try:
            a.do("tel.Activate(True)")
            self.assertTrue(b.ev("wait_for(lambda: tel.activated(), 10.0)"))
            a.do("sim.inject_fault()")
            self.assertTrue(a.ev("wait_for(lambda: tel.fault(), 30.0)"))
            # A's loop no longer runs its steps: B sees a stopped peer.
            self.assertTrue(b.ev("wait_for(lambda: not tel.activated(), 30.0)"))
            self.assertFalse(b.ev("tel.peer_connected()"))
            self.assertFalse(b.ev("tel.fault()"))
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    unittest.main()
