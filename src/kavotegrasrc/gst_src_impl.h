// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>

#include "kavoprop/kavoprop.h"

G_BEGIN_DECLS

#define GST_TYPE_KAVOTEGRASRC (gst_kavotegrasrc_get_type())
GType gst_kavotegrasrc_get_type(void);

GST_DEBUG_CATEGORY_EXTERN(gst_kavotegrasrc_debug_category);

G_END_DECLS

namespace tegra_mipi_cam {

class device_state;

// The element's camera, opened if need be; null when it cannot be opened.
device_state* get_open_device_instance(KavoProp* self);

// Fills the KavoProp function table of the element type.
void gst_kavo_prop_init(gpointer g_iface, gpointer iface_data);

} // namespace tegra_mipi_cam
