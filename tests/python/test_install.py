"""`cmake --install`: a C++ program outside the tree finds the installed
package with find_package and links its one imported target; the headers
installed are the public ones, and they compile against the installed tree
alone (none includes a header that is not installed); the whole tree,
installed under DESTDIR and a prefix, runs from there alone: the three Python
modules import into a plain interpreter and oxbrin-sim starts; with the source
and build trees out of reach, the installed oxbrin-sim and oxbrinsim host a
rail robot from the installed robot descriptions, and refuse one whose
description is gone."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

BUILD = os.environ.get("OXBRIN_BUILD_DIR", "")
CMAKE = os.environ.get("OXBRIN_CMAKE", "cmake")
CXX = os.environ.get("OXBRIN_CXX", "c++")

PROGRAM = textwrap.dedent("""\
    #include <cstdio>
    #include <memory>
    #include "robot/robot.h"
    #include "teleop/client/types.h"
    #include "teleop/device_teleop_lan.h"

    int main() {
      const auto coord = oxbrin::qev::GetCoordType("WORLD");
      std::shared_ptr<oxbrin::qev::DeviceTeleopLan> unused;
      std::printf("%s %s\\n", oxbrin::qev::CoordTypeStr[static_cast<unsigned>(coord)].c_str(),
                  oxbrin::qev::kVersion.c_str());
      return 0;
    }
""")

LISTS = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.22)
    project(uses_oxbrinqev CXX)
    find_package(oxbrinqev 1.6 REQUIRED)
    # all_headers.cpp includes every installed header.
    add_executable(uses_oxbrinqev main.cpp all_headers.cpp)
    target_link_libraries(uses_oxbrinqev PRIVATE oxbrinqev::oxbrin_core)
""")

# The classes a C++ user constructs, whose headers the package must carry.
PUBLIC_HEADERS = [
    "teleop/cartesian_teleop_lan.h",
    "teleop/device_teleop_lan.h",
    "teleop/joint_teleop_lan.h",
    "teleop/joint_teleop_wan.h",
    "teleop/transparent_cartesian_teleop_lan.h",
    "teleop/transparent_cartesian_teleop_wan.h",
    "teleop/client/types.h",
    "robot/robot.h",
    "model/model.h",
    "scheduler/scheduler.h",
]
# Headers of the implementation, which the package must not carry.
PRIVATE_HEADERS = [
    "robot/robot_impl.h",
    "robot/services/zul_client.h",
    "teleop/side.h",
    "teleop/transparent_frame.h",
    "teleop/frame.h",
    "teleop/client/robot_side.h",
    "teleop/client/wan_link.h",
    "teleop/rt/mailbox.h",
    "teleop/rt/triple_buffer.h",
    "middleware/nodes.h",
    "zul_msgs/msg/MotionCommands.h",
]
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def installed_headers(include_dir):
    """Paths of the installed headers, relative to the include directory."""
    found = []
    for root, _, files in os.walk(include_dir):
        found += [os.path.relpath(os.path.join(root, f), include_dir) for f in files]
    return sorted(found)


def includes_not_installed(include_dir, headers):
    """(header, included path) for each quoted include of an installed header
    that names no installed file, by the include path or beside the header."""
    missing = []
    for h in headers:
        with open(os.path.join(include_dir, h)) as f:
            for inc in QUOTED_INCLUDE.findall(f.read()):
                beside = os.path.join(os.path.dirname(h), inc)
                if not any(os.path.isfile(os.path.join(include_dir, p)) for p in (inc, beside)):
                    missing.append((h, inc))
    return missing


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=240, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


# Runs in a private mount namespace in which the source and build trees are
# empty file systems: hosts a rail robot in the installed oxbrin-sim and one in
# the installed oxbrinsim, then takes the installed models.yaml away and tries
# both again. Prints what it saw as JSON on a line of its own ("seen: {...}").
HIDDEN_TREE_RUN = textwrap.dedent("""\
    import json, os, signal, subprocess, sys, time
    import oxbrinqev, oxbrinsim
    prefix, tag, log = sys.argv[1:4]
    sim = os.path.join(prefix, "bin", "oxbrin-sim")
    seen = {"hidden": [os.listdir(d) for d in sys.argv[4:]]}

    sn = "Tolva10-RAIL" + tag + "p"
    with open(log, "w") as out:
        p = subprocess.Popen([sim, sn, "--log-level", "debug"], stdout=out,
                             stderr=subprocess.STDOUT)
        try:
            # The program connects once the box serves the robot (a loaded
            # machine may take seconds to start it).
            for _ in range(600):
                with open(log) as f:
                    if "Hosting 1 robot(s)" in f.read() or p.poll() is not None:
                        break
                time.sleep(0.1)
            dev = oxbrinqev.DeviceTeleopLAN([sn], ["127.0.0.1"])
            seen["program_dof"] = dev.instance(0).DoF()
            del dev
        finally:
            p.send_signal(signal.SIGINT)
            seen["program_exit"] = p.wait(60)
    box = oxbrinsim.Box(["127.0.0.1"])
    seen["module_dof"] = box.add_robot("Tolva10-RAIL" + tag + "m").dof

    robots = os.path.join(prefix, "share", "oxbrinqev", "robots")
    os.rename(os.path.join(robots, "models.yaml"), os.path.join(robots, "models.yaml.away"))
    sn = "Tolva10-RAIL" + tag + "q"
    r = subprocess.run([sim, sn], capture_output=True, text=True, timeout=30)
    seen["refused_exit"] = r.returncode
    seen["refused_text"] = r.stdout + r.stderr
    try:
        box.add_robot("Tolva10-RAIL" + tag + "n")
        seen["module_refusal"] = None
    except RuntimeError as e:
        seen["module_refusal"] = str(e)
    print("seen: " + json.dumps(seen))
""")

# Mounts an empty file system over each directory given before "--", then
# runs the rest.
HIDE_AND_RUN = 'while [ "$1" != -- ]; do mount -t tmpfs -o size=1m none "$1" || exit 99; ' \
               'shift; done; shift; exec "$@"'


def mount_namespace_command():
    """The unshare command that gives this process a private mount namespace
    in which it may mount, or None where the machine allows none."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    with tempfile.TemporaryDirectory() as probe:
        for cmd in ([unshare, "-m"], [unshare, "-r", "-m"]):
            r = subprocess.run(cmd + ["sh", "-c", HIDE_AND_RUN, "sh", probe, "--", "true"],
                               capture_output=True, timeout=60)
            if r.returncode == 0:
                return cmd
    return None


def preload_outside(tmp, hidden):
    """LD_PRELOAD for a process that must not see the `hidden` trees: the
    libraries preloaded into this test (a sanitizer build's runtime and shims)
    in their order, those from a hidden tree copied into `tmp` first; empty
    when nothing is preloaded."""
    kept = []
    for lib in filter(None, os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")):
        real = os.path.realpath(lib)
        if any(real.startswith(h + os.sep) for h in hidden):
            copy = os.path.join(tmp, "preload", os.path.basename(real))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(real, copy)
            real = copy
        kept.append(real)
    return ":".join(kept)


def outermost(dirs):
    """The directories of `dirs` that lie in none of the others."""
    real = sorted({os.path.realpath(d) for d in dirs})
    return [d for d in real if not any(d.startswith(o + os.sep) for o in real if o != d)]


@unittest.skipUnless(BUILD, "OXBRIN_BUILD_DIR not set")
class InstallTest(unittest.TestCase):
    def test_cpp_program_builds_against_installed_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            for component in ("oxbrin_runtime", "oxbrin_dev"):
                run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", component])
            self.assertTrue(os.path.exists(
                os.path.join(prefix, "lib/cmake/oxbrinqev/oxbrinqevConfig.cmake")))
            include_dir = os.path.join(prefix, "include", "oxbrinqev")
            headers = installed_headers(include_dir)
            for h in PUBLIC_HEADERS:
                self.assertIn(h, headers)
            for h in PRIVATE_HEADERS:
                self.assertNotIn(h, headers)
            self.assertEqual(includes_not_installed(include_dir, headers), [])
            src = os.path.join(tmp, "src")
            os.makedirs(src)
            with open(os.path.join(src, "all_headers.cpp"), "w") as f:
                f.writelines('#include "%s"\n' % h for h in headers)
            with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                f.write(LISTS)
            with open(os.path.join(src, "main.cpp"), "w") as f:
                f.write(PROGRAM)
            build = os.path.join(tmp, "build")
            run([CMAKE, "-S", src, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                 f"-DCMAKE_CXX_COMPILER={CXX}"])
            run([CMAKE, "--build", build])
            out = run([os.path.join(build, "uses_oxbrinqev")]).stdout
            self.assertEqual(out.strip(), "WORLD v1.6")

    def test_installed_tree_runs_from_its_prefix_alone(self):
        # Installed under DESTDIR and a prefix, as a package build does: the
        # modules and oxbrin-sim must find the prefix's library through their
        # relative RPATHs, with nothing of the build tree or the environment.
        with tempfile.TemporaryDirectory() as tmp:
            dest = os.path.join(tmp, "dest")
            run([CMAKE, "--install", BUILD, "--prefix", "/opt/oxbrin"],
                env=dict(os.environ, DESTDIR=dest))
            prefix = dest + "/opt/oxbrin"
            self.assertEqual(os.listdir(dest), ["opt"])
            site = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2],
                                "site-packages")
            names = sorted(os.path.basename(p).split(".")[0]
                           for p in glob.glob(os.path.join(site, "*.so")))
            self.assertEqual(names, ["oxbrinqev", "oxbrinsim", "oxbrinzul"])
            lib = os.path.realpath(os.path.join(prefix, "lib"))

            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PYTHON", "LD_", "OXBRIN_"))}
            env["PYTHONPATH"] = site
            r = run([sys.executable, "-s", "-c", textwrap.dedent("""\
                import oxbrinqev, oxbrinsim, oxbrinzul
                for m in (oxbrinqev, oxbrinsim, oxbrinzul):
                    print(m.__file__)
                with open("/proc/self/maps") as f:
                    print(*sorted({l.split()[-1] for l in f if "liboxbrin_core" in l}))
            """)], env=env)
            *files, core = r.stdout.split("\n")[:4]
            for f in files:
                self.assertTrue(f.startswith(site), f)
            self.assertTrue(os.path.realpath(core).startswith(lib + os.sep), r.stdout)

            sim = os.path.join(prefix, "bin", "oxbrin-sim")
            out = run([sim, "--help"], env=env).stdout
            self.assertIn("Usage: oxbrin-sim", out)
            deps = run(["ldd", sim], env=env).stdout
            core_line = [l for l in deps.splitlines() if "liboxbrin_core" in l]
            self.assertEqual(len(core_line), 1, deps)
            self.assertIn(lib + os.sep, os.path.realpath(core_line[0].split("=>")[1].split()[0]))

    def test_installed_simulator_needs_neither_source_nor_build_tree(self):
        # Installed to a prefix of its own (not the configured one), then run
        # with the source and build trees hidden: the robot descriptions must
        # come from the prefix, found relative to the installed files.
        source = os.environ.get("OXBRIN_SOURCE_DIR", "")
        if not source:
            self.skipTest("OXBRIN_SOURCE_DIR not set")
        unshare = mount_namespace_command()
        if unshare is None:
            self.skipTest("no private mount namespace can be made here (unshare -m and "
                          "unshare -r -m both refused), so the source and build trees cannot be "
                          "hidden from the installed simulator")
        hidden = outermost([source, BUILD])
        with tempfile.TemporaryDirectory() as tmp:
            self.assertFalse(any(os.path.realpath(tmp).startswith(h + os.sep) for h in hidden))
            prefix = os.path.join(tmp, "prefix")
            run([CMAKE, "--install", BUILD, "--prefix", prefix])
            site = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2],
                                "site-packages")
            script = os.path.join(tmp, "hidden_tree_run.py")
            with open(script, "w") as f:
                f.write(HIDDEN_TREE_RUN)
            log = os.path.join(tmp, "oxbrin-sim.log")
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PYTHON", "LD_", "OXBRIN_"))}
            env["PYTHONPATH"] = site
            # A sanitizer build's runtime and shims stay preloaded (kept
            # outside the hidden trees); nothing else of the environment's.
            preload = preload_outside(tmp, hidden)
            if preload:
                env["LD_PRELOAD"] = preload
                if "PYTHONMALLOC" in os.environ:
                    env["PYTHONMALLOC"] = os.environ["PYTHONMALLOC"]
            r = subprocess.run(
                unshare + ["sh", "-c", HIDE_AND_RUN, "sh", *hidden, "--", sys.executable, "-s",
                           "-B", script, prefix, str(os.getpid()), log, *hidden],
                capture_output=True, text=True, timeout=240, env=env, cwd=tmp)
            with open(log) as f:
                sim_log = f.read()
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + sim_log)
            line = [l for l in r.stdout.splitlines() if l.startswith("seen: ")]
            self.assertEqual(len(line), 1, r.stdout)
            seen = json.loads(line[0][len("seen: "):])
            self.assertEqual(seen["hidden"], [[] for _ in hidden])
            models = os.path.join(os.path.realpath(prefix), "share", "oxbrinqev", "robots",
                                  "models.yaml")
            # A rail and a seven-joint arm: 8 joints, from the prefix's models.yaml.
            self.assertEqual(seen["program_dof"], 8, sim_log)
            self.assertEqual(seen["program_exit"], 0, sim_log)
            self.assertIn(models, sim_log)
            self.assertEqual(seen["module_dof"], 8)
            # Without it: refused, naming the serial number and the file tried.
            self.assertEqual(seen["refused_exit"], 2, seen["refused_text"])
            for text, tag in ((seen["refused_text"], "q"), (seen["module_refusal"], "n")):
                self.assertIsNotNone(text)
                self.assertIn("Tolva10-RAIL%d%s" % (os.getpid(), tag), text)
                self.assertIn(models, text)


if __name__ == "__main__":
    unittest.main()
