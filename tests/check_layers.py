#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The arrows point one way: ui -> app -> {ftp, dbf, log}; ftp and log -> net;
the table engine (dbf) includes no socket code. base/ is open to every layer.
The window reaches the user table only through app/: ui/ includes no dbf/
header (its tests may, to lay fixtures).

Inside the FTP engine they point one way too: listing -> data -> control.
control/ (sessions, replies, dispatch, the server, the login and information
commands, and the boundary to the program: ftp_events.h) includes neither
data/ nor listing/; data/ (data channel, transfers, file commands) includes
control/; listing/ includes data/ and control/. The engine's own tests
(src/ftp/tests) may include any of them. The calls between the folders are
checked by the link checks of src/ftp/CMakeLists.txt.
"""

import os
import re
import sys

ALLOWED = {
    "net": {"net"},
    "log": {"log", "net"},
    "ftp": {"ftp", "net"},
    "dbf": {"dbf"},
    "app": {"app", "ftp", "dbf", "log", "net"},
    "ui": {"ui", "app", "ftp", "log", "net"},
}
# A layer's own tests may reach further down for fixtures: the window's tests lay
# records into the user table as another program would, past the user rules.
TESTS_ALSO = {"ui": {"dbf"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/')

FTP_ALLOWED = {
    "control": {"control"},
    "data": {"data", "control"},
    "listing": {"listing", "data", "control"},
}
FTP_INCLUDE = re.compile(r'^\s*#\s*include\s+"ftp/([a-z]+)/([^"]+)"')


def source_lines(folder):
    """Yields (path, number, line) for every line of the sources below folder."""
    for parent, _, files in os.walk(folder):
        for name in files:
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(parent, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    yield path, number, line


def ftp_violations(root):
    bad = []
    ftp = os.path.join(root, "src", "ftp")
    for folder, allowed in FTP_ALLOWED.items():
        for path, number, line in source_lines(os.path.join(ftp, folder)):
            match = FTP_INCLUDE.match(line)
            if not match or match.group(1) not in FTP_ALLOWED or match.group(1) in allowed:
                continue
            bad.append(f"{os.path.relpath(path, root)}:{number}: {line.strip()}"
                       f" ({folder}/ may include only {', '.join(sorted(allowed))})")
    return bad


def main(root):
    bad = []
    src = os.path.join(root, "src")
    for layer, allowed in ALLOWED.items():
        for path, number, line in source_lines(os.path.join(src, layer)):
            match = INCLUDE.match(line)
            if match and match.group(1) in ALLOWED and match.group(1) not in allowed:
                in_tests = os.sep + "tests" + os.sep in path
                if in_tests and match.group(1) in TESTS_ALSO.get(layer, set()):
                    continue
                bad.append(f"{os.path.relpath(path, root)}:{number}: {line.strip()}")
        if layer != "ui":
            for folder, _, files in os.walk(os.path.join(src, layer)):
                for name in files:
                    with open(os.path.join(folder, name), encoding="utf-8",
                              errors="replace") as f:
                        if re.search(r"#\s*include\s+<Q", f.read()):
                            bad.append(f"{os.path.join(folder, name)}: includes Qt below ui/")
    bad += ftp_violations(root)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
