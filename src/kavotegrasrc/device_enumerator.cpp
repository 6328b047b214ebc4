// SPDX-License-Identifier: LGPL-2.1-or-later
#include "device_enumerator.h"

#include "helper/gstlog.h"
#include "v4l2_helper.h"

#include <dirent.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace tegra_mipi_cam
{

namespace
{

// Finds the cameras among the /dev/video nodes by opening each node and reading its identity
// controls. list_video_nodes() collects the paths, probe_node() turns one path into a camera
// record or nothing, and list_qor_tegracam_devices() sorts the results into cameras, nodes that
// would not open and nodes that opened but did not qualify. A node that drops out is logged and
// the loop goes on with the next.
struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Candidate nodes in the order the directory lists them; consumers that
// search by serial rely on that order, so nothing is sorted.
std::vector<std::string> list_video_nodes()
{
    std::vector<std::string> paths;
    const std::regex pattern("/dev/video?(\\d+)");
    std::unique_ptr<DIR, dir_closer> dir(::opendir("/dev"));
    // A /dev that cannot be read gives an empty list, which callers see as no cameras at all.
    if (!dir)
        return paths;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string path = std::string("/dev/") + entry->d_name;
        // The whole path must match, not a part of it: "/dev/video12" is kept, "/dev/video12x" is
        // not.
        if (std::regex_match(path, pattern))
            paths.push_back(std::move(path));
    }
    return paths;
}

std::optional<helper::device_info> probe_node(const std::string& path,
                                              std::vector<node_failure>& unopened)
{
    auto opened = linux_helper::file::open_rw(path);
    if (!opened) {
        KAVO_LOG_ERROR("Unable to open {}", path);
        // The reason travels on in `unopened`, into the element's error text.
        KAVO_LOG_DEBUG("{}: {}", path, opened.error().message());
        // Only a failed open adds to `unopened`. The returns further down must leave it alone,
        // because the caller tells the two kinds of failure apart by whether this list grew.
        unopened.push_back({path, opened.error()});
        return std::nullopt;
    }
    linux_helper::file node = std::move(opened).value();

    auto valid = v4l2::read_property_int(node, ctrl::device_valid, true);
    if (!valid) {
        KAVO_LOG_ERROR("Failed to query device valid flag from {} ({})", path,
                       valid.error().message());
        return std::nullopt;
    }
    // The flag can be read and still rule the node out: a zero here puts it among the others, like
    // a node that does not answer the query.
    if (valid.value() == 0) {
        KAVO_LOG_ERROR("Device {} indicated as invalid", path);
        return std::nullopt;
    }

    auto serial = v4l2::read_property_string(node, ctrl::serial_number);
    if (!serial) {
        KAVO_LOG_ERROR("Failed to query serial number from {} ({})", path,
                       serial.error().message());
        return std::nullopt;
    }
    auto model = v4l2::read_property_string(node, ctrl::model_name);
    if (!model) {
        KAVO_LOG_ERROR("Failed to query model name number from {} ({})", path,
                       model.error().message());
        return std::nullopt;
    }
    // Not kept, but a camera of this family must answer it.
    auto manufacturer = v4l2::read_property_string(node, ctrl::manufacturer_name);
    if (!manufacturer) {
        KAVO_LOG_ERROR("Failed to query manufacturer name number from {} ({})", path,
                       manufacturer.error().message());
        return std::nullopt;
    }

    // Logged before the return below moves the serial and model strings away.
    KAVO_LOG_INFO("Found device {} {} @ {}", model.value(), serial.value(), path);
    return helper::device_info{std::move(serial).value(), std::move(model).value(), path, path};
}

} // namespace

device_listing list_qor_tegracam_devices()
{
    KAVO_LOG_INFO("Enumerating /dev/videoX devices");

    device_listing listing;
    for (const auto& path : list_video_nodes()) {
        KAVO_LOG_DEBUG("{}", path);
        // Taken before the probe to compare with afterwards. If it was 2 and is now 3, the open
        // failed and the path is already recorded; if it is still 2 and no camera came back, the
        // node did open and belongs in `others`.
        const size_t failures = listing.unopened.size();
        if (auto info = probe_node(path, listing.unopened))
            listing.devices.push_back(std::move(*info));
        else if (listing.unopened.size() == failures)
            listing.others.push_back(path);
    }
    return listing;
}

std::vector<helper::device_info> enumerate_qor_tegracam_devices()
{
    // Drops both failure lists, so an empty result does not say whether no camera exists or one
    // could not be opened; a caller that must know uses the full listing.
    return list_qor_tegracam_devices().devices;
}

} // namespace tegra_mipi_cam
