# SPDX-License-Identifier: LGPL-2.1-or-later
"""Virtual camera configurations and traces for the Python tests.

The driver is preloaded into the interpreter by the test's environment and
reads TEGRACAM_SIM_CONFIG and TEGRACAM_SIM_TRACE afresh at every check.
"""
import json
import os
import tempfile


def camera(node="video0", serial="10710286", model="MIPI-CAM 33M"):
    """One camera with the driver's built-in modes and controls."""
    return {"node": node, "serial": serial, "model": model}


class SimConfig:
    """Points the driver at a configuration for the life of a with block."""

    def __init__(self, *cameras):
        self.cameras = list(cameras)

    def __enter__(self):
        fd, self.path = tempfile.mkstemp(prefix="kavo-py-sim-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump({"pace": "unpaced", "fill": "header", "cameras": self.cameras}, f)
        self.previous = os.environ.get("TEGRACAM_SIM_CONFIG")
        os.environ["TEGRACAM_SIM_CONFIG"] = self.path
        os.listdir("/dev")  # the driver takes the file in at the next listing
        return self

    def __exit__(self, *exc):
        if self.previous is None:
            del os.environ["TEGRACAM_SIM_CONFIG"]
        else:
            os.environ["TEGRACAM_SIM_CONFIG"] = self.previous
        os.remove(self.path)
        os.listdir("/dev")


class SimTrace:
    """Collects the driver's trace lines written inside a with block."""

    def __enter__(self):
        fd, self.path = tempfile.mkstemp(prefix="kavo-py-trace-", suffix=".txt")
        os.close(fd)
        self.previous = os.environ.get("TEGRACAM_SIM_TRACE")
        os.environ["TEGRACAM_SIM_TRACE"] = self.path
        return self

    def __exit__(self, *exc):
        if self.previous is None:
            del os.environ["TEGRACAM_SIM_TRACE"]
        else:
            os.environ["TEGRACAM_SIM_TRACE"] = self.previous
        os.remove(self.path)

    def matching(self, needle):
        with open(self.path) as f:
            return [line.rstrip("\n") for line in f if needle in line]
