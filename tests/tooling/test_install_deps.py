"""scripts/install-deps against stand-ins of dpkg-query, apt-get, sudo and node.

The stand-in dpkg-query reports every package it is asked about as installed,
except those named in STUB_STATES (NAME=STATE, a state of dpkg's database) and
those in STUB_UNKNOWN, which it has never heard of; it answers as the real one
does: a line per known package, a complaint on standard error and status 1 for
unknown ones. Every call of a stand-in is logged.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("PARLANEO_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "install-deps")

DPKG_QUERY = r'''#!/usr/bin/env python3
import os, sys
with open(os.environ["STUB_LOG"], "a") as log:
    log.write("dpkg-query " + " ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
fmt = next(a.split("=", 1)[1] for a in args if a.startswith("-f=") or a.startswith("--showformat="))
names = [a for a in args if not a.startswith("-")]
states = dict(s.split("=") for s in os.environ.get("STUB_STATES", "").split() if s)
unknown = set(os.environ.get("STUB_UNKNOWN", "").split())
status = 0
for name in sorted(names):
    if name in unknown:
        sys.stderr.write("dpkg-query: no packages found matching %s\n" % name)
        status = 1
        continue
    state = states.get(name, "installed")
    want = "deinstall" if state == "config-files" else "install"
    line = (fmt.replace("${Package}", name).replace("${db:Status-Status}", state)
            .replace("${Status}", "%s ok %s" % (want, state)).replace("\\n", "\n"))
    sys.stdout.write(line)
sys.exit(status)
'''

LOGGING_STUB = '''#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
'''

SUDO = '''#!/bin/sh
echo "sudo $*" >>"$STUB_LOG"
exec "$@"
'''

NODE = '''#!/bin/sh
echo "node $*" >>"$STUB_LOG"
[ "$1" = --version ] && echo v20.19.0
'''


class InstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaro-install-deps-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", LOGGING_STUB),
                           ("sudo", SUDO), ("node", NODE), ("npm", LOGGING_STUB)):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "calls")
        self.path = bin_dir + os.pathsep + os.environ["PATH"]

    def run_script(self, states="", unknown=""):
        env = dict(os.environ, PATH=self.path, STUB_LOG=self.log, STUB_STATES=states,
                   STUB_UNKNOWN=unknown)
        result = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.log) as f:
            calls = f.read().splitlines()
        os.remove(self.log)
        return calls

    def test_installs_exactly_the_packages_not_installed(self):
        # Debian's Chromium is looked for by its path, not through dpkg.
        chromium = [] if os.access("/usr/bin/chromium", os.X_OK) else ["chromium"]
        cases = [
            ("everything installed", "", "", []),
            ("removed with its configuration left", "ccache=config-files", "", ["ccache"]),
            ("unpacked, not configured", "xauth=unpacked brotli=half-configured", "",
             ["brotli", "xauth"]),
            ("never heard of", "", "cmake xvfb", ["cmake", "xvfb"]),
            ("a mix", "ccache=not-installed", "xauth", ["ccache", "xauth"]),
        ]
        for what, states, unknown, expected in cases:
            with self.subTest(what):
                calls = self.run_script(states, unknown)
                queries = [c for c in calls if c.startswith("dpkg-query ")]
                self.assertEqual(len(queries), 1, "one dpkg-query call checks every package")
                installs = [c.split()[1:] for c in calls if c.startswith("apt-get ")]
                wanted = sorted(expected + chromium)
                if not wanted:
                    self.assertEqual(installs, [])
                    continue
                self.assertEqual(installs[0], ["update", "-qq"])
                names = sorted(a for a in installs[1] if not a.startswith("-") and a != "install")
                self.assertEqual(names, wanted)


if __name__ == "__main__":
    unittest.main()
