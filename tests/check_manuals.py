"""Checks the manual pages.

usage: check_manuals.py lint MANUAL...
       check_manuals.py options QUILLBOX QUILLBOX_USERS MAN_DIR

`lint` runs mandoc's checker: no message at all, but for the cross-references it
cannot resolve before the manuals are installed. `options` compares what each
program's --help names (options, and the tool's commands and rights) with what its
manual describes, so that neither gains one the other lacks.
"""

import os
import re
import subprocess
import sys

from checking import report

# mandoc looks cross-references up in the installed manuals: these two depend on
# what this machine has installed, not on the page.
UNRESOLVABLE = ("referenced manual not found", "outdated mandoc.db")


def lint(manuals):
    failures = []
    for manual in manuals:
        result = subprocess.run(["mandoc", "-T", "lint", "-W", "style", manual],
                                capture_output=True, text=True)
        messages = [line for line in (result.stdout + result.stderr).splitlines()
                    if line.strip() and not any(skip in line for skip in UNRESOLVABLE)]
        failures += messages
        if result.returncode > 1 and not messages:
            # 2 is a style message we skipped; anything above is worse.
            failures.append(f"{manual}: mandoc exit status {result.returncode}")
    return failures


def help_words(program):
    """The options, commands and rights its --help names."""
    text = subprocess.run([program, "--help"], capture_output=True, text=True,
                          check=True).stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))
    commands = set()
    in_commands = False
    for line in text.splitlines():
        if re.match(r"^(Commands|Comandi):", line):
            in_commands = True
        elif not line.strip():
            in_commands = False
        elif in_commands:
            commands.add(line.split()[0])
    listed = re.search(r"comma-separated list of\s+(.*?)\.", text, re.S)
    rights = set(re.findall(r"[a-z]+", listed.group(1))) if listed else set()
    return options, commands, rights


def manual_words(path):
    """The options its list items and synopsis name, the commands of its synopsis,
    and the rights it lists."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    options = {"-" + flag for flag in re.findall(r"\bFl (-[a-z][a-z-]*)", source)}
    # `.Fl -help | -version` names two.
    options |= {"-" + flag for flag in re.findall(r"\| (-[a-z][a-z-]*)", source)}
    synopsis = source.split(".Sh SYNOPSIS", 1)[1].split(".Sh ", 1)[0]
    commands = set(re.findall(r"^\.Cm ([a-z]+)$", synopsis, re.M))
    rights = set(re.findall(r"^\.It Cm (can[a-z]+)$", source, re.M))
    return options, commands, rights


def options(quillbox, users, man_dir):
    failures = []
    for program, page in ((quillbox, "quillbox.1"), (users, "quillbox-users.1")):
        told = help_words(program)
        described = manual_words(os.path.join(man_dir, page))
        for kind, in_help, in_manual in zip(("options", "commands", "rights"), told,
                                            described):
            if in_help != in_manual:
                failures.append(f"{page}: {kind} only in --help: "
                                f"{sorted(in_help - in_manual)}, only in the manual: "
                                f"{sorted(in_manual - in_help)}")
        if not told[0]:
            failures.append(f"{program} --help names no option")
    return failures


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    failures = lint(args) if mode == "lint" else options(*args)
    return report(f"manuals ({mode})", failures)


if __name__ == "__main__":
    sys.exit(main())
