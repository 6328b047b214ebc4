// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_caps_generate.h"

#include "device_state.h"
#include "helper/gstlog.h"
#include "img/gst_interop.h"
#include "nvmm_library.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace gst_helper
{

namespace
{

// Turns a camera's stream descriptions into the GstCaps offered for negotiation. Each description
// supplies a pixel format, a memory kind and a span of sizes, while its frame rates come from a
// callback asked per size. A description with one size becomes one structure; a wider one becomes
// a series of fixed sizes from largest to smallest, followed by a range covering the whole span.
// Descriptions that cannot be expressed are logged and skipped, so one bad entry does not cost the
// others. Structures change owner on the way: a helper that fails to fill one leaves it to its
// caller to free, and appending hands it to the caps.
constexpr std::array<img::dim, 19> standard_resolutions = {{
    {7680, 4800}, {7680, 4320}, {4096, 3072}, {3840, 2160}, {2560, 1440},
    {2048, 1536}, {1920, 1200}, {1920, 1080}, {1440, 1080}, {1280, 720},
    {960, 720},   {720, 480},   {640, 480},   {576, 480},   {544, 480},
    {360, 280},   {352, 288},   {320, 240},   {128, 96},
}};

// Any kind other than NVMM is named as system memory.
const char* memory_feature(helper::buffer_memory memory)
{
    return memory == helper::buffer_memory::nvmm ? "memory:NVMM" : "memory:SystemMemory";
}

// Takes over `s`: the caps own both the structure and the new features object afterwards, so the
// caller must not free either.
void append_with_feature(GstCaps* caps, GstStructure* s, helper::buffer_memory memory)
{
    gst_caps_append_structure_full(caps, s, gst_caps_features_new(memory_feature(memory), nullptr));
}

struct fraction {
    gint num = 0;
    gint denom = 1;
};

// The fraction comes out reduced, for example 12.5 gives 25/2 and 30.0 gives 30/1.
fraction to_fraction(double value)
{
    fraction f;
    gst_util_double_to_fraction(value, &f.num, &f.denom);
    return f;
}

// `value` must still be zeroed (G_VALUE_INIT), since g_value_init() refuses one that already holds
// a type.
void set_fraction(GValue* value, fraction f)
{
    g_value_init(value, GST_TYPE_FRACTION);
    gst_value_set_fraction(value, f.num, f.denom);
}

// The grid starts at `min`, not at 0: with min 100 and step 16, 116 is on it and 112 is not. A
// step of 0 leaves the minimum as the sole grid point and also keeps the modulo from dividing by
// zero. Callers have already checked that `value` is not below `min`.
bool on_step_grid(int32_t value, int32_t min, int32_t step)
{
    if (step <= 0) {
        return value == min;
    }
    return (value - min) % step == 0;
}

// GStreamer refuses a stepped range whose bounds are no multiples of the step,
// and any range with equal bounds, so fall back to what it can express.
void set_int_range(GValue* value, int32_t min, int32_t max, int32_t step)
{
    if (min == max) {
        g_value_init(value, G_TYPE_INT);
        g_value_set_int(value, min);
        return;
    }
    g_value_init(value, GST_TYPE_INT_RANGE);
    if (step > 1 && min % step == 0 && max % step == 0) {
        gst_value_set_int_range_step(value, min, max, step);
    } else {
        // The step is lost here: 100 to 1920 by 16 becomes a plain range, because 100 is no
        // multiple of 16, and so it also admits 101.
        gst_value_set_int_range(value, min, max);
    }
}

// Returns a new structure owned by the caller, or null when the string does not parse. Callers
// parse afresh for every structure they append, because appending gives the previous one away.
GstStructure* structure_from_caps_string(const std::string& caps_string)
{
    GstStructure* s = gst_structure_from_string(caps_string.c_str(), nullptr);
    if (!s) {
        KAVO_LOG_WARN("Failed to init structure GstStructure from caps-string='{}'", caps_string);
    }
    return s;
}

// Establishes what the later steps rely on: positive sizes, a minimum not above the maximum in
// either dimension, and no negative step. Equal bounds and a step of 0 pass, as set_int_range()
// and on_step_grid() handle both.
bool size_range_is_sane(const helper::stream_type_desc& desc)
{
    return desc.dim_min.width > 0 && desc.dim_min.height > 0 &&
           desc.dim_min.width <= desc.dim_max.width && desc.dim_min.height <= desc.dim_max.height &&
           desc.dim_step.width >= 0 && desc.dim_step.height >= 0;
}

void append_size_range(GstCaps* caps, const helper::stream_type_desc& desc,
                       const std::string& caps_string, const framerate_callback& get_fps)
{
    // The fixed sizes go in ahead of the range because earlier structures in caps are preferred. A
    // size without usable rates is left out alone; the loop carries on with the next.
    for (const auto& size :
         select_standard_resolutions(desc.dim_min, desc.dim_max, desc.dim_step)) {
        GstStructure* s = structure_from_caps_string(caps_string);
        if (!s) {
            continue;
        }
        // Single sizes carry no feature: they serve either memory kind's
        // negotiation, while the range below names the kind.
        if (fill_structure_fixed_resolution(s, img::make_img_type(desc.fourcc, size), desc.memory,
                                            get_fps)) {
            gst_caps_append_structure(caps, s);
        } else {
            gst_structure_free(s);
        }
    }

    GstStructure* s = structure_from_caps_string(caps_string);
    if (!s) {
        return;
    }
    GValue framerate = G_VALUE_INIT;
    // One structure holds one framerate field for the whole range, and it is filled with the rates
    // of the smallest size. Asking before width and height are set up leaves just the structure to
    // free on failure.
    if (!set_gvalue_framerate_data(
            &framerate, get_fps(img::make_img_type(desc.fourcc, desc.dim_min), desc.memory))) {
        KAVO_LOG_WARN("Empty frame rate range data");
        gst_structure_free(s);
        return;
    }
    GValue width = G_VALUE_INIT;
    GValue height = G_VALUE_INIT;
    // Each dimension is judged separately: from 1920x480 to 1920x1080 the width becomes a plain
    // integer and the height a range.
    set_int_range(&width, desc.dim_min.width, desc.dim_max.width, desc.dim_step.width);
    set_int_range(&height, desc.dim_min.height, desc.dim_max.height, desc.dim_step.height);
    gst_structure_take_value(s, "width", &width);
    gst_structure_take_value(s, "height", &height);
    gst_structure_take_value(s, "framerate", &framerate);
    append_with_feature(caps, s, desc.memory);
}

} // namespace

// Returns false with `value` still uninitialised when no usable rate remains, so callers have
// nothing to unset. Otherwise the result is a single fraction, a list in the order given, or the
// span from lowest to highest: 30, 15 and 60 not marked as a list become 15/1 to 60/1.
bool set_gvalue_framerate_data(GValue* value, const helper::framerate_data& data)
{
    std::vector<double> rates;
    rates.reserve(data.values.size());
    for (double v : data.values) {
        // NaN, infinite or negative rates have no sensible fraction.
        if (std::isfinite(v) && v >= 0) {
            rates.push_back(v);
        }
    }
    if (rates.empty()) {
        return false;
    }
    if (rates.size() == 1) {
        set_fraction(value, to_fraction(rates.front()));
        return true;
    }
    if (data.is_list) {
        g_value_init(value, GST_TYPE_LIST);
        for (double rate : rates) {
            GValue item = G_VALUE_INIT;
            set_fraction(&item, to_fraction(rate));
            // The list takes over the item's contents, so the item must not be unset here.
            gst_value_list_append_and_take_value(value, &item);
        }
        return true;
    }

    double lo = rates.front();
    double hi = rates.front();
    for (double rate : rates) {
        lo = std::min(lo, rate);
        hi = std::max(hi, rate);
    }
    const fraction min = to_fraction(lo);
    const fraction max = to_fraction(hi);
    // A fixed-rate mode or a clamped range: GStreamer rejects a range with equal bounds.
    if (gst_util_fraction_compare(min.num, min.denom, max.num, max.denom) >= 0) {
        set_fraction(value, max);
        return true;
    }
    g_value_init(value, GST_TYPE_FRACTION_RANGE);
    gst_value_set_fraction_range_full(value, min.num, min.denom, max.num, max.denom);
    return true;
}

// The rates are fetched before any field is set, so on false the structure is unchanged and still
// the caller's to free or reuse.
bool fill_structure_fixed_resolution(GstStructure* structure, const img::img_type& type,
                                     helper::buffer_memory memory, framerate_callback get_fps)
{
    GValue framerate = G_VALUE_INIT;
    if (!set_gvalue_framerate_data(&framerate, get_fps(type, memory))) {
        KAVO_LOG_WARN("Empty frame rate range data");
        return false;
    }
    gst_structure_set(structure, "width", G_TYPE_INT, type.dim.width, "height", G_TYPE_INT,
                      type.dim.height, nullptr);
    gst_structure_take_value(structure, "framerate", &framerate);
    return true;
}

// Returns the table entries within the bounds and on the step grid, with `max` first and `min`
// last even if the table lacks them. For 640x480 to 1920x1080 with step 64x8 that is 1920x1080,
// 1280x720, 960x720 and 640x480; 1440x1080 drops out because 800 is no multiple of 64. With a step
// of 0 just the two bounds remain.
std::vector<img::dim> select_standard_resolutions(img::dim min, img::dim max, img::dim step)
{
    std::vector<img::dim> sizes;
    for (const auto& res : standard_resolutions) {
        if (res.width < min.width || res.width > max.width || res.height < min.height ||
            res.height > max.height) {
            continue;
        }
        if (on_step_grid(res.width, min.width, step.width) &&
            on_step_grid(res.height, min.height, step.height)) {
            sizes.push_back(res);
        }
    }
    // Looking at the ends is enough to avoid duplicates: the table runs by falling width, then
    // falling height, so a bound that was selected can stand nowhere else. Keep that order when
    // adding entries.
    if (sizes.empty() || sizes.front() != max) {
        sizes.insert(sizes.begin(), max);
    }
    if (sizes.back() != min) {
        sizes.push_back(min);
    }
    return sizes;
}

GstCaps*
convert_videoformatsdescription_to_caps(const std::vector<helper::stream_type_desc>& descriptions,
                                        const framerate_callback& get_fps)
{
    // The caller owns the result, which is empty rather than null when every description was
    // skipped.
    GstCaps* caps = gst_caps_new_empty();

    for (const auto& desc : descriptions) {
        const std::string caps_string = img_lib::gst::fourcc_to_gst_caps_string(desc.fourcc);
        if (caps_string.empty()) {
            KAVO_LOG_WARN("Format has empty caps string. Ignoring {}",
                          img::fcc_to_string(desc.fourcc));
            continue;
        }
        if (!size_range_is_sane(desc)) {
            KAVO_LOG_WARN("Ignoring {} with invalid size range {}x{} to {}x{} step {}x{}",
                          img::fcc_to_string(desc.fourcc), desc.dim_min.width, desc.dim_min.height,
                          desc.dim_max.width, desc.dim_max.height, desc.dim_step.width,
                          desc.dim_step.height);
            continue;
        }

        // A single size names its memory feature itself, as no range follows to do so.
        if (desc.dim_min == desc.dim_max) {
            GstStructure* s = structure_from_caps_string(caps_string);
            if (!s) {
                continue;
            }
            if (fill_structure_fixed_resolution(s, img::make_img_type(desc.fourcc, desc.dim_min),
                                                desc.memory, get_fps)) {
                append_with_feature(caps, s, desc.memory);
            } else {
                gst_structure_free(s);
            }
        } else {
            append_size_range(caps, desc, caps_string, get_fps);
        }
    }
    return caps;
}

GstCaps* caps_of_open_camera(tegra_mipi_cam::device_state& camera)
{
    auto stream_types = camera.get_available_stream_types();
    // Without a buffer library there are no NVMM buffers to offer.
    if (!nvmm::buffer_library().available()) {
        // Filtering comes before the empty check, so a camera offering nothing but NVMM streams
        // yields null here, not empty caps.
        stream_types.erase(std::remove_if(stream_types.begin(), stream_types.end(),
                                          [](const helper::stream_type_desc& d) {
                                              return d.memory == helper::buffer_memory::nvmm;
                                          }),
                           stream_types.end());
    }
    if (stream_types.empty()) {
        return nullptr;
    }
    // The callback holds `camera` by reference, which works because it is called only while the
    // conversion runs and is not kept afterwards.
    return convert_videoformatsdescription_to_caps(
        stream_types, [&camera](const img::img_type& type, helper::buffer_memory memory) {
            return camera.get_available_fps(type, memory);
        });
}

} // namespace gst_helper
