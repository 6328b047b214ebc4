# SPDX-License-Identifier: LGPL-2.1-or-later
"""The plugin module's two entry points: nothing else is exported, and an
application that links the plugin in registers it without the registry."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kavo_sim import camera

MODULE = os.path.join(os.environ["KAVO_BINARY_DIR"], "src", "kavotegrasrc", "libkavotegrasrc.so")

# Registers the module by hand, with no plugin path to find it on.
CHILD = """
import ctypes
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
assert Gst.Registry.get().find_plugin("kavotegrasrc") is None, "found on a plugin path"
module = ctypes.CDLL(%r, mode=ctypes.RTLD_GLOBAL)
module.gst_plugin_kavotegrasrc_register.restype = ctypes.c_int
print("registered", module.gst_plugin_kavotegrasrc_register())
element = Gst.ElementFactory.find("kavotegrasrc")
provider = Gst.DeviceProviderFactory.find("kavotegradeviceprovider")
print("ranks", element.get_rank(), provider.get_rank())
src = Gst.ElementFactory.make("kavotegrasrc")
print("ready", src.set_state(Gst.State.READY) == Gst.StateChangeReturn.SUCCESS)
src.set_state(Gst.State.NULL)
"""


class PluginEntry(unittest.TestCase):
    def test_only_the_two_entry_points_are_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", MODULE], check=True, timeout=60,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(names, ["gst_plugin_kavotegrasrc_get_desc",
                                 "gst_plugin_kavotegrasrc_register"])

    def test_static_registration_registers_both_features(self):
        tmp = tempfile.mkdtemp(prefix="kavo-entry-")
        try:
            os.mkdir(os.path.join(tmp, "no-plugins"))
            config = os.path.join(tmp, "cameras.json")
            with open(config, "w") as f:
                json.dump({"cameras": [camera("video0")]}, f)
            env = dict(os.environ,
                       TEGRACAM_SIM_CONFIG=config,
                       GST_REGISTRY=os.path.join(tmp, "registry.bin"),
                       GST_REGISTRY_FORK="no",
                       GST_PLUGIN_PATH=os.path.join(tmp, "no-plugins"),
                       GST_PLUGIN_SYSTEM_PATH_1_0=os.path.join(tmp, "no-plugins"))
            out = subprocess.run([sys.executable, "-c", CHILD % MODULE], env=env, check=True,
                                 timeout=60, stdout=subprocess.PIPE,
                                 universal_newlines=True).stdout
        finally:
            shutil.rmtree(tmp)
        self.assertEqual(out.splitlines(), ["registered 1", "ranks 0 256", "ready True"])


if __name__ == "__main__":
    unittest.main()
