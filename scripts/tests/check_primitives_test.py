#!/usr/bin/env python3
"""scripts/check_primitives.py on a small tree: each kind of second copy is
found where the product's code has it, and nothing is found in a home or in
test code."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_primitives.py")

FILES = {
    # Homes: allowed.
    "platform/io/include/platform/fd.h": "class UniqueFd {\n  int fd_ = -1;\n};\n",
    "platform/io/src/durable_file.cpp": "  if (::fsync(fd.get()) != 0) return Failed(DurableStep::kSync);\n",
    "platform/io/src/io.cpp": "bool WriteAll(int fd, const void* data, unsigned long size) { return true; }\n",
    "platform/types/include/platform/clock.h":
        "inline long UnixSeconds() { return std::chrono::system_clock::now().time_since_epoch().count(); }\n",
    # Test code: allowed.
    "bl/tests/x_test.cpp": "  int fd_ = -1;\nbool WriteAll(int fd, const char* p) { return true; }\n",
    # Second copies.
    "a/src/holder.h": "class Holder {\n  int fd_ = -1;\n};\n",
    "b/src/io.cpp": "static bool WriteAll(int fd, const void* p, unsigned long n) { return true; }\n",
    "c/src/text.cpp": "std::string conv_to_char(const wchar_t* text) { return {}; }\n",
    "d/src/clock.cpp": "auto t = std::chrono::steady_clock::now().time_since_epoch();\n",
    "f/src/peer.cpp": "bool Trusted(unsigned uid) { return uid == 0 || uid == ::geteuid(); }\n",
    "h/src/store.cpp": "  bool ok = fill(fd.get()) && ::fdatasync(fd.get()) == 0;\n",
    # A comment that names the call is no use of it.
    "g/src/peer.h": "// never geteuid(): on an acting thread it is the caller's\n// the folder's fsync(2) is the home's\n",
    # Same names that are no second copy: rows of a table, a wrapper's own name.
    "e/src/rows.h": "std::vector<R> ReadAll(const char* op);\nvoid WriteOrRaise(int fd, const void* p);\n",
}


class CheckPrimitivesTest(unittest.TestCase):
    def test_finds_each_second_copy_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as top:
            for rel, text in FILES.items():
                path = os.path.join(top, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            found = sorted(line.split(":")[0] for line in run.stdout.splitlines())
            self.assertEqual(found, ["a/src/holder.h", "b/src/io.cpp", "c/src/text.cpp", "d/src/clock.cpp",
                                     "f/src/peer.cpp", "h/src/store.cpp"])

            for rel in ["a/src/holder.h", "b/src/io.cpp", "c/src/text.cpp", "d/src/clock.cpp", "f/src/peer.cpp",
                        "h/src/store.cpp"]:
                os.remove(os.path.join(top, rel))
            run = subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
