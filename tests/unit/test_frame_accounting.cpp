// SPDX-License-Identifier: LGPL-2.1-or-later
// Lost and damaged frames of a run, fed with sequence numbers and capture
// times the way the driver hands them out.
#include "frame_accounting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using tegra_mipi_cam::frame_accounting;

// Drives a frame_accounting through scripted timelines of delivered frames, damaged frames and
// restarts, one timeline per table row. Each step carries its input and the report expected from
// it, and the totals are compared after the last step. Sequence gaps and damaged frames add up
// until the next delivered frame reports them as lost, while damage warnings are held back and
// grouped into windows of five seconds.
enum class event { delivered, damaged, new_stream, new_run };

// Rows leave out trailing zeros, but an omitted expectation is still checked: {X, 1, 1.0} demands
// no loss and no warning.
struct step {
    event what;
    uint32_t sequence = 0;
    double time_s = 0;
    uint32_t lost_before = 0;     // expected
    uint64_t damaged_to_warn = 0; // expected
};

// The totals survive new_stream but start again at new_run.
struct accounting_case {
    const char* name;
    std::vector<step> steps;
    uint64_t lost = 0;    // totals at the end
    uint64_t damaged = 0; // expected
};

void PrintTo(const accounting_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr auto D = event::delivered;
constexpr auto X = event::damaged;

// In the backwards clock row the window opened at 10.0 outlives the time 3.0 and ends at 15.0,
// where three frames are told.
const accounting_case cases[] = {
    {"GapsAreLostBeforeTheNextFrame", {{D, 0}, {D, 1}, {D, 4, 0, 2}, {D, 5}, {D, 9, 0, 3}}, 5, 0},
    {"FirstDamagedFrameWarnsAtOnceTheRestOncePerWindow",
     {{X, 0, 0.0, 0, 1},
      {X, 1, 1.0},
      {D, 2, 1.1, 2},
      {X, 3, 4.9},
      {D, 4, 4.95, 1},
      // The window from 0.0 ends at 5.0: the two since then are told.
      {D, 5, 5.0, 0, 2},
      {D, 6, 20.0},
      // After a quiet window the next one is told at once.
      {X, 7, 30.0, 0, 1},
      {D, 8, 30.1, 1}},
     4,
     4},
    {"OnlyDamagedFramesWarnEveryWindow",
     {{X, 0, 0.0, 0, 1},
      {X, 1, 2.5},
      {X, 2, 4.999},
      {X, 3, 5.0, 0, 3},
      {X, 4, 9.0},
      {X, 5, 10.0, 0, 2},
      {X, 6, 10.5}},
     7,
     7},
    {"DriverSkipsBesideDamagedFramesCountOnce", {{D, 0}, {X, 3, 0.5, 0, 1}, {D, 6, 0.6, 5}}, 5, 1},
    {"SequenceWrapIsNoLoss", {{D, 0xFFFFFFFEu}, {D, 0xFFFFFFFFu}, {D, 0}, {D, 2, 0, 1}}, 1, 0},
    {"StepBackwardsIsANewCountNotALoss", {{D, 10}, {D, 3}, {D, 4}}, 0, 0},
    {"NewStreamCountsFromZero",
     {{D, 5}, {X, 6, 0.1, 0, 1}, {event::new_stream}, {D, 0, 0.2}, {D, 1, 0.3}},
     1,
     1},
    {"NewRunStartsAfresh",
     {{X, 0, 0.0, 0, 1}, {event::new_run}, {X, 0, 1.0, 0, 1}, {D, 2, 1.1, 2}},
     2,
     1},
    {"ClockGoingBackwardsKeepsTheWindow",
     {{X, 0, 10.0, 0, 1}, {X, 1, 3.0}, {X, 2, 14.0}, {X, 3, 15.0, 0, 3}},
     4,
     4},
};

class FrameAccounting : public ::testing::TestWithParam<accounting_case>
{
};

TEST_P(FrameAccounting, ReportsWhatWasLostWhenItShows)
{
    frame_accounting acc;
    const auto& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const step& s = steps[i];
        // The cast truncates, so adding 0.5 rounds to the nearest nanosecond.
        const auto ns = static_cast<uint64_t>(s.time_s * 1e9 + 0.5);
        frame_accounting::report r;
        switch (s.what) {
        case event::delivered:
            r = acc.delivered(s.sequence, ns);
            break;
        case event::damaged:
            r = acc.damaged(s.sequence, ns);
            break;
        case event::new_stream:
            acc.new_stream();
            // Restarts give no report, so continue skips the checks below.
            continue;
        case event::new_run:
            acc.new_run();
            continue;
        }
        EXPECT_EQ(r.lost_before, s.lost_before);
        EXPECT_EQ(r.damaged_to_warn, s.damaged_to_warn);
    }
    // Damaged frames count as lost even when no delivered frame follows to report them.
    EXPECT_EQ(acc.lost_count(), GetParam().lost);
    EXPECT_EQ(acc.damaged_count(), GetParam().damaged);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameAccounting, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
