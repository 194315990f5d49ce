"""The administration window of the real binary under a real X server, driven by
clicks, next to a real FTP client."""

import ftplib
import os
import signal
import socket
import subprocess
import tempfile
import unittest

import harness
from desktop import WindowedQuillbox, XServer, wait_for_port
from ftpdata import PASSWORD, add_user
from harness import Control

# Where the window sits at design width: the strip's buttons keep their distance
# to the right edge, the tab bar starts below the 48-pixel strip.
RESTART_FROM_RIGHT = 410 - 183
STOP_FROM_RIGHT = 410 - 327
BUTTON_TOP, BUTTON_HEIGHT = 8, 25
TAB_BAR_TOP = 48
TABS = ["server", "users", "about"]
# The README's pictures of the window, which the screenshot test renews.
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def artefact_dir():
    path = os.environ.get("QB_ARTEFACTS") or tempfile.mkdtemp(prefix="qb_artefacts_")
    os.makedirs(path, exist_ok=True)
    return path


def tab_centres(pixels):
    """The x of each tab's middle: tabs are separated by vertical border lines that
    run the tab bar's whole height, which no letter of a caption does."""
    rows = pixels[TAB_BAR_TOP + 5:TAB_BAR_TOP + 22]
    borders = [x for x in range(len(rows[0]))
               if all(sum(row[x]) < 3 * 200 for row in rows)]
    # One tab's border may be two pixels wide: keep the first of each run.
    edges = [x for i, x in enumerate(borders) if i == 0 or borders[i - 1] != x - 1]
    return [(left + right) // 2 for left, right in zip(edges, edges[1:])]


def window_server(x_server):
    """A windowed server whose table holds alice (all rights) with one file at home."""
    qb = WindowedQuillbox(x_server, table=False)
    subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "init"], check=True,
                   capture_output=True)
    qb.home = qb.path("home")
    os.mkdir(qb.home)
    with open(os.path.join(qb.home, "hello.txt"), "w") as f:
        f.write("hello\n")
    add_user(qb, "alice", qb.home, "all")
    return qb


def listed_by_a_client(port):
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", port, timeout=10)
        ftp.login("alice", PASSWORD)
        return ftp.nlst()


class RunningWindowTest(unittest.TestCase):
    """A window_server on a private X server, its window found."""

    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.qb = window_server(self.x)
        self.addCleanup(self.qb.cleanup)
        self.qb.start()
        self.window = self.x.find_window()


class WindowTest(RunningWindowTest):
    def setUp(self):
        super().setUp()
        _, _, self.width, _ = self.x.geometry(self.window)

    def click_button(self, from_right, width):
        self.x.click(self.window, self.width - from_right + width // 2,
                     BUTTON_TOP + BUTTON_HEIGHT // 2)

    def test_buttons_tabs_and_closing(self):
        self.assertEqual(["hello.txt"], listed_by_a_client(self.qb.port))

        connected = ftplib.FTP()
        connected.connect("127.0.0.1", self.qb.port, timeout=10)
        connected.login("alice", PASSWORD)
        self.click_button(STOP_FROM_RIGHT, 75)
        wait_for_port(self.qb.port, False)
        # Stopping drops the clients as well as the port.
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            connected.voidcmd("NOOP")
        connected.close()

        self.click_button(RESTART_FROM_RIGHT, 131)
        wait_for_port(self.qb.port, True)
        self.assertEqual(["hello.txt"], listed_by_a_client(self.qb.port))

        artefacts = artefact_dir()
        first = self.x.steady_screenshot(self.window, os.path.join(artefacts, "window-server.png"))
        centres = tab_centres(first)
        self.assertEqual(len(TABS), len(centres), centres)
        # Right to left, so that each click shows another page and the last one
        # brings the first tab back as it was.
        shown = first
        for name, x in reversed(list(zip(TABS, centres))):
            with self.subTest(tab=name):
                self.x.click(self.window, x, TAB_BAR_TOP + 12)
                path = os.path.join(artefacts, f"window-{name}.png")
                if name == TABS[0]:
                    self.x.screenshot_when(self.window, path, lambda p: p == first)
                else:
                    shown = self.x.screenshot_when(self.window, path,
                                                   lambda p, before=shown: p != before)

        self.x.close_until_exit(self.window, self.qb.process)
        code, stderr = self.qb.wait_exit()
        self.assertEqual(0, code, stderr)

    def test_losing_the_display_stops_the_server_first(self):
        client = Control(self.qb.port)
        self.addCleanup(client.close)
        self.assertTrue(client.cmd("USER alice").startswith("331"))
        client_port = client.sock.getsockname()[1]

        self.x.kill()
        code, stderr = self.qb.wait_exit()
        # The toolkit ends the program with status 1 when its display is gone; the
        # server was switched off before that, so every client saw a clean close.
        self.assertEqual(1, code, stderr)
        self.assertTrue(client.closed())
        with open(self.qb.path("quillbox.log"), encoding="ascii") as log:
            self.assertIn(f"127.0.0.1:{client_port} Stat Disconnected.", log.read())


# How a desktop may show the window: font resolutions with the toolkit's scaling
# off, and scale factors. name: (environment, whether the README shows it)
DISPLAYS = {
    "96dpi": ({"QT_FONT_DPI": "96", "QT_ENABLE_HIGHDPI_SCALING": "0"}, True),
    "120dpi": ({"QT_FONT_DPI": "120", "QT_ENABLE_HIGHDPI_SCALING": "0"}, False),
    "144dpi": ({"QT_FONT_DPI": "144", "QT_ENABLE_HIGHDPI_SCALING": "0"}, True),
    "scale1.5": ({"QT_SCALE_FACTOR": "1.5"}, False),
    "scale2": ({"QT_SCALE_FACTOR": "2"}, True),
}


def same_picture(first, second):
    """True when two pictures have the same pixels (ImageMagick's compare exits 0)."""
    if not os.path.exists(second):
        return False
    return subprocess.run(["compare", "-metric", "AE", first, second, "null:"],
                          capture_output=True).returncode == 0


def picture_size(path):
    """(width, height) of a picture, or None when there is none."""
    if not os.path.exists(path):
        return None
    shown = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True,
                           text=True, check=True).stdout.split()
    return tuple(int(value) for value in shown)


class ScreenshotTest(unittest.TestCase):
    """Each tab photographed at every font resolution and scale factor; the pictures
    the README shows are written into docs/, so they are never older than the window."""

    def photographed_server(self, x):
        """A windowed server with two users whose homes have the same path on every
        run, so that the Utenti tab's picture changes only when the window does."""
        qb = WindowedQuillbox(x, table=False)
        subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "init"], check=True,
                       capture_output=True)
        for user, full_name, rights in (("anna", "Anna Rossi", "all"),
                                        ("marco", "Marco Bianchi", "candownl,canchgdir")):
            home = os.path.join(tempfile.gettempdir(), "quillbox-docs", user)
            os.makedirs(home, exist_ok=True)
            subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "add", user, "--home", home,
                            "--name", full_name, "--rights", rights],
                           input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        return qb

    def photograph(self, name, environment):
        """The window's size on the screen and the pictures of its three tabs."""
        with XServer(1800, 1400) as x:
            x.env.update(environment)
            qb = self.photographed_server(x)
            try:
                qb.start()
                window = x.find_window()
                x.run("xdotool", "windowfocus", "--sync", window)
                pictures = []
                for tab in TABS:
                    if pictures:
                        x.run("xdotool", "key", "ctrl+Tab")
                    path = os.path.join(artefact_dir(), f"window-{tab}-{name}.png")
                    if pictures:
                        x.screenshot_when(window, path,
                                          lambda p, before=pictures[-1]: p != x.pixels(before))
                    x.steady_screenshot(window, path)
                    pictures.append(path)
                # A window manager keeps the window from being dragged smaller than
                # its content: the size it opens at is its least size or more.
                width, height = x.geometry(window)[2:]
                least_width, least_height = x.least_size(window)
                self.assertGreater(least_width, 0)
                self.assertGreater(least_height, 0)
                self.assertEqual(least_width, width)
                self.assertLessEqual(least_height, height)
                return (width, height), pictures
            finally:
                qb.signal(signal.SIGTERM)
                qb.wait_exit(timeout=60)
                qb.cleanup()

    def test_every_tab_at_every_size(self):
        sizes = {}
        for name, (environment, shown) in DISPLAYS.items():
            with self.subTest(name):
                sizes[name], pictures = self.photograph(name, environment)
                if not shown:
                    continue
                for path in pictures:
                    kept = os.path.join(DOCS, os.path.basename(path))
                    # The Server tab shows the time and a port of its own on every
                    # run: a picture is replaced when the window's size changed (its
                    # layout did), or when asked to (QB_UPDATE_DOCS=1), so that a run
                    # leaves the checkout as it was.
                    if os.environ.get("QB_UPDATE_DOCS") or picture_size(path) != picture_size(kept):
                        if not same_picture(path, kept):
                            # Without the time stamps ImageMagick writes, an unchanged
                            # picture is an unchanged file.
                            subprocess.run(["convert", path, "-strip", kept], check=True)
        width, height = sizes["96dpi"]
        # Scaling draws the same layout larger; a larger font grows the window.
        for name, scale in (("scale1.5", 1.5), ("scale2", 2)):
            self.assertLessEqual(abs(sizes[name][0] - scale * width), 2, sizes)
            self.assertLessEqual(abs(sizes[name][1] - scale * height), 2, sizes)
        self.assertLess(sizes["96dpi"], sizes["120dpi"])
        self.assertLess(sizes["120dpi"], sizes["144dpi"])


def damage_header(qb):
    """A header length far past the end of the file: the table cannot be opened."""
    with open(qb.path("quillboxuser.dbf"), "r+b") as f:
        f.seek(8)
        f.write((60000).to_bytes(2, "little"))


class SignalWithADialogOpenTest(unittest.TestCase):
    """SIGTERM and SIGINT end the program while a modal dialog waits for an answer,
    whose own event loop would otherwise keep it running."""

    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)

    def assert_ends_on(self, qb, signo):
        qb.signal(signo)
        try:
            code, stderr = qb.wait_exit(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail(f"still running 60 s after signal {signo} with a dialog open")
        self.assertEqual(0, code, stderr)

    def find_boxes(self, qb, count, shot):
        """Waits for the window and its boxes; when they do not come, says what there
        was instead: whether the program still ran, its windows, its output, the screen."""
        try:
            self.x.find_windows(count, pid=qb.process.pid)
        except AssertionError as error:
            self.x.screenshot("root", shot)
            windows = self.x.run("xdotool", "search", "--pid", str(qb.process.pid), "--name",
                                 ".*", check=False).split()
            names = [self.x.run("xdotool", "getwindowname", w, check=False).strip()
                     for w in windows]
            raise AssertionError(f"{error}; exit status {qb.process.poll()}, windows {names}, "
                                 f"screen in {shot}, standard error: "
                                 f"{qb.stderr_now()[-2000:]!r}") from None

    def test_start_up_error_box(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = {
            # name: (server, signal, restarts that fail while the box is open)
            "missing table": (lambda: WindowedQuillbox(self.x, table=False), signal.SIGTERM, 0),
            "damaged table": (lambda: WindowedQuillbox(self.x), signal.SIGINT, 0),
            # The failed restart opens a second box from inside the signal's own
            # handler; the next signal must still be taken.
            "port taken": (lambda: WindowedQuillbox(self.x, port=taken.getsockname()[1]),
                           signal.SIGTERM, 1),
        }
        artefacts = artefact_dir()
        for name, (make, signo, restarts) in cases.items():
            with self.subTest(name):
                qb = make()
                try:
                    if name == "damaged table":
                        damage_header(qb)
                    qb.start(expect_running=False)
                    self.find_boxes(qb, 2, os.path.join(artefacts, f"no-box-{name}.png"))
                    for extra in range(restarts):
                        qb.signal(signal.SIGHUP)
                        self.x.find_windows(3 + extra, pid=qb.process.pid)
                    self.x.screenshot("root", os.path.join(
                        artefacts, f"error-box-{name.replace(' ', '-')}.png"))
                    self.assert_ends_on(qb, signo)
                finally:
                    qb.cleanup()

    def test_question_open_with_a_client_connected(self):
        qb = window_server(self.x)
        self.addCleanup(qb.cleanup)
        qb.start()
        window = self.x.find_window()
        client = Control(qb.port)
        self.addCleanup(client.close)
        self.assertTrue(client.cmd("USER alice").startswith("331"))
        self.assertTrue(client.cmd(f"PASS {PASSWORD}").startswith("230"))
        client_port = client.sock.getsockname()[1]

        # On the Utenti tab, a click in alice's row and Ctrl+Delete ask whether to
        # delete her.
        artefacts = artefact_dir()
        first = self.x.steady_screenshot(window, os.path.join(artefacts, "before-question.png"))
        users_tab = tab_centres(first)[TABS.index("users")]
        self.x.click(window, users_tab, TAB_BAR_TOP + 12)
        self.x.screenshot_when(window, os.path.join(artefacts, "users-tab.png"),
                               lambda p: p != first)
        self.x.click(window, 40, TAB_BAR_TOP + 60)
        self.x.run("xdotool", "windowfocus", "--sync", window, "key", "ctrl+Delete")
        self.x.find_windows(2, pid=qb.process.pid)
        self.x.screenshot("root", os.path.join(artefacts, "delete-question.png"))

        self.assert_ends_on(qb, signal.SIGTERM)
        # The server was stopped as on closing the window, and the question left
        # unanswered deleted nobody.
        self.assertTrue(client.closed())
        with open(qb.path("quillbox.log"), encoding="ascii") as log:
            self.assertIn(f"127.0.0.1:{client_port} Stat Disconnected.", log.read())
        listed = subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, "list"], check=True,
                                capture_output=True, text=True).stdout
        self.assertIn("alice", listed)


if __name__ == "__main__":
    harness.main()
