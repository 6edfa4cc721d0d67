"""A process that holds a flock lock, and processes holding many descriptors,
for the tests of ./run.sh and ./test.sh."""

import resource
import subprocess
import sys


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


# The kernel's bound on a command line is a quarter of the stack limit: a
# program started with a stack limit of 2 MiB (preexec_fn=small_argument_list)
# takes at most 512 KiB of arguments, each name with its pointer at least 20
# bytes. (A smaller stack is not what a machine gives: ninja needs over
# 512 KiB.)
ARGUMENT_BYTES = 512 * 1024


def small_argument_list():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    stack = 4 * ARGUMENT_BYTES if hard == resource.RLIM_INFINITY else min(4 * ARGUMENT_BYTES, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (stack, hard))


def crowd_descriptors(test, count=ARGUMENT_BYTES // 20):
    """Processes that hold `count` open descriptors in all until `test` ends,
    as a busy machine's services do: more names under /proc/*/fdinfo than
    one command line of a program started with small_argument_list holds."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    each = min(count, (hard if hard != resource.RLIM_INFINITY else count + 64) - 64)
    while count > 0:
        held = min(each, count)
        crowd = subprocess.Popen(
            [sys.executable, "-c",
             "import os, resource, sys\n"
             "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
             "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
             f"held = [os.open(os.devnull, os.O_RDONLY) for _ in range({held})]\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(crowd.wait)
        test.addCleanup(crowd.stdout.close)
        test.addCleanup(crowd.stdin.close)
        test.addCleanup(crowd.kill)
        test.assertEqual(crowd.stdout.readline(), "held\n")
        count -= held
