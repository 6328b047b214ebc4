// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "camera.h"
#include "capture.h"
#include "nvmm_library.h"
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

// The RANGE cell of one row in the props table. An enum has its entries joined by commas, a number
// its two bounds as "min .. max". Any other type, such as a button, gets "-", so its min and max
// are not read here.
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

// Only the two number types have a step to show. The test matches the second one in range_text(),
// so a new numeric type has to be added to both.
std::string step_text(const property& p)
{
    return p.type == "integer" || p.type == "double" ? to_text(p.step) : "-";
}

// Keeps a text cell from being blank, which would make the columns of a row hard to tell apart.
// JSON output does not use it and writes null for a missing unit or node.
std::string or_dash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

// Prints left-aligned columns in two passes: the first finds the widest cell of each column, the
// second pads to it. Rows may differ in length, since the list of widths grows to the longest one.
void print_table(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            // Widths count UTF-8 characters, not bytes, so a unit with a non-ASCII sign does not
            // shift the columns after it. Adding size_t{0} turns the signed result into size_t,
            // which std::max needs to see two arguments of one type.
            widths[i] = std::max(widths[i], g_utf8_strlen(row[i].c_str(), -1) + size_t{0});
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Two spaces separate the columns. In a column 5 wide, a cell of 2 characters gets
                // 5 - 2 + 2 = 5 spaces. The subtraction cannot go below zero, because the first
                // pass measured this same cell. The last cell is left unpadded, so lines have no
                // trailing blanks.
                line += std::string(widths[i] - g_utf8_strlen(row[i].c_str(), -1) + 2, ' ');
            }
        }
        std::cout << line << "\n";
    }
}

// One object of the "properties" array, without a comma or newline after it; show_properties()
// adds those, as it knows which object is the last.
std::string json_property(const property& p)
{
    const std::string unit = unit_of(p.name);
    std::string out =
        "    {\"name\": " + json_string(p.name) + ", \"type\": " + json_string(p.type);
    out += ", \"value\": " + to_json(p.value) + ", \"default\": " + to_json(p.def);
    out += ", \"min\": " + to_json(p.min) + ", \"max\": " + to_json(p.max);
    out += ", \"step\": " + to_json(p.step);
    // A property without a unit gets a JSON null rather than an empty string, so a reader can test
    // for it directly.
    out += ", \"unit\": " + (unit.empty() ? std::string("null") : json_string(unit));
    out += ", \"category\": " + json_string(p.category);
    out += ", \"access\": " + json_string(access_of(p));
    out += ", \"entries\": [";
    for (size_t i = 0; i < p.entries.size(); ++i) {
        out += (i ? ", " : "") + json_string(p.entries[i]);
    }
    return out + "]}";
}

// Cuts at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c". An empty
// name is refused here, but an empty value, as in "A=", passes and is left for check_and_convert()
// to judge.
std::pair<std::string, std::string> split_assignment(const std::string& arg)
{
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw usage_error("set takes NAME=VALUE, not '" + arg + "'");
    }
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

} // namespace

int list_cameras(const options& opt)
{
    require_plugin();
    // The plugin looks for the same library the same way: without it, no
    // camera offers NVMM caps, and this line says why.
    if (const auto& lib = nvmm::buffer_library(); !lib.available()) {
        std::cerr << "kavo-ctl: no NVMM caps, system memory only: " << lib.failure() << "\n";
    }
    g_autoptr(GstDeviceMonitor) monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Source/Video/kavo", nullptr);
    if (!gst_device_monitor_start(monitor)) {
        throw failure("the device provider kavotegradeviceprovider did not start");
    }
    GList* devices = gst_device_monitor_get_devices(monitor);
    // The list holds its own references to the devices, so the monitor can stop now. From here on
    // the list has to be freed on each way out, which is what the try block below is for.
    gst_device_monitor_stop(monitor);

    // A camera that passed the filter. The strings are copies, but `device` is borrowed from the
    // `devices` list and is valid only until that list is freed.
    struct entry {
        std::string serial;
        std::string model;
        GstDevice* device;
    };
    std::vector<entry> cameras;
    for (GList* l = devices; l; l = l->next) {
        auto* device = static_cast<GstDevice*>(l->data);
        // The structure is released at the end of each round, and `serial` and `model` point into
        // it. They are copied into the entry before that happens.
        g_autoptr(GstStructure) props = gst_device_get_properties(device);
        const gchar* serial = props ? gst_structure_get_string(props, "serial") : nullptr;
        const gchar* model = props ? gst_structure_get_string(props, "model") : nullptr;
        // A device that reports no serial is left out, as no -s could name it. With -s given, the
        // others are dropped here, before any camera is opened.
        if (!serial || (!opt.serial.empty() && opt.serial != serial)) {
            continue;
        }
        // A missing model is no reason to hide the camera; it is listed with an empty one.
        cameras.push_back({serial, model ? model : "", device});
    }

    // Becomes 1 when a camera cannot be opened. The remaining cameras are still listed, so a
    // script gets the full output as well as the failing status.
    int status = 0;
    try {
        if (cameras.empty()) {
            // The element tells why: no such serial, or nodes it could not open.
            camera probe(opt.serial);
            probe.open();
            // Reached when open() raised nothing although the monitor listed no match. An empty
            // list is thus a failure, with exit status 1, and not an empty output.
            throw failure(opt.serial.empty() ? "no camera found"
                                             : "no camera with serial " + opt.serial);
        }
        std::vector<std::string> json_entries;
        for (const auto& c : cameras) {
            camera cam(gst_device_create_element(c.device, nullptr));
            // Read before open(), so that the node is shown for a camera that then fails to open.
            const std::string node = cam.model_and_node(c.serial).second;
            std::vector<std::string> lines;
            std::string error;
            // This inner try confines a `failure` to one camera: its text goes into `error` and
            // the loop carries on. Other exceptions reach the outer handler, which frees the
            // device list and passes them on.
            try {
                cam.open();
                caps_ptr caps(cam.caps());
                lines = caps_lines(caps.get());
            } catch (const failure& f) {
                error = f.what();
                status = 1;
            }
            if (opt.json) {
                std::string e = "  {\"serial\": " + json_string(c.serial) +
                                ", \"model\": " + json_string(c.model) + ", \"node\": " +
                                (node.empty() ? std::string("null") : json_string(node)) +
                                ",\n   \"caps\": [";
                for (size_t i = 0; i < lines.size(); ++i) {
                    e += (i ? ",\n     " : "\n     ") + json_string(lines[i]);
                }
                e += "]";
                e += ", \"error\": " + (error.empty() ? std::string("null") : json_string(error));
                // Entries are collected and printed after the loop, so an exception halfway
                // through leaves no half-written array on standard output.
                json_entries.push_back(e + "}");
                continue;
            }
            std::cout << c.serial << "  " << c.model << "  " << or_dash(node) << "\n";
            for (const auto& line : lines) {
                std::cout << "    " << line << "\n";
            }
            if (!error.empty()) {
                std::cout << "    (cannot open: " << error << ")\n";
            }
        }
        if (opt.json) {
            std::cout << "[\n" << join(json_entries, ",\n") << "\n]\n";
        }
    } catch (...) {
        // The list came with a reference to each device, so both the links and the devices are
        // released, here and on the normal path below.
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

    // A property that cannot be read costs one line on standard error and exit status 1, while the
    // rest are still shown. The reading is finished before any output starts, so these messages do
    // not land inside the JSON or the table.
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
            // JSON allows no comma after the last element, hence the check for a following one.
            std::cout << json_property(props[i]) << (i + 1 < props.size() ? ",\n" : "\n");
        }
        std::cout << "  ]\n}\n";
        return status;
    }

    std::cout << "camera " << serial << " (" << model << ", " << node << ")\n";
    std::vector<std::vector<std::string>> rows{
        {"NAME", "TYPE", "VALUE", "DEFAULT", "RANGE", "STEP", "UNIT", "CATEGORY"}};
    for (const auto& p : props) {
        // Buttons are write-only by nature; only other kinds are marked.
        const std::string type = p.type == "button" || (p.readable && p.writable)
                                     ? p.type
                                     : p.type + ", " + access_of(p);
        rows.push_back({p.name, type, to_text(p.value), to_text(p.def), range_text(p), step_text(p),
                        or_dash(unit_of(p.name)), p.category});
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
    // Properties are read and printed one at a time. When a later name fails, the lines for the
    // earlier ones are already out.
    for (const auto& name : opt.args) {
        const property p = cam.read(name);
        // Tested before `readable`, since a button is write-only too and would otherwise get the
        // less helpful message below.
        if (p.type == "button") {
            throw failure(name + " is a button and has no value; press it with: kavo-ctl press " +
                          name);
        }
        if (!p.readable) {
            throw failure(name + " is write-only: it can be set, not read");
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
    // One value waiting to be written. It owns what its GValue holds, and a copy would release
    // that twice, so the plan keeps assignments behind unique_ptr and moves only the pointers.
    // G_IS_VALUE covers an assignment dropped before its value was set, for instance when the
    // property turns out to be read-only.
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
    // All arguments are split before the camera is opened, so a missing '=' is reported as a usage
    // error without touching the device.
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
        if (!a->prop.writable) {
            throw failure("camera " + cam.serial() + ": " + name + " is read-only");
        }
        cam.check_and_convert(a->prop, text, &a->value);
        plan.push_back(std::move(a));
    }
    // Writes follow the order of the command line, which matters when one property affects another
    // or is named twice. Reading back starts after the last write, so each line of a readable
    // property shows the final state.
    for (const auto& a : plan) {
        cam.write(a->prop, &a->value);
    }
    // What the camera made of it: integers snap to their step. A write-only
    // control cannot say; what was written stands.
    for (const auto& a : plan) {
        const scalar held = a->prop.readable ? cam.read(a->prop.name).value : scalar_of(&a->value);
        std::cout << a->prop.name << "=" << to_text(held) << "\n";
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
    // The same two passes as in set_properties(): all names are looked up first, then the buttons
    // are pressed in the order given. A name the camera does not know stops the command before
    // anything is pressed.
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

} // namespace kavo_ctl
