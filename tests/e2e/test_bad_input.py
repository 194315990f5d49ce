"""Hostile and malformed control traffic against the real binary."""

import os
import socket
import struct
import threading
import time
import unittest

import harness
from harness import Control, Quillbox, open_fds, thread_count


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.qb = Quillbox().start()
        Control(self.qb.port).cmd("QUIT")  # opens the traffic log once
        time.sleep(0.2)
        self.fds = open_fds(self.qb.process.pid)
        self.threads = thread_count(self.qb.process.pid)

    def tearDown(self):
        self.qb.cleanup()

    def assert_nothing_left(self):
        pid = self.qb.process.pid
        Control(self.qb.port).cmd("QUIT")  # lets the listener join finished threads
        deadline = time.time() + 10
        while time.time() < deadline and (open_fds(pid) != self.fds or
                                          thread_count(pid) != self.threads):
            time.sleep(0.05)
        self.assertEqual(self.fds, open_fds(pid))
        self.assertEqual(self.threads, thread_count(pid))
        self.assertEqual("200 NOOP Command successful.", Control(self.qb.port).cmd("NOOP"))

    def test_malformed_lines_get_replies_and_the_connection_goes_on(self):
        client = Control(self.qb.port)
        cases = [
            (b"\x00\x01\x02\x80\xfe binary\r\n", "500 '"),
            # A line break inside the echoed line splits the reply into lines, so
            # no reply line carries a bare CR or LF.
            (b"NOOP\n\r\n", "500 ': command not understood."),
            (b"NO\rOP\r\n", "500 OP': command not understood."),
            (b"\xff\xfa\x18junk\xff\xf0NOOP\r\n", "200 NOOP Command successful."),
            (b"\xff\xf4\xff\xf2NOOP\r\n", "200 NOOP Command successful."),
            (b"USER " + b"x" * 70000 + b"\r\n", "500 Command line too long."),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:20]):
                client.send(data)
                self.assertTrue(client.reply()[-1].startswith(expected))
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        client.close()
        self.assert_nothing_left()

    def rss_kib(self):
        with open(f"/proc/{self.qb.process.pid}/status") as status:
            return int(next(l for l in status if l.startswith("VmRSS")).split()[1])

    def test_endless_line_keeps_memory_bounded(self):
        client = Control(self.qb.port)
        client.cmd("NOOP")  # the connection's thread and buffers exist before the baseline
        before_kib = self.rss_kib()
        chunk = b"A" * 65536
        for _ in range(200):  # 12.5 MiB without a line end
            client.send(chunk)
        client.send(b"\r\n")
        self.assertEqual("500 Command line too long.", client.line())
        # Growth rather than a total: a sanitizer build starts far larger.
        self.assertLess(self.rss_kib() - before_kib, 8 * 1024)
        self.assertEqual("200 NOOP Command successful.", client.cmd("NOOP"))
        client.close()
        self.assert_nothing_left()

    def test_resets_mid_line_and_mid_reply(self):
        for i in range(50):
            s = socket.create_connection(("127.0.0.1", self.qb.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if i % 2:
                s.sendall(b"USER somebo")
            else:
                s.sendall(b"HELP\r\n" * 50)  # reset while the replies are being written
            s.close()
        self.assert_nothing_left()

    def test_a_thousand_connections_at_once(self):
        clients = [socket.create_connection(("127.0.0.1", self.qb.port), timeout=20)
                   for _ in range(1000)]
        for s in clients:
            s.sendall(b"NOOP\r\nQUIT\r\n")
        for s in clients:
            data = b""
            while data.count(b"\r\n") < 3:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(b"220 ZUNDAQuillbox ready.\r\n200 NOOP Command successful.\r\n"
                             b"221 Goodbye.\r\n", data)
            s.close()
        self.assert_nothing_left()


if __name__ == "__main__":
    harness.main()
