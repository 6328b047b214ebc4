# SPDX-License-Identifier: LGPL-2.1-or-later
"""GStreamer's registry looks at the plugin again when camera nodes come or go.

Each case starts two fresh processes on one registry file; the second one
loads the plugin only when the registry found the plugin's dependencies changed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kavo_sim import camera

CHILD = """
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
plugin = Gst.Registry.get().find_plugin("kavotegrasrc")
print("missing" if plugin is None else "loaded" if plugin.is_loaded() else "cached")
"""


class RegistryNoticesCameras(unittest.TestCase):
    # (cameras at the first start, cameras at the second)
    CASES = [
        ("nothing changed", [], [], "cached"),
        ("same camera", [camera("video0")], [camera("video0")], "cached"),
        ("camera plugged in", [camera("video0")],
         [camera("video0"), camera("video1", "10710287")], "loaded"),
        ("camera removed", [camera("video0"), camera("video1", "10710287")],
         [camera("video0")], "loaded"),
        ("first camera", [], [camera("video0")], "loaded"),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavo-registry-")
        os.mkdir(os.path.join(self.dir, "no-system-plugins"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def start(self, case, cameras):
        config = os.path.join(self.dir, case + ".json")
        text = json.dumps({"cameras": cameras})
        # Cameras plugged or unplugged are a new file; the same ones, the same file.
        if not os.path.exists(config) or open(config).read() != text:
            with open(config + ".next", "w") as f:
                f.write(text)
            os.replace(config + ".next", config)
        env = dict(os.environ,
                   TEGRACAM_SIM_CONFIG=config,
                   GST_REGISTRY=os.path.join(self.dir, case + ".bin"),
                   GST_REGISTRY_FORK="no",
                   GST_PLUGIN_SYSTEM_PATH_1_0=os.path.join(self.dir, "no-system-plugins"))
        out = subprocess.run([sys.executable, "-c", CHILD], env=env, check=True, timeout=60,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
        return out.strip()

    def test_node_times_stay_while_the_camera_does(self):
        # Times that moved on every second made each new process re-read the
        # plugin, and so made the cached cases above depend on the clock.
        self.start("times", [camera("video0")])
        config = os.path.join(self.dir, "times.json")
        env = dict(os.environ, TEGRACAM_SIM_CONFIG=config)
        node_ns = subprocess.run(
            [sys.executable, "-c", "import os; print(os.stat('/dev/video0').st_mtime_ns)"],
            env=env, check=True, timeout=60, stdout=subprocess.PIPE,
            universal_newlines=True).stdout.strip()
        self.assertEqual(int(node_ns), os.stat(config).st_mtime_ns)

    def test_cases(self):
        for name, first, second, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(self.start(name, first), "loaded")  # a new registry scans it
                self.assertEqual(self.start(name, second), expected)


if __name__ == "__main__":
    unittest.main()
