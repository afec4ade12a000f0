#!/usr/bin/env python3
"""Writes the robot descriptions served by the simulated control box.

Made-up arms: plausible link lengths, masses and inertias, not any real
product's data. Run from anywhere (python3 generate_robots.py); it rewrites
every <name>.urdf and models.yaml in this folder. Standard library only.
"""

import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Kinematic skeleton of the 7-joint arm at scale 1: (xyz of the joint in the
# parent frame, rpy, axis) for joint1..joint7; then the flange offset.
ARM = [
    ((0.0, 0.0, 0.155), (0.0, 0.0, 0.0), (0, 0, 1)),
    ((0.0, 0.0, 0.210), (0.0, 0.0, 0.0), (0, 1, 0)),
    ((0.0, 0.0, 0.200), (0.0, 0.0, 0.0), (0, 0, 1)),
    ((-0.020, 0.0, 0.190), (0.0, 0.0, 0.0), (0, 1, 0)),
    ((0.020, 0.0, 0.195), (0.0, 0.0, 0.0), (0, 0, 1)),
    ((0.0, 0.0, 0.190), (0.0, 0.0, 0.0), (0, 1, 0)),
    ((0.100, 0.0, 0.015), (0.0, math.pi / 2, 0.0), (0, 0, 1)),
]
FLANGE_Z = 0.080
SENSOR_Z = 0.035      # a force-torque sensor lengthens the flange
SENSOR_MASS = 0.30

# Link masses (kg) at mass scale 1: base_link, link1..link7.
MASSES = [3.5, 3.7, 3.9, 2.8, 2.6, 2.3, 1.9, 0.6]
RADII = [0.075, 0.065, 0.065, 0.055, 0.055, 0.045, 0.045, 0.040]

LIMITS_4 = dict(
    q_upper=[2.80, 2.25, 2.95, 1.90, 2.95, 4.50, 2.95],
    q_lower=[-2.80, -2.25, -2.95, -1.90, -2.95, -1.45, -2.95],
    dq_limit=[2.10, 2.10, 2.60, 2.60, 3.90, 3.90, 3.90],
    tau_limit=[120.0, 120.0, 62.0, 62.0, 38.0, 38.0, 38.0],
)
LIMITS_4R = dict(LIMITS_4, q_upper=[2.70, 2.20, 2.85, 1.85, 2.85, 4.40, 2.85],
                 q_lower=[-2.70, -2.20, -2.85, -1.85, -2.85, -1.40, -2.85])
LIMITS_10 = dict(
    q_upper=[2.75, 2.20, 2.90, 1.85, 2.90, 4.40, 2.90],
    q_lower=[-2.75, -2.20, -2.90, -1.85, -2.90, -1.40, -2.90],
    dq_limit=[1.70, 1.70, 2.10, 2.10, 3.10, 3.10, 3.10],
    tau_limit=[260.0, 260.0, 140.0, 140.0, 65.0, 65.0, 65.0],
)
LIMITS_CORVANI = dict(
    q_upper=[2.85, 2.30, 3.00, 2.00, 3.00, 4.60, 3.00],
    q_lower=[-2.85, -2.30, -3.00, -2.00, -3.00, -1.50, -3.00],
    dq_limit=[2.00, 2.00, 2.40, 2.40, 3.60, 3.60, 3.60],
    tau_limit=[110.0, 110.0, 60.0, 60.0, 36.0, 36.0, 36.0],
)
RAIL = dict(lower=-1.20, upper=1.20, velocity=0.80, effort=900.0, mass=12.0, height=0.12)

# name, model (serial-number prefix), length scale, mass scale, sensor, limits, rail
ROBOTS = [
    ("Tolva4", "Tolva4", 1.00, 1.00, False, LIMITS_4, None),
    ("Tolva4s", "Tolva4s", 1.00, 1.00, True, LIMITS_4, None),
    ("Tolva4R", "Tolva4R", 1.00, 1.05, False, LIMITS_4R, None),
    ("Tolva4sR", "Tolva4sR", 1.00, 1.05, True, LIMITS_4R, None),
    ("Tolva4M", "Tolva4M", 1.00, 1.10, False, LIMITS_4, None),
    ("Tolva10", "Tolva10", 1.30, 1.80, False, LIMITS_10, None),
    ("Tolva10s", "Tolva10s", 1.30, 1.80, True, LIMITS_10, None),
    ("CorvaniL", "CorvaniL", 1.10, 1.20, True, LIMITS_CORVANI, None),
    ("CorvaniH", "CorvaniH", 1.20, 1.50, True, LIMITS_CORVANI, None),
    ("Tolva10-rail", "Tolva10", 1.30, 1.80, False, LIMITS_10, RAIL),
]

# Narvelith (three arm joints) has no robot model; the box still reports its
# information.
NARVELITH = dict(
    name="Narvelith", model="Narvelith", ft=False,
    q_upper=[2.60, 2.00, 2.60], q_lower=[-2.60, -2.00, -2.60],
    dq_limit=[1.50, 1.50, 1.50], tau_limit=[80.0, 80.0, 40.0])


def fmt(x):
    if abs(x) < 1e-15:
        return "0"
    return ("%.9g" % x)


def vec(v):
    return " ".join(fmt(x) for x in v)


def cylinder_inertia(m, r, length):
    ixx = m * (3 * r * r + length * length) / 12.0
    izz = 0.5 * m * r * r
    # Small products of inertia: real castings are never quite symmetric.
    return dict(ixx=ixx, iyy=ixx * 1.02, izz=izz, ixy=0.01 * izz, ixz=-0.02 * izz, iyz=0.015 * izz)


def inertial(m, com, inertia):
    return ('    <inertial>\n'
            f'      <origin xyz="{vec(com)}" rpy="0 0 0"/>\n'
            f'      <mass value="{fmt(m)}"/>\n'
            '      <inertia ' + " ".join(f'{k}="{fmt(inertia[k])}"' for k in
                                        ("ixx", "ixy", "ixz", "iyy", "iyz", "izz")) + '/>\n'
            '    </inertial>\n')


def link(name, body=""):
    if not body:
        return f'  <link name="{name}"/>\n'
    return f'  <link name="{name}">\n{body}  </link>\n'


def joint(name, kind, parent, child, xyz, rpy, axis=None, limit=None):
    s = f'  <joint name="{name}" type="{kind}">\n'
    s += f'    <origin xyz="{vec(xyz)}" rpy="{vec(rpy)}"/>\n'
    s += f'    <parent link="{parent}"/>\n    <child link="{child}"/>\n'
    if axis is not None:
        s += f'    <axis xyz="{vec(axis)}"/>\n'
    if limit is not None:
        s += ('    <limit lower="%s" upper="%s" velocity="%s" effort="%s"/>\n'
              % tuple(fmt(x) for x in limit))
    s += '  </joint>\n'
    return s


def urdf(name, scale, mscale, sensor, limits, rail):
    out = ['<?xml version="1.0"?>\n',
           f'<!-- Made-up description of a {name} arm for the simulated control box. -->\n',
           f'<robot name="{name}">\n']
    # Segment lengths: distance to the next joint (the flange for link7).
    offsets = [[c * scale for c in a[0]] for a in ARM]
    flange_z = (FLANGE_Z + (SENSOR_Z if sensor else 0.0)) * scale
    nxt = [offsets[i + 1] if i + 1 < len(offsets) else (0.0, 0.0, flange_z) for i in range(len(offsets))]
    base_mass = MASSES[0] * mscale
    out.append(link("base_link", inertial(base_mass, (0, 0, 0.06 * scale),
                                          cylinder_inertia(base_mass, RADII[0] * scale, 0.12 * scale))))
    parent = "base_link"
    if rail is not None:
        out.append(link("ext_link1", inertial(rail["mass"], (0, 0, 0.5 * rail["height"]),
                                              dict(ixx=0.30, iyy=0.45, izz=0.60, ixy=0.0, ixz=0.0, iyz=0.0))))
        out.append(joint("ext_joint1", "prismatic", "base_link", "ext_link1", (0, 0, 0.05), (0, 0, 0),
                         (1, 0, 0), (rail["lower"], rail["upper"], rail["velocity"], rail["effort"])))
        parent = "ext_link1"
        offsets[0] = [offsets[0][0], offsets[0][1], rail["height"]]
    for i in range(7):
        m = MASSES[i + 1] * mscale + (SENSOR_MASS if (sensor and i == 6) else 0.0)
        seg = nxt[i]
        length = math.sqrt(sum(c * c for c in seg))
        com = tuple(0.45 * c for c in seg)
        out.append(link(f"link{i + 1}", inertial(m, com, cylinder_inertia(m, RADII[i + 1] * scale, length))))
        lim = (limits["q_lower"][i], limits["q_upper"][i], limits["dq_limit"][i], limits["tau_limit"][i])
        out.append(joint(f"joint{i + 1}", "revolute", parent, f"link{i + 1}", offsets[i], ARM[i][1],
                         ARM[i][2], lim))
        parent = f"link{i + 1}"
    out.append(link("flange"))
    out.append(joint("flange_joint", "fixed", "link7", "flange", (0, 0, flange_z), (0, 0, 0)))
    out.append('</robot>\n')
    return "".join(out)


def flow(values):
    return "[" + ", ".join(fmt(v) for v in values) + "]"


def main():
    entries = []
    for name, model, scale, mscale, sensor, limits, rail in ROBOTS:
        with open(os.path.join(HERE, name + ".urdf"), "w") as f:
            f.write(urdf(name, scale, mscale, sensor, limits, rail))
        joints = [f"joint{i}" for i in range(1, 8)]
        lim = {k: list(v) for k, v in limits.items()}
        dof_e = 0
        prefix = model + "-"
        if rail is not None:
            joints = ["ext_joint1"] + joints
            lim["q_upper"].insert(0, rail["upper"])
            lim["q_lower"].insert(0, rail["lower"])
            lim["dq_limit"].insert(0, rail["velocity"])
            lim["tau_limit"].insert(0, rail["effort"])
            dof_e = 1
            prefix = model + "-RAIL"
        entries.append((name, model, prefix, name + ".urdf", dof_e, 7, sensor, joints, lim))
    n = NARVELITH
    entries.append((n["name"], n["model"], n["model"] + "-", "", 0, 3, n["ft"],
                    ["joint1", "joint2", "joint3"],
                    {k: n[k] for k in ("q_upper", "q_lower", "dq_limit", "tau_limit")}))

    y = ["# Robot descriptions of the simulated control box (written by generate_robots.py).\n",
         "# A robot uses the entry with the longest serial_prefix that its normalised\n",
         "# serial number starts with. Joint vectors list the external axes first, in the\n",
         "# robot's joint order; units rad, rad/s, Nm (m, m/s, N for prismatic axes).\n",
         "# An empty urdf means the model has no robot description.\n",
         "descriptions:\n"]
    for name, model, prefix, urdf_file, dof_e, dof_m, sensor, joints, lim in entries:
        y.append(f"  - name: {name}\n")
        y.append(f"    model: {model}\n")
        y.append(f"    serial_prefix: \"{prefix}\"\n")
        y.append(f"    urdf: \"{urdf_file}\"\n")
        y.append(f"    DoF_e: {dof_e}\n    DoF_m: {dof_m}\n    DoF: {dof_e + dof_m}\n")
        y.append(f"    ft_sensor_fitted: {'true' if sensor else 'false'}\n")
        y.append("    joints: [" + ", ".join(joints) + "]\n")
        for k in ("q_upper", "q_lower", "dq_limit", "tau_limit"):
            y.append(f"    {k}: {flow(lim[k])}\n")
    with open(os.path.join(HERE, "models.yaml"), "w") as f:
        f.write("".join(y))


if __name__ == "__main__":
    main()
