#!/usr/bin/env python3
"""Transparent Cartesian teleoperation with force feedback, on two simulated robots.

A leader and a follower arm (Tolva4s, which carry a force-torque sensor) are
hosted by a simulated control box in this process (loopback DDS only). The
script brings them up exactly as it would real robots -
TransparentCartesianTeleopLAN with their serial numbers, Init, Start, Engage -
while a scripted hand pushes the leader's TCP slowly along +y, past the point
where the follower meets a wall that only the follower has, holds it there and
brings it back. The follower is compliant: the farther the leader goes past
the wall, the harder the follower presses on it, and the leader pushes the
hand back with about that force - the operator feels the wall.

Once a second it prints:
  leader moved      how far the hand has taken the leader's TCP along +y (mm)
  follower to wall  the follower TCP's distance to the wall (mm; negative:
                    pressed in)
  contact           the contact force on the follower, as its force-torque
                    sensor measures it (N, the component pushing the follower
                    away from the wall)
  feedback          the force the leader arm pushes back on the hand with (N;
                    the opposite of the leader's measured external force, which
                    is the hand's push). Positive: away from the wall, as the
                    hand should feel it.
and a summary at the end. Exit code 0: force feedback was shown and no robot
faulted; 1 otherwise.

    build/bin/oxbrin-python examples/transparent_teleop_lan.py [seconds]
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
# The wall's normal, pointing from the wall into free space: the wall stands
# on the follower's +y side, so it pushes along -y.
NORMAL = (0.0, -1.0, 0.0)
MAX_HAND_SPEED_MM_S = 20.0


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def norm(a):
    return math.sqrt(dot(a, a))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=15.0,
                        help="length of the hand's push and return (default 15)")
    parser.add_argument("--wall-mm", type=float, default=15.0,
                        help="gap between the follower's TCP and the wall (default 15)")
    parser.add_argument("--push-mm", type=float, default=15.0,
                        help="how far the hand goes beyond the wall (default 15)")
    parser.add_argument("--hand-stiffness", type=float, default=3000.0,
                        help="spring of the hand, N/m (default 3000)")
    args = parser.parse_args()
    if not (math.isfinite(args.seconds) and args.seconds >= 4.0):
        parser.error("seconds must be a number of at least 4")
    if not (args.wall_mm > 0 and args.push_mm > 0 and args.wall_mm + args.push_mm <= 100):
        parser.error("wall-mm and push-mm must be positive and together at most 100")
    # The hand covers its path in 35 % of the time each way; a hand much
    # faster than a careful operator's makes the pair lag and drag.
    if (args.wall_mm + args.push_mm) / (0.35 * args.seconds) > MAX_HAND_SPEED_MM_S:
        parser.error(f"the hand would move faster than {MAX_HAND_SPEED_MM_S:.0f} mm/s: "
                     "give more seconds or a shorter path")
    if not 100.0 <= args.hand_stiffness <= 20000.0:
        parser.error("hand-stiffness must be within 100 .. 20000 N/m")

    # The simulated control box, with a leader and a follower robot.
    tag = f"{os.getpid()}"
    leader_sn, follower_sn = f"Tolva4s-L{tag}", f"Tolva4s-F{tag}"
    box = oxbrinsim.Box(LOOPBACK)
    leader_sim = box.add_robot(leader_sn)
    follower_sim = box.add_robot(follower_sn)

    # From here on as with real robots.
    teleop = oxbrinqev.TransparentCartesianTeleopLAN([(leader_sn, follower_sn)], LOOPBACK)
    teleop.Init()  # also zeroes both force-torque sensors
    teleop.Start()
    teleop.Engage(0, True)
    print(f"Teleoperation running: leader {leader_sn}, follower {follower_sn}", flush=True)

    # The wall, in front of the follower only.
    follower_tcp = list(follower_sim.snapshot().tcp_pose)
    wall_point = [follower_tcp[0], follower_tcp[1] + args.wall_mm / 1000.0, follower_tcp[2]]
    follower_sim.set_wall(wall_point, list(NORMAL))
    print(f"Wall {args.wall_mm:.0f} mm from the follower's TCP along +y (the leader has none). "
          f"The hand pushes the leader {args.wall_mm + args.push_mm:.0f} mm along +y and back.",
          flush=True)
    print("Watch the feedback once the follower touches the wall: it follows the contact force.",
          flush=True)

    # The hand's path: rest, push slowly past the wall, hold, return, rest.
    T = args.seconds
    p0 = list(leader_sim.snapshot().tcp_pose)
    p1 = list(p0)
    p1[1] += (args.wall_mm + args.push_mm) / 1000.0
    times = [0.0, 0.05 * T, 0.40 * T, 0.60 * T, 0.90 * T]
    leader_sim.start_hand_tcp_waypoints(times, [p0, p0, p1, p1, p0],
                                        stiffness=args.hand_stiffness)

    def sample():
        leader, follower = teleop.robot_states(0)
        moved = leader.tcp_pose[1] - p0[1]
        distance = dot([p - w for p, w in zip(follower.tcp_pose[:3], wall_point)], NORMAL)
        contact = dot(follower.ext_wrench_in_world[:3], NORMAL)
        back = [-f for f in leader.ext_wrench_in_world[:3]]  # the leader's push on the hand
        return moved, distance, contact, back

    peak_contact = peak_feedback = 0.0
    feedback_at_peak = [0.0, 0.0, 0.0]
    free = []  # |feedback| while the follower is clear of the wall and the hand moves
    faulted, why = False, ""
    print(" time   leader moved   follower to wall   contact   feedback (+: away from the wall)",
          flush=True)
    start = time.monotonic()
    next_print = start + 1.0
    try:
        while (now := time.monotonic()) - start < T:
            moved, distance, contact, back = sample()
            if distance < 0.001:  # at the wall
                peak_contact = max(peak_contact, contact)
                if norm(back) > peak_feedback:
                    peak_feedback, feedback_at_peak = norm(back), back
            elif distance > 0.002 and times[1] < now - start < times[4]:
                free.append(norm(back))
            if teleop.any_fault():
                leader_fault, follower_fault = teleop.fault(0)
                faulted, why = True, f"leader: {leader_fault}, follower: {follower_fault}"
            elif teleop.stopped(0):
                faulted, why = True, "the control loop stopped, see the log above"
            if faulted:
                print(f"Fault reported ({why}); stopping.", flush=True)
                break
            if now >= next_print:
                print(f"{now - start:4.0f} s  {moved * 1000.0:8.1f} mm  {distance * 1000.0:13.1f} mm"
                      f"  {contact:6.1f} N  {dot(back, NORMAL):6.1f} N", flush=True)
                next_print += 1.0
            time.sleep(0.005)
    finally:
        leader_sim.stop_hand()
        try:
            teleop.Stop()
        except RuntimeError as e:  # e.g. a robot in fault refuses IDLE
            print(f"Stop: {e}", flush=True)

    # Direction of the firmest feedback in contact against the wall's normal:
    # 1 is straight away from the wall.
    along = dot(feedback_at_peak, NORMAL) / peak_feedback if peak_feedback > 0.0 else 0.0
    shown = peak_contact > 1.0 and peak_feedback > 1.0 and along > 0.9
    print("Summary:")
    print(f"  duration                     {time.monotonic() - start:.1f} s")
    print(f"  peak contact force           {peak_contact:.1f} N (follower's force-torque sensor)")
    print(f"  peak feedback in contact     {peak_feedback:.1f} N on the hand, "
          f"{'away from' if along > 0.9 else 'NOT away from'} the wall (cosine {along:.2f})")
    if free:
        print(f"  feedback in free motion      mean {sum(free) / len(free):.1f} N, "
              f"max {max(free):.1f} N (the drag of moving the pair)")
    print(f"  commands received            leader {leader_sim.command_stats().received}, "
          f"follower {follower_sim.command_stats().received}")
    print(f"  faults                       {'yes' if faulted else 'none'}")
    print(f"  force feedback               {'shown' if shown else 'NOT shown'}")
    del teleop
    del box
    return 0 if shown and not faulted else 1


if __name__ == "__main__":
    sys.exit(main())
