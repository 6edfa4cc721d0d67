#!/usr/bin/env python3
"""How the shipped readers of a service's status file (./run.sh, the
packages' norva-programs, the package check and the command operations.md
gives) tell a live program's report from one a program killed outright left:
each reader's status_live, as the file holds it, on a table of reports: a
live process's; the same file after that process was killed with SIGKILL
(reaped, and as a zombie not yet reaped); its pid running another process
(another start time); a report without its start time or its pid."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
READERS = ["run.sh", "packaging/norva-programs", "scripts/check_package_upgrade.sh", "docs/operations.md"]


def reader_function(name):
    """The text of status_live() in a shipped file, from its first line to
    the closing brace at the start of a line."""
    with open(os.path.join(CHECKOUT, name)) as f:
        text = f.read()
    m = re.search(r"^status_live\(\) \{\n.*?^\}\n", text, re.S | re.M)
    if not m:
        raise AssertionError(f"{name} has no status_live()")
    return m.group(0)


def start_time(pid):
    """The 22nd field of /proc/<pid>/stat, counted after the name."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


class StatusReadersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="status-file-test.")
        self.addCleanup(self.folder.cleanup)

    def write(self, name, text):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def live(self, function, path):
        return subprocess.run(["bash", "-c", function + 'status_live "$1"', "reader", path]).returncode == 0

    def test_a_killed_programs_report_is_read_as_not_running(self):
        # A program whose name holds spaces and a parenthesis, as /proc
        # shows it: the fields are counted after the name's last ") ".
        sleeper = os.path.join(self.folder.name, "x) 1 (2) 3")
        shutil.copy("/bin/sleep", sleeper)
        program = subprocess.Popen([sleeper, "300"])
        self.addCleanup(program.wait)
        self.addCleanup(program.kill)
        started = start_time(program.pid)
        report = f"state=2\nscm_state=4\nexit_code=0\npid={program.pid}\nstart_time={started}\n"
        live = self.write("live.status", report)
        other = self.write("other.status", f"state=2\npid={os.getpid()}\nstart_time={started}\n")
        no_start = self.write("no-start.status", f"state=2\npid={program.pid}\n")
        no_pid = self.write("no-pid.status", f"state=2\nstart_time={started}\n")
        cases = [("a live program's", live, True), ("its pid running another process", other, False),
                 ("one without its start time", no_start, False), ("one without its pid", no_pid, False)]
        functions = {name: reader_function(name) for name in READERS}
        for name, function in functions.items():
            for what, path, expected in cases:
                with self.subTest(reader=name, report=what):
                    self.assertEqual(self.live(function, path), expected)
        # Killed outright: first a zombie (not reaped yet), then gone; the
        # file still says it runs.
        os.kill(program.pid, signal.SIGKILL)
        os.waitid(os.P_PID, program.pid, os.WEXITED | os.WNOWAIT)
        for name, function in functions.items():
            with self.subTest(reader=name, report="a killed program's, not reaped"):
                self.assertFalse(self.live(function, live))
        program.wait()
        for name, function in functions.items():
            with self.subTest(reader=name, report="a killed program's"):
                self.assertFalse(self.live(function, live))

    def test_every_reader_has_the_same_function(self):
        functions = {name: reader_function(name) for name in READERS}
        self.assertEqual(len(set(functions.values())), 1, functions)


if __name__ == "__main__":
    unittest.main()
