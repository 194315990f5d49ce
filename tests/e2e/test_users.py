"""Logins against the user table, rights, confinement and the user tool."""

import ftplib
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import Control, Quillbox


def tool(qb, *args, password=None):
    result = subprocess.run([harness.USERS_TOOL, "--dir", qb.dir, *args],
                            input=(password + "\n") if password is not None else "",
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"quillbox-users {args}: {result.stderr}")
    return result.stdout


def users_server(users):
    """A server whose table holds `users`: {name: (password, rights)}; each gets a home."""
    qb = Quillbox(table=False)
    tool(qb, "init")
    for name, (password, rights) in users.items():
        home = qb.path("homes", name)
        os.makedirs(home)
        tool(qb, "add", name, "--home", home, "--rights", rights, password=password)
    return qb


def login(qb, user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", qb.port, timeout=10)
    ftp.login(user, password)
    return ftp


class UsersTest(unittest.TestCase):
    def setUp(self):
        self.qb = users_server({"alice": ("wonder land", "all"),
                                "bob": ("builder", "candownl,canchgdir")})
        self.qb.start()

    def tearDown(self):
        self.qb.cleanup()

    def test_two_users_each_confined_to_their_own_home(self):
        alice = login(self.qb, "alice", "wonder land")
        bob = login(self.qb, "bob", "builder")
        alice.mkd("private")
        with open(self.qb.path("homes", "bob", "readme.txt"), "w") as f:
            f.write("bob's")
        self.assertEqual(["private"], alice.nlst())
        self.assertEqual(["readme.txt"], bob.nlst())
        for spelling in ["..", "../..", "/../..", "\\..\\..", "..\\..", "//..//..", "./../.",
                         "/homes/alice", "../alice"]:
            with self.subTest(spelling=spelling):
                bob.cwd("/")
                try:
                    bob.cwd(spelling)
                except ftplib.error_perm:
                    pass
                self.assertNotIn("private", bob.nlst())
                try:
                    self.assertNotIn("private", bob.nlst(spelling))
                except ftplib.error_perm as missing:  # no such path in bob's home
                    self.assertTrue(str(missing).startswith("550"))
        self.assertEqual(
            ["700-candeldir=True", "700-candelfile=True", "700-cancreadir=True",
             "700-canupload=True", "700-candownl=True", "700 canchgdir=True"],
            self.raw_rights("alice", "wonder land"))
        self.assertEqual(
            ["700-candeldir=False", "700-candelfile=False", "700-cancreadir=False",
             "700-canupload=False", "700-candownl=True", "700 canchgdir=True"],
            self.raw_rights("bob", "builder"))

    def raw_rights(self, user, password):
        client = Control(self.qb.port)
        self.assertEqual("530 Not logged in.", client.cmd("GETUSERRIGHT"))
        client.cmd(f"USER {user}")
        client.cmd(f"PASS {password}")
        client.send("GETUSERRIGHT extra words\r\n")
        return client.reply()

    def test_rights_are_read_at_every_command(self):
        alice = login(self.qb, "alice", "wonder land")
        alice.mkd("one")
        with open(self.qb.path("homes", "alice", "f.txt"), "w") as f:
            f.write("x")
        tool(self.qb, "set", "alice", "--revoke", "cancreadir,candelfile")
        for action in (lambda: alice.mkd("two"), lambda: alice.delete("f.txt")):
            with self.assertRaises(ftplib.error_perm) as refused:
                action()
            self.assertEqual("550 Permission denied.", str(refused.exception))
        self.assertTrue(os.path.exists(self.qb.path("homes", "alice", "f.txt")))
        self.assertFalse(os.path.exists(self.qb.path("homes", "alice", "two")))
        tool(self.qb, "set", "alice", "--grant", "cancreadir")
        alice.mkd("two")  # granted again, still the same session
        tool(self.qb, "set", "alice", "--revoke", "cancreadir")
        with self.assertRaises(ftplib.error_perm) as refused:
            alice.sendcmd("XMKD three")
        self.assertEqual("551 Permission denied.", str(refused.exception))

    def test_rename_needs_upload_and_replacing_needs_delete(self):
        home = self.qb.path("homes", "alice")
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(home, name), "w") as f:
                f.write(name)
        alice = login(self.qb, "alice", "wonder land")
        tool(self.qb, "set", "alice", "--revoke", "candelfile")
        with self.assertRaises(ftplib.error_perm) as refused:
            alice.rename("a.txt", "b.txt")
        self.assertEqual("550 Permission denied.", str(refused.exception))
        self.assertEqual("b.txt", open(os.path.join(home, "b.txt")).read())
        alice.rename("a.txt", "c.txt")  # a new name needs no delete right
        tool(self.qb, "set", "alice", "--revoke", "canupload")
        with self.assertRaises(ftplib.error_perm) as refused:
            alice.sendcmd("RNFR c.txt")
        self.assertEqual("550 Permission denied.", str(refused.exception))
        self.assertEqual(["b.txt", "c.txt"], sorted(os.listdir(home)))

    def test_plain_text_password_until_it_is_set_again(self):
        # A table written before hashing: the fixture holds alice / wonderland in plain text.
        qb = Quillbox()
        try:
            qb.start()
            login(qb, "alice", "wonderland").quit()
            with self.assertRaises(ftplib.error_perm):
                login(qb, "alice", "Wonderland")
            tool(qb, "passwd", "alice", password="n3w pass")
            with self.assertRaises(ftplib.error_perm):
                login(qb, "alice", "wonderland")
            login(qb, "alice", "n3w pass").quit()
        finally:
            qb.cleanup()

    def test_three_wrong_passwords_close_and_nothing_leaks(self):
        client = Control(self.qb.port)
        client.cmd("USER alice")
        self.assertEqual("530 Not logged in.", client.cmd("PASS guess-one"))
        self.assertEqual("530 Not logged in.", client.cmd("PASS guess-two"))
        self.assertEqual("421 Service not available, closing control connection.",
                         client.cmd("PASS guess-three"))
        self.assertTrue(client.closed())
        login(self.qb, "alice", "wonder land").quit()
        time.sleep(0.2)
        self.assertIn("Utente: alice non autenticato", self.qb.messages())
        self.assertIn("Utente: alice autenticato con successo", self.qb.messages())
        self.assertIn("Connesso utente: alice", self.qb.messages())
        shown = "\n".join(self.qb.lines) + open(self.qb.path("quillbox.log")).read() + \
            tool(self.qb, "list")
        for secret in ("guess-", "wonder land", "builder"):
            self.assertNotIn(secret, shown)

    def test_guesses_from_many_connections_wait_their_turn(self):
        # Each connection waited only for its own refusal, and each spelling of a
        # name ("dave", "dave ", ...) had a count of its own: four connections
        # made four guesses at one account in a quarter of a second.
        qb = users_server({"dave": ("d4ve pass", "all")})
        try:
            qb.start()
            for name in ("dave", "nobody"):  # unknown names wait alike
                with self.subTest(name=name):
                    clients = [Control(qb.port) for _ in range(4)]
                    for blanks, client in enumerate(clients):
                        client.cmd(f"USER {name}{' ' * blanks}")
                    start = time.monotonic()
                    for client in clients:
                        client.send("PASS wrong\r\n")
                    for client in clients:
                        self.assertEqual("530 Not logged in.", client.reply()[-1])
                    # A quarter of a second, then twice as long each time, one
                    # refusal after another.
                    self.assertGreaterEqual(time.monotonic() - start, 0.25 + 0.5 + 1 + 2)
                    for client in clients:
                        client.close()
            # The owner is answered at once and logs in.
            login(qb, "dave", "d4ve pass").quit()
        finally:
            qb.cleanup()

    def test_deleted_user_fails_cleanly_and_the_server_goes_on(self):
        bob = login(self.qb, "bob", "builder")
        tool(self.qb, "del", "bob")
        with self.assertRaises(ftplib.error_perm) as refused:
            bob.cwd("/")
        self.assertEqual("550 Permission denied.", str(refused.exception))
        with self.assertRaises(ftplib.error_perm):
            login(self.qb, "bob", "builder")
        login(self.qb, "alice", "wonder land").quit()

    def test_user_without_a_home_directory_touches_no_file(self):
        # The tool refuses an empty home directory; a table written elsewhere may hold one.
        tool(self.qb, "set", "bob", "--grant", "all")
        self.assertNotEqual(0, subprocess.run(
            [harness.USERS_TOOL, "--dir", self.qb.dir, "set", "bob", "--home", ""],
            capture_output=True).returncode)
        with open(self.qb.path("quillboxuser.dbf"), "r+b") as f:
            f.seek(385 + 441 + 181)  # bob's HOMEDIR: 11 fields, records of 441 bytes
            f.write(b" " * 254)
        client = Control(self.qb.port)
        client.cmd("USER bob")
        self.assertTrue(client.cmd("PASS builder").startswith("230"))
        for command, code in (("CWD sub", "550"), ("MKD d", "550"), ("SIZE f", "550"),
                              ("STAT /", "550"), ("MLST /", "550"), ("DELE f", "550"),
                              ("RNFR f", "550")):
            with self.subTest(command=command):
                self.assertEqual(f"{code} No home directory is set for this user; access denied.",
                                 client.cmd(command))

    def test_only_real_accounts_log_in(self):
        home = self.qb.path("homes", "alice")
        for name in ("nopw", "blank", "abcdefghijklmnopqrst", "José"):
            tool(self.qb, "add", name, "--home", home, "--rights", "all", password=name + " pw")

        def poke(record, offset, width):  # 11 fields: header 385, records 441 bytes
            with open(self.qb.path("quillboxuser.dbf"), "r+b") as f:
                f.seek(385 + (record - 1) * 441 + offset)
                f.write(b" " * width)
        poke(3, 31, 100)  # nopw: no password stored
        poke(4, 11, 20)   # blank: no name stored
        cases = [("alice", "wonder land", True), ("alice", "", False),
                 ("nopw", "", False), ("nopw", "nopw pw", False),
                 ("blank", "blank pw", False), (" ", "blank pw", False),
                 ("abcdefghijklmnopqrst", "abcdefghijklmnopqrst pw", True),
                 ("abcdefghijklmnopqrstu", "abcdefghijklmnopqrst pw", False),
                 ("José", "José pw", True), ("nobody", "x", False)]
        for user, password, admitted in cases:
            with self.subTest(user=user, password=password):
                client = Control(self.qb.port)
                client.cmd("OPTS UTF8 ON")
                client.send(f"USER {user}\r\n".encode("utf-8"))
                client.reply()
                client.send(f"PASS {password}\r\n".encode("utf-8"))
                reply = client.reply()[-1]
                self.assertEqual("230 User logged in, proceed." if admitted
                                 else "530 Not logged in.", reply)
                client.close()

    def test_damaged_table_at_login_answers_503_and_the_server_goes_on(self):
        index = self.qb.path("quillboxuser.mdx")
        saved = index + ".saved"
        shutil.copy(index, saved)
        with open(index, "r+b") as f:  # every B-tree page damaged
            f.seek(1024)
            f.write(b"\xff" * (os.path.getsize(index) - 1024))
        client = Control(self.qb.port)
        client.cmd("USER alice")
        reply = client.cmd("PASS wonder land")
        self.assertTrue(reply.startswith("503 "), reply)
        self.assertNotIn(self.qb.dir, reply)  # no server path reaches a client
        self.assertEqual("503 The user table cannot be read.", client.cmd("PASS wrong"))
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        shutil.copy(saved, index)
        self.assertTrue(client.cmd("PASS wonder land").startswith("230"))

    def test_utf8_directory_names(self):
        alice = login(self.qb, "alice", "wonder land")
        self.assertEqual("200 Ok", alice.sendcmd("OPTS UTF8 ON"))
        alice.encoding = "utf-8"
        alice.mkd("Müller €")
        self.assertTrue(os.path.isdir(self.qb.path("homes", "alice", "Müller €")))
        self.assertIn("Müller €", alice.nlst())
        alice.cwd("Müller €")
        self.assertEqual("/Müller €", alice.pwd())

    def test_lftp_and_curl_against_the_file_commands(self):
        script = ("set net:max-retries 1; set net:timeout 5; mkdir d1; mkdir d1/d2; "
                  "cd d1; put /etc/hostname -o h.txt; mv h.txt g.txt; rm g.txt; cd ..; "
                  "rmdir d1/d2; ls")
        result = subprocess.run(["lftp", "-u", "alice,wonder land", "-p", str(self.qb.port),
                                 "127.0.0.1", "-e", script + "; quit"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(["d1"], os.listdir(self.qb.path("homes", "alice")))
        self.assertEqual([], os.listdir(self.qb.path("homes", "alice", "d1")))
        result = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--user",
                                 "alice:wonder land", "-Q", "MKD viacurl", "-Q", "SITE HELP",
                                 f"ftp://127.0.0.1:{self.qb.port}/"],
                                capture_output=True, text=True)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertTrue(os.path.isdir(self.qb.path("homes", "alice", "viacurl")))

    def test_huge_and_binary_arguments_get_clear_replies(self):
        client = Control(self.qb.port)
        client.cmd("USER alice")
        client.cmd("PASS wonder land")
        for command in ("CWD", "MKD", "RMD", "DELE", "RNFR", "RNTO", "SIZE", "SITE", "OPTS",
                        "HELP", "USER", "CLNT", "STAT", "MLST"):
            for argument in ("x" * 60000, "\x00\x01\x7f\x80\xfe", "../" * 5000):
                with self.subTest(command=command, argument=argument[:8]):
                    client.send(f"{command} {argument}\r\n")
                    reply = client.reply()[-1]
                    self.assertRegex(reply, r"^[1-5]\d\d ")
            if command == "USER":
                client.cmd("USER alice")
                client.cmd("PASS wonder land")
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))


if __name__ == "__main__":
    harness.main()
