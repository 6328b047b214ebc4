// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "camera.h"
#include "values.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

namespace kavo_ctl
{
namespace
{

// A frame comes at the camera's frame rate; one that waits for a trigger
// would keep snap waiting for ever.
constexpr GstClockTime frame_wait = 20 * GST_SECOND;

struct caps_unref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using caps_ptr = std::unique_ptr<GstCaps, caps_unref>;

// One line per structure, as gst-launch-1.0 takes them.
std::vector<std::string> caps_lines(GstCaps* caps)
{
    std::vector<std::string> lines;
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        caps_ptr one(gst_caps_copy_nth(caps, i));
        g_autofree gchar* text = gst_caps_to_string(one.get());
        lines.emplace_back(text);
    }
    return lines;
}

std::string range_text(const property& p)
{
    if (p.type == "enum") {
        return join(p.entries, ", ");
    }
    if (p.type == "integer" || p.type == "double") {
        return to_text(p.min) + " .. " + to_text(p.max);
    }
    return "-";
}

std::string step_text(const property& p)
{
    return p.type == "integer" || p.type == "double" ? to_text(p.step) : "-";
}

std::string or_dash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

void print_table(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], g_utf8_strlen(row[i].c_str(), -1) + size_t{0});
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line += std::string(widths[i] - g_utf8_strlen(row[i].c_str(), -1) + 2, ' ');
            }
        }
        std::cout << line << "\n";
    }
}

std::string json_property(const property& p)
{
    const std::string unit = unit_of(p.name);
    std::string out =
        "    {\"name\": " + json_string(p.name) + ", \"type\": " + json_string(p.type);
    out += ", \"value\": " + to_json(p.value) + ", \"default\": " + to_json(p.def);
    out += ", \"min\": " + to_json(p.min) + ", \"max\": " + to_json(p.max);
    out += ", \"step\": " + to_json(p.step);
    out += ", \"unit\": " + (unit.empty() ? std::string("null") : json_string(unit));
    out += ", \"category\": " + json_string(p.category);
    out += ", \"entries\": [";
    for (size_t i = 0; i < p.entries.size(); ++i) {
        out += (i ? ", " : "") + json_string(p.entries[i]);
    }
    return out + "]}";
}

std::pair<std::string, std::string> split_assignment(const std::string& arg)
{
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw usage_error("set takes NAME=VALUE, not '" + arg + "'");
    }
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

bool has_factory(const char* name)
{
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(name);
    return factory != nullptr;
}

// What bayer2rgb takes, from its sink template.
caps_ptr bayer2rgb_input()
{
    g_autoptr(GstElementFactory) factory = gst_element_factory_find("bayer2rgb");
    for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
        auto* tmpl = static_cast<GstStaticPadTemplate*>(l->data);
        if (tmpl->direction == GST_PAD_SINK) {
            return caps_ptr(gst_static_caps_get(&tmpl->static_caps));
        }
    }
    return caps_ptr(gst_caps_new_empty());
}

caps_ptr intersect(GstCaps* a, GstCaps* b)
{
    return caps_ptr(gst_caps_intersect_full(a, b, GST_CAPS_INTERSECT_FIRST));
}

std::string offered_text(GstCaps* caps)
{
    return "\n  " + join(caps_lines(caps), "\n  ");
}

struct snap_route {
    caps_ptr caps;
    bool bayer = false;
};

// The caps to ask the camera for and whether bayer2rgb must colour them.
// Grey and colour frames need no guess about the sensor's colour pattern, so
// they win over Bayer ones.
snap_route choose_snap_caps(GstCaps* offered, const std::string& wanted_text)
{
    caps_ptr usable(gst_caps_ref(offered));
    if (!wanted_text.empty()) {
        caps_ptr wanted(gst_caps_from_string(wanted_text.c_str()));
        if (!wanted) {
            throw usage_error("cannot read caps '" + wanted_text + "'");
        }
        usable = intersect(offered, wanted.get());
        if (gst_caps_is_empty(usable.get())) {
            throw failure("the camera offers nothing that matches " + wanted_text +
                          "; it offers:" + offered_text(offered));
        }
    }
    caps_ptr raw_filter(gst_caps_from_string("video/x-raw"));
    caps_ptr raw = intersect(usable.get(), raw_filter.get());
    if (!gst_caps_is_empty(raw.get())) {
        return {std::move(raw), false};
    }
    caps_ptr bayer_filter(gst_caps_from_string("video/x-bayer"));
    caps_ptr bayer = intersect(usable.get(), bayer_filter.get());
    if (gst_caps_is_empty(bayer.get())) {
        throw failure("none of these frames can become a PNG (system-memory video/x-raw or "
                      "video/x-bayer is needed):" +
                      offered_text(usable.get()));
    }
    if (!has_factory("bayer2rgb")) {
        throw failure("these are Bayer frames, and the element bayer2rgb that colours them is not "
                      "installed (Debian package gstreamer1.0-plugins-bad); install it, or pass "
                      "--caps with a grey or colour format the camera offers:" +
                      offered_text(bayer.get()));
    }
    caps_ptr input = bayer2rgb_input();
    caps_ptr colourable = intersect(bayer.get(), input.get());
    if (gst_caps_is_empty(colourable.get())) {
        throw failure("bayer2rgb takes none of these Bayer formats:" + offered_text(bayer.get()));
    }
    return {std::move(colourable), true};
}

// Makes an element straight into `bin`, which then owns it on every path.
GstElement* add(GstElement* bin, const char* factory)
{
    static const std::pair<const char*, const char*> packages[] = {
        {"capsfilter", "libgstreamer1.0-0"},           {"filesink", "libgstreamer1.0-0"},
        {"videoconvert", "gstreamer1.0-plugins-base"}, {"pngenc", "gstreamer1.0-plugins-good"},
        {"bayer2rgb", "gstreamer1.0-plugins-bad"},
    };
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) {
        std::string text = std::string("the GStreamer element ") + factory + " is missing";
        for (const auto& [name, package] : packages) {
            if (g_str_equal(name, factory)) {
                text += std::string(" (Debian package ") + package + ")";
            }
        }
        throw failure(text);
    }
    gst_bin_add(GST_BIN(bin), element);
    return element;
}

struct pipeline_owner {
    GstElement* pipeline;
    ~pipeline_owner()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

} // namespace

int list_cameras(const options& opt)
{
    require_plugin();
    g_autoptr(GstDeviceMonitor) monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Source/Video/kavo", nullptr);
    if (!gst_device_monitor_start(monitor)) {
        throw failure("the device provider kavotegradeviceprovider did not start");
    }
    GList* devices = gst_device_monitor_get_devices(monitor);
    gst_device_monitor_stop(monitor);

    struct entry {
        std::string serial;
        std::string model;
        GstDevice* device;
    };
    std::vector<entry> cameras;
    for (GList* l = devices; l; l = l->next) {
        auto* device = static_cast<GstDevice*>(l->data);
        g_autoptr(GstStructure) props = gst_device_get_properties(device);
        const gchar* serial = props ? gst_structure_get_string(props, "serial") : nullptr;
        const gchar* model = props ? gst_structure_get_string(props, "model") : nullptr;
        if (!serial || (!opt.serial.empty() && opt.serial != serial)) {
            continue;
        }
        cameras.push_back({serial, model ? model : "", device});
    }

    int status = 0;
    try {
        if (cameras.empty()) {
            // The element tells why: no such serial, or nodes it could not open.
            camera probe(opt.serial);
            probe.open();
            throw failure(opt.serial.empty() ? "no camera found"
                                             : "no camera with serial " + opt.serial);
        }
        for (const auto& c : cameras) {
            camera cam(gst_device_create_element(c.device, nullptr));
            const std::string node = cam.model_and_node(c.serial).second;
            std::cout << c.serial << "  " << c.model << "  " << or_dash(node) << "\n";
            try {
                cam.open();
                caps_ptr caps(cam.caps());
                for (const auto& line : caps_lines(caps.get())) {
                    std::cout << "    " << line << "\n";
                }
            } catch (const failure& f) {
                std::cout << "    (cannot open: " << f.what() << ")\n";
                status = 1;
            }
        }
    } catch (...) {
        g_list_free_full(devices, gst_object_unref);
        throw;
    }
    g_list_free_full(devices, gst_object_unref);
    return status;
}

int show_properties(const options& opt)
{
    if (!opt.args.empty()) {
        throw usage_error("props takes no arguments");
    }
    camera cam(opt.serial);
    cam.open();
    const std::string serial = cam.serial();
    const auto [model, node] = cam.model_and_node(serial);

    int status = 0;
    std::vector<property> props;
    for (const auto& name : cam.property_names()) {
        try {
            props.push_back(cam.read(name));
        } catch (const failure& f) {
            std::cerr << "kavo-ctl: " << f.what() << "\n";
            status = 1;
        }
    }

    if (opt.json) {
        std::cout << "{\"serial\": " << json_string(serial) << ", \"model\": " << json_string(model)
                  << ", \"node\": " << json_string(node) << ",\n  \"properties\": [\n";
        for (size_t i = 0; i < props.size(); ++i) {
            std::cout << json_property(props[i]) << (i + 1 < props.size() ? ",\n" : "\n");
        }
        std::cout << "  ]\n}\n";
        return status;
    }

    std::cout << "camera " << serial << " (" << model << ", " << node << ")\n";
    std::vector<std::vector<std::string>> rows{
        {"NAME", "TYPE", "VALUE", "DEFAULT", "RANGE", "STEP", "UNIT", "CATEGORY"}};
    for (const auto& p : props) {
        rows.push_back({p.name, p.type, to_text(p.value), to_text(p.def), range_text(p),
                        step_text(p), or_dash(unit_of(p.name)), p.category});
    }
    print_table(rows);
    return status;
}

int get_properties(const options& opt)
{
    if (opt.args.empty()) {
        throw usage_error("get takes one or more property names");
    }
    camera cam(opt.serial);
    cam.open();
    for (const auto& name : opt.args) {
        const property p = cam.read(name);
        if (p.type == "button") {
            throw failure(name + " is a button and has no value; press it with: kavo-ctl press " +
                          name);
        }
        std::cout << p.name << "=" << to_text(p.value) << "\n";
    }
    return 0;
}

int set_properties(const options& opt)
{
    if (opt.args.empty()) {
        throw usage_error("set takes one or more NAME=VALUE");
    }
    struct assignment {
        property prop;
        GValue value = G_VALUE_INIT;
        ~assignment()
        {
            if (G_IS_VALUE(&value)) {
                g_value_unset(&value);
            }
        }
    };
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& arg : opt.args) {
        wanted.push_back(split_assignment(arg));
    }

    camera cam(opt.serial);
    cam.open();
    // Every value is checked before the first is written: a typo in the
    // last one leaves the camera as it was.
    std::vector<std::unique_ptr<assignment>> plan;
    for (const auto& [name, text] : wanted) {
        auto a = std::make_unique<assignment>();
        a->prop = cam.read(name, false);
        cam.check_and_convert(a->prop, text, &a->value);
        plan.push_back(std::move(a));
    }
    for (const auto& a : plan) {
        cam.write(a->prop, &a->value);
    }
    // What the camera made of it: integers snap to their step.
    for (const auto& a : plan) {
        std::cout << a->prop.name << "=" << to_text(cam.read(a->prop.name).value) << "\n";
    }
    return 0;
}

int press_buttons(const options& opt)
{
    if (opt.args.empty()) {
        throw usage_error("press takes one or more button names");
    }
    camera cam(opt.serial);
    cam.open();
    std::vector<property> buttons;
    for (const auto& name : opt.args) {
        buttons.push_back(cam.read(name, false));
        if (buttons.back().type != "button") {
            cam.press(buttons.back()); // says what to do instead
        }
    }
    for (const auto& b : buttons) {
        cam.press(b);
        std::cout << "pressed " << b.name << "\n";
    }
    return 0;
}

int snap(const options& opt)
{
    if (opt.args.size() != 1) {
        throw usage_error("snap takes one file name, e.g. frame.png");
    }
    const std::string& file = opt.args.front();
    camera cam(opt.serial);
    cam.open();
    const std::string serial = cam.serial();
    caps_ptr offered(cam.caps());
    snap_route route = choose_snap_caps(offered.get(), opt.caps);

    pipeline_owner owner{gst_pipeline_new("snap")};
    GstElement* src = cam.element();
    g_object_set(src, "num-buffers", 1, nullptr);
    gst_bin_add(GST_BIN(owner.pipeline), src);
    GstElement* filter = add(owner.pipeline, "capsfilter");
    g_object_set(filter, "caps", route.caps.get(), nullptr);
    GstElement* before_convert = filter;
    bool linked = true;
    if (route.bayer) {
        GstElement* colour = add(owner.pipeline, "bayer2rgb");
        linked = gst_element_link(filter, colour);
        before_convert = colour;
    }
    GstElement* convert = add(owner.pipeline, "videoconvert");
    GstElement* encode = add(owner.pipeline, "pngenc");
    GstElement* sink = add(owner.pipeline, "filesink");
    g_object_set(sink, "location", file.c_str(), nullptr);
    if (!linked || !gst_element_link(src, filter) || !gst_element_link(before_convert, convert) ||
        !gst_element_link_many(convert, encode, sink, nullptr)) {
        throw failure("cannot link the snapshot pipeline");
    }

    g_autoptr(GstBus) bus = gst_element_get_bus(owner.pipeline);
    gst_element_set_state(owner.pipeline, GST_STATE_PLAYING);
    g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(
        bus, frame_wait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) {
        throw failure("no frame from camera " + serial +
                      " within 20 s; is it waiting for a trigger (TriggerMode)?");
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        g_autofree gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string text = "cannot take a frame from camera " + serial + ": " +
                           (error ? error->message : "") +
                           (debug ? std::string(" (") + debug + ")" : "");
        g_clear_error(&error);
        if (text.find("busy") != std::string::npos ||
            text.find("another client") != std::string::npos) {
            text += "\n  the camera is busy: another program streams from it";
        }
        throw failure(text);
    }

    g_autoptr(GstPad) pad = gst_element_get_static_pad(filter, "src");
    caps_ptr negotiated(gst_pad_get_current_caps(pad));
    const auto lines = caps_lines(negotiated.get());
    std::cout << "wrote " << file << " from " << (lines.empty() ? "?" : lines.front()) << "\n";
    return 0;
}

} // namespace kavo_ctl
