"""The first run of the real window, as from the desktop's menu: no --dir, a home with
no user table, on a private X server. The offer is filled in by keyboard and leads to a
running server that a real client logs into; cancelled, it leaves nothing behind.
Screenshots stay in QB_ARTEFACTS for a look."""

import ftplib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from desktop import XServer, wait_for_port
from harness import tree
from test_window import artefact_dir


class FirstRunTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.root = tempfile.mkdtemp(prefix="qb_first_run_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "casa")
        # The desktop's public folder, as xdg-user-dirs sets it up.
        self.public = os.path.join(self.home, "Pubblici")
        os.makedirs(self.public)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_PUBLICSHARE_DIR="$HOME/Pubblici"\n')
        with open(os.path.join(self.public, "benvenuto.txt"), "w") as f:
            f.write("ciao\n")
        self.data_dir = os.path.join(self.home, ".local", "share", "quillbox")
        self.env = dict(self.x.env, HOME=self.home)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(name, None)
        self.process = None

    def start(self):
        """quillbox as the menu starts it: by name, from the home, without --dir."""
        self.process = subprocess.Popen([harness.BINARY], cwd=self.home, env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.append(self.process.stderr.read()),
                         daemon=True).start()
        self.addCleanup(self.stop)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(timeout=20)

    def offer(self):
        """The main window and the offer above it: (main, dialog)."""
        windows = self.x.find_windows(2, pid=self.process.pid)
        # The offer is the one that stands for another window (a dialog): sizes
        # tell nothing, as both grow with the font.
        dialogs = [w for w in windows
                   if "window id" in self.x.run("xprop", "-id", w, "WM_TRANSIENT_FOR")]
        self.assertEqual(1, len(dialogs), windows)
        main = next(w for w in windows if w not in dialogs)
        return main, dialogs[0]

    def keys(self, window, *keys):
        self.x.run("xdotool", "windowfocus", "--sync", window, "key", "--delay", "20", *keys)

    def type(self, window, text):
        self.x.run("xdotool", "windowfocus", "--sync", window, "type", "--delay", "5", text)

    def test_the_offer_sets_up_the_data_directory_and_starts_the_server(self):
        # Nothing at all beforehand: the server then listens on the default port.
        port = 1699
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                self.skipTest(f"port {port} is in use on this machine")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))
        self.start()
        main, dialog = self.offer()
        artefacts = artefact_dir()
        self.x.steady_screenshot(dialog, os.path.join(artefacts, "first-run-offer.png"))
        # The focus starts in the user field; the home field proposes the public folder.
        self.type(dialog, "anna")
        self.keys(dialog, "Tab")
        self.type(dialog, "segreta")
        self.keys(dialog, "Tab")
        self.type(dialog, "segretA")  # a slip first: the offer says so and stays
        self.keys(dialog, "Return")
        time.sleep(0.3)
        self.x.steady_screenshot(dialog, os.path.join(artefacts, "first-run-mismatch.png"))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "quillboxuser.dbf")))
        self.assertEqual(2, len(self.x.find_windows(2, pid=self.process.pid)))
        self.keys(dialog, "BackSpace")
        self.type(dialog, "a")
        self.keys(dialog, "Return")
        wait_for_port(port, True)
        self.x.steady_screenshot(main, os.path.join(artefacts, "first-run-running.png"))
        # lftp, as the user would, then ftplib for the listing's exact names.
        lftp = subprocess.run(
            ["lftp", "-u", "anna,segreta", "-p", str(port), "-e",
             "set cmd:fail-exit true; cls -1; bye", "127.0.0.1"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(0, lftp.returncode, lftp.stderr)
        self.assertIn("benvenuto.txt", lftp.stdout)
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", port, timeout=10)
            ftp.login("anna", "segreta")
            self.assertEqual(["benvenuto.txt"], ftp.nlst())
        self.assertEqual(["quillbox.ini", "quillbox.log", "quillboxuser.dbf",
                          "quillboxuser.mdx"], sorted(os.listdir(self.data_dir)))
        # quillbox-users, without --dir too, finds the same table.
        listed = subprocess.run([harness.USERS_TOOL, "list"], env=self.env, capture_output=True,
                                text=True, timeout=30)
        self.assertIn("anna", listed.stdout)
        self.assertIn(self.public, listed.stdout)
        self.assertEqual(0, self.x.close_until_exit(main, self.process))

    def test_cancelling_the_offer_leaves_nothing_behind(self):
        before = tree(self.home)
        self.start()
        main, dialog = self.offer()
        self.type(dialog, "anna")
        self.keys(dialog, "Escape")
        # The window stays, alone: no error box replaces the cancelled offer.
        deadline = time.monotonic() + 10
        while len(self.x.find_windows(1, pid=self.process.pid)) != 1:
            self.assertLess(time.monotonic(), deadline, "the offer did not close")
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertEqual(1, len(self.x.find_windows(1, pid=self.process.pid)))
        self.x.steady_screenshot(main, os.path.join(artefact_dir(), "first-run-cancelled.png"))
        self.assertIsNone(self.process.poll())
        self.assertEqual(before, tree(self.home))
        self.assertEqual(0, self.x.close_until_exit(main, self.process))
        self.assertEqual(before, tree(self.home))


if __name__ == "__main__":
    harness.main()
