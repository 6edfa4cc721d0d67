#!/usr/bin/env python3
"""scripts/check_hardening.sh on a package of small programs and a library,
each built with one of Debian's hardening flags taken away: each is named
with what it lacks and nothing else, and a package of hardened ones passes."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_hardening.sh")

# A stack buffer (stack protector) filled by strcpy and printed by printf
# (both have checked variants).
USES_CHECKED = r"""
#include <stdio.h>
#include <string.h>
int show(const char *s) { char b[32]; strcpy(b, s); return printf("%s\n", b); }
int main(int argc, char **argv) { (void)argc; return show(argv[0]); }
"""
# A stack buffer, but no function that has a checked variant.
USES_NONE = r"""
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) { char b[16]; memset(b, argc, sizeof b); b[15] = 0; (void)argv; return puts(b); }
"""
LIBRARY = r"""
#include <stdio.h>
#include <string.h>
int show(const char *s) { char b[32]; strcpy(b, s); return printf("%s\n", b); }
"""

HARDENED = ["-O2", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-Wl,-z,relro", "-Wl,-z,now"]

# file in the package: (source, flags after the hardened ones, what the check must say it lacks)
CASES = {
    "usr/lib/t/hardened": (USES_CHECKED, [], None),
    "usr/lib/t/hardened.so": (LIBRARY, ["-shared", "-fPIC"], None),
    "usr/lib/t/no-checked-calls": (USES_NONE, [], None),
    "usr/lib/t/no-stack-protector": (USES_CHECKED, ["-fno-stack-protector"], "stack protector"),
    "usr/lib/t/no-fortify": (USES_CHECKED, ["-U_FORTIFY_SOURCE"], "fortify (calls printf strcpy unchecked)"),
    "usr/lib/t/no-fortify.so": (LIBRARY, ["-shared", "-fPIC", "-U_FORTIFY_SOURCE"],
                                "fortify (calls printf strcpy unchecked)"),
    "usr/lib/t/lazy": (USES_CHECKED, ["-Wl,-z,lazy"], "BIND_NOW"),
    "usr/lib/t/no-relro": (USES_CHECKED, ["-Wl,-z,norelro"], "RELRO"),
    "usr/lib/t/no-pie": (USES_CHECKED, ["-fno-pie", "-no-pie"], "PIE"),
}


def make_package(top, name, files):
    tree = os.path.join(top, name)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        # lintian looks for the hardening of the machine's architecture.
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout
        f.write(f"Package: {name}\nVersion: 1\nArchitecture: {arch.strip()}\nMaintainer: t <t@t.invalid>\n"
                "Description: t\n")
    for rel, (source, flags, _) in files.items():
        path = os.path.join(tree, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["gcc", "-x", "c", "-", "-o", path] + HARDENED + flags, input=source, text=True, check=True)
    # A file that is no ELF is passed over.
    with open(os.path.join(tree, "usr/lib/t/script.sh"), "w") as f:
        f.write("#!/bin/sh\n")
    package = os.path.join(top, name + ".deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, package], check=True, capture_output=True)
    return package


class CheckHardeningTest(unittest.TestCase):
    def test_names_each_missing_flag_and_passes_hardened_files(self):
        with tempfile.TemporaryDirectory() as top:
            mixed = make_package(top, "mixed", CASES)
            run = subprocess.run(["bash", SCRIPT, mixed], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            found = {}
            for line in run.stderr.splitlines():
                if " lacks " in line:
                    _, _, rest = line.partition("mixed.deb /")
                    file, _, lacks = rest.partition(" lacks ")
                    found[file] = lacks
            wanted = {rel: lacks for rel, (_, _, lacks) in CASES.items() if lacks}
            self.assertEqual(found, wanted, run.stderr)
            # lintian, asked for its hardening tags, agrees where it has one.
            self.assertIn("hardening-no-bindnow [usr/lib/t/lazy]", run.stderr)
            self.assertIn("hardening-no-fortify-functions [usr/lib/t/no-fortify.so]", run.stderr)
            self.assertNotIn("[usr/lib/t/hardened", run.stderr)

            hardened = make_package(top, "hardened", {rel: case for rel, case in CASES.items() if not case[2]})
            run = subprocess.run(["bash", SCRIPT, hardened], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("the 3 programs and libraries", run.stdout)


if __name__ == "__main__":
    unittest.main()
