#!/usr/bin/env python3
"""Login time and throughput against a user table with hashed passwords.

usage: login_bench.py QUILLBOX QUILLBOX_USERS [SEQUENTIAL] [CONCURRENT]

Prints the median and 95th percentile of SEQUENTIAL logins one after another,
then the logins per second with CONCURRENT clients logging in at once (each
its own user), which shows whether hashing runs in parallel on every core
and whether logins wait on the table lock.
"""

import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Quillbox  # noqa: E402


def add_users(tool, data_dir, home, count):
    """A fresh user table with `count` users userNNN / passwordNNN, hashed as
    the tool hashes; true when the table holds hashes, not clear text."""
    subprocess.run([tool, "--dir", data_dir, "init"], check=True, capture_output=True)
    for i in range(count):
        subprocess.run([tool, "--dir", data_dir, "add", f"user{i:03d}", "--home", home],
                       input=f"password{i:03d}\n", text=True, check=True, capture_output=True)
    with open(os.path.join(data_dir, "quillboxuser.dbf"), "rb") as table:
        content = table.read()
    return b"$y$" in content or b"$2b$" in content


def timed_login(port, user, password):
    """Milliseconds from sending PASS to the 230 reply; None when refused."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")
        f.readline()
        s.sendall(f"USER {user}\r\n".encode())
        f.readline()
        start = time.perf_counter()
        s.sendall(f"PASS {password}\r\n".encode())
        reply = f.readline()
        elapsed = (time.perf_counter() - start) * 1000
        s.sendall(b"QUIT\r\n")
        return elapsed if reply.startswith(b"230") else None


def percentiles(times):
    """The median and 95th percentile of `times`."""
    ordered = sorted(times)
    return statistics.median(ordered), ordered[max(0, int(len(ordered) * 0.95 + 0.5) - 1)]


def login(port, user, password):
    return timed_login(port, user, password) is not None


def main():
    harness.BINARY, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sequential = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    concurrent = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    qb = Quillbox(table=False)
    try:
        home = qb.path("home")
        os.mkdir(home)
        hashed = add_users(tool, qb.dir, home, concurrent)
        qb.start()
        times = []
        for i in range(sequential):
            start = time.perf_counter()
            assert login(qb.port, "user000", "password000")
            times.append((time.perf_counter() - start) * 1000)
        median, p95 = percentiles(times)
        print(f"passwords hashed: {hashed}")
        print(f"{sequential} sequential logins: median {median:.1f} ms, "
              f"95th percentile {p95:.1f} ms")

        failures = []
        barrier = threading.Barrier(concurrent)

        def client(i):
            barrier.wait()
            if not login(qb.port, f"user{i:03d}", f"password{i:03d}"):
                failures.append(i)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(concurrent)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        print(f"{concurrent} concurrent logins: {elapsed * 1000:.0f} ms, "
              f"{concurrent / elapsed:.0f} logins/s, failures: {len(failures)}")
    finally:
        qb.cleanup()


if __name__ == "__main__":
    main()
