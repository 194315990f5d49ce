"""Listings of a directory with varied names, sizes, times, links and patterns,
byte for byte against the output recorded in listing_output.golden.

The recorded output is what the server sent before listings were produced
while they are sent; QB_RECORD_LISTINGS=1 writes the file anew from the
binary under test instead of comparing.
"""

import json
import os
import re
import socket
import unittest
import zlib

import harness
from ftpdata import drain, login, pasv, start_server

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "listing_output.golden")

# Fixed moments (nanoseconds since the epoch): long ago, with milliseconds, and
# after now, so that no line depends on the day the test runs.
OLD = 978_307_200_123_000_000  # 2001-01-01 00:00:00.123 UTC
OLDER = 631_152_000_000_000_000  # 1990-01-01
FUTURE = 4_102_444_800_500_000_000  # 2100-01-01 00:00:00.5 UTC

NAMES = ["a.txt", "B.txt", "b.txt", "città.txt", "é", "Z", "z", "10.bin", "9.bin",
         "file_1", "file-1", "file 1", "-dash", ".hidden", "..dots", "ÄÖ", "x" * 200]


def build_tree(home):
    """The tree goes into home/tree, so that its ".." is a directory of the
    test's own, with a fixed time too."""
    root = home
    home = os.path.join(root, "tree")
    os.mkdir(home)
    for i, name in enumerate(NAMES):
        path = os.path.join(home, name)
        with open(path, "wb") as f:
            f.write(b"x" * (i * 37))
        os.utime(path, ns=(OLD, OLD + i * 86_400_000_000_000 * 40))
    with open(os.path.join(home, "huge.img"), "wb") as f:
        f.truncate(10**12)  # sparse: a size of thirteen digits
    os.utime(os.path.join(home, "huge.img"), ns=(FUTURE, FUTURE))
    for directory in ("perché", "sub", "Sub2"):
        os.mkdir(os.path.join(home, directory))
    for i, name in enumerate(("b1", "b2", "bb", "c3.txt", "d.TXT")):
        path = os.path.join(home, "sub", name)
        with open(path, "wb") as f:
            f.write(b"y" * i)
        os.utime(path, ns=(OLDER, OLDER + i * 1_000_000))
    os.symlink("a.txt", os.path.join(home, "link-to-file"))
    os.symlink("sub", os.path.join(home, "link-to-dir"))
    os.symlink("missing", os.path.join(home, "dangling"))
    os.symlink("/etc/passwd", os.path.join(home, "outside"))
    os.mkfifo(os.path.join(home, "fifo"))
    for directory in ("perché", "sub", "Sub2", ""):
        os.utime(os.path.join(home, directory), ns=(OLDER, OLDER))
    for link in ("link-to-file", "link-to-dir", "dangling", "outside", "fifo"):
        os.utime(os.path.join(home, link), ns=(OLDER, OLDER), follow_symlinks=False)
    os.utime(root, ns=(OLDER, OLDER))


def comparable(output):
    """`output` without what depends on the file system rather than the
    server: the order of MLSD's lines is the directory's own, and a directory's
    size is the file system's."""
    if len(output) != 3 or not re.search(r"^type=", output[2], re.M):
        return output
    code, final, text = output
    lines = [re.sub(r"^(type=[cp]?dir;size=)\d+", r"\1*", line)
             for line in text.split("\r\n")]
    return [code, final, sorted(lines)]


# Each command with what comes before it on the control connection.
DATA_COMMANDS = [
    ([], "LIST"), ([], "LIST -a"), ([], "LIST -la"), ([], "LIST -T"), ([], "LIST -laT"),
    ([], "LIST sub"), ([], "LIST a.txt"), ([], "LIST link-to-dir"), ([], "LIST *.txt"),
    ([], "LIST -l sub/b?"), ([], "NLST"), ([], "NLST -a"), ([], "NLST -l"), ([], "NLST sub"),
    ([], "NLST *.txt"), ([], "NLST sub/*[0-9]*"), ([], "NLST sub/b*"), ([], "MLSD"),
    ([], "MLSD sub"),
    (["OPTS MLST size;type;perm;modify;UNIX.mode;UNIX.owner;UNIX.group;win32.ea"], "MLSD"),
    (["OPTS MLST "], "MLSD"), (["MODE Z"], "LIST -la"), (["MODE Z"], "MLSD"),
]
CONTROL_COMMANDS = ["STAT -la", "STAT sub/*", "MLST a.txt", "MLST sub"]


def data_listing(client, before, command):
    for line in before:
        client.cmd(line)
    connect = pasv(client)
    client.send(command.encode("utf-8") + b"\r\n")
    data = connect()
    first = client.reply()[-1]
    body = drain(data)
    final = client.reply()[-1]
    if "MODE Z" in before:
        body = zlib.decompress(body)
        client.cmd("MODE S")
    if any(line.startswith("OPTS MLST") for line in before):
        client.cmd("OPTS MLST size;type;modify")
    return [first[:3], final[:3], body.decode("utf-8", "surrogateescape")]


def control_listing(client, command):
    client.send(command.encode("utf-8") + b"\r\n")
    return client.reply()


def listings(locale_name):
    """Every listing of the tree, served under `locale_name`."""
    saved = {key: os.environ.get(key) for key in ("LC_ALL", "TZ")}
    os.environ.update({"LC_ALL": locale_name, "TZ": "Europe/Rome"})
    try:
        qb = start_server()
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    try:
        build_tree(qb.home)
        client = login(qb.port)
        client.cmd("OPTS UTF8 ON")
        client.cmd("TYPE A")
        assert client.cmd("CWD /tree").startswith("250")
        result = {}
        for before, command in DATA_COMMANDS:
            result[" / ".join(before + [command])] = data_listing(client, before, command)
        for command in CONTROL_COMMANDS:
            result[command] = control_listing(client, command)
        client.cmd("QUIT")
        return result
    finally:
        qb.cleanup()


class ListingOutputTest(unittest.TestCase):
    LOCALES = ("C.UTF-8", "it_IT.UTF-8")

    def test_listings_are_as_recorded(self):
        got = {name: listings(name) for name in self.LOCALES}
        if os.environ.get("QB_RECORD_LISTINGS"):
            with open(GOLDEN, "w", encoding="utf-8") as f:
                json.dump(got, f, ensure_ascii=False, indent=1, sort_keys=True)
                f.write("\n")
            return
        with open(GOLDEN, encoding="utf-8") as f:
            recorded = json.load(f)
        for name in self.LOCALES:
            for command, output in recorded[name].items():
                with self.subTest(locale=name, command=command):
                    self.assertEqual(comparable(output), comparable(got[name][command]))

    def test_a_client_that_leaves_mid_listing_leaves_the_server_serving(self):
        qb = start_server()
        try:
            for i in range(20000):
                open(os.path.join(qb.home, f"entry-{i:05d}-{'n' * 40}"), "wb").close()
            client = login(qb.port)
            connect = pasv(client)
            client.send(b"LIST\r\n")
            data = connect()
            self.assertIn(client.reply()[-1][:3], ("125", "150"))
            data.recv(1000)
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            data.close()
            self.assertIn(client.reply()[-1][:3], ("226", "426"))
            body = data_listing(client, [], "NLST")
            self.assertEqual(["125", "226"], body[:2])
            self.assertEqual(20000, body[2].count("\r\n"))
            client.cmd("QUIT")
        finally:
            qb.cleanup()


if __name__ == "__main__":
    harness.main()
