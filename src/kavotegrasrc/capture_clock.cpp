// SPDX-License-Identifier: LGPL-2.1-or-later
#include "capture_clock.h"

#include <ctime>

namespace tegra_mipi_cam
{
namespace
{

// Turns the driver's capture time of a frame into the running time of an element. capture_time()
// takes the CLOCK_MONOTONIC stamp from the driver's record; running_time() maps it onto the
// element's clock and subtracts the base time. A monotonic system clock is mapped through its
// cached calibration, another clock by the frame's age.
constexpr GstClockTime calibration_period = GST_SECOND;

// Where a moment `ago` before `now` lies on a clock, 0 at the earliest.
GstClockTime time_before(GstClockTime now, GstClockTime ago)
{
    // Plain unsigned subtraction would wrap: 100 less 130 must give 0 here, not a huge time.
    return now > ago ? now - ago : 0;
}

} // namespace

GstClockTime monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return GST_TIMESPEC_TO_TIME(ts);
}

GstClockTime capture_time(const v4l2_buffer& record)
{
    // A negative time would wrap to a huge unsigned one, and exactly zero counts as no stamp.
    if ((record.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC ||
        record.timestamp.tv_sec < 0 ||
        (record.timestamp.tv_sec == 0 && record.timestamp.tv_usec == 0)) {
        return GST_CLOCK_TIME_NONE;
    }
    return GST_TIMEVAL_TO_TIME(record.timestamp);
}

bool runs_on_monotonic(GstClock* clock)
{
    if (G_OBJECT_TYPE(clock) != GST_TYPE_SYSTEM_CLOCK) {
        return false;
    }
    GstClockType type = GST_CLOCK_TYPE_REALTIME;
    g_object_get(clock, "clock-type", &type, nullptr);
    return type == GST_CLOCK_TYPE_MONOTONIC;
}

capture_clock::~capture_clock()
{
    reset();
}

void capture_clock::reset()
{
    if (clock_seen_ != nullptr) {
        gst_object_unref(clock_seen_);
        clock_seen_ = nullptr;
    }
    calibrated_at_ = GST_CLOCK_TIME_NONE;
}

GstClockTime capture_clock::running_time(GstElement* element, GstClockTime captured)
{
    GST_OBJECT_LOCK(element);
    GstClock* clock = GST_ELEMENT_CLOCK(element);
    GstClock* changed = nullptr;
    if (clock != nullptr && clock != clock_seen_) {
        // Referenced under the lock, since the element may drop its clock right after. The
        // reference held on the old clock also keeps its address from being reused, so comparing
        // pointers is enough to notice a change.
        changed = GST_CLOCK(gst_object_ref(clock));
    }
    const GstClockTime base_time = element->base_time;
    GST_OBJECT_UNLOCK(element);
    if (clock == nullptr) {
        return GST_CLOCK_TIME_NONE;
    }
    if (changed != nullptr) {
        // Also forgets the calibration time, so the new clock's calibration is read in this same
        // call.
        reset();
        clock_seen_ = changed;
        monotonic_ = runs_on_monotonic(clock_seen_);
    }
    clock = clock_seen_;
    GstClockTime at = 0;
    if (monotonic_) {
        // Unsigned: a capture time before the last reading is due too.
        if (calibrated_at_ == GST_CLOCK_TIME_NONE || base_time != calibrated_base_time_ ||
            captured - calibrated_at_ >= calibration_period) {
            // With the last reading at 10.0 s, a frame of 10.5 s uses the stored values and one of
            // 11.0 s reads them again.
            gst_clock_get_calibration(clock, &internal_, &external_, &num_, &den_);
            calibrated_at_ = captured;
            calibrated_base_time_ = base_time;
        }
        // As gst_clock_adjust_with_calibration maps it, without the call
        // for the usual calibration that maps every time onto itself.
        at = internal_ == external_ && num_ == den_
                 ? captured
                 : gst_clock_adjust_with_calibration(clock, captured, internal_, external_, num_,
                                                     den_);
    } else {
        // With this clock at 500.00 s, monotonic time at 100.00 s and a capture at 99.97 s, the
        // frame is 0.03 s old and lies at 499.97 s; a base time of 490 s makes that 9.97 s.
        const GstClockTime now = gst_clock_get_time(clock);
        at = time_before(now, time_before(monotonic_now(), captured));
    }
    return at > base_time ? at - base_time : 0;
}

} // namespace tegra_mipi_cam
