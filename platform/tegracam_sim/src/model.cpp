// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera model: what its controls hold and accept, which mode delivers a
// format, and when a triggered camera may expose.
#include "model.h"

#include "formats.h"
#include "ids.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace tegracam_sim
{
namespace
{

// Turns a camera configuration into a set of V4L2 controls and a current pixel format, and answers
// queries against both. The constructor builds the controls first and the default format second,
// because the stride is worked out from a control value. After that the control map is the shared
// state: the programmed mode, frame rate, stride and trigger mode are read from it whenever they
// are needed. The free functions look up, describe and validate controls, build array payloads
// from the mode list, and match a requested format to a mode. The configuration must hold at least
// one mode.
void add_control(camera_model& cam, control_cfg cfg, int64_t value = 0, std::string text = {})
{
    control_state st;
    st.value = value;
    st.text = std::move(text);
    st.cfg = std::move(cfg);
    // The ID is read from st.cfg because cfg has already been moved from, and it is copied out
    // before st is moved in turn.
    uint32_t id = st.cfg.id;
    // Assignment replaces an entry that has the same ID, so the control added last wins.
    cam.controls[id] = std::move(st);
}

// Sets what a query reports. The default given here does not become the current value, which
// add_control takes as a separate argument.
control_cfg driver_control(uint32_t id, const char* name, uint32_t type, int64_t min, int64_t max,
                           int64_t def, uint32_t flags = 0)
{
    control_cfg c;
    c.id = id;
    c.name = name;
    c.type = type;
    c.min = min;
    c.max = max;
    c.step = 1;
    c.def = def;
    c.flags = flags;
    return c;
}

// The maximum of 63 counts characters, and the 64-byte element leaves room for the terminating
// zero.
control_cfg string_control(uint32_t id, const char* name)
{
    control_cfg c = driver_control(id, name, V4L2_CTRL_TYPE_STRING, 0, 63, 0,
                                   V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_HAS_PAYLOAD);
    c.elem_size = 64;
    return c;
}

// Elements are one byte wide for U8 and four bytes for any other type. Only the shape is stored
// here; array_payload produces the contents.
control_cfg array_control(uint32_t id, const char* name, uint32_t type, uint32_t elems)
{
    control_cfg c = driver_control(id, name, type, 0, type == V4L2_CTRL_TYPE_U8 ? 0xff : 0xffffffff,
                                   0, V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_HAS_PAYLOAD);
    c.elems = elems;
    c.elem_size = type == V4L2_CTRL_TYPE_U8 ? 1 : 4;
    return c;
}

// Stores the value least significant byte first whatever the host's byte order: 0x01020304 becomes
// 04 03 02 01.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void reduce(uint32_t& num, uint32_t& den)
{
    // The gcd is 0 when both numbers are 0, and the test for g > 1 keeps that case from dividing
    // by zero.
    uint32_t g = std::gcd(num, den);
    if (g > 1)
        num /= g, den /= g;
}

// Built-in controls go in first, then the configured ones, then the class entries, which depend on
// the IDs of all the others.
void build_controls(camera_model& cam)
{
    const camera_cfg& c = cam.cfg;
    const auto modes = static_cast<uint32_t>(c.modes.size());
    add_control(cam, string_control(cid::serial_number, "Serial Number"), 0, c.serial);
    add_control(cam, string_control(cid::model_name, "Model Name"), 0, c.model);
    add_control(cam, string_control(cid::manufacturer_name, "Manufacturer Name"), 0,
                c.manufacturer);
    // The element count normally equals the number of modes, but a configured fault can replace
    // it. array_payload therefore checks both limits.
    add_control(cam, array_control(cid::mode_raw_fourcc, "Mode Raw FourCC", V4L2_CTRL_TYPE_U32,
                                   c.faults.raw_fourcc_count.value_or(modes)));
    add_control(cam,
                driver_control(cid::device_valid, "Device Valid", V4L2_CTRL_TYPE_INTEGER, 0, 1, 1,
                               V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_VOLATILE),
                c.valid ? 1 : 0);
    if (c.line_trim)
        add_control(cam, driver_control(cid::subtract_smpg_height, "Subtract SMPG Height",
                                        V4L2_CTRL_TYPE_INTEGER, 0, 1, 0));
    // Values are mode indices, so three modes give the range 0 to 2.
    add_control(cam, driver_control(cid::sensor_modes, "Sensor Modes", V4L2_CTRL_TYPE_INTEGER64, 0,
                                    modes - 1, 0));
    // One range has to cover all modes, so it runs from the lowest minimum to the highest maximum.
    // Rates are scaled by each mode's factor: 30 fps with a factor of 1000000 is 30000000.
    int64_t fr_min = INT64_MAX, fr_max = 0;
    for (const auto& m : c.modes) {
        fr_min = std::min<int64_t>(fr_min, static_cast<int64_t>(m.min_fps * m.framerate_factor));
        fr_max = std::max<int64_t>(fr_max, static_cast<int64_t>(m.max_fps * m.framerate_factor));
    }
    // Sensor Modes starts at 0, so the initial frame rate is the maximum of that same first mode.
    const mode_cfg& m0 = c.modes.front();
    add_control(cam,
                driver_control(cid::frame_rate, "Frame Rate", V4L2_CTRL_TYPE_INTEGER64, fr_min,
                               fr_max, static_cast<int64_t>(m0.max_fps * m0.framerate_factor)),
                static_cast<int64_t>(m0.max_fps * m0.framerate_factor));
    add_control(
        cam, driver_control(cid::bypass_mode, "Bypass Mode", V4L2_CTRL_TYPE_INTEGER, 0, 1, 1), 1);
    // The fault value here replaces the size in bytes, so it can cut a record in half. For the
    // control properties below, the fault value is a number of records.
    add_control(cam,
                array_control(cid::image_properties, "Sensor Image Properties", V4L2_CTRL_TYPE_U8,
                              c.faults.image_props_size.value_or(image_record::size * modes)));
    add_control(
        cam, array_control(cid::control_properties, "Sensor Control Properties", V4L2_CTRL_TYPE_U8,
                           control_record::size * c.faults.control_props_count.value_or(modes)));
    add_control(cam, driver_control(cid::preferred_stride, "Preferred Stride",
                                    V4L2_CTRL_TYPE_INTEGER, 0, 65535, 0));
    // A configured control with the ID of a built-in one replaces it, since these are added later.
    // Strings start with their default text, buttons with 0 and the rest with their default value.
    for (const auto& ctl : c.controls) {
        control_state st;
        if (ctl.type == V4L2_CTRL_TYPE_STRING)
            add_control(cam, ctl, 0, ctl.def_string);
        else
            add_control(cam, ctl, ctl.type == V4L2_CTRL_TYPE_BUTTON ? 0 : ctl.def);
    }
    // Every class that holds a control gets its class entry, as the V4L2 core adds them.
    std::vector<uint32_t> classes;
    // The class IDs are collected first so that the map does not grow while it is being walked.
    // Control 0x00980900 gives class entry 0x00980001.
    for (const auto& [id, st] : cam.controls)
        classes.push_back((id & 0x0fff0000) | 1);
    // The list names a class once per control in it; the lookup skips the repeats once the entry
    // exists.
    for (uint32_t cls : classes) {
        if (cam.controls.count(cls))
            continue;
        const char* name = cls == cid::user_class     ? "User Controls"
                           : cls == cid::camera_class ? "Camera Controls"
                                                      : "Vendor Controls";
        // Read-only and write-only together mark an entry that can be neither read nor set and
        // serves only as a heading.
        control_cfg cc = driver_control(cls, name, V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0,
                                        V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY);
        // driver_control sets a step of 1, which has no meaning for a class entry.
        cc.step = 0;
        add_control(cam, cc);
    }
}

void set_default_format(camera_model& cam)
{
    const mode_cfg& m = cam.cfg.modes.front();
    cam.fmt = {};
    cam.fmt.width = m.width;
    cam.fmt.height = cam.mode_height(m);
    cam.fmt.pixelformat = m.pixel_format;
    cam.fmt.field = V4L2_FIELD_NONE;
    // Has to follow the pixel format and height, because the image size is computed from them.
    cam.apply_stride(m, cam.fmt, 0);
    cam.fmt.colorspace = V4L2_COLORSPACE_SRGB;
}

} // namespace

// The controls must exist before the default format is set, since a configured preferred stride
// already applies to it.
camera_model::camera_model(const camera_cfg& config) : cfg(config)
{
    build_controls(*this);
    set_default_format(*this);
    // Keeps a pointer to the trigger control to save a lookup on each check; it stays null when
    // the camera has none. It points into the map, so that entry must not be removed.
    auto it = controls.find(cid::trigger_mode);
    trigger_mode_ = it == controls.end() ? nullptr : &it->second;
}

// A missing control reads as 0, so callers cannot tell it from one whose value is 0.
int64_t camera_model::ctrl(uint32_t id) const
{
    auto it = controls.find(id);
    return it == controls.end() ? 0 : it->second.value;
}

// Several modes can share a size and pixel format, so the programmed mode is tried first and the
// others in list order. If none delivers the current format, the programmed mode is returned
// anyway.
const mode_cfg& camera_model::format_mode() const
{
    const uint32_t programmed = current_mode();
    auto delivers = [&](const mode_cfg& m) {
        return m.pixel_format == fmt.pixelformat && m.width == fmt.width &&
               mode_height(m) == fmt.height;
    };
    if (delivers(cfg.modes[programmed]))
        return cfg.modes[programmed];
    for (const auto& m : cfg.modes)
        if (delivers(m))
            return m;
    return cfg.modes[programmed];
}

// An index outside the mode list falls back to mode 0, so the result can index the list directly.
uint32_t camera_model::current_mode() const
{
    int64_t m = ctrl(cid::sensor_modes);
    if (m < 0 || m >= static_cast<int64_t>(cfg.modes.size()))
        return 0;
    return static_cast<uint32_t>(m);
}

// Hands line_pitch the larger of the preferred stride and the requested one: with 5120 preferred
// and 4096 requested, 5120 counts. The caller must have set the pixel format and height in pix.
void camera_model::apply_stride(const mode_cfg& m, v4l2_pix_format& pix, uint32_t requested) const
{
    pix.bytesperline =
        line_pitch(offered_line(m), std::max<int64_t>(ctrl(cid::preferred_stride), requested));
    pix.sizeimage = frame_size(pix.pixelformat, pix.bytesperline, pix.height);
}

double camera_model::current_fps() const
{
    const mode_cfg& m = cfg.modes[current_mode()];
    double fps = double(ctrl(cid::frame_rate)) / m.framerate_factor;
    // Written as a negation so that it also catches NaN, along with zero and negative rates.
    if (!(fps > 0))
        fps = m.max_fps;
    // The control's range spans all modes, so its value can lie outside that of the programmed
    // one. A setting of 120 fps in a mode that ends at 60 yields 60.
    return std::clamp(fps, m.min_fps, m.max_fps);
}

// A camera without a trigger control runs freely.
bool camera_model::waits_for_trigger() const
{
    return trigger_mode_ && trigger_mode_->value != 0;
}

// Expects the new value to be in the control map already, as the stride and the trigger mode are
// read back from there.
bool camera_model::control_written(uint32_t id, bool streaming)
{
    // The stride programs the format at once; a queue already set up keeps
    // the size it was given, and a running stream its lines.
    if (id == cid::preferred_stride) {
        apply_stride(format_mode(), fmt, 0);
        return false;
    }
    // A press counts only while the camera streams and waits for one.
    if (id == cid::trigger_software && streaming && waits_for_trigger())
        ++triggers;
    else if (id == cid::trigger_mode && !waits_for_trigger())
        triggers = 0;
    else
        return false;
    // Reached only when a press was counted or the count was cleared. Leaving trigger mode drops
    // presses not yet used, so they cannot fire when it is switched on again.
    return true;
}

// Strings are not compound although they carry a payload, which is why has_payload tests for them
// separately.
bool is_compound(const control_cfg& c)
{
    return c.type >= V4L2_CTRL_COMPOUND_TYPES || c.type == V4L2_CTRL_TYPE_U8 ||
           c.type == V4L2_CTRL_TYPE_U32 || c.type == V4L2_CTRL_TYPE_U16;
}

bool has_payload(const control_cfg& c)
{
    return is_compound(c) || c.type == V4L2_CTRL_TYPE_STRING;
}

uint32_t elem_size(const control_cfg& c)
{
    // A configured element size takes precedence over the one implied by the type.
    if (c.elem_size)
        return c.elem_size;
    switch (c.type) {
    case V4L2_CTRL_TYPE_INTEGER64:
        return 8;
    case V4L2_CTRL_TYPE_CTRL_CLASS:
        return 0;
    default:
        return 4;
    }
}

// Elements are multiplied only for compound types: a U32 array of 3 takes 12 bytes, a string just
// its element size.
uint32_t payload_size(const control_cfg& c)
{
    return elem_size(c) * (is_compound(c) ? c.elems : 1);
}

const control_state* find_control(const camera_model& cam, uint32_t id)
{
    if (id < V4L2_CID_PRIVATE_BASE) {
        auto it = cam.controls.find(id);
        return it == cam.controls.end() ? nullptr : &it->second;
    }
    // Old programs reach the driver's own user controls that G/S_CTRL can carry
    // as PRIVATE_BASE + n, in ID order.
    uint32_t n = id - V4L2_CID_PRIVATE_BASE;
    // The decrement stands last in the condition, so only controls that pass the other tests are
    // counted. For PRIVATE_BASE + 1 the first match lowers n to 0 and the second is returned.
    for (const auto& [cid, st] : cam.controls)
        if ((cid & 0x0fff0000) == V4L2_CTRL_CLASS_USER && (cid & 0xffff) >= 0x1000 &&
            !has_payload(st.cfg) && st.cfg.type != V4L2_CTRL_TYPE_INTEGER64 && n-- == 0)
            return &st;
    return nullptr;
}

// Without a next flag this is a plain lookup. With one, it returns the first control of a wanted
// kind above the given ID, so feeding back each returned ID walks the whole map until null.
// Strings and class entries count as plain.
const control_state* find_next(const camera_model& cam, uint32_t request_id)
{
    const uint32_t flags = request_id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const uint32_t id = request_id & ~flags;
    if (!flags)
        return find_control(cam, id);
    const bool want_plain = flags & V4L2_CTRL_FLAG_NEXT_CTRL;
    const bool want_compound = flags & V4L2_CTRL_FLAG_NEXT_COMPOUND;
    for (auto it = cam.controls.upper_bound(id); it != cam.controls.end(); ++it) {
        bool compound = is_compound(it->second.cfg);
        if ((compound && want_compound) || (!compound && want_plain))
            return &it->second;
    }
    return nullptr;
}

void fill_query(const control_state& st, v4l2_query_ext_ctrl& q)
{
    const control_cfg& c = st.cfg;
    std::memset(&q, 0, sizeof q);
    q.id = c.id;
    q.type = c.type;
    // A name too long for the field is cut and still terminated.
    std::snprintf(q.name, sizeof q.name, "%s", c.name.c_str());
    q.minimum = c.min;
    q.maximum = c.max;
    // The V4L2 core reports a step of 1 for menus, whatever the driver set.
    const bool menu = c.type == V4L2_CTRL_TYPE_MENU || c.type == V4L2_CTRL_TYPE_INTEGER_MENU;
    q.step = menu ? 1 : c.step;
    q.default_value = c.def;
    q.flags = c.flags;
    // Set from the type, so a configured control need not carry the flag itself.
    if (has_payload(c))
        q.flags |= V4L2_CTRL_FLAG_HAS_PAYLOAD;
    q.elem_size = elem_size(c);
    q.elems = is_compound(c) ? c.elems : 1;
    // Only arrays report a dimension; for other controls the count stays 0 from the memset.
    if (is_compound(c)) {
        q.nr_of_dims = 1;
        q.dims[0] = c.elems;
    }
}

// Built anew from the mode list on each call, so no stored copy can go stale. Bytes that no record
// fills stay zero, and an ID without a case gives all zeros.
std::vector<uint8_t> array_payload(const camera_model& cam, const control_cfg& c)
{
    std::vector<uint8_t> out(payload_size(c), 0);
    const auto& modes = cam.cfg.modes;
    switch (c.id) {
    case cid::image_properties:
        // Only records that fit whole are written. If the buffer holds two and a half records, a
        // third mode is left out and the tail stays zero.
        for (size_t i = 0; i < modes.size() && (i + 1) * image_record::size <= out.size(); ++i) {
            uint8_t* r = &out[i * image_record::size];
            const format_info* f = find_format(modes[i].pixel_format);
            put32(r + image_record::width, modes[i].width);
            put32(r + image_record::height, cam.mode_height(modes[i]));
            // A pixel format missing from the format table is taken as two bytes per pixel.
            put32(r + image_record::line_length, modes[i].width * (f ? f->bytes_per_pixel : 2));
            put32(r + image_record::pixel_format, modes[i].pixel_format);
            // Fault overrides come after the regular fields because they overwrite them in place.
            for (const auto& f : cam.cfg.faults.mode_records)
                if (f.mode == i && f.height)
                    put32(r + image_record::height, *f.height);
        }
        break;
    case cid::control_properties:
        for (size_t i = 0; i < modes.size() && (i + 1) * control_record::size <= out.size(); ++i) {
            uint8_t* r = &out[i * control_record::size];
            const mode_cfg& m = modes[i];
            put32(r + control_record::framerate_factor, m.framerate_factor);
            // Rounded, not truncated, so a product that falls just below a whole number, as can
            // happen with 29.97 fps, does not lose one.
            put32(r + control_record::min_framerate,
                  static_cast<uint32_t>(std::llround(m.min_fps * m.framerate_factor)));
            put32(r + control_record::max_framerate,
                  static_cast<uint32_t>(std::llround(m.max_fps * m.framerate_factor)));
            for (const auto& f : cam.cfg.faults.mode_records)
                if (f.mode == i && f.framerate_factor)
                    put32(r + control_record::framerate_factor, *f.framerate_factor);
        }
        break;
    case cid::mode_raw_fourcc:
        for (size_t i = 0; i < modes.size() && i < c.elems; ++i)
            put32(&out[i * 4], modes[i].raw_fourcc);
        break;
    default:
        break;
    }
    return out;
}

bool menu_index_valid(const control_cfg& c, int64_t v)
{
    // The test for negative values comes before the cast to size_t, which would turn them into
    // huge indices.
    if (v < c.min || v > c.max || v < 0 || static_cast<size_t>(v) >= c.menu.size())
        return false;
    return c.type == V4L2_CTRL_TYPE_MENU ? c.menu[v].has_value() : c.int_menu[v].has_value();
}

// Adjusts v in place and returns 0 or a positive errno value. Numbers out of range are clamped and
// accepted, while menus reject them.
int validate(const control_cfg& c, int64_t& v)
{
    switch (c.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_INTEGER64: {
        // Only the low 32 bits count for a 32-bit control, and they are taken before the range
        // check: 0x100000005 becomes 5.
        if (c.type == V4L2_CTRL_TYPE_INTEGER)
            v = static_cast<int32_t>(v);
        if (v < c.min)
            v = c.min;
        if (v > c.max)
            v = c.max;
        // Rounds to the nearest step counted from the minimum, then steps back if that passes the
        // maximum. With a range of 0 to 10 and a step of 4, 10 rounds to 12 and ends as 8.
        if (c.step > 1) {
            uint64_t off = static_cast<uint64_t>(v - c.min);
            off = (off + c.step / 2) / c.step * c.step;
            v = c.min + static_cast<int64_t>(off);
            if (v > c.max)
                v -= static_cast<int64_t>(c.step);
        }
        return 0;
    }
    case V4L2_CTRL_TYPE_BOOLEAN:
        v = static_cast<int32_t>(v) != 0;
        return 0;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        v = static_cast<int32_t>(v);
        // Beyond the range is ERANGE, a gap inside it EINVAL, as in the V4L2 core.
        if (v < c.min || v > c.max)
            return ERANGE;
        return menu_index_valid(c, v) ? 0 : EINVAL;
    case V4L2_CTRL_TYPE_BITMASK:
        // Bits outside the maximum are dropped without an error.
        v = static_cast<uint32_t>(v) & static_cast<uint32_t>(c.max);
        return 0;
    case V4L2_CTRL_TYPE_BUTTON:
        // A button holds no value; the effect of a press is handled in control_written.
        v = 0;
        return 0;
    default:
        return EINVAL;
    }
}

// Returns indices in ascending order, several if modes share size and format, none if nothing
// matches. Heights are compared as the camera offers them, through mode_height.
std::vector<uint32_t> matching_modes(const camera_model& cam, uint32_t pixfmt, uint32_t width,
                                     uint32_t height)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < cam.cfg.modes.size(); ++i) {
        const mode_cfg& m = cam.cfg.modes[i];
        if (m.pixel_format == pixfmt && m.width == width && cam.mode_height(m) == height)
            out.push_back(i);
    }
    return out;
}

// The mode a format request lands on: an exact match (the programmed sensor mode
// first), else the closest size, preferring the same pixel format.
uint32_t choose_mode(const camera_model& cam, const v4l2_pix_format& want)
{
    auto exact = matching_modes(cam, want.pixelformat, want.width, want.height);
    if (!exact.empty()) {
        uint32_t current = cam.current_mode();
        return std::find(exact.begin(), exact.end(), current) != exact.end() ? current
                                                                             : exact.front();
    }
    uint32_t best = 0;
    uint64_t best_score = UINT64_MAX;
    for (uint32_t i = 0; i < cam.cfg.modes.size(); ++i) {
        const mode_cfg& m = cam.cfg.modes[i];
        // The penalty for another pixel format exceeds any possible size difference, so a mode of
        // the right format always wins. For 1920x1080, a 1280x720 mode scores 640 + 360 = 1000 and
        // beats 3840x2160 with 3000.
        uint64_t score =
            (m.pixel_format == want.pixelformat ? 0 : (1ull << 60)) +
            static_cast<uint64_t>(std::llabs(int64_t(m.width) - want.width)) +
            static_cast<uint64_t>(std::llabs(int64_t(cam.mode_height(m)) - want.height));
        // The strict comparison lets the lower index win a tie.
        if (score < best_score)
            best = i, best_score = score;
    }
    return best;
}

// Leaves the camera's current format alone. The requested stride comes by value, so it survives
// the clearing of pix even if the caller took it from there. The mode must be a valid index.
void fill_pix(const camera_model& cam, uint32_t mode, v4l2_pix_format& pix, uint32_t requested_bpl)
{
    const mode_cfg& m = cam.cfg.modes[mode];
    std::memset(&pix, 0, sizeof pix);
    pix.width = m.width;
    pix.height = cam.mode_height(m);
    pix.pixelformat = m.pixel_format;
    pix.field = V4L2_FIELD_NONE;
    cam.apply_stride(m, pix, requested_bpl);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
}

// Keeps the order in which formats first appear in the mode list, so a position in the result
// stays the same from call to call.
std::vector<uint32_t> distinct_formats(const camera_model& cam)
{
    std::vector<uint32_t> out;
    for (const auto& m : cam.cfg.modes)
        if (std::find(out.begin(), out.end(), m.pixel_format) == out.end())
            out.push_back(m.pixel_format);
    return out;
}

// The interval is the inverse of the scaled rate: factor 1000000 and rate 30000000 reduce to 1/30
// second. Rates beyond 32 bits are capped.
v4l2_fract interval_of(uint32_t factor, uint64_t rate)
{
    v4l2_fract f{factor, static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX))};
    // A rate of 0 would give a fraction with a zero denominator, so it is replaced by 1.
    if (f.denominator == 0)
        f.denominator = 1;
    reduce(f.numerator, f.denominator);
    return f;
}

} // namespace tegracam_sim
