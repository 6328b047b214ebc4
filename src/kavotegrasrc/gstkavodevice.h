// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/stream_types.h"

#include <gst/gst.h>

G_BEGIN_DECLS

#define KAVO_TYPE_TEGRA_DEVICE (kavo_tegra_device_get_type())
GType kavo_tegra_device_get_type(void);

G_END_DECLS

// A new floating device for one camera, creating elements from `factory`;
// `caps` are the camera's as its element announces them (the device keeps a
// reference of its own).
GstDevice* kavo_tegra_device_new(GstElementFactory* factory, const helper::device_info& info,
                                 GstCaps* caps);
