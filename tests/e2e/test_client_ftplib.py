"""Python's ftplib against the real binary: listings, downloads, uploads,
restarted transfers, and a recursive copy each way written here the way a
user's script would (MLSD down, MKD and STOR up, times from the modify fact and
set back with MFMT)."""

import calendar
import ftplib
import os
import time
import unittest

import clients
from clients import PASSWORD, USER


def utc_stamp(seconds):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(seconds))


def from_utc_stamp(text):
    return calendar.timegm(time.strptime(text[:14], "%Y%m%d%H%M%S"))


class FtplibTest(clients.ClientTest):
    def connect(self):
        ftp = ftplib.FTP(encoding="utf-8")
        ftp.connect("127.0.0.1", self.port, timeout=30)
        ftp.login(USER, PASSWORD)
        ftp.cwd(self.name)
        self.addCleanup(ftp.close)
        return ftp

    def download_tree(self, ftp, remote, local):
        os.makedirs(local, exist_ok=True)
        for name, facts in ftp.mlsd(remote, facts=["type", "size", "modify"]):
            path, target = f"{remote}/{name}", os.path.join(local, name)
            if facts["type"] == "dir":
                self.download_tree(ftp, path, target)
            elif facts["type"] == "file":
                with open(target, "wb") as f:
                    ftp.retrbinary(f"RETR {path}", f.write)
                stamp = from_utc_stamp(facts["modify"])
                os.utime(target, (stamp, stamp))

    def upload_tree(self, ftp, local, remote):
        ftp.mkd(remote)
        for entry in sorted(os.scandir(local), key=lambda e: e.name):
            path = f"{remote}/{entry.name}"
            if entry.is_dir():
                self.upload_tree(ftp, entry.path, path)
                continue
            with open(entry.path, "rb") as f:
                ftp.storbinary(f"STOR {path}", f)
            ftp.sendcmd(f"MFMT {utc_stamp(entry.stat().st_mtime)} {path}")

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        ftp = self.connect()

        def long_form(path):
            lines = []
            ftp.dir(path, lines.append)
            return "\n".join(lines)
        cases = {
            "NLST": lambda path: "\n".join(ftp.nlst(path)),
            "MLSD": lambda path: "\n".join(name for name, _ in ftp.mlsd(path)),
            "LIST": long_form,
        }
        with self.explained("listing"):
            for label, list_names in cases.items():
                with self.subTest(label):
                    self.assertNamesListed(["città.txt", "perché", "name with spaces.txt"],
                                           list_names("tree"))
                    self.assertNamesListed(["più è.bin", "plain.txt"],
                                           list_names("tree/perché"))
            fact_line = ftp.sendcmd("MLST tree/città.txt")
            self.assertIn("type=file;", fact_line)
            self.assertIn("size=4321;", fact_line)

    def test_get_put_and_restart_both_ways(self):
        tree = self.remote_copy(self.small_tree)
        with open(os.path.join(tree, "large", "first.bin"), "rb") as f:
            data = f.read()
        ftp = self.connect()
        with self.explained("transfers"):
            self.get_put_and_restart(ftp, tree, data)

    def get_put_and_restart(self, ftp, tree, data):
        got = bytearray()
        ftp.retrbinary("RETR tree/large/first.bin", got.extend)
        self.assertEqual(data, bytes(got))
        got = bytearray(data[:1_000_001])
        ftp.retrbinary("RETR tree/large/first.bin", got.extend, rest=len(got))
        self.assertEqual(data, bytes(got))

        source = os.path.join(tree, "large", "first.bin")
        with open(source, "rb") as f:
            ftp.storbinary("STOR città è.bin", f)
        self.assertSameFile(source, os.path.join(self.remote, "città è.bin"))
        clients.truncate(os.path.join(self.remote, "città è.bin"), 777_777)
        with open(source, "rb") as f:
            f.seek(777_777)
            ftp.storbinary("STOR città è.bin", f, rest=777_777)
        self.assertSameFile(source, os.path.join(self.remote, "città è.bin"))
        self.assertEqual(str(len(data)), ftp.sendcmd("SIZE città è.bin").split()[1])

    def test_recursive_copy_down_and_up_keeps_bytes_and_times(self):
        tree = self.remote_copy(self.full_tree)
        ftp = self.connect()
        back = os.path.join(self.local, "back")
        with self.explained("download"):
            self.download_tree(ftp, "tree", back)
        self.assertSameTree(tree, back)
        self.assertSameTimes(tree, back)

        with self.explained("upload"):
            self.upload_tree(ftp, back, "up")
        up = os.path.join(self.remote, "up")
        self.assertSameTree(back, up)
        self.assertSameTimes(back, up)
        ftp.quit()


if __name__ == "__main__":
    clients.main()
