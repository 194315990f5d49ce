"""Where quillbox and quillbox-users keep their data when no --dir is given, the first
run without a table, and --help and --version: the real programs in a temporary home."""

import ftplib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import free_port, tree

TABLE = "quillboxuser.dbf"


class Desktop:
    """A home of its own, an environment without a display, and a working directory
    that is neither the home nor the data directory."""

    def __init__(self, home_name="home", xdg=None):
        self.root = tempfile.mkdtemp(prefix="qb_datadir_")
        self.home = os.path.join(self.root, home_name)
        self.cwd = os.path.join(self.root, "elsewhere")
        os.makedirs(self.home)
        os.makedirs(self.cwd)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        self.env["HOME"] = self.home
        if xdg is not None:
            self.env["XDG_DATA_HOME"] = xdg

    def run(self, argv, stdin=None):
        return subprocess.run(argv, cwd=self.cwd, env=self.env, input=stdin, text=True,
                              capture_output=True, timeout=60)

    def users(self, *args, stdin=None, tool=None):
        return self.run([tool or harness.USERS_TOOL, *args], stdin=stdin)

    def start(self, *args, binary=None):
        """The server, headless; waits until it listens."""
        process = subprocess.Popen([binary or harness.BINARY, "--headless", *args],
                                   cwd=self.cwd, env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        lines = []
        for line in process.stdout:
            lines.append(line)
            if "Server attivo sulla porta" in line:
                return process
        process.wait(timeout=20)
        raise AssertionError(f"server did not start: {lines} {process.stderr.read()}")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def stop(process):
    process.send_signal(signal.SIGTERM)
    code = process.wait(timeout=20)
    process.stdout.close()
    process.stderr.close()
    return code


def log_in(port, user, password):
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", port, timeout=10)
        ftp.login(user, password)
        return ftp.nlst()


class DataDirTest(unittest.TestCase):
    def setUp(self):
        self.desktop = None

    def tearDown(self):
        if self.desktop:
            self.desktop.cleanup()

    def test_first_run_creates_nothing_and_its_commands_set_up_the_directory(self):
        # A home whose path a shell would take apart: the printed commands must still
        # work as pasted.
        self.desktop = desktop = Desktop(home_name="la mia casa ' $HOME")
        data_dir = os.path.join(desktop.home, ".local", "share", "quillbox")
        result = desktop.run([harness.BINARY, "--headless"])
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertIn(data_dir, result.stderr)
        self.assertEqual([], tree(desktop.home))  # nothing made unasked
        self.assertEqual([], tree(desktop.cwd))
        commands = [line.strip() for line in result.stderr.splitlines()
                    if line.strip().startswith("quillbox-users ")]
        self.assertEqual(2, len(commands), result.stderr)
        self.assertRegex(commands[0], r"^quillbox-users --dir .* init$")
        self.assertRegex(commands[1], r"^quillbox-users --dir .* add NOME --home CARTELLA")
        public = os.path.join(desktop.home, "Pubblici")
        os.makedirs(public)
        with open(os.path.join(public, "ciao.txt"), "w") as f:
            f.write("ciao\n")
        port = free_port()
        # The commands as a person would paste them into a shell, with a name and a home.
        script = "\n".join([
            commands[0],
            commands[1].replace("NOME", "anna").replace("CARTELLA", "\"$PUBLIC\""),
        ])
        bin_dir = os.path.join(desktop.root, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.abspath(harness.USERS_TOOL), os.path.join(bin_dir, "quillbox-users"))
        done = subprocess.run(
            ["sh", "-ec", script], cwd=desktop.cwd, input="segreto\n", text=True,
            env=dict(desktop.env, PATH=bin_dir + os.pathsep + desktop.env["PATH"], PUBLIC=public),
            capture_output=True, timeout=60)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(os.path.isfile(os.path.join(data_dir, TABLE)))
        self.assertEqual(0o700, os.stat(data_dir).st_mode & 0o777)
        with open(os.path.join(data_dir, "quillbox.ini"), "a") as f:
            f.write(f"Porta={port}\n")
        # Both programs, without --dir, now find the table made there.
        listed = desktop.users("list")
        self.assertEqual(0, listed.returncode, listed.stderr)
        self.assertIn("anna", listed.stdout)
        server = desktop.start()
        try:
            self.assertEqual(["ciao.txt"], log_in(port, "anna", "segreto"))
        finally:
            self.assertEqual(0, stop(server))
        # The traffic log is the data directory's, not the working directory's.
        self.assertTrue(os.path.isfile(os.path.join(data_dir, "quillbox.log")))
        self.assertEqual([], tree(desktop.cwd))

    def test_xdg_data_home_names_the_base(self):
        self.desktop = desktop = Desktop()
        xdg = os.path.join(desktop.root, "xdg data")
        cases = [
            ("set and absolute", xdg, os.path.join(xdg, "quillbox")),
            ("relative, so ignored", "relative/share",
             os.path.join(desktop.home, ".local", "share", "quillbox")),
            ("empty", "", os.path.join(desktop.home, ".local", "share", "quillbox")),
        ]
        for name, value, expected in cases:
            with self.subTest(name):
                desktop.env["XDG_DATA_HOME"] = value
                made = desktop.users("init")
                self.assertEqual(0, made.returncode, made.stderr)
                self.assertIn(os.path.join(expected, TABLE), made.stdout)
                self.assertTrue(os.path.isfile(os.path.join(expected, TABLE)))
                # init never replaces a table: the second one is refused.
                self.assertEqual(1, desktop.users("init").returncode)
                shutil.rmtree(expected)
        self.assertFalse(os.path.exists(os.path.join(desktop.cwd, "relative")))

    def test_a_table_beside_the_program_wins_unless_dir_is_given(self):
        self.desktop = desktop = Desktop()
        # A portable copy: both programs and a table in one folder.
        portable = os.path.join(desktop.root, "portable")
        os.makedirs(portable)
        binary = shutil.copy(harness.BINARY, portable)
        tool = shutil.copy(harness.USERS_TOOL, portable)
        public = os.path.join(desktop.root, "pub")
        os.makedirs(public)
        self.assertEqual(0, desktop.users("init", tool=tool).returncode)
        # The copy without a table beside it used the home's data directory.
        xdg_table = os.path.join(desktop.home, ".local", "share", "quillbox", TABLE)
        self.assertTrue(os.path.isfile(xdg_table))
        self.assertEqual(0, desktop.users("--dir", portable, "init", tool=tool).returncode)
        port = free_port()
        with open(os.path.join(portable, "quillbox.ini"), "a") as f:
            f.write(f"Porta={port}\n")
        added = desktop.users("add", "piero", "--home", public, "--rights", "all",
                              stdin="pw\n", tool=tool)
        self.assertEqual(0, added.returncode, added.stderr)
        self.assertIn("piero", desktop.users("list", tool=tool).stdout)
        self.assertNotIn("piero", desktop.users("list").stdout)  # the installed one's table
        server = desktop.start(binary=binary)
        try:
            self.assertEqual([], log_in(port, "piero", "pw"))
        finally:
            self.assertEqual(0, stop(server))
        self.assertTrue(os.path.isfile(os.path.join(portable, "quillbox.log")))
        # --dir always wins, even over a table beside the program.
        other = os.path.join(desktop.root, "other")
        result = desktop.run([binary, "--headless", "--dir", other])
        self.assertEqual(1, result.returncode)
        self.assertIn(f"quillbox-users --dir {other} init", result.stderr)
        self.assertFalse(os.path.exists(other))

    def test_help_version_and_wrong_options(self):
        self.desktop = desktop = Desktop()
        cases = [
            # program, arguments, exit status, stream, pattern
            (harness.BINARY, ["--version"], 0, "stdout", r"^quillbox \d+\.\d+(\.\d+)?\n$"),
            (harness.USERS_TOOL, ["--version"], 0, "stdout",
             r"^quillbox-users \d+\.\d+(\.\d+)?\n$"),
            (harness.BINARY, ["--help"], 0, "stdout", r"XDG_DATA_HOME"),
            (harness.USERS_TOOL, ["--help"], 0, "stdout", r"XDG_DATA_HOME"),
            (harness.BINARY, ["--frob"], 2, "stderr", r"--frob"),
            (harness.BINARY, ["--dir"], 2, "stderr", r"--dir"),
            (harness.USERS_TOOL, ["frob"], 2, "stderr", r"frob"),
            (harness.USERS_TOOL, ["--dir"], 2, "stderr", r"--dir"),
            (harness.USERS_TOOL, ["list"], 1, "stderr", r"init"),
        ]
        for program, args, code, stream, pattern in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                result = desktop.run([program, *args])
                self.assertEqual(code, result.returncode, result.stderr)
                self.assertRegex(getattr(result, stream), pattern)
        # Both report the one version.
        versions = {desktop.run([p, "--version"]).stdout.split()[1]
                    for p in (harness.BINARY, harness.USERS_TOOL)}
        self.assertEqual(1, len(versions))
        self.assertEqual([], tree(desktop.home))


if __name__ == "__main__":
    harness.main()
