// SPDX-License-Identifier: LGPL-2.1-or-later
// Which caps kavoconvert takes and gives, and which output an input may
// become: grey becomes GRAY8 or GRAY16_LE, Bayer becomes RGB, BGRx or 8-bit
// Bayer of the same pattern.
#pragma once

#include "raw/raw_image.h"

#include <gst/gst.h>

#include <optional>

namespace kavo_convert
{

enum class output { rgb, bgrx, gray8, gray16, bayer8 };

// The pad templates' caps, system memory only.
GstCaps* sink_template_caps();
GstCaps* src_template_caps();

// The caps on the other side of `caps` (given for the pad of `direction`),
// intersected with `filter` when there is one.
GstCaps* transform_caps(GstPadDirection direction, GstCaps* caps, GstCaps* filter);

// What set_caps needs of a pair of fixed caps.
struct conversion {
    raw_image::format in;
    output out = output::rgb;
    int width = 0;
    int height = 0;
};

// The conversion of `in` into `out`; nothing, with the reason in `why`, for
// caps that do not fit together.
std::optional<conversion> conversion_of(GstCaps* in, GstCaps* out, std::string* why);

} // namespace kavo_convert
