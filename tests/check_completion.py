"""Drives the bash completion of quillbox-users as bash would, on a real user table.

usage: check_completion.py COMPLETION_SCRIPT QUILLBOX_USERS
"""

import os
import subprocess
import sys

from checking import report, scratch_directory


def complete(script, words, env):
    """What the completion offers for the last of `words` (the one being typed)."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = f"""
        source "$SCRIPT"
        COMP_WORDS=({quoted})
        COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
        COMP_LINE="${{COMP_WORDS[*]}}"
        COMP_POINT=${{#COMP_LINE}}
        [[ $(complete -p quillbox-users) == *"-F _quillbox_users"* ]] || exit 3
        _quillbox_users
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                            env=dict(env, SCRIPT=script), capture_output=True, text=True,
                            timeout=30)
    if result.returncode != 0:
        raise AssertionError(f"{words}: status {result.returncode}: {result.stderr}")
    return sorted(line for line in result.stdout.splitlines() if line)


def main():
    script, tool = (os.path.abspath(p) for p in sys.argv[1:3])
    failures = []
    with scratch_directory("qb_completion_") as root:
        data = os.path.join(root, "data dir")
        homes = os.path.join(root, "homes")
        for sub in ("anna", "bruno", "bruna"):
            os.makedirs(os.path.join(homes, sub))
        # The tool as a user has it: on the path, by its name.
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        os.symlink(tool, os.path.join(bin_dir, "quillbox-users"))
        env = dict(os.environ, HOME=os.path.join(root, "home"),
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        env.pop("XDG_DATA_HOME", None)
        subprocess.run([tool, "--dir", data, "init"], check=True, capture_output=True)
        for name in ("anna", "bruno", "bruna"):
            subprocess.run([tool, "--dir", data, "add", name, "--home",
                            os.path.join(homes, name)], input=b"pw\n", check=True,
                           capture_output=True)
        rights = ["candeldir", "candelfile", "cancreadir", "canupload", "candownl",
                  "canchgdir"]
        cases = [
            (["quillbox-users", ""],
             sorted(["init", "add", "passwd", "set", "del", "list", "--dir", "--help",
                     "--version"])),
            (["quillbox-users", "p"], ["passwd"]),
            (["quillbox-users", "--dir", data, ""],
             sorted(["init", "add", "passwd", "set", "del", "list"])),
            # User names come from the table `list` reads: --dir's, or none without one.
            (["quillbox-users", "--dir", data, "del", ""], ["anna", "bruna", "bruno"]),
            (["quillbox-users", "--dir", data, "passwd", "br"], ["bruna", "bruno"]),
            (["quillbox-users", "--dir", f"'{data}'", "del", "a"], ["anna"]),
            (["quillbox-users", "--dir", data.replace(" ", "\\ "), "del", "a"], ["anna"]),
            (["quillbox-users", "del", ""], []),
            (["quillbox-users", "--dir", data, "add", ""], []),  # a new name
            (["quillbox-users", "--dir", data, "set", "anna", "--"],
             sorted(["--home", "--name", "--rights", "--grant", "--revoke"])),
            (["quillbox-users", "--dir", data, "add", "carla", "--r"], ["--rights"]),
            (["quillbox-users", "add", "carla", "--rights", ""], sorted(rights + ["all", "none"])),
            (["quillbox-users", "set", "anna", "--grant", "cand"],
             ["candeldir", "candelfile", "candownl"]),
            # After a comma the list goes on, without all and none.
            (["quillbox-users", "set", "anna", "--revoke", "canupload,canc"],
             ["canupload,canchgdir", "canupload,cancreadir"]),
            (["quillbox-users", "add", "carla", "--home", os.path.join(homes, "b")],
             [os.path.join(homes, "bruna"), os.path.join(homes, "bruno")]),
            (["quillbox-users", "add", "carla", "--name", ""], []),
        ]
        for words, expected in cases:
            got = complete(script, words, env)
            if got != expected:
                failures.append(f"{words[1:]}: {got}, not {expected}")
    return report("completion", failures)


if __name__ == "__main__":
    sys.exit(main())
