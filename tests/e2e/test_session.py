"""A client session against the real binary: ftplib, curl and the traffic log."""

import ftplib
import os
import subprocess
import time
import unittest

import harness
from harness import Control, Quillbox


def read_log(qb):
    with open(qb.path("quillbox.log"), "rb") as f:
        return f.read().decode("ascii")


class SessionTest(unittest.TestCase):
    def test_ftplib_greeting_help_feat_refused_login_quit(self):
        with Quillbox() as qb:
            ftp = ftplib.FTP()
            self.assertEqual("220 ZUNDAQuillbox ready.", ftp.connect("127.0.0.1", qb.port))
            help_text = ftp.sendcmd("HELP")
            self.assertTrue(help_text.startswith("214-The following commands are recognized"))
            # 58 names in 9 rows; the 12-letter name keeps a blank before the next.
            self.assertIn(" GETUSERRIGHT MLSD ", help_text)
            for offered in (" MDTM ", " MFMT "):
                self.assertIn(offered, help_text)
            feat = ftp.sendcmd("FEAT").split("\n")
            self.assertEqual("211-Extensions supported:", feat[0])
            self.assertEqual("211 End of extentions.", feat[-1])
            self.assertIn(" EPSV", feat)
            # Served when asked for, never offered: lftp would take it up and
            # lose the end of UTF-8 listings.
            self.assertNotIn(" MODE Z", feat)
            self.assertIn(" OPTS MLST;UTF8", feat)
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.login("alice", "not-her-password")
            self.assertTrue(str(refused.exception).startswith("530"))
            self.assertTrue(ftp.login("alice", "wonderland").startswith("230"))
            self.assertEqual("221 Goodbye.", ftp.quit())

    def test_curl_with_a_wrong_password_is_refused(self):
        with Quillbox() as qb:
            result = subprocess.run(
                ["curl", "-s", "-S", "--max-time", "10", "--user", "alice:wrong",
                 f"ftp://127.0.0.1:{qb.port}/"], capture_output=True)
            self.assertEqual(67, result.returncode, result.stderr)  # login denied

    def test_traffic_log_masks_passwords_and_appends_across_runs(self):
        qb = Quillbox()
        try:
            qb.start()
            client = Control(qb.port)
            client.cmd("USER alice")
            # A password sent one byte per packet never reaches the file.
            for byte in b"PASS s3cr3t-password\r\n":
                client.send(bytes([byte]))
                time.sleep(0.002)
            self.assertEqual("530 Not logged in.", client.reply()[-1])
            client.cmd("MKD caf\xe9")
            client.cmd("QUIT")
            client.closed()
            self.assertEqual(0, qb.stop())
            first = read_log(qb)
            self.assertNotIn("s3cr3t", first)
            self.assertNotIn("3cr", first.replace("***", ""))
            self.assertIn("***", first)
            self.assertIn("Recv", first)
            self.assertRegex(first, r"127\.0\.0\.1:\d+ Stat Connected\.\r\n")
            self.assertRegex(first, r"Sent \d+-\d+-\d+( \d\d:\d\d:\d\d)?: 220 ZUNDAQuillbox "
                                    r"ready\.<EOL>\r\n")
            self.assertIn("MKD caf?<EOL>", first)
            self.assertRegex(first, r"Stat Disconnected\.\r\n$")

            qb.start()
            Control(qb.port).cmd("QUIT")
            time.sleep(0.2)
            qb.stop()
            second = read_log(qb)
            self.assertTrue(second.startswith(first))
            self.assertGreater(len(second), len(first))
        finally:
            qb.cleanup()

    def test_no_log_file_when_nobody_connected(self):
        qb = Quillbox()
        try:
            qb.start()
            self.assertEqual(0, qb.stop())
            self.assertFalse(os.path.exists(qb.path("quillbox.log")))
        finally:
            qb.cleanup()


if __name__ == "__main__":
    harness.main()
