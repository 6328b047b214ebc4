// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>

// Lets C and C++ code fetch the device provider's GType through C linkage.
G_BEGIN_DECLS

#define KAVO_TYPE_TEGRA_DEVICE_PROVIDER (kavo_tegra_device_provider_get_type())
GType kavo_tegra_device_provider_get_type(void);

G_END_DECLS
