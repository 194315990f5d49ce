#!/usr/bin/env python3
"""A mirror of a directory of many small files with lftp against the real binary,
down and up: files per second each way and the server's CPU time per file.

usage: mirror_lftp.py QUILLBOX QUILLBOX_USERS [FILES]   (default 5000)

lftp keeps its defaults except MODE Z, which is off: the figures are for the
plain transfer path, one data connection per file.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from transfer_bench import PASSWORD, cpu_seconds, start_server  # noqa: E402


def make_files(root, count):
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, f"f{i:05d}.dat"), "wb") as f:
            f.write(os.urandom((i * 37) % 1100))


def mirror(qb, command):
    """Runs one lftp mirror; returns (wall seconds, server CPU seconds)."""
    cpu = cpu_seconds(qb.process.pid)
    start = time.perf_counter()
    subprocess.run(["lftp", "-c", "set cmd:fail-exit yes; set ftp:use-mode-z no; "
                    f"open -u user0,{PASSWORD} -p {qb.port} 127.0.0.1; {command}"],
                   check=True, capture_output=True, timeout=1800)
    return time.perf_counter() - start, cpu_seconds(qb.process.pid) - cpu


def count_files(root):
    return sum(len(names) for _, _, names in os.walk(root))


def main():
    tool = sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    qb = start_server(tool)
    local = tempfile.mkdtemp(prefix="qb_bench_mirror_")
    try:
        make_files(os.path.join(qb.home, "many"), count)
        down = os.path.join(local, "down")
        wall, cpu = mirror(qb, f"mirror many {down}")
        if count_files(down) != count:
            raise SystemExit(f"mirror down fetched {count_files(down)} of {count} files")
        print(f"mirror down: {count} files in {wall:.1f} s, {count / wall:.0f} files/s, "
              f"server CPU {cpu * 1e3 / count:.2f} ms/file")
        wall, cpu = mirror(qb, f"mirror -R {down} up")
        if count_files(os.path.join(qb.home, "up")) != count:
            raise SystemExit("mirror up stored fewer files than it sent")
        print(f"mirror up:   {count} files in {wall:.1f} s, {count / wall:.0f} files/s, "
              f"server CPU {cpu * 1e3 / count:.2f} ms/file")
    finally:
        qb.cleanup()
        shutil.rmtree(local, ignore_errors=True)


if __name__ == "__main__":
    import harness
    harness.BINARY = os.path.abspath(sys.argv[1])
    main()
