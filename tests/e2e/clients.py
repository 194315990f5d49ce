"""Shared fixture of the client tests: the real binary with a user who holds every
right, a source tree that looks like a user's files (nested directories, blanks
and accented letters in names, a directory of 5,000 small files, a few larger
binary files, fixed modification times in the past), and checks that compare
two trees by content and by modification time.

Every failure message carries the output of the client runs of that test and
the end of the server's traffic log, so a failing run shows what was said."""

import calendar
import contextlib
import ftplib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

import ftpdata
from ftpdata import PASSWORD, sha256_file, write_random

USER = "alice"
# The large directory's size; the sanitizer builds run the same cases on a
# smaller one, since every session there costs many times more.
MANY_FILES = int(os.environ.get("QB_CLIENT_MANY_FILES", "5000"))
MANY_DIR = "many"
# The names whose bytes a listing must give back exactly.
ACCENTED = ["città.txt", "perché", "più è.bin"]
# Whole seconds in UTC, well over six months back, so every listing shows a year.
BASE_TIME = calendar.timegm((2021, 3, 14, 15, 9, 26))
LOG_TAIL_LINES = 60
OUTPUT_TAIL_CHARS = 6000


def small_tree_files():
    """(relative path, size) of the tree without the 5,000-file directory."""
    return [
        ("top.txt", 1234),
        ("città.txt", 4321),
        ("name with spaces.txt", 77),
        ("perché/più è.bin", 250_000),
        ("perché/plain.txt", 10),
        ("nested/a/b/c/deep.bin", 65_537),
        ("nested/a/empty.txt", 0),
        ("nested/a/b/mid file.dat", 102_400),  # exactly one transfer block
        ("large/first.bin", 3 * 1024 * 1024 + 12_345),
        ("large/second.bin", 2 * 1024 * 1024 - 1),
    ]


def many_name(index):
    return f"{MANY_DIR}/f{index:04d}.dat"


def make_tree(root, many=True):
    """Writes the source tree under `root` (created) and returns `root`."""
    files = small_tree_files()
    if many:
        # Sizes from 0 to a little over 1 KiB, so they differ from file to file.
        files += [(many_name(i), (i * 37) % 1100) for i in range(MANY_FILES)]
    for index, (name, size) in enumerate(files):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_random(path, size, seed=f"{name}-{size}")
        stamp = BASE_TIME + index * 61
        os.utime(path, (stamp, stamp))
    return root


def tree_files(root):
    """Relative paths of every file under root, sorted."""
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


def tree_dirs(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, names, _ in os.walk(root) for n in names)


def copy_tree(source, target):
    """Copies a tree keeping modification times (copy2)."""
    shutil.copytree(source, target, copy_function=shutil.copy2)
    return target


def truncate(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def tail(text, limit=OUTPUT_TAIL_CHARS):
    return text if len(text) <= limit else "…" + text[-limit:]


class ClientTest(unittest.TestCase):
    """One server per test class, a fresh remote and local directory per test."""

    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        cls.port = cls.qb.port
        cls.sources = tempfile.mkdtemp(prefix="qb_sources_")
        cls.small_tree = make_tree(os.path.join(cls.sources, "small"), many=False)
        cls.full_tree = make_tree(os.path.join(cls.sources, "full"), many=True)

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()
        shutil.rmtree(cls.sources, ignore_errors=True)

    def setUp(self):
        self.transcript = []
        self.local = tempfile.mkdtemp(prefix="qb_client_")
        self.addCleanup(shutil.rmtree, self.local, True)
        # Each test works below its own directory of the shared home.
        self.name = self._testMethodName
        self.remote = os.path.join(self.qb.home, self.name)
        os.mkdir(self.remote)

    # Running clients.

    def run_client(self, args, input=None, timeout=300, check=True, env=None, cwd=None):
        """Runs a client; its output joins the test's transcript, and a non-zero
        exit fails the test with that transcript."""
        full_env = None
        if env:
            full_env = dict(os.environ)
            full_env.update(env)
        try:
            result = subprocess.run(args, input=input, capture_output=True, timeout=timeout,
                                    env=full_env, cwd=cwd or self.local)
        except subprocess.TimeoutExpired as error:
            self.transcript.append(f"$ {args}\n(timed out after {timeout} s)\n"
                                   f"{self.decode(error.stdout)}{self.decode(error.stderr)}")
            self.fail(self.explain(f"{args[0]} did not finish"))
        out, err = self.decode(result.stdout), self.decode(result.stderr)
        self.transcript.append(f"$ {' '.join(args)}\n(exit {result.returncode})\n"
                               f"--- stdout\n{tail(out)}\n--- stderr\n{tail(err)}")
        if check and result.returncode != 0:
            self.fail(self.explain(f"{args[0]} exited with {result.returncode}"))
        result.out, result.err = out, err
        return result

    @staticmethod
    def decode(data):
        if data is None:
            return ""
        return data.decode("utf-8", "backslashreplace") if isinstance(data, bytes) else data

    @contextlib.contextmanager
    def explained(self, what):
        """Turns a client library's error into a failure that shows the traffic log."""
        try:
            yield
        except (OSError, EOFError, ftplib.Error) as error:
            self.fail(self.explain(f"{what}: {error!r}"))

    def explain(self, what):
        """`what`, the client output of this test and the end of the traffic log."""
        return "\n".join([what, "== client output", *self.transcript,
                          "== traffic log (end)", self.log_tail()])

    def log_tail(self):
        try:
            with open(self.qb.path("quillbox.log"), "rb") as f:
                lines = f.read().decode("utf-8", "backslashreplace").splitlines()
        except OSError as error:
            return str(error)
        return "\n".join(lines[-LOG_TAIL_LINES:])

    def url(self, path=""):
        """An ftp:// URL with the login, below this test's remote directory."""
        return (f"ftp://{USER}:{PASSWORD}@127.0.0.1:{self.port}/"
                f"{quote(self.name)}/{quote(path)}")

    # Trees on both sides.

    def remote_copy(self, tree, name="tree"):
        """Puts a copy of `tree` into this test's remote directory."""
        return copy_tree(tree, os.path.join(self.remote, name))

    def assertSameTree(self, expected, actual):
        """Same files (by SHA-256) and same directories under both roots."""
        self.assertEqual(tree_files(expected), tree_files(actual),
                         self.explain(f"files of {actual} differ from {expected}"))
        differing = [name for name in tree_files(expected)
                     if sha256_file(os.path.join(expected, name))
                     != sha256_file(os.path.join(actual, name))]
        self.assertEqual([], differing, self.explain(f"contents differ in {actual}"))
        self.assertEqual(tree_dirs(expected), tree_dirs(actual),
                         self.explain(f"directories of {actual} differ from {expected}"))

    def assertSameFile(self, expected, actual):
        self.assertTrue(os.path.isfile(actual), self.explain(f"{actual} is missing"))
        self.assertEqual(sha256_file(expected), sha256_file(actual),
                         self.explain(f"{actual} differs from {expected}"))

    def assertSameTimes(self, expected, actual, day_only=False):
        """Modification times of the files equal to the second, or to the local
        day where the client can learn no more (a listing that shows the year)."""
        def stamp(root, name):
            seconds = int(os.stat(os.path.join(root, name)).st_mtime)
            return time.strftime("%Y-%m-%d", time.localtime(seconds)) if day_only else seconds
        wrong = [(name, stamp(expected, name), stamp(actual, name))
                 for name in tree_files(expected)
                 if stamp(expected, name) != stamp(actual, name)]
        self.assertEqual([], wrong[:10], self.explain(
            f"{len(wrong)} modification times differ in {actual} (expected, got)"))

    def assertSameTime(self, expected, actual):
        """One file's modification time, to the second."""
        self.assertEqual(int(os.stat(expected).st_mtime), int(os.stat(actual).st_mtime),
                         self.explain(f"the time of {actual} differs from {expected}"))

    def assertNamesListed(self, names, listing):
        """Each name must come back exactly, as its own word sequence at a line's end."""
        lines = [line.rstrip("/") for line in listing.splitlines()]
        missing = [name for name in (name.rstrip("/") for name in names)
                   if not any(line == name or line.endswith(" " + name) or
                              line.endswith("/" + name) for line in lines)]
        self.assertEqual([], missing, self.explain("names missing from the listing"))


# Set inside the namespace the client tests run in, so they enter it once.
OWN_NETWORK = "QB_OWN_NETWORK"
# Room for the thousands of transfers of one test; the server's control port is
# picked below it.
OWN_PORT_RANGE = "20000 65535"


def main():
    """Every transfer leaves a port closing down (TIME_WAIT) for a minute, and a
    client test makes thousands; two of them at once can fill the machine's
    range, and then a client that binds its data socket before connecting
    (ncftp) fails. Where the machine allows it, each runs in a network of its own."""
    import harness
    if OWN_NETWORK not in os.environ:
        argv = [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        command = harness.own_network_command(OWN_PORT_RANGE, argv)
        if command is not None:
            os.environ[OWN_NETWORK] = "1"
            sys.exit(subprocess.run(command).returncode)
    harness.main()
