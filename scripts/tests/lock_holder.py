"""A process that holds a flock lock, for the tests of ./run.sh and ./test.sh."""

import subprocess


def hold_lock(test, path, user=None):
    """A process (of `user`, else ours) that holds a flock lock on `path`
    until `test` ends."""
    holder = subprocess.Popen(
        ["bash", "-c", 'umask 077; if [ -e "$1" ]; then exec {lock}<"$1"; else exec {lock}>>"$1"; fi; '
         'flock -n "$lock" || exit 9; echo taken; read -r _', "holder", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, user=user)
    test.addCleanup(holder.wait)
    test.addCleanup(holder.stdout.close)
    test.addCleanup(holder.stdin.close)
    test.addCleanup(holder.kill)
    test.assertEqual(holder.stdout.readline(), "taken\n")
    return holder
