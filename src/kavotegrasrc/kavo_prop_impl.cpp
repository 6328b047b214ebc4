// SPDX-License-Identifier: LGPL-2.1-or-later
// The KavoProp interface of the element: the camera's properties by name, and
// the list of connected cameras.
#include "device_state.h"
#include "gst_src_impl.h"
#include "helper/closest_names.h"
#include "prop_system/property_interface.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{
// GStreamer's own "default" category, taken before this file names its own.
GstDebugCategory* gstreamer_default_category()
{
    // Here the name still means GStreamer's own variable. Moved below the define that follows,
    // this body would return the element's category instead.
    return GST_CAT_DEFAULT;
}
} // namespace

#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

namespace tegra_mipi_cam
{
namespace
{

// Connection type of every camera this plugin drives; also the backend suffix
// of the serials in the device listing.
const std::string device_connection_type = "tegra";

// The callers keep the returned pointer in a local, which holds the property interface alive for
// the whole call. They test it for null first and then answer with NULL or FALSE.
std::shared_ptr<prop_system::property_interface> open_properties(KavoProp* self)
{
    return get_open_device_instance(self);
}

// The match is exact and case-sensitive. The descriptor handed back belongs to the caller, so it
// stays usable after the list is gone.
std::optional<prop_system::property_desc> find_property(prop_system::property_interface& props,
                                                        const gchar* name)
{
    // Must come before the string_view below, since building one from a null pointer is undefined.
    if (!name) {
        return std::nullopt;
    }
    const std::string_view wanted{name};
    for (auto& desc : props.get_property_list()) {
        if (desc.name == wanted) {
            // Moving spares a copy of the strings and menu entries; the loop ends here, so the
            // emptied entry is not looked at again.
            return std::move(desc);
        }
    }
    return std::nullopt;
}

// The pointer leads into `desc.menu_entries`, so it is good only while `desc` lives unchanged.
// With duplicate values the first entry wins; a value without an entry gives nullptr.
const std::pair<std::string, int>* menu_entry_by_value(const prop_system::property_desc& desc,
                                                       int value)
{
    for (const auto& entry : desc.menu_entries) {
        if (entry.second == value) {
            return &entry;
        }
    }
    return nullptr;
}

// An out-parameter may still hold an earlier reading: it takes the new one
// whatever type it held, instead of GLib refusing to initialise it again.
void init_out(GValue* out, GType type)
{
    // A zero-filled GValue fails this test and goes straight to the init. Callers must pass one
    // that is zero-filled or initialised, because stray memory could look like a value to unset.
    if (G_IS_VALUE(out)) {
        g_value_unset(out);
    }
    g_value_init(out, type);
}

// Unlike the three setters below, this one does not accept a null `out`; its callers test for that
// first. GLib copies the text, so a temporary string is fine.
void set_string(GValue* out, const std::string& text)
{
    init_out(out, G_TYPE_STRING);
    g_value_set_string(out, text.c_str());
}

// A null `out` is skipped, so optional out-parameters can be passed straight through. The three
// setters share one signature so that the getter can pick one by function pointer.
void set_int(GValue* out, prop_system::prop_values v)
{
    if (out) {
        init_out(out, G_TYPE_INT);
        g_value_set_int(out, v.as_int());
    }
}

void set_bool(GValue* out, prop_system::prop_values v)
{
    if (out) {
        init_out(out, G_TYPE_BOOLEAN);
        g_value_set_boolean(out, v.as_bool());
    }
}

void set_double(GValue* out, prop_system::prop_values v)
{
    if (out) {
        init_out(out, G_TYPE_DOUBLE);
        g_value_set_double(out, v.as_double());
    }
}

// The value of an integer-typed GValue. An unsigned one beyond the signed range
// saturates: the driver clamps either to the control's maximum.
std::optional<int64_t> integer_of(const GValue* value)
{
    // Compares the exact type, so booleans, enums and strings all fall to the default and count as
    // no integer.
    switch (G_VALUE_TYPE(value)) {
    case G_TYPE_CHAR:
        return g_value_get_schar(value);
    case G_TYPE_UCHAR:
        return g_value_get_uchar(value);
    case G_TYPE_INT:
        return g_value_get_int(value);
    case G_TYPE_UINT:
        return g_value_get_uint(value);
    case G_TYPE_LONG:
        return g_value_get_long(value);
    case G_TYPE_ULONG:
        // Without the limit, 2^63 could turn negative in the cast and land at the wrong end of the
        // control's range.
        return static_cast<int64_t>(std::min<guint64>(g_value_get_ulong(value), INT64_MAX));
    case G_TYPE_INT64:
        return g_value_get_int64(value);
    case G_TYPE_UINT64:
        return static_cast<int64_t>(std::min<guint64>(g_value_get_uint64(value), INT64_MAX));
    default:
        return std::nullopt;
    }
}

std::optional<double> floating_of(const GValue* value)
{
    if (G_VALUE_HOLDS_DOUBLE(value)) {
        return g_value_get_double(value);
    }
    if (G_VALUE_HOLDS_FLOAT(value)) {
        return g_value_get_float(value);
    }
    return std::nullopt;
}

// The value a set asks for in the property's own type, when `value` names one
// exactly or obviously: any number for a double, a whole number for an
// integer, 0 or 1 for a boolean, an entry's text for a menu. Text is never
// read as a number, and NaN is no value at all.
std::optional<prop_system::prop_values> requested_value(const prop_system::property_desc& desc,
                                                        const GValue* value)
{
    using prop_system::prop_type;
    using prop_system::prop_values;
    // Comes before the check of `value`, so a button can be pressed with no value at all.
    if (desc.type == prop_type::button) {
        return prop_values(1);
    }
    // The two readers below look at the value's type, so an absent or uninitialised value has to
    // be turned away first.
    if (!value || !G_IS_VALUE(value)) {
        return std::nullopt;
    }
    const auto integer = integer_of(value);
    const auto floating = floating_of(value);
    switch (desc.type) {
    case prop_type::real:
        if (integer) {
            return prop_values(static_cast<double>(*integer));
        }
        if (floating && !std::isnan(*floating)) {
            return prop_values(*floating);
        }
        return std::nullopt;
    case prop_type::integer:
        if (integer) {
            return prop_values(*integer);
        }
        // 3.0 passes and 3.5 does not. The upper bound is strict because 2^63 itself no longer
        // fits an int64_t, while -2^63 does. Infinity fails the bounds, and NaN fails the
        // comparison with itself.
        if (floating && std::trunc(*floating) == *floating && *floating >= -0x1p63 &&
            *floating < 0x1p63) {
            return prop_values(static_cast<int64_t>(*floating));
        }
        return std::nullopt;
    case prop_type::boolean:
        // A gboolean is an int underneath, so anything but FALSE counts as true.
        if (G_VALUE_HOLDS_BOOLEAN(value)) {
            return prop_values(g_value_get_boolean(value) != FALSE);
        }
        // A 2 is refused rather than read as true, and so is a floating 1.0.
        if (integer && (*integer == 0 || *integer == 1)) {
            return prop_values(*integer == 1);
        }
        return std::nullopt;
    case prop_type::menu: {
        // A string GValue may hold NULL, which must not reach the comparison with the entries. The
        // text has to match an entry exactly; an entry's number is not accepted.
        const gchar* text = G_VALUE_HOLDS_STRING(value) ? g_value_get_string(value) : nullptr;
        if (!text) {
            return std::nullopt;
        }
        for (const auto& entry : desc.menu_entries) {
            if (entry.first == text) {
                return prop_values(entry.second);
            }
        }
        return std::nullopt;
    }
    case prop_type::button:
        break;
    }
    return std::nullopt;
}

void warn_refused(KavoProp* self, const prop_system::property_desc& desc, const GValue* value)
{
    // Without a valid value the message ends in "no value" and its last two pieces are empty.
    // `contents` then stays null, which g_free accepts.
    const bool valid = value && G_IS_VALUE(value);
    gchar* contents = valid ? g_strdup_value_contents(value) : nullptr;
    GST_WARNING_OBJECT(self, "Cannot set property '%s' (%s) from %s%s%s", desc.name.c_str(),
                       prop_system::to_string(desc.type).c_str(),
                       valid ? G_VALUE_TYPE_NAME(value) : "no value", valid ? " " : "",
                       valid ? contents : "");
    g_free(contents);
}

// A number of an integer or real property as a person reads it.
std::string number_text(prop_system::prop_type type, prop_system::prop_values v)
{
    if (type == prop_system::prop_type::integer) {
        return std::to_string(v.as_int64());
    }
    // %g keeps six significant digits, so 1234567.0 reads 1.23457e+06. The returned std::string is
    // built before g_autofree releases the buffer.
    g_autofree gchar* text = g_strdup_printf("%g", v.as_double());
    return text;
}

// Decides whether a range is put into words; those of booleans, menus and buttons are not.
bool has_numeric_range(const prop_system::property_desc& desc)
{
    return desc.type == prop_system::prop_type::integer ||
           desc.type == prop_system::prop_type::real;
}

std::string range_text(prop_system::property_interface& props,
                       const prop_system::property_desc& desc)
{
    // An empty result lets the caller append the text without a check. A range of 0 to 100 gives
    // "; its range is 0 to 100".
    auto range = props.get_property_range(desc.name);
    if (!range || !has_numeric_range(desc)) {
        return {};
    }
    return "; its range is " + number_text(desc.type, range.value().min) + " to " +
           number_text(desc.type, range.value().max);
}

// Why `v` lies outside the property's range, or empty when it lies within
// (or the property has no range to speak of).
std::string outside_range(prop_system::property_interface& props,
                          const prop_system::property_desc& desc, prop_system::prop_values v)
{
    auto range = props.get_property_range(desc.name);
    if (!range || !has_numeric_range(desc)) {
        return {};
    }
    const auto& r = range.value();
    // Both ends belong to the range. Integers are compared as 64-bit values, not as doubles, which
    // would round beyond 2^53. For 300 in a range of 0 to 255 the text is "300 is outside its
    // range 0 to 255".
    const bool outside =
        desc.type == prop_system::prop_type::integer
            ? v.as_int64() < r.min.as_int64() || v.as_int64() > r.max.as_int64()
            : v.as_double() < r.min.as_double() || v.as_double() > r.max.as_double();
    if (!outside) {
        return {};
    }
    return number_text(desc.type, v) + " is outside its range " + number_text(desc.type, r.min) +
           " to " + number_text(desc.type, r.max);
}

// What a value of the property's type looks like, for a refusal.
std::string expected_text(const prop_system::property_desc& desc)
{
    using prop_system::prop_type;
    switch (desc.type) {
    case prop_type::boolean:
        return "true or false";
    case prop_type::integer:
        return "a whole number";
    case prop_type::real:
        return "a number";
    case prop_type::button:
        return "anything";
    case prop_type::menu: {
        std::string entries;
        for (const auto& entry : desc.menu_entries) {
            // The separator goes before each entry but the first, so entries Off and On read "one
            // of Off, On".
            entries += (entries.empty() ? "" : ", ") + entry.first;
        }
        return "one of " + entries;
    }
    }
    return "a value";
}

// Prepending and reversing once keeps the order in linear time, where appending would walk the
// list for each text. Every node holds its own copy, which the receiver must free along with the
// list. No texts give NULL, which is GLib's empty list.
GSList* to_gslist(const std::vector<std::string>& texts)
{
    GSList* list = nullptr;
    for (const auto& t : texts) {
        list = g_slist_prepend(list, g_strdup(t.c_str()));
    }
    return g_slist_reverse(list);
}

GSList* gst_kavo_src_get_property_names(KavoProp* self)
{
    // NULL therefore stands both for no open camera and for a camera without properties.
    auto props = open_properties(self);
    if (!props) {
        return nullptr;
    }
    std::vector<std::string> names;
    for (const auto& desc : props->get_property_list()) {
        names.push_back(desc.name);
    }
    return to_gslist(names);
}

gchar* gst_kavo_src_get_property_type(KavoProp* self, const gchar* name)
{
    auto props = open_properties(self);
    if (!props) {
        return nullptr;
    }
    auto desc = find_property(*props, name);
    if (!desc) {
        return nullptr;
    }
    std::string type = prop_system::to_string(desc->type);
    // The caller owns the copy. A type without a name is reported as "unknown" rather than as an
    // empty string.
    return g_strdup(type.empty() ? "unknown" : type.c_str());
}

// Outputs are filled as the method goes, so FALSE does not mean they are untouched: category,
// group and type may already be set when a later step fails. Each out-parameter may be null.
gboolean gst_kavo_src_get_kavo_property(KavoProp* self, const gchar* name, GValue* value,
                                        GValue* min, GValue* max, GValue* def, GValue* step,
                                        GValue* type, GValue* flags, GValue* category,
                                        GValue* group)
{
    auto props = open_properties(self);
    if (!props) {
        return FALSE;
    }
    auto desc = find_property(*props, name);
    if (!desc) {
        // An unknown name is logged under GStreamer's default category, not the element's. The
        // fallback keeps a null pointer away from %s.
        GST_CAT_DEBUG(gstreamer_default_category(), "no property with name: '%s'",
                      name ? name : "(null)");
        return FALSE;
    }

    if (category) {
        set_string(category, desc->category.empty() ? "Unknown" : desc->category);
    }
    if (group) {
        set_string(group, desc->group.empty() ? "Unknown" : desc->group);
    }
    if (type) {
        set_string(type, prop_system::to_string(desc->type));
    }

    auto range = props->get_property_range(desc->name);
    // A range is required of every type, even a button, which has none of its numbers read below.
    if (!range) {
        return FALSE;
    }
    if (flags) {
        init_out(flags, G_TYPE_INT);
        g_value_set_int(flags, static_cast<gint>(desc->flags));
    }

    switch (desc->type) {
    case prop_system::prop_type::boolean:
    case prop_system::prop_type::integer:
    case prop_system::prop_type::real: {
        // One setter is picked for the type and used for all five outputs, so they share one
        // GValue type.
        auto fill = desc->type == prop_system::prop_type::boolean   ? set_bool
                    : desc->type == prop_system::prop_type::integer ? set_int
                                                                    : set_double;
        // The current value is fetched only on request, so a caller that wants just the range
        // still succeeds when reading the value would fail.
        if (value) {
            auto current = props->get_property(desc->name);
            if (!current) {
                return FALSE;
            }
            fill(value, current.value());
        }
        fill(min, range.value().min);
        fill(max, range.value().max);
        fill(def, range.value().default_value);
        fill(step, range.value().step);
        return TRUE;
    }
    case prop_system::prop_type::button:
        // A button has no state to read; all five stay FALSE.
        for (GValue* out : {value, min, max, def, step}) {
            if (out) {
                init_out(out, G_TYPE_BOOLEAN);
            }
        }
        return TRUE;
    case prop_system::prop_type::menu: {
        if (value) {
            auto current = props->get_property(desc->name);
            if (!current) {
                return FALSE;
            }
            // The camera reports a number, but callers get the entry's text. A number that no
            // entry carries makes the whole call fail.
            const auto* entry = menu_entry_by_value(*desc, current.value().as_int());
            if (!entry) {
                return FALSE;
            }
            set_string(value, entry->first);
        }
        // Minimum, maximum and step stay numbers while value and default are text. With entries
        // Off = 0 and On = 1, a camera at 1 could give "On" with a range of 0 to 1.
        set_int(min, range.value().min);
        set_int(max, range.value().max);
        const auto* default_entry =
            menu_entry_by_value(*desc, range.value().default_value.as_int());
        // Checked even when `def` is null, so a default without an entry fails the call after
        // value, minimum and maximum were written.
        if (!default_entry) {
            return FALSE;
        }
        if (def) {
            set_string(def, default_entry->first);
        }
        set_int(step, range.value().step);
        return TRUE;
    }
    }
    return TRUE;
}

// The texts keep the order of the descriptor's entries and are the ones a set accepts. An unknown
// name and a property without entries both give NULL.
GSList* gst_kavo_src_get_menu_entries(KavoProp* self, const gchar* name)
{
    auto props = open_properties(self);
    if (!props) {
        return nullptr;
    }
    auto desc = find_property(*props, name);
    if (!desc) {
        return nullptr;
    }
    std::vector<std::string> texts;
    for (const auto& entry : desc->menu_entries) {
        texts.push_back(entry.first);
    }
    return to_gslist(texts);
}

gboolean gst_kavo_src_set_kavo_property(KavoProp* self, const gchar* name, const GValue* value)
{
    auto props = open_properties(self);
    if (!props) {
        return FALSE;
    }
    // An empty text means success. The reason for a refusal is dropped here, since the interface
    // carries only TRUE or FALSE.
    return set_property_from_value(self, *props, name, value).empty() ? TRUE : FALSE;
}

// Asks for the device list directly, so it works without an open camera.
GSList* get_kavoprop_device_serials(KavoProp* /*self*/)
{
    std::vector<std::string> serials;
    for (const auto& info : device_state::get_device_list()) {
        serials.push_back(info.serial);
    }
    return to_gslist(serials);
}

GSList* get_kavoprop_device_serials_backend(KavoProp* /*self*/)
{
    std::vector<std::string> serials;
    for (const auto& info : device_state::get_device_list()) {
        // Gives the form "12345678-tegra", which get_kavoprop_device_info takes apart again.
        serials.push_back(info.serial + "-" + device_connection_type);
    }
    return to_gslist(serials);
}

gboolean get_kavoprop_device_info(KavoProp* /*self*/, const gchar* request, gchar** name,
                                  gchar** identifier, gchar** connection_type)
{
    if (!request) {
        return FALSE;
    }
    const std::string_view req{request};
    // The first dash ends the serial: "123-tegra" splits into "123" and "tegra". Without a dash,
    // substr takes the whole text as the serial and the backend stays empty.
    const auto dash = req.find('-');
    const std::string_view serial = req.substr(0, dash);
    const std::string_view backend =
        dash == std::string_view::npos ? std::string_view{} : req.substr(dash + 1);

    for (const auto& info : device_state::get_device_list()) {
        if (info.serial != serial) {
            continue;
        }
        // An empty backend matches, so "123" and "123-" both find the camera; a named one has to
        // be this plugin's.
        if (!backend.empty() && backend != device_connection_type) {
            continue;
        }
        // Outputs are written only once a camera has matched, so they keep their old contents on
        // FALSE. The caller frees the strings it gets.
        if (name) {
            *name = g_strdup(info.model.c_str());
        }
        if (identifier) {
            *identifier = g_strdup(info.identifier.c_str());
        }
        if (connection_type) {
            *connection_type = g_strdup(device_connection_type.c_str());
        }
        return TRUE;
    }
    return FALSE;
}

} // namespace

// Fills the interface's function table, through which callers reach the functions above. A
// function added to the interface needs its entry here as well.
void gst_kavo_prop_init(gpointer g_iface, gpointer /*iface_data*/)
{
    auto* iface = static_cast<KavoPropInterface*>(g_iface);
    iface->get_property_names = gst_kavo_src_get_property_names;
    iface->get_property_type = gst_kavo_src_get_property_type;
    iface->get_property = gst_kavo_src_get_kavo_property;
    iface->get_menu_entries = gst_kavo_src_get_menu_entries;
    iface->set_property = gst_kavo_src_set_kavo_property;
    iface->get_device_serials = get_kavoprop_device_serials;
    iface->get_device_serials_backend = get_kavoprop_device_serials_backend;
    iface->get_device_info = get_kavoprop_device_info;
}

// Finds the property, converts the value, compares it with the range and writes it. Returns an
// empty text on success, otherwise the reason in words. `clamped` may be null; it is written only
// once the conversion has succeeded, and is set to empty when the value lies within the range.
std::string set_property_from_value(KavoProp* self, prop_system::property_interface& props,
                                    const gchar* name, const GValue* value, std::string* clamped)
{
    auto desc = find_property(props, name);
    if (!desc) {
        std::vector<std::string> names;
        for (auto& d : props.get_property_list()) {
            names.push_back(std::move(d.name));
        }
        // With close names the text reads "the camera has no such property; closest: A, B";
        // without them it ends after the first part.
        const auto close = helper::closest_names(name ? name : "", names);
        std::string text = "the camera has no such property";
        for (size_t i = 0; i < close.size(); ++i) {
            text += (i ? ", " : "; closest: ") + close[i];
        }
        return text;
    }
    const std::optional<prop_system::prop_values> v = requested_value(*desc, value);
    if (!v) {
        warn_refused(self, *desc, value);
        const bool valid = value && G_IS_VALUE(value);
        // A string shows up in quotes, so text given to an integer property reads: it takes a
        // whole number, not "abc".
        g_autofree gchar* contents = valid ? g_strdup_value_contents(value) : nullptr;
        return "it takes " + expected_text(*desc) + ", not " +
               (valid ? std::string(contents) : std::string("no value"));
    }
    // Being out of range is only noted, not refused: the value goes to the camera unchanged. The
    // note stays in place even if the camera then refuses.
    if (clamped) {
        *clamped = outside_range(props, *desc, *v);
    }
    // A nonzero error code counts as true, so the body runs only on failure. The range is added
    // there as a hint, and is empty for types without a numeric one.
    if (const std::error_code ec = props.set_property(desc->name, *v)) {
        return "the camera refused the value (" + ec.message() + ")" + range_text(props, *desc);
    }
    return {};
}

} // namespace tegra_mipi_cam
