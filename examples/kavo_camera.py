#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Lists the cameras, opens one, prints and sets its properties, grabs frames.

    python3 kavo_camera.py [--serial SERIAL] [--frames N] [--caps CAPS] [--set NAME=VALUE ...]

Needs python3-gi, the kavotegrasrc plugin (GST_PLUGIN_PATH) and the Kavo-1.0
typelib (GI_TYPELIB_PATH where it is not installed under /usr).
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Kavo", "1.0")
from gi.repository import GLib, Gst, Kavo  # noqa: E402


def list_cameras():
    """The cameras that kavotegradeviceprovider shows to a device monitor."""
    monitor = Gst.DeviceMonitor.new()
    monitor.add_filter("Source/Video", None)
    monitor.start()
    devices = [d for d in monitor.get_devices() if d.has_classes("kavo")]
    monitor.stop()
    return devices


def parse_value(text):
    """NAME=VALUE from the command line: a number, true/false, else the text."""
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    return text


def print_properties(src):
    for name in src.get_property_names():
        kind = src.get_property_type(name)
        if kind == "button":
            print("  %-16s button" % name)
            continue
        value = Kavo.Prop.get_property(src, name)
        low, high, default, step = src.get_range(name)
        if kind == "enum":
            limits = "one of " + ", ".join(src.get_menu_entries(name) or [])
        elif kind == "boolean":
            limits = "True or False"
        else:
            limits = "%s .. %s, step %s" % (low, high, step)
        print("  %-16s %-7s = %-10s (%s; default %s)" % (name, kind, value, limits, default))


def grab(src, frames, caps):
    """Pulls frames from an appsink and prints their caps and sizes."""
    pipeline = Gst.Pipeline.new("grab")
    sink = Gst.ElementFactory.make("appsink", None)
    sink.set_property("sync", False)
    sink.set_property("caps", Gst.Caps.from_string(caps))
    pipeline.add(src)
    pipeline.add(sink)
    if not src.link(sink):
        raise RuntimeError("the camera offers nothing that fits %s" % caps)
    pipeline.set_state(Gst.State.PLAYING)
    try:
        for n in range(frames):
            sample = sink.emit("try-pull-sample", 5 * Gst.SECOND)
            if sample is None:
                msg = pipeline.get_bus().pop_filtered(Gst.MessageType.ERROR)
                if msg is None:
                    raise RuntimeError("no frame within 5 s")
                error, debug = msg.parse_error()
                reason = "%s (%s)" % (error.message, debug.splitlines()[-1]) if debug else error.message
                raise RuntimeError(reason)
            if n == 0:
                print("caps: %s" % sample.get_caps().to_string())
            print("frame %d: %d bytes" % (n, sample.get_buffer().get_size()))
    finally:
        pipeline.set_state(Gst.State.NULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serial", help="the camera to open (default: the first one)")
    parser.add_argument("--frames", type=int, default=5)
    # Frames in system memory, which Python can read; the camera also offers
    # video/x-bayer(memory:NVMM) for zero-copy pipelines.
    parser.add_argument("--caps", default="video/x-raw; video/x-bayer")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    Gst.init(None)

    cameras = list_cameras()
    print("cameras:")
    for device in cameras:
        props = device.get_properties()
        print("  %s  serial %s  model %s" % (device.get_display_name(),
                                            props.get_string("serial"), props.get_string("model")))
    if not cameras:
        print("no camera found", file=sys.stderr)
        return 1
    chosen = cameras[0]
    if args.serial:
        chosen = next((d for d in cameras if d.get_properties().get_string("serial") == args.serial),
                      None)
        if chosen is None:
            print("no camera with serial %s" % args.serial, file=sys.stderr)
            return 1
    src = chosen.create_element(None)

    try:
        for assignment in args.set:
            name, _, text = assignment.partition("=")
            Kavo.Prop.set_property(src, name, parse_value(text))
            print("set %s = %s" % (name, Kavo.Prop.get_property(src, name)))
        print("properties:")
        print_properties(src)
    except GLib.Error as e:
        print(e.message, file=sys.stderr)
        return 1

    try:
        grab(src, args.frames, args.caps)
    except RuntimeError as e:
        print("capture failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
