// SPDX-License-Identifier: LGPL-2.1-or-later
// The JSON configuration of the virtual cameras. Unknown keys are errors: a
// misspelt fault switch that silently does nothing would make a test lie.
#include "config.h"
#include "formats.h"
#include "ids.h"
#include "sim.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tegracam_sim
{
namespace
{

using nlohmann::json;

// Turns the JSON text of a configuration into a sim_cfg. parse_config parses the text with a
// callback that refuses duplicate keys, then descends from the root to the cameras, and from each
// camera to its modes, controls and faults. At each object check_keys runs first, then small typed
// getters read the members and supply defaults for absent ones. A rule that is broken throws
// config_error with the path of the offending value. parse_config catches it, so callers see false
// and a message, and their sim_cfg is assigned only once the whole text has passed.
struct config_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Names just a node and a serial. Modes, controls, model and the rest come from the defaults in
// parse_camera, so a change to those defaults changes this configuration too.
const char* const builtin_config = R"({
  "pace": "realtime",
  "fill": "pattern",
  "cameras": [ { "node": "video0", "serial": "10710286" } ]
})";

// where is the path of obj, empty for the root, so a misspelt member reads as "cameras[0].nod".
// Call it before any getter on the same object: it also establishes that obj is an object, which
// the getters take for granted.
void check_keys(const json& obj, std::initializer_list<const char*> allowed,
                const std::string& where)
{
    if (!obj.is_object())
        throw config_error(where + ": expected an object");
    for (auto& item : obj.items()) {
        bool known = false;
        for (const char* k : allowed)
            known = known || item.key() == k;
        if (!known)
            throw config_error("unknown key \"" + where + (where.empty() ? "" : ".") + item.key() +
                               "\"");
    }
}

// Builds the path used in messages: key("cameras[0]", "node") gives "cameras[0].node", and with an
// empty where the bare name.
std::string key(const std::string& where, const char* name)
{
    return where.empty() ? std::string(name) : where + "." + name;
}

// Every text of the configuration ends up in a C string (a control's name, a
// V4L2 string control), where an embedded NUL would cut it short unnoticed.
std::string text_of(const json& v, const std::string& where)
{
    std::string s = v.get<std::string>();
    if (s.find('\0') != std::string::npos)
        throw config_error(where + ": contains a NUL character");
    return s;
}

// Only an absent key yields the fallback. An explicit null is not a string and throws, unlike in
// get_int, where null counts as absent.
std::string get_string(const json& obj, const char* name, const std::string& where,
                       const std::string& fallback)
{
    if (!obj.contains(name))
        return fallback;
    const json& v = obj.at(name);
    if (!v.is_string())
        throw config_error(key(where, name) + ": expected a string");
    return text_of(v, key(where, name));
}

// As with get_string, null is an error here, and so are 0 and 1: nothing is converted to a
// boolean.
bool get_bool(const json& obj, const char* name, const std::string& where, bool fallback)
{
    if (!obj.contains(name))
        return fallback;
    const json& v = obj.at(name);
    if (!v.is_boolean())
        throw config_error(key(where, name) + ": expected true or false");
    return v.get<bool>();
}

// An integer that fits int64_t; the JSON parser hands larger ones over as
// unsigned or floating-point numbers, which would otherwise wrap.
int64_t int_of(const json& v, const std::string& where)
{
    if (v.is_number_unsigned()) {
        // Compared as unsigned before the cast, because a value such as 9223372036854775808 would
        // come out negative.
        if (v.get<uint64_t>() > uint64_t(INT64_MAX))
            throw config_error(where + ": beyond the 64-bit integer range");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    // is_number_integer is true for unsigned values as well, so this test has to follow the
    // unsigned branch. What reaches it is signed and already fits.
    if (v.is_number_integer())
        return v.get<int64_t>();
    // Whole numbers written as floating point are accepted, so 1e3 gives 1000, while 1.5 falls
    // through to the error at the end.
    if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
        const double d = v.get<double>();
        // The bounds are -2^63, inclusive, and 2^63, exclusive. INT64_MAX has no exact double and
        // would round up to 2^63, and casting that to int64_t is undefined.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            throw config_error(where + ": beyond the 64-bit integer range");
        return static_cast<int64_t>(d);
    }
    throw config_error(where + ": expected an integer");
}

// Null counts as absent. The fallback is returned unchecked, which lets a caller make a key
// mandatory by passing one that its own range check refuses, as parse_mode does with -1 for the
// width.
int64_t get_int(const json& obj, const char* name, const std::string& where, int64_t fallback)
{
    if (!obj.contains(name) || obj.at(name).is_null())
        return fallback;
    return int_of(obj.at(name), key(where, name));
}

// The upper limit of 0x7fffffff keeps a count representable as a signed int too. The fallback goes
// through the same check as a written value.
unsigned get_count(const json& obj, const char* name, const std::string& where, unsigned fallback)
{
    int64_t v = get_int(obj, name, where, fallback);
    if (v < 0 || v > 0x7fffffff)
        throw config_error(key(where, name) + ": expected a count of 0 or more");
    return static_cast<unsigned>(v);
}

// Integers are accepted as well as fractions. No range is checked here, so callers have to do that
// themselves.
double get_double(const json& obj, const char* name, const std::string& where, double fallback)
{
    if (!obj.contains(name))
        return fallback;
    const json& v = obj.at(name);
    if (!v.is_number())
        throw config_error(key(where, name) + ": expected a number");
    return v.get<double>();
}

// With allow_zero, null, the number 0 and the string "0" all give 0. That test must come first,
// since "0" would otherwise be padded into a four-character code like any other short string.
uint32_t parse_fourcc(const json& v, const std::string& where, bool allow_zero)
{
    if (allow_zero && (v.is_null() || (v.is_number_integer() && v.get<int64_t>() == 0) ||
                       (v.is_string() && v.get<std::string>() == "0")))
        return 0;
    if (v.is_string()) {
        std::string s = text_of(v, where);
        if (s.size() <= 4 && !s.empty()) {
            // Pads short codes with spaces, as V4L2 itself does for three-character formats: "Y16"
            // becomes "Y16 ". Without it s[3] would not be a valid part of the code.
            s.resize(4, ' ');
            return v4l2_fourcc(s[0], s[1], s[2], s[3]);
        }
    }
    throw config_error(where + ": expected a four-character code" + (allow_zero ? " or 0" : ""));
}

// Accepts a JSON number or a string. JSON has no hexadecimal literals, so the usual notation for
// control IDs needs the string form. Zero is refused in both.
uint32_t parse_id(const json& v, const std::string& where)
{
    // The parser stores non-negative integers as unsigned, so a signed one below zero is a
    // negative literal and can never be an ID.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
        throw config_error(where + ": expected a control ID such as \"0x009a2009\"");
    if (v.is_number_unsigned()) {
        const uint64_t id = v.get<uint64_t>();
        if (id > 0 && id <= 0xffffffffu)
            return static_cast<uint32_t>(id);
        throw config_error(where + ": a control ID is 1 to 0xffffffff");
    }
    if (v.is_string()) {
        const std::string s = text_of(v, where);
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so a value left from an
        // earlier call would make a good ID look bad.
        errno = 0;
        // Base 0 takes the base from the prefix: "0x10" is 16, "10" is 10, and "010" is octal,
        // hence 8.
        unsigned long id = std::strtoul(s.c_str(), &end, 0);
        // end must have reached the terminator, which refuses trailing text as in "0x12zz".
        if (!s.empty() && *end == '\0' && errno == 0 && id > 0 && id <= 0xffffffffUL)
            return static_cast<uint32_t>(id);
    }
    throw config_error(where + ": expected a control ID such as \"0x009a2009\"");
}

// Width and height are mandatory; the other members have defaults. The result has a pixel format
// known to find_format and a frame rate range whose scaled maximum fits 32 bits.
mode_cfg parse_mode(const json& m, const std::string& where)
{
    check_keys(
        m,
        {"width", "height", "pixel_format", "raw_fourcc", "framerate_factor", "min_fps", "max_fps"},
        where);
    mode_cfg mode;
    // The fallback of -1 is outside the accepted range, so a missing width or height fails the
    // checks below with the same message as a bad one.
    int64_t w = get_int(m, "width", where, -1);
    int64_t h = get_int(m, "height", where, -1);
    if (w <= 0 || w > 16384)
        throw config_error(key(where, "width") + ": expected a width of 1 to 16384");
    if (h <= 0 || h > 16384)
        throw config_error(key(where, "height") + ": expected a height of 1 to 16384");
    mode.width = static_cast<uint32_t>(w);
    mode.height = static_cast<uint32_t>(h);
    // The default is passed as JSON so that it takes the same path as a written value, including
    // the lookup in find_format.
    mode.pixel_format =
        parse_fourcc(m.value("pixel_format", json("RG10")), key(where, "pixel_format"), false);
    if (!find_format(mode.pixel_format))
        throw config_error(key(where, "pixel_format") + ": unknown pixel format \"" +
                           fourcc_text(mode.pixel_format) + "\"");
    mode.raw_fourcc = m.contains("raw_fourcc")
                          ? parse_fourcc(m.at("raw_fourcc"), key(where, "raw_fourcc"), true)
                          : 0;
    // Range-checked as int64_t before it is narrowed, so an oversized factor is reported and not
    // truncated.
    int64_t factor = get_int(m, "framerate_factor", where, 1000000);
    if (factor <= 0 || factor > 0x7fffffff)
        throw config_error(key(where, "framerate_factor") + ": expected a positive integer");
    mode.framerate_factor = static_cast<uint32_t>(factor);
    mode.min_fps = get_double(m, "min_fps", where, 1.0);
    mode.max_fps = get_double(m, "max_fps", where, 30.0);
    // Written as negated comparisons so that a NaN, for which every ordered comparison is false,
    // would be refused as well.
    if (!(mode.min_fps > 0) || !(mode.max_fps >= mode.min_fps))
        throw config_error(where + ": expected 0 < min_fps <= max_fps");
    // Keeps the frame rate times its factor within uint32_t. 120 fps at a factor of 1000000 gives
    // 120000000 and passes; at the largest factor, 2147483647, 2 fps still fits and 3 fps does
    // not.
    if (mode.max_fps * mode.framerate_factor > 4294967295.0)
        throw config_error(key(where, "max_fps") + ": too large for framerate_factor");
    return mode;
}

struct type_name {
    const char* name;
    uint32_t type;
};
// The spellings accepted for "type". A control type missing here cannot be configured at all, and
// a new one also needs a look at the switch and the range checks in parse_control.
const type_name control_types[] = {
    {"integer", V4L2_CTRL_TYPE_INTEGER}, {"integer64", V4L2_CTRL_TYPE_INTEGER64},
    {"boolean", V4L2_CTRL_TYPE_BOOLEAN}, {"menu", V4L2_CTRL_TYPE_MENU},
    {"button", V4L2_CTRL_TYPE_BUTTON},   {"string", V4L2_CTRL_TYPE_STRING},
    {"bitmask", V4L2_CTRL_TYPE_BITMASK}, {"integer_menu", V4L2_CTRL_TYPE_INTEGER_MENU},
};

// The order matters: the type decides how the menu is read, the menu gives the default maximum,
// the switch then corrects the range for the type, and only after that are the range and the
// default value checked.
control_cfg parse_control(const json& c, const std::string& where)
{
    check_keys(c,
               {"id", "name", "type", "min", "max", "step", "default", "menu", "disabled", "flags"},
               where);
    control_cfg ctl;
    if (!c.contains("id"))
        throw config_error(key(where, "id") + ": missing");
    ctl.id = parse_id(c.at("id"), key(where, "id"));
    // IDs ending in 0x0001 are the class headings of V4L2, such as 0x00980001 for the user class.
    // The top four bits are not part of an ID: V4L2_CTRL_FLAG_NEXT_CTRL and its compound sibling
    // are passed there during enumeration.
    if ((ctl.id & 0xffff) == 1 || (ctl.id & 0xf0000000) != 0)
        throw config_error(key(where, "id") + ": not a usable control ID");
    ctl.name = get_string(c, "name", where, "");
    // V4L2 reports control names in 32-byte arrays, which leaves 31 characters and the terminating
    // NUL.
    if (ctl.name.empty() || ctl.name.size() > 31)
        throw config_error(key(where, "name") + ": expected a name of 1 to 31 characters");
    std::string type = get_string(c, "type", where, "integer");
    bool found = false;
    for (const auto& t : control_types)
        if (type == t.name) {
            ctl.type = t.type;
            found = true;
        }
    if (!found)
        throw config_error(key(where, "type") + ": unknown control type \"" + type + "\"");

    const bool is_string = ctl.type == V4L2_CTRL_TYPE_STRING;
    ctl.min = get_int(c, "min", where, 0);
    // For string controls min and max are lengths in characters, so a maximum of 0 would allow
    // only the empty string.
    ctl.max = get_int(c, "max", where, is_string ? 63 : 0);
    int64_t step = get_int(c, "step", where, 1);
    if (step < 0)
        throw config_error(key(where, "step") + ": expected 0 or more");
    // The sign was checked first because a negative step would turn into a huge unsigned one here.
    ctl.step = static_cast<uint64_t>(step);
    if (c.contains("menu")) {
        const json& menu = c.at("menu");
        if (!menu.is_array())
            throw config_error(key(where, "menu") + ": expected an array");
        // menu and int_menu grow together, one of the two holding the value and the other an empty
        // slot, so an index means the same entry in both. A null entry is empty in both and marks
        // an index that is not offered, like index 2 of the built-in "Trigger Source".
        for (size_t i = 0; i < menu.size(); ++i) {
            const json& e = menu[i];
            std::string w = key(where, "menu") + "[" + std::to_string(i) + "]";
            if (e.is_null())
                ctl.menu.emplace_back(), ctl.int_menu.emplace_back();
            else if (ctl.type == V4L2_CTRL_TYPE_MENU && e.is_string())
                ctl.menu.emplace_back(text_of(e, w)), ctl.int_menu.emplace_back();
            else if (ctl.type == V4L2_CTRL_TYPE_INTEGER_MENU && e.is_number_integer())
                ctl.int_menu.emplace_back(int_of(e, w)), ctl.menu.emplace_back();
            else
                throw config_error(w + ": expected " +
                                   (ctl.type == V4L2_CTRL_TYPE_MENU ? "a string" : "an integer") +
                                   " or null");
        }
    }
    switch (ctl.type) {
    case V4L2_CTRL_TYPE_BOOLEAN:
        // ctl.max already holds the general fallback of 0 at this point, so the JSON itself is
        // asked whether a maximum was written.
        if (!c.contains("max"))
            ctl.max = 1;
        break;
    case V4L2_CTRL_TYPE_BUTTON:
        // A button carries no value, so any range given in the JSON is overwritten.
        ctl.min = ctl.max = 0;
        ctl.step = 0;
        ctl.flags |= V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
        break;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        if (ctl.menu.empty())
            throw config_error(key(where, "menu") + ": a menu control needs its entries");
        // Four entries give a maximum of 3. A null entry counts, since it occupies an index.
        if (!c.contains("max"))
            ctl.max = static_cast<int64_t>(ctl.menu.size()) - 1;
        // An explicit maximum may be smaller than the last index but not larger, so that an index
        // up to max stays inside the menu vectors.
        if (ctl.max >= static_cast<int64_t>(ctl.menu.size()))
            throw config_error(key(where, "max") + ": beyond the last menu entry");
        ctl.step = 0;
        break;
    case V4L2_CTRL_TYPE_BITMASK:
        // For a bitmask V4L2 defines max as the set of usable bits, so a minimum and a step have
        // no meaning and are zeroed.
        ctl.min = 0;
        ctl.step = 0;
        break;
    default:
        break;
    }
    // The loop over the entries does not catch every menu on a wrong type: an empty array, or one
    // holding only nulls, passes it.
    if (!(ctl.type == V4L2_CTRL_TYPE_MENU || ctl.type == V4L2_CTRL_TYPE_INTEGER_MENU) &&
        c.contains("menu"))
        throw config_error(key(where, "menu") + ": only menu controls have entries");
    // Must follow the switch, which fills in or replaces the limits. An integer control with min 5
    // and no max stops here, because its max fell back to 0.
    if (ctl.min > ctl.max)
        throw config_error(where + ": min is larger than max");
    if (is_string) {
        ctl.def_string = get_string(c, "default", where, "");
        if (ctl.min < 0 || ctl.max > 4095 || static_cast<int64_t>(ctl.def_string.size()) > ctl.max)
            throw config_error(key(where, "default") + ": longer than max");
        // One more than the longest string, for the terminating NUL: the default maximum of 63
        // gives 64 bytes.
        ctl.elem_size = static_cast<uint32_t>(ctl.max + 1);
        ctl.flags |= V4L2_CTRL_FLAG_HAS_PAYLOAD;
    } else {
        // Without a default the control starts at its minimum, which lies in range where a fixed 0
        // might not: with min 13 it starts at 13.
        ctl.def = get_int(c, "default", where, ctl.min);
        if (ctl.type != V4L2_CTRL_TYPE_BUTTON && ctl.type != V4L2_CTRL_TYPE_BITMASK &&
            (ctl.def < ctl.min || ctl.def > ctl.max))
            throw config_error(key(where, "default") + ": outside min and max");
        // struct v4l2_control carries a signed 32-bit value, so wider limits could not be set or
        // read through it. The 64-bit integer type is deliberately absent from this list.
        if ((ctl.type == V4L2_CTRL_TYPE_INTEGER || ctl.type == V4L2_CTRL_TYPE_MENU ||
             ctl.type == V4L2_CTRL_TYPE_BOOLEAN || ctl.type == V4L2_CTRL_TYPE_INTEGER_MENU) &&
            (ctl.min < INT32_MIN || ctl.max > INT32_MAX))
            throw config_error(where + ": min and max must fit 32 bits for this type");
        if (ctl.type == V4L2_CTRL_TYPE_MENU || ctl.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            // A negative default turns into a huge index here and is refused by the size test. An
            // index whose entry is null is refused as well, so "Trigger Source" could not start at
            // 2.
            size_t d = static_cast<size_t>(ctl.def);
            if (d >= ctl.menu.size() || (!ctl.menu[d] && !ctl.int_menu[d]))
                throw config_error(key(where, "default") + ": not an offered menu entry");
        }
    }
    if (get_bool(c, "disabled", where, false))
        ctl.flags |= V4L2_CTRL_FLAG_DISABLED;
    int64_t flags = get_int(c, "flags", where, 0);
    // The limit keeps the value in the low 16 bits, clear of the high enumeration bits. Flags are
    // only ever added, so this key cannot remove one derived from the type or from "disabled".
    if (flags < 0 || flags > 0xffff)
        throw config_error(key(where, "flags") + ": expected V4L2 control flags");
    ctl.flags |= static_cast<uint32_t>(flags);
    return ctl;
}

// An errno by name ("EACCES") or number; 0 when absent or null.
int get_errno(const json& f, const char* name, const std::string& where)
{
    if (!f.contains(name) || f.at(name).is_null())
        return 0;
    const json& e = f.at(name);
    const std::string w = key(where, name);
    int err = 0;
    if (e.is_string()) {
        err = errno_from_name(text_of(e, w));
    } else if (e.is_number_integer()) {
        // Only numbers we can name: the trace shows the name, and a number no
        // errno has would fail the call with a cause nobody can look up.
        const int64_t n = int_of(e, w);
        // The range is checked before the cast, so a large number cannot wrap into an errno that
        // exists.
        if (n > 0 && n <= INT32_MAX && errno_name(static_cast<int>(n)))
            err = static_cast<int>(n);
    }
    // Catches 0, negative numbers, numbers without a name and names that errno_from_name does not
    // turn into a positive number. A written 0 is therefore an error; to switch a fault off, leave
    // the key out or use null.
    if (err <= 0)
        throw config_error(w + ": expected an errno name like \"EACCES\" or its number");
    return err;
}

// Absent counters and errnos become 0 and no_streaming becomes false. A new fault needs its key in
// the list below as well as a line that reads it, or configurations using it are refused.
faults_cfg parse_faults(const json& f, const std::string& where)
{
    check_keys(f,
               {"eintr_every", "error_frame_every", "unplug_after_frames", "stall_after_frames",
                "qbuf_fail_every", "open_errno", "querycap_errno", "g_fmt_errno", "streamon_errno",
                "no_streaming", "raw_fourcc_count", "control_props_count", "image_props_size",
                "fail_controls", "fail_control_writes", "mode_records"},
               where);
    faults_cfg faults;
    faults.eintr_every = get_count(f, "eintr_every", where, 0);
    faults.error_frame_every = get_count(f, "error_frame_every", where, 0);
    faults.unplug_after_frames = get_count(f, "unplug_after_frames", where, 0);
    faults.stall_after_frames = get_count(f, "stall_after_frames", where, 0);
    faults.qbuf_fail_every = get_count(f, "qbuf_fail_every", where, 0);
    faults.open_errno = get_errno(f, "open_errno", where);
    faults.querycap_errno = get_errno(f, "querycap_errno", where);
    faults.g_fmt_errno = get_errno(f, "g_fmt_errno", where);
    faults.streamon_errno = get_errno(f, "streamon_errno", where);
    faults.no_streaming = get_bool(f, "no_streaming", where, false);
    // This override and the two after it are assigned only when the key holds a value, so leaving
    // it out keeps what faults_cfg starts with and does not force a 0.
    if (f.contains("raw_fourcc_count") && !f.at("raw_fourcc_count").is_null())
        faults.raw_fourcc_count = get_count(f, "raw_fourcc_count", where, 0);
    if (f.contains("control_props_count") && !f.at("control_props_count").is_null())
        faults.control_props_count = get_count(f, "control_props_count", where, 0);
    if (f.contains("image_props_size") && !f.at("image_props_size").is_null())
        faults.image_props_size = get_count(f, "image_props_size", where, 0);
    // Both lists have the same form, so one loop fills the two sets. The IDs are not compared with
    // the camera's controls and may also name those of the driver.
    for (auto [name, set] : {std::pair{"fail_controls", &faults.fail_controls},
                             std::pair{"fail_control_writes", &faults.fail_control_writes}}) {
        if (!f.contains(name) || f.at(name).is_null())
            continue;
        const json& ids = f.at(name);
        const std::string w = key(where, name);
        if (!ids.is_array())
            throw config_error(w + ": expected an array of control IDs");
        for (size_t i = 0; i < ids.size(); ++i)
            set->insert(parse_id(ids[i], w + "[" + std::to_string(i) + "]"));
    }
    if (f.contains("mode_records") && !f.at("mode_records").is_null()) {
        const json& records = f.at("mode_records");
        const std::string w = key(where, "mode_records");
        if (!records.is_array())
            throw config_error(w + ": expected an array of records");
        // A record's mode falls back to 0, while height and framerate_factor are touched only if
        // their key is present. The mode number is not compared with the camera's mode list here.
        for (size_t i = 0; i < records.size(); ++i) {
            const std::string at = w + "[" + std::to_string(i) + "]";
            check_keys(records[i], {"mode", "height", "framerate_factor"}, at);
            faults_cfg::mode_record r;
            r.mode = get_count(records[i], "mode", at, 0);
            if (records[i].contains("height"))
                r.height = get_count(records[i], "height", at, 0);
            if (records[i].contains("framerate_factor"))
                r.framerate_factor = get_count(records[i], "framerate_factor", at, 0);
            faults.mode_records.push_back(r);
        }
    }
    return faults;
}

// The table goes through parse_control like user input, so defaults and limits apply equally. It
// does not pass the checks in parse_camera for repeated IDs and driver-owned IDs, so an entry
// added here has to respect both by itself.
std::vector<control_cfg> default_controls()
{
    const json controls = json::parse(R"([
      { "id": "0x009a2009", "name": "Gain", "type": "integer", "min": 0, "max": 480, "step": 1, "default": 0 },
      { "id": "0x009a200a", "name": "Exposure", "type": "integer64", "min": 13, "max": 1000000, "step": 1, "default": 10000 },
      { "id": "0x0098300f", "name": "Black Level", "type": "integer", "min": 0, "max": 255, "step": 1, "default": 16 },
      { "id": "0x00981001", "name": "Trigger Mode", "type": "menu", "min": 0, "max": 1, "default": 0, "menu": ["Off", "On"] },
      { "id": "0x00981002", "name": "Trigger Source", "type": "menu", "min": 0, "max": 3, "default": 0,
        "menu": ["Software", "Line 1", null, "Line 3"] },
      { "id": "0x00981003", "name": "Trigger Software", "type": "button" },
      { "id": "0x00981004", "name": "Strobe Duration", "type": "integer", "min": 0, "max": 100000, "step": 1, "default": 1000 },
      { "id": "0x00981005", "name": "Offset X", "type": "integer", "min": 0, "max": 4096, "step": 16, "default": 0 },
      { "id": "0x00981006", "name": "Offset Y", "type": "integer", "min": 0, "max": 4096, "step": 2, "default": 0 },
      { "id": "0x00981007", "name": "Flip Horizontal", "type": "boolean", "default": 0 },
      { "id": "0x00983101", "name": "Exposure Ratio", "type": "integer", "min": 0, "max": 1000, "step": 1, "default": 100 }
    ])");
    std::vector<control_cfg> out;
    for (size_t i = 0; i < controls.size(); ++i)
        out.push_back(parse_control(controls[i], "controls[" + std::to_string(i) + "]"));
    return out;
}

// Parsed anew for each camera without a "modes" key, so every camera owns its list. A raw_fourcc
// of 0, as in the GREY mode, gives the same result as leaving the key out.
std::vector<mode_cfg> default_modes()
{
    const json modes = json::parse(R"([
      { "width": 1920, "height": 1080, "pixel_format": "RG10", "raw_fourcc": "RGDP",
        "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 60.0 },
      { "width": 1280, "height": 720, "pixel_format": "RG10", "raw_fourcc": "RGDP",
        "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 120.0 },
      { "width": 1920, "height": 1080, "pixel_format": "GREY", "raw_fourcc": 0,
        "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 60.0 }
    ])");
    std::vector<mode_cfg> out;
    for (size_t i = 0; i < modes.size(); ++i)
        out.push_back(parse_mode(modes[i], "modes[" + std::to_string(i) + "]"));
    return out;
}

// IDs that a configuration may not define, since parse_camera refuses them. A control the driver
// gains must be added here, or a configured one could share its ID.
const std::set<uint32_t>& driver_controls()
{
    // Built on first use and never deleted, so the reference stays valid even while static objects
    // are destroyed at exit.
    static const std::set<uint32_t>* ids = new std::set<uint32_t>{
        cid::serial_number,      cid::model_name,       cid::manufacturer_name,
        cid::mode_raw_fourcc,    cid::device_valid,     cid::subtract_smpg_height,
        cid::sensor_modes,       cid::frame_rate,       cid::image_properties,
        cid::control_properties, cid::preferred_stride, cid::bypass_mode};
    return *ids;
}

// Absent "modes" or "controls" select the built-in lists, while a list that is present replaces
// them entirely and is not merged.
camera_cfg parse_camera(const json& c, const std::string& where)
{
    check_keys(c,
               {"node", "serial", "model", "manufacturer", "valid", "line_trim", "modes",
                "controls", "faults"},
               where);
    camera_cfg cam;
    cam.node = get_string(c, "node", where, "");
    // Position of the first character after "video" that is not a digit, or npos if there is none.
    // Names too short to have a number get 0, which is not npos and so is refused below.
    size_t digits = cam.node.size() > 5 ? cam.node.find_first_not_of("0123456789", 5) : 0;
    // At most nine characters leave at most four digits, so the stoul that follows can neither
    // fail nor overflow.
    if (cam.node.compare(0, 5, "video") != 0 || cam.node.size() == 5 ||
        digits != std::string::npos || cam.node.size() > 9)
        throw config_error(key(where, "node") + ": expected a node name like \"video0\"");
    // Leading zeros vanish, so "video007" is number 7. parse_config relies on this to find two
    // names for one device.
    cam.number = static_cast<unsigned>(std::stoul(cam.node.substr(5)));
    cam.serial = get_string(c, "serial", where, "10710286");
    cam.model = get_string(c, "model", where, "MIPI-CAM 33M");
    cam.manufacturer = get_string(c, "manufacturer", where, "Kavo");
    for (const auto* s : {&cam.serial, &cam.model, &cam.manufacturer})
        if (s->size() > 63)
            throw config_error(where + ": identity strings are at most 63 characters");
    cam.valid = get_bool(c, "valid", where, true);
    cam.line_trim = get_bool(c, "line_trim", where, false);
    if (c.contains("modes")) {
        const json& modes = c.at("modes");
        if (!modes.is_array())
            throw config_error(key(where, "modes") + ": expected an array");
        for (size_t i = 0; i < modes.size(); ++i)
            cam.modes.push_back(
                parse_mode(modes[i], key(where, "modes") + "[" + std::to_string(i) + "]"));
    } else {
        cam.modes = default_modes();
    }
    // Reached by an explicit empty array. For "controls" an empty array is accepted and gives a
    // camera with none of the configurable controls.
    if (cam.modes.empty())
        throw config_error(key(where, "modes") + ": a camera needs at least one mode");
    if (c.contains("controls")) {
        const json& controls = c.at("controls");
        if (!controls.is_array())
            throw config_error(key(where, "controls") + ": expected an array");
        std::set<uint32_t> seen;
        for (size_t i = 0; i < controls.size(); ++i) {
            std::string w = key(where, "controls") + "[" + std::to_string(i) + "]";
            control_cfg ctl = parse_control(controls[i], w);
            // Tested before the duplicate check, so a driver-owned ID is reported as such even
            // when it is listed twice.
            if (driver_controls().count(ctl.id)) {
                char id[16];
                std::snprintf(id, sizeof id, "0x%08x", ctl.id);
                throw config_error(w + ".id: control " + id + " belongs to the driver itself");
            }
            if (!seen.insert(ctl.id).second)
                throw config_error(w + ".id: the same control ID appears twice");
            cam.controls.push_back(std::move(ctl));
        }
    } else {
        cam.controls = default_controls();
    }
    if (c.contains("faults"))
        cam.faults = parse_faults(c.at("faults"), key(where, "faults"));
    // The JSON library keeps object members sorted by key, so spacing and member order in the text
    // do not alter this string. Writing out a default value does, since the string reflects the
    // input and not the parsed result.
    cam.identity = c.dump();
    return cam;
}

// JSON keeps the last of two equal keys; a configuration that says two
// things must not quietly mean one of them.
class duplicate_key_check
{
public:
    // The parser calls this for each event, and frames_ mirrors the containers open at that
    // moment. Returning true keeps the element; a config_error thrown here leaves json::parse and
    // ends in parse_config. The state belongs to one parse, so each needs a fresh object.
    bool operator()(int, json::parse_event_t event, json& parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // The new container is itself an element of its parent, so it must be counted before
            // its own frame covers the parent's.
            count_element();
            frames_.push_back(frame{event == json::parse_event_t::object_start, {}, {}, 0});
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!frames_.empty())
                frames_.pop_back();
            break;
        case json::parse_event_t::key: {
            frame& top = frames_.back();
            // Stored before the duplicate test because path() ends with this key. For a second
            // "node" in the first camera it gives "cameras[0].node".
            top.key = parsed.get<std::string>();
            if (!top.keys.insert(top.key).second)
                throw config_error("duplicate key \"" + path() + "\"");
            break;
        }
        case json::parse_event_t::value:
            count_element();
            break;
        }
        return true;
    }

private:
    // One open object or array. Objects use keys and key, arrays use count.
    struct frame {
        bool object;
        std::set<std::string> keys;
        std::string key;  // of objects: the member being parsed
        size_t count = 0; // of arrays: elements begun so far
    };

    // Does nothing at the top level or inside an object, whose members are identified by their
    // key.
    void count_element()
    {
        if (!frames_.empty() && !frames_.back().object)
            ++frames_.back().count;
    }

    std::string path() const
    {
        std::string out;
        for (const frame& f : frames_) {
            // An object in an array adds its key after a dot, and only the very first key goes
            // without one. The count includes the element being parsed, so its index is one less;
            // an array on the way to a key has begun at least one element, so this cannot drop
            // below 0.
            if (f.object)
                out += (out.empty() ? "" : ".") + f.key;
            else
                out += "[" + std::to_string(f.count - 1) + "]";
        }
        return out;
    }

    std::vector<frame> frames_;
};

} // namespace

// Points to a string literal: valid for the whole run and not to be freed.
const char* default_config_text()
{
    return builtin_config;
}

// On failure out keeps its previous contents and error is set; on success error is left as it was,
// so the return value decides which of the two to read.
bool parse_config(const std::string& text, sim_cfg& out, std::string& error)
{
    try {
        json root = json::parse(text, duplicate_key_check());
        check_keys(root, {"pace", "fill", "kernel", "cameras"}, "");
        sim_cfg cfg;
        std::string pace = get_string(root, "pace", "", "realtime");
        if (pace != "realtime" && pace != "unpaced")
            throw config_error("pace: expected \"realtime\" or \"unpaced\"");
        cfg.realtime = pace == "realtime";
        std::string fill = get_string(root, "fill", "", "pattern");
        if (fill != "pattern" && fill != "header")
            throw config_error("fill: expected \"pattern\" or \"header\"");
        cfg.fill_pattern = fill == "pattern";
        const std::string kernel = get_string(root, "kernel", "", "5.15");
        if (kernel == "4.9")
            cfg.kernel = kernel_profile::linux_4_9;
        else if (kernel == "5.10")
            cfg.kernel = kernel_profile::linux_5_10;
        else if (kernel == "5.15")
            cfg.kernel = kernel_profile::linux_5_15;
        else
            throw config_error("kernel: expected \"4.9\", \"5.10\" or \"5.15\"");
        // A missing or empty "cameras" is valid and gives a configuration without cameras.
        if (root.contains("cameras")) {
            const json& cams = root.at("cameras");
            if (!cams.is_array())
                throw config_error("cameras: expected an array");
            // By device number: "video0" and "video00" are both 81:0.
            std::map<unsigned, std::string> nodes;
            for (size_t i = 0; i < cams.size(); ++i) {
                std::string w = "cameras[" + std::to_string(i) + "]";
                camera_cfg cam = parse_camera(cams[i], w);
                // If the number is taken, emplace changes nothing and returns the earlier entry,
                // whose name the message can quote. "video00" after "video0" has a different name
                // but the same number 0. The map keeps its own copy of the name, so cam can be
                // moved from afterwards.
                auto [it, fresh] = nodes.emplace(cam.number, cam.node);
                if (!fresh && it->second == cam.node)
                    throw config_error(w + ".node: \"" + cam.node + "\" is used twice");
                if (!fresh)
                    throw config_error(w + ".node: \"" + cam.node + "\" is the same device (81:" +
                                       std::to_string(cam.number) + ") as \"" + it->second + "\"");
                cfg.cameras.push_back(std::move(cam));
            }
        }
        out = std::move(cfg);
        return true;
    } catch (const json::exception& e) {
        // This handler has to come before the general one, since json::exception is itself a
        // std::exception and would lose its prefix there.
        error = std::string("not valid JSON: ") + e.what();
    } catch (const std::exception& e) {
        // The text of a config_error already names the offending value and is passed on unchanged.
        // Other standard exceptions, such as a failed allocation, end here too.
        error = e.what();
    }
    return false;
}

} // namespace tegracam_sim
