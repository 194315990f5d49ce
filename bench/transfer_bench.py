#!/usr/bin/env python3
"""Transfer figures against the real binary, each against a peer measured in the same run.

usage: transfer_bench.py QUILLBOX QUILLBOX_USERS [SIZE_MIB]

1. iperf3's single-stream loopback throughput (the peer figure);
2. download and upload of a SIZE_MIB file (default 1024) with curl, the home on the disk
   and on a tmpfs, as ratios to it;
3. the same download in MODE Z (level 7), with the server's peak memory (VmHWM);
4. 200 clients at once, three sessions each: login, CWD, LIST of a 1000-file directory,
   RETR of a 1 KiB file, QUIT; sessions per second and failures;
5. 1000 idle logged-in connections: server CPU over 10 s and memory.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Quillbox, free_port  # noqa: E402

PASSWORD = "secret"
HZ = os.sysconf("SC_CLK_TCK")


def status_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def start_server(tool, users=1, home_parent=None):
    """A server with `users` users (user0, ...) sharing one home, made in
    `home_parent` when given (another file system) or in the server's folder."""
    qb = Quillbox(table=False)
    subprocess.run([tool, "--dir", qb.dir, "init"], check=True, capture_output=True)
    if home_parent:
        qb.home = tempfile.mkdtemp(prefix="qb_bench_home_", dir=home_parent)
    else:
        qb.home = qb.path("home")
        os.mkdir(qb.home)
    for i in range(users):
        subprocess.run([tool, "--dir", qb.dir, "add", f"user{i}", "--home", qb.home,
                        "--rights", "all"], input=PASSWORD + "\n", text=True, check=True,
                       capture_output=True)
    qb.start()
    return qb


def stop_server(qb):
    qb.cleanup()
    shutil.rmtree(qb.home, ignore_errors=True)  # a home on another file system


def iperf3_gbits():
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            result = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "5",
                                     "-J"], capture_output=True, text=True)
            report = json.loads(result.stdout or "{}")
            if result.returncode == 0 and "sum_received" in report.get("end", {}):
                return report["end"]["sum_received"]["bits_per_second"] / 1e9
            time.sleep(0.2)  # the server is not listening yet
        raise RuntimeError(f"iperf3 failed: {result.stdout[-500:]}")
    finally:
        server.wait(timeout=10)


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block[:1000] + os.urandom(1000) + block[2000:])


def curl_gbits(args):
    result = subprocess.run(["curl", "-sS", "-w", "%{speed_download} %{speed_upload}", *args],
                            capture_output=True, text=True, check=True)
    download, upload = map(float, result.stdout.split())
    return max(download, upload) * 8 / 1e9


class Client:
    """A minimal control connection."""

    def __init__(self, port, user="user0"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.file = self.sock.makefile("rb")
        self.reply()
        self.cmd(f"USER {user}")
        if not self.cmd(f"PASS {PASSWORD}").startswith("230"):
            raise RuntimeError("login refused")

    def reply(self):
        line = self.file.readline().decode("latin-1")
        while not re.match(r"^\d{3} ", line):
            if not line:
                raise RuntimeError("connection closed")
            line = self.file.readline().decode("latin-1")
        return line.rstrip("\r\n")

    def cmd(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def transfer(self, line, sink):
        port = int(re.search(r"\|\|\|(\d+)\|", self.cmd("EPSV")).group(1))
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        with socket.create_connection(("127.0.0.1", port), timeout=120) as data:
            if not self.reply().startswith(("150", "125")):
                raise RuntimeError(f"{line} refused")
            while True:
                chunk = data.recv(1 << 20)
                if not chunk:
                    break
                sink(chunk)
        final = self.reply()
        if not final.startswith("226"):
            raise RuntimeError(f"{line}: {final}")

    def close(self):
        self.cmd("QUIT")
        self.sock.close()


def median_gbits(args, runs=3, before=lambda: None):
    """The median of `runs` curl transfers, each after an untimed `before`."""
    figures = []
    for _ in range(runs):
        before()
        figures.append(curl_gbits(args))
    return sorted(figures)[runs // 2]


def remove(path):
    """Deletes `path` if it is there: each upload then makes a new file, and the
    figure is the transfer's, not that of cutting the previous one."""
    if os.path.exists(path):
        os.unlink(path)


def dd_gbits(path, size_mib):
    start = time.perf_counter()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", f"count={size_mib}"],
                   check=True, capture_output=True)
    return (size_mib << 20) * 8 / (time.perf_counter() - start) / 1e9


def bulk_gbits(tool, size_mib, home_parent=None):
    """curl download and upload of a SIZE_MIB file (median of 3 each) and dd's
    pace writing the same file, in Gbit/s, with the home in `home_parent`."""
    qb = start_server(tool, home_parent=home_parent)
    try:
        path = os.path.join(qb.home, "big.bin")
        make_file(path, size_mib << 20)
        url = f"ftp://user0:{PASSWORD}@127.0.0.1:{qb.port}/"
        curl_gbits([url + "big.bin", "-o", "/dev/null"])  # warms the page cache
        figures = {"download": median_gbits([url + "big.bin", "-o", "/dev/null"])}
        figures["upload"] = median_gbits(["-T", path, url + "up.bin"],
                                         before=lambda: remove(os.path.join(qb.home, "up.bin")))
        # dd writes a new file too: the file system's own pace.
        remove(os.path.join(qb.home, "up.bin"))
        figures["dd"] = dd_gbits(os.path.join(qb.home, "up.bin"), size_mib)
        return figures
    finally:
        stop_server(qb)


def bench_bulk(tool, size_mib, peer):
    for place, parent in (("the disk", None), ("a tmpfs", "/dev/shm")):
        figures = bulk_gbits(tool, size_mib, parent)
        print(f"home on {place}: curl download {size_mib} MiB (median of 3) "
              f"{figures['download']:.2f} Gbit/s = {figures['download'] / peer:.2f} of iperf3; "
              f"upload {figures['upload']:.2f} Gbit/s = {figures['upload'] / peer:.2f} of iperf3; "
              f"dd to the same file {figures['dd']:.2f} Gbit/s")


def bench_mode_z(tool, size_mib):
    qb = start_server(tool)
    try:
        path = os.path.join(qb.home, "big.bin")
        make_file(path, size_mib << 20)
        before = status_mib(qb.process.pid, "VmHWM")
        client = Client(qb.port)
        client.cmd("TYPE I")
        client.cmd("MODE Z")
        inflater = zlib.decompressobj()
        counts = {"wire": 0, "plain": 0}

        def sink(chunk):
            counts["wire"] += len(chunk)
            counts["plain"] += len(inflater.decompress(chunk))
        start = time.perf_counter()
        client.transfer("RETR big.bin", sink)
        elapsed = time.perf_counter() - start
        counts["plain"] += len(inflater.flush())
        client.close()
        assert counts["plain"] == size_mib << 20 and inflater.eof
        peak = status_mib(qb.process.pid, "VmHWM")
        print(f"MODE Z download {size_mib} MiB: {counts['plain'] / elapsed / 2**20:.0f} MiB/s, "
              f"server peak memory (VmHWM) {peak:.1f} MiB (before the transfer {before:.1f} MiB)")
    finally:
        qb.cleanup()


def make_session_files(home):
    """The short sessions' directory: 999 files and a 1 KiB one, 1,000 entries."""
    os.mkdir(os.path.join(home, "many"))
    for i in range(999):
        with open(os.path.join(home, "many", f"file{i:04d}.txt"), "wb") as f:
            f.write(b"x" * i)
    with open(os.path.join(home, "many", "one.bin"), "wb") as f:
        f.write(os.urandom(1024))


def session_commands(client):
    """A short session's work: CWD to the 1,000-entry directory, LIST it, RETR
    the 1 KiB file. Raises when anything is refused or arrives short."""
    if not client.cmd("CWD /many").startswith("250"):
        raise RuntimeError("CWD refused")
    lines = []
    client.transfer("LIST", lines.append)
    got = []
    client.transfer("RETR one.bin", got.append)
    if b"".join(lines).count(b"\r\n") < 1000 or len(b"".join(got)) != 1024:
        raise RuntimeError("short listing or file")


def session_figures(tool, clients, rounds):
    """`clients` at once, `rounds` sessions each, after one login of the user:
    login, CWD to a 1000-file
    directory, LIST it, RETR a 1 KiB file in it, QUIT. Sessions per second,
    failures and the server's CPU per session over the run."""
    qb = start_server(tool, users=1)
    try:
        make_session_files(qb.home)
        # One login first, as a user's first session of the day: the sessions
        # measured then find it in the server's cache of verified logins.
        Client(qb.port).close()
        failures = []
        barrier = threading.Barrier(clients + 1)

        def worker():
            barrier.wait()
            for _ in range(rounds):
                try:
                    client = Client(qb.port)
                    session_commands(client)
                    client.close()
                except Exception as error:  # noqa: BLE001 - counted as a failure
                    failures.append(repr(error))
        threads = [threading.Thread(target=worker) for _ in range(clients)]
        for t in threads:
            t.start()
        start_cpu = cpu_seconds(qb.process.pid)
        barrier.wait()
        start = time.perf_counter()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        sessions = clients * rounds
        return {"sessions": sessions, "per_second": sessions / elapsed, "failures": failures,
                "cpu_ms": (cpu_seconds(qb.process.pid) - start_cpu) * 1e3 / sessions}
    finally:
        stop_server(qb)


def bench_sessions(tool, clients=200, rounds=3):
    figures = session_figures(tool, clients, rounds)
    failures = figures["failures"]
    print(f"{clients} clients x {rounds} sessions (login, CWD, LIST 1000 files, RETR 1 KiB, "
          f"QUIT): {figures['per_second']:.0f} sessions/s, server CPU "
          f"{figures['cpu_ms']:.2f} ms/session, {len(failures)} failures "
          f"{failures[:3] if failures else ''}")


def idle_figures(tool, count=1000, seconds=10):
    """`count` idle logged-in connections: the server's CPU over `seconds`
    (seconds of CPU per second) and its memory (RSS, MiB)."""
    qb = start_server(tool)
    clients = []
    try:
        pid = qb.process.pid
        lock = threading.Lock()

        def connect(n):
            for _ in range(n):
                client = Client(qb.port)
                with lock:
                    clients.append(client)
        threads = [threading.Thread(target=connect, args=(count // 20,)) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
        start_cpu, start = cpu_seconds(pid), time.time()
        time.sleep(seconds)
        used = cpu_seconds(pid) - start_cpu
        elapsed = time.time() - start
        return {"connections": len(clients), "seconds": elapsed, "cpu_share": used / elapsed,
                "rss_mib": status_mib(pid, "VmRSS")}
    finally:
        for client in clients:
            client.sock.close()
        stop_server(qb)


def bench_idle(tool, count=1000, seconds=10):
    figures = idle_figures(tool, count, seconds)
    print(f"{figures['connections']} idle logged-in connections: server CPU over "
          f"{figures['seconds']:.1f} s = {100 * figures['cpu_share']:.2f} % of one core, "
          f"memory (RSS) {figures['rss_mib']:.1f} MiB")


def main():
    harness.BINARY = os.path.abspath(sys.argv[1])
    tool = os.path.abspath(sys.argv[2])
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    only = sys.argv[4].split(",") if len(sys.argv) > 4 else ["bulk", "modez", "sessions", "idle"]
    if "bulk" in only:
        peer = iperf3_gbits()
        print(f"iperf3 single stream on loopback: {peer:.2f} Gbit/s")
        bench_bulk(tool, size_mib, peer)
    if "modez" in only:
        bench_mode_z(tool, size_mib)
    if "sessions" in only:
        bench_sessions(tool)
    if "idle" in only:
        bench_idle(tool)


if __name__ == "__main__":
    main()
