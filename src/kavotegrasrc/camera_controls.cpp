// SPDX-License-Identifier: LGPL-2.1-or-later
#include "camera_controls.h"

#include "gst_src_impl.h"

#include <utility>

// Keeps a copy of the wanted camera settings and writes them to the camera's properties field by
// field, with a warning for each one refused or changed. The object lock covers only the copying
// and swapping of shared data; posting comes after its release, because it takes that lock itself
// and the lock is not recursive. A warning goes from apply() through post_or_defer(), and one met
// in NULL stays in the list until post_deferred() sends it or drop_deferred() discards it.
#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

namespace tegra_mipi_cam
{

camera_controls::~camera_controls()
{
    if (controls_) {
        gst_structure_free(controls_);
    }
}

void camera_controls::set(const GstStructure* controls)
{
    GST_OBJECT_LOCK(element_);
    if (controls_) {
        gst_structure_free(controls_);
    }
    controls_ = controls ? gst_structure_copy(controls) : nullptr;
    GST_OBJECT_UNLOCK(element_);
}

void camera_controls::get(GValue* value) const
{
    GST_OBJECT_LOCK(element_);
    gst_value_set_structure(value, controls_);
    GST_OBJECT_UNLOCK(element_);
}

void camera_controls::post(const std::string& text)
{
    GST_ELEMENT_WARNING(element_, RESOURCE, SETTINGS, ("%s", text.c_str()), (nullptr));
}

void camera_controls::post_or_defer(std::string text)
{
    GST_OBJECT_LOCK(element_);
    // On the way from NULL to READY the current state is still NULL but a pending one is set, so
    // the warning is posted at once.
    const bool in_null = GST_STATE(element_) == GST_STATE_NULL &&
                         GST_STATE_PENDING(element_) == GST_STATE_VOID_PENDING;
    if (in_null) {
        deferred_warnings_.push_back(text);
    }
    GST_OBJECT_UNLOCK(element_);
    if (!in_null) {
        post(text);
    }
}

void camera_controls::apply(prop_system::property_interface& props)
{
    GST_OBJECT_LOCK(element_);
    // Works on a copy, so that set() may replace the controls during the property writes. `name`
    // and `value` point into this copy, which is therefore freed only after the loop.
    GstStructure* controls = controls_ ? gst_structure_copy(controls_) : nullptr;
    GST_OBJECT_UNLOCK(element_);
    if (!controls) {
        return;
    }
    const gint n = gst_structure_n_fields(controls);
    for (gint i = 0; i < n; ++i) {
        const gchar* name = gst_structure_nth_field_name(controls, i);
        const GValue* value = gst_structure_get_value(controls, name);
        std::string clamped;
        const std::string why = set_property_from_value(reinterpret_cast<KavoProp*>(element_),
                                                        props, name, value, &clamped);
        // Both empty means set as asked; `clamped` alone means another value was taken, `why` a
        // refusal. Neither ends the loop.
        if (why.empty() && clamped.empty()) {
            GST_DEBUG_OBJECT(element_, "Control '%s' set", name);
            continue;
        }
        std::string text =
            std::string("Camera control \"") + name + "\" " +
            (why.empty() ? "set to the nearest value: " + clamped : "not set: " + why) + ".";
        GST_WARNING_OBJECT(element_, "%s", text.c_str());
        post_or_defer(std::move(text));
    }
    gst_structure_free(controls);
}

void camera_controls::post_deferred()
{
    GST_OBJECT_LOCK(element_);
    std::vector<std::string> texts = std::exchange(deferred_warnings_, {});
    GST_OBJECT_UNLOCK(element_);
    for (const auto& text : texts) {
        post(text);
    }
}

void camera_controls::drop_deferred()
{
    // A control set on another thread may be keeping a refusal meanwhile.
    GST_OBJECT_LOCK(element_);
    deferred_warnings_.clear();
    GST_OBJECT_UNLOCK(element_);
}

} // namespace tegra_mipi_cam
