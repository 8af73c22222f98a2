"""Which outside programs the build, the tests, the scripts and the benchmarks
start, and which Debian package brings each of them.

The sources are read, not run: argument lists of Python's subprocess calls
(with the launchers and defaults they are built from), the command words of
shell scripts, Makefile recipes and Python kept in their here-documents,
CMake's find_program and COMMAND words, programs C++ tests look up or spawn
by name, and absolute paths of programs in Python, C++ and JavaScript.
EXPLICIT adds what such a reading cannot see.

A program is covered when the package that owns it (`dpkg -S`) is on
scripts/install-deps' list, is pulled in by one (Depends and Pre-Depends,
followed through the installed packages), or is part of every Debian system
(Essential, or priority required: what a minbase system holds), or when the
script that starts it installs its package itself (a benchmark's `need PKG`,
or `apt-get install PKG`).

Run as a program, it prints every program with its package and where it is
started, and exits non-zero when one is not covered.
"""
import ast
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PARLANEO_SOURCE_DIR", os.path.join(HERE, "..", ".."))

# Programs started in ways the reading of the sources does not follow, with
# the file that starts them (for a benchmark's program: the bench script that
# runs it, which installs its package).
EXPLICIT = {
    # The compilers CMake picks for the project's languages (C, C++).
    "cc": ["CMakeLists.txt"],
    "c++": ["CMakeLists.txt"],
    # The fuzz build's compilers, defaults of C_FUZZ and CXX_FUZZ.
    "clang-19": ["scripts/run-fuzz"],
    "clang++-19": ["scripts/run-fuzz"],
    # The accessibility bus, started by the window tests' private session bus
    # from the service file they copy.
    "/usr/libexec/at-spi-bus-launcher": [
        "apps/desktop/tests/window/tessaro_window/plain_session.py"],
    # A shell command line built up in bench_cloud_transfer (bench/run-cloud).
    "curl": ["bench/run-cloud"],
    # `openssl dgst` in bench_hash (bench/run-hash).
    "openssl": ["bench/run-hash"],
}

# Where Debian puts the programs it installs; a program found only elsewhere
# (/usr/local, a version manager's shims) was not installed by a package.
SYSTEM_BIN_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")

SKIPPED_DIRS = {".git", "node_modules", "__pycache__", "corpus"}
# This reader and its tests: their texts name programs they start nowhere.
SKIPPED_FILES = {"tests/tooling/started_programs.py", "tests/tooling/test_started_programs.py"}

# ---------------------------------------------------------------------------
# Python

SUBPROCESS_CALLS = {"run", "Popen", "call", "check_call", "check_output", "getoutput",
                    "getstatusoutput"}
EXEC_CALLS = {"execv", "execve", "execvp", "execvpe", "execl", "execlp", "execle", "execlpe",
              "spawnv", "spawnvp", "spawnl", "spawnlp", "posix_spawn", "posix_spawnp"}
PROGRAM_WORD = re.compile(r"^(/[\w.+/-]+|[A-Za-z_][\w.+-]*)$")
BIN_PATH = re.compile(r"""["'](/(?:usr/)?(?:s?bin|libexec)/[\w.+-]+(?:/[\w.+-]+)*)["']""")


def _call_name(node):
    func = node.func
    if isinstance(func, ast.Attribute):
        return func.attr
    if isinstance(func, ast.Name):
        return func.id
    return None


class _PythonReader:
    def __init__(self, tree):
        self.assigned = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        self.assigned.setdefault(target.id, []).append(node.value)
        self.tree = tree

    def programs(self, node, seen=frozenset()):
        """The programs an expression used as a program (or as an argument
        list's first element) may name."""
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            word = node.value.split()[0] if node.value.split() else ""
            return {word} if PROGRAM_WORD.match(word) else set()
        if isinstance(node, (ast.List, ast.Tuple)):
            found = set()
            for element in node.elts:
                if isinstance(element, ast.Starred):
                    # A launcher spliced in front; it may be empty, so the
                    # next element may be the program as well.
                    found |= self.programs(element.value, seen)
                    continue
                found |= self.programs(element, seen)
                break
            return found
        if isinstance(node, ast.Name) and node.id not in seen:
            found = set()
            for value in self.assigned.get(node.id, []):
                found |= self.programs(value, seen | {node.id})
            return found
        if isinstance(node, ast.IfExp):
            return self.programs(node.body, seen) | self.programs(node.orelse, seen)
        if isinstance(node, ast.BoolOp):
            found = set()
            for value in node.values:
                found |= self.programs(value, seen)
            return found
        if isinstance(node, ast.Call):
            name = _call_name(node)
            if name == "which" and node.args:
                return self.programs(node.args[0], seen)
            if name in ("get", "getenv") and len(node.args) == 2:
                return self.programs(node.args[1], seen)
        return set()

    def started(self):
        found = set()
        for node in ast.walk(self.tree):
            if not isinstance(node, ast.Call):
                continue
            name = _call_name(node)
            if name in SUBPROCESS_CALLS and isinstance(node.func, ast.Attribute) and \
                    isinstance(node.func.value, ast.Name) and node.func.value.id == "subprocess":
                if node.args:
                    found |= self.programs(node.args[0])
            elif name in EXEC_CALLS and node.args:
                found |= self.programs(node.args[0])
            elif name == "which" and node.args:
                found |= self.programs(node.args[0])
        return found


def scan_python(text):
    """Programs a Python source starts."""
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return set()
    found = _PythonReader(tree).started()
    found |= {m.group(1) for m in BIN_PATH.finditer(text)}
    return found


# ---------------------------------------------------------------------------
# Shell

RESERVED = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time", "coproc"}
BUILTINS = {
    ":", ".", "[", "[[", "alias", "bg", "bind", "break", "builtin", "caller", "case", "cd",
    "command", "compgen", "complete", "continue", "declare", "dirs", "disown", "echo", "enable",
    "eval", "exit", "export", "false", "fc", "fg", "for", "function", "getopts", "hash", "help",
    "history", "jobs", "kill", "let", "local", "logout", "mapfile", "popd", "printf", "pushd",
    "pwd", "read", "readarray", "readonly", "return", "select", "set", "shift", "shopt", "source",
    "suspend", "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask", "unalias",
    "unset", "wait", "fi", "done", "esac", "}", "]]", "in", "((",
}
# Words that run the command after them (after their own options, which are
# read as taking no separate value: write --option=value).
PASS_ON = {"exec", "sudo", "env", "nice", "nohup", "setsid", "unshare", "nsenter", "xvfb-run",
           "timeout", "chroot"}
SUDO_VARIABLES = {"$sudo", "$SUDO", "${sudo}", "${SUDO}"}
FUNCTION_DEF = re.compile(r"^\s*(?:function\s+)?([\w.-]+)\s*\(\)", re.M)
REDIRECTION = re.compile(r"^(?:\d*|\{\w+\})(?:[<>]|&>)")
ASSIGNMENT = re.compile(r"^[A-Za-z_]\w*(?:\[[^]]*\])?\+?=")
HEREDOC = re.compile(r"(?<!<)<<(-?)\s*(['\"]?)(\w+)\2")


class _ShellWords:
    """Splits shell text into simple commands (lists of words), with command
    and process substitutions as commands of their own."""

    OPERATORS = (";;", "&&", "||", "|&", ";", "&", "|", "(", ")", "\n")

    def __init__(self, text):
        self.commands = []
        self._split(text)

    def _read_balanced(self, text, i, opening, closing):
        """Index after the `closing` that matches the `opening` at i-1,
        skipping quotes."""
        depth = 1
        while i < len(text) and depth:
            c = text[i]
            if c == "\\":
                i += 2
                continue
            if c == "'":
                i = text.find("'", i + 1) + 1 or len(text)
                continue
            if c == '"':
                i = self._read_double_quoted(text, i + 1, None)
                continue
            if c == opening:
                depth += 1
            elif c == closing:
                depth -= 1
            i += 1
        return i

    def _substitution(self, text, i):
        """At a "$(" (i just after it): a command substitution, whose inner
        text becomes commands; answers the index after it."""
        if i < len(text) and text[i] == "(":  # $(( arithmetic ))
            return self._read_balanced(text, i + 1, "(", ")") + 1
        end = self._read_balanced(text, i, "(", ")")
        self._split(text[i:end - 1])
        return end

    def _read_double_quoted(self, text, i, word):
        while i < len(text) and text[i] != '"':
            if text[i] == "\\":
                if word is not None:
                    word.append(text[i:i + 2])
                i += 2
                continue
            if text.startswith("$(", i):
                end = self._substitution(text, i + 2)
                if word is not None:
                    word.append("$(...)")
                i = end
                continue
            if text[i] == "`":
                end = text.find("`", i + 1)
                end = len(text) if end < 0 else end
                self._split(text[i + 1:end])
                i = end + 1
                continue
            if word is not None:
                word.append(text[i])
            i += 1
        return i + 1

    def _split(self, text):
        command, word, in_word = [], [], False
        i = 0

        def end_word():
            nonlocal word, in_word
            if in_word:
                command.append("".join(word))
            word, in_word = [], False

        def end_command(op=None):
            nonlocal command
            end_word()
            if command:
                self.commands.append(command)
            command = []
            if op is not None:
                self.commands.append([op])

        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text):
                if text[i + 1] != "\n":
                    word.append(text[i:i + 2])
                    in_word = True
                i += 2
                continue
            if c == "#" and not in_word:
                i = text.find("\n", i)
                i = len(text) if i < 0 else i
                continue
            if c == "'":
                end = text.find("'", i + 1)
                end = len(text) if end < 0 else end
                word.append(text[i:end + 1])
                in_word = True
                i = end + 1
                continue
            if c == '"':
                inner = []
                i = self._read_double_quoted(text, i + 1, inner)
                word.append('"' + "".join(inner) + '"')
                in_word = True
                continue
            if text.startswith("$(", i):
                i = self._substitution(text, i + 2)
                word.append("$(...)")
                in_word = True
                continue
            if text.startswith("${", i):
                end = self._read_balanced(text, i + 2, "{", "}")
                word.append(text[i:end])
                in_word = True
                i = end
                continue
            if c == "`":
                end = text.find("`", i + 1)
                end = len(text) if end < 0 else end
                self._split(text[i + 1:end])
                word.append("$(...)")
                in_word = True
                i = end + 1
                continue
            if c in "<>" and text.startswith("(", i + 1):  # process substitution
                end_word()
                end = self._read_balanced(text, i + 2, "(", ")")
                self._split(text[i + 2:end - 1])
                command.append("<(...)")
                i = end
                continue
            if c == "(" and in_word and word and word[-1].endswith("="):  # an array
                end = self._read_balanced(text, i + 1, "(", ")")
                word.append(text[i:end])
                i = end
                continue
            if c == "(" and not in_word and text.startswith("((", i) and \
                    all(w in RESERVED or w == "for" for w in command):  # (( arithmetic ))
                i = self._read_balanced(text, i + 1, "(", ")")
                continue
            if c.isspace() and c != "\n":
                end_word()
                i += 1
                continue
            op = next((o for o in self.OPERATORS if text.startswith(o, i)), None)
            if op is not None:
                if op in ("&", "|") and in_word and word and word[-1].endswith((">", "<")):
                    word.append(op)  # >&2, 2>&1, &>
                    i += len(op)
                    continue
                end_command(op if op in (";;", "(", ")") else None)
                i += len(op)
                continue
            word.append(c)
            in_word = True
            i += 1
        end_command()


def _strip_quotes(word):
    if len(word) >= 2 and word[0] == word[-1] and word[0] in "'\"":
        return word[1:-1]
    return word


def _command_word(words):
    """The program a simple command starts, plus any launchers before it."""
    found = []
    i = 0
    while i < len(words):
        w = words[i]
        if w in RESERVED:
            if w == "coproc" and i + 2 < len(words) and words[i + 2] == "{":
                i += 1
            i += 1
            continue
        if ASSIGNMENT.match(w):
            i += 1
            continue
        if REDIRECTION.match(w):
            # "> file" takes the next word; ">file" keeps it.
            i += 2 if re.fullmatch(r"(?:\d*|\{\w+\})(?:[<>]+|&>|>&)", w) else 1
            continue
        if w in SUDO_VARIABLES:
            i += 1
            continue
        w = _strip_quotes(w)
        if w == "command":
            if i + 1 < len(words) and words[i + 1].startswith("-"):
                return found  # command -v NAME: a look-up, not a start
            i += 1
            continue
        if w in BUILTINS or "$" in w or "`" in w or not PROGRAM_WORD.match(w):
            return found
        if w in PASS_ON:
            if w != "exec":
                found.append(w)
            i += 1
            if w == "chroot":
                while i < len(words) and words[i].startswith("-"):
                    i += 1
                i += 1  # the new root
            # Their options, option values, durations and assignments.
            while i < len(words) and (words[i].startswith("-") or ASSIGNMENT.match(words[i]) or
                                      re.fullmatch(r"[\d.]+[smhd]?", words[i])):
                i += 1
            continue
        found.append(w)
        if w == "ip" and words[i + 1:i + 3] == ["netns", "exec"]:
            i += 4  # ip netns exec NAME PROGRAM
            continue
        return found
    return found


def shell_functions(text):
    return set(FUNCTION_DEF.findall(text))


def split_heredocs(text):
    """(the shell text without its here-documents, [Python bodies])."""
    lines = text.split("\n")
    kept, python = [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        kept.append(line)
        i += 1
        for m in HEREDOC.finditer(line):
            strip_tabs, delimiter = m.group(1) == "-", m.group(3)
            body = []
            while i < len(lines):
                candidate = lines[i].lstrip("\t") if strip_tabs else lines[i]
                i += 1
                if candidate == delimiter:
                    break
                body.append(lines[i - 1])
            if re.search(r"\bpython3?\b", line[:m.start()]):
                python.append("\n".join(body))
    return "\n".join(kept), python


def scan_shell(text, functions=frozenset()):
    """Programs a shell script starts (functions defined in it or in
    `functions` are not programs); Python in its here-documents included."""
    shell, python = split_heredocs(text)
    functions = set(functions) | shell_functions(shell)
    found = set()
    in_case_patterns = False
    for words in _ShellWords(shell).commands:
        if words == [";;"]:
            in_case_patterns = True
            continue
        if words in ([")"], ["("]):
            if words == [")"]:
                in_case_patterns = False
            continue
        if words and words[0] == "case":
            in_case_patterns = True
            continue
        if in_case_patterns:
            if words and words[0] == "esac":
                in_case_patterns = False
            continue
        for program in _command_word(words):
            if program not in functions:
                found.add(program)
    for body in python:
        found |= scan_python(body)
    return found


def scan_makefile(text):
    """Programs the recipes of a Makefile start, and its $(shell ...) calls."""
    found = set()
    for line in text.split("\n"):
        for m in re.finditer(r"\$\(shell ([^)]*)\)", line):
            found |= scan_shell(m.group(1))
        if line.startswith("\t"):
            recipe = re.sub(r"\$\((?!shell )(\w+)\)", r"$\1", line.lstrip("\t").lstrip("@-"))
            found |= scan_shell(recipe.replace("$$", "$"))
    return found


# ---------------------------------------------------------------------------
# CMake, C++, JavaScript

CMAKE_CALL = re.compile(r"\b(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", re.S)
CMAKE_KEYWORDS = {"NAMES", "NAMES_PER_DIR", "HINTS", "PATHS", "PATH_SUFFIXES", "DOC",
                  "REQUIRED", "NO_CACHE", "NO_DEFAULT_PATH", "OPTIONAL", "VALIDATOR"}


def scan_cmake(text, targets=frozenset()):
    """Programs a CMake file finds or runs by name (targets of the build are
    not outside programs)."""
    text = re.sub(r"#[^\n]*", "", text)
    found = set()
    for m in CMAKE_CALL.finditer(text):
        name, args = m.group(1).lower(), m.group(2).split()
        if name == "find_program" and len(args) > 1:
            for word in args[1:]:
                if word in CMAKE_KEYWORDS and word != "NAMES":
                    break
                if word != "NAMES" and "$" not in word:
                    found.add(word)
        elif name in ("add_test", "add_custom_command", "add_custom_target", "execute_process"):
            for i, word in enumerate(args[:-1]):
                nxt = args[i + 1]
                if word == "COMMAND" and "$" not in nxt and nxt not in targets \
                        and PROGRAM_WORD.match(nxt):
                    found.add(nxt)
        elif name == "find_package" and args and args[0] == "Python3" and \
                "Interpreter" in args:
            found.add("python3")
        elif name in ("pkg_check_modules", "pkg_search_module") or \
                (name == "find_package" and args and args[0] == "PkgConfig"):
            found.add("pkg-config")
    return found


def cmake_targets(text):
    return set(re.findall(r"\badd_executable\s*\(\s*([\w-]+)", text))


CPP_STARTS = re.compile(r"posix_spawnp?\s*\(|\bexec[lv]p?e?\s*\(|std::system\s*\(|\bpopen\s*\(|"
                        r"Child::spawn\s*\(")
CPP_ARGV = re.compile(r"(?:\b(?:spawn|run|exec\w*)\s*\(\s*|"
                      r"std::vector<(?:std::vector<)?std::string>>?\s+\w+\s*=\s*)\{")


def _brace_end(text, i):
    depth = 1
    while i < len(text) and depth:
        if text[i] == '"':
            i = text.find('"', i + 1)
            i = len(text) if i < 0 else i
        elif text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
        i += 1
    return i


def scan_cpp(text):
    """Programs a C++ source starts by name: in a file that spawns processes,
    the first word of each argument vector written out (a brace list given
    to a spawn or run call, a std::vector<std::string> initializer), a name
    looked up on PATH with find_program, a command line given to system or
    popen; anywhere, absolute paths of programs."""
    found = {m.group(1) for m in BIN_PATH.finditer(text)}
    if not CPP_STARTS.search(text):
        return found
    found |= set(re.findall(r'find_program\s*\(\s*"([\w.+-]+)"', text))
    for m in CPP_ARGV.finditer(text):
        body = text[m.end() - 1:_brace_end(text, m.end())]
        for first in re.findall(r'\{\s*"([^"]*)"', body):
            if PROGRAM_WORD.match(first):
                found.add(first)
    for m in re.finditer(r'(?:std::system|popen)\s*\(\s*"([^"\s]+)', text):
        if PROGRAM_WORD.match(m.group(1)):
            found.add(m.group(1))
    return found


def scan_js(text):
    """Absolute paths of programs in a JavaScript source (a browser's
    executable, for example)."""
    return {m.group(1) for m in BIN_PATH.finditer(text)}


# ---------------------------------------------------------------------------
# The tree

def _shebang(path):
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return ""
    return first.decode("utf-8", "replace") if first.startswith(b"#!") else ""


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and
                         not (rel == "." and d.startswith("build")))
        for name in sorted(files):
            path = os.path.normpath(os.path.join(rel, name))
            if path not in SKIPPED_FILES:
                yield path


def kind_of(root, rel):
    name = os.path.basename(rel)
    ext = os.path.splitext(name)[1]
    if name == "Makefile":
        return "make"
    if name == "CMakeLists.txt" or ext == ".cmake":
        return "cmake"
    if ext == ".py":
        return "python"
    if ext in (".cpp", ".cc", ".h", ".hpp"):
        return "cpp"
    if ext in (".js", ".mjs", ".cjs", ".jsx"):
        return "js"
    if ext == ".sh":
        return "shell"
    line = _shebang(os.path.join(root, rel))
    if re.search(r"\b(bash|sh)\b", line):
        return "shell"
    if "python" in line:
        return "python"
    return None


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


def scan_tree(root=SOURCE):
    """{program: sorted files that start it} for the whole source tree."""
    files = [(rel, kind_of(root, rel)) for rel in source_files(root)]
    files = [(rel, kind) for rel, kind in files if kind]
    texts = {rel: read(root, rel) for rel, _ in files}
    functions, targets = set(), set()
    for rel, kind in files:
        if kind == "shell":
            functions |= shell_functions(texts[rel])
        elif kind == "cmake":
            targets |= cmake_targets(texts[rel])
    started = {}
    for rel, kind in files:
        text = texts[rel]
        if kind == "shell":
            found = scan_shell(text, functions)
        elif kind == "make":
            found = scan_makefile(text)
        elif kind == "cmake":
            found = scan_cmake(text, targets)
        elif kind == "python":
            found = scan_python(text)
        elif kind == "cpp":
            found = scan_cpp(text)
        else:
            found = scan_js(text)
        for program in found:
            started.setdefault(program, set()).add(rel)
    for program, where in EXPLICIT.items():
        started.setdefault(program, set()).update(where)
    return {p: sorted(w) for p, w in started.items()}


# ---------------------------------------------------------------------------
# Packages

def listed_packages(install_deps_text):
    """Every package scripts/install-deps may install: its list, and the
    packages it adds when a program is missing."""
    names = set()
    for m in re.finditer(r"\b(?:APT_PACKAGES=|missing\+=)\(([^)]*)\)", install_deps_text):
        body = re.sub(r"#[^\n]*", "", m.group(1))
        names |= {w for w in body.split() if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", w)}
    return names


def installed_by_script(text):
    """Packages a script installs itself when missing (`need PKG ...` or a
    literal `apt-get install ... PKG`)."""
    names = set()
    for m in re.finditer(r"^\s*need\s+([^\n;|&]+)", text, re.M):
        names |= set(m.group(1).split())
    for m in re.finditer(r"apt-get\s+install\s+([^\n;|&]+)", text):
        names |= {w for w in m.group(1).split() if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", w)}
    return names


def parse_relations(field):
    """[[alternative, ...], ...] of a Depends-style field, names only."""
    groups = []
    for group in field.split(","):
        alternatives = []
        for alternative in group.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            name = name.split(":")[0]
            if name:
                alternatives.append(name)
        if alternatives:
            groups.append(alternatives)
    return groups


STATUS_FORMAT = ("${Package}\\t${db:Status-Status}\\t${Essential}\\t${Priority}\\t"
                 "${Pre-Depends}\\t${Depends}\\t${Provides}\\n")


def installed_records(lines):
    """{package: (essential_or_required, [[alternatives]], [provided])} of
    the installed packages, from dpkg-query lines in STATUS_FORMAT."""
    records = {}
    for line in lines:
        fields = line.split("\t")
        if len(fields) < 7 or fields[1] != "installed":
            continue
        name, _, essential, priority, pre, depends, provides = fields[:7]
        base = essential == "yes" or priority == "required"
        relations = parse_relations(pre) + parse_relations(depends)
        provided = [g[0] for g in parse_relations(provides)]
        records[name] = (base, relations, provided)
    return records


def query_installed():
    out = subprocess.run(["dpkg-query", "-W", "-f=" + STATUS_FORMAT], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    return installed_records(out.splitlines())


def closure(roots, records):
    """The installed packages that the roots and the base system bring:
    for each dependency, the first alternative that an installed package
    satisfies (by name or by Provides)."""
    providers = {}
    for name, (_, _, provided) in records.items():
        for virtual in provided:
            providers.setdefault(virtual, []).append(name)
    todo = [r for r in roots if r in records]
    todo += [name for name, (base, _, _) in records.items() if base]
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for alternatives in records[name][1]:
            for alternative in alternatives:
                chosen = [alternative] if alternative in records else \
                    sorted(providers.get(alternative, []))
                if chosen:
                    todo += chosen
                    break
    return seen


def candidate_paths(program):
    """Paths where a Debian package would have put the program."""
    if program.startswith("/"):
        paths = [program]
    else:
        paths = [os.path.join(d, program) for d in SYSTEM_BIN_DIRS]
    found = []
    for path in paths:
        if os.path.lexists(path):
            for p in (path, os.path.realpath(path)):
                found.append(p)
                # With /usr merged, a package's /bin/x is reached as /usr/bin/x.
                if p.startswith("/usr/"):
                    found.append(p[4:])
                else:
                    found.append("/usr" + p)
    return list(dict.fromkeys(found))


def owners(paths):
    """{path: [package, ...]} by `dpkg -S` (one call for all)."""
    if not paths:
        return {}
    out = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True,
                         timeout=120).stdout
    owned = {}
    for line in out.splitlines():
        if line.startswith("diversion by"):
            continue
        packages, sep, path = line.partition(": ")
        if sep and path in paths:
            owned[path] = [p.strip().split(":")[0] for p in packages.split(",")]
    return owned


# The kinds of a program that is not covered.
NOT_INSTALLED = "not installed"      # no file of that name where Debian puts programs
NO_PACKAGE = "no package"            # there, but no package owns it
NOT_LISTED = "not listed"            # its package is not brought by install-deps


def check(started, listed, records, root=SOURCE):
    """(rows, problems): a row (program, package or None, files) per program;
    a problem (program, package, files left uncovered, kind) for each program
    not covered."""
    covered = closure(listed, records)
    paths = {p: candidate_paths(p) for p in started}
    owned = owners(sorted({path for ps in paths.values() for path in ps}))
    rows, problems = [], []
    for program in sorted(started):
        where = started[program]
        package = next((owned[p][0] for p in paths[program] if p in owned), None)
        rows.append((program, package, where))
        on_demand = [w for w in where if os.path.isfile(os.path.join(root, w)) and
                     (package or os.path.basename(program)) in installed_by_script(read(root, w))]
        uncovered = [w for w in where if w not in on_demand]
        if not uncovered:
            continue  # a benchmark's own tool, installed when it runs
        if package is None:
            kind = NO_PACKAGE if paths[program] else NOT_INSTALLED
            problems.append((program, None, uncovered, kind))
        elif package not in covered:
            problems.append((program, package, uncovered, NOT_LISTED))
    return rows, problems


def describe(problem):
    program, package, where, kind = problem
    started = "started in " + ", ".join(where)
    if kind == NOT_INSTALLED:
        return "%s (%s) is not installed in %s" % (program, started, " ".join(SYSTEM_BIN_DIRS))
    if kind == NO_PACKAGE:
        return "%s (%s) is there, but belongs to no Debian package" % (program, started)
    return ("%s (%s) comes from the package %s, which scripts/install-deps neither lists nor "
            "pulls in" % (program, started, package))


def main():
    started = scan_tree(SOURCE)
    listed = listed_packages(read(SOURCE, "scripts/install-deps"))
    rows, problems = check(started, listed, query_installed())
    for program, package, where in rows:
        print("%-34s %-24s %s" % (program, package or "-", ", ".join(where)))
    for problem in problems:
        print("not covered: " + describe(problem), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
