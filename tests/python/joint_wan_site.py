"""One site of a JointTeleopWAN pair, run as its own process by the tests.

    joint_wan_site.py server|client PORT TAG [q0 q1 ... q6]

Hosts a simulated control box with one robot (serial from TAG and the pid,
optionally moved to the given joint positions first) and constructs a
JointTeleopWAN for it on 127.0.0.1:PORT, as the TCP server or client. Then it
serves the test: one JSON request per line on standard input,
{"eval": expression} or {"exec": statements}, answered by one JSON line
{"ok": value} or {"error": exception type, "text": message} on the original
standard output. Everything else the process prints (log lines included)
goes to standard error. The names available to the requests: tel (the
teleoperation object, deleted by `del tel`), sim (the simulated robot), box,
q (oxbrinqev), threads() (this process's thread names), wait_for, time, math.
End of input ends the process.
"""

import json
import math
import os
import sys
import time

# The replies get the original standard output; anything else that writes to
# file descriptor 1 (the C++ loggers among them) lands on standard error.
_replies = os.fdopen(os.dup(1), "w", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr

import oxbrinqev as q  # noqa: E402
import oxbrinsim  # noqa: E402
import oxbrinzul  # noqa: E402,F401  (registers Robot and RobotStates)
from oxbrin_test_util import LOOPBACK, unique_serial, wait_for  # noqa: E402


def threads():
    """Names of this process's threads, sorted."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:  # ended meanwhile
            pass
    return sorted(names)


def reply(obj):
    _replies.write(json.dumps(obj) + "\n")


def main():
    role, port, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    start_q = [float(x) for x in sys.argv[4:]]
    box = oxbrinsim.Box(LOOPBACK)
    sn = unique_serial(tag)
    sim = box.add_robot(sn)
    if start_q:
        sim.set_joint_positions(start_q)
    ns = {"box": box, "sim": sim, "q": q, "threads": threads, "wait_for": wait_for,
          "time": time, "math": math, "sn": sn}
    ns["threads_before"] = threads()
    cfg = q.NetworkCfg()
    cfg.is_tcp_server = role == "server"
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.wan_interface_whitelist = LOOPBACK
    cfg.lan_interface_whitelist = LOOPBACK
    ns["tel"] = q.JointTeleopWAN(sn, cfg)
    reply({"ok": sn})
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            if "eval" in request:
                reply({"ok": eval(request["eval"], ns)})
            else:
                exec(request["exec"], ns)
                reply({"ok": None})
        except Exception as e:  # reported to the test, which judges it
            reply({"error": type(e).__name__, "text": str(e)})
    ns.pop("tel", None)


if __name__ == "__main__":
    main()
