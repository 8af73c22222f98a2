"""Every outside program the build, the tests, the scripts and the benchmarks
start is installed by scripts/install-deps (or by the benchmark that starts
it), so that a tool installed by hand cannot hide behind a green run.

The readers of the sources are checked on small texts of each kind; the
package check runs against this machine's dpkg database, which `make test`
has brought up to date through scripts/install-deps before any test runs.
"""
import os
import shutil
import tempfile
import textwrap
import unittest

import started_programs as sp


def dedent(text):
    return textwrap.dedent(text).lstrip("\n")


PYTHON_CASES = [
    ("a literal argument list", 'import subprocess\nsubprocess.run(["xwd", "-silent"])\n',
     {"xwd"}),
    ("a wrapper that adds the arguments",
     'import subprocess\ndef _ip(*a):\n    return subprocess.run(["ip", *a], check=True)\n',
     {"ip"}),
    ("a launcher spliced in front of a program found on PATH", dedent('''
        import os, shutil, subprocess
        DRIVER = os.environ.get("D", shutil.which("WebKitWebDriver") or "WebKitWebDriver")
        def start(ns):
            launcher = ["ip", "netns", "exec", ns] if ns else []
            return subprocess.Popen([*launcher, DRIVER, "--port=1"])
        '''), {"ip", "WebKitWebDriver"}),
    ("an interpreter named by an absolute default", dedent('''
        import os, subprocess
        SYSTEM_PYTHON = os.environ.get("SYSTEM_PYTHON", "/usr/bin/python3")
        subprocess.run([SYSTEM_PYTHON, "tool.py"])
        '''), {"/usr/bin/python3"}),
    ("programs of the build and this interpreter are not outside programs", dedent('''
        import os, subprocess, sys
        BIN = os.environ.get("TESSARO_BIN", os.path.join("build", "bin", "tessaro"))
        subprocess.run([BIN]); subprocess.run([sys.executable, "-c", "1"])
        '''), set()),
]

SHELL_CASES = [
    ("a process substitution behind a redirection",
     'exec {out}< <(exec Xvfb -displayfd 1 -nolisten tcp 2>"$log")\n', {"Xvfb"}),
    ("sudo held in a variable", '$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null\n',
     {"apt-get"}),
    ("a look-up is not a start", 'if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi\n',
     set()),
    ("a function of the script is not a program",
     'need() { dpkg-query -W "$1"; }\nneed nginx\n', {"dpkg-query"}),
    ("a program of the build", '"$BIN/bench_lan_transfer" 1024 >"$out"\n', set()),
    ("a command substitution", 'rate=$(jq ".end" "$f" | awk "{ print }")\n', {"jq", "awk"}),
    ("a program run inside a network namespace",
     'ip netns exec "$ns" tc qdisc add dev lan0 root tbf rate 1gbit\n', {"ip", "tc"}),
    ("launchers with options and assignments", 'X=1 nice -n 5 iperf3 -c 127.0.0.1 &\n',
     {"nice", "iperf3"}),
    ("Python in a here-document", dedent('''
        python3 - "$BIN" <<'PY'
        import subprocess
        subprocess.run(["xwininfo", "-root"])
        PY
        '''), {"python3", "xwininfo"}),
    ("a here-document that is not a script", dedent('''
        cat >"$conf/nginx.conf" <<CONF
        worker_processes 1;
        error_log $conf/error.log;
        CONF
        '''), {"cat"}),
    ("arithmetic, tests and comments", dedent('''
        if ((major < 18 || (major == 18 && minor < 20))); then echo old >&2; fi  # xwd
        [[ -x "$f" ]] || { echo "build first" >&2; exit 1; }
        '''), set()),
    ("loops, case branches and a coprocess", dedent('''
        for _ in $(seq 3); do od -An -N3 /dev/urandom; done >"$out"
        for ((i = ${#m[@]} - 1; i >= 0; i--)); do umount -R "${m[i]}"; done
        case "$1" in
          a) mount -t proc proc "$d/proc" ;;
          b|c) umount "$d/proc" ;;
        esac
        coproc FAKE { exec "$BIN/fake-cloud" --port 8080; }
        '''), {"seq", "od", "mount", "umount"}),
]


class ReadersTest(unittest.TestCase):
    def test_python(self):
        for what, text, expected in PYTHON_CASES:
            with self.subTest(what):
                self.assertEqual(sp.scan_python(text), expected)

    def test_shell(self):
        for what, text, expected in SHELL_CASES:
            with self.subTest(what):
                self.assertEqual(sp.scan_shell(text), expected)

    def test_makefile(self):
        text = "JOBS ?= $(shell nproc)\n\ntest: build\n\t@cd $(BUILD_DIR) && ctest -j $(JOBS)\n"
        self.assertEqual(sp.scan_makefile(text), {"nproc", "ctest"})

    def test_cmake(self):
        text = dedent('''
            find_program(NPM_PROGRAM npm REQUIRED)  # a comment naming find_program(X xwd)
            find_program(CCACHE_PROGRAM NAMES ccache sccache DOC "compiler cache")
            find_package(Python3 REQUIRED COMPONENTS Interpreter)
            add_executable(embed_assets embed.cpp)
            add_custom_command(OUTPUT a.cpp COMMAND embed_assets a.cpp DEPENDS x)
            add_test(NAME t COMMAND ${Python3_EXECUTABLE} -m unittest -v t)
            add_test(NAME s COMMAND xvfb-run -a $<TARGET_FILE:tessaro>)
            ''')
        self.assertEqual(sp.scan_cmake(text, sp.cmake_targets(text)),
                         {"npm", "ccache", "sccache", "python3", "xvfb-run"})

    def test_cpp(self):
        cases = [
            ("argument vectors of a spawning file", dedent('''
                const std::vector<std::vector<std::string>> setup = {
                    {"ip", "link", "set", "lo", "up"},
                    {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}};
                auto peer = Child::spawn({"/usr/bin/python3", script.string()});
                const auto bus = find_program("dbus-daemon");
                std::system("openssl dgst -sha256 f");
                nlohmann::json{{"side", "cpp"}, {"file", "nginx"}};
                posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
                '''), {"ip", "/usr/bin/python3", "dbus-daemon", "openssl"}),
            ("a file that starts nothing", dedent('''
                const std::vector<std::string> names = {"ip", "link", "set"};
                const DownloadJob job{"file", "nginx", "payload.bin"};
                '''), set()),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(sp.scan_cpp(text), expected)

    def test_javascript(self):
        text = "chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });"
        self.assertEqual(sp.scan_js(text), {"/usr/bin/chromium"})


def status_line(name, depends="", pre="", provides="", essential="", priority="optional",
                state="installed"):
    return "\t".join([name, state, essential, priority, pre, depends, provides])


class PackagesTest(unittest.TestCase):
    def test_install_deps_list(self):
        text = dedent('''
            APT_PACKAGES=(
              build-essential cmake  # the build
              x11-apps libgtk-3-dev
            )
            for p in "${APT_PACKAGES[@]}"; do missing+=("$p"); done
            if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
            ''')
        self.assertEqual(sp.listed_packages(text),
                         {"build-essential", "cmake", "x11-apps", "libgtk-3-dev", "nodejs",
                          "npm"})

    def test_packages_a_script_installs_itself(self):
        text = dedent('''
            need nginx curl
              need iperf3 iproute2 jq
            chroot "$d" apt-get install -y -qq --no-install-recommends make git >/dev/null
            ''')
        self.assertEqual(sp.installed_by_script(text),
                         {"nginx", "curl", "iperf3", "iproute2", "jq", "make", "git"})

    def test_closure(self):
        records = sp.installed_records([
            status_line("listed", depends="libfoo (>= 1.2), python3:any, mta | postfix",
                        pre="dpkg-helper"),
            status_line("libfoo", depends="missing-alt | libbar [amd64]"),
            status_line("libbar"),
            status_line("python3", depends="python3-minimal (= 3.11.2-1+b1)"),
            status_line("python3-minimal"),
            status_line("postfix", provides="mta"),
            status_line("exim4", provides="mta"),
            status_line("dpkg-helper"),
            status_line("base-tool", essential="yes", depends="base-lib"),
            status_line("base-lib"),
            status_line("required-tool", priority="required"),
            status_line("hand-installed", depends="libbar"),
            status_line("removed", depends="listed", state="config-files"),
        ])
        self.assertEqual(
            sp.closure({"listed", "not-installed"}, records),
            {"listed", "libfoo", "libbar", "python3", "python3-minimal", "postfix", "exim4",
             "dpkg-helper", "base-tool", "base-lib", "required-tool"})


class ThisTreeTest(unittest.TestCase):
    """The sources of this checkout against this machine's packages."""

    @classmethod
    def setUpClass(cls):
        cls.started = sp.scan_tree(sp.SOURCE)
        with open(os.path.join(sp.SOURCE, "scripts", "install-deps")) as f:
            cls.listed = sp.listed_packages(f.read())
        cls.records = sp.query_installed()

    def test_every_started_program_comes_from_install_deps(self):
        _, problems = sp.check(self.started, self.listed, self.records)
        if problems:
            self.fail("programs not installed by scripts/install-deps:\n" +
                      "\n".join(map(sp.describe, problems)))

    def test_the_reading_sees_the_window_tests_tools(self):
        # The window tests start these through the harness's helpers; a
        # change that hides them from the reading must change the reading.
        for program in ("xwd", "xdotool", "xwininfo", "xprop", "Xvfb", "WebKitWebDriver",
                        "dbus-daemon", "ip"):
            with self.subTest(program):
                harness = "apps/desktop/tests/window/tessaro_window/"
                starters = self.started.get(program, [])
                if program == "xprop":
                    self.assertIn("apps/desktop/tests/window/test_window.py", starters)
                else:
                    self.assertTrue(any(s.startswith(harness) for s in starters), starters)

    def test_a_package_left_off_the_list_is_reported(self):
        # The window tests rely on install-deps for it; the start-up benchmark
        # installs it itself.
        window = "apps/desktop/tests/window/tessaro_window/screenshots.py"
        bench = "bench/run-window-startup"
        self.assertLessEqual({window, bench}, set(self.started["xwd"]))
        _, problems = sp.check({"xwd": [window, bench]}, self.listed - {"x11-apps"},
                               self.records)
        self.assertEqual(problems, [("xwd", "x11-apps", [window], sp.NOT_LISTED)])

    def test_programs_that_are_not_installed(self):
        root = tempfile.mkdtemp(prefix="tessaro-started-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.makedirs(os.path.join(root, "bench"))
        with open(os.path.join(root, "bench", "run-tool"), "w") as f:
            f.write("need tessaro-no-such-tool\ntessaro-no-such-tool --run\n")
        with open(os.path.join(root, "bench", "run-other"), "w") as f:
            f.write("tessaro-no-such-tool --run\n")
        on_demand = {"tessaro-no-such-tool": ["bench/run-tool"]}
        self.assertEqual(sp.check(on_demand, self.listed, self.records, root)[1], [])
        by_hand = {"tessaro-no-such-tool": ["bench/run-other", "bench/run-tool"]}
        self.assertEqual(sp.check(by_hand, self.listed, self.records, root)[1],
                         [("tessaro-no-such-tool", None, ["bench/run-other"], sp.NOT_INSTALLED)])


if __name__ == "__main__":
    unittest.main()
