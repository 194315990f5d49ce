"""Start-up, configuration, signals and the status log of the real binary."""

import os
import re
import resource
import signal
import socket
import time
import unittest

import harness
from harness import Control, Quillbox, free_port

NORMAL_START = ["Carico informazioni utenti", "Carico configurazione", "Avvio server...",
                "Arresto server...", "Avvio server..."]


class StartupTest(unittest.TestCase):
    def test_normal_start_logs_six_lines_and_stops_cleanly(self):
        with Quillbox() as qb:
            self.assertEqual(NORMAL_START + [f"Server attivo sulla porta {qb.port}"],
                             qb.messages())
            for line in qb.lines:
                self.assertRegex(line, r"^\d{1,2}-\d{1,2}-\d{2}( \d{2}:\d{2}:\d{2})? - ")
            self.assertEqual(0, qb.stop())
            self.assertEqual("Arresto server...", qb.messages()[-1])

    def test_port_from_the_ini_file(self):
        port = free_port()
        cases = [(f"[Server]\nPorta={port + 65536}\n", port),  # taken modulo 65536
                 (f"[server]\nPORTA={port}\n", port)]
        for ini, expected in cases:
            with self.subTest(ini=ini), Quillbox(ini=ini, port=port) as qb:
                self.assertEqual(f"Server attivo sulla porta {expected}", qb.messages()[-1])
                self.assertEqual("220 ZUNDAQuillbox ready.", Control(expected).greeting)

    def test_default_port_without_ini_or_with_a_bad_value(self):
        for ini in (False, "[Server]\nPorta=abc\n"):
            with self.subTest(ini=ini):
                with socket.socket() as probe:
                    if probe.connect_ex(("127.0.0.1", 1699)) == 0:
                        self.skipTest("port 1699 is in use on this machine")
                with Quillbox(ini=ini) as qb:
                    self.assertEqual("Server attivo sulla porta 1699", qb.messages()[-1])

    def test_missing_table_stops_at_the_first_step(self):
        qb = Quillbox(table=False).start(expect_running=False)
        try:
            code, stderr = qb.wait_exit()
            self.assertEqual(1, code)
            # What to run, in Italian, and the engine's own words.
            self.assertIn(f"  quillbox-users --dir {qb.dir} init\n", stderr)
            self.assertIn(f"  quillbox-users --dir {qb.dir} add NOME --home CARTELLA", stderr)
            self.assertIn(f'Open: file not found: "{qb.path("quillboxuser.dbf")}".', stderr)
            self.assertEqual(["Carico informazioni utenti"], qb.messages())
            self.assertEqual(["quillbox.ini"], os.listdir(qb.dir))  # nothing made
        finally:
            qb.cleanup()

    def test_damaged_tables_are_refused_before_the_server_starts(self):
        # Header length 385 and record length 441: 11 descriptors and their fields.
        def poke(offset, data, name="quillboxuser.dbf"):
            def damage(qb):
                with open(qb.path(name), "r+b") as f:
                    f.seek(offset)
                    f.write(data)
            return damage
        def cut(size):
            def damage(qb):
                os.truncate(qb.path("quillboxuser.dbf"), size)
            return damage
        cases = {
            # The engine would count the records from the file size and drop the lost
            # users for good; the user table refuses instead.
            "records cut off": (cut(385 + 100), "cut short"),
            "header past the file": (poke(8, (60000).to_bytes(2, "little")), "header"),
            "record length off the fields": (poke(10, (440).to_bytes(2, "little")),
                                             "record length"),
            "HOMEDIR missing": (poke(32 * 5, b"HOMEDXR\0"), "HOMEDIR"),
            "PASSWORD numeric": (poke(32 * 3 + 11, b"N"), "PASSWORD"),
            "index tag table damaged": (poke(544, b"\xff" * 32, "quillboxuser.mdx"),
                                        "quillboxuser.mdx"),
        }
        for name, (damage, named) in cases.items():
            with self.subTest(name):
                qb = Quillbox()
                try:
                    qb.start()  # makes the index
                    self.assertEqual(0, qb.stop())
                    damage(qb)
                    qb.start(expect_running=False)
                    code, stderr = qb.wait_exit()
                    self.assertEqual(1, code, stderr)
                    self.assertIn(named, stderr)
                    self.assertEqual(["Carico informazioni utenti"], qb.messages())
                finally:
                    qb.cleanup()

    def test_taken_port_fails_with_the_bind_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            qb = Quillbox(port=port).start(expect_running=False)
            try:
                code, stderr = qb.wait_exit()
                self.assertEqual(1, code)
                self.assertEqual("Could not bind socket. Address and port are already in use.",
                                 stderr.strip())
                self.assertEqual(NORMAL_START, qb.messages())
            finally:
                qb.cleanup()

    def test_listens_on_loopback_only(self):
        with Quillbox() as qb:
            addresses = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None,
                                                             socket.AF_INET)}
            addresses.discard("127.0.0.1")
            for address in addresses:
                if address.startswith("127."):
                    continue
                with socket.socket() as s:
                    s.settimeout(2)
                    self.assertNotEqual(0, s.connect_ex((address, qb.port)))

    def test_raises_its_own_open_file_limit_to_the_hard_one(self):
        # Each connection holds descriptors: a soft limit of a few hundred would
        # refuse connections long before MaxConnessioni does.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard <= 256:
            self.skipTest(f"hard limit of open files: {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            qb = Quillbox().start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        try:
            self.assertEqual((hard, hard), resource.prlimit(qb.process.pid,
                                                            resource.RLIMIT_NOFILE))
        finally:
            qb.cleanup()

    def test_a_client_past_the_descriptors_left_is_refused_not_left_waiting(self):
        if os.environ.get("QB_SANITIZED"):
            # A sanitizer's own checks open descriptors (a pipe to test memory
            # before reading a type), and fail in a process that has none left.
            self.skipTest("a sanitizer build needs descriptors of its own")
        with Quillbox() as qb:
            pid = qb.process.pid
            spare = 8
            limit = harness.open_fds(pid) + spare
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            clients, refused = [], None
            try:
                for _ in range(spare + 4):
                    client = Control(qb.port, greet=False, timeout=5)
                    line = client.line()
                    if line.startswith("421"):
                        refused = line
                        client.close()
                        break
                    self.assertTrue(line.startswith("220"), line)
                    clients.append(client)
                self.assertEqual("421 Too many connections. Try again later.", refused)
                # The ones let in go on; once one leaves, a newcomer is let in.
                self.assertTrue(clients[0].cmd("NOOP").startswith("200"))
                clients.pop().close()
                # The server frees the descriptor once it has seen the client go,
                # which a loaded machine may delay.
                deadline = time.monotonic() + 20
                while True:
                    newcomer = Control(qb.port, greet=False, timeout=5)
                    greeting = newcomer.line()
                    newcomer.close()
                    if not greeting.startswith("421") or time.monotonic() > deadline:
                        break
                    time.sleep(0.1)
                self.assertEqual("220 ZUNDAQuillbox ready.", greeting)
            finally:
                for client in clients:
                    client.close()

    def test_sighup_reloads_table_and_settings_and_drops_clients(self):
        reload = ["Arresto server...", "Carico informazioni utenti", "Carico configurazione",
                  "Avvio server..."]
        with Quillbox() as qb:
            client = Control(qb.port)
            new_port = free_port()
            with open(qb.path("quillbox.ini"), "w") as f:
                f.write(f"[Server]\nPorta={new_port}\n")
            qb.signal(signal.SIGHUP)
            qb.wait_for_status("Server attivo sulla porta", 2)
            self.assertTrue(client.closed())
            messages = qb.messages()
            # The client the reload sent away is named as it goes.
            gone = [m for m in messages if m.startswith("Disconnesso client 127.0.0.1:")]
            self.assertEqual(1, len(gone), messages)
            self.assertEqual(NORMAL_START + [f"Server attivo sulla porta {qb.port}"] + reload +
                             [f"Server attivo sulla porta {new_port}"],
                             [m for m in messages if m not in gone])
            self.assertEqual("220 ZUNDAQuillbox ready.", Control(new_port).greeting)
            # A reload that cannot read the table leaves the server off and the program
            # running; the next one, with the table back, starts it again.
            os.rename(qb.path("quillboxuser.dbf"), qb.path("away.dbf"))
            qb.signal(signal.SIGHUP)
            qb.wait_for_status("Carico informazioni utenti", 3)
            time.sleep(0.2)
            self.assertIsNone(qb.process.poll())
            with socket.socket() as probe:
                self.assertNotEqual(0, probe.connect_ex(("127.0.0.1", new_port)))
            os.rename(qb.path("away.dbf"), qb.path("quillboxuser.dbf"))
            qb.signal(signal.SIGHUP)
            qb.wait_for_status("Server attivo sulla porta", 3)
            self.assertEqual("220 ZUNDAQuillbox ready.", Control(new_port).greeting)
            self.assertEqual(0, qb.stop())

    def test_sigterm_with_clients_connected(self):
        with Quillbox() as qb:
            clients = [Control(qb.port) for _ in range(20)]
            clients[0].send("USER half-a-li")
            self.assertEqual(0, qb.stop())
            for client in clients:
                self.assertTrue(client.closed())

    def test_sigint_stops_too(self):
        with Quillbox() as qb:
            qb.signal(signal.SIGINT)
            code, _ = qb.wait_exit()
            self.assertEqual(0, code)


if __name__ == "__main__":
    harness.main()
