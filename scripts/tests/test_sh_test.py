#!/usr/bin/env python3
"""./test.sh in a checkout of its own (stand-in dependency script,
configuration, build and CTest): --help prints its own usage at once, without
installing or building anything; a run removes the temporary folder it made
for the tests, and only that one."""

import os
import shutil
import subprocess
import tempfile
import unittest

TEST_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test.sh")


class TestShTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="test-sh-test.")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copy(TEST_SH, os.path.join(self.root, "test.sh"))
        self.ran = os.path.join(self.root, "ran")
        stand_ins = {
            "scripts/deps.sh": f"echo deps >>'{self.ran}'\n",
            "scripts/configure.sh": f"echo configure >>'{self.ran}'\necho build\n",
            "bin/cmake": f"#!/bin/sh\necho build >>'{self.ran}'\n",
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

    def run_test_sh(self, *arguments, **variables):
        env = {name: value for name, value in os.environ.items() if name != "NORVA_TEST_ROOT"}
        env.update(variables, PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        return subprocess.run([os.path.join(self.root, "test.sh"), *arguments], capture_output=True, text=True,
                              env=env, timeout=60)

    def ran_steps(self):
        if not os.path.exists(self.ran):
            return []
        with open(self.ran) as f:
            return f.read().split()

    def test_help_prints_the_usage_without_building(self):
        for arguments in (["--help"], ["-h"], ["--sanitize", "--help"]):
            with self.subTest(arguments):
                shown = self.run_test_sh(*arguments)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith("Usage: ./test.sh"), shown.stdout)
                for named in ("--sanitize", "CTest"):
                    self.assertIn(named, shown.stdout)
                self.assertEqual(self.ran_steps(), [], "it installed or built")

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
