#!/usr/bin/env python3
"""The whole performance picture of one build in one run, as a Markdown table.

usage: report.py QUILLBOX QUILLBOX_USERS [--size MIB] [--users N] [--repeats N]
                 [--sessions N] [--idle N]

Every figure is measured against the real binary in this run: throughput as a
ratio to iperf3's single-stream loopback figure taken at the start (and curl's
upload to a peer that throws the bytes away: the most any server can reach with
curl as the sender), logins as
the time from sending PASS to the 230 reply with yescrypt hashes in the user
table, short sessions with the server's own CPU from /proc, and idle logged-in
connections with the server's memory and CPU.
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Quillbox  # noqa: E402
from login_bench import add_users, percentiles, timed_login  # noqa: E402
from peers import MinimalPeer  # noqa: E402
from transfer_bench import (bulk_gbits, idle_figures, iperf3_gbits, make_file,  # noqa: E402
                            median_gbits, session_figures)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def login_rows(tool, users, repeats):
    """First logins of `users` distinct users, then `repeats` logins of one of them."""
    qb = Quillbox(table=False)
    try:
        home = qb.path("home")
        os.mkdir(home)
        if not add_users(tool, qb.dir, home, users):
            raise SystemExit("the user table holds no password hashes")
        qb.start()
        first = [timed_login(qb.port, f"user{i:03d}", f"password{i:03d}") for i in range(users)]
        again = [timed_login(qb.port, "user000", "password000") for _ in range(repeats)]
    finally:
        qb.cleanup()
    rows = []
    for name, times in ((f"first login, {users} distinct users", first),
                        (f"repeated login, one user x {repeats}", again)):
        if None in times:
            raise SystemExit(f"{name}: a login was refused")
        median, p95 = percentiles(times)
        rows.append((name, f"median {median:.1f} ms, 95th percentile {p95:.1f} ms",
                     "PASS sent to 230 received"))
    return rows


def curl_ceiling_row(size_mib, peer):
    source = tempfile.NamedTemporaryFile(prefix="qb_bench_", dir="/dev/shm")
    with source:
        make_file(source.name, size_mib << 20)
        # Uploads to it are thrown away: what curl moves to it is its own pace.
        url = f"ftp://u:p@127.0.0.1:{MinimalPeer(source.name).port}/x"
        gbits = median_gbits(["-T", source.name, url])
    return [(f"curl upload {size_mib} MiB to a peer that discards it",
             f"{gbits / peer:.2f} of iperf3", f"{gbits:.2f} Gbit/s: curl's own pace")]


def bulk_rows(tool, size_mib, peer):
    rows = []
    for place, parent in (("disk", None), ("tmpfs", "/dev/shm")):
        figures = bulk_gbits(tool, size_mib, parent)
        for way in ("download", "upload"):
            gbits = figures[way]
            rows.append((f"curl {way} {size_mib} MiB, home on {place}",
                         f"{gbits / peer:.2f} of iperf3", f"{gbits:.2f} Gbit/s, median of 3"))
        rows.append((f"dd writing {size_mib} MiB, {place}", f"{figures['dd'] / peer:.2f} of iperf3",
                     f"{figures['dd']:.2f} Gbit/s: what the file system takes"))
    return rows


def session_rows(tool, total):
    rows = []
    for clients in (50, 200):
        figures = session_figures(tool, clients, max(1, total // clients))
        failures = figures["failures"]
        note = f"{figures['sessions']} sessions, {len(failures)} failures"
        if failures:
            note += f" ({failures[0]})"
        rows.append((f"sessions/s, {clients} concurrent clients",
                     f"{figures['per_second']:.0f}/s, server CPU {figures['cpu_ms']:.2f} ms/session",
                     note))
    return rows


def idle_rows(tool, count):
    figures = idle_figures(tool, count, 10)
    return [(f"{figures['connections']} idle logged-in sessions",
             f"RSS {figures['rss_mib']:.1f} MiB, CPU {100 * figures['cpu_share']:.2f} % of a core",
             f"CPU over {figures['seconds']:.0f} s")]


def show(rows):
    """Prints rows as they are measured: a long run shows its progress."""
    for row in rows:
        print("| " + " | ".join(row) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("users_tool")
    parser.add_argument("--size", type=int, default=1024, help="MiB per bulk transfer")
    parser.add_argument("--users", type=int, default=50, help="distinct users logging in once")
    parser.add_argument("--repeats", type=int, default=200, help="logins of one user")
    parser.add_argument("--sessions", type=int, default=600, help="short sessions per rate")
    parser.add_argument("--idle", type=int, default=1000, help="idle logged-in sessions")
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    tool = os.path.abspath(args.users_tool)
    commit = subprocess.run(["git", "-C", os.path.dirname(harness.BINARY), "rev-parse", "--short",
                             "HEAD"], capture_output=True, text=True).stdout.strip()

    print(f"Machine: {machine()}")
    print(f"Binary: {harness.BINARY}" + (f" (checkout at {commit})" if commit else ""))
    print(f"Date: {time.strftime('%Y-%m-%d %H:%M')}, load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print()
    print("| measure | figure | notes |")
    print("|---|---|---|", flush=True)
    peer = iperf3_gbits()
    show([("iperf3 single stream, loopback", f"{peer:.2f} Gbit/s", "the reference, 5 s")])
    show(curl_ceiling_row(args.size, peer))
    show(bulk_rows(tool, args.size, peer))
    show(login_rows(tool, args.users, args.repeats))
    show(session_rows(tool, args.sessions))
    show(idle_rows(tool, args.idle))


if __name__ == "__main__":
    main()
