// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the camera object's device tests: frame headers, guarded
// waits, trace searches and camera entries.
#pragma once

#include "device_state.h"
#include "device_test.h"
#include "log_capture.h"
#include "sim_fixture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace camera_test
{

// Only keeps a broken wake-up from hanging the run; never a speed limit.
constexpr auto hang_guard = std::chrono::seconds(30);

using kavo_test::log_capture;

// The virtual camera's 16-byte header at the start of every frame.
struct frame_header {
    uint64_t sequence = 0;
    uint64_t timestamp_ns = 0;
};

inline uint64_t read_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline frame_header header_of(const tegra_mipi_cam::captured_frame& frame)
{
    const auto* p = static_cast<const uint8_t*>(frame.data);
    return {read_le64(p), read_le64(p + 8)};
}

inline uint64_t timestamp_ns_of(const v4l2_buffer& buf)
{
    return uint64_t(buf.timestamp.tv_sec) * 1000000000u + uint64_t(buf.timestamp.tv_usec) * 1000u;
}

// A delivered frame, handed back to its camera when dropped.
struct held_frame : tegra_mipi_cam::captured_frame {
    tegra_mipi_cam::device_state* owner = nullptr;

    held_frame(tegra_mipi_cam::device_state& cam, const tegra_mipi_cam::captured_frame& f)
        : captured_frame(f), owner(&cam)
    {
    }
    held_frame(const held_frame&) = delete;
    held_frame& operator=(const held_frame&) = delete;
    ~held_frame() { owner->requeue_buffer(*this); }
};
using frame_ptr = std::unique_ptr<held_frame>;

struct wait_result {
    frame_ptr frame;
    tegra_mipi_cam::wait_outcome outcome = tegra_mipi_cam::wait_outcome::failed;
    bool flushing() const { return outcome == tegra_mipi_cam::wait_outcome::flushing; }
};

// One wait_for_next_img, its frame owned by the result.
inline wait_result wait_once(tegra_mipi_cam::device_state& cam)
{
    tegra_mipi_cam::captured_frame f;
    wait_result r;
    r.outcome = cam.wait_for_next_img(f);
    if (r.outcome == tegra_mipi_cam::wait_outcome::frame)
        r.frame = std::make_unique<held_frame>(cam, f);
    return r;
}

// wait_once on another thread; a wait that outlives the guard is ended by
// flushing and reported as a failure.
inline wait_result wait_guarded(tegra_mipi_cam::device_state& cam)
{
    auto fut = std::async(std::launch::async, [&cam] { return wait_once(cam); });
    if (fut.wait_for(hang_guard) != std::future_status::ready) {
        ADD_FAILURE() << "wait_for_next_img did not return";
        cam.set_flushing_state(true);
    }
    return fut.get();
}

// Index of the first line at or after `from` containing every needle; -1 if none.
inline long find_line(const std::vector<std::string>& lines,
                      const std::vector<std::string>& needles, long from = 0)
{
    for (long i = from; i < long(lines.size()); ++i) {
        bool all = true;
        for (const auto& n : needles)
            all = all && lines[i].find(n) != std::string::npos;
        if (all)
            return i;
    }
    return -1;
}

// A camera entry of the default camera with the given modes and faults.
inline nlohmann::json camera_with(const nlohmann::json& modes,
                                  const nlohmann::json& faults = nlohmann::json::object(),
                                  bool line_trim = false, const std::string& node = "video0",
                                  const std::string& serial = "10710286")
{
    auto cam = kavo_test::camera(node, serial);
    cam["modes"] = modes;
    cam["faults"] = faults.is_object() ? faults : nlohmann::json::object();
    cam["line_trim"] = line_trim;
    return cam;
}

inline nlohmann::json mode(int width, int height, const char* pixel_format, nlohmann::json raw,
                           double min_fps, double max_fps, int factor = 1000000)
{
    return nlohmann::json{
        {"width", width},    {"height", height},           {"pixel_format", pixel_format},
        {"raw_fourcc", raw}, {"framerate_factor", factor}, {"min_fps", min_fps},
        {"max_fps", max_fps}};
}

using sim_test = kavo_test::device_test;

} // namespace camera_test
