"""Editing users in the real window under a real X server, clicked and typed into
as an administrator does, while real clients log in."""

import ftplib
import os
import signal
import subprocess
import time
import unittest

import harness
from ftpdata import PASSWORD, add_user
from test_window import TAB_BAR_TOP, RunningWindowTest, artefact_dir, tab_centres

# A taller window than the design's: the grid grows and shows more rows, the user
# fields keep their distance to the bottom edge, Applica to the right edge (where
# they are at 96 dpi; test_window_session.py finds the controls whatever the font).
HEIGHT = 560
ROW_HEIGHT = 20
FIRST_ROW_Y = 129
USERNAME = (130, HEIGHT - 175)
PASSWORD_FIELD = (260, HEIGHT - 175)
HOME_FIELD = (250, HEIGHT - 132)
APPLY_FROM_RIGHT = 45
APPLY_Y = HEIGHT - 60


def logs_in(port, user, password):
    """True when the login is answered 230 within a second."""
    try:
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", port, timeout=1)
            ftp.login(user, password)
            return True
    except ftplib.error_perm:
        return False


class WindowEditTest(RunningWindowTest):
    def setUp(self):
        super().setUp()
        # As wide as the window opened: no narrower than its content needs.
        _, _, self.width, _ = self.x.geometry(self.window)
        self.x.run("xdotool", "windowsize", "--sync", self.window, str(self.width), str(HEIGHT))
        pixels = self.x.steady_screenshot(self.window, os.path.join(artefact_dir(), "edit.png"))
        users_tab = tab_centres(pixels)[1]
        self.x.click(self.window, users_tab, TAB_BAR_TOP + 12)

    def click(self, at):
        self.x.click(self.window, *at)

    def type(self, text):
        self.x.run("xdotool", "type", "--delay", "5", text)

    def key(self, *keys):
        self.x.run("xdotool", "key", "--delay", "20", *keys)

    def row(self, n):
        return (150, FIRST_ROW_Y + ROW_HEIGHT * n)

    def wait_for_windows(self, count, timeout=10):
        """The ids of the program's visible top-level windows once there are `count`
        (the main window and, above it, a message box)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.x.run("xdotool", "search", "--onlyvisible", "--name",
                               "^merrow Quillbox$", check=False).split()
            if len(found) == count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(found)} windows, not {count}")
            time.sleep(0.05)

    def test_cancelling_a_refused_new_user_keeps_logins_working(self):
        # A user added from the shell while the window is open; the window is then
        # asked to add the same name again. The refusal, then Escape on the new row,
        # once hung the window and every login with it.
        add_user(self.qb, "zed", self.qb.home, "none")
        self.click(self.row(0))
        self.key("Insert")
        self.click(USERNAME)
        self.type("zed")
        self.click(PASSWORD_FIELD)
        self.type("zed-password")
        self.click(HOME_FIELD)
        self.key("ctrl+a")
        self.type(self.qb.home)
        self.click((self.width - APPLY_FROM_RIGHT, APPLY_Y))
        box = [w for w in self.wait_for_windows(2) if w != self.window][0]
        self.x.steady_screenshot(box, os.path.join(artefact_dir(), "edit-duplicate.png"))
        # The box belongs to the window: it stands over its middle, not in a corner.
        left, top, width, height = self.x.geometry(self.window)
        box_left, box_top, box_width, box_height = self.x.geometry(box)
        self.assertLess(abs((box_left + box_width / 2) - (left + width / 2)), width / 4)
        self.assertLess(abs((box_top + box_height / 2) - (top + height / 2)), height / 4)
        self.key("Return")
        self.wait_for_windows(1)
        # zed shows in the grid (the window follows the table), the new row below it.
        self.click(self.row(2))
        self.key("Escape")
        self.assertTrue(logs_in(self.qb.port, "alice", PASSWORD))
        self.assertTrue(logs_in(self.qb.port, "zed", PASSWORD))
        self.assertFalse(logs_in(self.qb.port, "zed", "zed-password"))
        self.qb.process.send_signal(signal.SIGTERM)
        code, stderr = self.qb.wait_exit()
        self.assertEqual(0, code, stderr)

    def test_a_password_typed_after_a_click_replaces_the_stored_one(self):
        self.click(self.row(0))
        self.click(PASSWORD_FIELD)
        self.type("nuova")
        self.click((self.width - APPLY_FROM_RIGHT, APPLY_Y))
        deadline = time.monotonic() + 10
        while not logs_in(self.qb.port, "alice", "nuova"):
            self.assertLess(time.monotonic(), deadline, "the new password never logged in")
            time.sleep(0.1)
        self.assertFalse(logs_in(self.qb.port, "alice", PASSWORD))
        self.x.steady_screenshot(self.window, os.path.join(artefact_dir(), "edit-password.png"))


if __name__ == "__main__":
    harness.main()
