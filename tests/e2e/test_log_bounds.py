"""What one connection can make the real binary write to its traffic log and its
status output is bounded, and a log that cannot be reopened never stops it."""

import os
import unittest

import harness
from ftpdata import PASSWORD, start_server
from harness import Control

# Generous ceilings over the server's own bounds: the test is about orders of
# magnitude (megabytes from a few kilobytes sent), not exact sizes.
BEFORE_LOGIN_CEILING = 128 * 1024


class LogBoundsTest(unittest.TestCase):
    def setUp(self):
        self.qb = start_server()
        self.addCleanup(self.qb.cleanup)
        self.log = self.qb.path("quillbox.log")

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def logged_in(self):
        client = Control(self.qb.port)
        self.addCleanup(client.close)
        self.assertTrue(client.cmd("USER alice").startswith("331"))
        self.assertTrue(client.cmd(f"PASS {PASSWORD}").startswith("230"))
        return client

    def test_junk_before_login_grows_the_log_by_a_bounded_amount(self):
        client = Control(self.qb.port)
        self.addCleanup(client.close)
        before = self.log_size()
        line = b"J" * 4000 + b"\r\n"
        for _ in range(500):  # 2 MB
            client.send(line)
            reply = client.reply()[-1]
            # The reply repeats a short start of the line, not the line.
            self.assertLess(len(reply), 120, reply)
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        self.assertLess(self.log_size() - before, BEFORE_LOGIN_CEILING)
        with open(self.log, encoding="ascii") as log:
            self.assertEqual(1, log.read().count("Log budget of this connection"))

    def test_status_of_a_big_directory_is_logged_by_its_start(self):
        for i in range(2000):
            open(os.path.join(self.qb.home, f"file{i:04}.txt"), "w").close()
        client = self.logged_in()
        before = self.log_size()
        for _ in range(50):
            reply = client.cmd("STAT /")
            self.assertTrue(reply.startswith("213"), reply)
        # 50 replies of 2,000 lines each are some 5 MB on the wire.
        self.assertLess(self.log_size() - before, 500 * 1024)
        with open(self.log, encoding="ascii") as log:
            self.assertIn("more lines of this reply)", log.read())

    def test_a_long_client_id_makes_one_short_status_line(self):
        client = self.logged_in()
        client.cmd("CLNT " + "c" * 60000)
        self.qb.wait_for_status("ID client: ", 1)
        line = next(m for m in self.qb.messages() if m.startswith("ID client: "))
        self.assertLessEqual(len(line), 256 + 1)
        self.assertTrue(line.endswith("\u2026"), line[-10:])

    def test_a_log_that_cannot_be_reopened_never_stops_the_server(self):
        client = self.logged_in()
        rotated = self.log + ".1"
        os.rename(self.log, rotated)
        os.mkdir(self.log)  # the new log cannot be made under its name
        for _ in range(3):
            self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        newcomer = Control(self.qb.port)  # greeted
        self.addCleanup(newcomer.close)
        self.assertTrue(newcomer.cmd("USER bob").startswith("331"))
        self.qb.wait_for_status("Registro del traffico non disponibile", 1)
        with open(rotated, encoding="ascii") as log:
            self.assertIn("USER bob", log.read())

        os.rmdir(self.log)
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        self.qb.wait_for_status("Registro del traffico: il file si apre di nuovo", 1)
        problems = [m for m in self.qb.messages() if m.startswith("Registro del traffico")]
        self.assertEqual(2, len(problems), problems)
        with open(self.log, encoding="ascii") as log:
            self.assertIn("NOOP", log.read())


if __name__ == "__main__":
    harness.main()
