"""Starts the real quillbox binary on a fresh data directory and a free port."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("QB_BINARY", "")
USERS_TOOL = os.environ.get("QB_USERS", "")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "dbase")
STATUS_LINE = re.compile(r"^\d{1,2}-\d{1,2}-\d{2}( \d{2}:\d{2}:\d{2})? - (.*)$")


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A free port below the system's ephemeral range: one that the system
    picked would soon be handed out again as the local end of some client's
    connection (the client tests make thousands) and the server could not bind it."""
    low, _ = _ephemeral_ports()
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def own_network_command(port_range, argv):
    """argv run in a network namespace of its own, with the loopback up and the
    given local port range (\"low high\"), so its ports closing down (TIME_WAIT)
    neither fill the machine's range nor meet the ports other tests use. None
    where the machine allows no namespace (not root, or unshare refused)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return None
    script = ("ip link set lo up && echo \"$0\" > /proc/sys/net/ipv4/ip_local_port_range"
              " && exec \"$@\"")
    return ["unshare", "-n", "sh", "-c", script, port_range, *argv]


def tree(root):
    """Every path under root, relative to it, sorted: what a test left on the disk."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Quillbox:
    """One running server. Use as a context manager, or call start()/stop()."""

    def __init__(self, ini=None, table=True, port=None):
        self.dir = tempfile.mkdtemp(prefix="qb_e2e_")
        self.port = port or free_port()
        if ini is None:
            ini = f"[Server]\nPorta={self.port}\n"
        if ini is not False:
            with open(os.path.join(self.dir, "quillbox.ini"), "w") as f:
                f.write(ini)
        if table:
            shutil.copy(os.path.join(FIXTURES, "quillboxuser.dbf"), self.dir)
        self.process = None
        self.lines = []
        self._cv = threading.Condition()

    def start(self, expect_running=True):
        self.lines = []
        self.process = subprocess.Popen(
            [BINARY, "--headless", "--dir", self.dir], cwd=self.dir,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Thread(target=self._read_stdout, daemon=True).start()
        if expect_running:
            self.wait_for_status("Server attivo sulla porta", 1)
        return self

    def _read_stdout(self):
        for raw in self.process.stdout:
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()

    def messages(self):
        """The status messages (after " - ") seen so far."""
        with self._cv:
            return self._messages()

    def _messages(self):
        return [m.group(2) for m in map(STATUS_LINE.match, self.lines) if m]

    def wait_for_status(self, prefix, count, timeout=10):
        deadline = time.time() + timeout
        with self._cv:
            while sum(1 for m in self._messages() if m.startswith(prefix)) < count:
                if time.time() > deadline or self.process.poll() is not None:
                    raise AssertionError(f"no status line {prefix!r}: {self.lines}, "
                                         f"stderr: {self.stderr_now()}")
                self._cv.wait(0.2)

    def stderr_now(self):
        if self.process.poll() is None:
            return "(running)"
        return self.process.stderr.read().decode("utf-8", "replace")

    def signal(self, signo):
        self.process.send_signal(signo)

    def stop(self, timeout=20):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        return code

    def wait_exit(self, timeout=20):
        code = self.process.wait(timeout=timeout)
        stderr = self.process.stderr.read().decode("utf-8", "replace")
        time.sleep(0.05)
        return code, stderr

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


class Control:
    """A raw control connection with time-outs on every read."""

    def __init__(self, port, greet=True, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        if greet:
            self.greeting = self.line()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        lines = [self.line()]
        while not (len(lines[-1]) >= 4 and lines[-1][:3].isdigit() and lines[-1][3] == " "):
            lines.append(self.line())
        return lines

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()[-1]

    def closed(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


def main():
    global BINARY, USERS_TOOL
    while len(sys.argv) > 1 and sys.argv[1].startswith(("--binary=", "--users=")):
        option, value = sys.argv.pop(1).split("=", 1)
        if option == "--binary":
            BINARY = value
        else:
            USERS_TOOL = value
    unittest.main(verbosity=2)
