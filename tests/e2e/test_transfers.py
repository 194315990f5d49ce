"""Downloads, uploads and listings with real clients against the real binary:
curl, lftp, wget, Python's ftplib and a MODE Z client built on Python's zlib.
Every file must arrive byte-identical."""

import ftplib
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib

import harness
import ftpdata
from ftpdata import PASSWORD, sha256_file, write_random

SIZE = 3 * 1024 * 1024 + 12345  # several blocks and an odd tail


class TransferTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        cls.url = f"ftp://alice:{PASSWORD}@127.0.0.1:{cls.qb.port}/"
        cls.baseline = ftpdata.Baseline(cls.qb)

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def setUp(self):
        self.local = tempfile.mkdtemp(prefix="qb_client_")
        # Each test works in its own directory under the shared home.
        self.name = self._testMethodName
        self.remote = os.path.join(self.qb.home, self.name)
        os.mkdir(self.remote)

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        self.baseline.check(self)

    def assertSameFile(self, expected, actual):
        self.assertEqual(os.path.getsize(expected), os.path.getsize(actual))
        self.assertEqual(sha256_file(expected), sha256_file(actual))

    def run_tool(self, args, timeout=60, **kwargs):
        result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
        self.assertEqual(0, result.returncode, f"{args}: {result.stderr}")
        return result


class CurlTest(TransferTestBase):
    def curl(self, *args):
        return self.run_tool(["curl", "-sS", "--max-time", "50", *args])

    def test_download_and_upload_in_every_data_connection_mode(self):
        source = write_random(os.path.join(self.remote, "source.bin"), SIZE, seed=1)
        modes = [
            ("EPSV", []),
            ("PASV", ["--disable-epsv"]),
            ("EPRT", ["-P", "127.0.0.1"]),
            ("PORT", ["-P", "127.0.0.1", "--disable-eprt"]),
        ]
        for label, options in modes:
            with self.subTest(label):
                local = os.path.join(self.local, label)
                self.curl(*options, f"{self.url}{self.name}/source.bin", "-o", local)
                self.assertSameFile(source, local)
                self.curl(*options, "-T", local, f"{self.url}{self.name}/up-{label}.bin")
                self.assertSameFile(source, os.path.join(self.remote, f"up-{label}.bin"))

    def test_append_and_resume_both_ways(self):
        source = write_random(os.path.join(self.local, "source.bin"), SIZE, seed=2)
        with open(source, "rb") as f:
            data = f.read()
        remote = os.path.join(self.remote, "file.bin")

        # Resumed download: the local file holds the first part.
        with open(remote, "wb") as f:
            f.write(data)
        partial = os.path.join(self.local, "partial.bin")
        with open(partial, "wb") as f:
            f.write(data[:1000001])
        self.curl("-C", "-", f"{self.url}{self.name}/file.bin", "-o", partial)
        self.assertSameFile(source, partial)

        # Resumed upload: the server holds the first part.
        with open(remote, "wb") as f:
            f.write(data[:777777])
        self.curl("-C", "-", "-T", source, f"{self.url}{self.name}/file.bin")
        self.assertSameFile(source, remote)

        # Append adds after the old content.
        tail = os.path.join(self.local, "tail.bin")
        with open(tail, "wb") as f:
            f.write(b"tail\r\n\x00\xff")
        self.curl("--append", "-T", tail, f"{self.url}{self.name}/file.bin")
        with open(remote, "rb") as f:
            self.assertEqual(data + b"tail\r\n\x00\xff", f.read())

    def test_listings(self):
        write_random(os.path.join(self.remote, "b.bin"), 1234)
        os.mkdir(os.path.join(self.remote, "adir"))
        listing = self.curl(f"{self.url}{self.name}/").stdout.splitlines()
        self.assertEqual("total 0", listing[0])
        self.assertRegex(listing[1], r"^drw-rw-r--   1 root     root          512 \w{3} \d\d "
                                     r"(\d\d:\d\d| \d{4}) adir$")
        self.assertRegex(listing[2], r"^-rw-rw-r--   1 root     root         1234 .* b\.bin$")
        self.assertEqual(3, len(listing))
        names = self.curl("-l", f"{self.url}{self.name}/").stdout.splitlines()
        self.assertEqual(["adir", "b.bin"], names)


class LftpTest(TransferTestBase):
    def lftp(self, script, mode_z=None):
        setup = f"set net:max-retries 1; set net:timeout 20; "
        if mode_z is not None:
            setup += f"set ftp:use-mode-z {'yes' if mode_z else 'no'}; "
        return self.run_tool(["lftp", "-c", f"{setup}open -u alice,{PASSWORD} "
                              f"-p {self.qb.port} 127.0.0.1; {script}"], timeout=120)

    def make_tree(self, root):
        os.makedirs(os.path.join(root, "sub", "deeper"))
        write_random(os.path.join(root, "one.bin"), SIZE, seed=3)
        with open(os.path.join(root, "text.txt"), "wb") as f:
            f.write(b"line one\r\nline two\nno end" * 5000)
        open(os.path.join(root, "sub", "empty"), "wb").close()
        write_random(os.path.join(root, "sub", "deeper", "two.bin"), 300000, seed=4)

    def assertSameTree(self, expected, actual):
        def files(root):
            return sorted(os.path.relpath(os.path.join(d, f), root)
                          for d, _, names in os.walk(root) for f in names)
        self.assertEqual(files(expected), files(actual))
        for name in files(expected):
            self.assertSameFile(os.path.join(expected, name), os.path.join(actual, name))

    def test_ls_get_put_with_lftps_defaults_and_mode_z_off(self):
        source = write_random(os.path.join(self.remote, "data.bin"), SIZE, seed=5)
        for mode_z in (None, False):  # None keeps lftp's defaults
            with self.subTest(mode_z=mode_z):
                local = os.path.join(self.local, f"got-{mode_z}.bin")
                out = self.lftp(f"cd {self.name}; ls; get data.bin -o {local}; "
                                f"put {local} -o put-{mode_z}.bin", mode_z=mode_z).stdout
                self.assertRegex(out, r"-rw-rw-r-- +1 root +root +%d .* data\.bin" % SIZE)
                self.assertSameFile(source, local)
                self.assertSameFile(source, os.path.join(self.remote, f"put-{mode_z}.bin"))
        # FEAT does not offer MODE Z, so lftp never turns it on by itself.
        with open(self.qb.path("quillbox.log"), "rb") as f:
            self.assertNotIn(b"MODE Z", f.read())

    def test_mirror_both_ways_and_continue(self):
        tree = os.path.join(self.local, "tree")
        self.make_tree(tree)
        self.lftp(f"cd {self.name}; mirror -R {tree} up")
        self.assertSameTree(tree, os.path.join(self.remote, "up"))

        back = os.path.join(self.local, "back")
        self.lftp(f"cd {self.name}; mirror up {back}")
        self.assertSameTree(tree, back)

        # An interrupted mirror: a shortened local file is completed, not restarted.
        with open(os.path.join(back, "one.bin"), "r+b") as f:
            f.truncate(1500000)
        os.remove(os.path.join(back, "sub", "deeper", "two.bin"))
        self.lftp(f"cd {self.name}; mirror --continue up {back}", mode_z=False)
        self.assertSameTree(tree, back)


class WgetTest(TransferTestBase):
    def test_wget_downloads_a_file(self):
        source = write_random(os.path.join(self.remote, "w.bin"), SIZE, seed=6)
        local = os.path.join(self.local, "w.bin")
        self.run_tool(["wget", "-q", "--tries=1", "--timeout=20", "-O", local,
                       f"{self.url}{self.name}/w.bin"])
        self.assertSameFile(source, local)


class FtplibTest(TransferTestBase):
    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.qb.port, timeout=20)
        ftp.login("alice", PASSWORD)
        ftp.cwd(self.name)
        return ftp

    def test_retr_stor_rest_nlst_mlsd(self):
        source = write_random(os.path.join(self.remote, "f.bin"), SIZE, seed=7)
        with open(source, "rb") as f:
            data = f.read()
        ftp = self.connect()
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp.set_pasv(passive)
                got = io.BytesIO()
                ftp.retrbinary("RETR f.bin", got.write)
                self.assertEqual(data, got.getvalue())
                got = io.BytesIO()
                ftp.retrbinary("RETR f.bin", got.write, rest=SIZE - 100)
                self.assertEqual(data[-100:], got.getvalue())
                ftp.storbinary(f"STOR s-{passive}.bin", io.BytesIO(data))
                self.assertSameFile(source, os.path.join(self.remote, f"s-{passive}.bin"))

        # A restarted STOR keeps the bytes before the offset.
        ftp.storbinary("STOR part.bin", io.BytesIO(data[:5000]))
        ftp.storbinary("STOR part.bin", io.BytesIO(data[4000:]), rest=4000)
        self.assertSameFile(source, os.path.join(self.remote, "part.bin"))

        # The offset is used once: the next RETR starts at 0 again.
        got = io.BytesIO()
        ftp.retrbinary("RETR f.bin", got.write, rest=10)
        self.assertEqual(data[10:], got.getvalue())
        got = io.BytesIO()
        ftp.retrbinary("RETR f.bin", got.write)
        self.assertEqual(data, got.getvalue())

        self.assertEqual(sorted(["f.bin", "part.bin", "s-True.bin", "s-False.bin"]),
                         sorted(ftp.nlst()))
        facts = dict(ftp.mlsd(facts=["type", "size"]))
        self.assertEqual({"type": "cdir", "size": facts["."]["size"]}, facts["."])
        self.assertEqual({"type": "file", "size": str(SIZE)}, facts["f.bin"])
        ftp.quit()

    def test_long_listing_arrives_whole_and_in_order(self):
        # Several send blocks of lines: every line once, in order, each ended by CR LF.
        count = 3000
        stamp = 1579089600  # 2020-01-15 12:00 UTC: the same date in every zone
        os.mkdir(os.path.join(self.remote, "sub"))
        os.utime(os.path.join(self.remote, "sub"), (stamp, stamp))
        names = [f"file{i:05d}-{'x' * (i % 40)}" for i in range(count)]
        for i, name in enumerate(names):
            path = os.path.join(self.remote, name)
            with open(path, "wb") as f:
                f.write(b"y" * (i % 1000))
            os.utime(path, (stamp, stamp))
        expected = [f"-rw-rw-r--   1 root     root     {i % 1000:8d} Jan 15  2020 {name}"
                    for i, name in enumerate(names)]
        expected.append("drw-rw-r--   1 root     root          512 Jan 15  2020 sub")
        ftp = self.connect()
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp.set_pasv(passive)
                raw = io.BytesIO()
                ftp.retrbinary("LIST", raw.write)
                self.assertEqual("total 0\r\n" + "".join(f"{line}\r\n" for line in expected),
                                 raw.getvalue().decode("ascii"))
                raw = io.BytesIO()
                ftp.retrbinary("NLST", raw.write)
                self.assertEqual("".join(f"{name}\r\n" for name in names + ["sub"]),
                                 raw.getvalue().decode("ascii"))
        ftp.quit()

    def test_stou_never_replaces_and_names_the_file(self):
        ftp = self.connect()
        names = []
        for content in (b"first", b"second", b""):
            reply = ftp.storbinary("STOU", io.BytesIO(content))
            self.assertTrue(reply.startswith("226"), reply)
            names.append(content)
        ftp.quit()
        stored = sorted(os.listdir(self.remote))
        self.assertEqual(["Nook00000.tmp", "Nook00001.tmp", "Nook00002.tmp"], stored)
        contents = []
        for name in stored:
            with open(os.path.join(self.remote, name), "rb") as f:
                contents.append(f.read())
        self.assertEqual([b"first", b"second", b""], contents)

    def test_stou_reply_names_the_new_file(self):
        with open(os.path.join(self.remote, "Nook00000.tmp"), "wb") as f:
            f.write(b"keep me")
        client = ftpdata.login(self.qb.port)
        client.cmd(f"CWD {self.name}")
        connect = ftpdata.pasv(client)
        client.send("STOU\r\n")
        data = connect()
        self.assertEqual("150 FILE: Nook00001.tmp", client.line())
        data.sendall(b"new")
        data.close()
        self.assertEqual("226 Closing data connection.", client.line())
        with open(os.path.join(self.remote, "Nook00000.tmp"), "rb") as f:
            self.assertEqual(b"keep me", f.read())
        with open(os.path.join(self.remote, "Nook00001.tmp"), "rb") as f:
            self.assertEqual(b"new", f.read())
        client.cmd("QUIT")


class RestartMarkerTest(TransferTestBase):
    """A REST offset is for the transfer command right after it, and for no other."""

    def transfer(self, client, before, line, upload=None):
        """`before` (REST and what follows it) on a fresh data port, then `line`;
        the data received (or None for an upload) and the last reply."""
        data = ftpdata.pasv(client)()
        for command, code in before:
            self.assertTrue(client.cmd(command).startswith(code), command)
        client.send(line + "\r\n")
        first = client.reply()[-1]
        if not first.startswith("150"):
            data.close()
            return None, first
        if upload is None:
            return ftpdata.drain(data), client.reply()[-1]
        data.sendall(upload)
        data.close()
        return None, client.reply()[-1]

    def test_an_offset_does_not_outlive_the_next_command(self):
        client = ftpdata.login(self.qb.port)
        client.cmd(f"CWD {self.name}")
        path = os.path.join(self.remote, "old.txt")
        for between in ["NOOP", "TYPE I", f"CWD /{self.name}", "SIZE old.txt", "FROB",
                        "REST abc"]:
            with self.subTest(between=between):
                with open(path, "wb") as f:
                    f.write(b"abcdefgh")
                received, reply = self.transfer(client, [("REST 4", "350"), (between, "")],
                                                "RETR old.txt")
                self.assertEqual((b"abcdefgh", "226 Closing data connection."), (received, reply))
                # An upload replaces the file, not its tail; a new name is simply created.
                for name in ("old.txt", f"new-{between.split()[0]}.txt"):
                    _, reply = self.transfer(client, [("REST 4", "350"), (between, "")],
                                             f"STOR {name}", upload=b"NEW")
                    self.assertEqual("226 Closing data connection.", reply)
                    with open(os.path.join(self.remote, name), "rb") as f:
                        self.assertEqual(b"NEW", f.read())
        # A transfer command that fails uses the offset up as well.
        with open(path, "wb") as f:
            f.write(b"abcdefgh")
        self.assertEqual((None, '550 Unable to open file "/%s/missing.txt"' % self.name),
                         self.transfer(client, [("REST 4", "350")], "RETR missing.txt"))
        self.assertEqual((b"abcdefgh", "226 Closing data connection."),
                         self.transfer(client, [], "RETR old.txt"))
        # Right before its transfer, the offset is honoured.
        self.assertEqual((b"efgh", "226 Closing data connection."),
                         self.transfer(client, [("REST 4", "350")], "RETR old.txt"))
        for offset in ("-5", "1e3", "99999999999999999999", "abc"):
            with self.subTest(offset=offset):
                self.assertTrue(client.cmd(f"REST {offset}").startswith("501"))
        client.cmd("QUIT")
        client.close()


class ModeZClientTest(TransferTestBase):
    """A small MODE Z client: what we send and receive is checked with Python's zlib."""

    def transfer(self, client, line, upload=None, rest=None):
        data = ftpdata.pasv(client)()
        if rest is not None:
            self.assertTrue(client.cmd(f"REST {rest}").startswith("350"))
        client.send(line + "\r\n")
        first = client.reply()[-1]
        self.assertTrue(first.startswith(("150", "125")), first)
        if upload is None:
            received = ftpdata.drain(data)
        else:
            data.sendall(upload)
            data.close()
            received = None
        return received, client.reply()[-1]

    def test_round_trip_at_every_level(self):
        source = write_random(os.path.join(self.remote, "z.bin"), SIZE, seed=8)
        with open(source, "rb") as f:
            data = f.read()
        text = b"compressible text\r\n" * 100000
        with open(os.path.join(self.remote, "text.txt"), "wb") as f:
            f.write(text)
        client = ftpdata.login(self.qb.port)
        client.cmd(f"CWD {self.name}")
        self.assertEqual("200 Mode set to Z.", client.cmd("MODE Z"))
        sizes = {}
        for level in (0, 1, 7):
            with self.subTest(level=level):
                client.send(f"OPTS MODE Z LEVEL {level}\r\n")
                self.assertEqual(["200-MODE Z ENGINE set to ZLIB.",
                                  f"200-MODE Z LEVEL set to {level}.",
                                  "200 MODE Z METHOD set to 8."], client.reply())
                for name, content in (("z.bin", data), ("text.txt", text)):
                    wire, reply = self.transfer(client, f"RETR {name}")
                    self.assertEqual("226 Closing data connection.", reply)
                    self.assertEqual(content, zlib.decompress(wire))
                    sizes[(level, name)] = len(wire)
                up = zlib.compressobj(level=9)
                wire = up.compress(data) + up.flush()
                _, reply = self.transfer(client, f"STOR up{level}.bin", upload=wire)
                self.assertEqual("226 Closing data connection.", reply)
                self.assertSameFile(source, os.path.join(self.remote, f"up{level}.bin"))
        self.assertLess(sizes[(7, "text.txt")], sizes[(0, "text.txt")] // 100)

        # Raw deflate without a zlib header is accepted too; a restart offset applies.
        raw = zlib.compressobj(wbits=-15)
        wire = raw.compress(data[1000:]) + raw.flush()
        _, reply = self.transfer(client, "STOR up0.bin", upload=wire, rest=1000)
        self.assertEqual("226 Closing data connection.", reply)
        self.assertSameFile(source, os.path.join(self.remote, "up0.bin"))

        # Listings and an empty file travel compressed as well.
        open(os.path.join(self.remote, "empty"), "wb").close()
        wire, reply = self.transfer(client, "RETR empty")
        self.assertEqual((b"", "226 Closing data connection."), (zlib.decompress(wire), reply))
        wire, reply = self.transfer(client, "NLST")
        self.assertIn(b"z.bin\r\n", zlib.decompress(wire))
        wire, reply = self.transfer(client, "RETR text.txt", rest=100)
        self.assertEqual(text[100:], zlib.decompress(wire))
        client.cmd("QUIT")


if __name__ == "__main__":
    harness.main()
