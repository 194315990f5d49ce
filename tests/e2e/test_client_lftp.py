"""lftp against the real binary: listing, get and put, resumed transfers and
mirrors both ways of a tree with 5,000 files, keeping bytes and times."""

import os
import unittest

import clients
from clients import PASSWORD, USER


class LftpTest(clients.ClientTest):
    def lftp(self, script, check=True):
        setup = ("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; "
                 "set xfer:clobber yes; ")
        return self.run_client(["lftp", "-c", f"{setup}open -u {USER},{PASSWORD} "
                                f"-p {self.port} 127.0.0.1; cd {self.name}; {script}"],
                               check=check)

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        for command in ("cls -1", "ls", "nlist"):
            with self.subTest(command=command):
                top = self.lftp(f"{command} tree/").out
                self.assertNamesListed(["città.txt", "perché", "name with spaces.txt"], top)
                inner = self.lftp(f'{command} "tree/perché/"').out
                self.assertNamesListed(["più è.bin", "plain.txt"], inner)

    def test_get_put_and_resume_both_ways(self):
        tree = self.remote_copy(self.small_tree)
        big = os.path.join(tree, "large", "first.bin")
        accented = os.path.join(tree, "perché", "più è.bin")
        self.lftp(f'get -O {self.local} "tree/perché/più è.bin" tree/large/first.bin')
        self.assertSameFile(accented, os.path.join(self.local, "più è.bin"))
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))
        self.assertSameTime(big, os.path.join(self.local, "first.bin"))

        # An interrupted download is continued from the local file's length.
        clients.truncate(os.path.join(self.local, "first.bin"), 1_000_001)
        self.lftp(f"get -c -O {self.local} tree/large/first.bin")
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))

        self.lftp(f'put {self.local}/first.bin "{self.local}/più è.bin"; '
                  f"mkdir up; put -O up {self.local}/first.bin")
        self.assertSameFile(big, os.path.join(self.remote, "first.bin"))
        self.assertSameFile(accented, os.path.join(self.remote, "più è.bin"))
        self.assertSameFile(big, os.path.join(self.remote, "up", "first.bin"))

        # An interrupted upload is continued from the remote file's length.
        clients.truncate(os.path.join(self.remote, "up", "first.bin"), 777_777)
        self.lftp(f"put -c -O up {self.local}/first.bin")
        self.assertSameFile(big, os.path.join(self.remote, "up", "first.bin"))

    def test_mirror_down_and_up_keeps_bytes_and_times(self):
        tree = self.remote_copy(self.full_tree)
        listing = self.lftp(f"cls -1 tree/{clients.MANY_DIR}/").out.splitlines()
        self.assertEqual(clients.MANY_FILES, len(listing), self.explain("5,000-file listing"))

        back = os.path.join(self.local, "back")
        self.lftp(f"mirror tree {back}")
        self.assertSameTree(tree, back)
        self.assertSameTimes(tree, back)

        self.lftp(f"mirror -R {back} up")
        up = os.path.join(self.remote, "up")
        self.assertSameTree(back, up)
        self.assertSameTimes(back, up)

        # An interrupted mirror completes the short file and fetches the missing one.
        clients.truncate(os.path.join(back, "large", "second.bin"), 100_000)
        os.remove(os.path.join(back, "perché", "più è.bin"))
        self.lftp(f"mirror --continue tree {back}")
        self.assertSameTree(tree, back)


if __name__ == "__main__":
    clients.main()
