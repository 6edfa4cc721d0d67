#!/usr/bin/env python3
"""How the one reader of a service's status file (packaging/norva-status.sh,
installed beside norva-programs, which ./run.sh, norva-programs, the package
check and the command operations.md gives source) tells a live program's
report from one a program killed outright left: status_live on a table of
reports: a live process's; the same file after that process was killed with
SIGKILL (reaped, and as a zombie not yet reaped); its pid running another
process (another start time); a report without its start time or its pid.
Each reader sources that file and holds no reader of its own."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STATUS_FILE = os.path.join(CHECKOUT, "packaging", "norva-status.sh")
# Each reader and the line by which it sources the one file.
READERS = {
    "run.sh": '. "$here/packaging/norva-status.sh"',
    "packaging/norva-programs": '. "$(dirname "${BASH_SOURCE[0]}")/norva-status.sh" || exit 1',
    "scripts/check_package_upgrade.sh": '. "$here/norva-status.sh"',
    "docs/operations.md": ". /usr/lib/norva/norva-status.sh",
}


def read(name):
    with open(os.path.join(CHECKOUT, name)) as f:
        return f.read()


def docs_command():
    """The runnable block of operations.md that calls status_live."""
    for block in re.findall(r"^```sh runnable\n(.*?)^```", read("docs/operations.md"), re.S | re.M):
        if "status_live /run/norva/norvasrv.status" in block:
            return block
    raise AssertionError("operations.md gives no command that calls status_live")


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

    def live(self, path):
        return subprocess.run(["bash", "-c", '. "$1" && status_live "$2"', "reader", STATUS_FILE, path]).returncode == 0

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
        for what, path, expected in cases:
            with self.subTest(report=what):
                self.assertEqual(self.live(path), expected)
        # The docs' command, on a runtime folder of the test's and the
        # checkout's file in place of the installed one.
        command = docs_command().replace("/usr/lib/norva/norva-status.sh", STATUS_FILE)
        command = command.replace("/run/norva/norvasrv.status", live)
        said = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
        self.assertEqual((said.returncode, said.stdout), (0, "running\n"), said.stderr)
        # Killed outright: first a zombie (not reaped yet), then gone; the
        # file still says it runs.
        os.kill(program.pid, signal.SIGKILL)
        os.waitid(os.P_PID, program.pid, os.WEXITED | os.WNOWAIT)
        self.assertFalse(self.live(live), "a killed program's, not reaped")
        program.wait()
        self.assertFalse(self.live(live), "a killed program's")
        said = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
        self.assertEqual((said.returncode, said.stdout), (1, ""), said.stderr)

    def test_every_reader_sources_the_one_file(self):
        for name, line in READERS.items():
            with self.subTest(reader=name):
                text = docs_command() if name.endswith(".md") else read(name)
                self.assertIn(line + "\n", text)
                self.assertNotRegex(read(name), r"(?m)^\s*status_live\(\)")
        # The package installs it beside norva-programs, as a file to source.
        cmake = read("packaging/CMakeLists.txt")
        self.assertIn("install(PROGRAMS norva-programs DESTINATION ${NORVA_PRIVATE_BIN})", cmake)
        self.assertIn("install(FILES norva-status.sh DESTINATION ${NORVA_PRIVATE_BIN})", cmake)


if __name__ == "__main__":
    unittest.main()
