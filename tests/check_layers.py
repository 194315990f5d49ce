#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The arrows point one way: ui -> app -> {ftp, dbf, log} -> net.
"""

import os
import re
import sys

ALLOWED = {
    "net": {"net"},
    "log": {"log", "net"},
    "ftp": {"ftp", "net"},
    "dbf": {"dbf", "net"},
    "app": {"app", "ftp", "dbf", "log", "net"},
    "ui": {"ui", "app", "ftp", "dbf", "log", "net"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/')


def main(root):
    bad = []
    src = os.path.join(root, "src")
    for layer, allowed in ALLOWED.items():
        for folder, _, files in os.walk(os.path.join(src, layer)):
            for name in files:
                if not name.endswith((".h", ".cpp", ".inc")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if match and match.group(1) in ALLOWED and match.group(1) not in allowed:
                            bad.append(f"{os.path.relpath(path, root)}:{number}: {line.strip()}")
        if layer != "ui":
            for folder, _, files in os.walk(os.path.join(src, layer)):
                for name in files:
                    with open(os.path.join(folder, name), encoding="utf-8",
                              errors="replace") as f:
                        if re.search(r"#\s*include\s+<Q", f.read()):
                            bad.append(f"{os.path.join(folder, name)}: includes Qt below ui/")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
