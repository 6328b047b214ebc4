# SPDX-License-Identifier: LGPL-2.1-or-later
"""The shell and Python blocks of the README and the user's pages under docs/,
run as written, in order, as a user types them.

The pages run one after the other in DOCUMENTS' order, the README first. A
block runs in the terminal of the blocks before it, also those of the page
before: `scripts/sim-run -- bash` opens a shell that reads the blocks after
it, as it would read a user's typing. An HTML comment on the line before a
block says how it is run:

    <!-- board -->            needs a board: not run here
    <!-- not run: REASON -->  not run here, for the reason given
    <!-- new terminal -->     starts a fresh terminal in the repository root
    <!-- needs PACKAGE -->    run where the Debian package is installed (one of NEEDS)

The blocks run in a copy of the repository made of links, where build-demo/
and build-install/ are this build (what `scripts/demo` and the README's
install commands would make), with a home directory of their own.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KAVO_SOURCE_DIR"]
BUILD = os.environ["KAVO_BINARY_DIR"]
# The pages a user reads, in the order their blocks run. docs/architecture.md
# and docs/hacking.md are for developers; their blocks are not run here.
DOCUMENTS = ["README.md", "docs/python.md", "docs/c.md", "docs/install.md", "docs/board.md"]
MARKER = re.compile(r"^<!-- (board|new terminal|not run: \S.*|needs \S+) -->$")


def have_opencv():
    return subprocess.run(["/usr/bin/python3", "-c", "import cv2"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


# What a block may need, and how to tell that it is there.
NEEDS = {"python3-opencv": have_opencv}


def cached(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M)
    return m.group(1) if m else ""


def blocks(text, name="README.md"):
    """(line, language, marker, code) of every fenced block, marker or None."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)$", lines[i])
        if not m:
            i += 1
            continue
        end = lines.index("```", i + 1)
        before = lines[i - 1] if i > 0 else ""
        marker = None
        if before.startswith("<!--"):
            mm = MARKER.match(before)
            if not mm:
                raise ValueError("%s:%d: unknown marker %s" % (name, i, before))
            marker = mm.group(1)
            if marker.startswith("needs ") and marker[len("needs "):] not in NEEDS:
                raise ValueError("%s:%d: nothing known of %s" % (name, i, before))
        found.append((i + 1, m.group(1), marker, "\n".join(lines[i + 1:end])))
        i = end + 1
    return found


def documents():
    """The blocks of every page in DOCUMENTS, in order, each with its place
    ("docs/c.md:12") in front of the line."""
    found = []
    for name in DOCUMENTS:
        with open(os.path.join(SOURCE, name)) as f:
            for line, language, marker, code in blocks(f.read(), name):
                found.append(("%s:%d" % (name, line), language, marker, code))
    return found


def sessions(found, present=()):
    """The runnable blocks, split into terminals; a block that needs a package
    runs when the package is among `present`."""
    result = [[]]
    for line, language, marker, code in found:
        if marker == "new terminal":
            result.append([])
        elif marker is not None and not (marker.startswith("needs ") and
                                         marker[len("needs "):] in present):
            continue
        if language in ("sh", "python"):
            result[-1].append((line, language, code))
    return [s for s in result if s]


class Markers(unittest.TestCase):
    CASES = [
        ("```sh\na\n```\n", [(1, "sh", None, "a")]),
        ("<!-- board -->\n```sh\na\n```\n", [(2, "sh", "board", "a")]),
        ("<!-- not run: builds -->\n```sh\nb\n```\n", [(2, "sh", "not run: builds", "b")]),
        ("text\n```python\nx = 1\ny = 2\n```\n```\nout\n```\n",
         [(2, "python", None, "x = 1\ny = 2"), (6, "", None, "out")]),
        ("<!-- needs python3-opencv -->\n```python\nimport cv2\n```\n",
         [(2, "python", "needs python3-opencv", "import cv2")]),
    ]

    def test_blocks_and_their_markers(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(blocks(text), expected)

    def test_a_marker_that_is_not_one_of_ours_is_an_error(self):
        for marker in ("<!-- not run -->", "<!-- borad -->", "<!-- not run:  -->",
                       "<!-- needs python3-opencvv -->", "<!-- needs -->"):
            with self.subTest(marker=marker), self.assertRaises(ValueError):
                blocks(marker + "\n```sh\na\n```\n")


    def test_a_block_that_needs_a_package_runs_only_where_it_is(self):
        found = blocks("```sh\na\n```\n<!-- needs python3-opencv -->\n```python\nb\n```\n")
        self.assertEqual(sessions(found), [[(1, "sh", "a")]])
        self.assertEqual(sessions(found, ["python3-opencv"]),
                         [[(1, "sh", "a"), (5, "python", "b")]])


def prose(text):
    """The lines of a page outside its fenced blocks."""
    lines, fenced = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            lines.append(line)
    return lines


def anchors(text):
    """The anchors a Markdown renderer gives the page's headings."""
    found = set()
    for line in prose(text):
        m = re.match(r"^#+ (.*)$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            n, anchor = 0, slug
            while anchor in found:
                n += 1
                anchor = "%s-%d" % (slug, n)
            found.add(anchor)
    return found


def links(text):
    """The targets of the page's links to files of the tree ("docs/c.md#from-c")."""
    return [t for line in prose(text) for t in re.findall(r"\]\(([^)\s]+)\)", line)
            if not re.match(r"^[a-z]+:", t)]


class Links(unittest.TestCase):
    CASES = [
        ("## Colour and grey pictures: kavoconvert\n", {"colour-and-grey-pictures-kavoconvert"}),
        ("# kavo-ctl: the camera from the shell\n## Tests\n## Tests\n",
         {"kavo-ctl-the-camera-from-the-shell", "tests", "tests-1"}),
        ("```sh\n# a comment\n```\n### Without a board: `sim-run`\n",
         {"without-a-board-sim-run"}),
    ]

    def test_anchors_of_headings(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(anchors(text), expected)

    def test_every_link_between_the_pages_finds_its_file_and_heading(self):
        pages = ["README.md"] + ["docs/" + n for n in sorted(os.listdir(os.path.join(SOURCE, "docs")))
                                 if n.endswith(".md")]
        for page in pages:
            with open(os.path.join(SOURCE, page)) as f:
                text = f.read()
            for target in links(text):
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), "no file " + path)
                    if anchor:
                        with open(os.path.join(SOURCE, path)) as f:
                            self.assertIn(anchor, anchors(f.read()))

    def test_the_readme_links_every_page_whose_blocks_run(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            linked = {t.partition("#")[0] for t in links(f.read())}
        for page in DOCUMENTS[1:]:
            with self.subTest(page=page):
                self.assertIn(page, linked)


class Readme(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kavo-readme-")
        self.repo = os.path.join(self.top, "repo")
        os.mkdir(self.repo)
        for name in os.listdir(SOURCE):
            if not (name.startswith("build") or name in ("out", ".git")):
                os.symlink(os.path.join(SOURCE, name), os.path.join(self.repo, name))
        for name in ("build-demo", "build-install"):
            os.symlink(BUILD, os.path.join(self.repo, name))
        self.home = os.path.join(self.top, "home")
        os.mkdir(self.home)
        # Every shell, also one that scripts/sim-run starts, stops at the first failure.
        self.bash_env = os.path.join(self.top, "bash_env")
        with open(self.bash_env, "w") as f:
            f.write("set -e -o pipefail\n")

    def tearDown(self):
        shutil.rmtree(self.top)

    def terminal(self, blocks_):
        """Runs the blocks as typed into one terminal; returns (status, output)."""
        script = []
        for n, (place, language, code) in enumerate(blocks_):
            script.append("echo '### %s' >&2" % place)
            if language == "python":
                path = os.path.join(self.top, "block-%d.py" % n)
                with open(path, "w") as f:
                    f.write(code + "\n")
                script.append("/usr/bin/python3 %s" % path)
            else:
                script.append(code)
        path = os.path.join(self.top, "typed.sh")
        with open(path, "w") as f:
            f.write("\n".join(script) + "\n")
        # A fresh login's environment, not the test's.
        env = {
            "HOME": self.home,
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "TMPDIR": self.top,
            "BASH_ENV": self.bash_env,
        }
        with open(path) as typed:
            result = subprocess.run(["bash"], stdin=typed, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, cwd=self.repo, env=env,
                                    universal_newlines=True, timeout=600)
        return result.returncode, result.stdout

    def test_every_block_that_needs_no_board_runs_as_written(self):
        present = [name for name, there in NEEDS.items() if there()]
        for name in NEEDS:
            if name not in present:
                print("README blocks that need %s are left out: it is not installed "
                      "(scripts/install-deps installs it)" % name)
        terminals = sessions(documents(), present)
        self.assertGreater(len(terminals), 1)
        platform = cached("KAVO_INSTALL_PLATFORM").upper() in ("ON", "TRUE", "1", "YES")
        for blocks_ in terminals:
            first = blocks_[0][0]
            with self.subTest(terminal=first):
                if "cmake --install" in blocks_[0][2] and not platform:
                    self.skipTest("the build does not install the virtual camera: configure "
                                  "with -DKAVO_INSTALL_PLATFORM=ON, as scripts/test does")
                status, output = self.terminal(blocks_)
                failed = re.findall(r"^### (\S+\.md:\d+)$", output, re.M)
                self.assertEqual(status, 0, "%s failed:\n%s" % (
                    failed[-1] if failed else first, output[-6000:]))


    def test_package_lines_name_the_file_cpack_makes(self):
        # Building the package as the pages do would configure and build
        # anew and install it into the system: cpack on this build, into a
        # directory of the test's, names the file the same way.
        named = set()
        for name in DOCUMENTS:
            with open(os.path.join(SOURCE, name)) as f:
                named |= set(re.findall(r"build-deb/(\S+\.deb)\b", f.read()))
        self.assertTrue(named, "no page names the package file")
        made = os.path.join(self.top, "deb")
        result = subprocess.run(["cpack", "-G", "DEB", "-B", made], cwd=BUILD,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:])
        files = {f for f in os.listdir(made) if f.endswith(".deb")}
        self.assertEqual(named, files)


if __name__ == "__main__":
    unittest.main()
