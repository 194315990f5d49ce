#!/usr/bin/env python3
"""Server CPU of one short session, with the password hash taken out.

usage: session_cpu.py QUILLBOX QUILLBOX_USERS [SESSIONS] [RUNS]

One client at a time runs SESSIONS sessions of each kind against the real
binary, and the server's utime+stime (/proc) is divided by the count:
  bare   connect, greeting, QUIT;
  login  connect, USER/PASS, QUIT;
  full   connect, USER/PASS, CWD, LIST of a 1,000-file directory,
         RETR of a 1 KiB file, QUIT.
  commands  CWD, LIST and RETR as above, again and again on one
            logged-in connection.
"without hash" is bare + commands: the session as it costs once a login no
longer hashes (the hash alone varies more than the rest of the session
costs). Each figure is the median of RUNS runs.
"""

import os
import socket
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer_bench  # noqa: E402
from transfer_bench import (Client, cpu_seconds, make_session_files,  # noqa: E402
                            session_commands, start_server)


def bare(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"QUIT\r\n")
        f.readline()


def login(port):
    Client(port).close()


def full(port):
    client = Client(port)
    session_commands(client)
    client.close()


def cpu_ms_per_session(pid, target, session, count):
    session(target)  # warms the page cache and the server's first-use paths
    start = cpu_seconds(pid)
    for _ in range(count):
        session(target)
    return (cpu_seconds(pid) - start) * 1000 / count


def main():
    transfer_bench.harness.BINARY = os.path.abspath(sys.argv[1])
    tool = os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    qb = start_server(tool)
    try:
        make_session_files(qb.home)
        pid = qb.process.pid
        figures = {}
        for name, session in (("bare", bare), ("login", login), ("full", full)):
            figures[name] = statistics.median(
                cpu_ms_per_session(pid, qb.port, session, count) for _ in range(runs))
        client = Client(qb.port)
        figures["commands"] = statistics.median(
            cpu_ms_per_session(pid, client, session_commands, count) for _ in range(runs))
        client.close()
    finally:
        qb.cleanup()
    for name in ("bare", "login", "full", "commands"):
        print(f"{name:>12}: {figures[name]:6.2f} ms server CPU per session")
    print(f"without hash: {figures['bare'] + figures['commands']:6.2f} ms "
          f"server CPU per session ({count} sessions, median of {runs} runs)")


if __name__ == "__main__":
    main()
