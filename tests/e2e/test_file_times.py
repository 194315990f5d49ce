"""File times, SITE CHMOD, ABOR and the goodbye of a stop, with the real
binary and real clients: ftplib, curl, lftp and ncftp."""

import contextlib
import datetime
import ftplib
import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import ftpdata
from ftpdata import PASSWORD, drain, login, pasv
from harness import Control

BIG = 64 * 1024 * 1024
GOODBYE = "421 Service not available, closing control connection."


def ftp_client(port, user="alice"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    ftp.login(user, PASSWORD)
    return ftp


@contextlib.contextmanager
def feat_without(port, word):
    """A relay to the server on `port` that drops the line naming `word` from
    FEAT, so a client sees a server without that extension. It carries the
    passive data connections too: the server takes a data connection only from
    the process that holds the control connection. Yields the relay's port."""
    listener = socket.create_server(("127.0.0.1", 0))
    dropped = f" {word}\r\n".encode()
    relayed = []

    def pipe(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                sink.shutdown(socket.SHUT_WR)

    def relay_data(server_port):
        """A listener of the relay's own that joins its one connection to the server's port."""
        data_listener = socket.create_server(("127.0.0.1", 0))
        # Connected to the server at once, as a client is, before the transfer command.
        server = socket.create_connection(("127.0.0.1", server_port))
        relayed.extend((data_listener, server))

        def join():
            with contextlib.suppress(OSError):
                client, _ = data_listener.accept()
                relayed.append(client)
                threading.Thread(target=pipe, args=(server, client), daemon=True).start()
                pipe(client, server)
        threading.Thread(target=join, daemon=True).start()
        return data_listener.getsockname()[1]

    def rewrite(line):
        if line == dropped:
            return b""
        if match := re.match(rb"227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", line):
            own = relay_data(int(match.group(5)) * 256 + int(match.group(6)))
            return f"227 Entering Passive Mode (127,0,0,1,{own >> 8},{own & 255}).\r\n".encode()
        if match := re.match(rb"229 .*\(\|\|\|(\d+)\|\)", line):
            own = relay_data(int(match.group(1)))
            return f"229 Entering Extended Passive Mode (|||{own}|)\r\n".encode()
        return line

    def pump(source, sink, filtered):
        try:
            for line in source.makefile("rb"):
                sink.sendall(rewrite(line) if filtered else line)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                sink.shutdown(socket.SHUT_WR)

    def serve():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", port))
            relayed.extend((client, server))
            threading.Thread(target=pump, args=(server, client, True), daemon=True).start()
            threading.Thread(target=pump, args=(client, server, False), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()
        for connection in relayed:
            connection.close()


class FileTimesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        cls.baseline = ftpdata.Baseline(cls.qb)
        cls.big = os.path.join(cls.qb.home, "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(BIG)  # sparse: costs no disk, takes many blocks to send

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def tearDown(self):
        self.baseline.check(self)

    def home(self, *parts):
        return os.path.join(self.qb.home, *parts)

    def assert_refused(self, ftp, cases):
        """Each (line, reply start) is refused with a reply that starts so."""
        for line, start in cases:
            with self.subTest(line):
                with self.assertRaisesRegex(ftplib.error_perm, "^" + start):
                    ftp.sendcmd(line)

    def test_mdtm_and_mfmt_round_trip(self):
        with open(self.home("dated.txt"), "w") as f:
            f.write("dated")
        os.makedirs(self.home("adir"), exist_ok=True)
        os.utime(self.home("dated.txt"), (0, 1262401445))  # 2010-01-02 03:04:05 UTC
        ftp = ftp_client(self.qb.port)
        self.assertEqual("213 20100102030405", ftp.sendcmd("MDTM dated.txt"))
        self.assertEqual("213 Modify=20200304050607; dated.txt",
                         ftp.sendcmd("MFMT 20200304050607 dated.txt"))
        self.assertEqual("213 20200304050607", ftp.sendcmd("MDTM /dated.txt"))
        self.assertEqual(1583298367, os.stat(self.home("dated.txt")).st_mtime)
        # A time the file system cannot hold (ext4's end in 2446): MFMT answered
        # with the time asked for, while the file got another.
        for stamp in ("99991231235959", "00010101000000"):
            with self.subTest(stamp=stamp):
                reply = ftp.sendcmd(f"MFMT {stamp} dated.txt")
                stored = datetime.datetime(1970, 1, 1) + datetime.timedelta(
                    seconds=os.stat(self.home("dated.txt")).st_mtime)
                stored = (f"{stored.year:04d}{stored.month:02d}{stored.day:02d}"
                          f"{stored.hour:02d}{stored.minute:02d}{stored.second:02d}")
                self.assertEqual(f"213 Modify={stored}; dated.txt", reply)
                self.assertEqual(f"213 {stored}", ftp.sendcmd("MDTM dated.txt"))
        ftp.sendcmd("MFMT 20200304050607 dated.txt")
        cases = [
            ("MDTM adir", "550"),
            ("MDTM missing.txt", "550"),
            ("MFMT 20200304050607 missing.txt", "550"),
            ("MFMT 20201304050607 dated.txt", "501"),
            ("MFMT 20200304050607", "501"),
        ]
        self.assert_refused(ftp, cases)
        self.assertIn("MDTM", ftp.sendcmd("FEAT"))
        self.assertIn("MFMT", ftp.sendcmd("FEAT"))
        ftp.quit()

        # Without the upload right the time stays; reading it needs no right.
        bob = ftp_client(self.qb.port, "bob")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Permission denied."):
            bob.sendcmd("MFMT 20000101000000 dated.txt")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Permission denied."):
            bob.sendcmd("SITE CHMOD 600 dated.txt")
        self.assertEqual("213 20200304050607", bob.sendcmd("MDTM dated.txt"))
        bob.quit()
        anonymous = Control(self.qb.port)
        self.assertEqual("530 Not logged in.", anonymous.cmd("MDTM dated.txt"))
        anonymous.cmd("QUIT")

    def test_site_utime_in_both_forms(self):
        path = self.home("utime me.txt")
        with open(path, "w") as f:
            f.write("utime")
        os.utime(path, (0, 1000000000))
        ftp = ftp_client(self.qb.port)
        done = "200 Date/time changed okay."
        # The short form: the time in UTC, then the path.
        self.assertEqual(done, ftp.sendcmd("SITE UTIME 20100102030405 utime me.txt"))
        self.assertEqual(1262401445, os.stat(path).st_mtime)
        # ncftp's form: access, modification and creation times; only the
        # modification time changes.
        atime = os.stat(path).st_atime
        self.assertEqual(done, ftp.sendcmd(
            "SITE UTIME /utime me.txt 20300101000000 20200304050607 20000101000000 UTC"))
        self.assertEqual(1583298367, os.stat(path).st_mtime)
        self.assertEqual(atime, os.stat(path).st_atime)
        cases = [
            ("SITE UTIME 20200304050607 missing.txt", "550"),
            ("SITE UTIME missing.txt 20200304050607 20200304050607 20200304050607 UTC", "550"),
            ("SITE UTIME 20201304050607 utime me.txt", "500 'UTIME 20201304050607"),
            ("SITE UTIME 20200230050607 utime me.txt", "501"),
            ("SITE UTIME 20200304050607", "501"),
            ("SITE UTIME", "500"),
        ]
        self.assert_refused(ftp, cases)
        self.assertEqual(1583298367, os.stat(path).st_mtime)
        self.assertIn("UTIME", ftp.sendcmd("SITE HELP"))
        ftp.quit()

        bob = ftp_client(self.qb.port, "bob")
        self.assert_refused(bob, [
            ("SITE UTIME 20000101000000 utime me.txt", "550 Permission denied."),
            ("SITE UTIME utime me.txt 20000101000000 20000101000000 20000101000000 UTC",
             "550 Permission denied."),
        ])
        bob.quit()
        anonymous = Control(self.qb.port)
        self.assertEqual("530 Not logged in.",
                         anonymous.cmd("SITE UTIME 20000101000000 utime me.txt"))
        anonymous.cmd("QUIT")
        self.assertEqual(1583298367, os.stat(path).st_mtime)

    def ncftpput(self, port, options, remote, local):
        result = subprocess.run(
            ["ncftpput", *options, "-y", "-u", "alice", "-p", PASSWORD, "-P", str(port),
             "-t", "60", "127.0.0.1", remote, local], capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_ncftpput_keeps_times(self):
        # ncftp sets times with MFMT where FEAT offers it, else with SITE UTIME;
        # the relay hides MFMT to make it take the second way.
        for label, hidden in (("MFMT", None), ("SITE UTIME", "MFMT")):
            with self.subTest(label), tempfile.TemporaryDirectory() as local, \
                    contextlib.ExitStack() as stack:
                port = self.qb.port
                if hidden:
                    port = stack.enter_context(feat_without(self.qb.port, hidden))
                target = "put-" + label.replace(" ", "-")
                os.mkdir(self.home(target))
                single = os.path.join(local, "one file.txt")
                with open(single, "w") as f:
                    f.write("one")
                os.utime(single, (1600000000, 1300000000))
                self.ncftpput(port, [], "/" + target, single)
                self.assertEqual(1300000000, os.stat(self.home(target, "one file.txt")).st_mtime)

                tree = os.path.join(local, "tree")
                names = ["top.txt", "with blank.txt", os.path.join("sub", "inner.bin"),
                         os.path.join("sub", "deeper", "last file.dat")]
                for index, name in enumerate(names):
                    path = os.path.join(tree, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(os.urandom(100 + index))
                    os.utime(path, (1600000000, 1400000000 + index * 86399))
                self.ncftpput(port, ["-R"], "/" + target, tree)
                for index, name in enumerate(names):
                    with self.subTest(name=name):
                        self.assertEqual(1400000000 + index * 86399,
                                         os.stat(self.home(target, "tree", name)).st_mtime)
                if hidden:
                    with open(self.qb.path("quillbox.log"), encoding="utf-8") as f:
                        log = f.read()
                    # The name as it stands, blanks and all; the modification
                    # time second of three, in UTC.
                    self.assertRegex(
                        log, r"Recv [^\n]*: SITE UTIME one file\.txt \d{14} 20110313070640 "
                        r"\d{14} UTC<EOL>\n[^\n]* Sent [^\n]*: 200 Date/time changed okay\.")

    def test_curl_keeps_the_time_of_a_download(self):
        path = self.home("curl.txt")
        with open(path, "w") as f:
            f.write("by curl")
        os.utime(path, (0, 1000000000))
        with tempfile.TemporaryDirectory() as local:
            target = os.path.join(local, "curl.txt")
            subprocess.run(["curl", "-sS", "-R", "-o", target, "--user", f"alice:{PASSWORD}",
                            f"ftp://127.0.0.1:{self.qb.port}/curl.txt"], check=True, timeout=60)
            self.assertEqual(1000000000, os.stat(target).st_mtime)

    def test_lftp_mirror_keeps_times_and_modes(self):
        with tempfile.TemporaryDirectory() as local:
            source = os.path.join(local, "tree")
            os.makedirs(os.path.join(source, "sub"))
            files = {"run.sh": 0o750, "notes.txt": 0o640, os.path.join("sub", "data.bin"): 0o604}
            for index, (name, mode) in enumerate(files.items()):
                path = os.path.join(source, name)
                with open(path, "wb") as f:
                    f.write(os.urandom(1000 + index))
                os.chmod(path, mode)
                os.utime(path, (0, 1500000000 + index * 3600))
            result = subprocess.run(
                ["lftp", "-e", "set cmd:fail-exit yes; set net:max-retries 1; "
                 f"mirror -R {source} /mirrored; quit",
                 "-u", f"alice,{PASSWORD}", "-p", str(self.qb.port), "127.0.0.1"],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(0, result.returncode, result.stdout + result.stderr)
            for index, (name, mode) in enumerate(files.items()):
                with self.subTest(name):
                    info = os.stat(self.home("mirrored", name))
                    self.assertEqual(mode, stat.S_IMODE(info.st_mode))
                    self.assertEqual(1500000000 + index * 3600, info.st_mtime)

    def test_site_chmod(self):
        path = self.home("modes.txt")
        with open(path, "w") as f:
            f.write("modes")
        outside = tempfile.NamedTemporaryFile(delete=False)
        outside.close()
        os.chmod(outside.name, 0o600)
        link = self.home("outside-link")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(outside.name, link)
        try:
            ftp = ftp_client(self.qb.port)
            self.assertEqual("200 SITE CHMOD command successful.",
                             ftp.sendcmd("SITE CHMOD 0604 modes.txt"))
            self.assertEqual(0o604, stat.S_IMODE(os.stat(path).st_mode))
            for line, code in [("SITE CHMOD 4755 modes.txt", "550"),
                               ("SITE CHMOD 1777 modes.txt", "550"),
                               ("SITE CHMOD 9 modes.txt", "501"),
                               ("SITE CHMOD 644 missing.txt", "550"),
                               ("SITE CHMOD 666 outside-link", "550")]:
                with self.subTest(line):
                    with self.assertRaisesRegex(ftplib.error_perm, "^" + code):
                        ftp.sendcmd(line)
            self.assertEqual(0o604, stat.S_IMODE(os.stat(path).st_mode))
            self.assertEqual(0o600, stat.S_IMODE(os.stat(outside.name).st_mode))
            ftp.quit()
        finally:
            os.remove(link)
            os.remove(outside.name)

    def test_ftplib_abort_keeps_the_replies_in_step(self):
        ftp = ftp_client(self.qb.port)
        ftp.voidcmd("TYPE I")
        for name, command in [("download", "RETR big.bin"), ("upload", "STOR aborted.bin")]:
            with self.subTest(name):
                conn = ftp.transfercmd(command)
                if command.startswith("RETR"):
                    conn.recv(65536)
                else:
                    conn.sendall(b"x" * 300000)
                    time.sleep(0.3)
                self.assertEqual("426 Data connection closed abnormally.", ftp.abort())
                if command.startswith("RETR"):
                    drain(conn)
                else:
                    conn.close()
                self.assertEqual("226 Closing data connection.", ftp.voidresp())
                self.assertEqual("200 NOOP Command successful.", ftp.voidcmd("NOOP"))
        # ABOR while the server still waits for the passive data connection.
        raw = login(self.qb.port)
        pasv(raw)
        raw.send("RETR big.bin\r\n")
        raw.send("ABOR\r\n")
        self.assertEqual("426 Data connection closed abnormally.", raw.line())
        self.assertEqual("226 Closing data connection.", raw.line())
        self.assertEqual("200 NOOP Command successful.", raw.cmd("NOOP"))
        raw.cmd("QUIT")
        # With no transfer, ABOR answers once.
        self.assertEqual("226 ABOR Command successful.", ftp.abort())
        self.assertEqual("200 NOOP Command successful.", ftp.voidcmd("NOOP"))
        ftp.quit()


class StopTest(unittest.TestCase):
    """Each kind of connected client hears 421 when the server stops or restarts."""

    def connect_everyone(self, qb):
        idle = login(qb.port)
        greeted = Control(qb.port)
        flowing = login(qb.port)
        connect = pasv(flowing)
        flowing.send("RETR big.bin\r\n")
        data = connect()
        self.assertEqual("150 File status okay; about to open data connection.", flowing.line())
        data.recv(65536)  # then reads no more
        return idle, greeted, flowing, data

    def check_goodbyes(self, idle, greeted, flowing, data):
        self.assertEqual("426 Data connection closed abnormally.", flowing.line())
        for client in (idle, greeted, flowing):
            self.assertEqual(GOODBYE, client.line())
            self.assertTrue(client.closed())
        data.close()

    def test_sigterm_and_sighup_say_421(self):
        qb = ftpdata.start_server()
        try:
            with open(os.path.join(qb.home, "big.bin"), "wb") as f:
                f.truncate(BIG)
            everyone = self.connect_everyone(qb)
            qb.signal(signal.SIGHUP)  # the reload
            self.check_goodbyes(*everyone)
            qb.wait_for_status("Server attivo sulla porta", 2)

            everyone = self.connect_everyone(qb)
            started = time.monotonic()
            qb.signal(signal.SIGTERM)
            self.check_goodbyes(*everyone)
            self.assertEqual(0, qb.wait_exit()[0])
            self.assertLess(time.monotonic() - started, 10)
        finally:
            qb.cleanup()


if __name__ == "__main__":
    harness.main()
