# SPDX-License-Identifier: LGPL-2.1-or-later
"""Configure picks the NVMM buffer library from what the board has.

Each case configures a project of the detection alone against a board made of
directories: the Multimedia API's headers, the library directories and
/etc/nv_tegra_release, and reads the line configure prints.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KAVO_SOURCE_DIR"]
BUILD = os.environ["KAVO_BINARY_DIR"]
PROJECT = os.path.join(SOURCE, "tests", "cmake", "nvmm_detect")
# A library with NvBufSurfaceAllocate, and one without it as JetPack 4's.
WITH_ALLOCATE = os.path.join(BUILD, "platform", "nvbufsurface", "libnvbufsurface.so.1.0.0")
WITHOUT_ALLOCATE = os.path.join(BUILD, "platform", "nvbuf_utils", "libnvbuf_utils.so.1.0.0")
JETPACK_512 = "# R35 (release), REVISION: 4.1, GCID: 1, BOARD: t186ref, EABI: aarch64, DATE: x"


class ConfigurePicks(unittest.TestCase):
    # (name, board: headers, libnvbufsurface, release line; extra options, expected line part)
    CASES = [
        ("nothing", [], None, None, [], r"NVMM: nvbuf_utils \(no nvbufsurface\.h or "
         r"libnvbufsurface on this machine\).*nvbuf_utils\.h: our own, nvbufsurface\.h: our own$"),
        ("JetPack 4 headers", ["nvbuf_utils.h"], None, None, [],
         r"NVMM: nvbuf_utils .*nvbuf_utils\.h: the board's, nvbufsurface\.h: our own$"),
        ("JetPack 5.0 headers", ["nvbuf_utils.h", "nvbufsurface.h"], None, None, [],
         r"NVMM: nvbufsurface \(found .*/nvbufsurface\.h\).*nvbuf_utils\.h: the board's, "
         r"nvbufsurface\.h: the board's$"),
        ("JetPack 6 headers and release", ["nvbufsurface.h"], None, JETPACK_512, [],
         r"NVMM: nvbufsurface .*nvbuf_utils\.h: our own, nvbufsurface\.h: the board's, "
         r"on L4T R35\.4\.1$"),
        ("library with NvBufSurfaceAllocate", [], WITH_ALLOCATE, None, [],
         r"NVMM: nvbufsurface \(found .*/libnvbufsurface\.so\)"),
        ("JetPack 4's library without it", ["nvbuf_utils.h"], WITHOUT_ALLOCATE, None, [],
         r"NVMM: nvbuf_utils \(.*libnvbufsurface\.so has no NvBufSurfaceAllocate"),
        ("override", ["nvbufsurface.h"], WITH_ALLOCATE, None, ["-DKAVO_NVMM=nvbuf_utils"],
         r"NVMM: nvbuf_utils \(chosen with KAVO_NVMM\)"),
        ("none", [], None, None, ["-DKAVO_NVMM=none"], r"NVMM: none .*system memory only"),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavo-nvmm-configure-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def configure(self, name, headers, library, release, options):
        board = os.path.join(self.dir, re.sub(r"\W+", "-", name))
        include = os.path.join(board, "include")
        libdir = os.path.join(board, "lib")
        os.makedirs(include)
        os.makedirs(libdir)
        for h in headers:
            open(os.path.join(include, h), "w").close()
        if library:
            shutil.copy(library, os.path.join(libdir, "libnvbufsurface.so"))
        release_file = os.path.join(board, "nv_tegra_release")
        if release:
            with open(release_file, "w") as f:
                f.write(release + "\n")
        return subprocess.run(
            ["cmake", "-S", PROJECT, "-B", os.path.join(board, "build"),
             "-DKAVO_MMAPI_INCLUDE_DIR=" + include, "-DKAVO_BOARD_LIBRARY_DIRS=" + libdir,
             "-DKAVO_L4T_RELEASE_FILE=" + release_file] + options,
            capture_output=True, text=True, timeout=120)

    def test_cases(self):
        for name, headers, library, release, options, expected in self.CASES:
            with self.subTest(name):
                r = self.configure(name, headers, library, release, options)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = [l for l in r.stdout.splitlines() if l.startswith("-- NVMM: ")]
                self.assertEqual(len(lines), 1, r.stdout)
                self.assertRegex(lines[0], expected)

    def test_an_unknown_choice_is_refused(self):
        r = self.configure("bad", [], None, None, ["-DKAVO_NVMM=nvbuf"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('KAVO_NVMM is "nvbuf"; use nvbufsurface, nvbuf_utils or none', r.stderr)


if __name__ == "__main__":
    unittest.main()
