#!/usr/bin/env python3
"""Quillbox beside two peer FTP servers, Debian's pure-ftpd and pyftpdlib, in one run.

usage: peers.py QUILLBOX QUILLBOX_USERS [--quick] [--size MIB] [--repeats N]
                [--clients 50,200,1000] [--idle N] [--peer-idle N] [--logins N]
                [--parts transfers,sessions,idle,logins]

The three servers are set up alike: on 127.0.0.1, one user with every right,
the same home (a 1 GiB file, a 1,000-entry directory with a 1 KiB file in it),
at most 2,000 connections (or the idle count), and the user's password hashed alike (yescrypt at
Quillbox's cost: pure-pw's own hash costs seconds a login on this machine,
pyftpdlib keeps passwords in the clear). The peers run as black boxes; `scripts/install-deps.sh
--bench` installs them.

- downloads and uploads: curl, SIZE MiB; in each round every server moves the
  file once, in a rotated order, so a change in the machine's load falls on all
  of them; medians with the lowest and highest of the rounds, and the server's
  CPU seconds per GiB; first with the home on the build folder's disk, then in
  /dev/shm (tmpfs) unless --no-tmpfs;
- short sessions: N clients at once with ftplib, each session a login, CWD,
  LIST of the 1,000 entries, RETR of 1 KiB and QUIT; sessions per second,
  failures and the server's CPU per session;
- idle connections: N logged-in connections (at most --peer-idle, 2,000 by
  default, for the peers: pure-ftpd forks a process for each, and neither peer
  caches a login, so 10,000 would take each some minutes of hashing); the
  server's memory (PSS of all its processes), its CPU over 5 s, and how long
  each then takes to answer NOOP;
- login: the time from PASS to 230, one user over and over.

The machine's load average is printed before and after each part.
"""

import argparse
import ftplib
import json
import operator
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Quillbox, free_port  # noqa: E402
from idle_connections import noop_replies  # noqa: E402

USER = "bench"
PASSWORD = "bench-password"
MAX_CONNECTIONS = 2000
HZ = os.sysconf("SC_CLK_TCK")
# pyftpdlib is a Debian package of the system's Python, which may not be the first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3"
SHARED_MEMORY = "/dev/shm"


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def descendants(pid):
    """`pid` and every process under it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def summed(pids, read):
    """The sum of `read(pid)` over the processes that still exist."""
    total = 0.0
    for pid in pids:
        try:
            total += read(pid)
        except OSError:
            pass  # ended meanwhile
    return total


def own_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # The process's own time and that of its children that ended.
    return sum(int(x) for x in fields[11:15]) / HZ


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def cpu_seconds(pids):
    return summed(pids, own_cpu)


def pss_mib(pids):
    return summed(pids, pss_kib) / 1024


def yescrypt_hash(password, cost):
    """A yescrypt hash of `password` at Quillbox's cost, for the peers' user:
    every server then pays the same verification for a login."""
    import ctypes  # noqa: PLC0415 - only here
    library = ctypes.CDLL("libcrypt.so.1")
    library.crypt_gensalt.restype = ctypes.c_char_p
    library.crypt.restype = ctypes.c_char_p
    setting = library.crypt_gensalt(b"$y$", cost, None, 0)
    return library.crypt(password.encode(), setting).decode()


def quillbox_cost(data_dir):
    with open(os.path.join(data_dir, "quillbox.ini")) as f:
        for line in f:
            if line.startswith("CostoPassword="):
                return int(line.split("=", 1)[1].split(";")[0])
    return 4


class QuillboxServer:
    name = "Quillbox"

    def __init__(self, binary, tool, home):
        self.qb = Quillbox(ini=False, table=False)
        with open(self.qb.path("quillbox.ini"), "w") as f:
            f.write(f"[Server]\nPorta={self.qb.port}\nMaxConnessioni={MAX_CONNECTIONS}\n")
        subprocess.run([tool, "--dir", self.qb.dir, "init"], check=True, capture_output=True)
        self.cost = quillbox_cost(self.qb.dir)
        subprocess.run([tool, "--dir", self.qb.dir, "add", USER, "--home", home, "--rights", "all"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        harness.BINARY = binary
        self.qb.start()
        self.port = self.qb.port
        self.pid = self.qb.process.pid

    def stop(self):
        self.qb.cleanup()


class PureFtpd:
    name = "pure-ftpd"

    def __init__(self, home, password_hash):
        self.dir = tempfile.mkdtemp(prefix="qb_peer_pure_")
        passwd, database = os.path.join(self.dir, "pureftpd.passwd"), os.path.join(self.dir, "db")
        # A virtual user with the home's owner's ids: the server refuses root logins.
        owner = os.stat(home)
        subprocess.run(["pure-pw", "useradd", USER, "-u", str(owner.st_uid), "-g",
                        str(owner.st_gid), "-d", home, "-f", passwd],
                       input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True,
                       capture_output=True)
        # pure-pw's own hash costs seconds a login here; the account gets the
        # same kind of hash as Quillbox's user instead.
        with open(passwd) as f:
            fields = f.read().rstrip("\n").split(":")
        fields[1] = password_hash
        with open(passwd, "w") as f:
            f.write(":".join(fields) + "\n")
        subprocess.run(["pure-pw", "mkdb", database, "-f", passwd], check=True, capture_output=True)
        self.port = free_port()
        self.process = subprocess.Popen(
            ["pure-ftpd", "-S", f"127.0.0.1,{self.port}", "-l", f"puredb:{database}", "-E", "-H",
             "-u", "1", "-c", str(MAX_CONNECTIONS), "-C", str(MAX_CONNECTIONS), "-I", "60",
             "-L", "20000:8"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(self.port)
        self.pid = self.process.pid

    def stop(self):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)


PYFTPDLIB_SERVER = """
import crypt, hmac, logging, sys
from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
port, user, password_hash, home, limit = sys.argv[1:6]

class HashAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        stored = self.user_table.get(username, {}).get("pwd", "")
        if not stored or not hmac.compare_digest(crypt.crypt(password, stored), stored):
            raise AuthenticationFailed("Authentication failed.")

authorizer = HashAuthorizer()
authorizer.add_user(user, password_hash, home, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", int(port)), FTPHandler)
server.max_cons = int(limit)
server.max_cons_per_ip = 0
server.serve_forever()
"""


class Pyftpdlib:
    name = "pyftpdlib"

    def __init__(self, home, password_hash):
        self.port = free_port()
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, "-W", "ignore", "-c", PYFTPDLIB_SERVER, str(self.port), USER,
             password_hash, home,
             str(MAX_CONNECTIONS)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def file_system(path):
    """The type of the file system holding `path`, as mount lists it."""
    found, depth = "?", -1
    with open("/proc/self/mounts") as f:
        for line in f:
            mount_point, kind = line.split()[1:3]
            mount_point = mount_point.replace("\\040", " ")
            inside = (os.path.realpath(path) + "/").startswith(mount_point.rstrip("/") + "/")
            if inside and mount_point.count("/") > depth:
                found, depth = kind, mount_point.count("/")
    return found


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def make_home(parent, size_mib):
    home = tempfile.mkdtemp(prefix="qb_peer_home_", dir=parent)
    os.chmod(home, 0o777)
    block = os.urandom(1 << 20)
    with open(os.path.join(home, "big.bin"), "wb") as f:
        for _ in range(size_mib):
            f.write(block[:1000] + os.urandom(1000) + block[2000:])
    many = os.path.join(home, "many")
    os.mkdir(many)
    for i in range(999):
        with open(os.path.join(many, f"file{i:04d}.txt"), "wb") as f:
            f.write(b"x" * i)
    with open(os.path.join(many, "one.bin"), "wb") as f:
        f.write(os.urandom(1024))
    os.chmod(many, 0o777)
    if os.getuid() == 0:
        # pure-ftpd logs no one in as root: the files belong to an ordinary account.
        for parent, _, files in os.walk(home):
            for name in [parent] + [os.path.join(parent, f) for f in files]:
                os.chown(name, 65534, 65534)
    return home


def curl_gbits(args):
    result = subprocess.run(["curl", "-sS", "-w", "%{speed_download} %{speed_upload}", *args],
                            capture_output=True, text=True, check=True)
    return max(map(float, result.stdout.split())) * 8 / 1e9


def spread(values, unit=""):
    return (f"{statistics.median(values):.2f}{unit} ({min(values):.2f}–{max(values):.2f}, "
            f"n={len(values)})")


class MinimalPeer:
    """The least an FTP server can do: an upload is taken and thrown away, any
    download is one file sent by the kernel (sendfile), one client at a time.
    What curl moves to and from it is what curl and the machine allow in that
    round with next to no server work; Python's own cost per call keeps it from
    being a strict ceiling."""

    name = "minimal peer"

    def __init__(self, served_file):
        self.served_file = served_file
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                control, _ = self.listener.accept()
            except OSError:
                return  # stopped
            with control, control.makefile("rb") as lines:
                control.sendall(b"220 Ready.\r\n")
                self.session(control, lines)

    def session(self, control, lines):
        data_listener = None
        for raw in lines:
            verb = raw.decode("latin-1").split(" ")[0].strip().upper()
            if verb == "EPSV":
                data_listener = socket.create_server(("127.0.0.1", 0))
                port = data_listener.getsockname()[1]
                control.sendall(f"229 Entering Extended Passive Mode (|||{port}|)\r\n".encode())
            elif verb in ("STOR", "RETR"):
                data, _ = data_listener.accept()
                data_listener.close()
                control.sendall(b"150 Go.\r\n")
                with data:
                    if verb == "STOR":
                        buffer = bytearray(1 << 20)
                        while data.recv_into(buffer):
                            pass
                    else:
                        with open(self.served_file, "rb") as f:
                            data.sendfile(f)
                control.sendall(b"226 Done.\r\n")
            elif verb == "SIZE":
                control.sendall(f"213 {os.path.getsize(self.served_file)}\r\n".encode())
            elif verb == "QUIT":
                control.sendall(b"221 Bye.\r\n")
                return
            else:
                replies = {"USER": b"331 Password.", "PASS": b"230 In.", "PWD": b'257 "/"'}
                control.sendall(replies.get(verb, b"200 OK.") + b"\r\n")

    def stop(self):
        self.listener.close()


class Iperf3:
    """iperf3 moving as many bytes as a transfer, each round beside the servers."""

    def __init__(self):
        self.port = free_port()
        self.process = subprocess.Popen(["iperf3", "-s", "-p", str(self.port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def gbits(self, size_bytes):
        for _ in range(20):
            result = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(self.port), "-n",
                                     str(size_bytes), "-J"], capture_output=True, text=True)
            report = json.loads(result.stdout or "{}")
            if result.returncode == 0 and "sum_received" in report.get("end", {}):
                return report["end"]["sum_received"]["bits_per_second"] / 1e9
            time.sleep(0.2)  # busy with the previous test still
        raise RuntimeError(f"iperf3 failed: {result.stdout[-500:]}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def transfers(servers, home, repeats):
    """Medians of `repeats` rounds, each server once per round, in rotated order,
    with each server's CPU seconds per GiB moved; iperf3 moves as many bytes in
    each round, so that each figure is set against the loopback of its round."""
    figures = {s.name: {way: [] for way in ("download", "upload", "download_cpu", "upload_cpu")}
               for s in servers}
    figures["iperf3"] = []
    source = os.path.join(home, "big.bin")
    gib = os.path.getsize(source) / (1 << 30)
    curl_gbits([f"ftp://{USER}:{PASSWORD}@127.0.0.1:{servers[0].port}/big.bin", "-o",
                "/dev/null"])  # the page cache holds the file for everyone
    target = os.path.join(home, "up.bin")

    def timed(server, way, args):
        before = cpu_seconds(descendants(server.pid))
        figures[server.name][way].append(curl_gbits(args))
        figures[server.name][way + "_cpu"].append(
            (cpu_seconds(descendants(server.pid)) - before) / gib)

    minimal = MinimalPeer(source)
    figures[minimal.name] = {"download": [], "upload": []}
    iperf3 = Iperf3()
    try:
        for round_number in range(repeats):
            shift = round_number % len(servers)
            for server in servers[shift:] + servers[:shift]:
                url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{server.port}/"
                timed(server, "download", [url + "big.bin", "-o", "/dev/null"])
                if os.path.exists(target):
                    os.unlink(target)
                timed(server, "upload", ["-T", source, url + "up.bin"])
                os.unlink(target)
            url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{minimal.port}/"
            figures[minimal.name]["download"].append(
                curl_gbits([url + "big.bin", "-o", "/dev/null"]))
            figures[minimal.name]["upload"].append(curl_gbits(["-T", source, url + "up.bin"]))
            figures["iperf3"].append(iperf3.gbits(os.path.getsize(source)))
    finally:
        # A failed round must not leave iperf3's server behind.
        iperf3.stop()
        minimal.stop()
    return figures


def start_servers(binary, tool, home):
    """Quillbox and the peers, all serving `home` to the same user."""
    servers = [QuillboxServer(binary, tool, home)]
    try:
        password_hash = yescrypt_hash(PASSWORD, servers[0].cost)
        servers.append(PureFtpd(home, password_hash))
        servers.append(Pyftpdlib(home, password_hash))
    except BaseException:
        stop_servers(servers)
        raise
    return servers


def stop_servers(servers):
    for server in servers:
        server.stop()


def transfer_rows(servers, home, repeats, size, where):
    names = [s.name for s in servers]
    figures = transfers(servers, home, repeats)
    row(f"iperf3 one stream, {size} MiB {where} rounds, Gbit/s, median (min–max)",
        [spread(figures["iperf3"])] + [""] * (len(names) - 1))
    minimal = figures[MinimalPeer.name]
    row(f"curl to and from a minimal peer (uploads discarded, one file sent), {where} rounds, "
        "download / upload, Gbit/s, median",
        [f"{statistics.median(minimal['download']):.2f} / {statistics.median(minimal['upload']):.2f}"]
        + [""] * (len(names) - 1))
    for way in ("download", "upload"):
        row(f"curl {way} {size} MiB {where}, Gbit/s, median (min–max) of {repeats} interleaved "
            f"(load {load()})", [spread(figures[n][way]) for n in names])
        row(f"curl {way} {where}, against iperf3 / against the minimal peer, same round, median",
            [f"{statistics.median(map(operator.truediv, figures[n][way], figures['iperf3'])):.2f}"
             f" / {statistics.median(map(operator.truediv, figures[n][way], minimal[way])):.2f}"
             for n in names])
        # Paired by round, so that a change in the machine's load between rounds
        # falls out: how Quillbox fared against each peer in the very same round.
        ours = figures[names[0]][way]
        row(f"curl {way} {where}, Quillbox against the peer in the same round, median "
            "(rounds Quillbox was faster)",
            ["—"] + [f"{statistics.median(map(operator.truediv, ours, figures[n][way])):.2f} "
                     f"({sum(a > b for a, b in zip(ours, figures[n][way]))} of {len(ours)})"
                     for n in names[1:]])
        row(f"curl {way} {where}, server CPU seconds per GiB, median",
            [f"{statistics.median(figures[n][way + '_cpu']):.2f}" for n in names])


def one_session(port):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login(USER, PASSWORD)
    ftp.cwd("/many")
    lines = []
    ftp.retrlines("LIST", lines.append)
    data = []
    ftp.retrbinary("RETR one.bin", data.append)
    ftp.quit()
    if len(lines) < 1000 or len(b"".join(data)) != 1024:
        raise RuntimeError(f"short listing ({len(lines)} lines) or file")


def sessions(server, clients, rounds):
    one_session(server.port)  # the first login of the day, outside the figure
    failures = []
    barrier = threading.Barrier(clients + 1)

    def worker():
        barrier.wait()
        for _ in range(rounds):
            try:
                one_session(server.port)
            except Exception as error:  # noqa: BLE001 - counted
                failures.append(repr(error))
    threads = [threading.Thread(target=worker) for _ in range(clients)]
    for t in threads:
        t.start()
    pids = descendants(server.pid)
    cpu_before = cpu_seconds(pids)
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds(descendants(server.pid) + pids) - cpu_before
    count = clients * rounds
    return {"rate": count / elapsed, "failures": failures, "cpu_ms": cpu * 1e3 / count}


def idle(server, count):
    """`count` logged-in connections held idle; memory, CPU and NOOP replies."""
    before = pss_mib(descendants(server.pid))
    connections, lock = [], threading.Lock()
    errors = []

    def connect(n):
        for _ in range(n):
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", server.port, timeout=60)
                ftp.login(USER, PASSWORD)
                with lock:
                    connections.append(ftp)
            except Exception as error:  # noqa: BLE001 - counted
                errors.append(repr(error))
    threads = [threading.Thread(target=connect, args=(count // 20 + (i < count % 20),))
               for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        time.sleep(1)
        pids = descendants(server.pid)
        cpu_before, start = cpu_seconds(pids), time.time()
        time.sleep(5)
        cpu_share = (cpu_seconds(pids) - cpu_before) / (time.time() - start)
        memory = pss_mib(pids)
        replies = noop_replies(connections, errors)
        return {"held": len(connections), "errors": errors, "pss": memory, "before": before,
                "cpu": cpu_share, "noop_max": max(replies, default=0.0),
                "noop_median": statistics.median(replies) if replies else 0.0}
    finally:
        for ftp in connections:
            ftp.sock.close()


def logins(server, count):
    times = []
    for _ in range(count):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=30)
        ftp.sendcmd(f"USER {USER}")
        start = time.perf_counter()
        ftp.sendcmd(f"PASS {PASSWORD}")
        times.append((time.perf_counter() - start) * 1e3)
        ftp.close()
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.95))]


def row(measure, cells):
    print("| " + measure + " | " + " | ".join(cells) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("users_tool")
    parser.add_argument("--quick", action="store_true", help="a smoke run: small and short")
    parser.add_argument("--size", type=int, help="MiB per transfer (1024; quick 64)")
    parser.add_argument("--repeats", type=int, help="transfer rounds (7; quick 2)")
    parser.add_argument("--clients", help="short-session client counts (50,200,1000; quick 20)")
    parser.add_argument("--idle", type=int,
                        help="idle connections (10000, the peers at most --peer-idle; quick 100)")
    parser.add_argument("--peer-idle", type=int, default=2000,
                        help="at most this many idle connections for the peers (2000)")
    parser.add_argument("--logins", type=int, help="logins of one user (200; quick 20)")
    parser.add_argument("--parts", default="transfers,sessions,idle,logins",
                        help="which parts to run (transfers,sessions,idle,logins)")
    parser.add_argument("--home-parent", help="where the shared home goes (default: build/)")
    parser.add_argument("--no-tmpfs", action="store_true",
                        help="no second round of transfers with the files in memory")
    args = parser.parse_args()
    quick = args.quick
    size = args.size or (64 if quick else 1024)
    repeats = args.repeats or (2 if quick else 7)
    clients = [int(c) for c in (args.clients or ("20" if quick else "50,200,1000")).split(",")]
    idle_count = args.idle or (100 if quick else 10000)
    login_count = args.logins or (20 if quick else 200)
    parts = set(args.parts.split(","))
    binary, tool = os.path.abspath(args.binary), os.path.abspath(args.users_tool)
    global MAX_CONNECTIONS  # noqa: PLW0603 - one setting for all three servers
    MAX_CONNECTIONS = max(MAX_CONNECTIONS, idle_count)
    # Each idle connection is a descriptor here; the servers inherit the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if "idle" in parts and soft != resource.RLIM_INFINITY and soft < idle_count + 100:
        raise SystemExit(f"{idle_count} idle connections need more open files than {soft}")
    for program in ("pure-ftpd", "pure-pw", "curl", "iperf3"):
        if shutil.which(program) is None:
            raise SystemExit(f"{program} is missing: run scripts/install-deps.sh --bench")
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pyftpdlib"], capture_output=True).returncode:
        raise SystemExit("pyftpdlib is missing: run scripts/install-deps.sh --bench")

    # An interrupted run still stops the servers and removes the home.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parent = args.home_parent or os.path.join(HERE, "..", "build")
    home = make_home(parent if os.path.isdir(parent) else tempfile.gettempdir(), size)
    servers = []
    try:
        servers = start_servers(binary, tool, home)
        names = [s.name for s in servers]
        print(f"Load average at the start: {load()}; {os.cpu_count()} cores")
        print()
        print("| measure | " + " | ".join(names) + " |")
        print("|---|" + "---|" * len(names), flush=True)
        if "transfers" in parts:
            transfer_rows(servers, home, repeats, size, f"on {file_system(home)}")
        if "transfers" in parts and not args.no_tmpfs and os.path.isdir(SHARED_MEMORY):
            # The same files in memory: what is left is the servers' own cost.
            memory_home = make_home(SHARED_MEMORY, size)
            memory_servers = []
            try:
                memory_servers = start_servers(binary, tool, memory_home)
                transfer_rows(memory_servers, memory_home, repeats, size,
                              f"on {file_system(memory_home)}")
            finally:
                stop_servers(memory_servers)
                shutil.rmtree(memory_home, ignore_errors=True)
        for count in clients if "sessions" in parts else []:
            rounds = 1 if count >= 1000 else max(1, 600 // count) if not quick else 2
            results = [sessions(s, count, rounds) for s in servers]
            row(f"sessions/s, {count} clients × {rounds} (load {load()})",
                [f"{r['rate']:.0f}/s, {r['cpu_ms']:.1f} ms CPU, {len(r['failures'])} failed"
                 for r in results])
        if "idle" in parts:
            results = [idle(s, idle_count if s is servers[0] else min(idle_count, args.peer_idle))
                       for s in servers]
            row(f"idle logged-in connections: PSS, per connection, CPU, NOOP median/max "
                f"(load {load()})",
                [f"{r['held']} held: {r['pss']:.1f} MiB (from {r['before']:.1f}), "
                 f"{1024 * (r['pss'] - r['before']) / max(r['held'], 1):.1f} KiB each, "
                 f"{100 * r['cpu']:.2f} %, {r['noop_median']:.2f}/{r['noop_max']:.1f} ms"
                 + (f", {len(r['errors'])} errors" if r["errors"] else "") for r in results])
        if "logins" in parts:
            results = [logins(s, login_count) for s in servers]
            row(f"repeated login × {login_count}, PASS to 230, median / 95th percentile",
                [f"{m:.2f} / {p:.2f} ms" for m, p in results])
        print()
        print(f"Load average at the end: {load()}")
    finally:
        stop_servers(servers)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
