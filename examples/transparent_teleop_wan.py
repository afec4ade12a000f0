#!/usr/bin/env python3
"""Transparent Cartesian teleoperation across two sites, on two simulated robots.

Two sites, each a process of its own with its own robot: the leader site
drives the robot the operator moves, the follower site the robot that touches
the world. They are linked over TCP (here on 127.0.0.1): the leader site
listens, the follower site connects. Each site hosts a simulated control box
with its robot (a Tolva4s, which carries a force-torque sensor) and brings it
up exactly as it would a real one - TransparentCartesianTeleopWAN with the
pair's serial numbers, its role and the network settings, Init, Start, and
Engage at the leader site. At the leader site a scripted hand pushes the
leader's TCP slowly along +y, past the point where the follower meets a wall
that only the follower site has, holds it there and brings it back. The
follower presses on the wall, and the leader pushes the hand back with about
that force: the operator feels the wall across the link.

Run both sites from one command (the sites become two child processes):

    build/bin/oxbrin-python examples/transparent_teleop_wan.py [seconds]

or start each site yourself, in two terminals or on two machines (the
follower's --server-ip is the leader site's address):

    build/bin/oxbrin-python examples/transparent_teleop_wan.py --site leader --port 47000
    build/bin/oxbrin-python examples/transparent_teleop_wan.py --site follower --port 47000

Once a second each site prints what it sees:
  leader site    hand moved (mm along +y), feedback (N: the force the leader
                 arm pushes back on the hand with, +: away from the wall), delay
  follower site  distance to the wall (mm; negative: pressed in), contact (N:
                 the contact force on the follower, as its force-torque sensor
                 measures it, pushing it away from the wall), delay
where delay is the mean delay of the peer site's data in ms, as the link's
supervision measures it ("down" while the link is not up). Each site ends with
a summary. Exit code 0: the leader site felt the wall, the follower site
touched it, and no robot faulted; 1 otherwise (for the one command: either
site's failure).
"""

import argparse
import math
import os
import socket
import subprocess
import sys
import time

LOOPBACK = ["127.0.0.1"]
# The wall's normal, pointing from the wall into free space: the wall stands
# on the follower's +y side, so it pushes along -y.
NORMAL = (0.0, -1.0, 0.0)
MAX_HAND_SPEED_MM_S = 20.0
# How long a site waits for its peer before it gives up.
CONNECT_TIMEOUT_S = 60.0


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=15.0,
                        help="length of the hand's push and return (default 15)")
    parser.add_argument("--site", choices=["leader", "follower"],
                        help="run one site only (default: both, as child processes)")
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port of the link (default with both sites: a free one)")
    parser.add_argument("--server-ip", default="127.0.0.1",
                        help="the leader site's IPv4 address (default 127.0.0.1)")
    parser.add_argument("--leader-sn", default="Tolva4s-WANLEADER1")
    parser.add_argument("--follower-sn", default="Tolva4s-WANFOLLOWER1")
    parser.add_argument("--wall-mm", type=float, default=15.0,
                        help="gap between the follower's TCP and the wall (default 15)")
    parser.add_argument("--push-mm", type=float, default=15.0,
                        help="how far the hand goes beyond the wall (default 15)")
    args = parser.parse_args()
    if not (math.isfinite(args.seconds) and args.seconds >= 4.0):
        parser.error("seconds must be a number of at least 4")
    if not (args.wall_mm > 0 and args.push_mm > 0 and args.wall_mm + args.push_mm <= 100):
        parser.error("wall-mm and push-mm must be positive and together at most 100")
    # The hand covers its path in 35 % of the time each way.
    if (args.wall_mm + args.push_mm) / (0.35 * args.seconds) > MAX_HAND_SPEED_MM_S:
        parser.error(f"the hand would move faster than {MAX_HAND_SPEED_MM_S:.0f} mm/s: "
                     "give more seconds or a shorter path")
    if args.site and not 1 <= args.port <= 65535:
        parser.error("--port (1 .. 65535) is needed to run one site")
    return args


def both_sites(args):
    """Starts the two sites as child processes on 127.0.0.1 and waits for them."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = args.port or s.getsockname()[1]
    tag = os.getpid()
    common = [str(args.seconds), "--port", str(port), "--server-ip", "127.0.0.1",
              "--leader-sn", f"Tolva4s-WL{tag}", "--follower-sn", f"Tolva4s-WF{tag}",
              "--wall-mm", str(args.wall_mm), "--push-mm", str(args.push_mm)]
    print(f"Starting the leader site and the follower site, linked on 127.0.0.1:{port}",
          flush=True)
    sites = {name: subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                     "--site", name] + common)
             for name in ("leader", "follower")}
    try:
        codes = {name: p.wait() for name, p in sites.items()}
    except KeyboardInterrupt:
        for p in sites.values():
            p.terminate()
        codes = {name: p.wait() for name, p in sites.items()}
    for name, code in codes.items():
        print(f"{name} site exited with {code}", flush=True)
    return 0 if all(code == 0 for code in codes.values()) else 1


def run_site(args):
    import oxbrinqev
    import oxbrinsim
    import oxbrinzul  # noqa: F401  (the types of robot_states() and instance())

    leader = args.site == "leader"
    name = "leader" if leader else "follower"
    sn = args.leader_sn if leader else args.follower_sn

    # The site's simulated control box with its robot.
    box = oxbrinsim.Box(LOOPBACK)
    sim = box.add_robot(sn)

    # From here on as with a real robot. The leader site listens for the
    # follower site; both name the pair the same way, leader first.
    cfg = oxbrinqev.NetworkCfg()
    cfg.is_tcp_server = leader
    cfg.public_ipv4_address = args.server_ip
    cfg.listening_port = args.port
    cfg.lan_interface_whitelist = LOOPBACK  # the robot's network
    cfg.wan_interface_whitelist = LOOPBACK  # the link to the other site
    role = oxbrinqev.Role.WAN_TELEOP_LEADER if leader else oxbrinqev.Role.WAN_TELEOP_FOLLOWER
    teleop = oxbrinqev.TransparentCartesianTeleopWAN([(args.leader_sn, args.follower_sn)], role,
                                                     cfg)
    # Whatever ends the run (an error or the other site's absence too), the
    # robot stops and the object goes while the simulated box is still there
    # to answer.
    try:
        teleop.Init()  # also zeroes the force-torque sensor
        teleop.Start()
        print(f"[{name}] {sn} running; waiting for the other site ...", flush=True)
        end = time.monotonic() + CONNECT_TIMEOUT_S
        while not teleop.CheckTeleopConnectionLatency(0)[0]:
            if time.monotonic() > end:
                print(f"[{name}] the other site did not come within {CONNECT_TIMEOUT_S:.0f} s",
                      flush=True)
                return 1
            time.sleep(0.05)
        print(f"[{name}] linked, delay {teleop.CheckTeleopConnectionLatency(0)[1]:.1f} ms",
              flush=True)
        return lead(args, teleop, sim) if leader else follow(args, teleop, sim)
    finally:
        sim.stop_hand()
        try:
            teleop.Stop()
        except (RuntimeError, ValueError) as e:  # e.g. a robot in fault refuses IDLE
            print(f"[{name}] Stop: {e}", flush=True)
        del teleop  # closes the link: the other site sees it go down
        del box


def delay_text(teleop):
    connected, latency = teleop.CheckTeleopConnectionLatency(0)
    return f"{latency:6.1f} ms" if connected else "  down   "


def fault_reason(teleop):
    if teleop.fault(0):
        return "the robot is in fault"
    if teleop.stopped(0):
        return "the control loop stopped, see the log above"
    return ""


def summary(name, sim, why, peak_name, peak_text, aim, shown):
    """Prints a site's summary; its exit code: 0 when shown without a fault."""
    print(f"[{name}] Summary:")
    print(f"[{name}]   {peak_name:28} {peak_text}")
    print(f"[{name}]   {'commands received':28} {sim.command_stats().received}")
    print(f"[{name}]   {'faults':28} {'yes' if why else 'none'}")
    print(f"[{name}]   {aim:28} {'shown' if shown else 'NOT shown'}", flush=True)
    return 0 if shown and not why else 1


def run_loop(name, teleop, seconds, sample):
    """Calls sample() every 5 ms for `seconds`, or until it returns None; once
    a second prints the text it returned, with the link's delay. Stops early
    on a fault. Returns the fault's description, or ""."""
    start = time.monotonic()
    next_print = start + 1.0
    while (now := time.monotonic()) - start < seconds:
        text = sample()
        if text is None:
            break
        why = fault_reason(teleop)
        if why:
            print(f"[{name}] fault reported ({why}); stopping.", flush=True)
            return why
        if now >= next_print:
            print(f"[{name}] {now - start:4.0f} s  {text}  {delay_text(teleop)}", flush=True)
            next_print += 1.0
        time.sleep(0.005)
    return ""


def lead(args, teleop, sim):
    """Leader site: engage, push the hand through its path, feel the wall."""
    teleop.Engage(0, True)
    print(f"[leader] engaged. The hand pushes the leader {args.wall_mm + args.push_mm:.0f} mm "
          "along +y and back; the follower's wall is "
          f"{args.wall_mm:.0f} mm ahead of it.", flush=True)
    T = args.seconds
    p0 = list(sim.snapshot().tcp_pose)
    p1 = list(p0)
    p1[1] += (args.wall_mm + args.push_mm) / 1000.0
    # Rest first: the follower site puts its wall up once linked.
    times = [0.0, 0.05 * T, 0.40 * T, 0.60 * T, 0.90 * T]
    sim.start_hand_tcp_waypoints(times, [p0, p0, p1, p1, p0], stiffness=3000.0)

    peak = 0.0

    def sample():
        nonlocal peak
        states = teleop.robot_states(0)
        moved = states.tcp_pose[1] - p0[1]
        # The leader's measured external force is the hand's push; the arm
        # pushes the hand back with its opposite.
        feedback = dot([-f for f in states.ext_wrench_in_world[:3]], NORMAL)
        # Where the follower is at the wall, and only while the follower's
        # data comes in: a leader that holds for want of it resists the hand
        # too, and that is not the wall.
        if moved * 1000.0 > args.wall_mm and teleop.CheckTeleopConnectionLatency(0)[0]:
            peak = max(peak, feedback)
        return f"{moved * 1000.0:7.1f} mm  {feedback:12.1f} N                     "

    print("[leader]  time   hand moved   feedback (+: away from the wall)   delay", flush=True)
    why = run_loop("leader", teleop, T, sample)
    return summary("leader", sim, why, "peak feedback past the wall", f"{peak:.1f} N on the hand",
                   "force feedback", peak > 1.0)


def follow(args, teleop, sim):
    """Follower site: a wall ahead, follow until the leader site goes away."""
    tcp = list(sim.snapshot().tcp_pose)
    wall_point = [tcp[0], tcp[1] + args.wall_mm / 1000.0, tcp[2]]
    sim.set_wall(wall_point, list(NORMAL))
    print(f"[follower] wall {args.wall_mm:.0f} mm along +y of the follower's TCP", flush=True)

    peak = 0.0
    down_since = None

    def sample():
        nonlocal peak, down_since
        states = teleop.robot_states(0)
        distance = dot([p - w for p, w in zip(states.tcp_pose[:3], wall_point)], NORMAL)
        contact = dot(states.ext_wrench_in_world[:3], NORMAL)
        if distance < 0.001:
            peak = max(peak, contact)
        # Until the leader site has been gone for two seconds.
        now = time.monotonic()
        if teleop.CheckTeleopConnectionLatency(0)[0]:
            down_since = None
        elif down_since is None:
            down_since = now
        elif now - down_since > 2.0:
            print("[follower] the leader site is gone; the follower held its pose", flush=True)
            return None
        return f"{distance * 1000.0:6.1f} mm  {contact:6.1f} N"

    print("[follower]  time   to wall   contact   delay", flush=True)
    why = run_loop("follower", teleop, args.seconds + CONNECT_TIMEOUT_S, sample)
    return summary("follower", sim, why, "peak contact force",
                   f"{peak:.1f} N (force-torque sensor)", "wall contact", peak > 1.0)


def main():
    args = parse_args()
    return run_site(args) if args.site else both_sites(args)


if __name__ == "__main__":
    sys.exit(main())
