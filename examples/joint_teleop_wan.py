#!/usr/bin/env python3
"""Joint-space teleoperation between two sites from Python, on one machine.

Starts two site processes on 127.0.0.1, each with its own simulated robot
(loopback DDS only) and its own JointTeleopWAN: site A is the TCP server,
site B the client. Each site does exactly what it would do with a real robot
at its end of an internet link - construct, Init, SyncPose, Start - and then
A activates the coupling for both while a scripted hand swings A's joints.
Once a second this script prints how far B's joints are from A's, and a
summary at the end. Exit code 0: A's joints swung, both sites were coupled
and B followed A (its joint 1 swung with A's and stayed close to it); 1
otherwise, or when a robot faulted.

    build/bin/oxbrin-python examples/joint_teleop_wan.py [seconds]
"""

import argparse
import json
import math
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

LOOPBACK = ["127.0.0.1"]


def deg(x):
    return x * 180.0 / math.pi


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_site(role, port, seconds, amplitude_deg):
    """One site: its robot, its JointTeleopWAN, and its joint positions as one
    JSON line on standard output every 0.1 s (log lines go to standard error)."""
    report = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    import oxbrinqev
    import oxbrinsim
    import oxbrinzul  # noqa: F401  (the type of robot_states())

    server = role == "A"
    sn = f"Tolva4-W{role}{os.getpid()}"
    box = oxbrinsim.Box(LOOPBACK)
    sim = box.add_robot(sn)
    if not server:
        # B's arm starts elsewhere; A's SyncPose brings A to it.
        q = list(sim.q_home)
        q[0] += 0.3
        q[3] -= 0.2
        sim.set_joint_positions(q)

    # From here on as with a real robot at this site.
    cfg = oxbrinqev.NetworkCfg()
    cfg.is_tcp_server = server
    cfg.public_ipv4_address = "127.0.0.1"  # the server's address, at both sites
    cfg.listening_port = port
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK
    teleop = oxbrinqev.JointTeleopWAN(sn, cfg)
    # Whatever ends the run (an error too), the robot stops and the object
    # goes while the simulated box is still there to answer.
    try:
        teleop.Init()
        if server:
            teleop.SyncPose(True)   # waits for B's samples, then moves to B's joints
        else:
            teleop.SyncPose(False)  # stays where it is
        teleop.Start()
        if server:
            teleop.Activate(True)   # couples both sites
            q0 = list(teleop.robot_states().link_position)
            amplitude = [0.0] * len(q0)
            amplitude[0] = amplitude[3] = math.radians(amplitude_deg)
            sim.start_hand_joint_sine(q0, amplitude, 4.0)

        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
        end = time.monotonic() + seconds
        faulted = False
        while time.monotonic() < end and not stop:
            faulted = teleop.fault()
            report.write(json.dumps({"q": list(teleop.robot_states().link_position),
                                     "active": teleop.activated(), "fault": faulted}) + "\n")
            if faulted:
                break
            time.sleep(0.1)
        return 1 if faulted else 0
    finally:
        sim.stop_hand()
        try:
            teleop.Stop()
        except (RuntimeError, ValueError) as e:  # e.g. a robot in fault refuses IDLE
            print(f"Stop: {e}", file=sys.stderr)
        del teleop


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=10.0,
                        help="how long the hand moves A's arm (default 10)")
    parser.add_argument("--amplitude-deg", type=float, default=10.0,
                        help="swing of A's joints 1 and 4 (default 10)")
    parser.add_argument("--site", choices=["A", "B"], help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.seconds > 0:
        parser.error("seconds must be positive")
    if args.site:
        return run_site(args.site, args.port, args.seconds, args.amplitude_deg)

    port = free_port()
    sites = {}
    # B runs a little longer than A, so that A stops first.
    for name, seconds in (("B", args.seconds + 30.0), ("A", args.seconds)):
        sites[name] = subprocess.Popen(
            [sys.executable, "-B", os.path.abspath(__file__), "--site", name, "--port", str(port),
             "--amplitude-deg", str(args.amplitude_deg), str(seconds)],
            stdout=subprocess.PIPE, text=True)  # log lines: on our stderr
    print(f"Sites A (TCP server) and B (client) on 127.0.0.1:{port}; "
          "A syncs to B, starts and activates", flush=True)

    sel = selectors.DefaultSelector()
    for name, proc in sites.items():
        sel.register(proc.stdout, selectors.EVENT_READ, name)
    latest, reading = {}, set(sites)
    errors, worst, swing, faulted = [], 0.0, 0.0, False
    # While both sites are coupled: joint errors, and how far B's joint 1 swung.
    coupled_errors, swing_b = [], 0.0
    start = next_print = None
    while "A" in reading:  # until A's run ends
        for key, _ in sel.select(timeout=1.0):
            line = key.fileobj.readline()
            if not line:
                sel.unregister(key.fileobj)
                reading.discard(key.data)
                continue
            latest[key.data] = json.loads(line)
            faulted = faulted or latest[key.data]["fault"]
        if "A" not in latest or "B" not in latest:
            continue
        now = time.monotonic()
        if start is None:
            start, next_print = now, now + 1.0
            q0 = latest["A"]["q"]
        qa, qb = latest["A"]["q"], latest["B"]["q"]
        err = max(abs(a - b) for a, b in zip(qa, qb))
        errors.append(err)
        worst = max(worst, err)
        swing = max(swing, abs(qa[0] - q0[0]))
        if latest["A"]["active"] and latest["B"]["active"]:
            coupled_errors.append(err)
            swing_b = max(swing_b, abs(qb[0] - q0[0]))
        if now >= next_print:
            print(f"t={now - start:5.1f} s  A J1 {deg(qa[0]):7.2f} deg  B J1 {deg(qb[0]):7.2f} deg"
                  f"  joint error {deg(err):6.3f} deg  coupled {latest['A']['active']}/"
                  f"{latest['B']['active']}", flush=True)
            next_print += 1.0
    rc_a = sites["A"].wait()
    sites["B"].terminate()  # B stops its loop and ends
    rc_b = sites["B"].wait(60)
    sel.close()

    mean = sum(errors) / len(errors) if errors else float("nan")
    coupled_mean = (sum(coupled_errors) / len(coupled_errors) if coupled_errors
                    else float("nan"))
    # B followed when both sites were coupled for most of the run, A swung,
    # and B's joint 1 swung with A's while staying well within the swing of it.
    amplitude = math.radians(args.amplitude_deg)
    followed = (len(coupled_errors) >= 0.5 * len(errors) > 0 and swing >= 0.5 * amplitude
                and swing_b >= 0.5 * swing and coupled_mean <= 0.25 * swing)
    failed = faulted or rc_a or rc_b
    print("Summary:")
    print(f"  A J1 swing              {deg(swing):.2f} deg")
    print(f"  B J1 swing, coupled     {deg(swing_b):.2f} deg")
    print(f"  coupled                 {len(coupled_errors)} of {len(errors)} samples")
    print(f"  joint error mean        {deg(mean):.3f} deg ({deg(coupled_mean):.3f} coupled)")
    print(f"  joint error max         {deg(worst):.3f} deg")
    print(f"  faults                  {'yes' if failed else 'none'}")
    print(f"  B followed A            {'yes' if followed else 'NO'}")
    return 0 if followed and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
