"""wget against the real binary: the listing it reads, downloads, a continued
download and a mirror (-m) of a tree with 5,000 files. wget does not upload."""

import os
import unittest

import clients


def remove_listings(root):
    """wget -m leaves its raw .listing beside the files; they are not the tree's."""
    for directory, _, names in os.walk(root):
        if ".listing" in names:
            os.remove(os.path.join(directory, ".listing"))


class WgetTest(clients.ClientTest):
    def wget(self, *args):
        return self.run_client(["wget", "-nv", "--tries=1", "--timeout=30", *args])

    def test_listing_gives_back_accented_names_and_blanks(self):
        self.remote_copy(self.small_tree)
        for path, names in (("tree/", ["città.txt", "perché", "name with spaces.txt"]),
                            ("tree/perché/", ["più è.bin", "plain.txt"])):
            with self.subTest(path=path):
                self.wget("--no-remove-listing", "-O", "index.html", self.url(path))
                with open(os.path.join(self.local, ".listing"), "rb") as f:
                    listing = f.read().decode("utf-8", "backslashreplace")
                self.transcript.append(f"--- .listing of {path}\n{listing}")
                self.assertNamesListed(names, listing)

    def test_download_and_continue(self):
        tree = self.remote_copy(self.small_tree)
        got = os.path.join(self.local, "più è.bin")
        self.wget("-O", got, self.url("tree/perché/più è.bin"))
        self.assertSameFile(os.path.join(tree, "perché", "più è.bin"), got)

        big = os.path.join(tree, "large", "first.bin")
        partial = os.path.join(self.local, "first.bin")
        with open(big, "rb") as source, open(partial, "wb") as f:
            f.write(source.read(1_000_001))
        self.wget("-c", "-P", self.local, self.url("tree/large/first.bin"))
        self.assertSameFile(big, partial)

    def test_mirror_keeps_bytes_and_listed_times(self):
        tree = self.remote_copy(self.full_tree)
        back = os.path.join(self.local, "back")
        self.wget("-m", "-nH", "--cut-dirs=2", "-P", back, self.url("tree/"))
        remove_listings(back)
        self.assertSameTree(tree, back)
        # The listing shows the day of an old file, not its time: that is all wget
        # can keep.
        self.assertSameTimes(tree, back, day_only=True)


if __name__ == "__main__":
    clients.main()
