#!/usr/bin/env python3
"""Short sessions (connect, greeting, NOOP, QUIT), N at a time.

usage: short_sessions.py BINARY [SESSIONS] [CONCURRENCY]
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Quillbox  # noqa: E402

EXPECTED = b"220 ZUNDAQuillbox ready.\r\n200 NOOP Command successful.\r\n221 Goodbye.\r\n"


def session(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"NOOP\r\nQUIT\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data == EXPECTED


def main():
    import harness
    harness.BINARY = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    concurrency = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    failures = 0
    lock = threading.Lock()
    remaining = [total]

    def worker(port):
        nonlocal failures
        while True:
            with lock:
                if remaining[0] == 0:
                    return
                remaining[0] -= 1
            try:
                ok = session(port)
            except OSError:
                ok = False
            if not ok:
                with lock:
                    failures += 1

    with Quillbox() as qb:
        start = time.time()
        threads = [threading.Thread(target=worker, args=(qb.port,)) for _ in range(concurrency)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - start
    print(f"sessions: {total}, {concurrency} at a time")
    print(f"elapsed: {elapsed:.2f} s, {total / elapsed:.0f} sessions/s, failures: {failures}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
