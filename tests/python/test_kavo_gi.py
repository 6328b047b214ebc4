# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Kavo-1.0 bindings on kavotegrasrc elements, against the virtual camera."""
import unittest

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Kavo", "1.0")
from gi.repository import GLib, Gst, Kavo  # noqa: E402

from kavo_sim import SimConfig, SimTrace, camera  # noqa: E402

Gst.init(None)

GAIN = "0x009a2009"
EXPOSURE = "0x009a200a"


def source(serial="10710286"):
    src = Gst.ElementFactory.make("kavotegrasrc", None)
    src.set_property("serial", serial)
    return src


class Reading(unittest.TestCase):
    def test_values_come_back_in_their_python_type(self):
        cases = [
            ("ExposureTime", float, 10000.0),
            ("Gain", float, 0.0),
            ("StrobeDuration", int, 1000),
            ("FlipHorizontal", bool, False),
            ("TriggerMode", str, "Off"),
            ("TriggerSoftware", bool, False),  # a button reads as not pressed
        ]
        with SimConfig(camera()):
            src = source()
            for name, kind, expected in cases:
                with self.subTest(name=name):
                    value = Kavo.Prop.get_property(src, name)
                    self.assertIs(type(value), kind)
                    self.assertEqual(value, expected)

    def test_range_is_typed_as_the_value(self):
        with SimConfig(camera()):
            src = source()
            self.assertEqual(src.get_range("StrobeDuration"), (0, 100000, 1000, 1))
            self.assertEqual(src.get_range("TriggerMode")[2], "Off")

    def test_names_list_every_control(self):
        with SimConfig(camera()):
            names = source().get_property_names()
        self.assertIn("ExposureTime", names)
        self.assertIn("TriggerSoftware", names)
        self.assertEqual(len(names), len(set(names)))

    def test_device_list_describes_each_camera(self):
        with SimConfig(camera("video0", "10710286"), camera("video3", "10710290", "MIPI-CAM 12M")):
            devices = source().get_device_list()
        self.assertEqual(
            [(d.serial, d.model, d.identifier, d.connection_type) for d in devices],
            [("10710286", "MIPI-CAM 33M", "/dev/video0", "tegra"),
             ("10710290", "MIPI-CAM 12M", "/dev/video3", "tegra")])

    def test_device_list_is_empty_without_cameras(self):
        with SimConfig():
            self.assertEqual(source().get_device_list(), [])


class Writing(unittest.TestCase):
    # (property, value from Python, control, raw value at the driver)
    CASES = [
        ("Gain", 4.5, GAIN, "45"),
        ("Gain", 4, GAIN, "40"),  # a Python int arrives as a gint
        ("ExposureTime", 5000, EXPOSURE, "5000"),
        ("StrobeDuration", 2500, "0x00981004", "2500"),
        ("StrobeDuration", 2500.0, "0x00981004", "2500"),
        ("FlipHorizontal", True, "0x00981007", "1"),
        ("TriggerSource", "Line 3", "0x00981002", "3"),
        ("TriggerSoftware", True, "0x00981003", "1"),
    ]

    def test_each_type_reaches_the_driver(self):
        with SimConfig(camera()):
            src = source()
            src.get_property_names()  # opens the camera outside the traces
            for name, value, control, raw in self.CASES:
                with self.subTest(name=name, value=value), SimTrace() as trace:
                    self.assertTrue(Kavo.Prop.set_property(src, name, value))
                    self.assertEqual(
                        [line.split(" -> ")[0] for line in trace.matching("S_EXT_CTRLS")],
                        ["video0 S_EXT_CTRLS id=%s value=%s" % (control, raw)])

    def test_a_set_value_reads_back(self):
        with SimConfig(camera()):
            src = source()
            Kavo.Prop.set_property(src, "Gain", 4.5)
            self.assertEqual(Kavo.Prop.get_property(src, "Gain"), 4.5)


class Errors(unittest.TestCase):
    # (call, error code, words the message must hold)
    CASES = [
        (lambda src: Kavo.Prop.get_property(src, "Gian"), Kavo.PropError.UNKNOWN_PROPERTY,
         ['"Gian"', 'did you mean "Gain"']),
        (lambda src: Kavo.Prop.set_property(src, "NoSuchThing", 1), Kavo.PropError.UNKNOWN_PROPERTY,
         ['no property "NoSuchThing"']),
        (lambda src: src.get_range("exposuretime"), Kavo.PropError.UNKNOWN_PROPERTY,
         ['did you mean "ExposureTime"']),
        (lambda src: Kavo.Prop.set_property(src, "OffsetX", 2.5), Kavo.PropError.FAILED,
         ["refused OffsetX = 2.5 (gdouble): it takes an integer, range 0 .. 4096"]),
        (lambda src: Kavo.Prop.set_property(src, "Gain", "loud"), Kavo.PropError.FAILED,
         ['refused Gain = "loud" (gchararray): it takes a double, range 0 .. 48']),
        (lambda src: Kavo.Prop.set_property(src, "FlipHorizontal", 2), Kavo.PropError.FAILED,
         ["refused FlipHorizontal = 2 (gint): it takes a boolean"]),
        (lambda src: Kavo.Prop.set_property(src, "TriggerSource", "Line 2"), Kavo.PropError.FAILED,
         ['it takes an enum, one of "Software", "Line 1", "Line 3"']),
        (lambda src: Kavo.Prop.set_property(src, "StrobeDuration", 2500), Kavo.PropError.FAILED,
         ["refused StrobeDuration = 2500 (gint): it takes an integer, range 0 .. 100000"]),
    ]

    def test_bad_calls_raise_with_the_reason(self):
        # Strobe Duration stops answering, as a sensor off the I2C bus would.
        mute = dict(camera(), faults={"fail_controls": ["0x00981004"]})
        with SimConfig(mute):
            src = source()
            for call, code, words in self.CASES:
                with self.subTest(words=words):
                    with self.assertRaises(GLib.Error) as caught:
                        call(src)
                    self.assertEqual(caught.exception.domain, "kavo-prop-error-quark")
                    self.assertEqual(caught.exception.code, int(code))
                    for w in words:
                        self.assertIn(w, caught.exception.message)

    def test_a_refused_value_reaches_no_driver_write(self):
        with SimConfig(camera()):
            src = source()
            src.get_property_names()
            with SimTrace() as trace:
                with self.assertRaises(GLib.Error):
                    Kavo.Prop.set_property(src, "OffsetX", 2.5)
                self.assertEqual(trace.matching("S_EXT_CTRLS"), [])

    def test_a_missing_camera_is_told_apart_from_a_missing_property(self):
        with SimConfig(camera("video0", "10710286")):
            src = source("99999999")
            with self.assertRaises(GLib.Error) as caught:
                Kavo.Prop.get_property(src, "Gain")
            self.assertEqual(caught.exception.code, int(Kavo.PropError.NO_CAMERA))
            self.assertIn("could not be opened", caught.exception.message)
            # The name list too: an empty list would read as a camera without properties.
            with self.assertRaises(GLib.Error) as caught:
                src.get_property_names()
            self.assertEqual(caught.exception.code, int(Kavo.PropError.NO_CAMERA))


if __name__ == "__main__":
    unittest.main()
