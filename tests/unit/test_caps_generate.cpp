// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_caps_generate.h"

#include "gst_owners.h"
#include "log_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using helper::buffer_memory;
using helper::framerate_data;
using helper::stream_type_desc;
using img::dim;
using img::fourcc;
using kavo_test::caps_ptr;

// Checks the path from stream descriptions (format, smallest and largest size, step, memory kind)
// to GStreamer caps. The base fixture records warnings and GLib complaints while a test runs, and
// its rate callback derives the rates from the width, so the expected caps show which size was
// asked about. Table-driven tests then cover whole conversions, single frame-rate values and the
// choice of standard sizes. Further tests cover the callback's arguments and the input that must
// be dropped or refused.
class gst_environment : public ::testing::Environment
{
public:
    void SetUp() override { kavo_test::set_up_logging(); }
};
// The initialiser runs before `main`, which registers the environment in time for its `SetUp` to
// precede the first test. GoogleTest takes ownership of the object, so it must not be deleted
// here.
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new gst_environment);

// Collects the bridge's warnings and any GLib critical or warning, which
// GStreamer raises for malformed values (equal-bound ranges and the like).
class CapsGeneration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The handler applies to this one log domain and these two levels. The returned id is
        // needed to remove it again.
        handler_ = g_log_set_handler(
            "GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
            &CapsGeneration::capture_glib, this);
    }
    void TearDown() override
    {
        // GLib holds a raw pointer to this fixture, so the handler has to go before the object is
        // destroyed. The text after `<<` is evaluated only when the check fails, so `front()` is
        // not called on an empty list.
        g_log_remove_handler("GStreamer", handler_);
        EXPECT_TRUE(criticals_.empty()) << "GStreamer complained: " << criticals_.front();
    }

    // Static because GLib takes a plain function pointer; the fixture comes back through
    // `user_data`.
    static void capture_glib(const gchar*, GLogLevelFlags, const gchar* message, gpointer user_data)
    {
        auto* self = static_cast<CapsGeneration*>(user_data);
        std::scoped_lock lock(self->mutex_);
        self->criticals_.emplace_back(message);
    }

    std::vector<std::string> warnings() const { return log_.lines(GST_LEVEL_WARNING); }

    // Frame rates that differ per size, so each structure shows whose rates it got.
    static framerate_data rates_by_width(const img::img_type& type, buffer_memory)
    {
        // `false` marks the two values as the bounds of a range rather than a list. Width 1920
        // gives 1 to 120, and width 120 gives 1 to 7.5, which the caps show as 15/2. Dividing by
        // 16 is exact in binary, so the expected fractions carry no rounding.
        return {false, {1.0, type.dim.width / 16.0}};
    }

    static void expect_caps(GstCaps* got, const char* expected)
    {
        // The expected text is parsed and compared as caps, so spacing does not matter, while the
        // order of the structures does.
        caps_ptr want{gst_caps_from_string(expected)};
        // A failed assertion leaves this helper only; the calling test carries on after it.
        ASSERT_TRUE(want) << expected;
        gchar* got_text = gst_caps_to_string(got);
        EXPECT_TRUE(gst_caps_is_strictly_equal(got, want.get()))
            << "got:    " << got_text << "\nwanted: " << expected;
        // `gst_caps_to_string` hands over an allocated string, which must outlive the failure
        // message above.
        g_free(got_text);
    }

private:
    // A member rather than part of `SetUp`, so capturing is in place as soon as the fixture is
    // constructed.
    kavo_test::log_capture log_{{kavo_test::plugin_category}, GST_LEVEL_WARNING};
    std::mutex mutex_; // guards criticals_: GLib may call capture_glib from any thread
    std::vector<std::string> criticals_;
    guint handler_ = 0;
};

// `expected` is caps text for `gst_caps_from_string`, where `EMPTY` stands for caps without any
// structure.
struct conversion_case {
    const char* name;
    std::vector<stream_type_desc> descriptions;
    const char* expected;
};

void PrintTo(const conversion_case& c, std::ostream* os)
{
    *os << c.name;
}

// Only the parameter interface is added, because `CapsGeneration` already derives from `Test`;
// `TestWithParam` would bring in that base a second time.
class CapsConversion : public CapsGeneration, public ::testing::WithParamInterface<conversion_case>
{
};

TEST_P(CapsConversion, BuildsStructuresInOrder)
{
    const auto& c = GetParam();
    caps_ptr caps{
        gst_helper::convert_videoformatsdescription_to_caps(c.descriptions, &rates_by_width)};
    // Even an empty description list must yield a caps object, not null.
    ASSERT_TRUE(caps);
    expect_caps(caps.get(), c.expected);
    EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// The upper rate is width / 16. A fixed size gives one structure. A size range gives single sizes
// from largest to smallest, then one structure for the range itself, whose rates are those of the
// smallest size: 640 to 1920 wide ends at 640 / 16 = 40, though the single size 1920 reaches 120.
const conversion_case conversions[] = {
    {"FixedSizeNvmm",
     {{fourcc::RGDP, {1920, 1080}, {1920, 1080}, {0, 0}, buffer_memory::nvmm}},
     "video/x-bayer(memory:NVMM), format=(string)rggb12m, width=(int)1920, height=(int)1080, "
     "framerate=(fraction)[ 1/1, 120/1 ]"},
    {"FixedSizeSystemMemory",
     {{fourcc::MJPG, {640, 480}, {640, 480}, {0, 0}, buffer_memory::system}},
     "image/jpeg(memory:SystemMemory), width=(int)640, height=(int)480, "
     "framerate=(fraction)[ 1/1, 40/1 ]"},
    {"RangeWithStandardSizes",
     {{fourcc::Y800, {640, 480}, {1920, 1200}, {1, 1}, buffer_memory::system}},
     "video/x-raw, format=(string)GRAY8, width=(int)1920, height=(int)1200, "
     "framerate=(fraction)[ 1/1, 120/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)1920, height=(int)1080, "
     "framerate=(fraction)[ 1/1, 120/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)1440, height=(int)1080, "
     "framerate=(fraction)[ 1/1, 90/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)1280, height=(int)720, "
     "framerate=(fraction)[ 1/1, 80/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)960, height=(int)720, "
     "framerate=(fraction)[ 1/1, 60/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)720, height=(int)480, "
     "framerate=(fraction)[ 1/1, 45/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)640, height=(int)480, "
     "framerate=(fraction)[ 1/1, 40/1 ]; "
     "video/x-raw(memory:SystemMemory), format=(string)GRAY8, width=(int)[ 640, 1920 ], "
     "height=(int)[ 480, 1200 ], framerate=(fraction)[ 1/1, 40/1 ]"},
    // Single sizes carry no feature; only the range names the memory kind.
    {"RangeWithoutStandardSizesNvmm",
     {{fourcc::RGGB, {100, 100}, {120, 120}, {4, 4}, buffer_memory::nvmm}},
     "video/x-bayer, format=(string)rggb, width=(int)120, height=(int)120, "
     "framerate=(fraction)[ 1/1, 15/2 ]; "
     "video/x-bayer, format=(string)rggb, width=(int)100, height=(int)100, "
     "framerate=(fraction)[ 1/1, 25/4 ]; "
     "video/x-bayer(memory:NVMM), format=(string)rggb, width=(int)[ 100, 120, 4 ], "
     "height=(int)[ 100, 120, 4 ], framerate=(fraction)[ 1/1, 25/4 ]"},
    // GStreamer cannot express a range with equal bounds or a step that does
    // not divide them; the caps must still be valid.
    {"RangeWithFixedWidth",
     {{fourcc::Y800, {320, 240}, {320, 280}, {0, 40}, buffer_memory::system}},
     "video/x-raw, format=(string)GRAY8, width=(int)320, height=(int)280, "
     "framerate=(fraction)[ 1/1, 20/1 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)320, height=(int)240, "
     "framerate=(fraction)[ 1/1, 20/1 ]; "
     "video/x-raw(memory:SystemMemory), format=(string)GRAY8, width=(int)320, "
     "height=(int)[ 240, 280, 40 ], framerate=(fraction)[ 1/1, 20/1 ]"},
    {"RangeWithStepNotDividingBounds",
     {{fourcc::Y800, {322, 242}, {642, 482}, {4, 4}, buffer_memory::system}},
     "video/x-raw, format=(string)GRAY8, width=(int)642, height=(int)482, "
     "framerate=(fraction)[ 1/1, 321/8 ]; "
     "video/x-raw, format=(string)GRAY8, width=(int)322, height=(int)242, "
     "framerate=(fraction)[ 1/1, 161/8 ]; "
     "video/x-raw(memory:SystemMemory), format=(string)GRAY8, width=(int)[ 322, 642 ], "
     "height=(int)[ 242, 482 ], framerate=(fraction)[ 1/1, 161/8 ]"},
    {"SeveralDescriptionsKeepTheirOrder",
     {{fourcc::GRBG, {640, 480}, {640, 480}, {0, 0}, buffer_memory::nvmm},
      {fourcc::GRBG, {640, 480}, {640, 480}, {0, 0}, buffer_memory::system},
      {fourcc::Y16, {1280, 720}, {1280, 720}, {0, 0}, buffer_memory::system}},
     "video/x-bayer(memory:NVMM), format=(string)grbg, width=(int)640, height=(int)480, "
     "framerate=(fraction)[ 1/1, 40/1 ]; "
     "video/x-bayer(memory:SystemMemory), format=(string)grbg, width=(int)640, "
     "height=(int)480, framerate=(fraction)[ 1/1, 40/1 ]; "
     "video/x-raw(memory:SystemMemory), format=(string)GRAY16_LE, width=(int)1280, "
     "height=(int)720, framerate=(fraction)[ 1/1, 80/1 ]"},
    {"NoDescriptions", {}, "EMPTY"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Descriptions, CapsConversion, ::testing::ValuesIn(conversions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapsGeneration, CallbackGetsImageTypeAndMemory)
{
    std::vector<std::pair<img::img_type, buffer_memory>> calls;
    const gst_helper::framerate_callback record = [&](const img::img_type& t, buffer_memory m) {
        calls.emplace_back(t, m);
        return framerate_data{false, {30}};
    };
    caps_ptr caps{gst_helper::convert_videoformatsdescription_to_caps(
        {{fourcc::NV12, {5, 5}, {5, 5}, {0, 0}, buffer_memory::nvmm},
         {fourcc::Y800, {100, 100}, {120, 120}, {4, 4}, buffer_memory::system}},
        record)};
    // One call for the fixed NV12 size, then three for the range: its largest size, its smallest,
    // and the range structure itself. No standard size lies between 100x100 and 120x120.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].first.fourcc, fourcc::NV12);
    // NV12 takes 12 bits per pixel: 5 * 5 * 12 / 8 = 37.5, rounded down to 37.
    EXPECT_EQ(calls[0].first.buffer_size, 37u);
    EXPECT_EQ(calls[0].second, buffer_memory::nvmm);
    EXPECT_EQ(calls[1].first.dim, (dim{120, 120}));
    EXPECT_EQ(calls[2].first.dim, (dim{100, 100}));
    // The range structure takes the smallest size's rates.
    EXPECT_EQ(calls[3].first.dim, (dim{100, 100}));
    // 100 * 100 pixels at 8 bits each.
    EXPECT_EQ(calls[3].first.buffer_size, 10000u);
    EXPECT_EQ(calls[3].second, buffer_memory::system);
}

TEST_F(CapsGeneration, FormatsWithoutCapsAreSkippedWithWarning)
{
    // The first code is a named one without caps, the second is not a named one at all. Its bytes,
    // lowest first, are the characters 3, 2, 1 and a zero, hence the "321" in the warning. Neither
    // may keep the UYVY entry behind them from being converted.
    caps_ptr caps{gst_helper::convert_videoformatsdescription_to_caps(
        {{fourcc::RAW1, {640, 480}, {640, 480}, {0, 0}, buffer_memory::system},
         {static_cast<fourcc>(0x00313233), {640, 480}, {640, 480}, {0, 0}, buffer_memory::system},
         {fourcc::UYVY, {640, 480}, {640, 480}, {0, 0}, buffer_memory::system}},
        &rates_by_width)};
    expect_caps(caps.get(), "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480, "
                            "framerate=(fraction)[ 1/1, 40/1 ]");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"Format has empty caps string. Ignoring Raw8",
                                                    "Format has empty caps string. Ignoring 321"}));
}

TEST_F(CapsGeneration, NoFrameRatesNoStructure)
{
    // Rates only for the largest size: the smaller single size and the range
    // (which asks for the smallest) are dropped.
    const auto only_large = [](const img::img_type& t, buffer_memory) {
        // A default `framerate_data` holds no values, which is how a callback says that a size has
        // no rates.
        return t.dim.width >= 1280 ? framerate_data{false, {10, 20}} : framerate_data{};
    };
    caps_ptr caps{gst_helper::convert_videoformatsdescription_to_caps(
        {{fourcc::Y800, {640, 480}, {640, 480}, {0, 0}, buffer_memory::nvmm},
         {fourcc::Y800, {960, 720}, {1280, 720}, {320, 0}, buffer_memory::system}},
        only_large)};
    expect_caps(caps.get(), "video/x-raw, format=(string)GRAY8, width=(int)1280, "
                            "height=(int)720, framerate=(fraction)[ 10/1, 20/1 ]");
    // One warning for the fixed 640x480, one for the single size 960x720, and one for the range,
    // which asks about 960x720 again.
    EXPECT_EQ(warnings(), std::vector<std::string>(3, "Empty frame rate range data"));
}

TEST_F(CapsGeneration, SizeRangeRunningBackwardsIsRefused)
{
    // The first range has its minimum above its maximum, the second has a size of zero. Both are
    // left out with a warning, and the result is empty caps rather than null.
    caps_ptr caps{gst_helper::convert_videoformatsdescription_to_caps(
        {{fourcc::Y800, {1920, 1080}, {640, 480}, {1, 1}, buffer_memory::system},
         {fourcc::Y800, {0, 0}, {0, 0}, {0, 0}, buffer_memory::system}},
        &rates_by_width)};
    EXPECT_TRUE(gst_caps_is_empty(caps.get()));
    EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(CapsGeneration, FixedResolutionFailureLeavesStructureUntouched)
{
    // The test owns this structure throughout: neither call below takes it over, so it is freed
    // once at the end.
    GstStructure* s = gst_structure_new_empty("video/x-raw");
    EXPECT_FALSE(gst_helper::fill_structure_fixed_resolution(
        s, img::make_img_type(fourcc::Y800, {64, 48}), buffer_memory::system,
        [](const img::img_type&, buffer_memory) {
            return framerate_data{true, {}};
        }));
    // The rates must be settled before width and height are written. Otherwise a refused size
    // would leave a half-filled structure, and the second call below could not start from the same
    // one.
    EXPECT_EQ(gst_structure_n_fields(s), 0);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Empty frame rate range data"});

    EXPECT_TRUE(gst_helper::fill_structure_fixed_resolution(
        s, img::make_img_type(fourcc::Y800, {64, 48}), buffer_memory::system,
        [](const img::img_type&, buffer_memory) {
            // Marked as a list, but one value is enough for the call to succeed.
            return framerate_data{true, {30}};
        }));
    gint w = 0;
    gint h = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &w));
    EXPECT_TRUE(gst_structure_get_int(s, "height", &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    gst_structure_free(s);
}

// Frame-rate values.

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Used for rates that no fraction can express; they must not become the upper bound of a range.
constexpr double inf = std::numeric_limits<double>::infinity();

// In `data` the flag tells a list (`true`) from a range (`false`), followed by the rates as
// doubles.
struct rate_case {
    const char* name;
    framerate_data data;
    const char* expected; // serialised value; null: no value
};

void PrintTo(const rate_case& c, std::ostream* os)
{
    *os << c.name;
}

// Built on `CapsGeneration` so that a value GStreamer complains about, such as a range with equal
// bounds, fails the test even if its text looks right.
class FramerateValue : public CapsGeneration, public ::testing::WithParamInterface<rate_case>
{
};

TEST_P(FramerateValue, Converts)
{
    const auto& c = GetParam();
    // Left without a type on purpose: the conversion decides between fraction, fraction range and
    // list, and initialises the value itself.
    GValue value = G_VALUE_INIT;
    const bool ok = gst_helper::set_gvalue_framerate_data(&value, c.data);
    // Returns early because unsetting a value that was never initialised would itself raise a GLib
    // critical.
    if (!c.expected) {
        EXPECT_FALSE(ok);
        EXPECT_FALSE(G_IS_VALUE(&value)) << "a failed conversion leaves the value uninitialised";
        return;
    }
    ASSERT_TRUE(ok);
    gchar* text = gst_value_serialize(&value);
    EXPECT_STREQ(text, c.expected);
    g_free(text);
    g_value_unset(&value);
}

// NaN, infinite and negative rates are dropped first. A range then spans the smallest and largest
// of what is left, so 30, 10, 60, 20 becomes 10 to 60, while a list keeps its order. When one
// distinct rate remains the result is a plain fraction, and when none remains the conversion
// fails.
const rate_case rates[] = {
    {"Single", {false, {30}}, "30/1"},
    {"SingleOfList", {true, {30}}, "30/1"},
    {"List", {true, {15, 30}}, "{ (fraction)15/1, (fraction)30/1 }"},
    {"ListKeepsOrder", {true, {30, 7.5, 15}}, "{ (fraction)30/1, (fraction)15/2, (fraction)15/1 }"},
    {"Range", {false, {2.5, 7.5}}, "[ 5/2, 15/2 ]"},
    {"RangeFromUnorderedValues", {false, {30, 10, 60, 20}}, "[ 10/1, 60/1 ]"},
    {"RangeNtsc", {false, {1, 29.97}}, "[ 1/1, 2997/100 ]"},
    // A fixed-rate mode or a clamped range: one fraction, never [ x, x ].
    {"RangeWithEqualBounds", {false, {30, 30}}, "30/1"},
    {"RangeEqualAfterConversion", {false, {25, 25.0000000001}}, "25/1"},
    {"RangeIgnoresNan", {false, {nan, 10, 20, nan}}, "[ 10/1, 20/1 ]"},
    {"ListIgnoresNan", {true, {15, nan, 30}}, "{ (fraction)15/1, (fraction)30/1 }"},
    {"RangeIgnoresInfiniteAndNegative", {false, {-5, 10, inf, 20}}, "[ 10/1, 20/1 ]"},
    {"ZeroIsAValidRate", {false, {0, 30}}, "[ 0/1, 30/1 ]"},
    {"Empty", {false, {}}, nullptr},
    {"EmptyList", {true, {}}, nullptr},
    {"OnlyNan", {false, {nan, nan}}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rates, FramerateValue, ::testing::ValuesIn(rates),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard resolutions.

struct selection_case {
    const char* name;
    dim min;
    dim max;
    dim step;
    std::vector<dim> expected;
};

void PrintTo(const selection_case& c, std::ostream* os)
{
    *os << c.name;
}

// Needs no log capture, since the selection works on plain sizes and builds no GStreamer values.
class StandardResolutions : public ::testing::TestWithParam<selection_case>
{
};

TEST_P(StandardResolutions, MaxFirstMinLast)
{
    const auto& c = GetParam();
    const auto got = gst_helper::select_standard_resolutions(c.min, c.max, c.step);
    // Must stop the test on a mismatch, because the loop indexes `expected` by positions in `got`.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], c.expected[i])
            << "entry " << i << ": " << got[i].width << "x" << got[i].height;
    }
}

// A standard size fits if it lies within both bounds and its distance from the minimum is a
// multiple of the step. With minimum 640x480 and step 640x120, 1280x720 fits (640 and 2 * 120),
// but 1440x1080 does not, as 800 is no multiple of 640. The maximum and minimum are listed
// regardless, so step zero still gives two sizes. In the last case 320x240 drops out on height
// alone: 240 is below 250.
const selection_case selections[] = {
    {"StepOne",
     {640, 480},
     {1920, 1200},
     {1, 1},
     {{1920, 1200}, {1920, 1080}, {1440, 1080}, {1280, 720}, {960, 720}, {720, 480}, {640, 480}}},
    {"NoneFits", {100, 100}, {120, 120}, {4, 4}, {{120, 120}, {100, 100}}},
    {"StepFiltersSizes",
     {640, 480},
     {1920, 1080},
     {640, 120},
     {{1920, 1080}, {1280, 720}, {640, 480}}},
    {"StepZeroAdmitsOnlyTheMinimum", {640, 480}, {1920, 1080}, {0, 0}, {{1920, 1080}, {640, 480}}},
    {"BoundsInclusiveNoDuplicates",
     {128, 96},
     {7680, 4800},
     {1, 1},
     {{7680, 4800},
      {7680, 4320},
      {4096, 3072},
      {3840, 2160},
      {2560, 1440},
      {2048, 1536},
      {1920, 1200},
      {1920, 1080},
      {1440, 1080},
      {1280, 720},
      {960, 720},
      {720, 480},
      {640, 480},
      {576, 480},
      {544, 480},
      {360, 280},
      {352, 288},
      {320, 240},
      {128, 96}}},
    {"WidthAndHeightBothBound",
     {300, 250},
     {400, 300},
     {1, 1},
     {{400, 300}, {360, 280}, {352, 288}, {300, 250}}},
};

INSTANTIATE_TEST_SUITE_P(Ranges, StandardResolutions, ::testing::ValuesIn(selections),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
