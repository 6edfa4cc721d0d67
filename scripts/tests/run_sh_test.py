#!/usr/bin/env python3
"""./run.sh in a checkout of its own (a stand-in dependency script, build and
programs): `./run.sh cli` runs the utility without the dependency check, fast
once it is built (at once while another ./run.sh or ./test.sh builds) and
rebuilt when its source changed, after a build another ./run.sh is making, on
a build lock no other user can hold and no program a build starts keeps;
another account runs the utility as built, on the checkout's folders, taking
no lock; a lock file that is no regular file of the user (a FIFO,
a folder) is refused at once, and so is a checkout at a path too long for its
sockets (by the limit the code defines and the README states); --help prints
the usage and changes nothing; a second ./run.sh names the live process that
holds the ./var lock, also on a machine with more descriptors open than one
command line names; the utility's START and STOP find the service, and a service
stopped and started again that way leaves ./run.sh running and is stopped
with it, also while an account without rights holds a lock on every file of
./var it can open; a service killed outright is told in ./run.sh's own words
with what to type, and a start whose programs are up to date waits for no
other build."""

import os
import pwd
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import lock_holder

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RUN_SH = os.path.join(CHECKOUT, "run.sh")
# Where the code defines the longest socket path and the longest name of a
# socket in the run-time folder, which ./run.sh reads.
LIMITS = os.path.join("platform", "rpc", "include", "platform", "rpc", "endpoint_name.h")

# The utility's build: ninja copies the stand-in program into place. With
# DAEMON set, the build also starts a program that outlives it (a build
# server), and writes its pid beside the build. The build file is a target
# of its own, as CMake's is (made again when the configuration changed).
BUILD_NINJA = """rule copy
  command = cp $in $out && if [ -n "$$DAEMON" ]; then setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $$! >../daemon.pid; fi
build shell/norvacli: copy ../norvacli.in
build norvacli: phony shell/norvacli
build build.ninja: phony
"""

# The utility: START and STOP as norvacli does them without systemd (the
# service's program from $NORVA_PROGRAM_DIR or beside the utility, started in
# a session of its own and waited for until it holds its lock and its pid file
# names it; stopped by SIGTERM to the pid file's process); anything else is
# echoed. The lock is looked at (the started process's fdinfo), never taken:
# a look that took it, even for a moment, could make the service that starts
# at that moment find it held and end.
NORVACLI = r"""#!/bin/bash
program=""
for folder in "$NORVA_PROGRAM_DIR" "$(dirname "$0")"; do
  if [ -n "$folder" ] && [ -x "$folder/norvasrv" ]; then program="$folder/norvasrv"; break; fi
done
pidfile="$NORVA_RPC_DIR/norvasrv.pid"
case "$1" in
  START | STOP) [ -n "$program" ] || { echo "Service does not exist" >&2; exit 249; } ;;
esac
case "$1" in
  START)
    setsid "$program" --foreground </dev/null >/dev/null 2>&1 &
    started=$!
    for ((tries = 0; ; tries++)); do
      [ "$(cat "$pidfile" 2>/dev/null)" = "$started" ] && grep -qs '^lock:.*FLOCK' /proc/$started/fdinfo/* && break
      if ! grep -qs '^State:[[:space:]]*[^Z[:space:]]' /proc/$started/status; then
        echo "norvasrv ended at its start" >&2
        exit 255
      fi
      ((tries < 1200)) || { echo "norvasrv did not start within 60 s" >&2; exit 1; }
      sleep 0.05
    done
    ;;
  STOP) kill -TERM "$(cat "$pidfile")" ;;
  ENV) echo "$NORVA_RPC_DIR $NORVA_CONFIG_DIR $NORVAHALDEAPPDATA" ;;
  *) echo "utility $*" ;;
esac
"""

# The service: holds the lock of its lock file (0600) while it runs, writes
# its pid file, says so on its standard output, and ends with 0 at SIGTERM.
NORVASRV = r"""#!/bin/bash
umask 077
exec {lock}>>"$NORVA_RPC_DIR/norvasrv.lock"
flock -n "$lock" || exit 3
umask 022
echo $$ >"$NORVA_RPC_DIR/norvasrv.pid"
sleep 300 &
trap 'kill $!; exit 0' TERM
echo "norvasrv $$ up"
wait
"""

# The dispatcher: registers (-Service), then reports "running" in its status
# file as the real one does and runs until SIGTERM.
NORVASCD = r"""#!/bin/bash
[ "$1" = -Service ] && exit 0
sleep 300 &
trap 'kill $!; exit 0' TERM
stat="$(cat /proc/$$/stat)"; stat="${stat##*) }"; set -- $stat
printf 'pid=%s\nstate=2\nstart_time=%s\n' $$ "${20}" >"$NORVA_RPC_DIR/norvascd.status"
echo "norvascd $$ up"
wait
"""


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class RunShTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="run-sh-test.")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copy(RUN_SH, os.path.join(self.root, "run.sh"))
        os.makedirs(os.path.dirname(os.path.join(self.root, LIMITS)))
        shutil.copy(os.path.join(CHECKOUT, LIMITS), os.path.join(self.root, LIMITS))
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(CHECKOUT, "scripts", "locks.sh"), os.path.join(self.root, "scripts", "locks.sh"))
        os.makedirs(os.path.join(self.root, "packaging"))
        shutil.copy(os.path.join(CHECKOUT, "packaging", "norva-status.sh"),
                    os.path.join(self.root, "packaging", "norva-status.sh"))
        os.makedirs(os.path.join(self.root, "build"))
        self.deps_ran = os.path.join(self.root, "deps-ran")
        self.write("scripts/deps.sh", f"touch '{self.deps_ran}'\n", 0o755)
        self.write("build/CMakeCache.txt", "")
        self.write("build/build.ninja", BUILD_NINJA)
        self.write("norvacli.in", NORVACLI, 0o755)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def run_sh(self, *arguments, env=None, timeout=120):
        return subprocess.run([os.path.join(self.root, "run.sh"), *arguments], capture_output=True, text=True,
                              timeout=timeout, env=env, preexec_fn=lock_holder.small_argument_list)

    def hold_lock(self, path, user=None):
        return lock_holder.hold_lock(self, path, user)

    def test_cli_runs_the_built_utility_without_the_dependency_check(self):
        first = self.run_sh("cli", "HELP", "SCAN")
        self.assertEqual((first.returncode, first.stdout), (0, "utility HELP SCAN\n"), first.stderr)
        # What made a call cost seconds: the dependency script, and a build
        # that says what it checked.
        again = self.run_sh("cli", "TASK")
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "utility TASK\n", ""))
        self.assertFalse(os.path.exists(self.deps_ran), "the dependency check ran for a made build")
        # A changed source is built again before it runs.
        self.write("norvacli.in", "#!/bin/sh\necho \"changed $*\"\n", 0o755)
        future = time.time() + 5
        os.utime(os.path.join(self.root, "norvacli.in"), (future, future))
        changed = self.run_sh("cli", "TASK")
        self.assertEqual((changed.returncode, changed.stdout), (0, "changed TASK\n"), changed.stderr)

    def test_a_second_run_names_the_live_holder_of_the_lock(self):
        var = os.path.join(self.root, "var")
        os.makedirs(var)
        # The lock taken as ./run.sh takes it: by the flock helper on a
        # descriptor of this shell, which then holds it alone.
        holder = subprocess.Popen(
            ["bash", "-c", 'umask 077; exec {lock}>>"$1"; flock -n "$lock" || exit 9; echo taken; exec sleep 120',
             "holder", os.path.join(var, "run.sh.lock")],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "taken\n")
        # On a busy machine: more descriptors than one command line names.
        lock_holder.crowd_descriptors(self)
        second = self.run_sh()
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"./run.sh (pid {holder.pid})", second.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "build", "bin")), "nothing was staged")

    def test_cli_waits_for_a_build_another_run_is_making(self):
        # The build lock held as ./run.sh holds it while it builds.
        holder = self.hold_lock(os.path.join(self.root, "build", "run.sh.lock"))
        lock_holder.crowd_descriptors(self)
        cli = subprocess.Popen([os.path.join(self.root, "run.sh"), "cli", "TASK"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=lock_holder.small_argument_list)
        self.addCleanup(cli.kill)
        self.assertEqual(cli.stderr.readline(), "./run.sh: waiting for the build that another ./run.sh or ./test.sh "
                                                f"(pid {holder.pid}) is making\n")
        self.assertIsNone(cli.poll(), "the utility's build ran beside the other one")
        self.assertFalse(os.path.exists(os.path.join(self.root, "build", "shell", "norvacli")),
                         "the utility was built beside the other build")
        holder.stdin.close()  # the other build ends
        out, err = cli.communicate(timeout=120)
        self.assertEqual((cli.returncode, out), (0, "utility TASK\n"), err)

    def test_an_up_to_date_utility_runs_while_another_build_holds_the_lock(self):
        built = self.run_sh("cli", "HELP")
        self.assertEqual((built.returncode, built.stdout), (0, "utility HELP\n"), built.stderr)
        # ./test.sh building everything else in build/.
        self.hold_lock(os.path.join(self.root, "build", "run.sh.lock"))
        cli = self.run_sh("cli", "TASK", timeout=60)
        self.assertEqual((cli.returncode, cli.stdout, cli.stderr), (0, "utility TASK\n", ""))

    def test_another_account_runs_the_built_utility_on_this_checkouts_service(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run ./run.sh as another account")
        os.chmod(self.root, 0o755)
        operator = "nobody"

        def as_operator(*arguments):
            return subprocess.run([os.path.join(self.root, "run.sh"), *arguments], capture_output=True, text=True,
                                  timeout=60, user=operator, cwd="/")

        unbuilt = as_operator("cli", "TASK")
        self.assertEqual((unbuilt.returncode, unbuilt.stdout), (1, ""), unbuilt.stderr)
        self.assertIn("the utility is not built in", unbuilt.stderr)
        self.assertIn("its owner (root) builds it with ./run.sh", unbuilt.stderr)
        built = self.run_sh("cli", "HELP")
        self.assertEqual((built.returncode, built.stdout), (0, "utility HELP\n"), built.stderr)
        lock = os.path.join(self.root, "build", "run.sh.lock")
        before = os.stat(lock)
        # Built as it is, also when its source changed since: the account
        # cannot build in build/ and takes none of its locks, not even while
        # the owner's build holds one.
        future = time.time() + 5
        os.utime(os.path.join(self.root, "norvacli.in"), (future, future))
        self.hold_lock(lock)
        cli = as_operator("cli", "TASK")
        self.assertEqual((cli.returncode, cli.stdout, cli.stderr), (0, "utility TASK\n", ""))
        var = os.path.join(self.root, "var")
        env = as_operator("cli", "ENV")
        self.assertEqual((env.returncode, env.stdout),
                         (0, f"{var}/run/norva {var}/etc/norva {var}/lib/norva\n"), env.stderr)
        after = os.stat(lock)
        self.assertEqual((after.st_ino, after.st_uid, after.st_mode), (before.st_ino, before.st_uid, before.st_mode))
        self.assertFalse(os.path.exists(self.deps_ran), "the dependency check ran")

    def test_the_build_lock_is_ours_alone(self):
        # A user who can read the checkout locks the script (where the lock
        # once was): nobody waits for that.
        other = "nobody" if os.geteuid() == 0 else None
        if other:
            os.chmod(self.root, 0o755)
        self.hold_lock(os.path.join(self.root, "run.sh"), user=other)
        cli = self.run_sh("cli", "TASK", timeout=60)
        self.assertEqual((cli.returncode, cli.stdout, cli.stderr), (0, "utility TASK\n", ""))
        lock = os.path.join(self.root, "build", "run.sh.lock")
        st = os.lstat(lock)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (os.geteuid(), 0o600))

        # A lock file that is not a plain file of ours is refused, not taken,
        # by a call that must build (one whose utility is up to date takes
        # no lock at all).
        def planted_by_another_user():
            if os.geteuid() != 0:
                self.skipTest("only root can give a file to another user")
            with open(lock, "w"):
                pass
            os.chmod(lock, 0o666)
            os.chown(lock, pwd.getpwnam("nobody").pw_uid, -1)

        def a_link_to_another_file():
            target = os.path.join(self.root, "elsewhere")
            with open(target, "w"):
                pass
            os.symlink(target, lock)

        for what, plant in (("a link to another file", a_link_to_another_file),
                            ("a file of another user", planted_by_another_user)):
            with self.subTest(what):
                os.remove(lock)
                plant()
                future = time.time() + 5
                os.utime(os.path.join(self.root, "norvacli.in"), (future, future))
                refused = self.run_sh("cli", "TASK", timeout=60)
                self.assertEqual((refused.returncode, refused.stdout), (1, ""), refused.stderr)
                self.assertIn(f"./run.sh: {lock} ", refused.stderr)

    def test_a_lock_that_is_no_regular_file_is_refused_at_once(self):
        # What an account that can write the folder may put where a lock file
        # goes. Opened for writing alone, a FIFO would keep ./run.sh waiting
        # for a reader, with no bound and nothing said: each is refused at
        # once, naming the file, and nothing runs on it.
        def a_fifo(path):
            os.mkfifo(path, 0o600)

        def a_fifo_of_another_user(path):
            if os.geteuid() != 0:
                self.skipTest("only root can give a file to another user")
            os.mkfifo(path)
            os.chmod(path, 0o666)
            os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)

        def a_folder(path):
            os.mkdir(path)

        self.stand_in_product()
        os.makedirs(os.path.join(self.root, "var"))
        locks = (("the build lock", os.path.join(self.root, "build", "run.sh.lock"), ("cli", "TASK")),
                 ("the lock of ./var", os.path.join(self.root, "var", "run.sh.lock"), ()))
        for what, plant in (("a FIFO", a_fifo), ("a FIFO of another user", a_fifo_of_another_user),
                            ("a folder", a_folder)):
            for which, lock, arguments in locks:
                with self.subTest(f"{which}: {what}"):
                    for _, left, _ in locks:
                        if os.path.isdir(left):
                            os.rmdir(left)
                        elif os.path.lexists(left):
                            os.remove(left)
                    plant(lock)
                    try:
                        refused = self.run_sh(*arguments, env=self.env, timeout=60)
                    except subprocess.TimeoutExpired:
                        self.fail(f"./run.sh {' '.join(arguments)} still waits on {what} after 60 s")
                    self.assertEqual((refused.returncode, refused.stdout), (1, ""), refused.stderr)
                    self.assertIn(f"./run.sh: {lock} is not a regular file of user ", refused.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.root, "build", "bin", "norvawsh")),
                                     "the product was staged")

    def test_a_checkout_whose_sockets_cannot_fit_is_refused_at_once(self):
        # The service's sockets go in <checkout>/var/run/norva, and a Unix
        # socket's path has at most 107 bytes, the longest name there 22: a
        # checkout at a path of 70 bytes runs, a longer one is refused before
        # anything is installed, built or made, naming the limit. A path's
        # bytes count, not its characters.
        def checkout_at(length, letter):
            checkout = os.path.join(self.root, letter)
            while length - len(checkout.encode()) > 100:
                checkout = os.path.join(checkout, letter * 99)
            checkout += letter * (length - len(checkout.encode()))
            os.makedirs(checkout)
            for name in ("run.sh", "norvacli.in"):
                shutil.copy2(os.path.join(self.root, name), checkout)
            for name in ("scripts", "build", "platform", "packaging"):
                shutil.copytree(os.path.join(self.root, name), os.path.join(checkout, name))
            self.assertEqual(len(checkout.encode()), length)
            return checkout

        def with_a_two_byte_letter(length, letter):
            checkout = checkout_at(length - 1, letter)
            os.rename(checkout, checkout[:-1] + "\u00fc")
            return checkout[:-1] + "\u00fc"

        for what, make, arguments, refused in (
                ("70 bytes", lambda: checkout_at(70, "a"), ("cli", "TASK"), False),
                ("69 characters, 70 bytes", lambda: with_a_two_byte_letter(70, "e"), ("cli", "TASK"), False),
                ("71 bytes", lambda: checkout_at(71, "b"), ("cli", "TASK"), True),
                ("70 characters, 71 bytes", lambda: with_a_two_byte_letter(71, "f"), ("cli", "TASK"), True),
                ("71 bytes, the product", lambda: checkout_at(71, "c"), (), True),
                ("300 bytes, a script", lambda: checkout_at(300, "d"), ("script", "x.js"), True)):
            with self.subTest(what):
                checkout = make()
                if os.path.exists(self.deps_ran):
                    os.remove(self.deps_ran)
                try:
                    result = subprocess.run([os.path.join(checkout, "run.sh"), *arguments], capture_output=True,
                                            text=True, timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail(f"./run.sh {' '.join(arguments)} at {len(checkout.encode())} bytes still runs")
                if not refused:
                    self.assertEqual((result.returncode, result.stdout), (0, "utility TASK\n"), result.stderr)
                    continue
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertIn(f"./run.sh: the path of this checkout, {checkout}, has {len(checkout.encode())} "
                              "bytes; at most 70 fit", result.stderr)
                self.assertIn("a Unix socket's path has at most 107 bytes", result.stderr)
                self.assertFalse(os.path.exists(self.deps_ran), "the dependencies were installed")
                self.assertFalse(os.path.exists(os.path.join(checkout, "var")), "./var was made")
                self.assertFalse(os.path.exists(os.path.join(checkout, "build", "shell", "norvacli")),
                                 "the utility was built")

    def test_the_limit_is_the_one_the_code_defines_and_the_readme_states(self):
        # ./run.sh takes its figures from the code's definition: a longer
        # longest name leaves a shorter checkout, and a definition it cannot
        # read refuses every run rather than guess.
        def limit(text, name):
            return int(re.search(rf"^inline constexpr std::size_t {name} = (\d+);$", text, re.M).group(1))

        with open(os.path.join(CHECKOUT, LIMITS)) as f:
            text = f.read()
        socket_path_max, longest = limit(text, "kSocketPathMax"), limit(text, "kLongestFolderEndpointName")
        checkout_max = socket_path_max - longest - 1 - len("/var/run/norva")
        with open(os.path.join(CHECKOUT, "README.md")) as f:
            readme = " ".join(f.read().split())
        stated = re.search(r"A Unix socket's path has at most (\d+) bytes, so the checkout's path may have at most "
                           r"(\d+) \(`var/run/norva/` and the longest socket name, (\d+) bytes, take the rest\)",
                           readme)
        self.assertIsNotNone(stated, "the README does not state the limit")
        self.assertEqual(tuple(map(int, stated.groups())), (socket_path_max, checkout_max, longest))

        longer = self.run_sh("cli", "TASK")
        self.assertEqual(longer.returncode, 0, longer.stderr)
        # Names one byte too long for this checkout's path.
        size = len(self.root.encode())
        self.write(LIMITS, text.replace(f"kLongestFolderEndpointName = {longest};",
                                        f"kLongestFolderEndpointName = {longest + checkout_max - size + 1};"))
        refused = self.run_sh("cli", "TASK")
        self.assertEqual((refused.returncode, refused.stdout), (1, ""), refused.stderr)
        self.assertIn(f"has {size} bytes; at most {size - 1} fit", refused.stderr)
        os.remove(os.path.join(self.root, LIMITS))
        unread = self.run_sh("cli", "TASK")
        self.assertEqual((unread.returncode, unread.stdout), (1, ""), unread.stderr)
        self.assertIn("does not give kSocketPathMax and kLongestFolderEndpointName", unread.stderr)

    def test_help_prints_the_usage_and_changes_nothing(self):
        # Also while the product runs on ./var (its lock held): --help
        # neither waits for it nor says it runs. A first argument ./run.sh
        # does not know is refused with the usage, and changes nothing either.
        self.stand_in_product()
        os.makedirs(os.path.join(self.root, "var"))
        self.hold_lock(os.path.join(self.root, "var", "run.sh.lock"))
        before = sorted(os.path.relpath(os.path.join(folder, name), self.root)
                        for folder, folders, files in os.walk(self.root) for name in folders + files)
        for arguments, code in ((("--help",), 0), (("-h",), 0), (("--hlep",), 2), (("help", "cli"), 2)):
            with self.subTest(" ".join(arguments)):
                result = self.run_sh(*arguments, env=self.env, timeout=60)
                self.assertEqual(result.returncode, code, result.stderr)
                usage, other = (result.stdout, result.stderr) if code == 0 else (result.stderr, result.stdout)
                self.assertTrue(usage.startswith("Usage: ./run.sh [cli ARGS... | script FILE.js [ARGS...] | --help]\n"),
                                usage)
                self.assertIn("  ./run.sh cli ARGS...   runs the command-line utility", usage)
                self.assertNotIn("#", usage)
                self.assertEqual(other, "")
                after = sorted(os.path.relpath(os.path.join(folder, name), self.root)
                               for folder, folders, files in os.walk(self.root) for name in folders + files)
                self.assertEqual(after, before)
                self.assertFalse(os.path.exists(self.deps_ran), "the dependencies were installed")

    def test_no_program_a_build_starts_keeps_the_build_lock(self):
        # The build starts a server that outlives it, as compilers' build
        # servers do: it must not hold the lock's descriptor, or every later
        # ./run.sh would wait for it.
        env = dict(os.environ, DAEMON="1")
        first = self.run_sh("cli", "TASK", env=env)
        self.assertEqual((first.returncode, first.stdout), (0, "utility TASK\n"), first.stderr)
        with open(os.path.join(self.root, "daemon.pid")) as f:
            daemon = int(f.read())
        self.addCleanup(os.kill, daemon, signal.SIGKILL)
        self.assertTrue(running(daemon))
        held = [os.readlink(f"/proc/{daemon}/fd/{fd}") for fd in os.listdir(f"/proc/{daemon}/fd")]
        self.assertNotIn(os.path.join(self.root, "build", "run.sh.lock"), held)
        again = self.run_sh("cli", "TASK", timeout=60)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "utility TASK\n", ""))

    def test_the_service_stopped_and_started_by_the_utility(self):
        self.stand_in_product()
        # ./run.sh finds the service by its lock on a busy machine too.
        lock_holder.crowd_descriptors(self)
        self.run_stop_and_start_the_service()

    def test_locks_another_account_can_take_change_nothing(self):
        # An account without rights holds a lock on every file of ./var it
        # can open: the folder (where ./run.sh's lock once was), the pid and
        # status files the programs left (0644, for every reader), and a lock
        # file of ./run.sh made 0644 (by hand, or an older ./run.sh). None of
        # these is a lock the product counts: it starts, and the utility stops
        # and starts its service.
        if os.geteuid() != 0:
            self.skipTest("only root can run a process as another account")
        self.stand_in_product()
        os.chmod(self.root, 0o755)
        run_dir = os.path.join(self.root, "var", "run", "norva")
        os.makedirs(run_dir)
        os.chmod(run_dir, 0o755)
        left = [os.path.join(run_dir, name) for name in ("norvasrv.pid", "norvasrv.status", "norvascd.pid",
                                                          "norvascd.status")]
        left.append(os.path.join(self.root, "var", "run.sh.lock"))
        for path in left:
            self.write(os.path.relpath(path, self.root), "")
        holders = [self.hold_lock(path, user="nobody") for path in [os.path.join(self.root, "var"), *left]]
        self.run_stop_and_start_the_service()
        st = os.lstat(os.path.join(self.root, "var", "run.sh.lock"))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o600), "the lock file open to others was replaced")
        for holder in holders:
            self.assertIsNone(holder.poll(), "a holder ended: its lock was not held throughout")

    def stand_in_product(self):
        """The whole product of ./run.sh, its build and programs stood in for."""
        bin_dir = os.path.join(self.root, "build", "bin")
        stand_ins = os.path.join(self.root, "stand-ins")
        built = os.path.join(self.root, "build", "made")
        for folder in (bin_dir, stand_ins, built):
            os.makedirs(folder)
        self.write("stand-ins/cmake", "#!/bin/sh\nexit 0\n", 0o755)
        for name in ("norvawsh", "norvaregsvr", "norvascr.so", "jscript.so"):
            self.write(f"build/made/{name}", "#!/bin/sh\nexit 0\n", 0o755)
        self.write("build/install.manifest", "Version=1\n")
        self.write("build/bin/norvasrv", NORVASRV, 0o755)
        self.write("build/bin/norvascd", NORVASCD, 0o755)
        self.env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"])

    def start_run(self):
        """./run.sh started on the stand-in product, and a function that
        waits for the first line of its output that begins with a text
        (failing when ./run.sh ends first) and returns it."""
        run = subprocess.Popen([os.path.join(self.root, "run.sh")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=self.env, preexec_fn=lock_holder.small_argument_list)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        lines = self.lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in run.stdout] + [lines.put(None)],
                         daemon=True).start()
        self.output = []

        def said(start, timeout=60):
            deadline = time.monotonic() + timeout
            while True:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
                if line is None:
                    self.fail(f"./run.sh ended (exit code {run.wait()}) before saying {start!r}: {self.output}")
                self.output.append(line)
                if line.startswith(start):
                    return line

        return run, said

    def test_a_killed_service_is_told_with_what_to_type(self):
        # After kill -9 of the service, ./run.sh says in its own words which
        # program ended and how, and what to type; bash's job notice is not
        # what the user reads.
        self.stand_in_product()
        run, said = self.start_run()
        dispatcher = int(said("norvascd ").split()[1])
        service = int(said("norvasrv ").split()[1])
        os.kill(service, signal.SIGKILL)
        told = said("./run.sh: the service norvasrv was killed (SIGKILL)")
        self.assertIn("Type ./run.sh to start the product again", told)
        self.assertEqual(run.wait(timeout=60), 137)
        # What the killed stand-in left in its session keeps the output open.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.getsid(int(pid)) == service:
                    os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        rest = iter(lambda: self.lines.get(timeout=60), None)
        self.assertNotIn("Killed", "".join(self.output[:-1]) + "".join(rest))
        self.assertFalse(running(dispatcher), "the dispatcher outlived ./run.sh")

    def test_a_start_whose_programs_are_up_to_date_waits_for_no_build(self):
        # The programs ./run.sh builds are up to date, and ./test.sh builds
        # the rest in build/: ./run.sh starts the product at once, checking
        # no dependencies.
        self.stand_in_product()
        self.write("build/build.ninja", BUILD_NINJA + "".join(
            f"build {target}: phony\n"
            for target in ("norva_stage", "norvamgr", "norvawsh", "norvaregsvr", "norvascr", "jscript")))
        built = self.run_sh("cli", "HELP")
        self.assertEqual(built.returncode, 0, built.stderr)
        self.hold_lock(os.path.join(self.root, "build", "run.sh.lock"))
        run, said = self.start_run()
        said("norvasrv ", timeout=30)
        self.assertFalse([line for line in self.output if "waiting for the build" in line], self.output)
        self.assertFalse(os.path.exists(self.deps_ran), "the dependencies were checked")
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=60), 143)

    def run_stop_and_start_the_service(self):
        """./run.sh runs the stand-in product; the utility stops its service
        and starts it again, leaving ./run.sh running, and SIGTERM to
        ./run.sh then stops the service the utility started and the
        dispatcher."""
        run, said = self.start_run()
        dispatcher = int(said("norvascd ").split()[1])
        service = int(said("norvasrv ").split()[1])
        stop = self.run_sh("cli", "STOP")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        said("./run.sh: the service norvasrv stopped")
        self.assertIsNone(run.poll(), "./run.sh ended with its service")
        self.assertTrue(running(dispatcher), "the dispatcher ended with the service")
        start = self.run_sh("cli", "START")
        self.assertEqual(start.returncode, 0, start.stderr)
        with open(os.path.join(self.root, "var", "run", "norva", "norvasrv.pid")) as f:
            started = int(f.read())
        self.assertNotEqual(started, service)
        # Stopping ./run.sh stops the service the utility started, then the
        # dispatcher.
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=60), 143)
        for pid in (started, dispatcher):
            self.assertFalse(running(pid), f"pid {pid} still runs")

if __name__ == "__main__":
    unittest.main()
