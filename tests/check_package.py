"""Builds the Debian package with CPack and checks it as a user's machine will see it:
its control fields and contents, every library its programs need, the checkers of
Debian (lintian), AppStream and the desktop, and then the unpacked programs at work:
quillbox-users sets up a fresh data directory and a real FTP client logs in to the
unpacked quillbox.

usage: check_package.py BUILD_DIR VERSION [--sanitized]
"""

import ftplib
import glob
import gzip
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIPPED = 77

# Lintian tags left on purpose, each with its reason in the README ("The package").
JUSTIFIED_TAGS = {
    # Italian words in the program's texts ("possibile") read as English misspellings.
    "spelling-error-in-binary",
    # CPack's strip keeps the compiler's .comment section; it is a few bytes.
    "binary-has-unneeded-section",
}

ICON_SIZES = [16, 32, 48, 64, 128, 256]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def build_package(build_dir, out_dir):
    """cpack as `make package` runs it, into a directory of the test's own."""
    result = run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                  "-B", out_dir])
    if result.returncode != 0:
        raise AssertionError(f"cpack failed: {result.stdout}{result.stderr}")
    return glob.glob(os.path.join(out_dir, "*.deb"))


def check_control(checks, deb, version):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    checks.expect(os.path.basename(deb) == f"quillbox_{version}_{arch}.deb",
                  f"package file {os.path.basename(deb)}")
    fields = {name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Depends")}
    checks.expect(fields["Version"] == version, f"Version: {fields['Version']}")
    checks.expect(fields["Architecture"] == arch, f"Architecture: {fields['Architecture']}")
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # The shared libraries as dpkg-shlibdeps found them, the translations and zlib by name.
    for package in ("qt6-translations-l10n", "zlib1g", "libqt6widgets6", "libc6"):
        checks.expect(package in depends, f"Depends lacks {package}: {fields['Depends']}")


def check_contents(checks, deb):
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    expected = ["/usr/bin/quillbox", "/usr/bin/quillbox-users",
                "/usr/share/applications/quillbox.desktop",
                "/usr/share/metainfo/io.example.quillbox.metainfo.xml",
                "/usr/share/man/man1/quillbox.1.gz", "/usr/share/man/man1/quillbox-users.1.gz",
                "/usr/share/bash-completion/completions/quillbox-users",
                "/usr/lib/systemd/user/quillbox.service",
                "/usr/share/doc/quillbox/copyright", "/usr/share/doc/quillbox/changelog.gz"]
    expected += [f"/usr/share/icons/hicolor/{n}x{n}/apps/quillbox.png" for n in ICON_SIZES]
    for path in expected:
        checks.expect(path in paths, f"{path} not in the package")
    # Nothing of the build or the tests comes along.
    for path in paths:
        checks.expect(path.startswith("/usr/"), f"{path} outside /usr")
        checks.expect(not re.search(r"test|gtest|\.a$|\.h$|include/", path),
                      f"{path} does not belong in the package")


def check_libraries(checks, root):
    for program in ("quillbox", "quillbox-users"):
        path = os.path.join(root, "usr", "bin", program)
        result = run(["ldd", path])
        checks.expect(result.returncode == 0, f"ldd {program}: {result.stderr}")
        missing = [line.strip() for line in result.stdout.splitlines() if "not found" in line]
        checks.expect(not missing, f"{program} needs libraries no package gives: {missing}")


def check_metadata(checks, root, version):
    share = os.path.join(root, "usr", "share")
    desktop = os.path.join(share, "applications", "quillbox.desktop")
    result = run(["desktop-file-validate", desktop])
    checks.expect(result.returncode == 0 and not result.stdout.strip(),
                  f"desktop-file-validate: {result.stdout}{result.stderr}")
    metainfo = os.path.join(share, "metainfo", "io.example.quillbox.metainfo.xml")
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    checks.expect(result.returncode == 0 and "pedantic:" not in result.stdout,
                  f"appstreamcli validate: {result.stdout}{result.stderr}")
    component = ElementTree.parse(metainfo).getroot()
    checks.expect(component.findtext("launchable") == "quillbox.desktop",
                  "the metainfo names another desktop entry")
    releases = [r.get("version") for r in component.iter("release")]
    checks.expect(releases[:1] == [version], f"the metainfo's latest release is {releases[:1]}")
    screenshot = component.find("screenshots/screenshot/image")
    checks.expect(screenshot is not None and screenshot.text.endswith("window-users-96dpi.png"),
                  "the metainfo shows no screenshot of the window")
    with gzip.open(os.path.join(share, "doc", "quillbox", "changelog.gz"), "rt") as f:
        first = f.readline()
    checks.expect(first.startswith(f"quillbox ({version})"), f"the changelog begins {first!r}")
    for page in ("quillbox.1.gz", "quillbox-users.1.gz"):
        result = run(["mandoc", "-T", "lint", "-W", "warning",
                      os.path.join(share, "man", "man1", page)])
        checks.expect(result.returncode == 0, f"mandoc {page}: {result.stdout}{result.stderr}")


def check_lintian(checks, deb):
    if not shutil.which("lintian"):
        print("lintian not installed: the package is not linted")
        return
    result = run(["lintian", "--fail-on", "none", "--no-tag-display-limit", deb])
    for line in result.stdout.splitlines():
        tag = re.match(r"^([EW]): \S+: (\S+)", line)
        if tag and tag.group(2) not in JUSTIFIED_TAGS:
            checks.failures.append(f"lintian: {line}")


def check_unit(checks, root):
    """systemd's own check of the unit, its ExecStart pointed at the unpacked program
    (systemd-analyze cannot take a unit's programs from another root)."""
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze not installed: the unit is not verified")
        return
    with open(os.path.join(root, "usr", "lib", "systemd", "user", "quillbox.service")) as f:
        unit = f.read()
    checks.expect("ExecStart=/usr/bin/quillbox --headless --dir %h/.local/share/quillbox\n"
                  in unit, f"the unit's ExecStart: {unit}")
    scratch = tempfile.mkdtemp(prefix="qb_unit_")
    try:
        runtime = os.path.join(scratch, "runtime")
        os.makedirs(runtime, mode=0o700)
        copy = os.path.join(scratch, "quillbox.service")
        with open(copy, "w") as f:
            f.write(unit.replace("=/usr/bin/", f"={root}/usr/bin/"))
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                   MANPATH=os.path.join(root, "usr", "share", "man"))
        result = run(["systemd-analyze", "--user", "verify", copy], env=env)
        checks.expect(result.returncode == 0 and not result.stderr.strip(),
                      f"systemd-analyze verify: {result.stdout}{result.stderr}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_programs_at_work(checks, root, version):
    """The unpacked programs, as installed ones would run: a fresh data directory set
    up by quillbox-users, the server on it, a real client."""
    bin_dir = os.path.join(root, "usr", "bin")
    scratch = tempfile.mkdtemp(prefix="qb_package_run_")
    try:
        data = os.path.join(scratch, "data")
        home = os.path.join(scratch, "public")
        os.makedirs(home)
        env = dict(os.environ, HOME=os.path.join(scratch, "home"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        users = os.path.join(bin_dir, "quillbox-users")
        for program in (users, os.path.join(bin_dir, "quillbox")):
            shown = run([program, "--version"], env=env).stdout.split()
            checks.expect(shown[-1:] == [version], f"{program} --version: {shown}")
        steps = [
            ([users, "--dir", data, "init"], None),
            ([users, "--dir", data, "add", "anna", "--home", home, "--rights", "all"], "pw\n"),
        ]
        for argv, stdin in steps:
            result = run(argv, input=stdin, env=env)
            if not checks.expect(result.returncode == 0, f"{argv[2:]}: {result.stderr}"):
                return
        port = free_port()
        with open(os.path.join(data, "quillbox.ini"), "a") as f:
            f.write(f"Porta={port}\n")
        server = subprocess.Popen([os.path.join(bin_dir, "quillbox"), "--headless", "--dir", data],
                                  cwd=scratch, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            for line in server.stdout:
                if "Server attivo sulla porta" in line:
                    break
            else:
                checks.failures.append(f"the server did not start: {server.stderr.read()}")
                return
            payload = os.urandom(300000)
            with ftplib.FTP() as ftp:
                ftp.connect("127.0.0.1", port, timeout=10)
                ftp.login("anna", "pw")
                ftp.storbinary("STOR prova.bin", io.BytesIO(payload))
                received = io.BytesIO()
                ftp.retrbinary("RETR prova.bin", received.write)
                names = ftp.nlst()
                ftp.quit()
            checks.expect(received.getvalue() == payload, "the download differs from the upload")
            checks.expect(names == ["prova.bin"], f"listing: {names}")
        finally:
            server.send_signal(signal.SIGTERM)
            code = server.wait(timeout=20)
            server.stdout.close()
            server.stderr.close()
        checks.expect(code == 0, f"the server ended with status {code}")
        checks.expect(os.path.isfile(os.path.join(data, "quillbox.log")),
                      "no traffic log in the data directory")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_apt_would_install(checks, deb):
    """Every dependency is one this distribution's archive can give."""
    if not shutil.which("apt-get"):
        return
    result = run(["apt-get", "install", "--simulate", "--quiet", os.path.abspath(deb)])
    checks.expect(result.returncode == 0, f"apt-get install --simulate: {result.stdout[-2000:]}"
                                          f"{result.stderr}")


def main():
    build_dir, version = sys.argv[1], sys.argv[2]
    if "--sanitized" in sys.argv[3:]:
        print("skipped: a sanitizer build is not what a package ships; the plain build "
              "checks the package")
        return SKIPPED
    checks = Checks()
    work = tempfile.mkdtemp(prefix="qb_package_")
    try:
        debs = build_package(build_dir, work)
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        deb = debs[0]
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        check_control(checks, deb, version)
        check_contents(checks, deb)
        check_libraries(checks, root)
        check_metadata(checks, root, version)
        check_unit(checks, root)
        check_programs_at_work(checks, root, version)
        check_apt_would_install(checks, deb)
        check_lintian(checks, deb)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in checks.failures:
        print(failure)
    print(f"package: {'failed' if checks.failures else 'ok'}")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
