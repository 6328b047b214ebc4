# SPDX-License-Identifier: LGPL-2.1-or-later
"""Without an NVMM buffer library the plugin loads and streams system memory.

A JetPack 6 board has no libnvbuf_utils and a machine without a board has
neither library. Here the plugin and kavo-ctl are copied out of the build
tree, where the path relative to themselves that finds our stand-ins leads
nowhere; the same binaries in place find the stand-in, which the control
cases check, so the test sees the difference and not a broken copy.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kavo_sim import SimConfig, camera

BUILD = os.environ["KAVO_BINARY_DIR"]
PLUGIN = os.path.join(BUILD, "src", "kavotegrasrc", "libkavotegrasrc.so")
KAVO_CTL = os.path.join(BUILD, "tools", "kavo-ctl", "kavo-ctl")
WARNING = "No NVMM caps, system memory only"

# Two caps queries on two elements, then five frames into a sink that takes
# anything: prints whether NVMM was offered and how many frames came.
CHILD = """
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
nvmm = False
for _ in range(2):
    src = Gst.ElementFactory.make("kavotegrasrc")
    caps = src.get_static_pad("src").query_caps(None)
    for i in range(caps.get_size()):
        nvmm = nvmm or caps.get_features(i).contains("memory:NVMM")
    src.set_state(Gst.State.NULL)
print("nvmm" if nvmm else "no-nvmm")
pipeline = Gst.parse_launch("kavotegrasrc num-buffers=5 ! fakesink name=sink signal-handoffs=true")
frames = []
pipeline.get_by_name("sink").connect("handoff", lambda s, b, p: frames.append(b.pts))
pipeline.set_state(Gst.State.PLAYING)
msg = pipeline.get_bus().timed_pop_filtered(30 * Gst.SECOND,
                                            Gst.MessageType.EOS | Gst.MessageType.ERROR)
pipeline.set_state(Gst.State.NULL)
print("eos" if msg and msg.type == Gst.MessageType.EOS else "no-eos")
print("frames", len(frames))
"""


def nvmm_libraries_in(pid="self"):
    with open(f"/proc/{pid}/maps") as f:
        return [line.split()[-1] for line in f if "libnvbuf" in line]


class NoBufferLibrary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavo-no-nvmm-")
        os.mkdir(os.path.join(self.dir, "plugins"))
        shutil.copy(PLUGIN, os.path.join(self.dir, "plugins"))
        shutil.copy(KAVO_CTL, self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def env(self, copied):
        plugins = os.path.join(self.dir, "plugins") if copied else os.path.dirname(PLUGIN)
        name = "copied" if copied else "in-place"
        return dict(os.environ,
                    GST_PLUGIN_PATH=plugins,
                    GST_REGISTRY=os.path.join(self.dir, name + ".bin"),
                    GST_DEBUG="kavotegrasrc:4",
                    GST_DEBUG_NO_COLOR="1")

    def run_child(self, copied):
        with SimConfig(camera()):
            return subprocess.run([sys.executable, "-c", CHILD], env=self.env(copied),
                                  timeout=120, capture_output=True, text=True)

    def test_nothing_in_this_process_provides_a_buffer_library(self):
        # The preloaded virtual camera and the interpreter must not bring one
        # in, or the copied plugin would find it by its name.
        self.assertEqual(nvmm_libraries_in(), [])

    def test_plugin_needs_no_buffer_library(self):
        out = subprocess.run(["readelf", "-d", PLUGIN], check=True, capture_output=True,
                             text=True).stdout
        self.assertIn("(NEEDED)", out)
        self.assertNotIn("libnvbuf", out)

    def test_inspect_loads_the_plugin(self):
        r = subprocess.run(["gst-inspect-1.0", "kavotegrasrc"], env=self.env(True),
                           timeout=120, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kavotegrasrc", r.stdout)
        self.assertIn(os.path.join(self.dir, "plugins"), r.stdout)

    def test_streams_system_memory_and_says_why_once(self):
        cases = [
            # copied, NVMM offered, warning lines
            (True, "no-nvmm", 1),
            (False, "nvmm", 0),
        ]
        for copied, offered, warnings in cases:
            with self.subTest(copied=copied):
                r = self.run_child(copied)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split("\n")[:3], [offered, "eos", "frames 5"],
                                 r.stdout + r.stderr)
                lines = [l for l in r.stderr.splitlines() if WARNING in l]
                self.assertEqual(len(lines), warnings, r.stderr)
                if warnings:
                    # It names the library looked for and the loader's reason.
                    self.assertIn("libnvbuf_utils.so.1: cannot open shared object file",
                                  lines[0])
                    self.assertIn("libnvbufsurface", lines[0])

    def test_kavo_ctl_list_says_so_in_one_line(self):
        for copied, expected in ((True, 1), (False, 0)):
            with self.subTest(copied=copied):
                ctl = os.path.join(self.dir, "kavo-ctl") if copied else KAVO_CTL
                env = self.env(copied)
                env.pop("GST_DEBUG")
                with SimConfig(camera()):
                    r = subprocess.run([ctl, "list"], env=env, timeout=120,
                                       capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("10710286", r.stdout)
                lines = [l for l in r.stderr.splitlines() if "no NVMM caps" in l]
                self.assertEqual(len(lines), expected, r.stderr)
                self.assertEqual("memory:NVMM" in r.stdout, not copied, r.stdout)


if __name__ == "__main__":
    unittest.main()
