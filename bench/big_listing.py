#!/usr/bin/env python3
"""LIST, NLST and MLSD of one directory of many entries: the server's peak memory
growth and entries per second.

usage: big_listing.py QUILLBOX QUILLBOX_USERS [--entries N] [--parent DIR]

The directory (default 1,000,000 empty files with names like a camera's,
IMG_20240101_000123.jpg) is made once in a tmpfs (or DIR); each listing runs
on a server whose peak memory (VmHWM) was reset to what it holds just before,
so the growth is the listing's own. Entries/s count from the command to the
final reply, the client reading as fast as it can.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Quillbox  # noqa: E402
from transfer_bench import PASSWORD, Client, cpu_seconds, status_mib  # noqa: E402


def make_directory(path, entries):
    os.mkdir(path)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(entries):
            os.close(os.open(f"IMG_{20240101 + i // 100000}_{i % 100000:06d}.jpg",
                             os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def listing(tool, home, command):
    """`command` on a server of its own: freed memory a server keeps for its
    next command would hide the growth of a second listing."""
    qb = Quillbox(table=False)
    try:
        subprocess.run([tool, "--dir", qb.dir, "init"], check=True, capture_output=True)
        subprocess.run([tool, "--dir", qb.dir, "add", "user0", "--home", home, "--rights", "all"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        qb.start()
        return listing_on(qb, command)
    finally:
        qb.cleanup()


def listing_on(qb, command):
    client = Client(qb.port)
    client.cmd("TYPE A")
    pid = qb.process.pid
    reset_peak(pid)
    before = status_mib(pid, "VmHWM")
    cpu = cpu_seconds(pid)
    counts = {"lines": 0, "bytes": 0}

    def sink(chunk):
        counts["lines"] += chunk.count(b"\n")
        counts["bytes"] += len(chunk)
    start = time.perf_counter()
    client.transfer(command, sink)
    elapsed = time.perf_counter() - start
    figures = {"growth": status_mib(pid, "VmHWM") - before, "seconds": elapsed,
               "cpu": cpu_seconds(pid) - cpu, **counts}
    client.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("users_tool")
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--parent", default="/dev/shm", help="where the directory is made")
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    tool = os.path.abspath(args.users_tool)
    home = tempfile.mkdtemp(prefix="qb_big_", dir=args.parent)
    try:
        made = time.perf_counter()
        make_directory(os.path.join(home, "big"), args.entries)
        print(f"made {args.entries:,} entries in {time.perf_counter() - made:.1f} s; "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        print()
        print("| listing | entries/s | server CPU | peak memory growth | per entry | bytes sent |")
        print("|---|---|---|---|---|---|", flush=True)
        listing(tool, home, "NLST big")  # the directory's inodes in the cache for every figure
        for command in ("LIST big", "NLST big", "MLSD big"):
            figures = listing(tool, home, command)
            if figures["lines"] < args.entries:
                raise SystemExit(f"{command}: {figures['lines']} lines for {args.entries} entries")
            print(f"| {command.split()[0]} | {args.entries / figures['seconds']:,.0f} | "
                  f"{figures['cpu']:.2f} s | {figures['growth']:.1f} MiB | "
                  f"{figures['growth'] * 2**20 / args.entries:.0f} B | "
                  f"{figures['bytes'] / 2**20:.0f} MiB |", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
