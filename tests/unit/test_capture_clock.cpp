// SPDX-License-Identifier: LGPL-2.1-or-later
// Capture times from the driver's records, and where they land on an
// element's running time for each kind of pipeline clock.
#include "capture_clock.h"
#include "gst_owners.h"

#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <ostream>

namespace
{

using kavo_test::adopt_object;
using kavo_test::object_ptr;
using tegra_mipi_cam::capture_clock;

struct record_case {
    const char* name;
    guint32 flags;
    long sec;
    long usec;
    GstClockTime expected;
};

void PrintTo(const record_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr guint32 mono = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;

const record_case record_cases[] = {
    {"MonotonicInNanoseconds", mono, 12, 345678, 12 * GST_SECOND + 345678 * GST_USECOND},
    {"MonotonicWithOtherFlags", mono | V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_TSTAMP_SRC_SOE, 1, 0,
     GST_SECOND},
    {"CopiedFromElsewhereIsNone", V4L2_BUF_FLAG_TIMESTAMP_COPY, 12, 0, GST_CLOCK_TIME_NONE},
    {"UnknownClockIsNone", V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN, 12, 0, GST_CLOCK_TIME_NONE},
    {"ZeroIsNone", mono, 0, 0, GST_CLOCK_TIME_NONE},
    {"MicrosecondsAloneCount", mono, 0, 1, GST_USECOND},
    {"NegativeIsNone", mono, -1, 999999, GST_CLOCK_TIME_NONE},
};

class CaptureTime : public ::testing::TestWithParam<record_case>
{
};

TEST_P(CaptureTime, IsTheDriversMonotonicTimeOrNone)
{
    const auto& c = GetParam();
    v4l2_buffer record{};
    record.flags = c.flags;
    record.timestamp.tv_sec = c.sec;
    record.timestamp.tv_usec = c.usec;
    EXPECT_EQ(tegra_mipi_cam::capture_time(record), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Records, CaptureTime, ::testing::ValuesIn(record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

object_ptr<GstClock> system_clock(GstClockType type)
{
    return adopt_object(
        GST_CLOCK(g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", type, nullptr)));
}

// An element with a clock and a base time, as a pipeline in PLAYING leaves it.
class RunningTime : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override { element_ = adopt_object(gst_bin_new("element")); }

    void use(GstClock* clock, GstClockTime base_time)
    {
        ASSERT_TRUE(gst_element_set_clock(element_.get(), clock));
        gst_element_set_base_time(element_.get(), base_time);
    }

    GstClockTime running_time(GstClockTime captured)
    {
        return clock_.running_time(element_.get(), captured);
    }

    object_ptr<GstElement> element_;
    capture_clock clock_;
};

TEST_F(RunningTime, NoneWithoutAClock)
{
    EXPECT_EQ(running_time(5 * GST_SECOND), GST_CLOCK_TIME_NONE);
}

// On a clock that runs on CLOCK_MONOTONIC the capture time maps exactly,
// through the clock's calibration; a frame from before the base time is at 0.
TEST_F(RunningTime, ExactOnAMonotonicSystemClock)
{
    auto clock = system_clock(GST_CLOCK_TYPE_MONOTONIC);
    use(clock.get(), 100 * GST_SECOND);
    EXPECT_EQ(running_time(103 * GST_SECOND + 7), 3 * GST_SECOND + 7);
    EXPECT_EQ(running_time(100 * GST_SECOND), 0u);
    EXPECT_EQ(running_time(99 * GST_SECOND), 0u);

    // External time runs twice as fast from internal 100 s = external 500 s.
    gst_clock_set_calibration(clock.get(), 100 * GST_SECOND, 500 * GST_SECOND, 2, 1);
    gst_element_set_base_time(element_.get(), 400 * GST_SECOND);
    EXPECT_EQ(running_time(103 * GST_SECOND), 106 * GST_SECOND);
}

// Whatever the calibration, a capture time lands where GStreamer maps the
// clock's internal time.
TEST_F(RunningTime, MapsAsTheClocksCalibration)
{
    struct calibration {
        GstClockTime internal, external, num, den;
    };
    const calibration calibrations[] = {
        {0, 0, 1, 1},
        {3 * GST_SECOND, 3 * GST_SECOND, 1, 1},
        {3 * GST_SECOND, 3 * GST_SECOND, 2, 2},
        {GST_SECOND, 5 * GST_SECOND, 1, 1},
        {5 * GST_SECOND, GST_SECOND, 3, 2},
        {5 * GST_SECOND, 5 * GST_SECOND, 1, 2},
    };
    const GstClockTime times[] = {1, 2 * GST_SECOND, 3 * GST_SECOND, 10 * GST_SECOND};
    auto clock = system_clock(GST_CLOCK_TYPE_MONOTONIC);
    use(clock.get(), 0);
    for (const auto& c : calibrations) {
        gst_clock_set_calibration(clock.get(), c.internal, c.external, c.num, c.den);
        for (GstClockTime captured : times) {
            SCOPED_TRACE(::testing::Message() << c.internal << "/" << c.external << " " << c.num
                                              << ":" << c.den << " at " << captured);
            clock_.reset();
            EXPECT_EQ(running_time(captured),
                      gst_clock_adjust_with_calibration(clock.get(), captured, c.internal,
                                                        c.external, c.num, c.den));
        }
    }
}

// The application may calibrate the pipeline's clock while frames flow: the
// change shows by a second of capture time later at the latest, at once for
// a new base time (the next PLAYING) and for a capture time before the last.
TEST_F(RunningTime, ACalibrationChangeShowsWithinASecond)
{
    auto clock = system_clock(GST_CLOCK_TYPE_MONOTONIC);
    use(clock.get(), 0);
    EXPECT_EQ(running_time(10 * GST_SECOND), 10 * GST_SECOND);

    gst_clock_set_calibration(clock.get(), 0, 5 * GST_SECOND, 1, 1);
    EXPECT_EQ(running_time(11 * GST_SECOND), 16 * GST_SECOND);

    gst_clock_set_calibration(clock.get(), 0, 7 * GST_SECOND, 1, 1);
    EXPECT_EQ(running_time(9 * GST_SECOND), 16 * GST_SECOND);

    gst_clock_set_calibration(clock.get(), 0, 9 * GST_SECOND, 1, 1);
    gst_element_set_base_time(element_.get(), GST_SECOND);
    EXPECT_EQ(running_time(9 * GST_SECOND + 1), 17 * GST_SECOND + 1);
}

// Any other clock keeps a time of its own: the frame lies as long before the
// clock's now as it lies before CLOCK_MONOTONIC's.
TEST_F(RunningTime, ByAgeOnOtherClocks)
{
    auto clock = adopt_object(gst_test_clock_new_with_start_time(50 * GST_SECOND));
    use(clock.get(), 20 * GST_SECOND);

    // Not yet captured by CLOCK_MONOTONIC's reckoning: no age at all.
    EXPECT_EQ(running_time(tegra_mipi_cam::monotonic_now() + 3600 * GST_SECOND), 30 * GST_SECOND);

    const GstClockTime captured = tegra_mipi_cam::monotonic_now() - 2 * GST_SECOND;
    const GstClockTime before = tegra_mipi_cam::monotonic_now();
    const GstClockTime at = running_time(captured);
    const GstClockTime after = tegra_mipi_cam::monotonic_now();
    EXPECT_LE(at, 30 * GST_SECOND - (before - captured));
    EXPECT_GE(at, 30 * GST_SECOND - (after - captured));

    // Older than the clock's own time, or than the base time: 0.
    EXPECT_EQ(running_time(captured - 49 * GST_SECOND), 0u);
    EXPECT_EQ(running_time(captured - 40 * GST_SECOND), 0u);
}

TEST_F(RunningTime, ARealtimeSystemClockGoesByAge)
{
    auto clock = system_clock(GST_CLOCK_TYPE_REALTIME);
    const GstClockTime now = gst_clock_get_time(clock.get());
    use(clock.get(), now - 10 * GST_SECOND);
    // A monotonic capture time taken for a realtime one would be years off.
    const GstClockTime at = running_time(tegra_mipi_cam::monotonic_now() - GST_SECOND);
    EXPECT_GT(at, 8 * GST_SECOND);
    EXPECT_LT(at, 3600 * GST_SECOND);
}

// A new pipeline clock is taken up at the next frame; the one last seen is
// held until then and let go by reset.
TEST_F(RunningTime, FollowsAChangedClockAndLetsTheOldOneGo)
{
    auto monotonic = system_clock(GST_CLOCK_TYPE_MONOTONIC);
    auto test_clock = adopt_object(gst_test_clock_new_with_start_time(50 * GST_SECOND));
    const auto refs = [](const object_ptr<GstClock>& c) {
        return GST_OBJECT_REFCOUNT_VALUE(c.get());
    };
    const guint monotonic_refs = refs(monotonic);

    use(monotonic.get(), 0);
    EXPECT_EQ(running_time(7 * GST_SECOND), 7 * GST_SECOND);
    EXPECT_EQ(refs(monotonic), monotonic_refs + 2) << "the element's and the one seen";

    use(test_clock.get(), 0);
    EXPECT_EQ(refs(monotonic), monotonic_refs + 1);
    EXPECT_EQ(running_time(tegra_mipi_cam::monotonic_now() + 3600 * GST_SECOND), 50 * GST_SECOND);
    EXPECT_EQ(refs(monotonic), monotonic_refs) << "let go once the new one is seen";

    const guint test_refs = refs(test_clock);
    clock_.reset();
    EXPECT_EQ(refs(test_clock), test_refs - 1);
    clock_.reset();
    EXPECT_EQ(refs(test_clock), test_refs - 1);
}

} // namespace
