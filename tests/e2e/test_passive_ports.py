"""Passive ports when the system's port range is used up: every download leaves
its passive port closing down (TIME_WAIT) for a minute, and a busy minute of
small transfers can hold every port of the range. Run in a network namespace of
its own with a range of four ports, so the rest of the machine is untouched."""

import os
import socket
import subprocess
import sys
import unittest

import harness
import ftpdata
from ftpdata import drain, login

DOWNLOADS = 20


def inner():
    """Inside the namespace: many downloads in a row over four ports."""
    qb = ftpdata.start_server()
    try:
        with open(os.path.join(qb.home, "a.bin"), "wb") as f:
            f.write(b"x" * 100)
        client = login(qb.port)
        client.cmd("TYPE I")
        for i in range(DOWNLOADS):
            reply = client.cmd("EPSV")
            assert reply.startswith("229"), f"download {i}: {reply}"
            port = int(reply.split("|||")[1].split("|")[0])
            data = socket.create_connection(("127.0.0.1", port), timeout=10)
            client.send("RETR a.bin\r\n")
            assert client.line().startswith("150")
            assert drain(data) == b"x" * 100
            data.close()
            assert client.line().startswith("226")
        client.cmd("QUIT")
    finally:
        qb.cleanup()


class PassivePortTest(unittest.TestCase):
    def test_downloads_go_on_when_every_port_of_the_range_is_closing_down(self):
        command = harness.own_network_command("40000 40003", [
            sys.executable, os.path.abspath(__file__), "--inner",
            f"--binary={harness.BINARY}", f"--users={harness.USERS_TOOL}"])
        if command is None:
            self.skipTest("needs root, unshare and ip for a network namespace")
        result = subprocess.run(command, capture_output=True, text=True, timeout=300)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)


if __name__ == "__main__":
    if "--inner" in sys.argv:
        for arg in list(sys.argv[1:]):
            if arg.startswith("--binary="):
                harness.BINARY = arg.split("=", 1)[1]
            elif arg.startswith("--users="):
                harness.USERS_TOOL = arg.split("=", 1)[1]
        inner()
        sys.exit(0)
    harness.main()
