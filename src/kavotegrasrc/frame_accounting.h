// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>

namespace tegra_mipi_cam
{

// Counts the frames a run of the element loses. The driver
// numbers the frames of a stream; a number never delivered was dropped by
// the driver (no free buffer), found damaged, or dropped as stale. Damaged
// frames are also told to the application, at most once per window of
// capture time while they go on, so that a camera sending nothing but
// damaged frames is never silent. Plain arithmetic: the caller posts.
class frame_accounting
{
public:
    static constexpr uint64_t damage_window_ns = 5'000'000'000;

    struct report {
        // Frames lost since the last delivered frame, reported with this one.
        uint32_t lost_before = 0;
        // Damaged frames to warn about now (0: none due).
        uint64_t damaged_to_warn = 0;
    };

    // The driver counts a new stream from 0.
    void new_stream();
    // Everything from 0, at each start of the element.
    void new_run();

    // `sequence` is about to be delivered; `time_ns` is its capture time.
    report delivered(uint32_t sequence, uint64_t time_ns);
    // `sequence` was damaged and is dropped.
    report damaged(uint32_t sequence, uint64_t time_ns);

    uint64_t lost_count() const { return lost_; }
    uint64_t damaged_count() const { return damaged_; }

private:
    uint32_t take_gap(uint32_t sequence);
    bool window_due(uint64_t time_ns);

    bool have_sequence_ = false;
    uint32_t last_sequence_ = 0;
    uint32_t lost_since_delivered_ = 0;
    uint64_t lost_ = 0;
    uint64_t damaged_ = 0;
    uint64_t damaged_unwarned_ = 0;
    bool warned_ = false;
    uint64_t window_start_ns_ = 0;
};

} // namespace tegra_mipi_cam
