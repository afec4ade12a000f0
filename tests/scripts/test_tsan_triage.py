"""The sanitizer run's TSan triage: what it sets aside as Fast DDS's own
and what it still fails the run on."""
import importlib.util
import os
import sys
import tempfile
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "tsan_triage", os.path.join(_here, "..", "..", "scripts", "sanitizers", "tsan_triage.py"))
triage = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(triage)

RT = "(libtsan.so.2+0x1)"
DDS = "<null> <null> (libfastrtps.so.2.9+0x3f3004)"
CUT = "oxbrin::middleware2::CutUnderTheTarget(int) ../middleware/wan_tls_tunnel.cpp:190 (liboxbrin_core.so.1+0x1)"
CUT_LAMBDA = "operator() ../middleware/wan_tls_tunnel.cpp:189 (liboxbrin_core.so.1+0x3)"
OTHER_LAMBDA = "operator() ../middleware/wan_tls_tunnel.cpp:900 (liboxbrin_core.so.1+0x4)"
OURS = "oxbrin::qev_client::WanLink::Received() ../teleop/client/wan_link.h:370 (liboxbrin_core.so.1+0x2)"
START = "std::thread::_M_start_thread(...) <null> (libstdc++.so.6+0xd4578)"


def race(first, second, location="  Location is file descriptor 17 created by thread T5 at:"):
    """A race report; `first` is the main thread's frame, or its frames."""
    firsts = [first] if isinstance(first, str) else first
    return [
        "WARNING: ThreadSanitizer: data race (pid=1)",
        "  Read of size 8 at 0x7ba000000110 by main thread:",
        f"    #0 dup3 ../tsan_interceptors_posix.cpp:1645 {RT}",
    ] + [f"    #{i + 1} {f}" for i, f in enumerate(firsts)] + [
        "",
        "  Previous write of size 8 at 0x7ba000000110 by thread T5:",
        f"    #0 accept ../sanitizer_common_interceptors.inc:2930 {RT}",
        f"    #1 {second}",
        "",
        "  As if synchronized via sleep:",
        f"    #0 nanosleep ../tsan_interceptors_posix.cpp:358 {RT}",
        f"    #1 {OURS}",
        "",
        location,
        f"    #0 accept ../sanitizer_common_interceptors.inc:2930 {RT}",
        f"    #1 {DDS}",
        "",
        "SUMMARY: ThreadSanitizer: data race",
    ]


def leak(creator_frames):
    return (["WARNING: ThreadSanitizer: thread leak (pid=1)",
             "  Thread T11 (tid=2, finished) created by thread T5 at:",
             f"    #0 pthread_create ../tsan_interceptors_posix.cpp:1001 {RT}",
             f"    #1 {START}"]
            + [f"    #{i + 2} {f}" for i, f in enumerate(creator_frames)]
            + ["", "SUMMARY: ThreadSanitizer: thread leak"])


class TriageTest(unittest.TestCase):
    def test_what_is_set_aside_and_what_fails(self):
        cases = [
            ("every access in Fast DDS", race(DDS, DDS), True),
            ("the descriptor cut against Fast DDS's accept", race(CUT, DDS), True),
            ("a lambda of the cut against Fast DDS's accept", race([CUT_LAMBDA, CUT], DDS), True),
            ("another lambda of the tunnel", race([OTHER_LAMBDA, OURS], DDS), False),
            ("the descriptor cut against an access of ours", race(CUT, OURS), False),
            ("an access of ours on a descriptor", race(OURS, DDS), False),
            ("the cut's frame in a race on memory", race(CUT, DDS, "  Location is heap block"), False),
            ("a thread Fast DDS made, never joined", leak([]), True),
            ("a thread of ours, never joined", leak([OURS]), False),
        ]
        for name, report, library in cases:
            with self.subTest(name):
                self.assertEqual(triage.is_library_report(report), library)

    def test_the_run_fails_on_a_report_of_ours_only(self):
        with tempfile.TemporaryDirectory() as logs:
            with open(os.path.join(logs, "tsan.site.1"), "w") as f:
                f.write("\n".join(race(CUT, DDS) + leak([])) + "\n")
            sys.argv = ["tsan_triage.py", logs]
            self.assertEqual(triage.main(), 0)
            with open(os.path.join(logs, "tsan.site.2"), "w") as f:
                f.write("\n".join(race(OURS, DDS)) + "\n")
            self.assertEqual(triage.main(), 1)


if __name__ == "__main__":
    unittest.main()
