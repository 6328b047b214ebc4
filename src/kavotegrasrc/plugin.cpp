// SPDX-License-Identifier: LGPL-2.1-or-later
// The plugin descriptor and entry points; everything else is registered from here.

#include "gst_src_impl.h"
#include "gstkavodeviceprovider.h"
#include "helper/gstlog.h"

#include <gst/gst.h>

GST_DEBUG_CATEGORY(gst_kavotegrasrc_debug_category);

namespace
{

constexpr const char* plugin_name = "kavotegrasrc";
constexpr const char* plugin_description = "kavotegrasrc Video Source";
constexpr const char* plugin_version = "1.1.1";
constexpr const char* plugin_license = "LGPL";
constexpr const char* plugin_source = "kavotegrasrc";
constexpr const char* plugin_package = "kavotegrasrc";
constexpr const char* plugin_origin = "https://github.com/kavotegrasrc/kavotegrasrc";

gboolean plugin_init(GstPlugin* plugin)
{
    if (gst_kavotegrasrc_debug_category == nullptr) {
        GST_DEBUG_CATEGORY_INIT(gst_kavotegrasrc_debug_category, "kavotegrasrc", 0,
                                "kavotegrasrc debug category");
    }
    gstlog::set_up_gst_log(gst_kavotegrasrc_debug_category);

    // A camera node coming or going makes the registry look at the plugin
    // again instead of trusting its cached entry.
    static const gchar* device_dirs[] = {"/dev", nullptr};
    static const gchar* video_nodes[] = {"video", nullptr};
    gst_plugin_add_dependency(plugin, nullptr, device_dirs, video_nodes,
                              GST_PLUGIN_DEPENDENCY_FLAG_FILE_NAME_IS_PREFIX);

    // A feature that fails to register leaves the other one usable.
    gst_device_provider_register(plugin, "kavotegradeviceprovider", GST_RANK_PRIMARY,
                                 kavo_tegra_device_provider_get_type());
    gst_element_register(plugin, "kavotegrasrc", GST_RANK_NONE, GST_TYPE_KAVOTEGRASRC);
    return TRUE;
}

const GstPluginDesc plugin_desc = {
    1,
    14,
    plugin_name,
    plugin_description,
    plugin_init,
    plugin_version,
    plugin_license,
    plugin_source,
    plugin_package,
    plugin_origin,
    nullptr,
    {nullptr},
};

} // namespace

extern "C" {

GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_kavotegrasrc_get_desc(void);
GST_PLUGIN_EXPORT void gst_plugin_kavotegrasrc_register(void);

const GstPluginDesc* gst_plugin_kavotegrasrc_get_desc(void)
{
    return &plugin_desc;
}

void gst_plugin_kavotegrasrc_register(void)
{
    gst_plugin_register_static(plugin_desc.major_version, plugin_desc.minor_version,
                               plugin_desc.name, plugin_desc.description, plugin_desc.plugin_init,
                               plugin_desc.version, plugin_desc.license, plugin_desc.source,
                               plugin_desc.package, plugin_desc.origin);
}

} // extern "C"
