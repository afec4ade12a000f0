"""One site of a TransparentCartesianTeleopWAN pair, run as its own process by
the tests.

    transparent_wan_site.py leader|follower PORT LEADER_SN FOLLOWER_SN

Hosts a simulated control box with this site's robot of the pair (the leader
at the leader site, the follower at the follower site; both sites are given
both serial numbers, as real sites are) and constructs the site's
TransparentCartesianTeleopWAN on 127.0.0.1:PORT, the leader site as the TCP
server. It answers {"ok": serial number} once constructed, then serves the
test: one JSON request per line on standard input, {"do": action, ...}, one
JSON reply per line, {"ok": value} or {"error": exception type, "text":
message}, on the original standard output. Everything else the process
writes (log lines included) goes to standard error. End of input ends the
process. The tests import free_port and loopback_cfg from here.
"""

import json
import math
import os
import socket
import sys
import time

import oxbrinqev as q
import oxbrinsim
import oxbrinzul  # noqa: F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_cfg(server, port):
    """A site's configuration on 127.0.0.1: the server listens on `port`, the
    client connects to it."""
    cfg = q.NetworkCfg()
    cfg.is_tcp_server = server
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK
    return cfg


class Site:
    def __init__(self, role, port, leader_sn, follower_sn):
        self.leader = role == "leader"
        self.sn = leader_sn if self.leader else follower_sn
        self.box = oxbrinsim.Box(LOOPBACK)
        self.sim = self.box.add_robot(self.sn)
        self.tel = q.TransparentCartesianTeleopWAN(
            [(leader_sn, follower_sn)],
            q.Role.WAN_TELEOP_LEADER if self.leader else q.Role.WAN_TELEOP_FOLLOWER,
            loopback_cfg(self.leader, port))

    # Actions of the requests.

    def call(self, method, args=()):
        """A method of the teleoperation object with plain arguments."""
        result = getattr(self.tel, method)(*args)
        return list(result) if isinstance(result, tuple) else result

    def init(self):
        self.tel.Init(zero_ft_sensor=q.ZeroFTSensor.Disable)

    def state(self):
        """What the site's robot does and feels, and how the link is."""
        snap = self.sim.snapshot()
        states = self.tel.robot_states(0)
        connected, latency = self.tel.CheckTeleopConnectionLatency(0)
        return {
            "tcp": list(snap.tcp_pose),
            "ext_force_world": list(states.ext_wrench_in_world[:3]),
            "wall_depth": snap.wall_depth,
            "wall_force": list(snap.wall_force),
            "mode": snap.mode_name,
            "commands": self.sim.command_stats().received,
            "fault": self.tel.fault(0),
            "connected": connected,
            "latency_ms": latency,
        }

    def hand(self, dy, seconds, stiffness):
        """The scripted hand takes the TCP dy metres along +y in `seconds`."""
        p0 = list(self.sim.snapshot().tcp_pose)
        p1 = list(p0)
        p1[1] += dy
        self.sim.start_hand_tcp_waypoints([0.0, seconds], [p0, p1], stiffness=stiffness)
        return p0

    def stop_hand(self):
        self.sim.stop_hand()

    def wall(self, ahead):
        """A wall `ahead` metres along +y of the TCP, facing it."""
        p = self.sim.snapshot().tcp_pose
        self.sim.set_wall([p[0], p[1] + ahead, p[2]], [0.0, -1.0, 0.0])

    def clear_wall(self):
        self.sim.clear_wall()

    def watch(self, seconds):
        """Samples the robot every 2 ms for `seconds`: how far the TCP gets
        from where it was at the start, its largest speed over 20 ms, when
        the link was first reported down, the range of the mean delay while
        it was up, and the state at the end."""
        start = time.monotonic()
        p0 = list(self.sim.snapshot().tcp_pose[:3])
        travel = speed = 0.0
        down_after = None
        lo, hi = math.inf, 0.0
        history = []
        while (now := time.monotonic()) - start < seconds:
            p = list(self.sim.snapshot().tcp_pose[:3])
            travel = max(travel, math.dist(p, p0))
            history.append((now, p))
            while history and now - history[0][0] > 0.02:
                old_t, old_p = history.pop(0)
                if now - old_t > 0.0:
                    speed = max(speed, math.dist(p, old_p) / (now - old_t))
            connected, latency = self.tel.CheckTeleopConnectionLatency(0)
            if connected:
                lo, hi = min(lo, latency), max(hi, latency)
            elif down_after is None:
                down_after = now - start
            time.sleep(0.002)
        out = self.state()
        out.update({"travel": travel, "max_speed": speed, "down_after": down_after,
                    "latency_range": [lo if hi > 0.0 else 0.0, hi]})
        return out


def main():
    # The replies get the original standard output; anything else that writes
    # to file descriptor 1 (the C++ loggers among them) lands on standard error.
    replies = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def reply(obj):
        replies.write(json.dumps(obj) + "\n")

    role, port, leader_sn, follower_sn = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    site = Site(role, port, leader_sn, follower_sn)
    reply({"ok": site.sn})
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            action = getattr(site, request.pop("do"))
            reply({"ok": action(**request)})
        except Exception as e:  # reported to the test, which judges it
            reply({"error": type(e).__name__, "text": str(e)})
    del site.tel


if __name__ == "__main__":
    main()
