// SPDX-License-Identifier: LGPL-2.1-or-later
// kavoconvert: grey and Bayer frames of every layout the cameras deliver,
// into GRAY8/GRAY16_LE, demosaiced RGB/BGRx, or 8-bit Bayer for bayer2rgb.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN(gst_kavoconvert_debug_category);

#define GST_TYPE_KAVOCONVERT (gst_kavoconvert_get_type())
GType gst_kavoconvert_get_type(void);

G_END_DECLS
