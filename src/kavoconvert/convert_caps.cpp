// SPDX-License-Identifier: LGPL-2.1-or-later
#include "convert_caps.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kavo_convert
{
namespace
{

// Works out which GStreamer caps the converter accepts and produces, and which conversion a
// negotiated pair of caps asks for. transform_caps() walks the structures of one pad's caps and
// maps each to the other pad's side through outputs_of() or inputs_of(); conversion_of() later
// turns the chosen pair into a conversion. The three must follow the same rules, or negotiation
// would settle on a pair that is then refused: grey becomes grey, Bayer becomes colour or 8-bit
// Bayer of the same pattern, and the size stays. No state is kept between calls.
constexpr const char* grey_type = "video/x-raw";
constexpr const char* bayer_type = "video/x-bayer";

// What the converter gives, in the order it prefers them.
constexpr const char* colour_outputs[] = {"RGB", "BGRx"};
// Grey input deeper than 8 bits is offered 16-bit output first, so that the preferred choice keeps
// its depth; 8-bit grey is offered GRAY8 first.
constexpr const char* deep_grey_outputs[] = {"GRAY16_LE", "GRAY8"};
constexpr const char* grey_outputs[] = {"GRAY8", "GRAY16_LE"};

struct named_output {
    const char* name;
    output out;
    bool from_bayer;
};
// from_bayer says which kind of input an output needs. inputs_of() and conversion_of() read this
// table, while outputs_of() offers names from the lists above, so a new output has to be entered
// in both.
constexpr named_output raw_outputs[] = {
    {"RGB", output::rgb, true},
    {"BGRx", output::bgrx, true},
    {"GRAY8", output::gray8, false},
    {"GRAY16_LE", output::gray16, false},
};

using names = std::vector<std::string>;

// Keeps the first position of a name, and position is preference. If a deep grey format comes
// before an 8-bit one, GRAY16_LE stays ahead of GRAY8 for the whole structure.
void add(names& to, const char* name)
{
    if (std::find(to.begin(), to.end(), name) == to.end()) {
        to.emplace_back(name);
    }
}

void set_formats(GstStructure* s, const names& formats)
{
    // A single format is set as a plain string and not as a list of one, so that the field is
    // fixed and gst_structure_get_string() can read it.
    if (formats.size() == 1) {
        gst_structure_set(s, "format", G_TYPE_STRING, formats.front().c_str(), nullptr);
        return;
    }
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    for (const auto& f : formats) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_string(&v, f.c_str());
        // The list takes over v, and the structure takes over the list below, so neither is unset
        // here.
        gst_value_list_append_and_take_value(&list, &v);
    }
    gst_structure_take_value(s, "format", &list);
}

// The format strings of a structure; `all` where it names none.
names formats_of(const GstStructure* s, const names& all)
{
    // A field that is neither a string nor a list gives an empty result, from which no caps are
    // made.
    const GValue* v = gst_structure_get_value(s, "format");
    if (!v) {
        return all;
    }
    names out;
    if (G_VALUE_HOLDS_STRING(v)) {
        out.emplace_back(g_value_get_string(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* item = gst_value_list_get_value(v, i);
            if (G_VALUE_HOLDS_STRING(item)) {
                out.emplace_back(g_value_get_string(item));
            }
        }
    }
    return out;
}

names read_names(const char* media_type)
{
    names out;
    for (const char* n : raw_image::format_names(media_type)) {
        out.emplace_back(n);
    }
    return out;
}

names raw_output_names()
{
    names out;
    for (const auto& o : raw_outputs) {
        out.emplace_back(o.name);
    }
    return out;
}

names bayer8_names()
{
    names out;
    for (auto c :
         {raw_image::cfa::rggb, raw_image::cfa::grbg, raw_image::cfa::gbrg, raw_image::cfa::bggr}) {
        out.emplace_back(raw_image::bayer8_name(c));
    }
    return out;
}

GstStructure* any_size(const char* media_type, const names& formats)
{
    GstStructure* s = gst_structure_new_empty(media_type);
    set_formats(s, formats); // first, as GStreamer's own templates list it
    // The framerate range is four integers, 0/1 up to G_MAXINT/1. Its lower end includes 0/1,
    // which GStreamer uses for a variable rate.
    gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1,
                      G_MAXINT, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
    return s;
}

// The structure `s` under another media type and formats; size, rate and
// the other fields stay.
void merge_as(GstCaps*& into, const GstStructure* s, const char* media_type, const names& formats)
{
    // No formats means that nothing in the structure can be converted; a structure with an empty
    // format list must not get into the caps.
    if (formats.empty()) {
        return;
    }
    // s belongs to the caps being walked, so a copy is changed. The merge takes over both the copy
    // and the old caps, hence the new value for into; it drops the copy if the caps already cover
    // it.
    GstStructure* copy = gst_structure_copy(s);
    gst_structure_set_name(copy, media_type);
    set_formats(copy, formats);
    into = gst_caps_merge_structure(into, copy);
}

// Frames in NVMM or another memory are out of reach of the CPU code here.
bool in_system_memory(GstCaps* caps, guint i)
{
    GstCapsFeatures* f = gst_caps_get_features(caps, i);
    return !f || gst_caps_features_is_any(f) ||
           gst_caps_features_is_equal(f, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY);
}

// Sink caps to the source caps they can become.
void outputs_of(GstCaps*& into, const GstStructure* s)
{
    const bool bayer = gst_structure_has_name(s, bayer_type);
    if (!bayer && !gst_structure_has_name(s, grey_type)) {
        return;
    }
    const char* media_type = bayer ? bayer_type : grey_type;
    names raw;
    names bayer8;
    for (const auto& name : formats_of(s, read_names(media_type))) {
        const auto f = raw_image::find_format(media_type, name);
        if (!f) {
            continue;
        }
        // A Bayer input in RGGB order yields RGB, BGRx and the 8-bit RGGB format, whatever its own
        // depth. The pattern itself is never changed.
        if (f->cfa != raw_image::cfa::none) {
            for (const char* o : colour_outputs) {
                add(raw, o);
            }
            add(bayer8, raw_image::bayer8_name(f->cfa));
        } else if (f->layout.bits > 8) {
            for (const char* o : deep_grey_outputs) {
                add(raw, o);
            }
        } else {
            for (const char* o : grey_outputs) {
                add(raw, o);
            }
        }
    }
    // Raw output goes in ahead of Bayer, which makes it the preferred one.
    merge_as(into, s, grey_type, raw);
    merge_as(into, s, bayer_type, bayer8);
}

// Source caps to the sink caps that can become them.
void inputs_of(GstCaps*& into, const GstStructure* s)
{
    names grey;
    names bayer;
    if (gst_structure_has_name(s, grey_type)) {
        for (const auto& name : formats_of(s, raw_output_names())) {
            // The reverse lookup: RGB can come from any readable Bayer format, GRAY8 from any
            // readable grey one.
            for (const auto& o : raw_outputs) {
                if (name != o.name) {
                    continue;
                }
                for (const auto& in : read_names(o.from_bayer ? bayer_type : grey_type)) {
                    add(o.from_bayer ? bayer : grey, in.c_str());
                }
            }
        }
    } else if (gst_structure_has_name(s, bayer_type)) {
        for (const auto& name : formats_of(s, bayer8_names())) {
            const auto f = raw_image::find_format(bayer_type, name);
            // Bayer output exists in 8 bits only, so a deeper format on the source side has no
            // input that leads to it.
            if (!f || f->layout.bits != 8) {
                continue;
            }
            for (const auto& in : read_names(bayer_type)) {
                if (raw_image::find_format(bayer_type, in)->cfa == f->cfa) {
                    add(bayer, in.c_str());
                }
            }
        }
    }
    // One structure can need both: a source list of RGB and GRAY8 gives a Bayer and a grey
    // structure, Bayer first.
    merge_as(into, s, bayer_type, bayer);
    merge_as(into, s, grey_type, grey);
}

// The text from GStreamer has to be released with g_free(), so it is copied into a string first.
std::string caps_text(GstCaps* caps)
{
    gchar* text = gst_caps_to_string(caps);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

} // namespace

GstCaps* sink_template_caps()
{
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, any_size(bayer_type, read_names(bayer_type)));
    gst_caps_append_structure(caps, any_size(grey_type, read_names(grey_type)));
    return caps;
}

GstCaps* src_template_caps()
{
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, any_size(grey_type, raw_output_names()));
    gst_caps_append_structure(caps, any_size(bayer_type, bayer8_names()));
    return caps;
}

// direction names the pad that caps belongs to, so the result describes the opposite pad. The
// caller owns the returned caps. ANY has no structures to walk and yields the other side's
// template.
GstCaps* transform_caps(GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    GstCaps* out = nullptr;
    if (gst_caps_is_any(caps)) {
        out = direction == GST_PAD_SINK ? src_template_caps() : sink_template_caps();
    } else {
        out = gst_caps_new_empty();
        for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
            if (!in_system_memory(caps, i)) {
                // If every structure is skipped the result is empty caps, not null, and
                // negotiation fails.
                continue;
            }
            const GstStructure* s = gst_caps_get_structure(caps, i);
            if (direction == GST_PAD_SINK) {
                outputs_of(out, s);
            } else {
                inputs_of(out, s);
            }
        }
    }
    if (filter) {
        // With GST_CAPS_INTERSECT_FIRST the filter's order of preference wins over the converter's
        // own. The intersection is a new object, so out is released.
        GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(out);
        out = both;
    }
    return out;
}

// Expects fixed caps and looks at the first structure of each: a format that is still a list, or a
// size that is still a range, counts as a failure. why must not be null, and is written only when
// nullopt is returned.
std::optional<conversion> conversion_of(GstCaps* in, GstCaps* out, std::string* why)
{
    if (gst_caps_get_size(in) < 1 || gst_caps_get_size(out) < 1) {
        *why = "empty caps";
        return std::nullopt;
    }
    const GstStructure* si = gst_caps_get_structure(in, 0);
    const GstStructure* so = gst_caps_get_structure(out, 0);
    const char* in_format = gst_structure_get_string(si, "format");
    const char* out_format = gst_structure_get_string(so, "format");
    const auto f =
        in_format ? raw_image::find_format(gst_structure_get_name(si), in_format) : std::nullopt;
    if (!f) {
        *why = "cannot read " + caps_text(in);
        return std::nullopt;
    }
    conversion c;
    c.in = *f;
    int out_width = 0;
    int out_height = 0;
    // A missing or non-positive size is refused here too, with the same message as a mismatch. The
    // conversion has one width and height for both sides, as nothing is scaled.
    if (!gst_structure_get_int(si, "width", &c.width) ||
        !gst_structure_get_int(si, "height", &c.height) ||
        !gst_structure_get_int(so, "width", &out_width) ||
        !gst_structure_get_int(so, "height", &out_height) || c.width <= 0 || c.height <= 0 ||
        c.width != out_width || c.height != out_height) {
        *why = "the sizes of " + caps_text(in) + " and " + caps_text(out) + " differ";
        return std::nullopt;
    }
    const bool from_bayer = f->cfa != raw_image::cfa::none;
    if (out_format && gst_structure_has_name(so, grey_type)) {
        for (const auto& o : raw_outputs) {
            // The kind of input must fit as well as the name: Bayer to GRAY8 or grey to RGB finds
            // its name in the table and is still refused.
            if (o.from_bayer == from_bayer && g_strcmp0(out_format, o.name) == 0) {
                c.out = o.out;
                return c;
            }
        }
    }
    if (out_format && gst_structure_has_name(so, bayer_type) && from_bayer &&
        g_strcmp0(out_format, raw_image::bayer8_name(f->cfa)) == 0) {
        c.out = output::bayer8;
        return c;
    }
    *why = "cannot turn " + caps_text(in) + " into " + caps_text(out);
    return std::nullopt;
}

} // namespace kavo_convert
