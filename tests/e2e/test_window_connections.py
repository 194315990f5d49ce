"""The Server tab of the real window under a real X server: who is connected,
and the end of a chosen connection, driven by the keyboard while real clients
transfer."""

import ftplib
import os
import time
import unittest

import harness
from ftpdata import PASSWORD
from test_window import RunningWindowTest, artefact_dir


class ConnectionsTest(RunningWindowTest):
    def key(self, *keys):
        self.x.run("xdotool", "key", "--delay", "50", *keys)

    def test_the_chosen_connection_ends_and_the_others_go_on(self):
        with open(os.path.join(self.qb.home, "big.bin"), "wb") as f:
            f.truncate(256 * 1024 * 1024)
        # First in the list: a download the client does not read, so it lasts.
        downloading = ftplib.FTP()
        downloading.connect("127.0.0.1", self.qb.port, timeout=10)
        downloading.login("alice", PASSWORD)
        downloading.voidcmd("TYPE I")
        data = downloading.transfercmd("RETR big.bin")
        self.addCleanup(data.close)
        self.addCleanup(downloading.close)
        idle = ftplib.FTP()
        idle.connect("127.0.0.1", self.qb.port, timeout=10)
        self.addCleanup(idle.close)

        # The list refreshes every second; the picture shows both rows.
        time.sleep(2.5)
        self.x.steady_screenshot(self.window,
                                 os.path.join(artefact_dir(), "window-connections.png"))
        # Into the window (the status log), then to the list by its access key (its
        # first row is then chosen), and "Disconnetti" by its own.
        _, _, width, height = self.x.geometry(self.window)
        self.x.click(self.window, width // 2, 90)
        self.key("alt+c", "alt+d")

        with self.assertRaises(ftplib.error_temp) as ended:
            downloading.voidresp()
        self.assertTrue(str(ended.exception).startswith("426"), ended.exception)
        with self.assertRaises(ftplib.error_temp) as goodbye:
            downloading.voidresp()
        self.assertTrue(str(goodbye.exception).startswith("421"), goodbye.exception)
        self.assertTrue(idle.voidcmd("NOOP").startswith("200"))


if __name__ == "__main__":
    harness.main()
