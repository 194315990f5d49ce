#!/usr/bin/env python3
"""Login time and throughput against a user table with hashed passwords.

usage: login_bench.py QUILLBOX QUILLBOX_USERS [SEQUENTIAL] [CONCURRENT] [GUESSERS] [SECONDS]

Prints the median and 95th percentile of SEQUENTIAL logins one after another,
then the logins per second with CONCURRENT clients logging in at once (each
its own user), which shows whether hashing runs in parallel on every core
and whether logins wait on the table lock.

Then GUESSERS connections guess passwords of one user for SECONDS seconds
(each connection sends wrong passwords one after another and connects again
when the server closes it, a second later when it was told to try again
later): how many guesses the server checked per second, how many it refused
unchecked, the server's CPU time, and the login time of another user
meanwhile, beside the same figure without the guessing. (A guesser that
connects again at once only adds a connection flood: short_sessions.py
measures what those cost.)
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


def guess(port, user, seconds, counts, lock):
    """Wrong passwords for `user` until `seconds` have passed; counts the
    checked refusals (530, and 421 after the third on one connection) and the
    attempts refused unchecked (421 for too many at once)."""
    deadline = time.monotonic() + seconds
    attempt = 0
    kind = None
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(f"USER {user}\r\n".encode())
                f.readline()
                while time.monotonic() < deadline:
                    attempt += 1
                    s.sendall(f"PASS wrong-{threading.get_ident()}-{attempt}\r\n".encode())
                    reply = f.readline()
                    kind = ("unchecked" if reply.startswith(b"421 Too many login attempts")
                            else "checked" if reply.startswith((b"530", b"421")) else "other")
                    with lock:
                        counts[kind] += 1
                    if not reply.startswith(b"530"):
                        break
            if kind == "unchecked":
                time.sleep(1)
        except OSError:
            with lock:
                counts["other"] += 1


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def another_users_logins(port, user, password, count):
    """Login times (ms) of `count` logins one after another."""
    times = []
    for _ in range(count):
        elapsed = timed_login(port, user, password)
        assert elapsed is not None, f"{user} was refused"
        times.append(elapsed)
    return percentiles(times)


def main():
    harness.BINARY, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sequential = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    concurrent = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    guessers = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 15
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

        quiet = another_users_logins(qb.port, "user001", "password001", 20)
        counts = {"checked": 0, "unchecked": 0, "other": 0}
        lock = threading.Lock()
        threads = [threading.Thread(target=guess, args=(qb.port, "user000", seconds, counts, lock))
                   for _ in range(guessers)]
        start = time.perf_counter()
        cpu_before = cpu_seconds(qb.process.pid)
        for t in threads:
            t.start()
        time.sleep(min(2.0, seconds / 4))
        during = another_users_logins(qb.port, "user001", "password001", 20)
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        cpu = cpu_seconds(qb.process.pid) - cpu_before
        print(f"{guessers} connections guessing at one user for {seconds:.0f} s (answered after "
              f"{elapsed:.1f} s): {counts['checked']} guesses checked "
              f"({counts['checked'] / elapsed:.2f}/s), {counts['unchecked']} refused unchecked, "
              f"{counts['other']} connection errors; server CPU {cpu:.1f} s")
        print(f"another user's login (median / 95th percentile): {quiet[0]:.1f} / {quiet[1]:.1f} ms "
              f"alone, {during[0]:.1f} / {during[1]:.1f} ms during the guessing")
    finally:
        qb.cleanup()


if __name__ == "__main__":
    main()
