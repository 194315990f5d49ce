#!/usr/bin/env python3
"""Time from starting the real binary under Xvfb to its window shown and to its
server listening. usage: window_start.py QUILLBOX QUILLBOX_USERS [RUNS]"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import harness  # noqa: E402
from desktop import WindowedQuillbox, XServer, listening  # noqa: E402


def main():
    harness.BINARY = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    shown, served = [], []
    with XServer() as x:
        for _ in range(runs):
            qb = WindowedQuillbox(x)
            try:
                start = time.monotonic()
                qb.start(expect_running=False)
                window_at = port_at = None
                while window_at is None or port_at is None:
                    if port_at is None and listening(qb.port):
                        port_at = time.monotonic()
                    if window_at is None and x.run("xdotool", "search", "--onlyvisible",
                                                   "--name", "^merrow Quillbox$", check=False):
                        window_at = time.monotonic()
                shown.append((window_at - start) * 1000)
                served.append((port_at - start) * 1000)
            finally:
                qb.cleanup()
    for what, values in (("window shown", shown), ("server listening", served)):
        print(f"{what}: median {statistics.median(values):.0f} ms, "
              f"worst {max(values):.0f} ms over {runs} starts")


if __name__ == "__main__":
    main()
