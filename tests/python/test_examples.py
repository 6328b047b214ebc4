# SPDX-License-Identifier: LGPL-2.1-or-later
"""The C and Python examples, run as a user would, on the virtual camera."""
import os
import subprocess
import sys
import unittest

from kavo_sim import SimConfig, SimTrace, camera

EXAMPLES = os.path.join(os.environ["KAVO_SOURCE_DIR"], "examples")


def run(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)


class Examples(unittest.TestCase):
    # (command, exit status, words in the output, control write at the driver or None)
    CASES = [
        ([os.environ["KAVO_EXAMPLE_C"]], 0,
         ["ExposureTime (double)", "TriggerMode (enum)",
          "ExposureTime 10000.000000 (13.000000 .. 1000000.000000)"],
         "S_EXT_CTRLS id=0x009a200a value=20000"),
        ([os.environ["KAVO_EXAMPLE_C"], "99999999"], 1, ["could not be opened"], None),
        ([sys.executable, os.path.join(EXAMPLES, "kavo_camera.py"), "--set", "Gain=4.5",
          "--frames", "3"], 0,
         ["serial 10710286  model MIPI-CAM 33M", "set Gain = 4.5",
          "TriggerMode      enum    = Off", "caps: video/", "frame 2: "],
         "S_EXT_CTRLS id=0x009a2009 value=45"),
        ([sys.executable, os.path.join(EXAMPLES, "kavo_camera.py"), "--set", "Gain=loud"], 1,
         ['refused Gain = "loud" (gchararray): it takes a double'], None),
        ([sys.executable, os.path.join(EXAMPLES, "kavo_camera.py"), "--serial", "99999999"], 1,
         ["no camera with serial 99999999"], None),
    ]

    def test_cases(self):
        with SimConfig(camera()):
            for argv, status, words, write in self.CASES:
                with self.subTest(argv=argv[1:]), SimTrace() as trace:
                    result = run(argv)
                    output = result.stdout + result.stderr
                    self.assertEqual(result.returncode, status, output)
                    for w in words:
                        self.assertIn(w, output)
                    writes = [line.split(" ", 1)[1].split(" -> ")[0]
                              for line in trace.matching("S_EXT_CTRLS")]
                    if write:
                        self.assertIn(write, writes)  # besides the stream setup's own
                    else:
                        self.assertEqual(writes, [])


class ReadmeExample(unittest.TestCase):
    def test_the_c_page_shows_the_c_example_as_it_is(self):
        with open(os.path.join(os.environ["KAVO_SOURCE_DIR"], "docs", "c.md")) as f:
            page = f.read()
        with open(os.path.join(EXAMPLES, "kavoprop_properties.c")) as f:
            example = f.read()
        self.assertIn("```c\n" + example + "```\n", page)


if __name__ == "__main__":
    unittest.main()
