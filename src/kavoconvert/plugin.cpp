// SPDX-License-Identifier: LGPL-2.1-or-later
// The converter's plugin descriptor and entry points: a plugin of its own,
// so that the camera plugin does not depend on OpenCV.

#include "gstkavoconvert.h"

#include <gst/gst.h>

// Registers the converter element with GStreamer and holds the debug category its log lines use.
// The dynamic loader's get_desc and the static register function both draw on plugin_desc, so
// either route ends in plugin_init.
GST_DEBUG_CATEGORY(gst_kavoconvert_debug_category);

namespace
{

gboolean plugin_init(GstPlugin* plugin)
{
    // Keeps a repeated call from initialising the category again.
    if (gst_kavoconvert_debug_category == nullptr) {
        GST_DEBUG_CATEGORY_INIT(gst_kavoconvert_debug_category, "kavoconvert", 0,
                                "kavoconvert debug category");
    }
    // With no rank, autoplugging passes the element over; a pipeline has to name it.
    return gst_element_register(plugin, "kavoconvert", GST_RANK_NONE, GST_TYPE_KAVOCONVERT);
}

const GstPluginDesc plugin_desc = {
    1,
    14,
    "kavoconvert",
    "Converter of the raw frames of kavotegrasrc's cameras",
    plugin_init,
    "1.1.1",
    "LGPL",
    "kavotegrasrc",
    "kavotegrasrc",
    "https://github.com/kavotegrasrc/kavotegrasrc",
    nullptr,
    {nullptr},
};

} // namespace

extern "C" {

// The loader derives this symbol from the plugin's file name, so it needs C linkage and this exact
// spelling.
GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_kavoconvert_get_desc(void);
GST_PLUGIN_EXPORT void gst_plugin_kavoconvert_register(void);

const GstPluginDesc* gst_plugin_kavoconvert_get_desc(void)
{
    return &plugin_desc;
}

void gst_plugin_kavoconvert_register(void)
{
    gst_plugin_register_static(plugin_desc.major_version, plugin_desc.minor_version,
                               plugin_desc.name, plugin_desc.description, plugin_desc.plugin_init,
                               plugin_desc.version, plugin_desc.license, plugin_desc.source,
                               plugin_desc.package, plugin_desc.origin);
}

} // extern "C"
