// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>
#include <linux/videodev2.h>

namespace tegra_mipi_cam
{

// Now on CLOCK_MONOTONIC, the clock of the drivers' capture times.
GstClockTime monotonic_now();

// The driver's capture time, when it is on CLOCK_MONOTONIC as drivers built
// on videobuf2 stamp it; none for a driver that stamps otherwise.
GstClockTime capture_time(const v4l2_buffer& record);

// GStreamer's own system clock runs on CLOCK_MONOTONIC unless told
// otherwise; subclasses (network clocks) keep their own time.
bool runs_on_monotonic(GstClock* clock);

// Puts capture times on an element's running time, as v4l2src maps the
// driver's time: exactly on a clock that runs on CLOCK_MONOTONIC, else by how
// long ago the frame was captured. Used by one thread (the streaming thread).
//
// Reading a clock's calibration costs more than the rest of a frame's
// stamping, and only the application changes a system clock's calibration
// (one cannot be slaved): it is read again for a new clock or base time and
// once per second of capture time.
class capture_clock
{
public:
    capture_clock() = default;
    ~capture_clock();
    capture_clock(const capture_clock&) = delete;
    capture_clock& operator=(const capture_clock&) = delete;

    // The running time of `element` at which `captured` (CLOCK_MONOTONIC)
    // happened; 0 for a moment before the base time, none without a clock.
    // Takes the element's object lock.
    GstClockTime running_time(GstElement* element, GstClockTime captured);

    // Lets go of the clock last seen.
    void reset();

private:
    // A reference to the clock last seen, so that an unchanged clock costs
    // no reference of its own a frame.
    GstClock* clock_seen_ = nullptr;
    bool monotonic_ = false;
    // The calibration of a monotonic clock, read for frames captured from
    // `calibrated_at_` on, with the base time of then.
    GstClockTime internal_ = 0;
    GstClockTime external_ = 0;
    GstClockTime num_ = 1;
    GstClockTime den_ = 1;
    GstClockTime calibrated_at_ = GST_CLOCK_TIME_NONE;
    GstClockTime calibrated_base_time_ = GST_CLOCK_TIME_NONE;
};

} // namespace tegra_mipi_cam
