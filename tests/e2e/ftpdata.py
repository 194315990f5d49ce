"""Shared helpers of the transfer tests: a server with real users and homes,
raw data connections, and checks that nothing is left behind."""

import hashlib
import os
import re
import socket
import subprocess
import threading
import time

import harness
from harness import Control, Quillbox, open_fds, thread_count

PASSWORD = "secret"


def add_user(qb, name, home, rights):
    subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "add", name, "--home", home,
                    "--rights", rights], input=PASSWORD + "\n", text=True, check=True,
                   capture_output=True)


def start_server():
    """A running server whose table holds alice (all rights) and bob (none),
    both at home in qb.home."""
    qb = Quillbox(table=False)
    subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "init"], check=True,
                   capture_output=True)
    qb.home = qb.path("home")
    os.mkdir(qb.home)
    add_user(qb, "alice", qb.home, "all")
    add_user(qb, "bob", qb.home, "none")
    qb.start()
    return qb


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random(path, size, seed=0):
    """A file of `size` pseudo-random bytes (incompressible enough to matter)."""
    digest = hashlib.sha256(str(seed).encode()).digest()
    block = b"".join(hashlib.sha256(digest + bytes([i])).digest() for i in range(256)) * 16
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left])
            left -= len(block)
    return path


def login(port, user="alice"):
    client = Control(port)
    client.cmd(f"USER {user}")
    reply = client.cmd(f"PASS {PASSWORD}")
    assert reply.startswith("230"), reply
    return client


def pasv(client, source_ip=None):
    """EPSV on the control connection; returns a connected data socket factory."""
    reply = client.cmd("EPSV")
    port = int(re.search(r"\(\|\|\|(\d+)\|\)", reply).group(1))

    def connect():
        s = socket.socket()
        s.settimeout(10)
        if source_ip:
            s.bind((source_ip, 0))
        s.connect(("127.0.0.1", port))
        return s
    return connect


def drain(sock):
    data = bytearray()
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    sock.close()
    return bytes(data)


class Baseline:
    """Descriptors and threads of the server process, to compare after a test."""

    def __init__(self, qb):
        self.qb = qb
        # Opens the traffic log once, so it does not count as a leak later.
        Control(qb.port).cmd("QUIT")
        time.sleep(0.2)
        pid = qb.process.pid
        self.fds = open_fds(pid)
        self.threads = thread_count(pid)

    def check(self, test):
        pid = self.qb.process.pid
        # A new connection lets the listener join the threads that ended.
        Control(self.qb.port).cmd("QUIT")
        deadline = time.time() + 15
        while time.time() < deadline and (open_fds(pid) > self.fds or
                                          thread_count(pid) > self.threads):
            time.sleep(0.05)
            if time.time() > deadline - 10:
                Control(self.qb.port).cmd("QUIT")
        test.assertLessEqual(open_fds(pid), self.fds, os.listdir(f"/proc/{pid}/fd"))
        test.assertLessEqual(thread_count(pid), self.threads)
        test.assertIsNone(self.qb.process.poll(), "the server died")


def in_thread(function, *args):
    """Runs function(*args) in a thread; join() returns its result."""
    box = {}

    def run():
        try:
            box["result"] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            box["error"] = error
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join(timeout=60):
        thread.join(timeout)
        if thread.is_alive():
            raise AssertionError("thread did not finish")
        if "error" in box:
            raise box["error"]
        return box.get("result")
    return join
