"""The replies of each transfer outcome, ABOR, resets, the download/upload lock
and many clients at once, against the real binary over raw sockets."""

import ftplib
import hashlib
import io
import os
import socket
import struct
import threading
import time
import unittest

import harness
import ftpdata
from ftpdata import PASSWORD, drain, in_thread, login, pasv, sha256_file, write_random

BIG = 64 * 1024 * 1024


class TransferRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        cls.baseline = ftpdata.Baseline(cls.qb)
        cls.small = os.path.join(cls.qb.home, "small.bin")
        with open(cls.small, "wb") as f:
            f.write(bytes(range(250)))
        open(os.path.join(cls.qb.home, "empty.bin"), "wb").close()
        os.mkdir(os.path.join(cls.qb.home, "adir"))
        # Sparse, so it costs no disk, yet it takes many blocks to send.
        cls.big = os.path.join(cls.qb.home, "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(BIG)

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def tearDown(self):
        self.baseline.check(self)

    def test_reply_sequence_of_each_outcome(self):
        cases = [
            # name, user, commands before the transfer, channel?, transfer line, replies,
            # data received
            ("no channel", "alice", [], False, "RETR small.bin",
             ["425 Can't open data connection."], None),
            ("no channel, listing", "alice", [], False, "MLSD",
             ["425 Can't open data connection."], None),
            ("refused PORT", "alice", [("PORT 127,0,0,1,4,0", "504")], False, "RETR small.bin",
             ["425 Can't open data connection."], None),
            ("refused PORT after a good EPSV", "alice", [("EPSV", "229"), ("PORT 1,2,3,4,9,9", "504")],
             False, "STOR x.bin", ["425 Can't open data connection."], None),
            ("no download right", "bob", [], True, "RETR small.bin",
             ["550 Permission denied."], None),
            ("no upload right", "bob", [], True, "STOR new.bin", ["550 Permission denied."], None),
            ("missing file", "alice", [], True, "RETR nothing.bin",
             ['550 Unable to open file "/nothing.bin"'], None),
            ("a directory", "alice", [], True, "RETR adir",
             ['550 Unable to open file "/adir"'], None),
            ("REST past the end", "alice", [("REST 1000", "350")], True, "RETR small.bin",
             ["150 File status okay; about to open data connection.",
              "226 Closing data connection."], b""),
            ("REST inside", "alice", [("REST 100", "350")], True, "RETR small.bin",
             ["150 File status okay; about to open data connection.",
              "226 Closing data connection."], bytes(range(100, 250))),
            ("empty file", "alice", [], True, "RETR empty.bin",
             ["150 File status okay; about to open data connection.",
              "226 Closing data connection."], b""),
            ("listing", "alice", [], True, "NLST adir",
             ["125 Opening ASCII mode data connection for file list.",
              "226 Closing data connection."], b""),
        ]
        for name, user, before, channel, line, replies, data in cases:
            with self.subTest(name):
                client = login(self.qb.port, user)
                # Connected before the command, as clients do.
                sock = pasv(client)() if channel else None
                # After the data port: a REST is for the command right after it.
                for command, code in before:
                    self.assertTrue(client.cmd(command).startswith(code), command)
                client.send(line + "\r\n")
                got = [client.line()]
                if data is not None:
                    self.assertEqual(data, drain(sock))
                    got.append(client.line())
                elif sock:
                    sock.close()
                self.assertEqual(replies, got)
                # Whatever happened, the channel is used up.
                self.assertEqual("425 Can't open data connection.", client.cmd("RETR small.bin"))
                self.assertEqual("221 Goodbye.", client.cmd("QUIT"))

    def start_big_download(self, client):
        connect = pasv(client)
        client.send("RETR big.bin\r\n")
        data = connect()
        self.assertEqual("150 File status okay; about to open data connection.", client.line())
        received = 0
        while received < 1024 * 1024:
            received += len(data.recv(65536))
        self.received = received
        return data

    def test_abor_mid_download_and_mid_upload(self):
        client = login(self.qb.port)
        data = self.start_big_download(client)
        client.send("ABOR\r\n")
        drained = in_thread(drain, data)
        self.assertEqual("426 Data connection closed abnormally.", client.line())
        self.assertEqual("226 Closing data connection.", client.line())
        self.assertLess(len(drained()), BIG)
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))

        # The client sends part of an upload, then nothing: ABOR still acts.
        connect = pasv(client)
        client.send("STOR aborted.bin\r\n")
        data = connect()
        self.assertEqual("150 File status okay; about to open data connection.", client.line())
        data.sendall(b"x" * 300000)
        time.sleep(0.3)
        client.send("ABOR\r\n")
        self.assertEqual("426 Data connection closed abnormally.", client.line())
        self.assertEqual("226 Closing data connection.", client.line())
        data.close()
        self.assertEqual(300000, os.path.getsize(os.path.join(self.qb.home, "aborted.bin")))

        # Other lines sent meanwhile run after the final reply, in order.
        data = self.start_big_download(client)
        client.send("PWD\r\nSTAT\r\nABOR\r\n")
        drained = in_thread(drain, data)
        stat = client.reply()
        self.assertTrue(stat[0].startswith("211-"), stat)
        self.assertEqual("426 Data connection closed abnormally.", client.line())
        self.assertEqual("226 Closing data connection.", client.line())
        self.assertEqual('257 "/" is working directory.', client.line())
        drained()
        self.assertEqual("221 Goodbye.", client.cmd("QUIT"))

    def test_ftplib_abort_with_urgent_data(self):
        # ftplib sends ABOR as urgent data; its last byte must not be lost.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.qb.port, timeout=10)
        ftp.login("alice", PASSWORD)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR big.bin")
        conn.recv(65536)
        self.assertEqual("426 Data connection closed abnormally.", ftp.abort())
        drain(conn)
        self.assertEqual("226 Closing data connection.", ftp.voidresp())
        self.assertEqual("200 NOOP Command successful.", ftp.voidcmd("NOOP"))
        ftp.quit()

    def test_client_reset_mid_download_leaves_other_sessions_alone(self):
        other = login(self.qb.port)
        other_data = self.start_big_download(other)
        other_received = self.received
        other_drained = in_thread(drain, other_data)

        client = login(self.qb.port)
        data = self.start_big_download(client)
        data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        self.assertEqual("426 Data connection closed abnormally.", client.line())
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))

        # An orderly close before the end is no success either.
        data = self.start_big_download(client)
        data.close()
        self.assertEqual("426 Data connection closed abnormally.", client.line())
        client.cmd("QUIT")

        self.assertEqual(BIG, other_received + len(other_drained()))
        self.assertEqual("226 Closing data connection.", other.line())
        other.cmd("QUIT")

    def test_an_upload_is_refused_while_the_file_is_downloaded(self):
        path = os.path.join(self.qb.home, "locked.bin")
        write_random(path, 8 * 1024 * 1024, seed=11)
        before = sha256_file(path)
        reader = login(self.qb.port)
        connect = pasv(reader)
        reader.send("RETR locked.bin\r\n")
        reader_data = connect()
        self.assertTrue(reader.line().startswith("150"))
        head = reader_data.recv(1000)  # the download is under way and holds the file

        writer = login(self.qb.port)
        for line in ("STOR locked.bin", "APPE locked.bin"):
            with self.subTest(line):
                pasv(writer)
                self.assertEqual('550 Unable to open file "/locked.bin"', writer.cmd(line))
        # A second download shares the file.
        second = pasv(writer)()
        writer.send("RETR locked.bin\r\n")
        self.assertTrue(writer.line().startswith("150"))
        self.assertEqual(8 * 1024 * 1024, len(drain(second)))
        self.assertEqual("226 Closing data connection.", writer.line())

        got = hashlib.sha256(head + drain(reader_data)).hexdigest()
        self.assertEqual("226 Closing data connection.", reader.line())
        self.assertEqual(before, got)
        self.assertEqual(before, sha256_file(path))
        # Once the download is over, the upload goes through.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.qb.port, timeout=10)
        ftp.login("alice", PASSWORD)
        ftp.storbinary("STOR locked.bin", io.BytesIO(b"replaced"))
        ftp.quit()
        with open(path, "rb") as f:
            self.assertEqual(b"replaced", f.read())
        reader.cmd("QUIT")
        writer.cmd("QUIT")

    def test_many_sessions_enter_passive_mode_at_once(self):
        # Sessions race for the default data port; every one must get a listener.
        def session(_):
            client = login(self.qb.port)
            replies = [client.cmd("EPSV") for _ in range(100)]
            client.cmd("QUIT")
            return [r for r in replies if not r.startswith("229")]
        joins = [in_thread(session, i) for i in range(40)]
        self.assertEqual([[]] * 40, [join() for join in joins])

    def test_passive_ports_come_from_the_system_and_active_mode_leaves_from_port_20(self):
        client = login(self.qb.port)
        ports = set()
        for _ in range(5):
            reply = client.cmd("PASV")
            numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
            ports.add(numbers[4] * 256 + numbers[5])
        self.assertNotIn(20, ports)
        self.assertTrue(all(port >= 1024 for port in ports), ports)
        # Active mode: the server connects to us, from port 20 when it may bind it.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            self.assertTrue(client.cmd(f"EPRT |1|127.0.0.1|{port}|").startswith("200"))
            client.send("RETR small.bin\r\n")
            listener.settimeout(10)
            data, peer = listener.accept()
            with data:
                self.assertEqual(bytes(range(250)), drain(data))
            if os.geteuid() == 0:
                self.assertEqual(20, peer[1])
        self.assertTrue(client.reply()[-1].startswith("150"))
        self.assertTrue(client.reply()[-1].startswith("226"))
        client.cmd("QUIT")

    def test_two_hundred_clients_at_once(self):
        os.mkdir(os.path.join(self.qb.home, "crowd"))
        shared = write_random(os.path.join(self.qb.home, "crowd", "shared.bin"), 150000, seed=12)
        with open(shared, "rb") as f:
            shared_data = f.read()
        start = threading.Barrier(200, timeout=60)

        def client(i):
            own = hashlib.sha256(str(i).encode()).digest() * (1000 + i)
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", self.qb.port, timeout=60)
            ftp.login("alice", PASSWORD)
            ftp.cwd("crowd")
            start.wait()
            listing = []
            ftp.retrlines("LIST", listing.append)
            got = io.BytesIO()
            ftp.retrbinary("RETR shared.bin", got.write)
            ftp.storbinary(f"STOR own{i}.bin", io.BytesIO(own))
            back = io.BytesIO()
            ftp.retrbinary(f"RETR own{i}.bin", back.write)
            ftp.quit()
            return (any(l.endswith(" shared.bin") for l in listing),
                    got.getvalue() == shared_data, back.getvalue() == own)

        joins = [in_thread(client, i) for i in range(200)]
        results = [join(120) for join in joins]
        self.assertEqual([(True, True, True)] * 200, results)
        for i in range(200):
            own = hashlib.sha256(str(i).encode()).digest() * (1000 + i)
            with open(os.path.join(self.qb.home, "crowd", f"own{i}.bin"), "rb") as f:
                self.assertEqual(own, f.read())


if __name__ == "__main__":
    harness.main()
