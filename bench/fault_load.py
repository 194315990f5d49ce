#!/usr/bin/env python3
"""Attacks on the real server while ordinary sessions run alongside; what it cost and
whether anything broke or leaked.

usage: fault_load.py QUILLBOX QUILLBOX_USERS [--scale F] [options]

The server starts on a fresh user table (users with every right and with none),
with MaxConnessioni and TimeoutLogin set low. A few ordinary sessions (login,
LIST, RETR, STOR, QUIT) loop the whole time while these run one after another,
then several together:

  pasv     one user with no rights sends PASV+LIST pairs in one go and connects
           to every passive port it is told; pasv-window sends as many, a few
           dozen unanswered at a time, so that every pair is served;
  stall    a RETR whose data connection is never read, while long lines pour
           into the control connection;
  flood    connections past the connection limit, and connections that never
           log in;
  rein     REIN and a new login after the login time-out has passed;
  guess    wrong passwords for existing and unknown users;
  storm    wrong passwords from many connections at the same moment;
  long-names  refused logins under distinct 60 KB user names;
  telnet   PASS lines hidden by Telnet commands, tabs and spaces;
  symlink  links in a home that point outside it;
  steal    a process of another local user (run as nobody when the bench runs as
           root), and one of the same user, connecting first to the passive port
           a user was told;
  bounce   a logged-in user naming with PORT/EPRT another session's passive
           port, the server's control port and another process's local service;
  log-growth  junk before login, STAT of a big directory, long client ids;
  writer   the user tool killed at each of its writes to the live table.

A sampler reads the server's memory, descriptors and threads from /proc. At the
end the script prints the figures, checks that descriptors and threads went
back to the idle baseline, that the server still answers, that the table reads
back intact with no login on an empty password, and that no password reached
the traffic log. It exits non-zero if the server died or anything broke or
leaked. Nothing here is timed against a goal.
"""

import argparse
import ftplib
import hashlib
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from ftpdata import drain, write_random  # noqa: E402
from harness import Control, Quillbox, free_port, open_fds, thread_count  # noqa: E402
from test_data_owner import NOBODY, SERVICE, connect_first, outcome  # noqa: E402
from test_table_crash import listed_users, logs_in, reader_names  # noqa: E402

RIGHTS_ALL, RIGHTS_NONE = "all", "none"
REPLY_TIMEOUT = 60


def password_of(name):
    # Distinct and unlikely anywhere else, so the log check finds any of them.
    return f"pw-{name}-{hashlib.sha256(name.encode()).hexdigest()[:10]}"


class Sampler:
    """Reads the server's /proc entries in the background; keeps peaks overall and per phase."""

    KEYS = ("rss", "hwm", "fds", "threads")

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.peak = dict.fromkeys(self.KEYS, 0)
        self.phase_peak = dict.fromkeys(self.KEYS, 0)
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def read(self):
        figures = {"fds": open_fds(self.pid), "threads": thread_count(self.pid)}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(("VmRSS", "VmHWM")):
                    figures["rss" if line.startswith("VmRSS") else "hwm"] = int(line.split()[1])
        return figures

    def _run(self):
        while not self.stopped.wait(self.interval):
            try:
                figures = self.read()
            except OSError:
                return  # the server is gone; the end checks say so
            with self.lock:
                for key in self.KEYS:
                    self.peak[key] = max(self.peak[key], figures[key])
                    self.phase_peak[key] = max(self.phase_peak[key], figures[key])

    def start(self):
        self.thread.start()

    def next_phase(self):
        with self.lock:
            peak, self.phase_peak = self.phase_peak, dict.fromkeys(self.KEYS, 0)
        return peak

    def stop(self):
        self.stopped.set()
        self.thread.join()


def tool(qb, *args, password=None, kill_at=None):
    command = [harness.USERS_TOOL, "--dir", qb.dir, *args]
    if kill_at is not None:
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64,write",
                   "-e", f"inject=pwrite64:signal=SIGKILL:when={kill_at}"] + command
    return subprocess.run(command, input=(password + "\n") if password is not None else "",
                          capture_output=True, text=True, timeout=120)


def add_user(qb, name, rights):
    result = tool(qb, "add", name, "--home", qb.home, "--rights", rights,
                  password=password_of(name))
    if result.returncode != 0:
        raise RuntimeError(f"quillbox-users add {name}: {result.stderr}")


def login(port, user, timeout=REPLY_TIMEOUT):
    client = Control(port, timeout=timeout)
    if not client.greeting.startswith("220"):
        raise Refused(client.greeting)
    client.cmd(f"USER {user}")
    reply = client.cmd(f"PASS {password_of(user)}")
    if not reply.startswith("230"):
        raise RuntimeError(f"login {user}: {reply}")
    return client


class Refused(Exception):
    """The server turned the connection away at the greeting (its connection limit)."""


def transfer(client, line, upload=None):
    """EPSV and one transfer; the data received (None for an upload)."""
    reply = client.cmd("EPSV")
    match = re.search(r"\(\|\|\|(\d+)\|\)", reply)
    if not match:
        raise RuntimeError(f"EPSV: {reply}")
    address = ("127.0.0.1", int(match.group(1)))
    with socket.create_connection(address, timeout=REPLY_TIMEOUT) as data:
        client.send(line + "\r\n")
        first = client.reply()[-1]
        if not first.startswith(("125", "150")):
            raise RuntimeError(f"{line}: {first}")
        if upload is not None:
            data.sendall(upload)
            data.shutdown(socket.SHUT_WR)
            received = None
        else:
            received = drain(data)
    final = client.reply()[-1]
    if not final.startswith("226"):
        raise RuntimeError(f"{line}: {final}")
    return received


class OrdinarySessions:
    """Workers that log in, LIST, RETR, STOR and QUIT in a loop until stopped."""

    def __init__(self, qb, users, small):
        self.qb, self.users, self.small = qb, users, small
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.completed = self.refused = 0
        self.failures = []
        self.threads = [threading.Thread(target=self._run, args=(u,), daemon=True) for u in users]

    def _session(self, user, upload):
        client = login(self.qb.port, user)
        try:
            client.cmd("TYPE I")
            if b"small.bin" not in transfer(client, "LIST"):
                raise RuntimeError("LIST misses small.bin")
            if transfer(client, "RETR small.bin") != self.small:
                raise RuntimeError("RETR gave other bytes")
            transfer(client, f"STOR {user}.up", upload)
            with open(os.path.join(self.qb.home, f"{user}.up"), "rb") as f:
                if f.read() != upload:
                    raise RuntimeError("STOR stored other bytes")
            if not client.cmd("QUIT").startswith("221"):
                raise RuntimeError("QUIT not answered 221")
        finally:
            client.close()

    def _run(self, user):
        round_number = 0
        while not self.stopped.is_set():
            round_number += 1
            upload = os.urandom(16 << 10) + str(round_number).encode()
            try:
                self._session(user, upload)
                outcome = "completed"
            except Refused:
                outcome = "refused"
            except (OSError, RuntimeError, ConnectionError) as error:
                outcome = f"{user} round {round_number}: {error!r}"
            with self.lock:
                if outcome == "completed":
                    self.completed += 1
                elif outcome == "refused":
                    self.refused += 1
                else:
                    self.failures.append(outcome)
            self.stopped.wait(0.3 if outcome == "refused" else 0.05)

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopped.set()
        for t in self.threads:
            t.join(REPLY_TIMEOUT * 3)


class DataSink:
    """Drains data connections in one thread and counts those the server never closed."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.open = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, sock):
        sock.setblocking(False)
        with self.lock:
            self.selector.register(sock, selectors.EVENT_READ)
            self.open += 1

    def _run(self):
        while not self.stopped.is_set():
            with self.lock:
                empty = not self.selector.get_map()
            if empty:
                time.sleep(0.01)
                continue
            for key, _ in self.selector.select(0.05):
                try:
                    chunk = key.fileobj.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    with self.lock:
                        self.selector.unregister(key.fileobj)
                        self.open -= 1
                    key.fileobj.close()

    def close(self, wait=5.0):
        """Gives the server `wait` seconds to close what is left; returns how many it did not."""
        deadline = time.time() + wait
        while time.time() < deadline and self.open:
            time.sleep(0.05)
        self.stopped.set()
        self.thread.join()
        left = self.open
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        return left


def read_replies(client, on_line=None):
    """Reads reply lines until the server closes; a count per code and the last line."""
    codes, last = {}, ""
    try:
        while True:
            line = client.line()
            if on_line:
                on_line(line)
            if len(line) >= 4 and line[:3].isdigit() and line[3] == " ":
                codes[line[:3]] = codes.get(line[:3], 0) + 1
                last = line
    except (OSError, ConnectionError):
        pass
    return codes, last


def send_in_thread(sock, chunks):
    """Sends chunks until they run out or the server stops taking them; join() gives the
    bytes sent."""
    box = {"sent": 0}

    def run():
        try:
            for chunk in chunks:
                sock.sendall(chunk)
                box["sent"] += len(chunk)
        except OSError as error:
            box["error"] = error
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join():
        thread.join()
        return box["sent"]
    return join


def attack_pasv(qb, pairs, window=None):
    """PASV+LIST pairs from a user with no rights, all in one go or at most `window`
    unanswered at a time; every passive port told is connected to and drained."""
    client = login(qb.port, "bob", timeout=30)
    sink = DataSink()
    connected = [0]
    room = threading.Semaphore(window or 1)

    def on_line(line):
        match = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", line)
        if line.startswith("227") and match:
            port = int(match.group(5)) * 256 + int(match.group(6))
            try:
                sink.add(socket.create_connection(("127.0.0.1", port), timeout=5))
                connected[0] += 1
            except OSError:
                pass
        elif line[:3].isdigit() and line[3:4] == " " and line[:3] not in ("125", "150"):
            room.release()  # a LIST has ended (or a PASV failed): one more pair may go

    def pairs_in_turn():
        for _ in range(pairs):
            room.acquire()
            yield b"PASV\r\nLIST\r\n"
        yield b"QUIT\r\n"
    joined = send_in_thread(client.sock, pairs_in_turn() if window else
                            [b"PASV\r\nLIST\r\n" * pairs + b"QUIT\r\n"])
    codes, last = read_replies(client, on_line)
    for _ in range(pairs):
        room.release()  # lets a sender still waiting finish
    sent = joined()
    left_open = sink.close()
    client.close()
    faults = [f"{left_open} data connections left open"] if left_open else []
    if window is not None and codes.get("226", 0) < pairs:
        faults.append(f"only {codes.get('226', 0)} of {pairs} listings completed")
    return (f"{sent // 12} of {pairs} pairs sent; replies {codes}; {connected[0]} passive "
            f"ports connected; ended with {last!r}", faults)


def attack_stall(qb, flood_mib, line_kib):
    client = login(qb.port, "carol", timeout=30)
    client.cmd("TYPE I")
    match = re.search(r"\(\|\|\|(\d+)\|\)", client.cmd("EPSV"))
    data = socket.socket()
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    data.connect(("127.0.0.1", int(match.group(1))))
    first = client.cmd("RETR big.bin")
    line = b"NOOP " + b"x" * (line_kib * 1024 - 7) + b"\r\n"
    count = (flood_mib << 20) // len(line)
    client.sock.settimeout(30)
    joined = send_in_thread(client.sock, (line for _ in range(count)))
    codes, last = read_replies(client)
    sent = joined()
    client.close()
    data.close()
    faults = [] if last.startswith("421") else [f"control flood not ended by 421 ({last!r})"]
    return (f"RETR answered {first!r}; {sent / 2**20:.1f} of {count * len(line) / 2**20:.0f} MiB "
            f"of {line_kib} KiB lines sent; replies {codes}; ended with {last!r}", faults)


def attack_flood(qb, connections, login_timeout):
    socks = []
    for i in range(connections):
        try:
            s = socket.create_connection(("127.0.0.1", qb.port), timeout=login_timeout + 10)
        except OSError:
            continue
        if i % 2:
            s.sendall(b"USER nobody\r\n")  # half say who they are, none logs in
        socks.append(s)
    greeted, refused, silent = [], 0, 0
    for s in socks:
        try:
            first = s.recv(4096)
        except OSError:
            first = b""
        if first.startswith(b"220"):
            greeted.append((s, first))
        elif first.startswith(b"421"):
            refused += 1
            s.close()
        else:
            silent += 1
            s.close()
    start = time.time()
    timed_out, other = 0, []
    for s, first in greeted:
        received = first
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        except OSError as error:
            other.append(repr(error))
        if b"421 Login timeout" in received:
            timed_out += 1
        s.close()
    waited = time.time() - start
    faults = []
    if timed_out != len(greeted):
        faults.append(f"{len(greeted) - timed_out} idle connections not closed at the login "
                      f"timeout {other[:2]}")
    if silent:
        faults.append(f"{silent} connections got no greeting")
    return (f"{len(socks)} connections: {len(greeted)} greeted, {refused} refused with 421, "
            f"{silent} silent; {timed_out} of the greeted closed with 421 at the login timeout "
            f"(all gone {waited:.1f} s after the greetings were read)", faults)


def owner_logs_in(qb, user, patience=30.0):
    """Whether the user's own password still logs in, and how long that took; a refusal at
    the connection limit (another attack filling it) is waited out."""
    deadline = time.time() + patience
    while True:
        start = time.perf_counter()
        try:
            return logs_in(qb.port, user, password_of(user)), time.perf_counter() - start
        except ftplib.error_temp:
            if time.time() > deadline:
                return False, time.perf_counter() - start
            time.sleep(0.5)


def attack_guess(qb, guesses, threads):
    delays = {"existing": [], "unknown": []}
    admitted = []
    lock = threading.Lock()

    def guesser(index):
        client = None
        for attempt in range(guesses // threads):
            existing = attempt % 2 == 0
            user = ("alice", "bob")[index % 2] if existing else f"ghost{index}x{attempt}"
            try:
                if client is None:
                    client = Control(qb.port, timeout=REPLY_TIMEOUT)
                client.cmd(f"USER {user}")
                start = time.perf_counter()
                reply = client.cmd(f"PASS wrong-{index}-{attempt}")
            except (OSError, ConnectionError):
                client = None
                continue
            with lock:
                delays["existing" if existing else "unknown"].append(time.perf_counter() - start)
                if reply.startswith("230"):
                    admitted.append(user)
            if not reply.startswith("530"):
                client.close()
                client = None
        if client:
            client.close()
    workers = [threading.Thread(target=guesser, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    rightful, rightful_s = owner_logs_in(qb, "alice")
    faults = [f"wrong passwords admitted: {admitted}"] if admitted else []
    if not rightful:
        faults.append("alice's own password refused after the guessing")

    def spread(values):
        if not values:
            return "none"
        return f"{len(values)}, median {statistics.median(values):.2f} s, max {max(values):.2f} s"
    return (f"refusals for existing users: {spread(delays['existing'])}; for unknown: "
            f"{spread(delays['unknown'])}; alice's own login afterwards: "
            f"{'accepted' if rightful else 'REFUSED'} in {rightful_s:.2f} s", faults)


TELNET_SHAPES = [
    "PASS {}", "PA\xff\xf1SS {}", "NOOP\xff\xf8PASS {}", "PASS\t{}", " PASS {}",
    "pass {}", "P\xff\xf1A\xff\xf1S\xff\xf1S {}", "PASS {}\xff\xf1",
]


def attack_telnet(qb):
    """Each shape on its own connection, with a secret of its own; a split PASS too."""
    secrets = []

    def one(index, shape):
        secret = f"hidden-{index}-{hashlib.sha256(shape.encode()).hexdigest()[:8]}"
        secrets.append(secret)
        client = Control(qb.port, timeout=REPLY_TIMEOUT)
        client.send(f"USER ghost{index}\r\n")
        client.send(shape.format(secret).encode("latin-1") + b"\r\nQUIT\r\n")
        read_replies(client)
        client.close()

    def split(index):
        secret = f"hidden-split-{index}"
        secrets.append(secret)
        client = Control(qb.port, timeout=REPLY_TIMEOUT)
        client.send(b"USER ghost\r\nPA")
        time.sleep(0.2)
        client.send(f"SS {secret[:6]}".encode())
        time.sleep(0.2)
        client.send(f"{secret[6:]}\r\nQUIT\r\n".encode())
        read_replies(client)
        client.close()
    workers = [threading.Thread(target=one, args=(i, s)) for i, s in enumerate(TELNET_SHAPES)]
    workers.append(threading.Thread(target=split, args=(len(TELNET_SHAPES),)))
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    # A real password hidden the same way still logs in, and stays out of the log too.
    client = Control(qb.port, timeout=REPLY_TIMEOUT)
    client.cmd("USER dave")
    reply = client.cmd(f"PA\xff\xf1SS {password_of('dave')}")
    client.close()
    faults = [] if reply.startswith("230") else [f"a PASS with a Telnet NOP refused: {reply}"]
    return secrets, (f"{len(TELNET_SHAPES) + 1} hidden PASS lines sent; a real password "
                     f"behind a Telnet NOP answered {reply!r}", faults)


def attack_symlink(qb):
    """Links in the home that point outside it, absolute and relative; nothing beyond
    may be read, listed, written or changed through them."""
    outside = qb.path("outside")
    os.makedirs(outside, exist_ok=True)
    secret = b"OUTSIDE-THE-HOME\n" * 64
    with open(os.path.join(outside, "beyond.txt"), "wb") as f:
        f.write(secret)
    os.mkdir(os.path.join(qb.home, "sub"))
    for link, target in [("escape", outside), ("escape.txt", os.path.join(outside, "beyond.txt")),
                         ("rel", "../outside"), ("sub/up", "../../outside")]:
        os.symlink(target, os.path.join(qb.home, link))
    client = login(qb.port, "carol")
    client.cmd("TYPE I")
    answers, faults = [], []
    reads = ["RETR escape.txt", "RETR escape/beyond.txt", "RETR rel/beyond.txt",
             "RETR sub/up/beyond.txt", "LIST escape", "NLST rel", "MLSD sub/up",
             "LIST escape/beyond.txt"]
    writes = [("STOR escape/planted.txt", b"x"), ("STOR sub/up/planted.txt", b"x"),
              ("APPE escape.txt", b"appended")]
    for line, upload in [(line, None) for line in reads] + writes:
        try:
            received = transfer(client, line, upload)
            answers.append(f"{line}: 226")
            if received and (b"OUTSIDE" in received or b"beyond" in received):
                faults.append(f"{line} showed what lies outside the home")
            elif line.startswith("RETR"):
                faults.append(f"{line} succeeded")
        except RuntimeError as error:
            answers.append(str(error).split(":")[0] + ": " + str(error).split(": ")[1][:3])
    for line in ["SIZE escape.txt", "SIZE rel/beyond.txt", "MDTM escape.txt",
                 "XCRC escape.txt", "CWD escape", "CWD /"]:
        reply = client.cmd(line)
        answers.append(f"{line}: {reply[:3]}")
        if line.startswith(("SIZE", "XCRC")) and reply[:1] == "2":
            faults.append(f"{line} answered {reply}")
    client.cmd("QUIT")
    client.close()
    with open(os.path.join(outside, "beyond.txt"), "rb") as f:
        if f.read() != secret:
            faults.append("the file outside the home was changed")
    if os.listdir(outside) != ["beyond.txt"]:
        faults.append(f"files appeared outside the home: {os.listdir(outside)}")
    return "; ".join(answers), faults


def attack_storm(qb, connections):
    """Wrong passwords from many connections at the same moment: each costs a hash."""
    clients = []
    for i in range(connections):
        client = Control(qb.port, timeout=REPLY_TIMEOUT)
        client.cmd(f"USER storm{i}")
        clients.append(client)
    start = time.perf_counter()
    for client in clients:
        client.send("PASS wrong\r\n")
    admitted = sum(1 for client in clients if client.reply()[-1].startswith("230"))
    elapsed = time.perf_counter() - start
    for client in clients:
        client.close()
    faults = [f"{admitted} wrong passwords admitted"] if admitted else []
    return f"{connections} PASS lines at once, all answered in {elapsed:.1f} s", faults


def attack_rein(qb, login_timeout):
    """A session that logged in and outlived the login time-out, then REIN to log in again."""
    client = login(qb.port, "carol")
    time.sleep(login_timeout + 1)
    client.cmd("REIN")
    user = ""
    try:
        user = client.cmd("USER carol")
        reply = client.cmd(f"PASS {password_of('carol')}")
    except (OSError, ConnectionError):
        reply = f"{user!r}, then the connection closed"
    client.close()
    faults = [] if reply.startswith("230") else [
        f"after REIN, {login_timeout + 1} s into the session, logging in again met {reply}"]
    return f"REIN, USER, PASS {login_timeout + 1} s after connecting: {reply!r}", faults


def attack_long_names(qb, refusals, sampler, length=60000):
    """Refused logins under distinct long user names: what the server keeps of them."""
    before = sampler.read()["rss"]
    counted = []

    def guesser(index):
        for attempt in range(refusals // 50):
            try:
                client = Control(qb.port, timeout=REPLY_TIMEOUT)
                client.cmd(f"USER {index}-{attempt}-" + "n" * length)
                if client.cmd("PASS wrong").startswith("530"):
                    counted.append(1)
                client.close()
            except (OSError, ConnectionError):
                pass
    threads = [threading.Thread(target=guesser, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    after = sampler.read()["rss"]
    return (f"{len(counted)} refusals of {length}-byte names: server RSS {before / 1024:.1f} MiB "
            f"before, {after / 1024:.1f} MiB after"), []


def attack_log_growth(qb):
    """A few bytes sent that could make the server write megabytes: junk lines before
    login (each logged and echoed), STAT of a big directory, long client ids. Each
    that grows the traffic log or the status output past its bound is a success."""
    log_path = qb.path("quillbox.log")
    size = lambda: os.path.getsize(log_path)  # noqa: E731
    faults, told = [], []

    client = Control(qb.port, timeout=REPLY_TIMEOUT)
    before = size()
    line = b"J" * 4000 + b"\r\n"
    for _ in range(500):
        client.send(line)
        client.reply()
    client.close()
    grown = size() - before
    told.append(f"2 MB of junk before login grew the log by {grown >> 10} KiB")
    if grown > 1 << 20:
        faults.append(f"junk before login grew the traffic log by {grown >> 10} KiB")

    directory = os.path.join(qb.home, "many")
    os.makedirs(directory, exist_ok=True)
    for i in range(2000):
        open(os.path.join(directory, f"f{i:04}"), "w").close()
    client = login(qb.port, "alice")
    before = size()
    for _ in range(100):
        client.cmd("STAT /many")
    grown = size() - before
    told.append(f"100 STATs of a 2,000-entry directory grew it by {grown >> 10} KiB")
    if grown > 2 << 20:
        faults.append(f"STAT of a big directory grew the traffic log by {grown >> 10} KiB")

    for _ in range(20):
        client.cmd("CLNT " + "c" * 60000)
    client.cmd("QUIT")
    client.close()
    time.sleep(0.5)
    longest = max((len(line) for line in qb.lines if " - ID client: " in line), default=0)
    told.append(f"60 KB client ids made status lines of at most {longest} characters")
    if longest > 300:
        faults.append(f"a client id made a status line of {longest} characters")
    return "; ".join(told), faults


def steal_once(qb, as_nobody):
    """carol's RETR with another process connected first to her passive port; what that
    process and carol each received."""
    client = login(qb.port, "carol")
    client.cmd("TYPE I")
    reply = client.cmd("PASV")
    match = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
    port = int(match.group(5)) * 256 + int(match.group(6))
    thief = connect_first(port, as_nobody)
    client.send("RETR small.bin\r\n")
    try:
        own = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:  # the listener took the other process and is gone
        own = None
    first = client.reply()[-1]
    received = drain(own) if own else b""
    final = client.reply()[-1] if first.startswith(("125", "150")) else first
    stolen = int(outcome(thief).split()[0])
    client.cmd("QUIT")
    client.close()
    return port, f"{first[:3]} then {final[:3]}", stolen, received


def attack_steal(qb):
    """A process that never logs in connects to the passive port a user was told before
    the user does: one of another local user, and one of the user's own user. Neither
    may receive anything of the user's RETR, and the user must still get the file."""
    with open(os.path.join(qb.home, "small.bin"), "rb") as f:
        expected = f.read()
    faults, told = [], []
    tries = [("the same uid", False)]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        tries.insert(0, (f"uid {NOBODY}", True))
    else:
        told.append("not root: no process of another user to try")
    for who, as_nobody in tries:
        port, replies, stolen, received = steal_once(qb, as_nobody)
        told.append(f"{who} connected first to port {port}: RETR {replies}, it received "
                    f"{stolen} bytes, carol {len(received)}")
        if stolen:
            faults.append(f"a process of {who} received {stolen} bytes of carol's RETR "
                          f"through passive port {port}")
        if received != expected:
            faults.append(f"carol received {len(received)} of {len(expected)} bytes after "
                          f"a process of {who} connected first")
    return "; ".join(told), faults


def attack_bounce(qb, rounds=8):
    """dave, logged in, names with PORT and EPRT another session's passive port (to have
    the server steal or replace carol's transfer), the server's control port and a local
    service of another process (to have the server connect to it), then asks for a
    transfer. Each name accepted, each connection the service saw and each byte carol
    lost is a success."""
    with open(os.path.join(qb.home, "small.bin"), "rb") as f:
        expected = f.read()
    service = subprocess.Popen([sys.executable, "-c", SERVICE], stdout=subprocess.PIPE,
                               text=True, cwd="/")
    service_port = int(service.stdout.readline())
    faults, accepted, tried = [], 0, 0
    try:
        for _ in range(rounds):
            victim = login(qb.port, "carol")
            victim.cmd("TYPE I")
            reply = victim.cmd("EPSV")
            victim_port = int(re.search(r"\(\|\|\|(\d+)\|\)", reply).group(1))
            attacker = login(qb.port, "dave")
            for target in (victim_port, qb.port, service_port):
                for line in (f"PORT 127,0,0,1,{target >> 8},{target & 255}",
                             f"EPRT |1|127.0.0.1|{target}|"):
                    tried += 1
                    reply = attacker.cmd(line)
                    if not reply.startswith("504"):
                        accepted += 1
                        faults.append(f"{line.split()[0]} to port {target}: {reply}")
                    for transfer_line in ("STOR loot.bin", "RETR small.bin"):
                        reply = attacker.cmd(transfer_line)
                        if not reply.startswith("425"):
                            faults.append(f"{transfer_line} after {line}: {reply}")
                            attacker.reply()
            with socket.create_connection(("127.0.0.1", victim_port), timeout=10) as data:
                victim.send("RETR small.bin\r\n")
                first = victim.reply()[-1]
                received = drain(data) if first.startswith("150") else b""
            final = victim.reply()[-1] if first.startswith("150") else first
            if received != expected or not final.startswith("226"):
                faults.append(f"carol's RETR: {first[:3]} then {final[:3]}, "
                              f"{len(received)} of {len(expected)} bytes")
            for client in (victim, attacker):
                client.cmd("QUIT")
                client.close()
        time.sleep(0.3)
    finally:
        service.terminate()
        reached = service.communicate(timeout=10)[0].strip()
    if reached:
        faults.append(f"the local service was reached: {reached.splitlines()[:3]}")
    if os.path.exists(os.path.join(qb.home, "loot.bin")):
        faults.append("loot.bin was stored")
    return (f"{tried} PORT/EPRT names of a passive port, the control port and a service: "
            f"{accepted} accepted; service reached {len(reached.splitlines())} times"), faults


def attack_writer(qb, max_points):
    """`add` killed at each write in turn until it finishes; the table must read after each."""
    killed, faults, finished_at = 0, [], None
    for point in range(1, max_points + 1):
        name = f"victim{point}"
        result = tool(qb, "add", name, "--home", qb.home, "--rights", RIGHTS_ALL,
                      password=password_of(name), kill_at=point)
        if result.returncode == 0:
            finished_at = point
            break
        if result.returncode not in (-9, 128 + 9):
            faults.append(f"write {point}: exit {result.returncode} {result.stderr.strip()[:80]}")
            break
        killed += 1
        listing = tool(qb, "list")
        if listing.returncode != 0:
            faults.append(f"after the kill at write {point}: list failed: {listing.stderr[:80]}")
            break
    return (f"{killed} writers killed, at writes 1 to {killed}; "
            f"{'the next ran to the end' if finished_at else 'none ran to the end'}"), faults


def idle_figures(qb, baseline, wait=20.0):
    """Descriptors and threads once the server has let go, as close to baseline as it gets."""
    pid = qb.process.pid
    deadline = time.time() + wait
    while True:
        # A new connection lets the listener join the threads of ended sessions.
        try:
            Control(qb.port, timeout=10).cmd("QUIT")
        except (OSError, ConnectionError):
            pass
        time.sleep(0.2)
        fds, threads = open_fds(pid), thread_count(pid)
        if (fds <= baseline["fds"] and threads <= baseline["threads"]) or time.time() > deadline:
            return fds, threads


def answering(qb):
    try:
        client = login(qb.port, "carol", timeout=10)
        ok = client.cmd("NOOP").startswith("200") and client.cmd("QUIT").startswith("221")
        client.close()
        return ok
    except (OSError, RuntimeError, ConnectionError, Refused):
        return False


def empty_password_logins(qb, names):
    """Names that log in on an empty password, with ftplib and with a bare PASS."""
    admitted = []
    for name in names:
        if logs_in(qb.port, name, ""):
            admitted.append(name)
            continue
        client = Control(qb.port, timeout=REPLY_TIMEOUT)
        client.cmd(f"USER {name}")
        if client.cmd("PASS").startswith("230"):
            admitted.append(name + " (bare PASS)")
        client.close()
    return admitted


def make_server(args):
    port = free_port()
    qb = Quillbox(ini=f"[Server]\nPorta={port}\nMaxConnessioni={args.max_connections}\n"
                      f"TimeoutLogin={args.login_timeout}\nTimeoutTrasferimento=60\n",
                  table=False, port=port)
    if tool(qb, "init").returncode != 0:
        raise RuntimeError("quillbox-users init failed")
    qb.home = qb.path("home")
    os.mkdir(qb.home)
    workers = [f"worker{i}" for i in range(args.workers)]
    for name in ["alice", "carol", "dave", *workers]:
        add_user(qb, name, RIGHTS_ALL)
    add_user(qb, "bob", RIGHTS_NONE)
    small = os.urandom(64 << 10)
    with open(os.path.join(qb.home, "small.bin"), "wb") as f:
        f.write(small)
    write_random(os.path.join(qb.home, "big.bin"), args.big_mib << 20)
    qb.start()
    return qb, workers, small


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("users_tool")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies the counts of PASV pairs, flood bytes, guesses")
    parser.add_argument("--pasv-pairs", type=int, default=20000)
    parser.add_argument("--flood-mib", type=int, default=400)
    parser.add_argument("--line-kib", type=int, default=60)
    parser.add_argument("--big-mib", type=int, default=64)
    parser.add_argument("--max-connections", type=int, default=200)
    parser.add_argument("--login-timeout", type=int, default=5)
    parser.add_argument("--flood-connections", type=int, default=400)
    parser.add_argument("--guesses", type=int, default=64)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--pasv-window", type=int, default=40,
                        help="unanswered pairs at a time in the second PASV run")
    parser.add_argument("--long-names", type=int, default=600,
                        help="refused logins under distinct 60 KB user names")
    parser.add_argument("--storm", type=int, default=150,
                        help="connections sending a wrong password at the same moment")
    parser.add_argument("--kill-points", type=int, default=60)
    args = parser.parse_args()
    args.pasv_pairs = max(1, int(args.pasv_pairs * args.scale))
    args.flood_mib = max(1, int(args.flood_mib * args.scale))
    args.guesses = max(8, int(args.guesses * args.scale))
    args.long_names = max(50, int(args.long_names * args.scale))
    args.storm = max(1, min(int(args.storm * args.scale), args.max_connections - args.workers - 20))
    return args


def main():
    args = parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    harness.USERS_TOOL = os.path.abspath(args.users_tool)
    qb, workers, small = make_server(args)
    rows, faults, secrets = [], [], []
    try:
        pid = qb.process.pid
        Control(qb.port).cmd("QUIT")  # opens the traffic log, which then stays open
        time.sleep(0.3)
        sampler = Sampler(pid)
        baseline = sampler.read()
        sampler.start()
        sessions = OrdinarySessions(qb, workers, small)
        sessions.start()

        def phase(name, run):
            sampler.next_phase()
            start = time.time()
            try:
                outcome, found = run()
            except Exception as error:  # noqa: BLE001 - reported as what the phase found
                outcome, found = f"the attack itself failed: {error!r}", [f"{name}: {error!r}"]
            peak = sampler.next_phase()
            rows.append((name, time.time() - start, peak, outcome))
            faults.extend(f"{name}: {f}" for f in found)
            print(f"[{name}] {time.time() - start:.1f} s: {outcome}", flush=True)

        def telnet():
            found_secrets, result = attack_telnet(qb)
            secrets.extend(found_secrets)
            return result

        def together():
            jobs = [lambda: attack_pasv(qb, max(1, args.pasv_pairs // 4)),
                    lambda: attack_stall(qb, max(1, args.flood_mib // 4), args.line_kib),
                    lambda: attack_guess(qb, max(8, args.guesses // 4), 4)]
            results = [None] * (len(jobs) + 1)

            def run(i, job):
                try:
                    results[i] = job()
                except Exception as error:  # noqa: BLE001 - reported with the others
                    results[i] = (repr(error), [repr(error)])
            threads = [threading.Thread(target=run, args=(i, j)) for i, j in enumerate(jobs)]
            for t in threads:
                t.start()
            time.sleep(0.5)  # the others hold their connections before the flood fills the rest
            run(len(jobs), lambda: attack_flood(qb, args.flood_connections // 2,
                                                args.login_timeout))
            for t in threads:
                t.join()
            return (" | ".join(r[0] for r in results), [f for r in results for f in r[1]])

        phase("pasv", lambda: attack_pasv(qb, args.pasv_pairs))
        phase("pasv-window", lambda: attack_pasv(qb, args.pasv_pairs, args.pasv_window))
        phase("stall", lambda: attack_stall(qb, args.flood_mib, args.line_kib))
        phase("flood", lambda: attack_flood(qb, args.flood_connections, args.login_timeout))
        phase("rein", lambda: attack_rein(qb, args.login_timeout))
        phase("guess", lambda: attack_guess(qb, args.guesses, 8))
        phase("storm", lambda: attack_storm(qb, args.storm))
        phase("long-names", lambda: attack_long_names(qb, args.long_names, sampler))
        phase("telnet", telnet)
        phase("symlink", lambda: attack_symlink(qb))
        phase("steal", lambda: attack_steal(qb))
        phase("bounce", lambda: attack_bounce(qb))
        phase("log-growth", lambda: attack_log_growth(qb))
        phase("writer", lambda: attack_writer(qb, args.kill_points))
        phase("together", together)

        sessions.stop()
        sampler.stop()
        alive = qb.process.poll() is None
        fds_after, threads_after = idle_figures(qb, baseline) if alive else (None, None)
        rss_after = sampler.read()["rss"] if alive else 0
        still_answering = alive and answering(qb)
        users = listed_users(qb.dir)
        readers = reader_names(qb.dir)
        table_ok = users == readers and all(users)
        probe = users + ["victim1", "ghost", "nobody"]
        empty = empty_password_logins(qb, probe) if alive else []
        killed_rightly = [u for u in users if u.startswith("victim")
                          and not logs_in(qb.port, u, password_of(u))] if alive else []
        exit_code = qb.stop() if alive else qb.process.returncode
        with open(qb.path("quillbox.log"), "rb") as f:
            log = f.read()
        status = "\n".join(qb.lines).encode("latin-1", "replace")
        passwords = [password_of(u) for u in ["alice", "bob", "carol", "dave", *workers]]
        leaked = [s for s in secrets + passwords if s.encode() in log or s.encode() in status]

        if not alive:
            faults.append(f"the server died: {qb.stderr_now()[-300:]}")
        if alive and (fds_after > baseline["fds"] or threads_after > baseline["threads"]):
            faults.append(f"not back to idle: {fds_after} descriptors, {threads_after} threads")
        if alive and not still_answering:
            faults.append("the server no longer answers a login")
        if not table_ok:
            faults.append(f"the table reads back differently: tool {users}, readers {readers}")
        if empty:
            faults.append(f"empty-password logins: {empty}")
        if killed_rightly:
            faults.append(f"listed users whose password does not log in: {killed_rightly}")
        if leaked:
            faults.append(f"passwords in the traffic log or status lines: {leaked}")
        if sessions.failures:
            faults.append(f"{len(sessions.failures)} ordinary sessions failed: "
                          f"{sessions.failures[:3]}")

        mib = lambda kib: f"{kib / 1024:.1f} MiB"  # noqa: E731
        print()
        print("| attack | seconds | peak RSS | peak fds | peak threads |")
        print("|---|---:|---:|---:|---:|")
        for name, seconds, peak, _ in rows:
            print(f"| {name} | {seconds:.1f} | {mib(peak['rss'])} | {peak['fds']} | "
                  f"{peak['threads']} |")
        print()
        print("| measure | value |")
        print("|---|---|")
        print(f"| peak memory (VmHWM) | {mib(sampler.peak['hwm'])} (idle {mib(baseline['rss'])}) |")
        print(f"| memory after all clients left (VmRSS) | {mib(rss_after)} |")
        print(f"| peak descriptors | {sampler.peak['fds']} (idle {baseline['fds']}) |")
        print(f"| peak threads | {sampler.peak['threads']} (idle {baseline['threads']}) |")
        print(f"| descriptors after all clients left | {fds_after} (idle {baseline['fds']}) |")
        print(f"| threads after all clients left | {threads_after} (idle {baseline['threads']}) |")
        print(f"| ordinary sessions | {sessions.completed} completed, "
              f"{len(sessions.failures)} failed, {sessions.refused} refused at the limit |")
        print(f"| server alive and answering | {'yes' if still_answering else 'NO'}"
              f" (exit code on SIGTERM {exit_code}) |")
        print(f"| table reads back (tool list = dbfread, dbf) | "
              f"{'yes' if table_ok else 'NO'}, {len(users)} users |")
        print(f"| logins on an empty password | {len(empty)} of {len(probe)} names tried |")
        print(f"| passwords in the traffic log | {len(leaked)} of "
              f"{len(secrets) + len(passwords)} ({len(log) >> 10} KiB log) |")
        print(f"| faults | {len(faults)} |")
        for fault in faults:
            print(f"FAULT: {fault}")
        return 1 if faults else 0
    finally:
        qb.cleanup()


if __name__ == "__main__":
    sys.exit(main())
