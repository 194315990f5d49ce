"""tnftp (the BSD ftp command) against the real binary, driven by a command
script on standard input: listings, get and put, reget and a restarted put,
modtime and kept times, and mget/mput of the 5,000-file directory."""

import os
import time
import unittest

import clients
from clients import MANY_DIR, PASSWORD, USER


class TnftpTest(clients.ClientTest):
    def tnftp(self, script):
        """Runs `script` (one command a line) after logging in, in binary mode,
        without prompts, in this test's remote directory."""
        commands = f"user {USER} {PASSWORD}\nbinary\ncd {self.name}\n{script}\nbye\n"
        result = self.run_client(["tnftp", "-n", "-i", "-v", "127.0.0.1", str(self.port)],
                                 input=commands.encode())
        return result

    def test_listings_give_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        # mls writes to a local file; "-" is standard output.
        for command in ("ls {}", "nlist {}", "mls {} -"):
            with self.subTest(command=command):
                top = self.tnftp(command.format("tree")).out
                self.assertNamesListed(["città.txt", "perché", "name with spaces.txt"], top)
                inner = self.tnftp(command.format('"tree/perché"')).out
                self.assertNamesListed(["più è.bin", "plain.txt"], inner)

    def test_get_put_resume_and_modtime(self):
        tree = self.remote_copy(self.small_tree)
        big = os.path.join(tree, "large", "first.bin")
        accented = os.path.join(tree, "perché", "più è.bin")
        out = self.tnftp(f'lcd {self.local}\nget "tree/perché/più è.bin" "più è.bin"\n'
                         f"get tree/large/first.bin first.bin\n"
                         f"modtime tree/large/first.bin").out
        self.assertSameFile(accented, os.path.join(self.local, "più è.bin"))
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))
        # modtime prints the RFC 2822 form in local time.
        shown = time.strftime("%d %b %Y %H:%M:%S", time.localtime(os.stat(big).st_mtime))
        self.assertIn(shown, out, self.explain("modtime shows the file's time"))
        self.assertSameTime(big, os.path.join(self.local, "first.bin"))

        clients.truncate(os.path.join(self.local, "first.bin"), 1_000_001)
        self.tnftp(f"lcd {self.local}\nreget tree/large/first.bin first.bin")
        self.assertSameFile(big, os.path.join(self.local, "first.bin"))

        self.tnftp(f'lcd {self.local}\nmkdir up\nput "più è.bin" "up/città è.bin"\n'
                   "put first.bin up/first.bin")
        self.assertSameFile(accented, os.path.join(self.remote, "up", "città è.bin"))
        clients.truncate(os.path.join(self.remote, "up", "first.bin"), 777_777)
        self.tnftp(f"lcd {self.local}\nrestart 777777\nput first.bin up/first.bin")
        self.assertSameFile(big, os.path.join(self.remote, "up", "first.bin"))

    def test_mget_and_mput_of_a_large_directory(self):
        tree = self.remote_copy(self.full_tree)
        back = os.path.join(self.local, MANY_DIR)
        os.mkdir(back)
        self.tnftp(f"cd tree/{MANY_DIR}\nlcd {back}\nmget *")
        self.assertSameTree(os.path.join(tree, MANY_DIR), back)
        self.assertSameTimes(os.path.join(tree, MANY_DIR), back)

        self.tnftp(f"mkdir up\ncd up\nlcd {back}\nmput *")
        self.assertSameTree(back, os.path.join(self.remote, "up"))


if __name__ == "__main__":
    clients.main()
