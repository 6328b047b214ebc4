// SPDX-License-Identifier: LGPL-2.1-or-later
// Configurations and traces of the virtual camera driver for tests.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavo_test
{

// The virtual driver is preloaded into this process.
bool sim_loaded();

// One camera entry with realistic defaults: two RG10 modes (1920x1080 up to 60 fps,
// 1280x720 up to 120 fps, raw fourcc RGDP), one GREY mode 1920x1080, and the controls
// Gain, Exposure, Black Level, Trigger Mode, Trigger Source (index 2 absent),
// Trigger Software, Strobe Duration, Offset X/Y, Flip Horizontal, Exposure Ratio.
nlohmann::json camera(const std::string& node = "video0", const std::string& serial = "10710286");

// A whole configuration: {"pace":"realtime","fill":"pattern","cameras":[...]}.
nlohmann::json config(std::vector<nlohmann::json> cameras = {camera()});

// A mode entry: `pixel_format` delivered at min_fps to max_fps, with a raw
// fourcc (0 for none) and the driver's frame-rate factor.
inline nlohmann::json mode(int width, int height, const char* pixel_format, double min_fps,
                           double max_fps, nlohmann::json raw_fourcc = 0,
                           int framerate_factor = 1000000)
{
    return nlohmann::json{{"width", width},
                          {"height", height},
                          {"pixel_format", pixel_format},
                          {"raw_fourcc", std::move(raw_fourcc)},
                          {"framerate_factor", framerate_factor},
                          {"min_fps", min_fps},
                          {"max_fps", max_fps}};
}

// One camera on video0 with the given modes (grey 1920x1080 up to 60 fps by
// default) and faults; `line_trim` adds the 4 lines the driver trims.
inline nlohmann::json camera_with(std::vector<nlohmann::json> modes = {},
                                  nlohmann::json faults = nlohmann::json::object(),
                                  const std::string& serial = "10710286", bool line_trim = false)
{
    auto cam = camera("video0", serial);
    if (modes.empty())
        modes.push_back(mode(1920, 1080, "GREY", 1.0, 60.0));
    cam["modes"] = modes;
    cam["faults"] = faults.is_null() ? nlohmann::json::object() : std::move(faults);
    cam["line_trim"] = line_trim;
    return cam;
}

// The kernel profile this run of a test program is for ("4.9", "5.15"; empty:
// the driver's default), from KAVO_TEST_KERNEL, which the build sets for the
// programs it runs once per profile. sim_config writes it into every
// configuration that names none.
std::string test_kernel();
// Whether that kernel frees buffers that are still mapped (from 5.0).
bool test_kernel_orphans();

// Writes the configuration to a temporary file and points TEGRACAM_SIM_CONFIG at
// it; the destructor restores the previous value and removes the file.
class sim_config
{
public:
    explicit sim_config(const nlohmann::json& cfg);
    ~sim_config();
    sim_config(const sim_config&) = delete;
    sim_config& operator=(const sim_config&) = delete;

    // Replaces the file (a new inode, so the driver sees the change at once) and
    // lists /dev so that the driver in this process takes it in before returning.
    void rewrite(const nlohmann::json& cfg);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

// Points TEGRACAM_SIM_TRACE at a fresh temporary file; lines() reads what the
// driver traced since (one line per ioctl, open and close of a virtual node).
class sim_trace
{
public:
    sim_trace();
    ~sim_trace();
    sim_trace(const sim_trace&) = delete;
    sim_trace& operator=(const sim_trace&) = delete;

    std::vector<std::string> lines() const;
    std::vector<std::string> matching(const std::string& needle) const;
    void clear();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

} // namespace kavo_test
