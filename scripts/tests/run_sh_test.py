#!/usr/bin/env python3
"""./run.sh in a checkout of its own (a stand-in dependency script and build):
`./run.sh cli` runs the utility without the dependency check, fast once it is
built and rebuilt when its source changed, after a build another ./run.sh
is making; a second ./run.sh names the live process that holds the ./var
lock."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run.sh")

# The utility's build: ninja copies the stand-in program into place.
BUILD_NINJA = """rule copy
  command = cp $in $out
build shell/norvacli: copy ../norvacli.in
build norvacli: phony shell/norvacli
"""


class RunShTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="run-sh-test.")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copy(RUN_SH, os.path.join(self.root, "run.sh"))
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "build"))
        self.deps_ran = os.path.join(self.root, "deps-ran")
        self.write("scripts/deps.sh", f"touch '{self.deps_ran}'\n", 0o755)
        self.write("build/CMakeCache.txt", "")
        self.write("build/build.ninja", BUILD_NINJA)
        self.write("norvacli.in", "#!/bin/sh\necho \"utility $*\"\n", 0o755)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def run_sh(self, *arguments):
        return subprocess.run([os.path.join(self.root, "run.sh"), *arguments], capture_output=True, text=True,
                              timeout=120)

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
            ["bash", "-c", 'exec {lock}<"$1"; flock -n "$lock" || exit 9; echo taken; exec sleep 120', "holder", var],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "taken\n")
        second = self.run_sh()
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(f"./run.sh (pid {holder.pid})", second.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "build", "bin")), "nothing was staged")

    def test_cli_waits_for_a_build_another_run_is_making(self):
        # The build lock held as ./run.sh holds it while it builds.
        holder = subprocess.Popen(
            ["bash", "-c", 'exec {lock}<"$1"; flock -n "$lock" || exit 9; echo taken; read -r _', "holder",
             os.path.join(self.root, "run.sh")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "taken\n")
        cli = subprocess.Popen([os.path.join(self.root, "run.sh"), "cli", "TASK"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(cli.kill)
        self.assertEqual(cli.stderr.readline(), "./run.sh: waiting for the build that another ./run.sh is making\n")
        self.assertIsNone(cli.poll(), "the utility's build ran beside the other one")
        self.assertFalse(os.path.exists(os.path.join(self.root, "build", "shell", "norvacli")),
                         "the utility was built beside the other build")
        holder.stdin.close()  # the other build ends
        out, err = cli.communicate(timeout=120)
        self.assertEqual((cli.returncode, out), (0, "utility TASK\n"), err)


if __name__ == "__main__":
    unittest.main()
