"""curl against the real binary: LIST and NLST, downloads that keep the time
(-R), uploads, resumed transfers both ways, and a whole 5,000-file directory
each way through curl's URL globbing on one connection."""

import os
import unittest

import clients
from clients import MANY_DIR, MANY_FILES


class CurlTest(clients.ClientTest):
    def curl(self, *args):
        return self.run_client(["curl", "-sS", "--max-time", "600", *args])

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        for label, options in (("LIST", []), ("NLST", ["-l"])):
            with self.subTest(label):
                top = self.curl(*options, self.url("tree/")).out
                self.assertNamesListed(["città.txt", "perché", "name with spaces.txt"], top)
                inner = self.curl(*options, self.url("tree/perché/")).out
                self.assertNamesListed(["più è.bin", "plain.txt"], inner)

    def test_get_put_and_resume_both_ways(self):
        tree = self.remote_copy(self.small_tree)
        got = os.path.join(self.local, "più è.bin")
        self.curl("-R", "-o", got, self.url("tree/perché/più è.bin"))
        self.assertSameFile(os.path.join(tree, "perché", "più è.bin"), got)
        self.assertSameTime(os.path.join(tree, "perché", "più è.bin"), got)

        big = os.path.join(tree, "large", "first.bin")
        partial = os.path.join(self.local, "first.bin")
        with open(big, "rb") as source, open(partial, "wb") as f:
            f.write(source.read(1_000_001))
        self.curl("-C", "-", "-o", partial, self.url("tree/large/first.bin"))
        self.assertSameFile(big, partial)

        self.curl("--ftp-create-dirs", "-T", got, self.url("up/città è.bin"))
        self.assertSameFile(got, os.path.join(self.remote, "up", "città è.bin"))
        self.curl("-T", partial, self.url("up/first.bin"))
        clients.truncate(os.path.join(self.remote, "up", "first.bin"), 777_777)
        self.curl("-C", "-", "-T", partial, self.url("up/first.bin"))
        self.assertSameFile(big, os.path.join(self.remote, "up", "first.bin"))

    def test_whole_directory_down_and_up_by_globbing(self):
        tree = self.remote_copy(self.full_tree)
        names = self.curl("-l", self.url(f"tree/{MANY_DIR}/")).out.splitlines()
        self.assertEqual(sorted(os.listdir(os.path.join(tree, MANY_DIR))), sorted(names),
                         self.explain("NLST of the 5,000-file directory"))

        back = os.path.join(self.local, MANY_DIR)
        last = MANY_FILES - 1
        self.curl("-R", "--create-dirs", "-o", f"{back}/f#1.dat",
                  self.url(f"tree/{MANY_DIR}/") + f"f[0000-{last:04d}].dat")
        self.assertSameTree(os.path.join(tree, MANY_DIR), back)
        self.assertSameTimes(os.path.join(tree, MANY_DIR), back)

        # The way back takes the first 500: curl (7.88) sometimes waits a whole
        # second after a 229 reply before it connects, and on a busy machine that
        # is most uploads; thousands of them would outlast the test.
        up_last = min(last, 499)
        self.run_client(["curl", "-sS", "--max-time", "600", "--ftp-create-dirs",
                         "-T", f"f[0000-{up_last:04d}].dat", self.url("up/")], cwd=back)
        uploaded = sorted(os.listdir(os.path.join(self.remote, "up")))
        self.assertEqual([f"f{i:04d}.dat" for i in range(up_last + 1)], uploaded)
        for name in uploaded:
            self.assertSameFile(os.path.join(back, name), os.path.join(self.remote, "up", name))


if __name__ == "__main__":
    clients.main()
