"""The real window on a private X server: start it, find it, click it, photograph it,
close it. Needs Xvfb, xdotool, ImageMagick and python3-xlib."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from Xlib import X, display as xdisplay, protocol

import harness
from harness import Quillbox

TITLE = "merrow Quillbox"


class XServer:
    """A private Xvfb on the first free display; no window manager runs on it.
    Programs on it reach the session bus at `bus` (a D-Bus address), or none."""

    def __init__(self, width=800, height=600, bus=None):
        self.size = (width, height)
        self.runtime_dir = tempfile.mkdtemp(prefix="qb_xdg_")
        read_end, write_end = os.pipe()
        # -displayfd: the server picks a free display and writes its number when ready.
        # -noreset: by default the server resets when its last client leaves, and a
        # program started during the reset (the next case of a test) cannot connect.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
             "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            number = ready.readline().strip()
        if not number:
            raise RuntimeError(f"Xvfb did not start (status {self.process.wait(10)})")
        self.display = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime_dir)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        # The toolkit talks to whatever session bus it finds: the desktop's, or one
        # that libdbus starts for the display by itself where dbus-x11 is installed.
        # The bus is chosen here so that a test runs alike on every machine;
        # "disabled:" is an address at which no bus answers.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus or "disabled:"

    def run(self, *args, check=True):
        return subprocess.run(args, env=self.env, check=check, capture_output=True,
                              text=True, timeout=30).stdout

    def find_window(self, title=TITLE, timeout=30):
        """The id of the visible window named exactly `title`."""
        return self.find_windows(1, title, timeout)[0]

    def find_windows(self, count, title=TITLE, timeout=30, pid=None):
        """The ids of the visible windows named exactly `title` (of process `pid`
        alone, when given), once there are at least `count` of them: a dialog bears
        its window's title."""
        owner = ["--pid", str(pid)] if pid is not None else []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.run("xdotool", "search", "--onlyvisible", *owner, "--name",
                             f"^{title}$", check=False).split()
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"not {count} windows named {title!r} within {timeout} s")

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        fields = dict(line.split("=", 1) for line in
                      self.run("xdotool", "getwindowgeometry", "--shell", window).split())
        return tuple(int(fields[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def least_size(self, window):
        """(width, height) below which a window manager lets nobody drag the window:
        the least size the program asks for in its size hints."""
        connection = xdisplay.Display(self.display)
        try:
            hints = connection.create_resource_object("window", int(window)).get_wm_normal_hints()
            return hints.min_width, hints.min_height
        finally:
            connection.close()

    def click(self, window, x, y):
        """A left click at (x, y) in the window's own coordinates. The pointer then
        leaves for the screen's corner, so that no control is photographed hovered."""
        self.run("xdotool", "mousemove", "--sync", "--window", window, str(x), str(y),
                 "click", "1", "mousemove", "--sync", str(self.size[0] - 1),
                 str(self.size[1] - 1))

    def screenshot(self, window, path):
        self.run("import", "-window", window, path)
        return path

    def screenshot_when(self, window, path, wanted, timeout=30):
        """Photographs the window until `wanted(pixels)` holds: a click returns before
        the program has drawn what it does. Returns the pixels."""
        deadline = time.monotonic() + timeout
        while True:
            pixels = self.pixels(self.screenshot(window, path))
            if wanted(pixels):
                return pixels
            if time.monotonic() > deadline:
                raise AssertionError(f"{path}: not the expected picture within {timeout} s")
            time.sleep(0.05)

    def steady_screenshot(self, window, path):
        """Photographs the window until two pictures in a row agree: what the program
        had queued to draw has been drawn."""
        last = [None]

        def same_as_last(pixels):
            same, last[0] = pixels == last[0], pixels
            return same
        return self.screenshot_when(window, path, same_as_last)

    def pixels(self, path):
        """The picture as rows of (r, g, b) tuples."""
        ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                             capture_output=True, timeout=30).stdout
        # P6 header: magic, width, height, maximum value, each followed by one blank.
        magic, width, height, _, data = ppm.split(maxsplit=4)
        assert magic == b"P6", magic
        width, height = int(width), int(height)
        return [[tuple(data[(row * width + col) * 3:(row * width + col) * 3 + 3])
                 for col in range(width)] for row in range(height)]

    def close_window(self, window):
        """Asks the window to close as a window manager would: WM_DELETE_WINDOW.
        (xdotool windowclose destroys the X window behind the program's back instead.)"""
        connection = xdisplay.Display(self.display)
        try:
            target = connection.create_resource_object("window", int(window))
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(
                window=target, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            target.send_event(event, event_mask=X.NoEventMask)
            connection.flush()
        finally:
            connection.close()

    def close_until_exit(self, window, process, attempts=3, timeout=10):
        """Asks the window to close until its program has ended. Under a heavy load a
        close request is now and then lost on its way (no window manager confirms it),
        so it is asked again before being called a hang."""
        for _ in range(attempts):
            self.close_window(window)
            try:
                return process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        raise AssertionError(f"the program still runs after {attempts} close requests")

    def kill(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def close(self):
        self.kill()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WindowedQuillbox(Quillbox):
    """The real binary with its window on `x_server`: no --headless."""

    def __init__(self, x_server, **kwargs):
        super().__init__(**kwargs)
        self.x_server = x_server

    def start(self, expect_running=True):
        self.lines = []
        self.process = subprocess.Popen(
            [harness.BINARY, "--dir", self.dir], cwd=self.dir, env=self.x_server.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Read at once: a program whose standard error nobody reads (a sanitizer's
        # reports, the toolkit's warnings) stops at its first write to a full pipe.
        self._stderr = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        if expect_running:
            wait_for_port(self.port, True)
        return self

    def _read_stderr(self):
        for chunk in iter(lambda: self.process.stderr.read1(65536), b""):
            self._stderr.append(chunk)

    def stderr_now(self):
        return b"".join(self._stderr).decode("utf-8", "replace")

    def wait_exit(self, timeout=20):
        code = self.process.wait(timeout=timeout)
        self._stderr_reader.join(timeout=10)
        return code, self.stderr_now()


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wait_for_port(port, open_, timeout=30):
    deadline = time.monotonic() + timeout
    while listening(port) != open_:
        if time.monotonic() > deadline:
            raise AssertionError(f"port {port} not {'open' if open_ else 'closed'} "
                                 f"within {timeout} s")
        time.sleep(0.02)
