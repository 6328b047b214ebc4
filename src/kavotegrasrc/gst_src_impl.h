// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>

#include "kavoprop/kavoprop.h"
#include "prop_system/property_interface.h"

#include <memory>
#include <string>

G_BEGIN_DECLS

#define GST_TYPE_KAVOTEGRASRC (gst_kavotegrasrc_get_type())
GType gst_kavotegrasrc_get_type(void);

GST_DEBUG_CATEGORY_EXTERN(gst_kavotegrasrc_debug_category);

G_END_DECLS

namespace tegra_mipi_cam
{

// The properties of the element's camera, opened if need be; null when it
// cannot be opened. The container stays valid while the caller holds it, even
// if the camera is closed or reopened meanwhile.
std::shared_ptr<prop_system::property_interface> get_open_device_instance(KavoProp* self);

// Sets the property `name` from `value`, converted to the property's own type
// (a menu entry by its text). Empty on success, else why not, for a person.
// A number outside the range is still set (the driver takes the nearest);
// `clamped`, if given, then says so.
std::string set_property_from_value(KavoProp* self, prop_system::property_interface& props,
                                    const gchar* name, const GValue* value,
                                    std::string* clamped = nullptr);

// Fills the KavoProp function table of the element type.
void gst_kavo_prop_init(gpointer g_iface, gpointer iface_data);

} // namespace tegra_mipi_cam
