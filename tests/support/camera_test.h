// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera object's device tests: guarded waits for system-memory frames
// that go back to the camera when dropped, and trace searches.
#pragma once

#include "device_state.h"
#include "device_test.h"
#include "frame_header.h"
#include "log_capture.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kavo_test
{

// Only keeps a broken wake-up from hanging the run; never a speed limit.
constexpr auto hang_guard = std::chrono::seconds(30);

inline frame_header header_of(const tegra_mipi_cam::captured_frame& frame)
{
    return read_frame_header(static_cast<const uint8_t*>(frame.data));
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

} // namespace kavo_test
