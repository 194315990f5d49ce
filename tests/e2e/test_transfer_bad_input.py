"""Hostile and broken data connections, uploads and directory entries. None may
crash the server, leak a descriptor or disturb another session."""

import ftplib
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import harness
import ftpdata
from ftpdata import PASSWORD, drain, in_thread, login, pasv, write_random


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TransferBadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        cls.baseline = ftpdata.Baseline(cls.qb)
        with open(os.path.join(cls.qb.home, "small.bin"), "wb") as f:
            f.write(b"0123456789" * 25)

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def setUp(self):
        # A session that runs through every test and must never notice them.
        self.bystander = login(self.qb.port)

    def tearDown(self):
        self.assertEqual('257 "/" is working directory.', self.bystander.cmd("PWD"))
        self.bystander.cmd("QUIT")
        self.baseline.check(self)

    def test_port_and_eprt_with_bad_arguments(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        closed_port = free.getsockname()[1]
        free.close()  # nobody listens there any more
        hi, lo = divmod(closed_port, 256)
        reserved = "504 PORT/EPRT Command disabled for reserved port range (1-1024)."
        try:
            socket.socket(socket.AF_INET6).close()
            ipv6, no_ipv6 = True, None
        except OSError:
            ipv6, no_ipv6 = False, "522 Network protocol not supported, use (1)"
        other_ip = ("504 Data port can only be used by the same IP address used by the "
                    "control connection.")
        cases = [
            ("PORT", "500 '' is not a valid integer value"),
            ("PORT 1,2,3", "500 '' is not a valid integer value"),
            ("PORT 127,0,0,1,x,1", "500 'x' is not a valid integer value"),
            ("PORT 127,0,0,1,4,1,5", "500 '1,5' is not a valid integer value"),
            ("PORT 127,0,0,1,99999999999999999999,1",
             "500 '99999999999999999999' is not a valid integer value"),
            ("PORT 127,0,0,1,4294967296,1", "500 '4294967296' is not a valid integer value"),
            ("PORT 127,0,0,1,0,2147483648", "500 '2147483648' is not a valid integer value"),
            ("PORT 127,0,0,1,4,0", reserved),
            ("PORT 127,0,0,1,0,21", reserved),
            ("PORT 127,0,0,1,256,21", reserved),  # 65557 wraps to 21
            ("PORT 10,0,0,1,40,1", other_ip),
            ("PORT 127,0,0,2,40,1", other_ip),
            ("PORT 127,000,0,1,40,1", other_ip),
            ("PORT 127,0,0,1\n,40,1", other_ip),
            ("EPRT", "501 Invalid number of arguments EPRT"),
            ("EPRT |2|::1|2000|", no_ipv6 or "522 Network protocol mismatch, use (1)"),
            ("EPRT |x|127.0.0.1|2000|", "522 Network protocol mismatch, use (1)"),
            ("EPRT x", "522 Network protocol mismatch, use (1)"),
            ("EPRT |1|127.0.0.1|x|", "500 Invalid port number"),
            ("EPRT |1|127.0.0.1|99999999999|", "500 Invalid port number"),
            ("EPRT |1|127.0.0.1|-5|", "500 Invalid port number"),
            ("EPRT |1|127.0.0.1|4294967297|", "500 Invalid port number"),
            ("EPRT |1|127.0.0.1|3000000000|", "500 Invalid port number"),
            ("EPRT |1||2000|", "500 Invalid IP Address"),
            ("EPRT |1|127.0.0.1|1024|", reserved),
            ("EPRT |1|192.168.1.1|2000|", other_ip),
            ("EPRT |1|localhost|2000|", other_ip),
            # Refused passive set-ups make no channel either.
            ("EPSV 2", no_ipv6 or "522 Network protocol mismatch, use (1)"),
            ("EPSV 3", "522 Protocol not supported, use (1)"),
            ("EPSV foo", "522 Network protocol not supported, use " +
             ("(1,2)" if ipv6 else "(1)")),
        ]
        client = login(self.qb.port)
        for line, reply in cases:
            with self.subTest(line):
                client.send(line + "\r\n")
                self.assertEqual(reply, client.reply()[-1])
                # No transfer follows a refused or broken setup.
                self.assertEqual("425 Can't open data connection.", client.cmd("RETR small.bin"))

        # Nobody listens there, so it is no listener of the client's: refused,
        # and the session goes on.
        for line in (f"PORT 127,0,0,1,{hi},{lo}", f"EPRT |1|127.0.0.1|{closed_port}|"):
            with self.subTest(line):
                self.assertEqual("504 Data port must be a port the client of this connection "
                                 "listens on.", client.cmd(line))
                self.assertEqual("425 Can't open data connection.", client.cmd("RETR small.bin"))
                self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        client.cmd("QUIT")

    def test_passive_peer_connects_twice_or_from_another_address(self):
        client = login(self.qb.port)
        # Two connections before the transfer starts: the first gets the data; the
        # listener took it and is gone, so the second is refused or gets nothing.
        connect = pasv(client)
        first = connect()
        try:
            second = connect()
        except ConnectionRefusedError:
            second = None
        client.send("RETR small.bin\r\n")
        self.assertTrue(client.line().startswith("150"))
        self.assertEqual(b"0123456789" * 25, drain(first))
        if second:
            self.assertEqual(b"", drain(second))
        self.assertEqual("226 Closing data connection.", client.line())
        # A third connection after the transfer began is refused.
        connect = pasv(client)
        client.send("RETR small.bin\r\n")
        data = connect()
        self.assertTrue(client.line().startswith("150"))
        with self.assertRaises(OSError):
            connect().recv(1)
        drain(data)
        self.assertEqual("226 Closing data connection.", client.line())

        # A connection reset before the transfer starts: taken while it was
        # still there, the transfer fails; dropped once reset (nothing can tell
        # whose it was), the client's next connection carries the transfer.
        connect = pasv(client)
        early = connect()
        early.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        early.close()
        try:
            data = connect()
        except ConnectionRefusedError:  # the listener took the early one and is gone
            data = None
        client.send("RETR small.bin\r\n")
        self.assertTrue(client.line().startswith("150"))
        if data:
            self.assertEqual(b"0123456789" * 25, drain(data))
            self.assertEqual("226 Closing data connection.", client.line())
        else:
            self.assertEqual("426 Data connection closed abnormally.", client.line())
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))

        # From another address: refused before the transfer starts, the file is not sent.
        data = pasv(client, source_ip="127.0.0.2")()
        client.send("RETR small.bin\r\n")
        self.assertEqual("504 Data port can only be used by the same IP address used by "
                         "the control connection.", client.line())
        self.assertEqual(b"", drain(data))
        self.assertEqual("425 Can't open data connection.", client.cmd("RETR small.bin"))
        # A fresh setup works again.
        connect = pasv(client)
        client.send("RETR small.bin\r\n")
        self.assertEqual(b"0123456789" * 25, drain(connect()))
        self.assertTrue(client.line().startswith("150"))
        self.assertEqual("226 Closing data connection.", client.line())
        client.cmd("QUIT")

    def upload(self, client, line, payload, reset_when=None, rest=None):
        data = pasv(client)()
        if rest is not None:
            self.assertTrue(client.cmd(f"REST {rest}").startswith("350"))
        client.send(line + "\r\n")
        self.assertTrue(client.line().startswith("150"))
        data.sendall(payload)
        if reset_when is not None:
            # Resets once the server has written what was sent.
            deadline = time.time() + 10
            while not reset_when() and time.time() < deadline:
                time.sleep(0.01)
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        return client.line()

    def test_uploads_that_stop_halfway(self):
        client = login(self.qb.port)
        path = os.path.join(self.qb.home, "half.bin")
        # An orderly close is the end of a stream-mode upload.
        self.assertEqual("226 Closing data connection.",
                         self.upload(client, "STOR half.bin", b"h" * 100000))
        self.assertEqual(100000, os.path.getsize(path))
        # A reset fails the upload; what arrived stays, nothing beyond it.
        with open(path, "wb") as f:
            f.write(b"o" * 500000)
        self.assertEqual("426 Data connection closed abnormally.",
                         self.upload(client, "STOR half.bin", b"n" * 2000, rest=1000,
                                     reset_when=lambda: read(path)[1000:3000] == b"n" * 2000))
        self.assertEqual(b"o" * 1000 + b"n" * 2000, read(path))
        client.cmd("QUIT")

    def test_damaged_and_empty_mode_z_uploads(self):
        good = zlib.compress(b"abcdefgh" * 50000, 6)
        damaged = bytearray(good)
        damaged[len(good) // 2] ^= 0xFF
        cases = [
            ("empty", b""),
            ("only a header", good[:2]),
            ("cut short", good[:len(good) // 2]),
            ("damaged", bytes(damaged)),
            ("no header, no deflate", b"\xff" * 1000),
            ("bad checksum", good[:-4] + b"\x00\x00\x00\x00"),
        ]
        client = login(self.qb.port)
        self.assertEqual("200 Mode set to Z.", client.cmd("MODE Z"))
        path = os.path.join(self.qb.home, "z.bin")
        for name, payload in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(b"k" * 1000000)
                self.assertEqual("426 Data connection closed abnormally.",
                                 self.upload(client, "STOR z.bin", payload, rest=100))
                with open(path, "rb") as f:
                    content = f.read()
                # The target ends at the last byte written: the old tail is cut off.
                self.assertEqual(b"k" * 100, content[:100])
                self.assertLess(len(content), 1000000)
                self.assertTrue(set(content[100:]) <= set(b"abcdefgh"), content[100:120])
        self.assertEqual("200 Mode set to S.", client.cmd("MODE S"))
        client.cmd("QUIT")

    def test_disk_filling_up_during_stor(self):
        mount_point = tempfile.mkdtemp(prefix="qb_full_")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            os.rmdir(mount_point)
            self.skipTest(f"cannot mount a small tmpfs: {mounted.stderr.decode().strip()}")
        try:
            with open(os.path.join(mount_point, "keep.txt"), "wb") as f:
                f.write(b"keep" * 1000)
            ftpdata.add_user(self.qb, "carol", mount_point, "all")
            client = login(self.qb.port, "carol")
            connect = pasv(client)
            client.send("STOR big.bin\r\n")
            data = connect()
            self.assertTrue(client.line().startswith("150"))
            try:
                data.sendall(b"z" * (4 * 1024 * 1024))
            except OSError:
                pass  # the server stopped reading
            data.close()
            self.assertEqual(
                "452 Requested action not taken. Insufficient storage space in system.",
                client.line())
            with open(os.path.join(mount_point, "keep.txt"), "rb") as f:
                self.assertEqual(b"keep" * 1000, f.read())
            # The space is there again once the partial file is gone.
            self.assertTrue(client.cmd("DELE big.bin").startswith("250"))
            self.assertEqual("226 Closing data connection.",
                             self.upload(client, "STOR small.bin", b"s" * 1000))
            client.cmd("QUIT")
        finally:
            subprocess.run(["umount", "-l", mount_point], capture_output=True)
            os.rmdir(mount_point)

    def test_listings_of_odd_and_unreadable_entries(self):
        odd = os.path.join(self.qb.home.encode(), b"odd")
        os.mkdir(odd)
        names = [b"caf\xc3\xa9.txt", b"latin\xe9.txt", b"line\nbreak", b"carriage\rreturn",
                 b"plain.txt"]
        for name in names:
            with open(os.path.join(odd, name), "wb") as f:
                f.write(b"x")
        os.symlink(b"/nonexistent/target", os.path.join(odd, b"dangling"))
        os.mkfifo(os.path.join(odd, b"fifo"))
        locked = os.path.join(odd, b"locked")
        os.mkdir(locked)
        os.chmod(locked, 0)

        def listing(client, command):
            connect = pasv(client)
            client.send(command + "\r\n")
            data = drain(connect())
            return data, [client.line(), client.line()]

        try:
            for utf8 in (False, True):
                client = login(self.qb.port)
                if utf8:
                    client.cmd("OPTS UTF8 ON")
                for command in ("LIST -a odd", "NLST odd", "MLSD odd", "LIST odd/locked",
                                "LIST odd/dangling", "NLST odd/fifo"):
                    with self.subTest(utf8=utf8, command=command):
                        data, replies = listing(client, command)
                        self.assertTrue(replies[0].startswith("125"), replies)
                        self.assertEqual("226 Closing data connection.", replies[1])
                        if command.endswith(" odd"):
                            self.assertIn(b"plain.txt\r\n", data)
                            self.assertIn(b"fifo\r\n", data)
                client.send("STAT odd\r\n")
                stat = client.reply()
                self.assertEqual("213 End of Status", stat[-1])
                self.assertTrue(client.cmd("MLST odd/dangling").startswith("250"))
                client.cmd("QUIT")
            # Every client still reads the listing.
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", self.qb.port, timeout=10)
            ftp.encoding = "latin-1"
            ftp.login("alice", PASSWORD)
            self.assertIn("plain.txt", ftp.nlst("odd"))
            ftp.quit()
        finally:
            os.chmod(locked, 0o755)


if __name__ == "__main__":
    harness.main()
