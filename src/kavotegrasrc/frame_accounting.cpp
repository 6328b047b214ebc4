// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frame_accounting.h"

#include <limits>
#include <utility>

namespace tegra_mipi_cam
{

void frame_accounting::new_stream()
{
    have_sequence_ = false;
    // The new stream's first buffer is a discontinuity of its own.
    lost_since_delivered_ = 0;
}

void frame_accounting::new_run()
{
    *this = frame_accounting{};
}

// Unsigned arithmetic survives the wrap of the 32-bit counter; a step
// backwards is a new count, not a loss.
uint32_t frame_accounting::take_gap(uint32_t sequence)
{
    const uint32_t gap = sequence - last_sequence_ - 1;
    const bool counts = have_sequence_ && gap > 0 && gap < std::numeric_limits<uint32_t>::max() / 2;
    have_sequence_ = true;
    last_sequence_ = sequence;
    return counts ? gap : 0;
}

// The first damaged frame after a quiet window is told at once; later ones
// wait for the window to end. A clock going backwards keeps the window.
bool frame_accounting::window_due(uint64_t time_ns)
{
    if (damaged_unwarned_ == 0)
        return false;
    if (warned_ && (time_ns < window_start_ns_ || time_ns - window_start_ns_ < damage_window_ns))
        return false;
    warned_ = true;
    window_start_ns_ = time_ns;
    return true;
}

frame_accounting::report frame_accounting::delivered(uint32_t sequence, uint64_t time_ns)
{
    const uint32_t gap = take_gap(sequence);
    lost_ += gap;
    report r;
    r.lost_before = lost_since_delivered_ + gap;
    lost_since_delivered_ = 0;
    if (window_due(time_ns))
        r.damaged_to_warn = std::exchange(damaged_unwarned_, 0);
    return r;
}

frame_accounting::report frame_accounting::damaged(uint32_t sequence, uint64_t time_ns)
{
    const uint32_t lost = take_gap(sequence) + 1;
    lost_ += lost;
    lost_since_delivered_ += lost;
    ++damaged_;
    ++damaged_unwarned_;
    report r;
    if (window_due(time_ns))
        r.damaged_to_warn = std::exchange(damaged_unwarned_, 0);
    return r;
}

} // namespace tegra_mipi_cam
