"""What the check_*.py scripts share: a scratch directory that is removed whatever
happens, and the report of their failures, one a line, with a closing verdict."""

import contextlib
import shutil
import tempfile


@contextlib.contextmanager
def scratch_directory(prefix):
    """A new temporary directory, removed with all it holds when the block ends,
    also by an exception."""
    path = tempfile.mkdtemp(prefix=prefix)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def report(name, failures):
    """Prints the failures and `NAME: ok` or `NAME: failed`; returns the exit status."""
    for failure in failures:
        print(failure)
    print(f"{name}: {'failed' if failures else 'ok'}")
    return 1 if failures else 0
