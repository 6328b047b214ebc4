// SPDX-License-Identifier: LGPL-2.1-or-later
// A module that the API guard must reject: it imports one GStreamer and one GLib
// symbol that the boards' GStreamer 1.14 and GLib 2.56 lack, and one whose GIR
// tag is known to be wrong (exported long before 1.14), which must not count.
#include <gst/gst.h>

GstPad* kavo_guard_newer_gst(GstElement* element)
{
    return gst_element_request_pad_simple(element, "sink_%u");
}

gboolean kavo_guard_newer_glib(const gchar* const* a, const gchar* const* b)
{
    return g_strv_equal(a, b);
}

GstCaps* kavo_guard_wrong_tag(const GstCaps* caps)
{
    return gst_caps_copy_nth(caps, 0);
}
