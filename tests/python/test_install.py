"""`cmake --install`: a C++ program outside the tree finds the installed
package with find_package and links its one imported target; the Python
modules install into the interpreter's site-packages (checked under DESTDIR)
and import from there."""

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

    def test_python_modules_install_into_site_packages(self):
        import sysconfig
        site = sysconfig.get_paths()["platlib"]
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "oxbrin_runtime"])
            dest = os.path.join(tmp, "dest")
            run([CMAKE, "--install", BUILD, "--component", "oxbrin_python"],
                env=dict(os.environ, DESTDIR=dest))
            installed = dest + site
            names = sorted(os.path.basename(p).split(".")[0]
                           for p in glob.glob(os.path.join(installed, "*.so")))
            self.assertEqual(names, ["oxbrinqev", "oxbrinzul"])
            env = dict(os.environ, PYTHONPATH=installed,
                       LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
            r = run([sys.executable, "-c",
                     "import oxbrinqev, oxbrinzul; print(oxbrinqev.__file__, oxbrinqev.kPoseSize)"],
                    env=env)
            path, size = r.stdout.split()
            self.assertTrue(path.startswith(installed), path)
            self.assertEqual(size, "7")


if __name__ == "__main__":
    unittest.main()
