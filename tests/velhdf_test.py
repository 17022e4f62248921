#!/usr/bin/env python3
"""Tests of velhdf, run as a user runs it: installed with cmake --install
into a fresh prefix, then called on files in a scratch directory.

Usage: velhdf_test.py BUILD_DIR WORK_DIR [unittest arguments]
"""
import errno
import fcntl
import fnmatch
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = WORK = VELHDF = None


def setUpModule():
    global VELHDF
    shutil.rmtree(WORK, ignore_errors=True)
    prefix = os.path.join(WORK, "prefix")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    VELHDF = os.path.join(prefix, "bin", "velhdf")
    assert os.access(VELHDF, os.X_OK), VELHDF
    assert os.path.exists(os.path.join(prefix, "include", "vel_util", "vel_util.hpp"))


def without_waits(err):
    """err without the lines that say an edit waits for another's lock."""
    return "".join(line for line in err.splitlines(True)
                   if "waiting for the lock" not in line)


class VelhdfCase(unittest.TestCase):
    """Each test works in a fresh directory of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=WORK)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def run_tool(self, *args, stdin=None, timeout=120, **kwargs):
        """(exit code, stdout, stderr) of velhdf run in the test's directory."""
        result = subprocess.run([VELHDF, *args], cwd=self.dir, input=stdin,
                                capture_output=True, timeout=timeout, **kwargs)
        return (result.returncode, result.stdout.decode("latin-1"),
                result.stderr.decode("latin-1"))

    def assertFails(self, code, args, message, stdin=None, timeout=120):
        """velhdf exits with code, writes nothing on standard output and one
        line on standard error that holds message."""
        rc, out, err = self.run_tool(*args, stdin=stdin, timeout=timeout)
        self.assertEqual((rc, out), (code, ""), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("velhdf: "), err)
        self.assertIn(message, err)
        return err

    def assertOk(self, *args, stdin=None):
        rc, out, err = self.run_tool(*args, stdin=stdin)
        self.assertEqual((rc, err), (0, ""), out)
        return out


class ArgumentsAndHelp(VelhdfCase):
    def test_help_and_version(self):
        out = self.assertOk("--help")
        self.assertEqual(self.assertOk("-h"), out)
        for text in ("Usage: velhdf [-I DIR]... [--traceback] COMMAND", "velhdf(1)",
                     "Exit status:", "list FILE [PATH]", "check [--strict] [--schema SCHEMA] FILE...", "from-json [FILE|-]",
                     "indented up to 32 levels"):
            self.assertIn(text, out)
        self.assertLess(out.count("\n"), 60)  # a synopsis; the manual has the rest
        self.assertRegex(self.assertOk("--version"), r"^velhdf \d+\.\d+\.\d+\n$")

    def test_manual_page_installed(self):
        page = os.path.join(WORK, "prefix", "share", "man", "man1", "velhdf.1")
        with open(page) as f:
            text = f.read()
        for section in (".SH SYNOPSIS", ".SH COMMANDS", ".SH WARNINGS", ".SH EDITING", ".SH JSON",
                        ".SH EXIT STATUS", "@value", "reads back ending with a line feed",
                        "only an included file defines", "up to 32 levels", "from\\-json"):
            self.assertIn(section, text)
        # It sends the reader to the documentation installed beside it.
        docs = os.path.join(WORK, "prefix", "share", "doc", "vel_util")
        self.assertIn(docs + "/format.md", text)
        self.assertTrue(os.path.isfile(os.path.join(docs, "format.md")))
        self.assertIn(docs + "/html/index.html", text)
        man = shutil.which("man")
        if man:  # it renders without a complaint
            r = subprocess.run([man, "-l", "--warnings", page], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_bad_arguments_exit_2(self):
        self.write("f.hdf", "a = 1\n")
        rows = [
            ([], "no command"),
            (["frobnicate", "f.hdf"], "unknown command 'frobnicate'"),
            (["--bogus", "get", "f.hdf", "a"], "unknown option '--bogus'"),
            (["-I"], "-I needs a directory"),
            (["get", "f.hdf"], "usage: velhdf get [--type int|double|bool] FILE PATH [DEFAULT]"),
            (["get", "f.hdf", "a", "b", "c"], "usage: velhdf get"),
            (["get", "f.hdf", "a..b"], "invalid path 'a..b'"),
            (["get", "f.hdf", "a b"], "invalid path 'a b'"),
            (["get", "f.hdf", "a\nb\x1b"], "invalid path 'a\\x0ab\\x1b'"),  # one line
            (["set", "f.hdf"], "usage: velhdf set FILE PATH=VALUE..."),
            (["set", "f.hdf", "a"], "expected PATH=VALUE, got 'a'"),
            (["set", "f.hdf", "a-b=1"], "invalid path 'a-b'"),
            (["set", "-", "a=1"], "cannot edit standard input"),
            (["del", "f.hdf"], "usage: velhdf del FILE PATH..."),
            (["del", "f.hdf", ".a"], "invalid path '.a'"),
            (["dump"], "usage: velhdf dump"),
            (["dump", "--layout", "tree", "f.hdf"], "unknown layout 'tree'"),
            (["dump", "--prefix", "p", "--layout", "blocks", "f.hdf"],
             "--prefix goes with the paths layout only"),
            (["dump", "--prefix=x.", "f.hdf"], "invalid prefix 'x.'"),
            (["check"], "usage: velhdf check [--strict] [--schema SCHEMA] FILE..."),
            (["check", "--bogus", "f.hdf"], "usage: velhdf check"),
            (["json", "f.hdf", "a", "b"], "usage: velhdf json [--follow-links] FILE [PATH]"),
            (["json", "--bogus", "f.hdf"], "usage: velhdf json"),
            (["json", "f.hdf", "a-b"], "json: invalid path 'a-b'"),
            (["list"], "usage: velhdf list FILE [PATH]"),
            (["from-json", "a", "b"], "usage: velhdf from-json [FILE|-]"),
            (["list", "f.hdf", ".x"], "list: invalid path '.x'"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assertFails(2, args, message)
        self.assertEqual(self.read("f.hdf"), "a = 1\n")


FIXTURE = """\
# a comment
a = 1
b {
  k = 2
  d [x=y, z] = 3
}
e << X
one
two
X
l : b
"""


class Reading(VelhdfCase):
    def test_get(self):
        self.write("f.hdf", FIXTURE)
        rows = [
            (["a"], "1\n"),
            (["b.k"], "2\n"),
            (["e"], "one\ntwo\n\n"),
            (["l.k"], "2\n"),            # through the link
            (["missing", "dflt"], "dflt\n"),
            (["b", ""], "\n"),           # b has no value: the default
            (["a", "dflt"], "1\n"),
        ]
        for args, want in rows:
            with self.subTest(args=args):
                self.assertEqual(self.assertOk("get", "f.hdf", *args), want)
        self.assertFails(1, ["get", "f.hdf", "missing"], "f.hdf: missing not found")
        self.assertFails(1, ["get", "f.hdf", "b"], "f.hdf: b has no value")

    def test_get_typed(self):
        self.write("service.hdf", "service {\n  name = web\n\n  port = 80x80\n"
                   "  hex = -0x1F\n  ratio = 1.50\n  tiny = 1e-3\n  on = YES\n"
                   "  off = 0\n  big = 99999999999999999999\n  huge = 1e999\n"
                   "  alias : service.port\n}\n")
        self.write("inc.hdf", "\n#include \"service.hdf\"\n")
        ok = [
            (["int", "service.hdf", "service.hex"], "-31\n"),
            (["double", "service.hdf", "service.ratio"], "1.5\n"),
            (["double", "service.hdf", "service.tiny"], "0.001\n"),
            (["double", "service.hdf", "service.hex"], "-31\n"),
            (["bool", "service.hdf", "service.on"], "true\n"),
            (["bool", "service.hdf", "service.off"], "false\n"),
            (["int", "service.hdf", "service.none", "+12"], "12\n"),
        ]
        for args, want in ok:
            with self.subTest(args=args):
                self.assertEqual(self.assertOk("get", "--type", *args), want)
        self.assertEqual(self.assertOk("get", "--type=bool", "service.hdf",
                                       "service.on"), "true\n")
        bad = [
            (["int", "service.hdf", "service.port"],
             'service.hdf:4: service.port: "80x80" is not an integer'),
            # A link: the place of its target's value.
            (["int", "service.hdf", "service.alias"],
             'service.hdf:4: service.alias: "80x80" is not an integer'),
            (["int", "inc.hdf", "service.big"],
             'service.hdf:10: service.big: "99999999999999999999" is out of '
             'range for int64_t'),
            (["double", "service.hdf", "service.huge"],
             'service.hdf:11: service.huge: "1e999" is out of range for double'),
            (["bool", "service.hdf", "service.name"],
             'service.hdf:2: service.name: "web" is not a boolean'),
            (["double", "-", "service.port"],
             '<stdin>:4: service.port: "80x80" is not a number'),
            # A default is checked too; it has no place.
            (["int", "service.hdf", "service.none", "zz"],
             'service.none: "zz" is not an integer'),
        ]
        for args, want in bad:
            with self.subTest(args=args):
                stdin = self.read("service.hdf").encode() if "-" in args else None
                rc, out, err = self.run_tool("get", "--type", *args, stdin=stdin)
                self.assertEqual((rc, out, err), (2, "", want + "\n"))
        self.assertFails(2, ["get", "--type", "float", "service.hdf", "x"],
                         "get: unknown type 'float' (int, double or bool)")
        self.assertFails(2, ["get", "--kind", "service.hdf", "x"], "usage")
        self.assertFails(1, ["get", "--type", "int", "service.hdf", "nowhere"],
                         "service.hdf: nowhere not found")

    def test_standard_input_and_load_paths(self):
        self.write("inc/shared.hdf", "s = from include\n")
        self.write("inc/main.hdf", "#include \"shared.hdf\"\nm = 1\n")
        text = "#include \"shared.hdf\"\nx = 9\n"
        self.assertEqual(self.assertOk("-I", "inc", "get", "-", "s", stdin=text.encode()),
                         "from include\n")
        self.assertEqual(self.assertOk("-Iinc", "get", "-", "x", stdin=text.encode()), "9\n")
        # A relative FILE is looked up along the load paths too.
        self.assertEqual(self.assertOk("-I", "inc", "get", "main.hdf", "s"),
                         "from include\n")
        # The load paths of -I are not part of the output.
        self.assertEqual(self.assertOk("-I", "inc", "dump", "main.hdf"),
                         "s = from include\nm = 1\n")
        self.assertEqual(json.loads(self.assertOk("-I", "inc", "json", "main.hdf")),
                         {"s": "from include", "m": "1"})
        self.assertEqual(self.assertOk("check", "-", stdin=b"a = 1\n"), "<stdin>: OK\n")
        self.assertFails(2, ["get", "-", "a"], "<stdin>: ParseError: [<stdin>:1]",
                         stdin=b"bad line\n")

    def test_dump_layouts(self):
        self.write("f.hdf", FIXTURE)
        tail = 'e << EOM\none\ntwo\nEOM\nl : b\n'
        rows = [
            ([], 'a = 1\nb.k = 2\nb.d [x="y", z]  = 3\n' + tail),
            (["--layout", "paths"], 'a = 1\nb.k = 2\nb.d [x="y", z]  = 3\n' + tail),
            (["--layout=blocks"], 'a = 1\nb {\nk = 2\nd [x="y", z]  = 3\n}\n' + tail),
            (["--layout", "indented"], 'a = 1\nb {\n  k = 2\n  d [x="y", z]  = 3\n}\n' + tail),
            (["--prefix", "p.q"], 'p.q.a = 1\np.q.b.k = 2\np.q.b.d [x="y", z]  = 3\n'
             'p.q.e << EOM\none\ntwo\nEOM\np.q.l : b\n'),
        ]
        for options, want in rows:
            with self.subTest(options=options):
                out = self.assertOk("dump", *options, "f.hdf")
                self.assertEqual(out, want)
                # What dump writes reads back as the same dataset.
                if "--prefix" not in options:
                    self.assertEqual(self.assertOk("dump", "-", stdin=out.encode()),
                                     rows[0][1])

    def test_check_reports_file_and_line(self):
        self.write("good.hdf", "a = 1\n")
        self.write("main.hdf", "a = 1\nb {\n#include \"bad.hdf\"\n}\n")
        self.write("bad.hdf", "ok = 1\n\nthis line is bad\n")
        self.write("nested.hdf", "a {\n  b {\n    } x\n  }\n}\n")
        self.write("noinc.hdf", "x = 1\n#include \"missing.hdf\"\n")
        self.assertEqual(self.assertOk("check", "good.hdf", "good.hdf"),
                         "good.hdf: OK\ngood.hdf: OK\n")
        rows = [
            ("main.hdf", 2, "main.hdf: ParseError: [bad.hdf:3] Unable to parse line "
                            "this line is bad (at main.hdf:3)"),
            ("nested.hdf", 2, "nested.hdf: ParseError: [nested.hdf:3] Trailing garbage "
                              "on line following }:     } x\n"),
            ("noinc.hdf", 3, "noinc.hdf: NotFoundError: Path missing.hdf not found "
                             "(at noinc.hdf:2)"),
            ("absent.hdf", 3, "absent.hdf: NotFoundError: Path absent.hdf not found"),
        ]
        for name, code, message in rows:
            with self.subTest(name=name):
                self.assertFails(code, ["check", name], message)
        # Every file is checked; the worst failure gives the exit code.
        rc, out, err = self.run_tool("check", "main.hdf", "good.hdf", "absent.hdf")
        self.assertEqual((rc, out, err.count("\n")), (3, "good.hdf: OK\n", 2))
        # The traceback only on request.
        rc, out, err = self.run_tool("--traceback", "check", "main.hdf")
        self.assertEqual(rc, 2)
        self.assertIn("Traceback (innermost last):\n", err)
        self.assertIn("    In file main.hdf:3\n", err)
        self.assertTrue(err.endswith("ParseError: [bad.hdf:3] Unable to parse line "
                                     "this line is bad\n"), err)


    def test_check_follows_the_readers_include_bound(self):
        # More files than a checker with a bound of its own would admit, far
        # fewer than the reader's: the checker must follow the reader.
        self.write("leaf.hdf", "n {\n}\n")
        self.write("many.hdf", "#include \"leaf.hdf\"\n" * 10001)
        self.assertEqual(self.assertOk("check", "many.hdf"), "many.hdf: OK\n")


class CheckWarnings(VelhdfCase):
    def test_warnings(self):
        rows = [
            # (name, files (the first is checked), warning lines)
            ("clean", {"f.hdf": "a = 1\nb {\n  c := a\n}\nl : b.c\n"}, []),
            ("block never closed", {"f.hdf": "a = 1\nb {\n  c {\n  }\n  d = 2\n"},
             ["f.hdf:2: warning: block 'b' is never closed: it runs to the end of the file"]),
            ("} ends the reading", {"f.hdf": "a = 1\n}\nb = 2\n\nc = 3"},
             ['f.hdf:2: warning: this "}" closes no block and ends the reading: '
              "the 3 line(s) after it are ignored"]),
            ("} then blank lines", {"f.hdf": "a = 1\n}\n\n  \n"}, []),
            ("no terminator", {"f.hdf": "a << END\none\nEND"},  # END needs a line feed
             ["f.hdf:1: warning: the multi-line value of 'a' has no terminator line "
              "'END': it takes the rest of the file"]),
            ("copy of nothing", {"f.hdf": "x := later\nlater = 1\nb.c = 2\ny := b\n"},
             ["f.hdf:1: warning: 'x' copies 'later', which does not exist here: "
              "it gets the empty value",
              "f.hdf:4: warning: 'y' copies 'b', which has no value here: "
              "it gets the empty value"]),
            ("link to nothing", {"f.hdf": "l : t\nm : gone\nm : t\nt = 1\nn : u\nn = 2\n"
                                          "o : nowhere.x\n"},
             ["f.hdf:3: warning: 'm' is given a value again (first at line 2): "
              "the later one wins",
              "f.hdf:6: warning: 'n' is given a value again (first at line 5): "
              "the later one wins",
              "f.hdf:7: warning: link 'o' leads to 'nowhere.x', which does not exist "
              "once the file is read"]),
            ("NUL byte", {"f.hdf": "a = 1\nb = 2\x00c = 3\n"},
             ["f.hdf:2: warning: a NUL byte ends the text here: the rest of the file "
              "(7 bytes) is not read"]),
            ("NUL at a line's start", {"f.hdf": "a = 1\n\x00"},
             ["f.hdf:2: warning: a NUL byte ends the text here: the rest of the file "
              "(1 bytes) is not read"]),
            ("given twice", {"f.hdf": "a = 1\ns {\n  x = 1\n}\ns.x << E\n2\nE\na = 3\n"},
             ["f.hdf:5: warning: 's.x' is given a value again (first at line 3): "
              "the later one wins",
              "f.hdf:8: warning: 'a' is given a value again (first at line 1): "
              "the later one wins"]),
            ("twice, but in two files", {"f.hdf": "a = 1\n#include \"i.hdf\"\n",
                                         "i.hdf": "a = 2\n"}, []),
            ("in an included file", {"f.hdf": "s {\n#include \"i.hdf\"\n}\n",
                                     "i.hdf": "x = 1\n\nx = 2\nopen {\n"},
             ["i.hdf:3: warning: 'x' is given a value again (first at line 1): "
              "the later one wins",
              "i.hdf:4: warning: block 'open' is never closed: it runs to the end "
              "of the file"]),
            ("an include to the eye only",
             {"f.hdf": "#INCLUDE \"i.hdf\"\n  #include\ti.hdf\n#include  \"i.hdf\"\n"
                       "#included\n# include x\n", "i.hdf": "x = 1\n"},
             ["f.hdf:1: warning: this line is a comment to the reader, not an include: "
              "an include line begins with \"#include\" in lower case and a space",
              "f.hdf:2: warning: this line is a comment to the reader, not an include: "
              "an include line begins with \"#include\" in lower case and a space"]),
            ("a comment at a line's end",
             {"f.hdf": "port = 8080 # http\nurl = a#b\nx = # y\nm << E\nv # w\nE\n"},
             ["f.hdf:1: warning: the value of 'port' holds \" # \": a line has no "
              "comment at its end, the value is \"8080 # http\""]),
            # The terminator's line padded past what the reader takes at once.
            ("text after a terminator",
             {"f.hdf": "m << E\nE" + " " * 200 + "debug = on\nn << E\nE" + " " * 300 + "\n"},
             ["f.hdf:2: warning: the terminator line of 'm' is longer than the reader "
              "reads at once: the rest of it, \"debug = on\", is read as a statement"]),
            # Lines of a multi-line value longer than the reader takes at once
            # count as several of its lines; a warning names the physical one.
            ("physical lines", {"f.hdf": "m << E\n" + "x" * 300 + "\n" + "y" * 300 +
                                         "\nE\nb = 1\nb = 2\nopen {\n"},
             ["f.hdf:6: warning: 'b' is given a value again (first at line 5): "
              "the later one wins",
              "f.hdf:7: warning: block 'open' is never closed: it runs to the end "
              "of the file"]),
            ("include in a block, load paths on the root",
             {"f.hdf": "hdf.loadpaths.1 = inc\ns {\n  #include \"i.hdf\"\n}\n"
                       "t {\n  hdf.loadpaths.1 = inc\n  #include \"i.hdf\"\n}\n"
                       "u {\n  hdf.loadpaths : hdf.loadpaths\n  #include \"i.hdf\"\n}\n"
                       "#include \"i.hdf\"\n",
              "inc/i.hdf": "x = 1\n", "i.hdf": "x = 2\n"},
             ["f.hdf:3: warning: this include in a block is not looked up along the "
              "root's load paths, only along the block's own hdf.loadpaths (it has none)"]),
            ("a copy of a copy", {"f.hdf": "a {\n}\nb := a\nc := b\nd = 1\ne := d\nf := e\n"},
             ["f.hdf:3: warning: 'b' copies 'a', which has no value here: "
              "it gets the empty value"]),
        ]
        for name, files, warnings in rows:
            with self.subTest(name):
                for file, text in files.items():
                    self.write(file, text)
                rc, out, err = self.run_tool("check", "f.hdf")
                self.assertEqual((rc, out, err.splitlines()), (0, "f.hdf: OK\n", warnings))
                rc, out, err = self.run_tool("check", "--strict", "f.hdf")
                self.assertEqual((rc, out, err.splitlines()),
                                 (2, "", warnings) if warnings else (0, "f.hdf: OK\n", []))
                # The same text on standard input: its includes still come
                # from their files.
                rc, out, err = self.run_tool("check", "-", stdin=files["f.hdf"].encode("latin-1"))
                self.assertEqual((rc, out, err.splitlines()),
                                 (0, "<stdin>: OK\n",
                                  [w.replace("f.hdf:", "<stdin>:", 1) for w in warnings]))

    def test_files_named_as_given(self):
        self.write("inc/f.hdf", "a = 1\na = 2\n")
        rc, out, err = self.run_tool("-I", "inc", "check", "f.hdf", "-", stdin=b"b = 1\nb = 1\n")
        self.assertEqual((rc, out), (0, "f.hdf: OK\n<stdin>: OK\n"))
        self.assertEqual([line.split(": warning")[0] for line in err.splitlines()],
                         ["f.hdf:2", "<stdin>:2"])
        # An error is reported as before, without warnings; --strict keeps
        # the worst exit status over all files.
        self.write("bad.hdf", "a = 1\na = 2\nx y\n")
        rc, out, err = self.run_tool("-I", "inc", "check", "--strict", "f.hdf", "bad.hdf")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("velhdf: bad.hdf: ParseError: [bad.hdf:3]", err)
        self.assertNotIn("bad.hdf:2: warning", err)

    def test_reader_bounds_agree(self):
        # The checker repeats the reader's bounds: 1000 blocks open at once
        # (counted across includes) and 64 files open at once. At the bound
        # both read the file; past it the reader's error is reported.
        self.write("outer.hdf", "a {\n" * 600 + '#include "inner.hdf"\n')
        for blocks, code in ((400, 0), (401, 2)):
            with self.subTest(blocks=blocks):
                self.write("inner.hdf", "b {\n" * blocks)
                rc, out, err = self.run_tool("check", "outer.hdf")
                self.assertEqual(rc, code, err[-300:])
                self.assertNotIn("lost track", err)
        for files, code in ((63, 0), (64, 2)):
            with self.subTest(files=files):
                for i in range(files):
                    self.write("c%d.hdf" % i, '#include "c%d.hdf"\n' % (i + 1))
                self.write("c%d.hdf" % files, "x = 1\n")
                rc, out, err = self.run_tool("check", "c0.hdf")
                self.assertEqual(rc, code, err[-300:])
                self.assertNotIn("lost track", err)

    def test_include_read_once(self):
        # A FIFO given as FILE is read once, by the reader and the checker
        # alike: a second opening would wait for a writer forever. (An
        # include of a FIFO is refused, see HostileFiles.)
        fifo = self.path("pipe.hdf")
        os.mkfifo(fifo)
        self.write("inc.hdf", "p = 1\n")
        def write_once():
            with open(fifo, "w") as f:
                f.write("#include \"inc.hdf\"\nx := p\n")
        writer = threading.Thread(target=write_once)
        writer.start()
        rc, out, err = self.run_tool("check", "pipe.hdf")
        writer.join()
        # No warning: the checker saw the text that the reader read.
        self.assertEqual((rc, out, err), (0, "pipe.hdf: OK\n", ""))


class SchemaCheck(VelhdfCase):
    SCHEMA = ("server [closed] {\n"
              "  host [type=string, required] = the name to listen on\n"
              "  port [type=int, min=1, max=65535] = 8080 by default\n"
              "}\n"
              "backends [each] {\n"
              "  port [type=int, required] =\n"
              "}\n")

    def test_every_violation_is_an_error_line(self):
        self.write("schema.hdf", self.SCHEMA)
        self.write("good.hdf", "server.host = h\nbackends.a.port = 1\n")
        self.write("bad.hdf", "server {\n  port = 80x80\n  x = 1\n}\n"
                              "backends.a.port = 2\nbackends.b.host = h\n")
        self.assertEqual(self.assertOk("check", "--schema", "schema.hdf", "good.hdf"),
                         "good.hdf: OK\n")
        rc, out, err = self.run_tool("check", "--schema=schema.hdf", "bad.hdf", "good.hdf")
        self.assertEqual((rc, out), (2, "good.hdf: OK\n"))
        # Each at its line: a value's, a missing node's at its section's
        # first; one missing at the top would have none.
        self.assertEqual(err.splitlines(), [
            'bad.hdf:2: error: server.port: "80x80" is not an integer',
            "bad.hdf:3: error: server.x: is not in the schema",
            "bad.hdf:2: error: server.host: is required",
            "bad.hdf:6: error: backends.b.port: is required",
        ])
        # The places of included files are theirs.
        self.write("main.hdf", "a = 1\n#include \"bad.hdf\"\n")
        self.write("top.schema", "a [type=int] =\nserver.port [type=int] =\n"
                                 "z [required] =\n")
        rc, out, err = self.run_tool("check", "--schema", "top.schema", "main.hdf")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err.splitlines(), [
            'bad.hdf:2: error: server.port: "80x80" is not an integer',
            "main.hdf: error: z: is required"])
        # From standard input, and with the reader's warnings first.
        rc, out, err = self.run_tool("check", "--schema", "schema.hdf", "-",
                                     stdin=b"server.port = 0\nserver.host = h\n"
                                           b"server.host = i\n")
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err.splitlines(), [
            "<stdin>:3: warning: 'server.host' is given a value again "
            "(first at line 2): the later one wins",
            '<stdin>:1: error: server.port: "0" is less than the minimum 1'])

    def test_a_schema_that_cannot_be_used(self):
        self.write("data.hdf", "a = 1\n")
        self.write("bad.hdf", "a [type=int, minimum=1] =\n")
        self.write("link.hdf", "a = 1\nb : a\n")
        self.write("broken.hdf", "a {\n  x y\n}\n")
        rows = [
            (["--schema", "bad.hdf"], 2,
             'bad.hdf: AssertError: Invalid schema at a: unknown attribute "minimum"'),
            (["--schema", "link.hdf"], 2,
             "link.hdf: AssertError: Invalid schema at b: a schema node cannot be a link"),
            (["--schema", "broken.hdf"], 2, "broken.hdf: ParseError: [broken.hdf:2]"),
            (["--schema", "absent.hdf"], 3, "absent.hdf: NotFoundError"),
        ]
        for options, code, message in rows:
            with self.subTest(options=options):
                self.assertFails(code, ["check", *options, "data.hdf", "data.hdf"], message)
        self.assertFails(2, ["check", "data.hdf", "--schema"], "usage: velhdf check")


class Json(VelhdfCase):
    def test_mapping(self):
        self.write("f.hdf", FIXTURE + "b = has children\nempty {\n}\n")
        got = json.loads(self.assertOk("json", "f.hdf"))
        self.assertEqual(got, {
            "a": "1",
            "b": {"@value": "has children", "k": "2",
                  "d": {"@value": "3", "@attrs": {"x": "y", "z": "1"}}},
            "e": "one\ntwo\n",
            "l": {"@link": "b"},
            "empty": {},
        })
        self.assertEqual(list(got), ["a", "b", "e", "l", "empty"])  # file order
        self.assertEqual(json.loads(self.assertOk("json", "-", stdin=b"")), {})

    def test_every_byte_gives_valid_json(self):
        controls = "".join(chr(c) for c in range(1, 32) if c != 10) + "\x7f"
        rows = [
            # (bytes of a value, the string JSON gives back for them)
            (b'quote " backslash \\ tab\t.', 'quote " backslash \\ tab\t.'),
            (controls.encode(), controls),
            ("caf\u00e9 \u20ac \U0001f600".encode(), "caf\u00e9 \u20ac \U0001f600"),
            (b"x\xffy", "x\ufffdy"),                       # not UTF-8 at all
            (b"x\xc0\xafy", "x\ufffd\ufffdy"),             # overlong "/"
            (b"x\xed\xa0\x80y", "x\ufffd\ufffd\ufffdy"),   # a surrogate
            (b"x\xf4\x90\x80\x80y", "x" + "\ufffd" * 4 + "y"),  # above U+10FFFF
            (b"x\xe2\x82y", "x\ufffd\ufffdy"),             # cut short
        ]
        for raw, want in rows:
            with self.subTest(raw=raw):
                self.write("f.hdf", b"v = " + raw + b"\nm << E\n" + raw + b"\nE\n")
                out = subprocess.run([VELHDF, "json", "f.hdf"], cwd=self.dir,
                                     capture_output=True, check=True).stdout
                got = json.loads(out.decode("utf-8"))  # strict UTF-8, strict JSON
                self.assertEqual(got, {"v": want, "m": want + "\n"})


    def test_subtree_and_links(self):
        self.write("f.hdf", FIXTURE + "c : b.k\nloop {\n  back : loop\n}\n")
        rows = [
            # (arguments after FILE, the JSON document written)
            (["b"], {"k": "2", "d": {"@value": "3", "@attrs": {"x": "y", "z": "1"}}}),
            (["b.k"], "2"),
            (["l"], {"k": "2", "d": {"@value": "3", "@attrs": {"x": "y", "z": "1"}}}),
            (["--follow-links", "l"], {"k": "2", "d": {"@value": "3",
                                                       "@attrs": {"x": "y", "z": "1"}}}),
            (["c"], "2"),
        ]
        for args, want in rows:
            with self.subTest(args=args):
                self.assertEqual(json.loads(self.assertOk("json", "f.hdf", *args)), want)
        self.assertFails(1, ["json", "f.hdf", "nope"], "f.hdf: nope not found")
        whole = json.loads(self.assertOk("json", "f.hdf"))
        self.assertEqual((whole["l"], whole["c"]), ({"@link": "b"}, {"@link": "b.k"}))
        # A link back into what is being written, or leading nowhere, stops
        # --follow-links before anything is written.
        self.assertFails(2, ["json", "--follow-links", "f.hdf"],
                         "f.hdf: cannot follow the link loop.back to loop: it leads back")
        self.assertFails(2, ["json", "--follow-links", "f.hdf", "loop"],
                         "f.hdf: cannot follow the link loop.back to loop: it leads back")
        self.write("g.hdf", "a : missing\n")
        self.assertFails(2, ["json", "--follow-links", "g.hdf"],
                         "g.hdf: cannot follow the link a to missing: it leads nowhere")
        self.write("h.hdf", FIXTURE)
        self.assertEqual(json.loads(self.assertOk("json", "--follow-links", "h.hdf"))["l"],
                         whole["b"])

    def test_links_that_multiply(self):
        # Each level links twice to the next: 2^30 nodes if written out.
        lines = ["n30 = leaf"] + ["n%d { a : n%d\n b : n%d\n }" % (k, k + 1, k + 1)
                                  for k in range(29, -1, -1)]
        self.write("f.hdf", "\n".join(lines).replace("{ ", "{\n") + "\n")
        self.assertFails(2, ["json", "--follow-links", "f.hdf"],
                         "links lead to more than 1000000 nodes")

    def test_deep_path_stays_linear(self):
        # One path of 20,000 components: indentation stops at 32 levels.
        text = ".".join(["a"] * 20000) + " = 1\n"
        self.write("f.hdf", text)
        r = subprocess.run([VELHDF, "json", "f.hdf"], cwd=self.dir, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(len(r.stdout), 100 * len(text))
        # Too deep for Python's json module: the text expected, built alike.
        pad = lambda level: "  " * min(level, 32)
        want = "{" + "".join("\n%s\"a\": {" % pad(k) for k in range(1, 20000))
        want += "\n%s\"a\": \"1\"" % pad(20000)
        want += "".join("\n%s}" % pad(k) for k in range(19999, -1, -1)) + "\n"
        self.assertEqual(r.stdout.decode(), want)

    def test_list(self):
        self.write("f.hdf", FIXTURE + "b.empty {\n}\n")
        rows = [
            ([], "a\nb\ne\nl\n"),
            (["b"], "k\nd\nempty\n"),
            (["l"], "k\nd\nempty\n"),     # through the link
            (["a"], ""),                  # a value, no children
        ]
        for args, want in rows:
            with self.subTest(args=args):
                self.assertEqual(self.assertOk("list", "f.hdf", *args), want)
        self.assertEqual(self.assertOk("list", "-", stdin=b"x.y = 1\n"), "x\n")
        self.assertFails(1, ["list", "f.hdf", "b.nope"], "f.hdf: b.nope not found")


class FromJson(VelhdfCase):
    def from_json(self, doc):
        """(exit code, text, stderr) of from-json on doc (text or bytes)."""
        raw = doc if isinstance(doc, bytes) else doc.encode()
        rc, out, err = self.run_tool("from-json", stdin=raw)
        return rc, out, err

    def test_round_trip(self):
        doc = """{
          "server": {"host": "example.org", "port": 8080, "tls": true,
                     "ratio": -1.5e-3, "none": null,
                     "names": ["a", "b c", {"deep": [[1], []]}]},
          "motd": "caf\\u00e9 \\ud83d\\ude00 \\"quoted\\" back\\\\slash \u20ac",
          "_0": {"x1": "= : << { } # [a]"},
          "empty": {}, "gone": []
        }"""
        rc, text, err = self.from_json(doc)
        self.assertEqual(rc, 0, err)
        self.write("f.hdf", text)
        rc, out, err = self.run_tool("check", "--strict", "f.hdf")
        # Nothing the reader forgives, but a value holding " # ", which
        # reads as an end-of-line comment to the eye.
        line = [i for i, t in enumerate(text.splitlines(), 1)
                if t.strip() == "x1 = = : << { } # [a]"]
        self.assertEqual(len(line), 1, text)
        line = line[0]
        self.assertEqual((rc, err), (2, f"f.hdf:{line}: warning: the value of 'x1' "
                                        "holds \" # \": a line has no comment at its "
                                        "end, the value is \"= : << { } # [a]\"\n"))
        # json of the result: the same data, arrays as objects named by
        # index, scalars as the strings JSON wrote, null as the empty value;
        # empty objects and arrays have no text form.
        out = subprocess.run([VELHDF, "json", "f.hdf"], cwd=self.dir,
                             capture_output=True, check=True).stdout
        self.assertEqual(json.loads(out.decode("utf-8")), {
            "server": {"host": "example.org", "port": "8080", "tls": "true",
                       "ratio": "-1.5e-3", "none": "",
                       "names": {"0": "a", "1": "b c", "2": {"deep": {"0": {"0": "1"}}}}},
            "motd": "caf\u00e9 \U0001f600 \"quoted\" back\\slash \u20ac",
            "_0": {"x1": "= : << { } # [a]"},
        })

    def test_json_of_a_dataset_reads_back(self):
        self.write("f.hdf", FIXTURE + "b = has children\nm << E\n two\nE\n")
        before = self.assertOk("json", "f.hdf")
        rc, text, err = self.from_json(before)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.assertOk("json", "-", stdin=text.encode()), before)

    def test_a_key_given_again(self):
        # The later member wins whole.
        rc, text, err = self.from_json('{"a": 1, "a": {"b": 2}, "l": {"@link": "a"}, '
                                       '"l": {"c": 3}, "o": {"x": 1}, "o": {"y": 2}}')
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(self.assertOk("json", "-", stdin=text.encode())),
                         {"a": {"b": "2"}, "l": {"c": "3"}, "o": {"y": "2"}})

    def test_values_as_set_writes_them(self):
        # What a one-line value cannot hold becomes a multi-line value, which
        # reads back ending with a line feed.
        rc, text, err = self.from_json('{"a": " x", "b": "one\\ntwo", "c": "ok\\n"}')
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(self.assertOk("json", "-", stdin=text.encode())),
                         {"a": " x\n", "b": "one\ntwo\n", "c": "ok\n"})

    def test_white_space_and_escapes(self):
        rows = [
            # (JSON text, the text from-json writes)
            (' {"a" : "b"} ', "a = b\n"),
            ('\t{\r\n"a"\t:\n[ 1 , {"c" :true} ,null ] , "e" : { } , "f":[ ]\n}\n',
             "a {\n  0 = 1\n  1 {\n    c = true\n  }\n  2 = \n}\n"),
            ('{"a": {"@value" : "1" , "@attrs" : { "k" : "v" , "j":"w x" } }, '
             '"b":{"@attrs":{ }, "@value":"2"}}', 'a [k="v", j="w x"]  = 1\nb = 2\n'),
            ('{"a":"x\\/y\\bz\\f\\r\\t"}', "a << EOM\nx/y\bz\f\r\t\nEOM\n"),
            ('{"a":"\\"\\\\"}', 'a = "\\\n'),
            # \u in upper and lower hex, each UTF-8 length, surrogate pairs.
            ('{"u":"\\u00E9\\u00e9\\u0041\\u20AC\\u20ac\\uD83D\\uDE00\\ud83d\\ude00"}',
             "u = \u00e9\u00e9A\u20ac\u20ac\U0001f600\U0001f600\n"),
            ('{"a":"\\u007f\\u0080\\u07FF\\u0800\\uFFFF\\uD800\\uDC00\\uDBFF\\uDFFF"}',
             "a = \x7f\u0080\u07ff\u0800\uffff\U00010000\U0010ffff\n"),
            ('{"r":"A\u00e9\u20ac\U0001f600"}', "r = A\u00e9\u20ac\U0001f600\n"),  # as they come
        ]
        for doc, want in rows:
            with self.subTest(doc=doc):
                rc, out, err = self.from_json(doc)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.encode("latin-1").decode("utf-8"), want)

    def test_four_byte_characters_exact_bytes(self):
        rows = [
            # (the escape of one character, the bytes of its value)
            ("\\ud83d\\ude00", b"\xf0\x9f\x98\x80"),
            ("\\ud840\\udc00", b"\xf0\xa0\x80\x80"),  # the first of 18 bits
            ("\\udbff\\udfff", b"\xf4\x8f\xbf\xbf"),
        ]
        for escape, want in rows:
            with self.subTest(escape=escape):
                rc, out, err = self.from_json('{"a":"%s"}' % escape)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.encode("latin-1"), b"a = " + want + b"\n")

    def test_refused(self):
        rows = [
            # (JSON text, the error after "from-json: <stdin>: ")
            ('{"a-b": 1}', "at /a-b: 'a-b' is not a name of the text format"),
            ('{"a": {"": 1}}', "at /a/: '' is not a name of the text format"),
            ('{"a": [0, {"x.y": 2}]}', "at /a/1/x.y: 'x.y' is not a name"),
            ('{"a/b~": 1}', "at /a~1b~0: "),
            ('{"@value": "x"}', "at /@value: the root has no value, link or attributes"),
            ('{"a": {"@other": 1}}', "at /a/@other: '@other' is not a name"),
            ('{"a": {"@value": "x", "@link": "b"}}', "at /a/@link: a link has no value"),
            ('{"a": {"@link": "b", "@value": "x"}}', "at /a/@value: a link has no value"),
            ('{"a": {"@link": " b"}}', "at /a/@link: a link's target is one line"),
            ('{"a": {"@attrs": {"x_y": "1"}}}', "at /a/@attrs/x_y: 'x_y' is not an attribute key"),
            ('{"a": {"@attrs": [1]}}', "at /a/@attrs: @attrs is an object of strings"),
            ('{"a": "x\\u0000y"}', "at /a: a value cannot hold U+0000"),
            ('"text"', "line 1, column 1: expected an object or an array"),
            ('{"a": 1,}', "line 1, column 9: expected a string"),
            ('{"a": 1}\n{}', "line 2, column 1: expected the end of the text"),
            ('{"a": 01}', "line 1, column 8: expected ',' or '}'"),
            ('{"a": "\x01"}', "expected no control byte in a string"),
            ('{"a": "\\ud800x"}', "expected a low surrogate after a high one"),
            ('{"a": tru}', "expected a value"),
            ('[' * 1001 + ']' * 1001, "line 1, column 1001: nested deeper than 1000 levels"),
        ]
        for doc, message in rows:
            with self.subTest(doc=doc[:40]):
                rc, out, err = self.from_json(doc)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertTrue(err.startswith("velhdf: from-json: <stdin>: "), err)
                self.assertIn(message, err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_hostile_input_is_cheap(self):
        # Deep nesting ends at the depth bound, without recursion; a wide
        # document is read in one pass.
        rc, out, err = self.from_json(b"[" * 1000000)
        self.assertEqual(rc, 2, err)
        self.assertIn("nested deeper than 1000 levels", err)
        wide = "[" + ",".join(["1"] * 200000) + "]"
        rc, out, err = self.from_json(wide)
        self.assertEqual((rc, out.count("\n")), (0, 200000), err)
        # Many objects side by side: each found by the level's index, not
        # by a search of its siblings.
        wide = "{" + ",".join('"k%d": {"v": 1}' % i for i in range(100000)) + "}"
        rc, out, err = self.from_json(wide)
        self.assertEqual((rc, out.count("\n")), (0, 300000), err)
        self.write("in.json", '{"a": 1}')
        self.assertEqual(self.assertOk("from-json", "in.json"), "a = 1\n")
        self.assertFails(3, ["from-json", "absent.json"], "absent.json: No such file")


def format_examples():
    """The examples of docs/format.md: for each run of ```hdf blocks, its
    files by name (main.hdf for a block without one) and its line."""
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                       "docs", "format.md")
    with open(doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples, files, fence = [], None, None
    for number, line in enumerate(lines, 1):
        if fence is not None:
            if line == "```":
                if fence[0] is not None:
                    files[fence[0]] = "\n".join(fence[1]) + "\n"
                fence = None
            else:
                fence[1].append(line)
            continue
        if not line.startswith("```"):
            continue
        info = line[3:].split()
        if info and info[0] == "hdf":
            if files is None:
                files = {}
                examples.append((number, files))
            fence = ("main.hdf" if len(info) == 1 else info[1], [])
        else:
            files = None
            fence = (None, [])
    return examples


def without_empty(doc):
    """doc less what the text writer does not write, however deep: the
    attributes of a node without a value, then the objects that hold
    nothing."""
    kept = {}
    for key, value in doc.items():
        if isinstance(value, dict):
            if "@value" not in value and "@link" not in value:
                value = {k: v for k, v in value.items() if k != "@attrs"}
            value = without_empty(value)
            if not value:
                continue
        kept[key] = value
    return kept


def has_link_with_children(doc):
    """Whether doc holds a link that keeps children, which the text writer
    writes below the link's name and reading then stores below its
    target."""
    for value in doc.values():
        if isinstance(value, dict):
            if "@link" in value and any(not k.startswith("@") for k in value):
                return True
            if has_link_with_children(value):
                return True
    return False


class FromJsonTakesWhatJsonWrites(VelhdfCase):
    def test_every_format_example_reads_back(self):
        # json, then from-json, then json again gives the same dataset, for
        # every example of the format document that json can write, up to
        # what the text writer leaves out; among them a block with
        # attributes and no value ("tls [required] {"), which from-json takes.
        examples = format_examples()
        self.assertGreater(len(examples), 30)
        written = 0
        for line, files in examples:
            with self.subTest(example="docs/format.md:%d" % line):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                for name, text in files.items():
                    self.write(name, text.encode("utf-8"))
                rc, before, err = self.run_tool("json", "main.hdf")
                if rc != 0:
                    continue
                written += 1
                rc, text, err = self.run_tool("from-json", stdin=before.encode("latin-1"))
                if has_link_with_children(json.loads(before)):
                    self.assertEqual(rc, 2, err)  # refused, with its pointer
                    continue
                self.assertEqual(rc, 0, err)
                after = self.assertOk("json", "-", stdin=text.encode("latin-1"))
                # Empty nodes have no text form, nor attributes without a
                # value: those, and only those, go.
                self.assertEqual(json.loads(after), without_empty(json.loads(before)))
                if json.loads(before) == without_empty(json.loads(before)):
                    self.assertEqual(after, before)
        self.assertGreater(written, 25)
        self.write("tls.hdf", "tls [required] {\n}\n")
        rc, text, err = self.run_tool("from-json", stdin=self.assertOk("json", "tls.hdf").encode())
        self.assertEqual((rc, text), (0, ""), err)

    def test_a_member_given_again_replaces_the_earlier_whole(self):
        rows = [
            # (JSON text, json of what from-json made of it)
            ('{"a": {"b": 1}, "a": "2"}', {"a": "2"}),
            ('{"a": "2", "a": {"b": 1}}', {"a": {"b": "1"}}),
            ('{"a": {"b": 1}, "a": {"c": 2}}', {"a": {"c": "2"}}),
            ('{"a": [1, 2, 3], "a": [4]}', {"a": {"0": "4"}}),
            ('{"a": {"@value": "v", "@attrs": {"k": "1"}, "b": 1}, "a": "w"}', {"a": "w"}),
            ('{"a": {"@link": "x"}, "a": "w", "x": 1}', {"a": "w", "x": "1"}),
            ('{"a": "w", "a": {"@link": "x"}, "x": 1}', {"a": {"@link": "x"}, "x": "1"}),
            # the first one's place among its siblings, the last one's content
            ('{"a": 1, "b": 2, "a": 3}', {"a": "3", "b": "2"}),
            ('{"a": {"@value": "1", "@value": "2"}}', {"a": "2"}),
            ('{"a": {"@value": "1", "@attrs": {"k": "1", "q": "2"}, "@attrs": {"z": "3"}}}',
             {"a": {"@value": "1", "@attrs": {"z": "3"}}}),
            ('{"a": {"@value": "1", "@attrs": {"k": "1", "q": "2", "k": "3"}}}',
             {"a": {"@value": "1", "@attrs": {"k": "3", "q": "2"}}}),
        ]
        for doc, want in rows:
            with self.subTest(doc=doc):
                rc, text, err = self.run_tool("from-json", stdin=doc.encode())
                self.assertEqual(rc, 0, err)
                got = self.assertOk("json", "-", stdin=text.encode())
                self.assertEqual(list(json.loads(got).items()), list(want.items()), text)
        # Keys in order, not only as a set.
        rc, text, err = self.run_tool("from-json", stdin=b'{"a": 1, "b": 2, "a": 3}')
        self.assertEqual((rc, text), (0, "a = 3\nb = 2\n"), err)

    def test_a_byte_order_mark_is_taken(self):
        bom = b"\xef\xbb\xbf"
        rc, text, err = self.run_tool("from-json", stdin=bom + b'{"a": "caf\xc3\xa9"}')
        self.assertEqual((rc, text, err), (0, "a = caf\xc3\xa9\n", ""))
        self.write("in.json", bom + b"[1]")
        self.assertEqual(self.assertOk("from-json", "in.json"), "0 = 1\n")
        # Only at the start, once; columns count from after it.
        self.assertFails(2, ["from-json"], "line 1, column 9: expected a string",
                         stdin=bom + b'{"a": 1,}')
        self.assertFails(2, ["from-json"], "line 1, column 1: expected an object or an array",
                         stdin=bom + bom + b"{}")
        self.assertFails(2, ["from-json"], "line 1, column 2: expected a string",
                         stdin=b"{" + bom + b'"a": 1}')


class Editing(VelhdfCase):
    def check_edit(self, before, args, after, extra=None):
        self.write("f.hdf", before)
        for inc, text in (extra or {}).items():
            self.write(inc, text)
        self.assertOk(*args[:1], "f.hdf", *args[1:])
        self.assertEqual(self.read("f.hdf"), after)
        rc, out, _ = self.run_tool("check", "f.hdf")  # warnings are fine here
        self.assertEqual((rc, out), (0, "f.hdf: OK\n"))

    def test_set(self):
        rows = [
            # (text before, arguments after FILE, text after)
            ("# keep me\n\na = 1\nb = 2\n", ["a=10"], "# keep me\n\na = 10\nb = 2\n"),
            ("a=1\n", ["a=2"], "a=2\n"),                    # spacing kept
            ("a =\t1\r\n", ["a=2"], "a =\t2\r\n"),          # CRLF kept
            ("a [x=\"]\"] = 1\n", ["a=2"], "a [x=\"]\"] = 2\n"),  # attributes kept
            ("a = 1", ["a=2"], "a = 2"),                     # no final line feed
            ("a = 1", ["b=2"], "a = 1\nb = 2\n"),
            ("a : b\nc := a\n", ["a=x", "c=y"], "a = x\nc = y\n"),
            ("a = 1\na = 2\n", ["a=3"], "a = 1\na = 3\n"),   # the line that wins
            ("a = 1\n", ["a="], "a =\n"),
            ("a = 1\n", ["a=two\nlines"], "a << EOM\ntwo\nlines\nEOM\n"),
            ("a = 1\n", ["a= x"], "a << EOM\n x\nEOM\n"),    # leading blank
            ("a = 1\n", ["a=EOM\nEOM1 x\nEOM2"], "a << EOM3\nEOM\nEOM1 x\nEOM2\nEOM3\n"),
            # The reader takes multi-line values in pieces of at most 127
            # bytes at first, and a piece that begins with the terminator
            # ends the value, even in the middle of a line.
            ("a = 1\n", ["a=" + "x" * 127 + "EOM y\n"],
             "a << EOM1\n" + "x" * 127 + "EOM y\nEOM1\n"),
            ("m << END\nold\nEND\nn = 1\n", ["m=new"], "m = new\nn = 1\n"),
            ("m << END\nold\nEND\n", ["m=new\n"], "m << EOM\nnew\nEOM\n"),
            # New paths: the innermost block that encloses them, indented alike.
            ("s {\n    x = 1\n}\nt = 2\n", ["s.y=2"], "s {\n    x = 1\n    y = 2\n}\nt = 2\n"),
            ("s {\n  t {\n  }\n}\n", ["s.t.u.v=1"], "s {\n  t {\n    u.v = 1\n  }\n}\n"),
            ("s {\n}\n", ["s.a=1", "top=2"], "s {\n  a = 1\n}\ntop = 2\n"),
            ("s {\n  x = 1\n", ["s.y=2"], "s {\n  x = 1\n  y = 2\n"),  # left open
            ("a = 1\n}\nnot read\n", ["b=2"], "a = 1\nb = 2\n}\nnot read\n"),
            # Through links, as a read stores.
            ("t {\n  x = 1\n}\nl : t\n", ["l.x=2", "l.y=3"],
             "t {\n  x = 2\n  y = 3\n}\nl : t\n"),
            # New paths whose values need "<<", at the top and in a block.
            ("a = 1\n", ["n=two\nlines"], "a = 1\nn << EOM\ntwo\nlines\nEOM\n"),
            ("s {\n  x = 1\n}\n", ["s.n= lead", "t=trail\t"],
             "s {\n  x = 1\n  n << EOM\n lead\nEOM\n}\nt << EOM\ntrail\t\nEOM\n"),
            ("a = 1", ["n=EOM x\n"], "a = 1\nn << EOM1\nEOM x\nEOM1\n"),
            ("", ["a.b=1"], "a.b = 1\n"),
        ]
        # Attribute lists of every shape the reader takes are skipped, kept
        # byte for byte, and do not hide the statements after them.
        for attrs in ['[x=1]', '[x = 1]', '[x=1 , y=2]', '[x , y = 2 ]', '[x=1,y]',
                      '[x="q\\"]\\\\" , z]', '[x="a b", y=two]', '[x = "q]" ,y= "a b"]', '[x=a b="]"]', '[x="]", y="\\\\"]']:
            rows += [("a %s = 1\nb = 0\n" % attrs, ["a=2", "b=3"],
                      "a %s = 2\nb = 3\n" % attrs),
                     ("a%s=1\n" % attrs, ["a=2"], "a%s=2\n" % attrs),
                     ("s %s {\n  a %s : t\n}\n" % (attrs, attrs), ["s.a=2", "s.b=3"],
                      "s %s {\n  a %s = 2\n  b = 3\n}\n" % (attrs, attrs))]
        rows.append(("a = 1\n", ["a=2", "a=3"], "a = 3\n"))  # read back below
        for before, args, after in rows:
            with self.subTest(before=before, args=args):
                self.check_edit(before, ["set", *args], after)
        self.assertEqual(self.assertOk("get", "f.hdf", "a"), "3\n")

    def test_set_values_read_back(self):
        self.write("f.hdf", "")
        for value, want in [("plain", "plain"), ("a\nb", "a\nb\n"), ("a\nb\n", "a\nb\n"),
                            (" lead", " lead\n"), ("trail\t", "trail\t\n"),
                            ("in ner", "in ner"), ("x\ry", "x\ry"), ("", "")]:
            with self.subTest(value=value):
                self.assertOk("set", "f.hdf", "v=" + value)
                self.assertEqual(json.loads(self.assertOk("json", "f.hdf"))["v"], want)

    def test_del(self):
        rows = [
            ("a = 1\n# b\nb = 2\n", ["b"], "a = 1\n# b\n"),
            ("s {\n  x = 1\n  # in s\n  t {\n    y = 2\n  }\n}\nz = 3\n", ["s"], "z = 3\n"),
            ("s {\n  x = 1\n  t {\n    y = 2\n  }\n}\ns.t.w = 4\n", ["s.t"],
             "s {\n  x = 1\n}\n"),
            ("m << E\n1\nE\nn = 2\n", ["m"], "n = 2\n"),
            ("m << E\n" + "x" * 127 + "E y\nn = 2\n", ["n"], "m << E\n" + "x" * 127 + "E y\n"),
            ("a.b = 1\na.c = 2\nd = 3\n", ["a.b", "d"], "a.c = 2\n"),
            ("t.x = 1\nl : t\n", ["l.x"], "l : t\n"),       # through the link
            ("t.x = 1\nl : t\n", ["l"], "t.x = 1\n"),       # the link itself
            ('a [x=1 , y="\\"\\\\"] = 1\nb [z ,w = 2] {\n}\nc = 2\n', ["c"],
             'a [x=1 , y="\\"\\\\"] = 1\nb [z ,w = 2] {\n}\n'),
            ('a [x=1 , y=2] = 1\nb = 2\n', ["a"], "b = 2\n"),
        ]
        for before, args, after in rows:
            with self.subTest(before=before, args=args):
                self.check_edit(before, ["del", *args], after)
        self.write("f.hdf", "a = 1\n")
        self.assertFails(1, ["del", "f.hdf", "a", "nope"], "f.hdf: nope not found")
        self.assertEqual(self.read("f.hdf"), "a = 1\n")

    def test_links_are_followed_as_the_library_does_and_once_each(self):
        def chain(n):  # l0 : l1, ..., l(n-1) : ln, ln : t
            return "t.y = 1\n" + "".join("l%d : l%d\n" % (i, i + 1) for i in range(n)) + \
                "l%d : t\n" % n
        # Links inside links: up to 100 are followed, as by the library.
        self.check_edit(chain(99), ["set", "l0.x=1"], chain(99) + "t.x = 1\n")
        self.write("f.hdf", chain(100))
        self.assertFails(2, ["set", "f.hdf", "l0.x=1"], "cannot follow the links on l0.x")
        self.assertFails(1, ["del", "f.hdf", "l0.y"], "l0.y not found")
        self.write("f.hdf", "a : b\nb : a\n")
        self.assertFails(2, ["set", "f.hdf", "a.x=1"], "cannot follow the links on a.x")
        # Each link of R.Lk : R.L(k+1).L(k+1) is met twice per level: 2^40
        # resolutions unless each link is resolved once.
        self.write("f.hdf", "R.L40 : R\n" + "".join(
            "R.L%d : R.L%d.L%d\n" % (k, k + 1, k + 1) for k in range(39, -1, -1)))
        self.assertFails(1, ["del", "f.hdf", "R.L0.w"], "f.hdf: R.L0.w not found",
                         timeout=60)
        self.assertFails(2, ["set", "f.hdf", "R.L0.w=1"], "Too many links followed",
                         timeout=60)

    def test_every_command_stops_at_the_librarys_link_depth(self):
        # l0 : l1, ..., l(n-1) : t: up to 100 links inside one another are
        # followed, also when the inner ones were resolved before.
        for links, followed in [(100, True), (101, False)]:
            text = "t.y = 1\n" + "".join("l%d : l%d\n" % (i, i + 1) for i in range(links - 1)) + \
                "l%d : t\n" % (links - 1)
            with self.subTest(links=links):
                self.write("f.hdf", text)
                self.assertEqual(self.run_tool("get", "f.hdf", "l1.y")[:2], (0, "1\n"))
                rc, out, err = self.run_tool("get", "f.hdf", "l0.y")
                self.assertEqual((rc, out), (0, "1\n") if followed else (1, ""), err)
                rc, out, err = self.run_tool("json", "--follow-links", "f.hdf")
                if followed:
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(json.loads(out)["l0"], {"y": "1"})
                else:
                    self.assertEqual((rc, out, err), (2, "", "velhdf: f.hdf: cannot follow the "
                                     "link l0 to l1: it leads nowhere (a missing node, a "
                                     "cycle of links, or too many links)\n"))
                rc, out, err = self.run_tool("set", "f.hdf", "l1.w=1", "l0.x=2")
                if followed:
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(self.read("f.hdf"), text + "t.w = 1\nt.x = 2\n")
                else:
                    self.assertEqual((rc, err), (2, "velhdf: f.hdf: cannot follow the links "
                                                    "on l0.x\n"))
                    self.assertEqual(self.read("f.hdf"), text)

    def test_included_files(self):
        self.write("inc.hdf", "shared = 1\nover = 1\n")
        # A path only the include defines is set after the include.
        self.check_edit("#include \"inc.hdf\"\nx = 1\n", ["set", "shared=2"],
                        "#include \"inc.hdf\"\nx = 1\nshared = 2\n")
        # A line before the include would lose to it: a new line after it wins.
        self.check_edit("over = 0\ns {\n}\n#include \"inc.hdf\"\n", ["set", "over=2", "s.t=1"],
                        "over = 0\ns {\n  t = 1\n}\n#include \"inc.hdf\"\nover = 2\n")
        self.assertEqual(self.read("inc.hdf"), "shared = 1\nover = 1\n")
        self.assertEqual(self.assertOk("get", "f.hdf", "over"), "2\n")
        # What an include defines cannot be deleted by editing FILE.
        before = "#include \"inc.hdf\"\nshared = 5\n"
        self.write("f.hdf", before)
        self.assertFails(2, ["del", "f.hdf", "over"], "does not define it itself")
        self.assertFails(2, ["del", "f.hdf", "shared"], "cannot delete shared: shared "
                         "would remain (an included file or a link defines it too)")
        self.assertEqual(self.read("f.hdf"), before)

    def test_edit_that_reaches_further_is_refused(self):
        before = "a = 1\nb := a\n"
        self.write("f.hdf", before)
        mtime = os.stat(self.path("f.hdf")).st_mtime_ns
        self.assertFails(2, ["set", "f.hdf", "a=2"], "would change b too")
        self.assertFails(2, ["del", "f.hdf", "a"], "would change b too")
        # A multi-line value without its terminator line runs to the end of
        # the text: nothing can be added after it.
        self.write("open.hdf", "a << EOM\nx\nEOM")
        self.assertFails(2, ["set", "open.hdf", "b=1"], "open.hdf: no place to add b: "
                         "the text ends inside a multi-line value")
        self.assertOk("set", "open.hdf", "a=y")
        self.assertEqual(self.read("open.hdf"), "a = y\n")
        self.assertEqual(self.read("f.hdf"), before)
        self.assertEqual(os.stat(self.path("f.hdf")).st_mtime_ns, mtime)
        # The first store that fails ends the edit, with its own error.
        self.write("empty_link.hdf", "l :\n")
        for args in (["l.x=1", "a=2"], ["a=2", "l.x=1", "b=3"]):
            with self.subTest(args=args):
                self.assertFails(2, ["set", "empty_link.hdf", *args],
                                 "empty_link.hdf: AssertError: Unable to set Empty component .x")
        self.assertEqual(self.read("empty_link.hdf"), "l :\n")
        self.write("bad.hdf", "a = 1\nnot a statement\n")
        self.assertFails(2, ["set", "bad.hdf", "a=2"],
                         "bad.hdf: ParseError: [bad.hdf:2] Unable to parse line")
        self.assertEqual(self.read("bad.hdf"), "a = 1\nnot a statement\n")

    def test_text_holding_a_nul_is_refused(self):
        # The reader ends at a NUL byte: an edit would lose what follows it.
        for before, args, line in [("a = 1\nb = x\0y\nc = 2\n", ["set", "a=2"], 2),
                                   ("a = 1\nb = x\0y\nc = 2\n", ["del", "a"], 2),
                                   ("\0", ["set", "a=2"], 1)]:
            with self.subTest(before=before, args=args):
                self.write("f.hdf", before)
                self.assertFails(2, [args[0], "f.hdf", *args[1:]],
                                 "velhdf: f.hdf: cannot edit: line %d: holds a NUL byte\n" % line)
                self.assertEqual(self.read("f.hdf"), before)

    def test_file_handling(self):
        # Created when missing; the lock file stays beside it.
        self.assertOk("set", "new.hdf", "a=1")
        self.assertEqual(self.read("new.hdf"), "a = 1\n")
        self.assertTrue(os.path.exists(self.path("new.hdf.lock")))
        # Permissions are kept; a symbolic link is followed, not replaced.
        self.write("real.hdf", "a = 1\n")
        os.chmod(self.path("real.hdf"), 0o640)
        os.symlink("real.hdf", self.path("link.hdf"))
        self.assertOk("set", "link.hdf", "a=2")
        self.assertTrue(os.path.islink(self.path("link.hdf")))
        self.assertEqual(self.read("real.hdf"), "a = 2\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("real.hdf")).st_mode), 0o640)
        # No temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["link.hdf", "new.hdf", "new.hdf.lock", "real.hdf", "real.hdf.lock"])
        # An absolute FILE, missing and then existing.
        for value in ("1", "2"):
            self.assertOk("set", self.path("abs.hdf"), "a=" + value, "b=" + value)
            self.assertEqual(self.read("abs.hdf"), "a = %s\nb = %s\n" % (value, value))
        os.unlink(self.path("abs.hdf"))
        os.unlink(self.path("abs.hdf.lock"))
        self.assertFails(3, ["set", "no/such/dir/f.hdf", "a=1"],
                         "no/such/dir/f.hdf: No such file or directory")
        os.mkdir(self.path("dir.hdf"))
        self.assertFails(3, ["set", "dir.hdf", "a=1"], "dir.hdf: ")


class EditingLineEndings(VelhdfCase):
    def test_new_lines_end_as_the_files_first_line(self):
        rows = [
            # (file, set arguments, file after): CR LF files get CR LF lines,
            # whether added, replaced or made multi-line; a multi-line
            # value's own line feeds are its bytes.
            ("a = 1\r\nb {\r\n  c = 2\r\n}\r\n", ["d=3", "b.e=4"],
             "a = 1\r\nb {\r\n  c = 2\r\n  e = 4\r\n}\r\nd = 3\r\n"),
            ("a = 1\r\nm << EOM\r\nx\r\nEOM\r\n", ["a= sp", "m=one", "n=two\nlines"],
             "a << EOM\r\n sp\nEOM\r\nm = one\r\nn << EOM\r\ntwo\nlines\nEOM\r\n"),
            # no line feed at the end: the line break added before a new line
            ("a = 1\r\nb = 2", ["c=3"], "a = 1\r\nb = 2\r\nc = 3\r\n"),
            ("a = 1\r\nb = 2\r", ["c=3"], "a = 1\r\nb = 2\r\nc = 3\r\n"),
            ("a = 1\r\nb = 2", ["b= x"], "a = 1\r\nb << EOM\r\n x\nEOM\r\n"),
            # the first line's ending decides
            ("a = 1\nb = 2\r\n", ["c=3"], "a = 1\nb = 2\r\nc = 3\n"),
            ("a = 1\r\nb = 2\n", ["c=3"], "a = 1\r\nb = 2\nc = 3\r\n"),
        ]
        for before, args, after in rows:
            with self.subTest(before=before, args=args):
                self.write("f.hdf", before)
                self.assertOk("set", "f.hdf", *args)
                self.assertEqual(self.read("f.hdf"), after)
                self.assertOk("check", "f.hdf")


class HostileFiles(VelhdfCase):
    def test_lock_file_is_never_followed(self):
        victim = self.write("victim", "precious\n")
        mtime = os.stat(victim).st_mtime_ns
        rows = [
            # (what FILE.lock is, how to make it, message)
            ("a link to a file", lambda p: os.symlink(victim, p), "is a symbolic link"),
            ("a dangling link", lambda p: os.symlink(self.path("made"), p),
             "is a symbolic link"),
            ("a FIFO", os.mkfifo, "f.hdf.lock"),
        ]
        for what, make, message in rows:
            with self.subTest(what):
                self.write("f.hdf", "x = 1\n")
                lock = self.path("f.hdf.lock")
                if os.path.lexists(lock):
                    os.unlink(lock)
                make(lock)
                self.assertFails(3, ["set", "f.hdf", "x=2"], message)
                self.assertFails(3, ["del", "f.hdf", "x"], message)
                self.assertEqual(self.read("f.hdf"), "x = 1\n")
        self.assertEqual(self.read("victim"), "precious\n")
        self.assertEqual(os.stat(victim).st_mtime_ns, mtime)
        self.assertFalse(os.path.lexists(self.path("made")))

    def test_edit_never_waits_on_an_include(self):
        # Nobody writes into the FIFO: opening it to read would wait for
        # ever, with FILE's lock held, and every later edit would wait too.
        fifo = self.path("inc.fifo")
        os.mkfifo(fifo)
        self.write("main.hdf", '#include "inc.fifo"\na = 1\n')
        for args in (["set", "main.hdf", "a=2"], ["del", "main.hdf", "a"],
                     ["set", "main.hdf", "b=1"]):
            with self.subTest(args=args):
                self.assertFails(3, args, "main.hdf: IOError: File inc.fifo is not "
                                 "a regular file", timeout=20)
        self.assertEqual(self.read("main.hdf"), '#include "inc.fifo"\na = 1\n')
        # The reading commands refuse it too, without waiting (see
        # test_include_of_a_fifo_or_device_is_refused); FILE itself may be
        # a FIFO, read as cat reads it (see test_include_read_once).
        self.assertFails(3, ["check", "main.hdf"], "main.hdf: IOError: File "
                         "inc.fifo is not a regular file", timeout=20)


    def test_includes_that_fan_out_are_bounded(self):
        # 18 files of 841 bytes in all, each including the next in two
        # blocks: the last one read 2^17 times (6.5 million nodes, 1.5 GB
        # for get and 3 GB for check, well within the bound on files
        # included). Every reading command stops at the bound on text read
        # again, the checker with the reader.
        for i in range(17):
            self.write("f%d.hdf" % i, 'v%d = x\nl {\n#include "f%d.hdf"\n}\n'
                       'r {\n#include "f%d.hdf"\n}\n' % (i, i + 1, i + 1))
        self.write("f17.hdf", "".join("k%d = v\n" % k for k in range(12)))
        message = "bytes of included files read again (16 times the "
        for args in (["get", "f0.hdf", "v0"], ["check", "f0.hdf"], ["dump", "f0.hdf"],
                     ["json", "f0.hdf"], ["list", "f0.hdf"]):
            with self.subTest(args=args):
                err = self.assertFails(2, args, message, timeout=60)
                self.assertIn("f0.hdf: ParseError: [f", err)
        self.assertFails(2, ["get", "-", "v0"], message, timeout=60,
                         stdin=self.read("f0.hdf").encode())
        # A level less is read whole.
        self.write("f13.hdf", "k = v\n")
        self.assertEqual(self.assertOk("get", "f0.hdf", "l.r.l.r.l.r.l.r.l.r.l.r.l.k"),
                         "v\n")
        self.assertEqual(self.assertOk("check", "f0.hdf"), "f0.hdf: OK\n")

    def test_files_of_2_gib_are_refused(self):
        # Lengths are ints: a file of 2^31 - 1 bytes or more is refused
        # before anything is read (the files are sparse).
        self.write("inc.hdf", '#include "big.hdf"\n')
        for size in (2**31 - 1, 2**31):
            with open(self.path("big.hdf"), "wb") as f:
                f.truncate(size)
            for args, where in [(["set", "big.hdf", "a=1"], "big.hdf"),
                                (["set", "inc.hdf", "a=1"], "inc.hdf"),
                                (["get", "big.hdf", "a"], "big.hdf")]:
                with self.subTest(size=size, args=args):
                    self.assertFails(3, args, "velhdf: %s: SystemError: Unable to read file "
                                     "big.hdf: [27] File too large" % where)
                    self.assertEqual(os.path.getsize(self.path("big.hdf")), size)
                    self.assertEqual(self.read("inc.hdf"), '#include "big.hdf"\n')

    def test_include_of_a_fifo_or_device_is_refused(self):
        # A FIFO that nobody writes held every reading command for ever, and
        # /dev/zero made the reader allocate 2 GB: an include names a
        # regular file, whatever reads it.
        os.mkfifo(self.path("inc.fifo"))
        for name in ("inc.fifo", "/dev/zero", "/dev/null"):
            text = 'a = 1\n#include "%s"\n' % name
            self.write("main.hdf", text)
            message = "IOError: File %s is not a regular file" % name
            for args in (["get", "main.hdf", "a"], ["check", "main.hdf"],
                         ["dump", "main.hdf"], ["json", "main.hdf"], ["list", "main.hdf"]):
                with self.subTest(name=name, args=args):
                    self.assertFails(3, args, "main.hdf: " + message, timeout=20)
            with self.subTest(name=name, stdin=True):
                self.assertFails(3, ["get", "-", "a"], "<stdin>: " + message,
                                 stdin=text.encode(), timeout=20)
                self.assertFails(3, ["check", "-"], "<stdin>: " + message,
                                 stdin=text.encode(), timeout=20)

    def test_load_paths_the_checker_follows(self):
        # Includes along load paths that hold nothing: the reader remembers
        # the missing ones, and bounds how many it looks at in all; the
        # checker follows both.
        self.write("inc.hdf", "x = 1\n")
        for count, code in ((300, 0), (2000, 2)):
            with self.subTest(count=count):
                self.write("main.hdf", '#include "inc.hdf"\n' * count)
                args = []
                for i in range(count):
                    args += ["-I", "missing%d" % i]
                rc, out, err = self.run_tool(*args, "check", "main.hdf", timeout=60)
                self.assertEqual(rc, code, err[-300:])
                self.assertNotIn("lost track", err)
                if code:
                    self.assertIn("load paths looked at by the includes of one read",
                                  err)
                rc, out, err = self.run_tool(*args, "get", "main.hdf", "x", timeout=60)
                self.assertEqual((rc, out if code == 0 else ""),
                                 (code, "1\n" if code == 0 else ""), err[-300:])


class Descriptors(VelhdfCase):
    def run_limited(self, args, preexec):
        r = subprocess.run([VELHDF, *args], cwd=self.dir, capture_output=True, timeout=120,
                           preexec_fn=preexec)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_closed_standard_descriptors_are_not_handed_out(self):
        # What the tool writes on a closed stream must not land in a file it
        # opens, which open would give that descriptor.
        before = "a = 1\nl :\n"
        rows = [
            # (arguments, exit code, file after, message)
            (["set", "f.hdf", "a=2"], 0, "a = 2\nl :\n", ""),
            (["set", "f.hdf", "l.x=1"], 2, before,
             "velhdf: f.hdf: AssertError: Unable to set Empty component .x\n"),
            (["del", "f.hdf", "zz"], 1, before, "velhdf: f.hdf: zz not found\n"),
        ]
        for fd in (0, 1, 2):
            for args, code, after, message in rows:
                with self.subTest(fd=fd, args=args):
                    self.write("f.hdf", before)
                    self.write("f.hdf.lock", "")
                    got = self.run_limited(args, lambda: os.close(fd))
                    self.assertEqual(got, (code, "", "" if fd == 2 else message))
                    self.assertEqual((self.read("f.hdf"), self.read("f.hdf.lock")), (after, ""))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["f.hdf", "f.hdf.lock"])
        # A closed stream stays unusable: reads and writes on it fail.
        self.write("f.hdf", before)
        for fd, args, want in [
                (0, ["check", "-"], (3, "", "velhdf: standard input: Bad file descriptor\n")),
                (1, ["get", "f.hdf", "a"],
                 (3, "", "velhdf: cannot write standard output: Bad file descriptor\n")),
                (2, ["get", "f.hdf", "a"], (0, "1\n", ""))]:
            with self.subTest(fd=fd, args=args):
                self.assertEqual(self.run_limited(args, lambda: os.close(fd)), want)

    def test_more_files_than_descriptors(self):
        import resource
        limit = 24
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

        def few():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        count = 3 * limit
        for i in range(count):
            self.write("i%d.hdf" % i, "v%d = %d\n" % (i, i))
        self.write("f.hdf", "".join('#include "i%d.hdf"\n' % i for i in range(count)))
        files = ["i%d.hdf" % i for i in range(count)]
        self.assertEqual(self.run_limited(["get", "f.hdf", "v%d" % (count - 1)], few),
                         (0, "%d\n" % (count - 1), ""))
        self.assertEqual(self.run_limited(["check", "f.hdf", *files], few),
                         (0, "".join(f + ": OK\n" for f in ["f.hdf", *files]), ""))
        self.assertEqual(self.run_limited(["set", "f.hdf", "v0=x"], few), (0, "", ""))
        self.assertEqual(self.run_limited(["get", "f.hdf", "v0"], few), (0, "x\n", ""))


class Output(VelhdfCase):
    def test_unwritable_standard_output_is_an_error(self):
        self.write("f.hdf", "a = 1\n")
        rows = []
        with open("/dev/full", "wb") as full:
            r = subprocess.run([VELHDF, "dump", "f.hdf"], cwd=self.dir, stdout=full,
                               stderr=subprocess.PIPE)
            rows.append(("full disk", r.returncode, r.stderr.decode()))
        # Larger than the stream's buffer: a write fails before the end.
        self.write("big.hdf", "".join("v%d = %s\n" % (i, "x" * 90) for i in range(4000)))
        with open("/dev/full", "wb") as full:
            r = subprocess.run([VELHDF, "dump", "big.hdf"], cwd=self.dir, stdout=full,
                               stderr=subprocess.PIPE)
            rows.append(("full disk, long output", r.returncode, r.stderr.decode()))
        r = subprocess.run([VELHDF, "json", "f.hdf"], cwd=self.dir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           preexec_fn=lambda: os.close(1))
        rows.append(("closed", r.returncode, r.stderr.decode()))
        read_end, write_end = os.pipe()
        os.close(read_end)
        r = subprocess.run([VELHDF, "get", "f.hdf", "a"], cwd=self.dir, stdout=write_end,
                           stderr=subprocess.PIPE)
        os.close(write_end)
        rows.append(("broken pipe", r.returncode, r.stderr.decode()))
        for name, rc, err in rows:
            with self.subTest(name):
                self.assertEqual(rc, 3, err)
                self.assertRegex(err, r"^velhdf: cannot write standard output: .+\n$")


class Concurrency(VelhdfCase):
    WRITERS = 8
    SETS = 50

    def test_concurrent_sets_lose_nothing(self):
        self.write("f.hdf", "# shared by many writers\n")
        stop = threading.Event()
        problems = []
        seen = []

        def reader():
            while not stop.is_set():
                r = subprocess.run([VELHDF, "json", "f.hdf"], cwd=self.dir,
                                   capture_output=True)
                if r.returncode != 0:
                    problems.append(r.stderr.decode())
                    continue
                try:
                    keys = len(json.loads(r.stdout))
                except ValueError as e:
                    problems.append(str(e))
                    continue
                if seen and keys < seen[-1]:
                    problems.append("keys went from %d to %d" % (seen[-1], keys))
                seen.append(keys)

        thread = threading.Thread(target=reader)
        thread.start()
        script = 'for i in $(seq %d); do "$0" set f.hdf "w$1_$i=$i" || exit 1; done' % self.SETS
        writers = [subprocess.Popen(["sh", "-c", script, VELHDF, str(w)], cwd=self.dir,
                                    stderr=subprocess.PIPE)
                   for w in range(self.WRITERS)]
        results = [(w.wait(timeout=600), without_waits(w.stderr.read().decode()))
                   for w in writers]
        stop.set()
        thread.join()
        for w in writers:
            w.stderr.close()
        self.assertEqual(results, [(0, "")] * self.WRITERS)
        self.assertEqual(problems, [])
        self.assertTrue(seen, "the reader never ran")
        got = json.loads(self.assertOk("json", "f.hdf"))
        want = {"w%d_%d" % (w, i): str(i) for w in range(self.WRITERS)
                for i in range(1, self.SETS + 1)}
        self.assertEqual(got, want)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.hdf", "f.hdf.lock"])

    def test_edits_of_an_include_meanwhile_do_not_fail_edits_of_its_includer(self):
        # Each edit of main.hdf reads inc.hdf while other processes replace
        # it: the edit must judge its text against one view of inc.hdf.
        self.write("inc.hdf", "shared {\n}\n")
        self.write("main.hdf", '#include "inc.hdf"\n' +
                   "".join("filler%d = %d\n" % (i, i) for i in range(300)))
        script = 'for i in $(seq %d); do "$0" set "$2" "$1_$i=$i" || exit 1; done' % 25
        writers = [subprocess.Popen(["sh", "-c", script, VELHDF, key, file],
                                    cwd=self.dir, stderr=subprocess.PIPE)
                   for w in range(4)
                   for key, file in (("shared.k%d" % w, "inc.hdf"), ("m%d" % w, "main.hdf"))]
        results = [(w.wait(timeout=600), without_waits(w.stderr.read().decode()))
                   for w in writers]
        for w in writers:
            w.stderr.close()
        self.assertEqual(results, [(0, "")] * len(writers))
        got = json.loads(self.assertOk("json", "main.hdf"))
        for w in range(4):
            for i in range(1, 26):
                self.assertEqual(got["m%d_%d" % (w, i)], str(i))
                self.assertEqual(got["shared"]["k%d_%d" % (w, i)], str(i))



NOBODY = 65534
OTHER_GROUP = 4242  # given to nobody as a supplementary group


class AsAnotherUser(VelhdfCase):
    """Cases that run velhdf as nobody: they need root to set them up. Their
    files lie in a directory below /tmp that nobody can reach, with a copy
    of velhdf there (the build tree may be private)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run velhdf as another user")
        super().setUp()
        self.shared = tempfile.mkdtemp(prefix="velhdf_users.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.shared, ignore_errors=True)
        os.chmod(self.shared, 0o777)
        self.tool = os.path.join(self.shared, "velhdf")
        shutil.copy(VELHDF, self.tool)
        os.chmod(self.tool, 0o755)
        self.dir = os.path.join(self.shared, "files")
        os.mkdir(self.dir)
        os.chmod(self.dir, 0o777)

    def own(self, name, uid, gid, mode):
        os.chown(self.path(name), uid, gid)
        os.chmod(self.path(name), mode)

    def status(self, name):
        st = os.stat(self.path(name))
        return (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))

    def as_nobody(self, *args, groups=(), umask=0o022):
        """(exit code, stdout, stderr) of velhdf run as nobody."""
        def become():
            os.setgroups(list(groups))
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.umask(umask)
        result = subprocess.run([self.tool, *args], cwd=self.dir, capture_output=True,
                                preexec_fn=become, timeout=120)
        return (result.returncode, result.stdout.decode("latin-1"),
                result.stderr.decode("latin-1"))

    def assertOneLine(self, result, code, message):
        rc, out, err = result
        self.assertEqual((rc, out), (code, ""), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(message, err)


class EditPermissions(AsAnotherUser):
    def test_refuses_a_file_it_could_not_write_in_place(self):
        # The directory lets nobody replace any file in it, as with mv; an
        # edit still needs the right to write the file itself.
        rows = [("its own read-only file", NOBODY, NOBODY, 0o444),
                ("root's file", 0, 0, 0o644)]
        for what, uid, gid, mode in rows:
            with self.subTest(what):
                self.write("f.hdf", "a = 1\n")
                self.own("f.hdf", uid, gid, mode)
                for args in (["set", "f.hdf", "a=2"], ["del", "f.hdf", "a"]):
                    self.assertOneLine(self.as_nobody(*args), 3,
                                       "velhdf: f.hdf: velhdf edits only a file it "
                                       "could write in place: Permission denied")
                self.assertEqual(self.read("f.hdf"), "a = 1\n")
                self.assertEqual(self.status("f.hdf"), (uid, gid, mode))
                self.assertEqual(sorted(os.listdir(self.dir)), ["f.hdf"])
        self.own("f.hdf", NOBODY, NOBODY, 0o644)
        self.assertEqual(self.as_nobody("set", "f.hdf", "a=2"), (0, "", ""))
        self.assertEqual(self.read("f.hdf"), "a = 2\n")

    def test_owner_and_group_are_kept_or_the_edit_refused(self):
        # nobody may write root's file through the group, and may keep the
        # group but not the owner: refused, unless allowed.
        self.write("g.hdf", "a = 1\n")
        self.own("g.hdf", 0, OTHER_GROUP, 0o664)
        self.assertOneLine(self.as_nobody("set", "g.hdf", "a=2", groups=[OTHER_GROUP]), 3,
                           "velhdf: g.hdf: replacing it would change its owner from root "
                           "to nobody (velhdf may not keep them; --allow-owner-change "
                           "allows that); g.hdf left unchanged")
        self.assertEqual(self.read("g.hdf"), "a = 1\n")
        self.assertEqual(self.status("g.hdf"), (0, OTHER_GROUP, 0o664))
        self.assertEqual(self.as_nobody("--allow-owner-change", "set", "g.hdf", "a=2",
                                        groups=[OTHER_GROUP]), (0, "", ""))
        self.assertEqual(self.read("g.hdf"), "a = 2\n")
        self.assertEqual(self.status("g.hdf"), (NOBODY, OTHER_GROUP, 0o664))
        # root gives the new file the old one's owner and group.
        self.own("g.hdf", NOBODY, OTHER_GROUP, 0o2640)
        self.assertOk("set", "g.hdf", "a=3")
        self.assertEqual(self.status("g.hdf"), (NOBODY, OTHER_GROUP, 0o2640))
        self.assertEqual(sorted(os.listdir(self.dir)), ["g.hdf", "g.hdf.lock"])

    def test_acl_is_kept(self):
        path = self.write("acl.hdf", "a = 1\n")
        os.chmod(path, 0o640)
        try:
            if shutil.which("setfacl"):
                r = subprocess.run(["setfacl", "-m", "u:nobody:rw", path],
                                   capture_output=True)
                if r.returncode != 0:
                    self.skipTest("the file system refuses ACLs: " + r.stderr.decode())
            else:
                # user::rw- user:nobody:rw- group::r-- mask::rw- other::---
                entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 6, NOBODY), (0x04, 4, 0xFFFFFFFF),
                           (0x10, 6, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)]
                value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e)
                                                        for e in entries)
                os.setxattr(path, "system.posix_acl_access", value)
        except OSError as e:
            self.skipTest("the file system refuses ACLs: %s" % e)
        acl = os.getxattr(path, "system.posix_acl_access")
        mode = os.stat(path).st_mode
        self.assertOk("set", "acl.hdf", "a=2")
        self.assertEqual(self.read("acl.hdf"), "a = 2\n")
        self.assertEqual(os.getxattr(path, "system.posix_acl_access"), acl)
        self.assertEqual(os.stat(path).st_mode, mode)
        # The named user may still write it (the owner, root, may not be
        # given away by nobody, so the edit is allowed to change it).
        self.assertEqual(self.as_nobody("--allow-owner-change", "set", "acl.hdf", "a=3"),
                         (0, "", ""))
        self.assertEqual(self.read("acl.hdf"), "a = 3\n")
        self.assertEqual(os.getxattr(path, "system.posix_acl_access"), acl)

    def test_long_names_are_edited_and_messages_keep_their_reason(self):
        names = ["n" * 237, "n" * 250, "n" * 251, "n" * 255, "n" * 254 + "m"]
        for name in names:
            with self.subTest(length=len(name)):
                self.assertOk("set", name, "a=1")
                self.assertOk("set", name, "a=2", "b=3")
                self.assertEqual(self.read(name), "a = 2\nb = 3\n")
        entries = sorted(os.listdir(self.dir))
        self.assertEqual(len(entries), 2 * len(names), entries)
        self.assertTrue(all(len(e) <= 255 for e in entries))
        self.assertIn("n" * 250 + ".lock", entries)
        for name in entries:
            os.unlink(self.path(name))
        # A directory nobody may not write, a lock file it may: the
        # temporary file cannot be made, and the line, with a name of 255
        # bytes in it twice, still gives the reason.
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o755)
        name = os.path.join(locked, "n" * 255)
        self.write(name, "a = 1\n")
        os.chmod(name, 0o666)
        self.assertOk("set", name, "a=2")
        lock, = [e for e in os.listdir(locked) if e.endswith(".lock")]
        os.chown(os.path.join(locked, lock), NOBODY, NOBODY)
        self.assertOneLine(self.as_nobody("set", name, "a=3"), 3,
                           " for writing: [13] Permission denied")
        self.assertEqual(self.read(name), "a = 2\n")


class EditLock(AsAnotherUser):
    def test_lock_file_follows_the_file(self):
        # After root's edit of nobody's file, nobody can still take the lock.
        self.write("f.hdf", "a = 1\n")
        self.own("f.hdf", NOBODY, NOBODY, 0o640)
        self.assertOk("set", "f.hdf", "a=2")
        self.assertEqual(self.status("f.hdf.lock"), (NOBODY, NOBODY, 0o640))
        self.assertEqual(self.as_nobody("set", "f.hdf", "a=3"), (0, "", ""))
        self.assertEqual(self.read("f.hdf"), "a = 3\n")
        # Under umask 0 a new file's lock is no one else's to write.
        self.assertEqual(self.as_nobody("set", "new.hdf", "a=1", umask=0), (0, "", ""))
        self.assertEqual(self.status("new.hdf.lock"), (NOBODY, NOBODY, 0o660))
        self.assertEqual(self.status("new.hdf"), (NOBODY, NOBODY, 0o666))

    def test_refuses_a_lock_file_others_could_hold(self):
        self.write("f.hdf", "a = 1\n")
        self.own("f.hdf", NOBODY, NOBODY, 0o644)
        def lock(name, uid, gid, mode):
            self.write(name, "")
            self.own(name, uid, gid, mode)
        rows = [
            # (what FILE.lock is, how to make it, message)
            ("root's, which anyone may write", lambda: lock("f.hdf.lock", 0, 0, 0o666),
             "may be written by users who may not write f.hdf"),
            ("root's, which a group that may not write f.hdf may write",
             lambda: lock("f.hdf.lock", 0, OTHER_GROUP, 0o660),
             "may be written by users who may not write f.hdf"),
            ("a hard link to a file of nobody's", lambda: (
                lock("other", NOBODY, NOBODY, 0o600),
                os.link(self.path("other"), self.path("f.hdf.lock"))),
             "has other names (hard links)"),
        ]
        for what, make, message in rows:
            with self.subTest(what):
                for leftover in ("f.hdf.lock", "other"):
                    if os.path.lexists(self.path(leftover)):
                        os.unlink(self.path(leftover))
                make()
                self.assertOneLine(self.as_nobody("set", "f.hdf", "a=2", groups=[OTHER_GROUP]),
                                   3, "velhdf: f.hdf: the lock file f.hdf.lock " + message)
                self.assertEqual(self.read("f.hdf"), "a = 1\n")

    def test_lock_is_not_lost_when_the_edit_reads_its_lock_file(self):
        # FILE includes its own lock file: reading the include closes a
        # descriptor of the lock file, which must not end the lock.
        self.write("f.hdf", '#include "f.hdf.lock"\n')
        script = 'for i in $(seq 20); do "$0" set f.hdf "w$1_$i=$i" || exit 1; done'
        writers = [subprocess.Popen(["sh", "-c", script, VELHDF, str(w)], cwd=self.dir,
                                    stderr=subprocess.PIPE) for w in range(6)]
        results = [(w.wait(timeout=600), without_waits(w.stderr.read().decode()))
                   for w in writers]
        for w in writers:
            w.stderr.close()
        self.assertEqual(results, [(0, "")] * len(writers))
        got = json.loads(self.assertOk("json", "f.hdf"))
        want = {"w%d_%d" % (w, i): str(i) for w in range(6) for i in range(1, 21)}
        self.assertEqual(got, want)

    def test_a_long_wait_says_what_it_waits_for(self):
        self.write("f.hdf", "a = 1\n")
        self.assertOk("set", "f.hdf", "a=2")
        with open(self.path("f.hdf.lock"), "wb") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            start = time.monotonic()
            rc, out, err = self.run_tool("--wait", "1.5", "set", "f.hdf", "a=3")
            self.assertGreaterEqual(time.monotonic() - start, 1.5)
            self.assertEqual((rc, out), (3, ""), err)
            self.assertEqual(err, "velhdf: f.hdf: waiting for the lock f.hdf.lock, which "
                             "another edit holds\nvelhdf: f.hdf: gave up waiting for the "
                             "lock f.hdf.lock after 1.5 seconds (another edit holds it); "
                             "f.hdf left unchanged\n")
            self.assertFails(3, ["--wait=0", "set", "f.hdf", "a=3"], "after 0 seconds")
            # Without --wait the edit waits on, once it has said so.
            waiter = subprocess.Popen([VELHDF, "set", "f.hdf", "a=4"], cwd=self.dir,
                                      stderr=subprocess.PIPE)
            self.assertEqual(waiter.stderr.readline().decode(), "velhdf: f.hdf: waiting "
                             "for the lock f.hdf.lock, which another edit holds\n")
            self.assertIsNone(waiter.poll())
        self.assertEqual(waiter.wait(timeout=60), 0)
        self.assertEqual(waiter.stderr.read().decode(), "")
        waiter.stderr.close()
        self.assertEqual(self.read("f.hdf"), "a = 4\n")
        for bad in ("x", "-1", "1.", ""):
            with self.subTest(wait=bad):
                self.assertFails(2, ["--wait", bad, "set", "f.hdf", "a=5"],
                                 "--wait needs a number of seconds")



def fault_build():
    """Whether the build lets a test fail the tool's file calls."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return "VEL_FAULT_INJECTION:BOOL=ON\n" in f.readlines()


class FileCallFailures(VelhdfCase):
    """For every n until the edit succeeds, the nth file call of set or del
    fails with EIO (once, then from then on): velhdf exits 3 with one line
    that names what failed and the system's text, or succeeds where the
    failure is worked around; the file holds the old text or the new one,
    beside it is only its lock file (and, when the removal of a temporary
    file fails too, that file), a link edited stays a link, and the
    sanitizers see no leak."""

    OLD = 'a = 1\nb {\n  c = 2\n}\nd = 3\n'
    # The message of each call's failure (shell patterns, as names may come
    # with their directory or shortened; "" for the file's name and the
    # system's text alone), None where the edit goes on without what the
    # call would have given.
    CALLS = {
        "lstat": [""],
        "stat": ["", "Stat of *real.hdf failed", "Unable to stat file *real.hdf",
                 "Unable to stat *real.hdf", None],
        "open": ["cannot open the lock file *real.hdf.lock",
                 "Unable to open file *real.hdf",
                 "Unable to open *real.hdf.*.*.* for writing", None],
        "fstat": ["*real.hdf.lock", "Unable to stat file *real.hdf",
                  "Unable to stat *real.hdf.*", None],
        "read": ["Unable to read file *real.hdf"],
        "close": [None],
        "getxattr": [None],
        "fdopen": ["Unable to open *real.hdf.*.*.* for writing"],
        "fflush": ["Unable to write *real.hdf.*.*.*"],
        "fchmod": ["Unable to set the permissions of *real.hdf.*.*.*", None],
        "flistxattr": ["Unable to read the extended attributes of *real.hdf"],
        "fremovexattr": ["Unable to take the access list of *real.hdf.*.*.* away"],
        "fsync": ["Unable to sync *real.hdf.*.*.*", "Unable to sync directory *"],
        "fclose": ["Unable to close *real.hdf.*.*.*"],
        "rename": ["Unable to rename file *real.hdf.*.*.* to *real.hdf"],
    }
    EDITS = [
        (["set", "data.hdf", "b.c=4", "e=5"],
         'a = 1\nb {\n  c = 4\n}\nd = 3\ne = 5\n'),
        (["del", "data.hdf", "b"], 'a = 1\nd = 3\n'),
    ]

    def setUp(self):
        if not fault_build():
            self.skipTest("needs a build with VEL_FAULT_INJECTION=ON")
        super().setUp()

    def sweep(self, args, new, persistent, through_link):
        # The file is real.hdf, edited as data.hdf: its own name, or a link.
        args = [a.replace("data.hdf", "real.hdf") if not through_link else a
                for a in args]
        shown = "data.hdf" if through_link else "real.hdf"
        failure = re.compile(r"velhdf: %s(?:: (?:[A-Za-z]+Error: )?(.*?))?: "
                             r"(?:\[%d\] )?%s" % (re.escape(shown), errno.EIO,
                                                   re.escape(os.strerror(errno.EIO))))
        failed = set()
        for n in range(1, 1000):
            with self.subTest(args=args, n=n, persistent=persistent):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                self.write("real.hdf", self.OLD)
                if through_link:
                    os.symlink("real.hdf", self.path("data.hdf"))
                fault = "%d %d%s" % (n, errno.EIO,
                                     " persistent" if persistent else "")
                rc, out, err = self.run_tool(
                    *args, env=dict(os.environ, VELHDF_IO_FAULT=fault))
                lines = err.splitlines()
                call = None
                if lines and lines[-1].startswith("io fault: "):
                    call = lines.pop()[len("io fault: "):]
                text = self.read("real.hdf")
                names = sorted(name for name in os.listdir(self.dir)
                               if not (persistent and fnmatch.fnmatch(
                                   name, "real.hdf.*.*.*")))
                self.assertEqual(out, "")
                self.assertEqual([n for n in names if n != "real.hdf.lock"],
                                 sorted(["real.hdf"] +
                                        (["data.hdf"] if through_link else [])))
                if through_link:
                    self.assertEqual(os.readlink(self.path("data.hdf")),
                                     "real.hdf")
                if call is None:
                    self.assertEqual((rc, lines, text), (0, [], new))
                    break
                failed.add(call)
                self.assertIn(call, self.CALLS)
                if rc == 0:
                    self.assertTrue(persistent or None in self.CALLS[call], call)
                    self.assertEqual((lines, text), ([], new))
                    continue
                self.assertEqual(rc, 3, err)
                self.assertIn(text, [self.OLD, new])
                self.assertEqual(len(lines), 1, err)
                match = failure.fullmatch(lines[0])
                self.assertTrue(match, err)
                # Names may come whole, with their directory (a link is
                # followed to its target's whole path) or shortened.
                message = match.group(1) or ""
                patterns = [p for c, ps in self.CALLS.items()
                            if c == call or persistent
                            for p in ps if p is not None]
                self.assertTrue(any(fnmatch.fnmatchcase(message, p)
                                    for p in patterns), (call, err))
        else:
            self.fail("the edit never ran without a failure")
        if not persistent:
            self.assertEqual(failed, set(self.CALLS))

    def test_each_call_fails_in_turn(self):
        for args, new in self.EDITS:
            for through_link in (False, True):
                self.sweep(args, new, False, through_link)

    def test_every_call_fails_from_one_on(self):
        for args, new in self.EDITS:
            for through_link in (False, True):
                self.sweep(args, new, True, through_link)


class ReadmeExample(VelhdfCase):
    """The README's first example prints what the README shows."""

    def test_commands_print_what_the_readme_shows(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              os.pardir, "README.md")
        with open(readme, encoding="utf-8") as f:
            lines = f.read().split("\n")
        start = lines.index("$ cat service.hdf")
        self.assertEqual(lines[start - 1], "```console")
        steps = []  # [command words, output lines]
        for line in lines[start:]:
            if line == "```":
                break
            if line.startswith("$ "):
                steps.append([line[2:].split(), []])
            else:
                steps[-1][1].append(line)
        self.assertEqual(steps[0][0], ["cat", "service.hdf"])
        self.write("service.hdf", "\n".join(steps[0][1]) + "\n")
        self.assertGreater(len(steps), 1)
        for words, output in steps[1:]:
            self.assertEqual(words[0], "velhdf", words)
            self.assertEqual(self.assertOk(*words[1:]), "\n".join(output) + "\n",
                             " ".join(words))

if __name__ == "__main__":
    BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=1)
