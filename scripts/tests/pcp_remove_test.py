#!/usr/bin/env python3
"""The counters' agent's Remove (packaging/pcp/Remove) on a PCP namespace and
pmcd.conf of the test's own (PCP's variables point at them): with PCP's
namespace lock free it takes its names out under the lock and releases it;
while another program holds the lock (lockpmns gives up, as PCP's does
after its two minutes) it fails, saying so, and leaves the namespace, the
file its names came from and the other program's lock as they were."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REMOVE = os.path.join(HERE, "..", "..", "packaging", "pcp", "Remove")
AGENT_NAMES = os.path.join(HERE, "..", "..", "norvaperf", "pmda", "pmns")
PCP_ENV = "/etc/pcp.env"
PCP_BIN = "/usr/lib/pcp/bin"
PCP_SHARE = "/usr/share/pcp"

# What PCP's lockpmns does once it has waited its two minutes in vain.
LOCK_GIVES_UP = "#!/bin/sh\necho \"lockpmns: Warning: Unable to acquire lock ($1.lock)\"\nexit 1\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(os.path.exists(PCP_ENV) and os.path.exists(os.path.join(PCP_BIN, "pmnsdel")),
                     "pcp is not installed (scripts/deps.sh)")
class PcpRemoveTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pcp-remove-test.")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.pmns = os.path.join(self.root, "pmns")
        os.makedirs(self.pmns)
        self.conf = os.path.join(self.root, "pmcd.conf")
        with open(self.conf, "w") as f:
            f.write("sample\t29\tpipe\tbinary\t/var/lib/pcp/pmdas/sample/pmdasample -d 29\n"
                    "norvaperf\t400\tdso\tnorvaperf_init\t/usr/lib/norva/pmda/norvaperf.so\n"
                    "[access]\n")
        with open(os.path.join(self.pmns, "root"), "w") as f:
            f.write("root {\n    sample\t29:*:*\n}\n")
        shutil.copy(AGENT_NAMES, os.path.join(self.pmns, "root_norvaperf"))
        subprocess.run([os.path.join(PCP_BIN, "pmnsadd"), "-n", "root", "root_norvaperf"], cwd=self.pmns,
                       env=self.environment(PCP_SHARE), check=True, capture_output=True)
        self.assertIn(b"accesses_denied", read(os.path.join(self.pmns, "root")))

    def environment(self, share):
        env = dict(os.environ)
        env.update(PCP_ENV_DONE="y", PCP_VAR_DIR=self.root, PCP_PMCDCONF_PATH=self.conf, PCP_SHARE_DIR=share,
                   PCP_BINADM_DIR=PCP_BIN, PCP_BIN_DIR="/usr/bin")
        return env

    def remove(self, share):
        return subprocess.run(["sh", REMOVE], env=self.environment(share), capture_output=True, text=True,
                              timeout=60)

    def test_takes_its_names_out_under_the_lock_and_releases_it(self):
        done = self.remove(PCP_SHARE)
        self.assertEqual(done.returncode, 0, done.stderr)
        names = read(os.path.join(self.pmns, "root"))
        self.assertNotIn(b"norvaperf", names)
        self.assertIn(b"sample", names)
        self.assertFalse(os.path.exists(os.path.join(self.pmns, "root_norvaperf")))
        self.assertFalse(os.path.exists(os.path.join(self.pmns, "root.lock")))
        self.assertNotIn(b"norvaperf", read(self.conf))

    def test_a_lock_another_program_holds_leaves_the_namespace_and_the_lock(self):
        share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(share, "lib"))
        with open(os.path.join(share, "lib", "lockpmns"), "w") as f:
            f.write(LOCK_GIVES_UP)
        shutil.copy(os.path.join(PCP_SHARE, "lib", "unlockpmns"), os.path.join(share, "lib", "unlockpmns"))
        for name in ("lockpmns", "unlockpmns"):
            os.chmod(os.path.join(share, "lib", name), 0o755)
        lock = os.path.join(self.pmns, "root.lock")
        with open(lock, "w") as f:
            f.write("held by another program\n")
        before = {name: read(os.path.join(self.pmns, name)) for name in ("root", "root_norvaperf", "root.lock")}

        done = self.remove(share)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("locked by another program", done.stderr)
        self.assertIn("pmnsdel -n root norvaperf", done.stderr)
        self.assertEqual({name: read(os.path.join(self.pmns, name)) for name in before}, before)


if __name__ == "__main__":
    unittest.main()
