"""File times, SITE CHMOD, ABOR and the goodbye of a stop, with the real
binary and real clients: ftplib, curl and lftp."""

import ftplib
import os
import signal
import stat
import subprocess
import tempfile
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
        cases = [
            ("MDTM adir", "550"),
            ("MDTM missing.txt", "550"),
            ("MFMT 20200304050607 missing.txt", "550"),
            ("MFMT 20201304050607 dated.txt", "501"),
            ("MFMT 20200304050607", "501"),
        ]
        for line, code in cases:
            with self.subTest(line):
                with self.assertRaisesRegex(ftplib.error_perm, "^" + code):
                    ftp.sendcmd(line)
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
        self.assertEqual("150 File status okay; about to open data connection.", raw.line())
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
            qb.signal(signal.SIGHUP)  # the restart action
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
