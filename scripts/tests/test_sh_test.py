#!/usr/bin/env python3
"""./test.sh in a checkout of its own (stand-in dependency script,
configuration, build and CTest): --help prints its own usage at once, without
installing or building anything; a run removes the temporary folder it made
for the tests, and only that one; it builds under the build lock ./run.sh
takes, of the folder it builds, waiting for a build another is making there
and keeping the lock from nothing the build starts."""

import os
import shutil
import subprocess
import tempfile
import unittest

import lock_holder

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TEST_SH = os.path.join(CHECKOUT, "test.sh")

# The build: says whether the folder's build lock was held while it ran (by
# another descriptor than any of its own: it inherits none that holds it).
CMAKE = r"""#!/bin/bash
folder="$2"
for fd in /proc/$$/fd/*; do
  [ "$(readlink "$fd")" = "$PWD/$folder/run.sh.lock" ] && echo "inherited-lock" >>'{ran}'
done
if flock -n "$folder/run.sh.lock" true; then echo "unlocked-build" >>'{ran}'; else echo "build" >>'{ran}'; fi
"""


class TestShTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="test-sh-test.")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copy(TEST_SH, os.path.join(self.root, "test.sh"))
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(CHECKOUT, "scripts", "locks.sh"), os.path.join(self.root, "scripts", "locks.sh"))
        self.ran = os.path.join(self.root, "ran")
        stand_ins = {
            "scripts/deps.sh": f"echo deps >>'{self.ran}'\n",
            # The folder of the mode, as the real one prints it.
            "scripts/configure.sh": f"echo configure >>'{self.ran}'\n"
                                    "if [ \"$1\" = sanitize ]; then echo build-asan; else echo build; fi\n",
            "bin/cmake": CMAKE.replace("{ran}", self.ran),
            # CTest: says which folder the tests got and that it is there.
            "bin/ctest": "#!/bin/sh\n"
                         f"[ -d \"$NORVA_TEST_ROOT\" ] && echo \"$NORVA_TEST_ROOT\" >>'{self.ran}'\n"
                         "echo '100% tests passed, 0 tests failed out of 1'\n",
        }
        for name, text in stand_ins.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        os.makedirs(os.path.join(self.root, "build"))

    def environment(self, **variables):
        """Ours, with the stand-ins first on the PATH and no test folder given."""
        env = {name: value for name, value in os.environ.items() if name != "NORVA_TEST_ROOT"}
        env.update(variables, PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        return env

    def run_test_sh(self, *arguments, **variables):
        return subprocess.run([os.path.join(self.root, "test.sh"), *arguments], capture_output=True, text=True,
                              env=self.environment(**variables), timeout=60)

    def ran_steps(self):
        if not os.path.exists(self.ran):
            return []
        with open(self.ran) as f:
            return f.read().split()

    def hold_lock(self, path, user=None):
        return lock_holder.hold_lock(self, path, user)

    def test_help_prints_the_usage_without_building(self):
        for arguments in (["--help"], ["-h"], ["--sanitize", "--help"]):
            with self.subTest(arguments):
                shown = self.run_test_sh(*arguments)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith("Usage: ./test.sh"), shown.stdout)
                for named in ("--sanitize", "CTest"):
                    self.assertIn(named, shown.stdout)
                self.assertEqual(self.ran_steps(), [], "it installed or built")

    def test_the_build_waits_for_another_build_of_its_folder(self):
        # The build lock held as ./run.sh holds it while it builds in build/:
        # nothing is installed, configured or built until it is let go. With
        # --sanitize the lock is build-asan/'s, and the build of build/ holds
        # nothing up.
        holder = self.hold_lock(os.path.join(self.root, "build", "run.sh.lock"))
        asan = self.run_test_sh("--sanitize")
        self.assertEqual(asan.returncode, 0, asan.stderr)
        self.assertEqual(self.ran_steps()[:3], ["deps", "configure", "build"])
        self.assertNotIn("waiting", asan.stderr)
        os.remove(self.ran)

        # On a busy machine: more descriptors than one command line names.
        lock_holder.crowd_descriptors(self)
        waiting = subprocess.Popen([os.path.join(self.root, "test.sh")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=self.environment(),
                                   preexec_fn=lock_holder.small_argument_list)
        self.addCleanup(waiting.kill)
        self.assertEqual(waiting.stderr.readline(), "./test.sh: waiting for the build that another ./run.sh or "
                                                    f"./test.sh (pid {holder.pid}) is making\n")
        self.assertIsNone(waiting.poll())
        self.assertEqual(self.ran_steps(), [], "it installed or built beside the other build")
        holder.stdin.close()  # the other build ends
        out, err = waiting.communicate(timeout=60)
        self.assertEqual(waiting.returncode, 0, err)
        self.assertEqual(self.ran_steps()[:3], ["deps", "configure", "build"])

    def test_a_run_removes_the_folder_it_made_for_the_tests(self):
        run = self.run_test_sh()
        self.assertEqual(run.returncode, 0, run.stderr)
        steps = self.ran_steps()
        self.assertEqual(steps[:3], ["deps", "configure", "build"])
        made = steps[3]
        self.assertTrue(made.startswith("/tmp/norva-test."), made)
        self.assertFalse(os.path.exists(made), "the tests' folder was left")

        # A folder given to it is the caller's: left as it is.
        given = tempfile.mkdtemp(prefix="given-root.")
        self.addCleanup(shutil.rmtree, given, True)
        run = self.run_test_sh(NORVA_TEST_ROOT=given)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.ran_steps()[-1], given)
        self.assertTrue(os.path.isdir(given))


if __name__ == "__main__":
    unittest.main()
