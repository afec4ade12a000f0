"""`cmake --install`: a C++ program outside the tree finds the installed
package with find_package and links its one imported target; the whole tree,
installed under DESTDIR and a prefix, runs from there alone: the three Python
modules import into a plain interpreter and oxbrin-sim starts."""

import glob
import os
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
    add_executable(uses_oxbrinqev main.cpp)
    target_link_libraries(uses_oxbrinqev PRIVATE oxbrinqev::oxbrin_core)
""")


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=240, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


@unittest.skipUnless(BUILD, "OXBRIN_BUILD_DIR not set")
class InstallTest(unittest.TestCase):
    def test_cpp_program_builds_against_installed_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            for component in ("oxbrin_runtime", "oxbrin_dev"):
                run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", component])
            self.assertTrue(os.path.exists(
                os.path.join(prefix, "lib/cmake/oxbrinqev/oxbrinqevConfig.cmake")))
            # Private headers stay private.
            self.assertFalse(os.path.exists(
                os.path.join(prefix, "include/oxbrinqev/robot/robot_impl.h")))
            src = os.path.join(tmp, "src")
            os.makedirs(src)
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


if __name__ == "__main__":
    unittest.main()
