#!/usr/bin/env python3
"""Sorts ThreadSanitizer reports into Fast DDS's own and the rest.

    tsan_triage.py <log directory>

scripts/sanitize.sh thread runs the tests with TSan writing its reports to
files (log_path) instead of failing each test. This reads them all and fails
(exit 1, printing every such report) when a report has any access or lock
acquisition made by code other than libfastrtps.

A report is Fast DDS's own when, in every stack that says where memory was
accessed or a mutex taken (not where a thread, mutex or descriptor was
created, nor the sleep TSan names when it suspects one orders the
accesses), the first frame below the sanitizer's interceptor and the C++
library's inline wrappers lies in libfastrtps. Debian's Fast DDS 2.9 has
thousands of them: lock-order cycles among its own mutexes (discovery,
matching and the readers' and writers' locks) and a close/recv race on a TCP
socket inside its transport. A suppression file cannot express this rule:
its entries match a report when any frame of any of its stacks matches, and
every stack of a DDS listener thread runs through libfastrtps, so an entry
naming the library (or one of its functions that calls our callbacks) would
also hide a race or lock-order cycle in our own listener callbacks.

What this rule cannot see: Debian's libfastrtps is built without frame
pointers (and without TSan), so the stacks TSan takes inside it stop at the
library's first frame, before any frame of ours that called it. A misuse of
ours whose bad access happens inside the library, such as a thread writing
through a DataWriter that another thread deletes, therefore comes here as a
report with no frame of ours (a heap-use-after-free in
DataWriterImpl::perform_create_new_change, freed in
RTPSParticipantImpl::deleteUserEndpoint, each stack one library frame deep)
and is set aside, while AddressSanitizer catches the same program (it stops
at the bad access itself, and unwinds its report through the library to the
write of ours). The lifetimes of the DDS entities that our threads use are
therefore AddressSanitizer's to check (scripts/sanitize.sh address), each by
a test that releases the entity while a thread or a listener of ours is at
work:
  - participant, with its peer listener (teleop/client/wan_link.h): a site
    released while its peer streams, tests/teleop/test_data_stream_over_wan.cpp;
  - publisher, topic, DataWriter, written by a link's publisher thread:
    a link rebuilt while that thread sends, tests/teleop/test_wan_link_heal.cpp;
  - subscriber, topic, DataReader and its listener, calling into the owner:
    released while samples pour in, tests/middleware/test_pubsub.cpp and
    tests/teleop/test_data_stream_over_wan.cpp.

One more kind is set aside, by name: a race on a descriptor between Fast
DDS's accepting thread and CutUnderTheTarget (middleware/wan_tls_tunnel.cpp),
which takes a stranger's connection from under Fast DDS. That function finds
the descriptor by listing /proc/self/fd, so nothing orders its calls after
the accept() that made it for TSan; the kernel orders them, and the function
itself checks that the number still names the connection it cut. Any other
frame of ours in such a report still fails the run. And a thread leak whose
thread Fast DDS made (see is_library_thread_leak).
"""
import os
import re
import sys

SKIP_MODULES = ("libtsan.so", "libstdc++.so", "libc.so", "libgcc_s.so")
SKIP_PATHS = ("/usr/include/c++/", "/usr/include/x86_64-linux-gnu/c++/")
CREATION = re.compile(r"^  (Location is|Thread T\d+|As if synchronized via sleep|"
                      r"Mutex M\d+ (created|is already destroyed)|Mutex M\d+ \(.*\) created)")
THREAD_CREATION = re.compile(r"^  Thread T\d+ .*created by")
FRAME = re.compile(r"^\s+#\d+ (.*)$")


def own_frames(frames):
    """The frames that are neither the runtime nor the C++ library."""
    for f in frames:
        if any(m in f for m in SKIP_MODULES) and "libfastrtps" not in f:
            continue
        if any(p in f for p in SKIP_PATHS):
            continue
        yield f


def first_own_frame(frames):
    return next(own_frames(frames), None)


DESCRIPTOR_CUT = "CutUnderTheTarget"


def is_library_report(report):
    """True when every access is Fast DDS's, or the report is the
    descriptor cut described above (a descriptor race whose only access of
    ours is that function's)."""
    if report[0].startswith("WARNING: ThreadSanitizer: thread leak"):
        return is_library_thread_leak(report)
    stacks = access_stacks(report)
    if not stacks:
        return False
    owners = [first_own_frame(s) for s in stacks]
    if all(f is not None and "libfastrtps.so" in f for f in owners):
        return True
    on_descriptor = any(line.startswith("  Location is file descriptor") for line in report)
    ours = [s for s, f in zip(stacks, owners) if f is None or "libfastrtps.so" not in f]
    return on_descriptor and all(in_descriptor_cut(s) for s in ours)


def in_descriptor_cut(frames):
    """Whether the access is the cut's own: its first frame of ours is the
    function, or a lambda of it (named only "operator()") called from it."""
    for f in own_frames(frames):
        if DESCRIPTOR_CUT in f:
            return True
        if not re.match(r"operator\(\) \S*middleware/wan_tls_tunnel\.cpp:", f):
            return False
    return False


def is_library_thread_leak(report):
    """A thread that ended and was never joined, made by a thread of Fast
    DDS: its creation stack holds no frame but the runtime's and the C++
    library's (the unwinder stops at Fast DDS, built without frame pointers;
    every thread of ours shows its maker). Fast DDS leaves such threads
    behind with a participant the kit deliberately never deletes (one that
    took a stranger's bytes: middleware/nodes.cpp)."""
    creation = [frames for header, frames in headed_stacks(report)
                if THREAD_CREATION.match(header)]
    return bool(creation) and all(first_own_frame(c) is None for c in creation)


def access_stacks(report):
    return [frames for header, frames in headed_stacks(report)
            if frames and not CREATION.match(header)]


def headed_stacks(report):
    """(header line, frames) of each stack of a report; a mutex misuse
    report lists its stack right below its WARNING line, the header then."""
    stacks = []
    for line in report:
        m = FRAME.match(line)
        if m:
            if stacks:
                stacks[-1][1].append(m.group(1))
        elif (line.startswith("  ") and not line.startswith("    ")) or \
                line.startswith("WARNING: ThreadSanitizer"):
            stacks.append((line, []))
    return stacks


def reports_in(path):
    with open(path, errors="replace") as fh:
        lines = fh.read().splitlines()
    report = None
    for line in lines:
        if line.startswith("WARNING: ThreadSanitizer"):
            report = [line]
        elif report is not None:
            report.append(line)
            if line.startswith("SUMMARY: ThreadSanitizer"):
                yield report
                report = None


def main():
    logdir = sys.argv[1]
    library = 0
    ours = []
    for name in sorted(os.listdir(logdir)):
        path = os.path.join(logdir, name)
        for rep in reports_in(path):
            if is_library_report(rep):
                library += 1
            else:
                ours.append((name, rep))
    for name, rep in ours:
        print(f"==== {name}")
        print("\n".join(rep))
    print(f"tsan: {library} reports inside Fast DDS (or its descriptor cut) set aside, {len(ours)} reports in our code")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
