"""Installs the build into a temporary prefix and checks what a Linux desktop needs:
both programs, a valid menu entry, the icon at each size of the icon theme, the
manuals, the bash completion, and a systemd user unit that systemd accepts.

usage: check_install.py BUILD_DIR
"""

import configparser
import os
import shutil
import struct
import subprocess
import sys

from checking import report, scratch_directory

ICON_SIZES = [16, 32, 48, 64, 128, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    """(width, height) from the PNG's IHDR chunk, which must come first."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        raise AssertionError(f"{path}: not a PNG file")
    return struct.unpack(">II", head[16:24])


def check_unit(prefix):
    """The user unit runs the installed program headless on the default data
    directory, is restarted on failure and reloads with SIGHUP; systemd-analyze
    verifies it where systemd is there."""
    unit = os.path.join(prefix, "share", "systemd", "user", "quillbox.service")
    if not os.path.isfile(unit):
        return [f"{unit}: missing"]
    service = configparser.ConfigParser(interpolation=None, strict=False)
    service.optionxform = str
    service.read(unit)
    failures = []
    expected = {
        "ExecStart": f"{prefix}/bin/quillbox --headless --dir %h/.local/share/quillbox",
        "ExecReload": "/bin/kill -HUP $MAINPID",
        "Restart": "on-failure",
    }
    for key, value in expected.items():
        if service["Service"].get(key) != value:
            failures.append(f"{unit}: {key}={service['Service'].get(key)!r}, not {value!r}")
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze not installed: the unit is not verified")
        return failures
    with scratch_directory("qb_runtime_") as runtime:
        # The user manager's checks, outside a session: a runtime directory of its own,
        # and the manual the unit names found where it was installed.
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                   MANPATH=os.path.join(prefix, "share", "man"))
        verified = subprocess.run(["systemd-analyze", "--user", "verify", unit], env=env,
                                  capture_output=True, text=True)
        if verified.returncode != 0 or verified.stderr.strip():
            failures.append(f"systemd-analyze verify {unit}: {verified.stdout}"
                            f"{verified.stderr}")
    return failures


def main():
    build_dir = sys.argv[1]
    failures = []
    with scratch_directory("qb_install_") as prefix:
        subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True,
                       capture_output=True, text=True)
        for program in ("quillbox", "quillbox-users"):
            path = os.path.join(prefix, "bin", program)
            if not os.access(path, os.X_OK):
                failures.append(f"{path}: missing or not executable")

        entry = os.path.join(prefix, "share", "applications", "quillbox.desktop")
        validated = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                   text=True)
        if validated.returncode != 0 or validated.stdout.strip():
            failures.append(f"{entry}: {validated.stdout}{validated.stderr}")
        desktop = configparser.ConfigParser(interpolation=None)
        desktop.optionxform = str
        desktop.read(entry)
        section = desktop["Desktop Entry"]
        # The menu starts the installed window program by name and shows its icon.
        for key, expected in (("Exec", "quillbox"), ("Icon", "quillbox"),
                              ("Name", "merrow Quillbox"), ("Terminal", "false")):
            if section.get(key) != expected:
                failures.append(f"{entry}: {key}={section.get(key)!r}, not {expected!r}")

        for size in ICON_SIZES:
            icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                "quillbox.png")
            if not os.path.exists(icon):
                failures.append(f"{icon}: missing")
            elif png_size(icon) != (size, size):
                failures.append(f"{icon}: {png_size(icon)}, not {size}x{size}")

        for page in ("quillbox.1.gz", "quillbox-users.1.gz"):
            path = os.path.join(prefix, "share", "man", "man1", page)
            if not os.path.isfile(path):
                failures.append(f"{path}: missing")
        completion = os.path.join(prefix, "share", "bash-completion", "completions",
                                  "quillbox-users")
        if not os.path.isfile(completion):
            failures.append(f"{completion}: missing")
        failures += check_unit(prefix)
    return report("install", failures)


if __name__ == "__main__":
    sys.exit(main())
