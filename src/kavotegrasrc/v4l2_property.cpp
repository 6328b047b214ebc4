// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2_property.h"

#include "helper/gstlog.h"
#include "helper/kavo_properties.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tegra_mipi_cam
{

namespace
{

using prop_system::prop_flags;
using prop_system::prop_range;
using prop_system::prop_type;
using prop_system::prop_values;
using prop_system::property_desc;

constexpr prop_flags default_flags = 3;
constexpr prop_flags readable_flag = 1;
constexpr prop_flags writable_flag = 2;

// Bit 0 readable, bit 1 writable, as the driver declares the control.
prop_flags flags_of(const v4l2_query_ext_ctrl& control)
{
    prop_flags flags = default_flags;
    if (control.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
        flags &= ~readable_flag;
    if (control.flags & V4L2_CTRL_FLAG_READ_ONLY)
        flags &= ~writable_flag;
    return flags;
}
constexpr uint32_t user_class = 0x00980000;

// No real menu comes near this; it keeps a nonsensical driver range from
// turning the enumeration into millions of queries.
constexpr int64_t max_menu_entries = 4096;

std::string control_name(const v4l2_query_ext_ctrl& q)
{
    return std::string(q.name, strnlen(q.name, sizeof q.name));
}

// The nearest raw value of `value / factor`; none for NaN. Values past the
// 64-bit range saturate (llround has no answer there) and the driver then
// clamps them to the control's range like any other out-of-range value.
std::optional<long long> scaled_raw(double value, double factor)
{
    const double raw = value / factor;
    if (std::isnan(raw))
        return std::nullopt;
    constexpr double two_to_63 = 9223372036854775808.0;
    if (raw >= two_to_63)
        return INT64_MAX;
    if (raw < -two_to_63)
        return INT64_MIN;
    return std::llround(raw);
}

// Handlers are immutable once built; the container hands them its descriptor
// with each call.
class property_handler
{
public:
    virtual ~property_handler() = default;
    virtual helper::result<prop_range> get_range() const = 0;
    virtual helper::result<prop_values> get(const linux_helper::file& device) const = 0;
    virtual helper::result<prop_flags> get_flags() const = 0;
    virtual std::error_code set(const linux_helper::file& device, prop_values value) const = 0;
};

class PropertyHandlerImpl : public property_handler
{
public:
    using to_property_fn = std::function<prop_values(long long)>;
    // None when the value names no raw value (NaN).
    using from_property_fn = std::function<std::optional<long long>(prop_values)>;

    PropertyHandlerImpl(const v4l2_query_ext_ctrl& control, to_property_fn to_property,
                        from_property_fn from_property)
        : control_(control), to_property_(std::move(to_property)),
          from_property_(std::move(from_property))
    {
    }

    helper::result<prop_range> get_range() const override
    {
        return prop_range{to_property_(control_.minimum), to_property_(control_.maximum),
                          to_property_(control_.default_value),
                          to_property_(static_cast<long long>(control_.step))};
    }

    helper::result<prop_values> get(const linux_helper::file& device) const override
    {
        v4l2_ext_control ctrl{};
        ctrl.id = control_.id;
        v4l2_ext_controls ctrls{};
        ctrls.which = 0;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
        if (auto ec = v4l2::xioctl(device.fd(), VIDIOC_G_EXT_CTRLS, &ctrls)) {
            KAVO_LOG_ERROR("VIDIOC_G_EXT_CTRLS failed for id={} ({})", control_.id, ec.message());
            return ec;
        }
        // A bitmask is unsigned: all 32 bits set is 4294967295, not -1.
        long long raw = control_.type == V4L2_CTRL_TYPE_INTEGER64 ? ctrl.value64
                        : control_.type == V4L2_CTRL_TYPE_BITMASK
                            ? static_cast<long long>(static_cast<uint32_t>(ctrl.value))
                            : ctrl.value;
        return to_property_(raw);
    }

    helper::result<prop_flags> get_flags() const override { return flags_of(control_); }

    std::error_code set(const linux_helper::file& device, prop_values value) const override
    {
        auto raw = from_property_(value);
        if (!raw) {
            KAVO_LOG_ERROR("No value to write to id={}", control_.id);
            return std::make_error_code(std::errc::invalid_argument);
        }
        v4l2_ext_control ctrl{};
        ctrl.id = control_.id;
        if (control_.type == V4L2_CTRL_TYPE_INTEGER) {
            // Saturated, so that the driver clamps an out-of-range value to the
            // nearer bound instead of taking whatever the low half holds.
            ctrl.value = static_cast<int32_t>(std::clamp<long long>(*raw, INT32_MIN, INT32_MAX));
        } else if (control_.type != V4L2_CTRL_TYPE_INTEGER64 &&
                   control_.type != V4L2_CTRL_TYPE_BUTTON &&
                   (*raw < control_.minimum || *raw > control_.maximum)) {
            // The driver would judge only the low half: 2^32 would set no bit.
            KAVO_LOG_ERROR("Value {} is outside the range {}..{} of id={}", *raw, control_.minimum,
                           control_.maximum, control_.id);
            return std::make_error_code(std::errc::result_out_of_range);
        } else {
            // A 32-bit control takes the low half, which carries an unsigned
            // range (a bitmask up to 4294967295) whole.
            ctrl.value64 = *raw;
        }
        v4l2_ext_controls ctrls{};
        ctrls.which = 0;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
        auto ec = v4l2::xioctl(device.fd(), VIDIOC_S_EXT_CTRLS, &ctrls);
        if (ec)
            KAVO_LOG_ERROR("VIDIOC_S_EXT_CTRLS failed for id={} ({})", control_.id, ec.message());
        return ec;
    }

private:
    v4l2_query_ext_ctrl control_;
    to_property_fn to_property_;
    from_property_fn from_property_;
};

// A real-valued property over an integer control: property = raw * factor.
class DoublePropertyHandler : public PropertyHandlerImpl
{
public:
    DoublePropertyHandler(const v4l2_query_ext_ctrl& control, double factor)
        : PropertyHandlerImpl(
              control,
              [factor](long long raw) { return prop_values(static_cast<double>(raw) * factor); },
              // Nearest, not truncated: 0.3 / 0.1 is 2.9999999999999996 and must write 3.
              [factor](prop_values v) { return scaled_raw(v.as_double(), factor); })
    {
    }
};

std::unique_ptr<property_handler> make_v4l2_property(const v4l2_query_ext_ctrl& control)
{
    return std::make_unique<PropertyHandlerImpl>(
        control, [](long long raw) { return prop_values(raw); },
        [](prop_values v) { return std::optional<long long>(v.as_int64()); });
}

struct v4l2_property {
    property_desc desc;
    std::unique_ptr<property_handler> handler;
};

struct fixed_control {
    uint32_t id;
    property_desc desc;
    double factor;
};

const std::vector<fixed_control>& fixed_controls()
{
    namespace kp = helper::kavo_properties;
    static const std::vector<fixed_control> table{
        {ctrl::black_level, kp::genicam_blacklevel, 1.0},
        {ctrl::exposure_ratio,
         {"ExposureRatio", prop_type::real, "Exposure", "ExposureRatio", {}, default_flags},
         0.01},
        {ctrl::gain_offset,
         {"GainOffset", prop_type::real, "Exposure", "GainOffset", {}, default_flags},
         0.1},
        {ctrl::gain, kp::genicam_gain, 0.1},
        {ctrl::exposure, kp::genicam_exposure, 1.0},
    };
    return table;
}

const fixed_control* find_fixed(uint32_t id)
{
    for (const auto& f : fixed_controls())
        if (f.id == id)
            return &f;
    return nullptr;
}

bool accept_control(uint32_t id)
{
    switch (id) {
    // Used internally for identity and line trim.
    case ctrl::serial_number:
    case ctrl::model_name:
    case ctrl::manufacturer_name:
    case ctrl::device_valid:
    case ctrl::subtract_smpg_height:
        return false;
    // Tegra camera class, but users expect these two.
    case ctrl::gain:
    case ctrl::exposure:
        return true;
    default:
        return (id & 0xFFFF0000u) == user_class;
    }
}

// 'Trigger Mode' -> 'TriggerMode', 'gain_offset' -> 'GainOffset'.
std::string convert_name(std::string_view driver_name)
{
    std::string out;
    bool upper_next = true;
    for (char c : driver_name) {
        if (c == ' ' || c == '_') {
            upper_next = true;
            continue;
        }
        out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper_next = false;
    }
    return out;
}

bool is_offset_name(const std::string& name)
{
    return name == "OffsetX" || name == "OffsetY" || name == "OffsetAutoCenter";
}

bool contains(const std::string& name, std::string_view part)
{
    return name.find(part) != std::string::npos;
}

std::string category_of(uint32_t id, const std::string& name)
{
    if (id == ctrl::exposure_class_entry)
        return "Exposure";
    if (is_offset_name(name))
        return "Partial Scan";
    if (contains(name, "Trigger") || contains(name, "Strobe") || contains(name, "GPOut"))
        return "Special";
    if (contains(name, "Gain"))
        return "Exposure";
    return "Unknown";
}

std::string group_of(const std::string& name)
{
    if (is_offset_name(name))
        return "OffsetAutoCenter";
    if (contains(name, "Trigger"))
        return "TriggerMode";
    if (contains(name, "Gain"))
        return "Gain";
    return name;
}

prop_type type_of(uint32_t v4l2_type)
{
    switch (v4l2_type) {
    case V4L2_CTRL_TYPE_BOOLEAN:
        return prop_type::boolean;
    case V4L2_CTRL_TYPE_MENU:
        return prop_type::menu;
    case V4L2_CTRL_TYPE_BUTTON:
        return prop_type::button;
    default:
        return prop_type::integer;
    }
}

// Drivers leave gaps in a menu by refusing single indices; the entry value
// stays the driver's index.
std::vector<std::pair<std::string, int>> query_menu_items(const linux_helper::file& device,
                                                          const v4l2_query_ext_ctrl& control)
{
    std::vector<std::pair<std::string, int>> entries;
    const uint32_t id = control.id;
    if (control.minimum > control.maximum)
        return entries;
    if (control.minimum < 0 || control.maximum > UINT32_MAX ||
        control.maximum - control.minimum >= max_menu_entries) {
        KAVO_LOG_WARN("Menu of control {:x} spans {}..{}, entries not read", id, control.minimum,
                      control.maximum);
        return entries;
    }
    for (int64_t index = control.minimum; index <= control.maximum; ++index) {
        v4l2_querymenu menu{};
        menu.id = id;
        menu.index = static_cast<uint32_t>(index);
        auto ec = v4l2::xioctl(device.fd(), VIDIOC_QUERYMENU, &menu);
        if (ec == std::errc::invalid_argument) {
            KAVO_LOG_DEBUG("VIDIOC_QUERYMENU returned EINVAL for id={:x}, index={}, skipping", id,
                           index);
            continue;
        }
        if (ec) {
            KAVO_LOG_WARN("VIDIOC_QUERYMENU failed for id={:x}, index={} ({})", id, index,
                          ec.message());
            continue;
        }
        std::string name(reinterpret_cast<const char*>(menu.name),
                         strnlen(reinterpret_cast<const char*>(menu.name), sizeof menu.name));
        KAVO_LOG_DEBUG("id={:x}, index={} name={}", id, index, name);
        entries.emplace_back(std::move(name), static_cast<int>(index));
    }
    return entries;
}

v4l2_property describe_control(const linux_helper::file& device, const v4l2_query_ext_ctrl& q)
{
    if (const auto* fixed = find_fixed(q.id)) {
        property_desc desc = fixed->desc;
        desc.flags = flags_of(q);
        return {std::move(desc), std::make_unique<DoublePropertyHandler>(q, fixed->factor)};
    }

    property_desc desc;
    desc.name = convert_name(control_name(q));
    desc.category = category_of(q.id, desc.name);
    desc.group = group_of(desc.name);
    desc.type = type_of(q.type);
    if (q.type == V4L2_CTRL_TYPE_MENU)
        desc.menu_entries = query_menu_items(device, q);
    desc.flags = flags_of(q);
    return {std::move(desc), make_v4l2_property(q)};
}

template <class Accept>
void enum_controls(std::map<std::string, v4l2_property>& properties,
                   const linux_helper::file& device, Accept accept)
{
    uint32_t previous = 0;
    for (;;) {
        v4l2_query_ext_ctrl q{};
        q.id = previous | V4L2_CTRL_FLAG_NEXT_CTRL;
        // The driver ends its list with an error; nothing to report.
        if (v4l2::xioctl(device.fd(), VIDIOC_QUERY_EXT_CTRL, &q))
            return;
        if (q.id <= previous) {
            // A driver that does not move forward would keep us here forever.
            KAVO_LOG_WARN("Control enumeration stopped: id {:x} follows {:x}", q.id, previous);
            return;
        }
        previous = q.id;

        const std::string driver_name = control_name(q);
        if (q.flags & V4L2_CTRL_FLAG_DISABLED) {
            KAVO_LOG_DEBUG("Ctrl id = {:x}, name = {} -- has disabled flag, skipped", q.id,
                           driver_name);
            continue;
        }
        if (!accept(q.id)) {
            KAVO_LOG_DEBUG("Ctrl id = {:x}, name = {} -- rejected by accept(), skipped", q.id,
                           driver_name);
            continue;
        }
        if (q.type == V4L2_CTRL_TYPE_CTRL_CLASS)
            continue;
        KAVO_LOG_DEBUG("Got control id = {:x}, name = {} type = {}", q.id, driver_name, q.type);

        auto prop = describe_control(device, q);
        // The lower ID wins when two driver names convert to the same property name.
        std::string key = prop.desc.name;
        properties.try_emplace(std::move(key), std::move(prop));
    }
}

// Shares the control descriptor with the camera: a call may still run when
// the camera closes or reopens, and must reach neither a closed or reused
// number nor the next camera. Callable from any thread.
class v4l2_properties : public prop_system::property_interface
{
public:
    explicit v4l2_properties(std::shared_ptr<const linux_helper::file> device)
        : device_(std::move(device))
    {
    }

    std::vector<property_desc> get_property_list() override
    {
        std::scoped_lock lck(mutex_);
        ensure_cache();
        return cache_;
    }

    helper::result<prop_range> get_property_range(std::string_view name) override
    {
        auto handler = find_property(name);
        if (!handler) {
            KAVO_LOG_ERROR("get_property_range {}: {}", name, handler.error().message());
            return handler.error();
        }
        return handler.value()->get_range();
    }

    helper::result<prop_flags> get_property_flags(std::string_view name) override
    {
        auto handler = find_property(name);
        if (!handler) {
            KAVO_LOG_ERROR("get_property_flags {}: {}", name, handler.error().message());
            return handler.error();
        }
        return handler.value()->get_flags();
    }

    helper::result<prop_values> get_property(std::string_view name) override
    {
        auto handler = find_property(name);
        if (!handler) {
            KAVO_LOG_ERROR("get_property {}: {}", name, handler.error().message());
            return handler.error();
        }
        return handler.value()->get(*device_);
    }

    std::error_code set_property(std::string_view name, prop_values value) override
    {
        auto handler = find_property(name);
        if (!handler)
            return handler.error();
        return handler.value()->set(*device_, value);
    }

private:
    // Handlers stay where they are once enumerated (only an empty map is
    // rebuilt), so the pointer outlives the lock.
    helper::result<const property_handler*> find_property(std::string_view name)
    {
        std::scoped_lock lck(mutex_);
        ensure_cache();
        auto it = properties_.find(std::string(name));
        if (it == properties_.end()) {
            KAVO_LOG_ERROR("Property not found: {}", name);
            return std::make_error_code(std::errc::invalid_argument);
        }
        return it->second.handler.get();
    }

    // An empty cache means "not enumerated yet", so a device without
    // properties is asked again on every lookup.
    void ensure_cache()
    {
        if (cache_.empty())
            build_cache();
    }

    void build_cache()
    {
        properties_.clear();
        enum_controls(properties_, *device_, accept_control);
        for (const auto& [name, prop] : properties_)
            cache_.push_back(prop.desc);
    }

    const std::shared_ptr<const linux_helper::file> device_;
    std::mutex mutex_; // guards properties_ and cache_, filled on first use
    std::map<std::string, v4l2_property> properties_;
    std::vector<property_desc> cache_;
};

} // namespace

std::unique_ptr<prop_system::property_interface>
build_v4l2_properties(std::shared_ptr<const linux_helper::file> device)
{
    if (!device)
        device = std::make_shared<const linux_helper::file>();
    return std::make_unique<v4l2_properties>(std::move(device));
}

} // namespace tegra_mipi_cam
