"""ncftp's command-line tools against the real binary: ncftpls listings,
ncftpget and ncftpput of single files with resume, and recursive copies
(-R) of a tree with 5,000 files each way, keeping bytes and times."""

import os
import unittest

import clients
from clients import PASSWORD, USER


class NcftpTest(clients.ClientTest):
    def login(self):
        return ["-u", USER, "-p", PASSWORD, "-P", str(self.port), "-t", "60"]

    def ncftpls(self, *args):
        return self.run_client(["ncftpls", *self.login(), *args])

    def ncftpget(self, *args):
        return self.run_client(["ncftpget", *self.login(), "-V", *args])

    def ncftpput(self, *args):
        return self.run_client(["ncftpput", *self.login(), "-V", *args])

    def url(self, path):
        return f"ftp://127.0.0.1:{self.port}/{self.name}/{path}"

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        for label, options in (("names", ["-1"]), ("long form", ["-l"])):
            with self.subTest(label):
                top = self.ncftpls(*options, self.url("tree/")).out
                self.assertNamesListed(["città.txt", "perché", "name with spaces.txt"], top)
                inner = self.ncftpls(*options, self.url("tree/perché/")).out
                self.assertNamesListed(["più è.bin", "plain.txt"], inner)

    def test_get_put_and_resume_a_download(self):
        tree = self.remote_copy(self.small_tree)
        remote = f"/{self.name}/tree"
        self.ncftpget("127.0.0.1", self.local, f"{remote}/perché/più è.bin",
                      f"{remote}/large/first.bin")
        self.assertSameFile(os.path.join(tree, "perché", "più è.bin"),
                            os.path.join(self.local, "più è.bin"))
        big = os.path.join(tree, "large", "first.bin")
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))
        self.assertSameTime(big, os.path.join(self.local, "first.bin"))

        # ncftpget resumes by default when the local file is shorter.
        clients.truncate(os.path.join(self.local, "first.bin"), 1_000_001)
        self.ncftpget("127.0.0.1", self.local, f"{remote}/large/first.bin")
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))

        up = f"/{self.name}/up"
        self.ncftpput("-m", "127.0.0.1", up, os.path.join(self.local, "più è.bin"),
                      os.path.join(self.local, "first.bin"))
        self.assertSameFile(big, os.path.join(self.remote, "up", "first.bin"))
        self.assertSameFile(os.path.join(self.local, "più è.bin"),
                            os.path.join(self.remote, "up", "più è.bin"))
        # Not resumed here: ncftpput -z sends REST with the remote size and then
        # the whole local file from its first byte (it never seeks it), so a
        # server that honours REST ends up with the head twice.

    def test_recursive_get_and_put_keep_bytes_and_times(self):
        tree = self.remote_copy(self.full_tree)
        self.ncftpget("-R", "127.0.0.1", self.local, f"/{self.name}/tree")
        back = os.path.join(self.local, "tree")
        self.assertSameTree(tree, back)
        self.assertSameTimes(tree, back)

        os.mkdir(os.path.join(self.remote, "up"))
        # -y keeps the times, where the server can set them.
        self.ncftpput("-R", "-y", "127.0.0.1", f"/{self.name}/up", back)
        up = os.path.join(self.remote, "up", "tree")
        self.assertSameTree(back, up)
        self.assertSameTimes(back, up)


if __name__ == "__main__":
    clients.main()
