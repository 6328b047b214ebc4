// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "prop_system/property_interface.h"

#include <gst/gst.h>

#include <string>
#include <vector>

namespace tegra_mipi_cam
{

// The element's "controls": camera properties set, in field order, at each
// open of the camera and at once while it is open. A refusal is a warning,
// not an error: the stream runs on with the camera's own value. A pipeline's
// bus drops what is posted while it is in NULL, so warnings met there wait
// for the way to READY.
//
// The element's object lock guards the controls and the warnings kept; none
// of these is called with it held. Those that post are never called with the
// element's `mutex` held either: a bus sync handler may call straight back
// into the element.
class camera_controls
{
public:
    explicit camera_controls(GstElement* element) : element_(element) {}
    ~camera_controls();
    camera_controls(const camera_controls&) = delete;
    camera_controls& operator=(const camera_controls&) = delete;

    // The property's value; null for none.
    void set(const GstStructure* controls);
    void get(GValue* value) const;

    // Sets the controls on the camera's properties, warning of each refusal.
    void apply(prop_system::property_interface& props);

    // Posts `text` as a warning now, or keeps it for the way to READY.
    void post_or_defer(std::string text);
    // Posts the warnings kept while in NULL.
    void post_deferred();
    // Forgets the warnings kept for an earlier open; may be called with the
    // element's `mutex` held.
    void drop_deferred();

private:
    void post(const std::string& text);

    GstElement* element_;
    GstStructure* controls_ = nullptr;
    std::vector<std::string> deferred_warnings_;
};

} // namespace tegra_mipi_cam
