# SPDX-License-Identifier: LGPL-2.1-or-later
"""`cmake --install` puts everything under the prefix it is given, inside DESTDIR."""
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import unittest

BUILD = os.environ["KAVO_BINARY_DIR"]


def cached(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    return ""


class Install(unittest.TestCase):
    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="kavo-install-")

    def tearDown(self):
        shutil.rmtree(self.dest)

    def installed(self, prefix):
        env = dict(os.environ, DESTDIR=self.dest)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        files = set()
        for top, _, names in os.walk(self.dest):
            for n in names:
                files.add(os.path.relpath(os.path.join(top, n), self.dest))
        return files

    def test_everything_lands_under_the_prefix(self):
        files = self.installed("/opt/kavo")
        self.assertTrue(files)
        self.assertEqual([f for f in files if not f.startswith("opt/kavo/")], [])
        # One library directory for all: Debian's multiarch one, under any
        # prefix, where GStreamer's plugin directory is too.
        libdir = "opt/kavo/lib/" + sysconfig.get_config_var("MULTIARCH")
        expected = [
            libdir + "/gstreamer-1.0/libkavotegrasrc.so",
            libdir + "/gstreamer-1.0/libkavoconvert.so",
            libdir + "/libkavogi.so.1",
            libdir + "/girepository-1.0/Kavo-1.0.typelib",
            "opt/kavo/bin/kavo-ctl",
            libdir + "/pkgconfig/kavoprop.pc",
            "opt/kavo/include/kavoprop/kavoprop.h",
            "opt/kavo/share/doc/kavotegrasrc/examples/kavo_camera.py",
        ]
        for f in expected:
            self.assertIn(f, files)

    def test_a_fresh_configure_keeps_one_library_directory_under_any_prefix(self):
        # GNUInstallDirs alone picks the multiarch directory only for /usr,
        # while GStreamer's plugin directory has it under every prefix.
        with tempfile.TemporaryDirectory(prefix="kavo-configure-") as build:
            subprocess.run(["cmake", "-S", os.environ["KAVO_SOURCE_DIR"], "-B", build,
                            "-DCMAKE_INSTALL_PREFIX=/opt/kavo", "-DKAVO_BUILD_TESTS=OFF"],
                           check=True, stdout=subprocess.DEVNULL, timeout=300)
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                cache = dict(re.findall(r"^(\w+):[A-Z]+=(.*)$", f.read(), re.M))
        libdir = "lib/" + sysconfig.get_config_var("MULTIARCH")
        self.assertEqual(cache["CMAKE_INSTALL_LIBDIR"], libdir)
        self.assertEqual(cache["KAVO_PLUGIN_INSTALL_DIR"], libdir + "/gstreamer-1.0")

    def test_stand_ins_only_on_request(self):
        files = self.installed("/opt/kavo")
        platform = {os.path.basename(f) for f in files
                    if re.search(r"lib(nvbuf_utils|kavoprop|tegracam_sim)\.so", f)}
        if cached("KAVO_INSTALL_PLATFORM") in ("ON", "TRUE", "1", "YES", "on", "true"):
            self.assertTrue({"libnvbuf_utils.so.1", "libkavoprop.so.1",
                             "libtegracam_sim.so"} <= platform, platform)
        else:
            self.assertEqual(platform, set())

    def test_pkgconfig_points_into_the_prefix(self):
        files = self.installed("/opt/kavo")
        pc = next(f for f in files if f.endswith("/kavoprop.pc"))
        with open(os.path.join(self.dest, pc)) as f:
            text = f.read()
        self.assertIn("prefix=/opt/kavo\n", text)
        self.assertRegex(text, r"Libs: -L\$\{libdir\} -lkavoprop")


if __name__ == "__main__":
    unittest.main()
