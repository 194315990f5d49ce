#!/usr/bin/env python3
"""1000 idle connections: the server's CPU over 10 s and its memory.

usage: idle_connections.py BINARY [CONNECTIONS] [SECONDS]
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Quillbox  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    import harness
    harness.BINARY = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    with Quillbox() as qb:
        pid = qb.process.pid
        clients = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", qb.port), timeout=30)
            clients.append(s)
        for s in clients:
            s.recv(100)
        time.sleep(1)
        start_cpu, start = cpu_seconds(pid), time.time()
        time.sleep(seconds)
        used = cpu_seconds(pid) - start_cpu
        elapsed = time.time() - start
        print(f"idle connections: {count}")
        print(f"server CPU over {elapsed:.1f} s: {used:.2f} s = {100 * used / elapsed:.2f} % of one core")
        print(f"server memory (RSS): {rss_mib(pid):.1f} MiB")
        for s in clients:
            s.close()


if __name__ == "__main__":
    main()
