"""The inputs that the build's generated steps name for ninja.

embed_assets is driven by ninja in a build of its own: it must run again when
a file of its folder changes, comes or goes, and only then, and it must leave
its output alone when the text stays the same. The page's build must name
every file the page is made from.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

EMBED_ASSETS = os.environ.get("EMBED_ASSETS", "build/bin/embed_assets")
NINJA = os.environ.get("NINJA", "ninja")


def read_depfile(path):
    """(target, inputs) of a depfile in Make syntax."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    target, _, rest = text.partition(": ")
    words, word, escaped = [], "", False
    for c in rest:
        if escaped:
            word += c
            escaped = False
        elif c == "\\":
            escaped = True
        elif c.isspace():
            if word:
                words.append(word)
            word = ""
        else:
            word += c
    if word:
        words.append(word)
    return target.replace("\\", ""), [w.replace("$$", "$") for w in words]


class EmbedAssetsUnderNinjaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessaro-embed-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.assets = os.path.join(self.dir, "assets")
        os.makedirs(os.path.join(self.assets, "sub dir"))
        self.write("index.html", "<p>one</p>")
        self.write("sub dir/a#b.js", "let a = 1;")
        # The same rule the build uses for its generated sources: a depfile,
        # and no new time stamp on an output whose text did not change.
        with open(os.path.join(self.dir, "build.ninja"), "w") as f:
            f.write("rule embed\n"
                    "  command = %s out.cpp entries - assets out.d\n"
                    "  depfile = out.d\n"
                    "  restat = 1\n"
                    "build out.cpp: embed\n" % EMBED_ASSETS)
        self.assertTrue(self.build(), "the first build embeds")

    def wait_for_a_newer_time_stamp(self):
        """Returns once a file written now gets a later time than every file so far.

        File systems stamp files from a coarse clock: a change made in the same
        tick as the last build would look as old as its output to ninja.
        """
        newest = max(os.stat(os.path.join(parent, name)).st_mtime_ns
                     for parent, dirs, files in os.walk(self.dir) for name in dirs + files)
        probe = os.path.join(self.dir, "probe")
        while True:
            with open(probe, "w"):
                pass
            if os.stat(probe).st_mtime_ns > newest:
                return

    def write(self, name, text):
        with open(os.path.join(self.assets, name), "w") as f:
            f.write(text)

    def build(self):
        """True when ninja ran the embedding step."""
        result = subprocess.run([NINJA, "-C", self.dir], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return "no work to do" not in result.stdout

    def output(self):
        path = os.path.join(self.dir, "out.cpp")
        with open(path) as f:
            return f.read(), os.stat(path).st_mtime_ns

    def test_embeds_again_exactly_when_the_folder_changes(self):
        def add_nested():
            os.makedirs(os.path.join(self.assets, "sub dir", "deeper"))
            self.write("sub dir/deeper/c.css", "p {}")

        # Each change, and what the generated source shows of it: the key of a
        # new file, or the size line of a changed one (the data is compressed).
        cases = [
            ("a file's content", lambda: self.write("index.html", "<p>two, longer</p>"),
             "// /index.html: 18 bytes"),
            ("a file in a new folder", add_nested, '"/sub dir/deeper/c.css"'),
            ("a file in that folder", lambda: self.write("sub dir/deeper/c.css", "p { color: red }"),
             "// /sub dir/deeper/c.css: 16 bytes"),
            ("a name with a space and a hash", lambda: self.write("sub dir/a#b.js", "let ab = 2;"),
             "// /sub dir/a#b.js: 11 bytes"),
            ("a removed file", lambda: os.remove(os.path.join(self.assets, "index.html")), None),
        ]
        for what, change, shows in cases:
            with self.subTest(what):
                self.assertFalse(self.build(), "nothing changed yet")
                before, _ = self.output()
                self.wait_for_a_newer_time_stamp()
                change()
                self.assertTrue(self.build(), "ninja did not notice " + what)
                after, _ = self.output()
                self.assertNotEqual(before, after)
                if shows is None:
                    self.assertNotIn('"/index.html"', after)
                else:
                    self.assertIn(shows, after)
                self.assertFalse(self.build(), "a second build after " + what)

    def test_an_unchanged_text_keeps_its_time_stamp(self):
        _, stamp = self.output()
        self.wait_for_a_newer_time_stamp()
        os.utime(os.path.join(self.assets, "index.html"))
        self.assertTrue(self.build(), "a newer input runs the step")
        _, after = self.output()
        self.assertEqual(stamp, after)
        self.assertFalse(self.build())


@unittest.skipUnless(os.environ.get("WEB_DEPFILE"), "the page is not part of this build")
class PageInputsTest(unittest.TestCase):
    def test_names_every_file_the_page_is_made_from(self):
        web = os.path.realpath(os.environ["WEB_SOURCE_DIR"])
        target, inputs = read_depfile(os.environ["WEB_DEPFILE"])
        self.assertEqual(target, os.environ["WEB_DIST_STAMP"])
        inputs = set(inputs)
        expected = {os.path.join(web, "index.html"), os.path.join(web, "public")}
        for folder in ("src", "public"):
            for parent, dirs, files in os.walk(os.path.join(web, folder)):
                if folder == "public":
                    expected.update(os.path.join(parent, d) for d in dirs)
                expected.update(os.path.join(parent, f) for f in files
                                if not f.endswith((".test.js", ".test.jsx")))
        self.assertEqual(sorted(expected - inputs), [], "files of the page the build does not watch")
        self.assertEqual([i for i in inputs if "node_modules" in i], [],
                         "installed packages are covered by the lock file")


if __name__ == "__main__":
    unittest.main()
