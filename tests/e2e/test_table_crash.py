"""The user tool killed at every write: the table stays consistent and no ghost logs in."""

import ftplib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import Quillbox

# Independent readers of the table, run by the Python that has them.
READERS = r"""
import sys, dbf, dbfread
path = sys.argv[1]
names = sorted(r["USERNAME"].strip() for r in dbfread.DBF(path, encoding="cp1252"))
table = dbf.Table(path, codepage="cp1252")
table.open(dbf.READ_ONLY)
other = sorted(r.username.strip() for r in table if not dbf.is_deleted(r))
table.close()
assert names == other, (names, other)
print("\n".join(names))
"""

BASE_USERS = {"alice": "alice pw", "zoe": "zoe pw"}


def run_tool(directory, *args, password=None, strace_kill_at=None):
    command = [harness.USERS_TOOL, "--dir", directory, *args]
    env = None
    if strace_kill_at is not None:
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64,write",
                   "-e", f"inject=pwrite64:signal=SIGKILL:when={strace_kill_at}"] + command
        # The leak checker of a sanitizer build cannot run under ptrace.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return subprocess.run(command, input=(password + "\n") if password is not None else "",
                          capture_output=True, text=True, timeout=60, env=env)


def tool(directory, *args, password=None):
    result = run_tool(directory, *args, password=password)
    if result.returncode != 0:
        raise AssertionError(f"quillbox-users {args}: {result.stderr}")
    return result.stdout


def listed_users(directory):
    lines = tool(directory, "list").splitlines()[1:-1]
    return sorted(line[6:27].strip() for line in lines)  # the USER column


def reader_names(directory):
    result = subprocess.run([sys.executable, "-c", READERS,
                             os.path.join(directory, "quillboxuser.dbf")],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"independent readers failed: {result.stderr}")
    return sorted(result.stdout.split())


def logs_in(port, user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    try:
        ftp.login(user, password)
        return True
    except ftplib.error_perm:
        return False
    finally:
        ftp.close()


class KilledToolTest(unittest.TestCase):
    def setUp(self):
        self.qb = Quillbox(table=False)
        self.base = self.qb.path("base")
        os.makedirs(self.base)
        tool(self.base, "init")
        self.home = self.qb.path("home")
        os.makedirs(self.home)
        for name, password in BASE_USERS.items():
            tool(self.base, "add", name, "--home", self.home, "--rights", "candownl",
                 password=password)

    def tearDown(self):
        self.qb.cleanup()

    def fresh_copy(self):
        """The base table in the server's data directory, as it was before the kill."""
        for name in ("quillboxuser.dbf", "quillboxuser.mdx"):
            shutil.copy2(os.path.join(self.base, name), self.qb.path(name))

    def check_consistent(self, expected_choices, killed_name, killed_password):
        """After a kill: the tool, the readers and the server agree, and nothing half-done
        logs in."""
        directory = self.qb.dir
        users = listed_users(directory)
        self.assertIn(users, expected_choices)
        self.assertEqual(users, reader_names(directory))
        self.qb.start()
        try:
            port = self.qb.port
            for name, password in BASE_USERS.items():
                if name in users:
                    self.assertTrue(logs_in(port, name, password), name)
            self.assertFalse(logs_in(port, killed_name, ""))
            self.assertEqual(killed_name in users, logs_in(port, killed_name, killed_password))
            # The next user added works, and no one logs in under another's name.
            tool(directory, "add", "yan", "--home", self.home, "--rights", "all",
                 password="yan pw")
            self.assertTrue(logs_in(port, "yan", "yan pw"))
            self.assertFalse(logs_in(port, killed_name, "yan pw"))
            self.assertFalse(logs_in(port, killed_name, ""))
        finally:
            self.qb.stop()
        self.assertEqual(sorted(users + ["yan"]), listed_users(directory))
        self.assertEqual(sorted(users + ["yan"]), reader_names(directory))
        # Whatever the table says is what an index made afresh from it says.
        os.unlink(self.qb.path("quillboxuser.mdx"))
        self.assertEqual(sorted(users + ["yan"]), listed_users(directory))
        if killed_name in users:
            tool(directory, "set", killed_name, "--rights", "none")
            tool(directory, "del", killed_name)
        else:
            self.assertNotEqual(0, run_tool(directory, "set", killed_name, "--rights",
                                            "all").returncode)
        self.assertNotIn(killed_name, listed_users(directory))

    def kill_points(self, *args, password=None):
        """Runs the tool once per write, killed at that write; yields after each kill."""
        for point in range(1, 60):
            self.fresh_copy()
            result = run_tool(self.qb.dir, *args, password=password, strace_kill_at=point)
            if result.returncode == 0:
                self.assertGreater(point, 1, "the tool wrote nothing")
                return
            self.assertIn(result.returncode, (-9, 128 + 9), result.stderr)
            yield point
        self.fail("the tool never finished")

    def test_add_killed_at_every_write(self):
        before = sorted(BASE_USERS)
        for point in self.kill_points("add", "zed", "--home", self.home, "--rights", "all",
                                      password="zed pw"):
            with self.subTest(write=point):
                self.check_consistent([before, sorted(before + ["zed"])], "zed", "zed pw")

    def test_del_killed_at_every_write(self):
        tool(self.base, "add", "zed", "--home", self.home, "--rights", "all",
             password="zed pw")
        after = sorted(BASE_USERS)
        for point in self.kill_points("del", "zed"):
            with self.subTest(write=point):
                self.check_consistent([sorted(after + ["zed"]), after], "zed", "zed pw")

    def test_table_and_index_are_private_and_stay_so(self):
        for name in ("quillboxuser.dbf", "quillboxuser.mdx"):
            path = os.path.join(self.base, name)
            self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode), name)
        os.chmod(os.path.join(self.base, "quillboxuser.dbf"), 0o640)
        tool(self.base, "passwd", "alice", password="new pw")
        tool(self.base, "del", "zoe")
        self.assertEqual(0o640, stat.S_IMODE(
            os.stat(os.path.join(self.base, "quillboxuser.dbf")).st_mode))
        os.unlink(os.path.join(self.base, "quillboxuser.mdx"))
        tool(self.base, "list")
        self.assertEqual(0o600, stat.S_IMODE(
            os.stat(os.path.join(self.base, "quillboxuser.mdx")).st_mode))


if __name__ == "__main__":
    harness.main()
