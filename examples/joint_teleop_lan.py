#!/usr/bin/env python3
"""Joint-space teleoperation of two simulated robots from Python.

A leader and a follower arm are hosted by a simulated control box in this
process (loopback DDS only). The script brings them up exactly as it would
real robots - JointTeleopLAN with their serial numbers, Init, SyncPose, Start,
Activate - while a scripted hand swings the leader's joints. Once a second it
prints how closely the follower tracks the leader, and a summary at the end.
Exit code 0: the leader's joints swung and the follower's followed them (its
joint 1 swung with the leader's and stayed close to it); 1 otherwise, or when
a robot faulted.

    build/bin/oxbrin-python examples/joint_teleop_lan.py [seconds]
"""

import argparse
import math
import os
import sys
import time

import oxbrinqev
import oxbrinsim
import oxbrinzul  # noqa: F401  (the types of robot_states() and instances())

LOOPBACK = ["127.0.0.1"]


def deg(x):
    return x * 180.0 / math.pi


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=10.0,
                        help="how long the hand moves the leader (default 10)")
    parser.add_argument("--amplitude-deg", type=float, default=15.0,
                        help="swing of the leader's joints 1 and 4 (default 15)")
    parser.add_argument("--period", type=float, default=4.0,
                        help="period of the swing in seconds (default 4)")
    parser.add_argument("--hand-stiffness", type=float, default=0.0,
                        help="spring of the hand, Nm/rad (default 0: the simulator's)")
    args = parser.parse_args()
    if not (args.seconds > 0 and args.period > 0):
        parser.error("seconds and period must be positive")

    # The simulated control box, with a leader and a follower robot.
    tag = f"{os.getpid()}"
    leader_sn, follower_sn = f"Tolva4-L{tag}", f"Tolva4-F{tag}"
    box = oxbrinsim.Box(LOOPBACK)
    leader_sim = box.add_robot(leader_sn)
    box.add_robot(follower_sn)

    # From here on as with real robots.
    teleop = oxbrinqev.JointTeleopLAN([(leader_sn, follower_sn)], LOOPBACK)
    teleop.Init()
    teleop.SyncPose(0)  # the follower goes to the leader's posture
    teleop.Start()
    teleop.Activate(0, True)
    print(f"Teleoperation running: leader {leader_sn}, follower {follower_sn}, "
          f"{teleop.DoF(0)} joints", flush=True)

    # A hand swings the leader's joints 1 and 4 about where they are.
    q0 = list(teleop.robot_states(0)[0].link_position)
    amplitude = [0.0] * len(q0)
    amplitude[0] = amplitude[3] = math.radians(args.amplitude_deg)
    leader_sim.start_hand_joint_sine(q0, amplitude, args.period, stiffness=args.hand_stiffness)

    errors, worst, swing, swing_f, faulted = [], 0.0, 0.0, 0.0, False
    start = time.monotonic()
    next_print = start + 1.0
    try:
        while (now := time.monotonic()) - start < args.seconds:
            leader, follower = teleop.robot_states(0)
            err = max(abs(a - b) for a, b in zip(leader.link_position, follower.link_position))
            errors.append(err)
            worst = max(worst, err)
            swing = max(swing, abs(leader.link_position[0] - q0[0]))
            swing_f = max(swing_f, abs(follower.link_position[0] - q0[0]))
            if teleop.any_fault():
                faulted = True
                leader_fault, follower_fault = teleop.fault(0)
                print(f"Fault reported (leader: {leader_fault}, follower: {follower_fault}); "
                      "stopping.", flush=True)
                break
            if now >= next_print:
                print(f"t={now - start:5.1f} s  leader J1 {deg(leader.link_position[0]):7.2f} deg"
                      f"  follower J1 {deg(follower.link_position[0]):7.2f} deg"
                      f"  tracking error {deg(err):6.3f} deg", flush=True)
                next_print += 1.0
            time.sleep(0.01)
    finally:
        leader_sim.stop_hand()
        try:
            teleop.Stop()
        except RuntimeError as e:  # e.g. a robot in fault refuses IDLE
            print(f"Stop: {e}", flush=True)

    mean = sum(errors) / len(errors) if errors else float("nan")
    # The follower followed when the leader swung and the follower's joint 1
    # swung with it, staying well within the swing of the leader's.
    amplitude = math.radians(args.amplitude_deg)
    followed = (bool(errors) and swing >= 0.5 * amplitude and swing_f >= 0.5 * swing
                and mean <= 0.25 * swing)
    print("Summary:")
    print(f"  duration                {time.monotonic() - start:.1f} s")
    print(f"  leader J1 swing         {deg(swing):.2f} deg")
    print(f"  follower J1 swing       {deg(swing_f):.2f} deg")
    print(f"  tracking error mean     {deg(mean):.3f} deg")
    print(f"  tracking error max      {deg(worst):.3f} deg")
    print(f"  leader commands         {leader_sim.command_stats().received}")
    print(f"  faults                  {'yes' if faulted else 'none'}")
    print(f"  follower followed       {'yes' if followed else 'NO'}")
    del teleop
    del box
    return 0 if followed and not faulted else 1


if __name__ == "__main__":
    sys.exit(main())
