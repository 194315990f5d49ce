"""rclone's FTP backend against the real binary, through an on-the-fly remote:
listings, single-file copies, copy and sync of a tree with 5,000 files each
way, keeping bytes and times; sync also deletes what the source no longer has.
rclone does not resume a partial file, so there is no resume case."""

import os
import subprocess
import unittest

import clients
from clients import PASSWORD, USER


class RcloneTest(clients.ClientTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True,
                                  text=True, check=True).stdout.strip()
        cls.remote_name = (f":ftp,host=127.0.0.1,port={cls.port},user={USER},"
                           f"pass={obscured}:")

    def rclone(self, *args):
        return self.run_client(["rclone", "--config", "/dev/null", "--low-level-retries", "1",
                                "--retries", "1", "--contimeout", "30s", "--timeout", "60s",
                                *args], env={"RCLONE_CONFIG": "/dev/null"})

    def at(self, path=""):
        return f"{self.remote_name}{self.name}/{path}"

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        # lsl lists files only, lsf directories too (with a "/").
        cases = {"lsf": ["città.txt", "perché/", "name with spaces.txt"],
                 "lsl": ["città.txt", "name with spaces.txt"]}
        for command, names in cases.items():
            with self.subTest(command=command):
                top = self.rclone(command, "--max-depth", "1", self.at("tree")).out
                self.assertNamesListed(names, top)
                inner = self.rclone(command, self.at("tree/perché")).out
                self.assertNamesListed(["più è.bin", "plain.txt"], inner)

    def test_single_files_both_ways(self):
        tree = self.remote_copy(self.small_tree)
        got = os.path.join(self.local, "più è.bin")
        self.rclone("copyto", self.at("tree/perché/più è.bin"), got)
        self.assertSameFile(os.path.join(tree, "perché", "più è.bin"), got)
        self.assertSameTime(os.path.join(tree, "perché", "più è.bin"), got)
        self.rclone("copyto", got, self.at("up/città è.bin"))
        self.assertSameFile(got, os.path.join(self.remote, "up", "città è.bin"))

    def test_copy_and_sync_both_ways_keep_bytes_and_times(self):
        tree = self.remote_copy(self.full_tree)
        back = os.path.join(self.local, "back")
        self.rclone("copy", self.at("tree"), back)
        self.assertSameTree(tree, back)
        self.assertSameTimes(tree, back)

        os.remove(os.path.join(tree, clients.many_name(17)))
        clients.write_random(os.path.join(tree, "perché", "nuovo è.bin"), 5000, seed="new")
        self.rclone("sync", self.at("tree"), back)
        self.assertSameTree(tree, back)
        self.assertSameTimes(tree, back)

    def test_copy_and_sync_up_keep_bytes_and_times(self):
        # rclone lists the target directory after every upload, so the 5,000-file
        # directory would cost a listing of up to 5,000 entries per file: the
        # smaller tree shows the same.
        source = clients.copy_tree(self.small_tree, os.path.join(self.local, "source"))
        up = os.path.join(self.remote, "up")
        self.rclone("copy", source, self.at("up"))
        self.assertSameTree(source, up)
        self.assertSameTimes(source, up)

        # Sync makes the target equal: a changed file, a new one, a removed one.
        os.remove(os.path.join(source, "top.txt"))
        clients.write_random(os.path.join(source, "perché", "nuovo è.bin"), 5000, seed="new")
        clients.write_random(os.path.join(source, "nested", "a", "empty.txt"), 10, seed="x")
        self.rclone("sync", source, self.at("up"))
        self.assertSameTree(source, up)
        self.assertSameTimes(source, up)

if __name__ == "__main__":
    clients.main()
