#!/usr/bin/env python3
"""Logged-in idle connections: the server's memory, its CPU and its replies.

usage: idle_connections.py QUILLBOX QUILLBOX_USERS [--connections N] [--seconds S]
                           [--work]

N clients (10,000 by default) log in and then send nothing. With --work each
first lists a 1,000-entry directory and downloads a 1 KiB file, so that the
idle connections are ones that have done something. Then:
- the server's CPU over S seconds (10 by default);
- its memory: RSS and PSS, and where the resident memory lies (connection
  threads' stacks, the malloc heaps, the rest), with the growth per connection
  over the server before the first client;
- the kernel's own memory for the connections (slab and thread kernel stacks,
  machine-wide, so other work on the machine shows in it too);
- how long each connection then takes to answer NOOP: median and slowest.

The server gets MaxConnessioni=N in its quillbox.ini; the bench raises its own
soft limit of open files to the hard limit and stops if that is too low.
"""

import argparse
import bisect
import ftplib
import gc
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Quillbox  # noqa: E402

USER = "bench"
PASSWORD = "bench-password"
HZ = os.sysconf("SC_CLK_TCK")
# glibc reserves each heap of a thread arena in a 64 MiB aligned slot.
ARENA_HEAP = 64 << 20


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def meminfo_kib(keys):
    found = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":", 1)
            if name in keys:
                found[name] = int(value.split()[0])
    return found


def stack_pointers(pid):
    """The stack pointer of each thread blocked in a system call."""
    pointers = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 8:
            pointers.append(int(fields[-2], 16))
    return sorted(pointers)


def run_queue_waits(pid):
    """Nanoseconds each thread has spent runnable but waiting for a CPU."""
    waits = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                waits[tid] = int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return waits


def mappings(pid):
    """(start, end, name, {field: kB}) for each mapping in smaps."""
    found = []
    with open(f"/proc/{pid}/smaps") as f:
        current = None
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = (start, end, head[5] if len(head) > 5 else "", {})
                found.append(current)
            elif head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                current[3][head[0][:-1]] = int(head[1])
    return found


def breakdown(pid):
    """Resident KiB of the process by kind: thread stacks, malloc heaps, the rest."""
    pointers = stack_pointers(pid)
    kinds = {"stacks": 0, "heaps": 0, "other": 0}
    stacks = []
    arena_slots = set()
    for start, end, name, fields in mappings(pid):
        rss = fields.get("Rss", 0)
        if name == "[heap]":
            kinds["heaps"] += rss
            continue
        if name:
            kinds["other"] += rss
            continue
        # A thread arena's heap: the start of a 64 MiB slot and what follows it in it.
        slot = start // ARENA_HEAP
        if start % ARENA_HEAP == 0 or slot in arena_slots:
            if start % ARENA_HEAP == 0:
                arena_slots.add(slot)
            if end <= (slot + 1) * ARENA_HEAP:
                kinds["heaps"] += rss
                continue
        i = bisect.bisect_left(pointers, start)
        if i < len(pointers) and pointers[i] < end:
            kinds["stacks"] += rss
            stacks.append((rss, (end - start) // 1024))
            continue
        kinds["other"] += rss
    return kinds, stacks


def noop_replies(connections, errors):
    """Milliseconds each connection takes to answer NOOP, one after another;
    failures go to `errors`."""
    replies = []
    gc.disable()  # a collection in the client would pass for a slow reply
    try:
        for ftp in connections:
            sent = time.perf_counter()
            try:
                ftp.voidcmd("NOOP")
                replies.append((time.perf_counter() - sent) * 1e3)
            except Exception as error:  # noqa: BLE001 - counted
                errors.append(repr(error))
    finally:
        gc.enable()
    return replies


def make_home(parent):
    home = os.path.join(parent, "home")
    many = os.path.join(home, "many")
    os.makedirs(many)
    for i in range(999):
        with open(os.path.join(many, f"file{i:04d}.txt"), "wb") as f:
            f.write(b"x" * i)
    with open(os.path.join(many, "one.bin"), "wb") as f:
        f.write(os.urandom(1024))
    return home


def start(binary, tool, limit):
    qb = Quillbox(ini=False, table=False)
    with open(qb.path("quillbox.ini"), "w") as f:
        f.write(f"[Server]\nPorta={qb.port}\nMaxConnessioni={limit}\n")
    subprocess.run([tool, "--dir", qb.dir, "init"], check=True, capture_output=True)
    home = make_home(qb.dir)
    subprocess.run([tool, "--dir", qb.dir, "add", USER, "--home", home, "--rights", "all"],
                   input=PASSWORD + "\n", text=True, check=True, capture_output=True)
    harness.BINARY = binary
    qb.start()
    return qb


def work(ftp):
    ftp.cwd("/many")
    lines = []
    ftp.retrlines("LIST", lines.append)
    data = []
    ftp.retrbinary("RETR one.bin", data.append)
    if len(lines) < 1000 or len(b"".join(data)) != 1024:
        raise RuntimeError("short listing or file")


def connect_all(port, count, busy, threads=20):
    connections, errors, lock = [], [], threading.Lock()

    def connect(n):
        for _ in range(n):
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=120)
                ftp.login(USER, PASSWORD)
                if busy:
                    work(ftp)
                with lock:
                    connections.append(ftp)
            except Exception as error:  # noqa: BLE001 - counted
                with lock:
                    errors.append(repr(error))
    shares = [count // threads + (i < count % threads) for i in range(threads)]
    workers = [threading.Thread(target=connect, args=(n,)) for n in shares]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return connections, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("users_tool")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--work", action="store_true",
                        help="each connection lists a directory and downloads a file first")
    args = parser.parse_args()
    count = args.connections
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if soft != resource.RLIM_INFINITY and soft < count + 100:
        raise SystemExit(f"{count} connections need more open files than the limit, {soft}")

    qb = start(os.path.abspath(args.binary), os.path.abspath(args.users_tool), count)
    connections = []
    try:
        pid = qb.process.pid
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", qb.port, timeout=30)
        ftp.login(USER, PASSWORD)  # the first login hashes; the others find it cached
        ftp.quit()
        time.sleep(0.5)
        kernel_before = meminfo_kib({"Slab", "KernelStack", "PageTables"})
        rss_before = status_kib(pid, "VmRSS")
        with open(f"/proc/{pid}/smaps_rollup") as f:
            pss_before = sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        kinds_before, _ = breakdown(pid)
        started = time.time()
        connections, errors = connect_all(qb.port, count, args.work)
        connect_seconds = time.time() - started
        time.sleep(1)
        start_cpu, start_time = cpu_seconds(pid), time.time()
        time.sleep(args.seconds)
        used = cpu_seconds(pid) - start_cpu
        elapsed = time.time() - start_time
        rss = status_kib(pid, "VmRSS")
        with open(f"/proc/{pid}/smaps_rollup") as f:
            pss = sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        kinds, stacks = breakdown(pid)
        kernel = meminfo_kib({"Slab", "KernelStack", "PageTables"})
        threads = len(os.listdir(f"/proc/{pid}/task"))
        waits_before = run_queue_waits(pid)
        replies = noop_replies(connections, errors)
        waits_after = run_queue_waits(pid)
        # How long each thread waited for a CPU over the NOOP round: a slow reply
        # of a server run at a low priority on a busy machine shows up here.
        queued = sorted((waits_after[t] - waits_before[t]) / 1e6
                        for t in waits_after if t in waits_before)
        held = len(connections)
        per = max(held, 1)
        print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"idle logged-in connections: {held} of {count}"
              + (" (each listed 1,000 entries and downloaded 1 KiB first)" if args.work else "")
              + f", made in {connect_seconds:.1f} s, {len(errors)} errors"
              + (f" (first: {errors[0]})" if errors else ""))
        print(f"server threads: {threads}")
        print(f"server CPU over {elapsed:.1f} s: {used:.2f} s = "
              f"{100 * used / elapsed:.2f} % of one core")
        print(f"server RSS: {rss / 1024:.1f} MiB (from {rss_before / 1024:.1f}), "
              f"PSS: {pss / 1024:.1f} MiB (from {pss_before / 1024:.1f}); "
              f"{(pss - pss_before) / per:.1f} KiB PSS per connection")
        print("resident by kind, KiB per connection: " + ", ".join(
            f"{kind} {(kinds[kind] - kinds_before[kind]) / per:.1f}" for kind in kinds))
        if stacks:
            touched = sorted(rss for rss, _ in stacks)
            print(f"thread stacks: {len(stacks)} of {stacks[0][1]} KiB reserved each; touched "
                  f"median {statistics.median(touched)} KiB, most {touched[-1]} KiB")
        print("kernel, KiB per connection (machine-wide): " + ", ".join(
            f"{key} {(kernel[key] - kernel_before[key]) / per:.1f}" for key in sorted(kernel)))
        if replies:
            ordered = sorted(replies)
            print(f"NOOP reply afterwards, every connection in turn: median "
                  f"{statistics.median(replies):.2f} ms, 99th percentile "
                  f"{ordered[int(len(ordered) * 0.99)]:.2f} ms, slowest {ordered[-1]:.1f} ms, "
                  f"{sum(r > 50 for r in replies)} over 50 ms")
        if queued:
            print(f"server threads that waited over 50 ms for a CPU during that round: "
                  f"{sum(q > 50 for q in queued)}")
        print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for ftp in connections:
            ftp.sock.close()
        qb.cleanup()


if __name__ == "__main__":
    main()
