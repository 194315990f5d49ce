"""Who a data connection may join, in both directions: on loopback every local
process has the client's address and can see a new listening port, so only the
process that holds the control connection may be the data connection's other
end. A stranger's connection to a passive port is closed (another user's,
another process of the same user's, or one whose process has closed it) and
the transfer waits on for the client's own; PORT and EPRT may name only a port
the client itself listens on, never the server's own ports or another local
service."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

import harness
import ftpdata
from ftpdata import drain, login

NOBODY = 65534

# Connects to the port first, optionally writes a payload (and closes at once),
# else reads until the server ends the connection; prints what it received.
THIEF = r"""
import socket, sys
port, payload, then = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(payload)
if then == "close":
    s.close()
    print("connected", flush=True)
    sys.exit()
print("connected", flush=True)
got, end = 0, "closed"
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += len(chunk)
except ConnectionResetError:
    pass
except socket.timeout:
    end = "still open"
print(got, end, flush=True)
"""


def connect_first(port, as_nobody, payload=b"", then="read"):
    """A process (another user's when `as_nobody`) that has connected to the port."""
    command = [sys.executable, "-c", THIEF, str(port), payload.decode(), then]
    if as_nobody:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   *command]
    thief = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, cwd="/")
    assert thief.stdout.readline() == "connected\n", "the first process did not connect"
    return thief


def epsv(client):
    """The passive port a client was told, and a way to connect to it."""
    port = int(re.search(r"\(\|\|\|(\d+)\|\)", client.cmd("EPSV")).group(1))
    return port, lambda: socket.create_connection(("127.0.0.1", port), timeout=10)


def outcome(thief):
    # Read through the same buffered stream as connect_first's readline: its
    # read-ahead may already hold the last line, which communicate() would miss.
    thief.wait(timeout=30)
    return thief.stdout.read().strip()


class DataOwnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        ftpdata.add_user(cls.qb, "mallory", cls.qb.home, "all")
        cls.content = bytes(range(256)) * 256
        with open(os.path.join(cls.qb.home, "small.bin"), "wb") as f:
            f.write(cls.content)

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def retrieve(self, client, connect):
        client.send("RETR small.bin\r\n")
        data = connect()
        self.assertTrue(client.line().startswith("150"))
        received = drain(data)
        self.assertEqual("226 Closing data connection.", client.line())
        return received

    def store(self, client, connect, name, payload):
        client.send(f"STOR {name}\r\n")
        data = connect()
        self.assertTrue(client.line().startswith("150"))
        data.sendall(payload)
        data.close()
        self.assertEqual("226 Closing data connection.", client.line())
        with open(os.path.join(self.qb.home, name), "rb") as f:
            return f.read()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to connect as another user")
    def test_another_users_connection_gets_nothing_and_the_transfer_goes_on(self):
        client = login(self.qb.port)
        client.cmd("TYPE I")
        # Connected first, before the transfer command: the server takes it first.
        port, connect = epsv(client)
        thief = connect_first(port, as_nobody=True)
        self.assertEqual(self.content, self.retrieve(client, connect))
        self.assertEqual("0 closed", outcome(thief))

        # Nor can it slip its bytes into an upload, whether it holds its
        # connection or writes and closes before the server looks.
        for then in ("read", "close"):
            with self.subTest(thief_then=then):
                port, connect = epsv(client)
                thief = connect_first(port, True, b"forged", then)
                genuine = b"genuine" * 1000
                self.assertEqual(genuine, self.store(client, connect, f"up-{then}.bin", genuine))
                self.assertIn(outcome(thief), ("0 closed", ""))
        client.cmd("QUIT")

    def test_another_process_of_the_same_user_is_a_stranger_too(self):
        client = login(self.qb.port)
        client.cmd("TYPE I")
        port, connect = epsv(client)
        other = connect_first(port, as_nobody=False)
        self.assertEqual(self.content, self.retrieve(client, connect))
        self.assertEqual("0 closed", outcome(other))
        client.cmd("QUIT")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to connect as another user")
    def test_a_stranger_that_wrote_and_left_is_never_stored_however_late_the_client(self):
        client = login(self.qb.port)
        client.cmd("TYPE I")
        port, connect = epsv(client)
        thief = connect_first(port, True, b"forged", "close")
        outcome(thief)
        client.send("STOR late.bin\r\n")
        time.sleep(1.5)
        data = connect()
        self.assertTrue(client.line().startswith("150"))
        data.sendall(b"genuine")
        data.close()
        self.assertEqual("226 Closing data connection.", client.line())
        with open(os.path.join(self.qb.home, "late.bin"), "rb") as f:
            self.assertEqual(b"genuine", f.read())
        client.cmd("QUIT")

    def test_a_burst_of_strangers_leaves_room_for_the_client(self):
        client = login(self.qb.port)
        client.cmd("TYPE I")
        port, connect = epsv(client)
        strangers = [connect_first(port, as_nobody=False, then="read") for _ in range(3)]
        # Many more from one process, made at once without waiting for the server.
        burst = subprocess.Popen([sys.executable, "-c", BURST, str(port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, cwd="/")
        self.assertEqual("connected\n", burst.stdout.readline())
        own = connect()
        self.assertEqual(self.content, self.retrieve(client, lambda: own))
        for thief in strangers:
            self.assertEqual("0 closed", outcome(thief))
        burst.communicate(timeout=10)
        client.cmd("QUIT")

    def test_port_may_name_only_a_listener_of_the_clients_own_process(self):
        victim = login(self.qb.port)
        victim.cmd("TYPE I")
        victim_port, victim_connect = epsv(victim)
        attacker = login(self.qb.port, "mallory")
        service = subprocess.Popen([sys.executable, "-c", SERVICE], stdout=subprocess.PIPE,
                                   text=True, cwd="/")
        service_port = int(service.stdout.readline())
        try:
            own = socket.create_server(("127.0.0.1", 0))
            cases = [("the server's control port", self.qb.port),
                     ("another session's passive port", victim_port),
                     ("another process's service", service_port),
                     ("a port nobody listens on", free_port())]
            for name, target in cases:
                for command in (f"PORT 127,0,0,1,{target >> 8},{target & 255}",
                                f"EPRT |1|127.0.0.1|{target}|"):
                    with self.subTest(name, command=command.split()[0]):
                        self.assertEqual(
                            "504 Data port must be a port the client of this connection "
                            "listens on.", attacker.cmd(command))
                        # Refused, the port is no data port: a transfer does not reach it.
                        self.assertTrue(attacker.cmd("STOR loot.bin").startswith("425"))
            self.assertFalse(os.path.exists(os.path.join(self.qb.home, "loot.bin")))
            time.sleep(0.3)
            service.terminate()
            self.assertEqual("", service.communicate(timeout=10)[0].strip(),
                             "the service was reached")

            # The victim's transfer is untouched, and the attacker's own listener works.
            self.assertEqual(self.content, self.retrieve(victim, victim_connect))
            own_port = own.getsockname()[1]
            self.assertTrue(attacker.cmd(
                f"PORT 127,0,0,1,{own_port >> 8},{own_port & 255}").startswith("200"))
            attacker.send("RETR small.bin\r\n")
            data, _ = own.accept()
            self.assertTrue(attacker.line().startswith("150"))
            self.assertEqual(self.content, drain(data))
            self.assertEqual("226 Closing data connection.", attacker.line())
            own.close()
        finally:
            service.kill()
            service.wait()
        victim.cmd("QUIT")
        attacker.cmd("QUIT")


# A local service of another process: prints its port, then what reached it.
SERVICE = r"""
import select, socket, sys
s = socket.create_server(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
try:
    while True:
        if select.select([s], [], [], 0.1)[0]:
            c, peer = s.accept()
            print("reached from", peer, flush=True)
except BaseException:
    pass
"""


# Connects 100 times at once, then holds the connections until its input ends.
BURST = r"""
import socket, sys
held = []
for _ in range(100):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
print("connected", flush=True)
sys.stdin.read()
"""


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


if __name__ == "__main__":
    harness.main()
