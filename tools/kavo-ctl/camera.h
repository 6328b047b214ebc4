// SPDX-License-Identifier: LGPL-2.1-or-later
// One camera as kavo-ctl sees it: a kavotegrasrc element and its KavoProp
// interface. Every failure comes back as a `failure` that says why.
#pragma once

#include "values.h"

#include <gst/gst.h>
#include <kavoprop/kavoprop.h>

#include <string>
#include <utility>
#include <vector>

namespace kavo_ctl
{

// Keeps the element's error log lines, so that a refused read or write can
// say what the driver answered. Installed once, after gst_init.
void collect_element_log();

struct property {
    std::string name;
    std::string type; // boolean, integer, double, button, enum; "unknown" otherwise
    std::string category;
    scalar value;
    scalar def;
    scalar min;
    scalar max;
    scalar step;
    std::vector<std::string> entries; // an enum's entries, in the camera's order
    // As the driver declares the control (KavoProp flags: bit 0, bit 1).
    bool readable = true;
    bool writable = true;
};

// "read-write", "read-only" or "write-only".
std::string access_of(const property& p);

class camera
{
public:
    // The camera with `serial`; an empty serial takes the first one found.
    explicit camera(const std::string& serial);
    // Takes over an element made elsewhere (by a device of the monitor).
    explicit camera(GstElement* element);
    ~camera();
    camera(const camera&) = delete;
    camera& operator=(const camera&) = delete;

    // Opens the camera through the element and takes its property names.
    void open();
    // The serial of the open camera.
    std::string serial() const;
    GstElement* element() const { return element_; }
    // The caps the open camera offers; the caller unrefs them.
    GstCaps* caps() const;
    // Model and node of a camera by its serial; empty when unknown.
    std::pair<std::string, std::string> model_and_node(const std::string& serial) const;

    const std::vector<std::string>& property_names() const { return names_; }
    // Without `with_value` only the description and range are read: a write
    // must not depend on the control being readable.
    property read(const std::string& name, bool with_value = true) const;
    // Checks `text` against the property's type and range before anything is
    // written; returns the value to write.
    void check_and_convert(const property& prop, const std::string& text, GValue* out) const;
    void write(const property& prop, const GValue* value) const;
    void press(const property& prop) const;

    // A `failure` for a property name the camera does not know.
    failure unknown_property(const std::string& name) const;

private:
    KavoProp* kavo() const { return KAVO_PROP(element_); }
    std::vector<std::string> serials_found() const;
    std::string describe_open_failure(const std::string& message, const std::string& debug) const;

    std::string wanted_serial_;
    GstElement* element_ = nullptr;
    GstBus* bus_ = nullptr;
    std::vector<std::string> names_;
};

// Makes sure the plugin is there; a `failure` with a hint otherwise.
void require_plugin();

// The cause in an error's or a warning's debug text, without the source
// position GStreamer writes in front of it; empty when it names none.
std::string debug_cause(const gchar* debug);

// "MESSAGE (CAUSE)" of an error or warning message: what a user reads.
std::string message_text(GstMessage* message);

} // namespace kavo_ctl
