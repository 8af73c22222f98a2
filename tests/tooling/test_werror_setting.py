"""WERROR through the Makefile: whether the compiler's warnings fail the build
follows what this make is given, and with nothing given it is the default
again, whatever the build folder was configured with before (a folder keeps
its settings in CMake's cache).

The real Makefile and cmake/warnings.cmake configure a small project of their
own, in a folder of its own, which writes down what it was told; the
dependency check is a stand-in that has nothing to install."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("PARLANEO_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))

# The project's default stands out from both answers a builder can give.
PROJECT = '''cmake_minimum_required(VERSION 3.25)
project(werror_setting LANGUAGES NONE)
include(cmake/warnings.cmake)
parlaneo_warnings_fatal(BY-DEFAULT fatal)
file(WRITE ${CMAKE_BINARY_DIR}/warnings-fatal "${fatal}")
'''


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "needs cmake and ninja")
class WerrorSettingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="werror-setting-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "scripts"))
        os.makedirs(os.path.join(self.dir, "cmake"))
        shutil.copy(os.path.join(SOURCE, "Makefile"), self.dir)
        shutil.copy(os.path.join(SOURCE, "cmake", "warnings.cmake"),
                    os.path.join(self.dir, "cmake"))
        with open(os.path.join(self.dir, "scripts", "install-deps"), "w") as f:
            f.write("#!/bin/sh\n")
        with open(os.path.join(self.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        # A builder's shell: none of the settings of the make that runs the
        # tests (CI's make test WERROR=ON passes WERROR down).
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WERROR", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "BUILD_DIR")}

    def configure(self, *args):
        """`make configure ARGS`; what the project was told."""
        done = subprocess.run(["make", "--no-print-directory", "configure", *args], cwd=self.dir,
                              env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(self.dir, "build", "warnings-fatal")) as f:
            return f.read()

    def test_the_default_comes_back_when_werror_is_not_given(self):
        # [what make is given, in order on one build folder; what the build gets]
        steps = [
            ([], "BY-DEFAULT"),
            (["WERROR=OFF"], "OFF"),
            ([], "BY-DEFAULT"),
            (["WERROR=ON"], "ON"),
            (["WERROR=ON"], "ON"),
            ([], "BY-DEFAULT"),
            (["WERROR=OFF"], "OFF"),
            (["WERROR=ON"], "ON"),
        ]
        for number, (args, expected) in enumerate(steps):
            with self.subTest(step=number, args=args):
                self.assertEqual(self.configure(*args), expected)

    def test_werror_in_the_environment_counts_as_given(self):
        self.configure()
        self.env["WERROR"] = "OFF"
        self.assertEqual(self.configure(), "OFF")
        del self.env["WERROR"]
        self.assertEqual(self.configure(), "BY-DEFAULT")

    def test_a_folder_configured_when_the_setting_was_a_plain_option(self):
        # Such a folder's cache holds the yes-or-no it was last given, or the
        # default of that time.
        build = os.path.join(self.dir, "build")
        for kept in ("OFF", "ON"):
            with self.subTest(kept=kept):
                shutil.rmtree(build, ignore_errors=True)
                done = subprocess.run(
                    ["cmake", "-S", self.dir, "-B", build, "-G", "Ninja",
                     "-DPARLANEO_WERROR:BOOL=" + kept], env=self.env, capture_output=True,
                    text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(self.configure(), "BY-DEFAULT")

    def test_an_unchanged_setting_leaves_the_folder_as_it_is(self):
        # CI gives WERROR=ON to every make; the folder is configured once.
        self.configure("WERROR=ON")
        cache = os.path.join(self.dir, "build", "CMakeCache.txt")
        before = os.stat(cache).st_mtime_ns
        self.configure("WERROR=ON")
        self.assertEqual(os.stat(cache).st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()
