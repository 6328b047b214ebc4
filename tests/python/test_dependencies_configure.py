# SPDX-License-Identifier: LGPL-2.1-or-later
"""Configure names the Outcome and spdlog it found, or the one line that fixes them.

Each case configures a project of the checks alone against a board made of
directories (its /usr and /usr/local, with every search kept inside it), such as
JetPack 4.6's Ubuntu: Boost 1.65 without Outcome and spdlog 0.16.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KAVO_SOURCE_DIR"]
PROJECT = os.path.join(SOURCE, "tests", "cmake", "deps_detect")

BOOST_165 = {"usr/include/boost/version.hpp": "#define BOOST_VERSION 106501\n",
             "usr/include/boost/config.hpp": ""}
BOOST_174 = {"usr/include/boost/version.hpp": "#define BOOST_VERSION 107400\n",
             "usr/include/boost/config.hpp": "", "usr/include/boost/outcome.hpp": ""}
# The single header, where the command of docs/board.md puts it.
OUTCOME = {"usr/local/include/outcome.hpp": ""}


def spdlog_package(prefix, version):
    return {f"{prefix}/lib/cmake/spdlog/spdlogConfig.cmake": "",
            f"{prefix}/lib/cmake/spdlog/spdlogConfigVersion.cmake":
            f'set(PACKAGE_VERSION "{version}")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n'}


SPDLOG_016 = spdlog_package("usr", "0.16.3")
SPDLOG_150 = spdlog_package("usr/local", "1.5.0")
SPDLOG_HEADERS = {"usr/include/spdlog/spdlog.h": ""}
SPDLOG_LINE = "git clone -b v1.5.0 --depth 1 https://github.com/gabime/spdlog.git /tmp/spdlog && "
OUTCOME_LINE = "sudo curl -L -o /usr/local/include/outcome.hpp https://"


class ConfigureNamesDependencies(unittest.TestCase):
    # (name, files of the board, expected in its output (blanks as one space), and the
    # start of the line that fixes it, or None where configure passes)
    CASES = [
        ("JetPack 4.6 as installed", {**BOOST_165, **SPDLOG_016},
         [r"Outcome not found: Boost 1\.65\.1 \(.*\) has no Outcome, which came with Boost 1\.70"],
         OUTCOME_LINE),
        ("JetPack 4.6 with the single header", {**BOOST_165, **SPDLOG_016, **OUTCOME},
         [r"-- Outcome: standalone Outcome \(.*/usr/local/include/outcome\.hpp\)",
          r"spdlog 0\.16\.3 \(.*\) is older than the 1\.5 this build needs"], SPDLOG_LINE),
        ("JetPack 4.6 with both steps", {**BOOST_165, **SPDLOG_016, **OUTCOME, **SPDLOG_150},
         [r"-- Outcome: standalone Outcome", r"-- spdlog: 1\.5\.0 \(.*/usr/local/lib/cmake/spdlog\)"],
         None),
        ("JetPack 5", {**BOOST_174, **spdlog_package("usr", "1.5.0")},
         [r"-- Outcome: Boost\.Outcome of Boost 1\.74\.0 \(.*/usr/include\)", r"-- spdlog: 1\.5\.0"],
         None),
        ("spdlog headers without a package", {**BOOST_174, **SPDLOG_HEADERS},
         [r"spdlog: only headers in .*/usr/include/spdlog"], SPDLOG_LINE),
        ("no spdlog", BOOST_174, [r"spdlog not found\."], "sudo apt-get install libspdlog-dev"),
        ("no Boost", {**SPDLOG_150},
         [r"Outcome not found: neither Boost 1\.70 or later nor a standalone outcome\.hpp"],
         OUTCOME_LINE),
    ]

    def setUp(self):
        with open(os.path.join(SOURCE, "docs", "board.md"), encoding="utf-8") as f:
            self.board_page = f.read()
        self.dir = tempfile.mkdtemp(prefix="kavo-deps-configure-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def configure(self, name, files):
        board = os.path.join(self.dir, re.sub(r"\W+", "-", name))
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(board, path)), exist_ok=True)
            with open(os.path.join(board, path), "w") as f:
                f.write(text)
        os.makedirs(board, exist_ok=True)
        return subprocess.run(
            ["cmake", "-S", PROJECT, "-B", os.path.join(self.dir, "build-" + os.path.basename(board)),
             "-DCMAKE_FIND_ROOT_PATH=" + board, "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
             "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY"],
            capture_output=True, text=True, timeout=120)

    def test_cases(self):
        for name, files, expected, fix in self.CASES:
            with self.subTest(name):
                r = self.configure(name, files)
                output = r.stdout + r.stderr
                self.assertEqual(r.returncode == 0, fix is None, output)
                flat = " ".join(output.split())
                for pattern in expected:
                    self.assertRegex(flat, pattern)
                if fix:
                    # The command alone on a line, as it is to be copied.
                    lines = [l.strip() for l in output.splitlines() if l.strip().startswith(fix)]
                    self.assertEqual(len(lines), 1, output)
                    self.assertNotIn(" To fix", lines[0])
                    # The JetPack 4.6 steps of docs/board.md are the same commands.
                    if fix in (OUTCOME_LINE, SPDLOG_LINE):
                        self.assertTrue(lines[0] in self.board_page, lines[0])


if __name__ == "__main__":
    unittest.main()
