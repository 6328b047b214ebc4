# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library's own debug lines reach GStreamer's log when SPDLOG_LEVEL asks.

Each case runs a short pipeline in a fresh process, since the library logger
takes its level once, when the plugin is loaded.
"""
import json
import os
import subprocess
import tempfile
import unittest

from kavo_sim import camera

# A debug-level line of the library: stream setup weighs each sensor mode.
DEBUG_LINE = "Found mode with fps"


class LibraryDebugLines(unittest.TestCase):
    # (SPDLOG_LEVEL, whether the library's debug lines show)
    CASES = [
        (None, False),
        ("info", False),
        ("debug", True),
        ("gst-sink=debug", True),
        ("trace", True),
    ]

    def run_pipeline(self, spdlog_level):
        with tempfile.TemporaryDirectory(prefix="kavo-log-") as d:
            config = os.path.join(d, "cams.json")
            with open(config, "w") as f:
                json.dump({"pace": "unpaced", "fill": "header", "cameras": [camera()]}, f)
            env = dict(os.environ, TEGRACAM_SIM_CONFIG=config, GST_DEBUG="kavotegrasrc:5",
                       GST_DEBUG_NO_COLOR="1")
            env.pop("SPDLOG_LEVEL", None)
            if spdlog_level is not None:
                env["SPDLOG_LEVEL"] = spdlog_level
            done = subprocess.run(
                ["gst-launch-1.0", "-q", "kavotegrasrc", "num-buffers=1", "!", "fakesink"],
                env=env, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                universal_newlines=True)
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            return done.stderr

    def test_cases(self):
        for level, shown in self.CASES:
            with self.subTest(SPDLOG_LEVEL=level):
                log = self.run_pipeline(level)
                # The info lines always come, so the log itself works.
                self.assertIn("Enumerating /dev/videoX devices", log)
                self.assertEqual(DEBUG_LINE in log, shown)


if __name__ == "__main__":
    unittest.main()
