"""Each user is held inside the home directory, against the real binary and
real clients: replacing a file needs the right to delete it, links lead
nowhere outside the home, FIFOs and odd names are refused, a restart past
the end is refused, and no reply shows where a home lies on the server."""

import ftplib
import io
import os
import subprocess
import unittest

import harness
from harness import Control, Quillbox

PASSWORD = "pw"


def tool(qb, *args, password=None):
    subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, *args],
                   input=(password + "\n") if password is not None else "",
                   capture_output=True, text=True, check=True)


def server_with(users):
    """A started server whose table holds `users`: {name: rights}; each gets a home."""
    qb = Quillbox(table=False)
    tool(qb, "init")
    for name, rights in users.items():
        os.makedirs(qb.path("homes", name))
        tool(qb, "add", name, "--home", qb.path("homes", name), "--rights", rights,
             password=PASSWORD)
    qb.outside = qb.path("outside")
    os.makedirs(os.path.join(qb.outside, "sub"))
    write(os.path.join(qb.outside, "secret.txt"), b"secret")
    return qb.start()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Every file and directory below `root`, with the content of each file."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(folder, name), root)] = "<dir>"
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = read(path)
    return found


def login(qb, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", qb.port, timeout=10)
    ftp.login(user, PASSWORD)
    return ftp


def refused(test, call, *args):
    """The text of the 4xx/5xx reply `call` got."""
    with test.assertRaises((ftplib.error_perm, ftplib.error_temp)) as caught:
        call(*args)
    return str(caught.exception)


class HomePathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = server_with({"up": "canupload,candownl", "all": "all"})

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def home(self, user, *parts):
        return self.qb.path("homes", user, *parts)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "20", *args],
                              capture_output=True, text=True, timeout=30)

    def test_replacing_a_file_needs_the_delete_right(self):
        write(self.home("up", "existing.txt"), b"keep this")
        upload = os.path.join(self.qb.dir, "upload.txt")
        write(upload, b"overwritten")
        url = f"ftp://up:{PASSWORD}@127.0.0.1:{self.qb.port}/"
        result = self.curl("-T", upload, url + "existing.txt")
        self.assertNotEqual(0, result.returncode)
        self.assertEqual(b"keep this", read(self.home("up", "existing.txt")))

        ftp = login(self.qb, "up")
        self.assertEqual("550 Permission denied.",
                         refused(self, ftp.storbinary, "STOR existing.txt",
                                 io.BytesIO(b"XX"), 8192, None, 5))
        self.assertEqual(b"keep this", read(self.home("up", "existing.txt")))
        self.assertEqual(0, self.curl("-T", upload, "--append", url + "existing.txt").returncode)
        self.assertEqual(b"keep thisoverwritten", read(self.home("up", "existing.txt")))
        self.assertEqual(0, self.curl("-T", upload, url + "new.txt").returncode)
        self.assertEqual(b"overwritten", read(self.home("up", "new.txt")))
        ftp.quit()

        write(self.home("all", "existing.txt"), b"keep this")
        result = self.curl("-T", upload, f"ftp://all:{PASSWORD}@127.0.0.1:{self.qb.port}/existing.txt")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(b"overwritten", read(self.home("all", "existing.txt")))

    def test_links_out_of_the_home_lead_nowhere(self):
        home = self.home("all", "links")
        os.makedirs(os.path.join(home, "dir"))
        write(os.path.join(home, "file.txt"), b"inside")
        os.symlink(self.qb.outside, os.path.join(home, "out"))
        os.symlink(os.path.join(self.qb.outside, "secret.txt"), os.path.join(home, "secret"))
        os.symlink("../../../outside/secret.txt", os.path.join(home, "relsecret"))
        os.symlink("file.txt", os.path.join(home, "in"))
        before = tree(self.qb.outside)

        ftp = login(self.qb, "all")
        ftp.cwd("links")
        for name in ("secret", "relsecret", "out/secret.txt"):
            with self.subTest(name=name):
                self.assertTrue(refused(self, ftp.retrbinary, f"RETR {name}", lambda _: None)
                                .startswith("550"))
                self.assertTrue(refused(self, ftp.size, name).startswith("550"))
                if "/" in name:  # a link itself may be renamed; what it leads to not
                    self.assertTrue(refused(self, ftp.rename, name, "stolen").startswith("550"))
        self.assertEqual(["out"], ftp.nlst("out"))  # the link itself, nothing behind it
        self.assertTrue(refused(self, ftp.storbinary, "STOR out/planted",
                                io.BytesIO(b"x")).startswith("550"))
        self.assertTrue(refused(self, ftp.storbinary, "APPE out/secret.txt",
                                io.BytesIO(b"x")).startswith("550"))
        self.assertTrue(refused(self, ftp.mkd, "out/made").startswith("550"))
        self.assertTrue(refused(self, ftp.rmd, "out/sub").startswith("550"))
        self.assertTrue(refused(self, ftp.delete, "out/secret.txt").startswith("550"))
        self.assertTrue(refused(self, ftp.rename, "file.txt", "out/planted").startswith("550"))
        # A link out of the home leads to no directory of the user's.
        self.assertTrue(refused(self, ftp.cwd, "out").startswith("550"))

        chunks = []
        ftp.retrbinary("RETR in", chunks.append)
        self.assertEqual(b"inside", b"".join(chunks))
        self.assertEqual(6, ftp.size("in"))
        ftp.quit()
        self.assertEqual(before, tree(self.qb.outside))

    def test_the_home_itself_is_never_removed(self):
        ftp = login(self.qb, "all")
        for path in ("/", ".", "/.", "..", "sub/.."):
            with self.subTest(path=path):
                self.assertTrue(refused(self, ftp.rmd, path).startswith("550"))
                self.assertTrue(os.path.isdir(self.home("all")))
        os.makedirs(self.home("all", "a"))
        os.makedirs(self.home("all", "b"))
        ftp.rename("a", "b")  # all holds candeldir: the empty b is replaced
        self.assertFalse(os.path.exists(self.home("all", "a")))
        os.rmdir(self.home("all", "b"))
        ftp.quit()

    def test_names_with_line_breaks_or_nul_are_refused(self):
        before = tree(self.home("all"))
        client = Control(self.qb.port)
        client.cmd("USER all")
        self.assertTrue(client.cmd(f"PASS {PASSWORD}").startswith("230"))
        # Telnet's CR NUL is a CR on its own.
        for line in (b"MKD bad\r\x00name\r\n", b"MKD bad\x00name\r\n", b"RNFR nothing\r\n",
                     b"RNTO bad\r\x00name\r\n"):
            with self.subTest(line=line):
                client.send(line)
                reply = client.reply()[-1]
                if not line.startswith(b"RNFR"):
                    self.assertTrue(reply.startswith("550"), reply)
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        client.close()
        self.assertEqual(before, tree(self.home("all")))

    def test_a_restart_past_the_end_of_the_file_is_refused(self):
        write(self.home("all", "short.txt"), b"0123456789")
        ftp = login(self.qb, "all")
        self.assertEqual("554 Requested action not taken: invalid REST parameter.",
                         refused(self, ftp.storbinary, "STOR short.txt", io.BytesIO(b"tail"),
                                 8192, None, 2000000000))
        self.assertEqual(b"0123456789", read(self.home("all", "short.txt")))
        ftp.storbinary("STOR short.txt", io.BytesIO(b"AB"), rest=10)
        self.assertEqual(b"0123456789AB", read(self.home("all", "short.txt")))
        ftp.quit()

    def test_replies_never_show_where_the_home_lies(self):
        ftp = login(self.qb, "all")
        replies = [
            refused(self, ftp.retrbinary, "RETR /missing/file.txt", lambda _: None),
            refused(self, ftp.storbinary, "STOR /missing/file.txt", io.BytesIO(b"x")),
            refused(self, ftp.delete, "/missing.txt"),
            refused(self, ftp.mkd, "/missing/dir"),
            refused(self, ftp.rename, "/missing.txt", "/other.txt"),
        ]
        self.assertEqual('550 Unable to open file "/missing/file.txt"', replies[0])
        for reply in replies:
            self.assertNotIn(self.qb.dir, reply)
        ftp.quit()


class FifoTest(unittest.TestCase):
    def test_a_fifo_is_refused_and_the_server_still_stops(self):
        qb = server_with({"all": "all"})
        try:
            os.mkfifo(qb.path("homes", "all", "pipe"))
            ftp = login(qb, "all")
            self.assertEqual('550 Unable to open file "/pipe"',
                             refused(self, ftp.retrbinary, "RETR pipe", lambda _: None))
            self.assertEqual('550 Unable to open file "/pipe"',
                             refused(self, ftp.storbinary, "APPE pipe", io.BytesIO(b"x")))
            self.assertEqual("200 NOOP Command successful.", ftp.sendcmd("NOOP"))
            self.assertEqual(0, qb.stop(timeout=20))
        finally:
            qb.cleanup()


if __name__ == "__main__":
    harness.main()
