"""Replies every common client relies on: missing paths, single files and
patterns in listings, directory commands, future dates and names with bytes
beyond ASCII, against the real binary over raw sockets and with real clients."""

import ftplib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import ftpdata
from ftpdata import PASSWORD, drain, login, pasv

FUTURE = time.time() + 2 * 366 * 86400


class EverydayRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qb = ftpdata.start_server()
        home = cls.qb.home
        for name in ("a.bin", "b.bin", "note.txt", "star*name", "sub/a.bin", "sub/c.bin",
                     "full/inside.txt", "future.txt"):
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "wb") as f:
                f.write(name.encode())
        os.mkdir(os.path.join(home, "empty"))
        os.utime(os.path.join(home, "future.txt"), (FUTURE, FUTURE))
        # A name written by a legacy client in Latin-1: not UTF-8.
        with open(os.path.join(home.encode(), b"l\xe9gacy.txt"), "wb") as f:
            f.write(b"legacy")

    @classmethod
    def tearDownClass(cls):
        cls.qb.cleanup()

    def listing(self, client, line):
        """Runs a listing command over EPSV; its replies and the data sent."""
        data = pasv(client)()
        client.send(line + b"\r\n" if isinstance(line, bytes) else line + "\r\n")
        first = client.reply()[-1]
        if not first.startswith("1"):
            data.close()
            return [first], None
        received = drain(data)
        return [first, client.reply()[-1]], received

    def test_replies_to_everyday_commands(self):
        # name, commands before, command, expected last reply (a regex)
        cases = [
            ("CWD to a missing directory", [], "CWD docs/x", r"550 /docs/x: No such directory\.$"),
            ("XCWD to a file", [], "XCWD a.bin", r"550 /a\.bin: Not a directory\.$"),
            ("CWD into a directory", [], "CWD sub", r"250 "),
            ("CWD .. back", ["CWD sub"], "CWD ..", r"250 "),
            ("CDUP from a directory", ["CWD sub"], "CDUP", r'250 "/" is working directory\.'),
            ("MLST of a missing path", [], "MLST nothere", r"550 /nothere: No such file"),
            ("MLST of a file", [], "MLST a.bin", r"250 End"),
            ("SIZE of a directory", [], "SIZE sub", r"550 /sub: Not a plain file\.$"),
            ("SIZE of a file", [], "SIZE sub/a.bin", r"213 9$"),
            ("STAT of a missing path", [], "STAT nothere", r"550 /nothere: No such file"),
            ("MKD quotes its path", [], "MKD new dir", r'257 "/new dir" created\.$'),
            ("MKD doubles a quote", [], 'MKD q"x', r'257 "/q""x" created\.$'),
            ("MKD of an existing directory", [], "MKD sub", r"550 Directory already exists\.$"),
            ("XMKD of an existing file", [], "XMKD a.bin", r"551 File exists\.$"),
            ("MKD under a missing parent", [], "MKD no/such",
             r"550 No such file or directory\.$"),
            ("RMD of a file", [], "RMD note.txt", r"550 Not a directory\.$"),
            ("RMD of a full directory", [], "RMD full", r"550 Directory not empty\.$"),
            ("RMD of an empty directory", ["MKD gone"], "RMD gone", r"250 "),
        ]
        for name, before, line, expected in cases:
            with self.subTest(name):
                client = login(self.qb.port)
                for command in before:
                    self.assertRegex(client.cmd(command), r"^2", command)
                self.assertRegex(client.cmd(line), expected)
                client.close()

    def test_listings_of_missing_paths_files_and_patterns(self):
        # command, expected final reply (regex), expected names or None
        cases = [
            ("LIST nothere", r"550 /nothere: No such file or directory\.$", None),
            ("NLST nothere/", r"550 /nothere: No such file or directory\.$", None),
            ("MLSD nothere", r"550 /nothere: No such file or directory\.$", None),
            ("MLSD a.bin", r"550 /a\.bin: Not a directory\.$", None),
            ("NLST nomatch*.bin", r"550 No files found\.$", None),
            ("NLST a.bin", r"226 ", [b"a.bin"]),
            ("NLST sub/a.bin", r"226 ", [b"sub/a.bin"]),
            ("NLST /sub/a.bin", r"226 ", [b"/sub/a.bin"]),
            ("NLST *.bin", r"226 ", [b"a.bin", b"b.bin"]),
            ("NLST sub/*.bin", r"226 ", [b"sub/a.bin", b"sub/c.bin"]),
            ("NLST sub/?.bin", r"226 ", [b"sub/a.bin", b"sub/c.bin"]),
            ("NLST [ab].bin", r"226 ", [b"a.bin", b"b.bin"]),
            ("NLST star*name", r"226 ", [b"star*name"]),
            ("NLST ../*", r"226 ", None),
            ("NLST /sub/../*", r"226 ", None),
            ("NLST sub", r"226 ", [b"a.bin", b"c.bin"]),
        ]
        home_names = sorted(n for n in os.listdir(self.qb.home.encode()))
        for line, expected, names in cases:
            with self.subTest(line):
                client = login(self.qb.port)
                replies, data = self.listing(client, line)
                self.assertRegex(replies[-1], expected)
                if replies[-1].startswith("550"):
                    # The channel is gone with the failed listing.
                    self.assertTrue(client.cmd("NLST").startswith("425"))
                elif names is not None:
                    self.assertEqual(names, sorted(data.split(b"\r\n")[:-1]))
                else:
                    # A pattern never leaves the home: what it shows is the home's own entries.
                    shown = sorted(os.path.basename(n) for n in data.split(b"\r\n")[:-1])
                    self.assertEqual(home_names, shown)
                client.close()

    def test_list_of_a_file_gives_its_line_and_future_dates_show_the_year(self):
        client = login(self.qb.port)
        _, data = self.listing(client, "LIST sub/a.bin")
        self.assertRegex(data.decode(), r"^-rw-rw-r-- .* a\.bin\r\n$")
        _, data = self.listing(client, "LIST -la future.txt")
        year = time.localtime(FUTURE).tm_year
        self.assertRegex(data.decode(), rf" \w{{3}} \d{{2}}  {year} future\.txt\r\n$")
        _, data = self.listing(client, "LIST -l *.txt")
        lines = data.decode("latin-1").split("\r\n")[:-1]
        # Only the matches, and no total line as for a directory.
        self.assertTrue(all(line.startswith("-") and line.endswith(".txt") for line in lines))
        self.assertTrue({"note.txt", "future.txt"} <= {line.split()[-1] for line in lines})
        client.send("STAT future.txt\r\n")
        self.assertRegex("\n".join(client.reply()), rf"  {year} future\.txt\n213 End of Status")

    def test_accented_names_travel_as_their_bytes(self):
        home = self.qb.home.encode()
        utf8 = "caf\u00e9 \u00e0.txt".encode()
        client = login(self.qb.port)
        # Raw UTF-8 bytes without OPTS UTF8: the name on disk is those bytes.
        sock = pasv(client)()
        client.send(b"STOR " + utf8 + b"\r\n")
        self.assertTrue(client.reply()[-1].startswith("150"))
        sock.sendall(b"accented")
        sock.close()
        self.assertTrue(client.reply()[-1].startswith("226"))
        self.assertIn(utf8, os.listdir(home))
        for line in ("NLST", "LIST", "MLSD"):
            with self.subTest(line):
                _, data = self.listing(client, line)
                self.assertIn(utf8 + b"\r\n", data)
                self.assertIn(b"l\xe9gacy.txt\r\n", data)
        client.send(b"MLST " + utf8 + b"\r\n")
        self.assertIn(b"/" + utf8, "\n".join(client.reply()).encode("latin-1"))
        # The legacy name downloads by its own bytes.
        replies, data = self.listing(client, b"RETR l\xe9gacy.txt")
        self.assertEqual(b"legacy", data)
        # OPTS UTF8 OFF keeps bytes as they are too.
        self.assertEqual("200 Ok", client.cmd("OPTS UTF8 OFF"))
        _, data = self.listing(client, b"NLST " + utf8)
        self.assertEqual(utf8 + b"\r\n", data)
        # A client that asked for UTF-8 may not send anything else.
        self.assertEqual("200 Ok", client.cmd("OPTS UTF8 ON"))
        client.send(b"SIZE l\xe9gacy.txt\r\n")
        self.assertEqual("550 Invalid filename: not valid UTF-8.", client.reply()[-1])
        client.send(b"SIZE " + utf8 + b"\r\n")
        self.assertEqual("213 8", client.reply()[-1])
        client.close()

    def test_utf8_user_name_logs_in_without_opts(self):
        home = self.qb.path("citta")
        os.mkdir(home)
        ftpdata.add_user(self.qb, "citt\u00e0", home, "all")
        for name in ("citt\u00e0".encode(), "citt\u00e0".encode("latin-1")):
            with self.subTest(name):
                client = harness.Control(self.qb.port)
                client.send(b"USER " + name + b"\r\n")
                client.reply()
                self.assertTrue(client.cmd("PASS " + PASSWORD).startswith("230"))
                client.close()

    def test_no_reply_names_the_home_on_the_server(self):
        home = self.qb.home
        lines = ["CWD nothere", "CWD a.bin", "MKD sub", "MKD no/such", "RMD note.txt",
                 "RMD full", "RMD nothere", "DELE nothere", "DELE sub", "SIZE sub",
                 "SIZE nothere", "MLST nothere", "STAT nothere", "RNTO elsewhere", "XMKD a.bin", "XRMD full"]
        client = login(self.qb.port)
        for line in lines:
            with self.subTest(line):
                client.send(line + "\r\n")
                reply = "\n".join(client.reply())
                self.assertRegex(reply, r"^[45]")
                self.assertNotIn(home, reply)
        for line in ("RETR nothere", "RETR sub", "STOR sub", "APPE sub", "LIST nothere",
                     "NLST x*", "MLSD nothere", "MLSD a.bin"):
            with self.subTest(line):
                replies, _ = self.listing(client, line)
                self.assertRegex(replies[-1], r"^[45]")
                self.assertNotIn(home, "\n".join(replies))
        client.close()

    def test_common_clients_fetch_patterns_and_accented_names(self):
        port = self.qb.port
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", port, timeout=10)
            ftp.login("alice", PASSWORD)
            self.assertEqual(["a.bin", "b.bin"], sorted(ftp.nlst("*.bin")))
            self.assertEqual(["sub/a.bin", "sub/c.bin"], sorted(ftp.nlst("sub/*.bin")))
        url = f"ftp://alice:{PASSWORD}@127.0.0.1:{port}/"
        upload = os.path.join(self.qb.dir, "curl-upload")
        with open(upload, "wb") as f:
            f.write(b"curl")
        subprocess.run(["curl", "-sS", "-T", upload, url + "curl_%C3%A9t%C3%A9.txt"], check=True,
                       timeout=60)
        self.assertIn("curl_\u00e9t\u00e9.txt".encode(), os.listdir(self.qb.home.encode()))
        clients = {
            "lftp": lambda d: ["lftp", "-c", f"open -u alice,{PASSWORD} -p {port} 127.0.0.1; "
                               f"lcd {d}; mget *.bin; mget sub/c*.bin"],
            "ncftp": lambda d: ["ncftpget", "-u", "alice", "-p", PASSWORD, "-P", str(port),
                                "127.0.0.1", d, "/*.bin", "/sub/c*.bin"],
        }
        for name, command in clients.items():
            if not shutil.which(command("x")[0]):
                continue
            with self.subTest(name), tempfile.TemporaryDirectory() as target:
                subprocess.run(command(target), check=True, timeout=60, capture_output=True)
                self.assertEqual(["a.bin", "b.bin", "c.bin"], sorted(os.listdir(target)))
        if shutil.which("tnftp"):
            with self.subTest("tnftp"), tempfile.TemporaryDirectory() as target:
                script = f"user alice {PASSWORD}\nprompt\nmget *.bin\nbye\n"
                subprocess.run(["tnftp", "-n", "127.0.0.1", str(port)], input=script, text=True,
                               cwd=target, check=True, timeout=60, capture_output=True)
                self.assertEqual(["a.bin", "b.bin"], sorted(os.listdir(target)))


if __name__ == "__main__":
    harness.main()
