"""Who may take a passive data connection on this host: on loopback every local
process has the client's address and can see the new listening port, so only a
connection owned by the same local user as the control connection's client may
carry its transfer. Another user's is closed and the transfer waits on for the
client's own."""

import os
import re
import shutil
import socket
import subprocess
import sys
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
    out, _ = thief.communicate(timeout=30)
    return out.strip()


class DataOwnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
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

    def test_another_connection_of_the_same_user_is_accepted(self):
        # Another process of the client's own user could read the user's files
        # anyway: it is no stranger, and takes the data connection.
        client = login(self.qb.port)
        client.cmd("TYPE I")
        port, _ = epsv(client)
        other = connect_first(port, as_nobody=False)
        client.send("RETR small.bin\r\n")
        self.assertTrue(client.line().startswith("150"))
        self.assertEqual("226 Closing data connection.", client.line())
        self.assertEqual(f"{len(self.content)} closed", outcome(other))
        client.cmd("QUIT")


if __name__ == "__main__":
    harness.main()
