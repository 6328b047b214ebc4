// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gstlog.h"
#include "log_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/version.h>
#if SPDLOG_VERSION >= 10600
#include <spdlog/cfg/helpers.h>
#endif

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Checks the bridge that carries spdlog messages into a GStreamer debug category, and the parser
// that reads logger levels from text. Logging is set up once, before the first test; each bridge
// test then logs through the macros, the shared logger or a sink of its own and takes the captured
// lines. The logger and its level are shared by the whole process, so tests that change the level
// count on it being put back. The parser is held against a table and, from spdlog 1.6 on, against
// spdlog's own loader.
GstDebugCategory* category = nullptr;

class gst_environment : public ::testing::Environment
{
public:
    // The category is null until this has run, so only test bodies may use it, not static
    // initialisers.
    void SetUp() override { category = kavo_test::set_up_logging(); }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest owns the
// environment and deletes it; the pointer must not be deleted here.
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new gst_environment);

class GstLogBridge : public ::testing::Test
{
protected:
    // BelowInfoDroppedAtDefaultLevel asserts that it starts at info, so a level raised by one test
    // must not reach the next.
    void TearDown() override { gstlog::get_gst_log_ref()->set_level(spdlog::level::info); }

    std::vector<kavo_test::log_line> take() { return log_.take(); }

private:
    // As a fixture member the capture is new for each test. MEMDUMP is the most verbose level, so
    // the capture asks for everything.
    kavo_test::log_capture log_{{kavo_test::plugin_category}, GST_LEVEL_MEMDUMP};
};

// Where an emitter logged, returned by the emitter itself so that the expected line number needs
// no upkeep.
struct call_site {
    int line;
    const char* function;
};

// The log call and the recorded position share one source line.
#define EMIT(MACRO)                                                                                \
    [] {                                                                                           \
        MACRO("value {} of {:>3}", 7, "x");                                                        \
        return call_site{__LINE__, __FUNCTION__};                                                  \
    }

// The EMIT lambdas capture nothing and so convert to this plain function pointer.
struct level_case {
    const char* name;
    call_site (*emit)();
    GstDebugLevel expected;
};

// clang-format off
const level_case mapped_levels[] = {
    {"trace", EMIT(KAVO_LOG_TRACE), GST_LEVEL_TRACE},
    {"debug", EMIT(KAVO_LOG_DEBUG), GST_LEVEL_DEBUG},
    {"info", EMIT(KAVO_LOG_INFO), GST_LEVEL_INFO},
    {"warn", EMIT(KAVO_LOG_WARN), GST_LEVEL_WARNING},
    {"error", EMIT(KAVO_LOG_ERROR), GST_LEVEL_ERROR},
    {"critical", EMIT(KAVO_LOG_CRITICAL), GST_LEVEL_FIXME},
};
// clang-format on

TEST_F(GstLogBridge, EachLevelLandsWithCallSiteAndBareText)
{
    // At the default info level the logger would drop the trace and debug rows before they reach
    // the sink.
    gstlog::get_gst_log_ref()->set_level(spdlog::level::trace);
    for (const auto& c : mapped_levels) {
        const call_site site = c.emit();
        const auto got = take();
        // Stops the test here, as the checks below index the first line.
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].category, "kavotegrasrc");
        EXPECT_EQ(got[0].level, c.expected) << c.name;
        EXPECT_EQ(got[0].file, __FILE__) << c.name;
        EXPECT_EQ(got[0].function, site.function) << c.name;
        EXPECT_EQ(got[0].line, site.line) << c.name;
        EXPECT_FALSE(got[0].has_object);
        // No time stamp, logger name or level around the text.
        EXPECT_EQ(got[0].text, "value 7 of   x") << c.name;
    }
}

TEST_F(GstLogBridge, BelowInfoDroppedAtDefaultLevel)
{
    ASSERT_EQ(gstlog::get_gst_log_ref()->level(), spdlog::level::info);
    EMIT(KAVO_LOG_DEBUG)();
    EMIT(KAVO_LOG_TRACE)();
    EXPECT_TRUE(take().empty());

    // A warning that does arrive shows that the silence above came from the level and not from a
    // capture that records nothing.
    EMIT(KAVO_LOG_WARN)();
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(GstLogBridge, CategoryThresholdStillApplies)
{
    // Both messages pass the logger's own level; the category then drops the warning, since
    // WARNING is less severe than ERROR.
    gst_debug_category_set_threshold(category, GST_LEVEL_ERROR);
    EMIT(KAVO_LOG_WARN)();
    EMIT(KAVO_LOG_ERROR)();
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, GST_LEVEL_ERROR);
}

TEST_F(GstLogBridge, WithoutSourcePositionUsesTheBridgesOwn)
{
    // Calling the logger directly, without a macro, leaves the message's source position empty.
    gstlog::get_gst_log_ref()->warn("no position {}", 1);
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(got[0].function, "sink_it_");
    EXPECT_NE(got[0].file.find("gstlog.cpp"), std::string::npos) << got[0].file;
    EXPECT_EQ(got[0].text, "no position 1");
}

TEST_F(GstLogBridge, WithoutSourcePositionRespectsGlobalMinimum)
{
    // GStreamer only ever raises its global minimum; model a process that
    // never asked for warnings by lowering it for this test.
    const GstDebugLevel saved = _gst_debug_min;
    _gst_debug_min = GST_LEVEL_ERROR;
    gstlog::get_gst_log_ref()->warn("quiet");
    gstlog::get_gst_log_ref()->error("loud");
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // lowered minimum to later tests.
    _gst_debug_min = saved;

    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "loud");
}

TEST_F(GstLogBridge, LevelsBeyondTheTableMapToError)
{
    // A sink fed directly can be given a level number that no logging macro produces; 9 lies past
    // spdlog's last level, off, which is 6.
    auto sink = gstlog::create_gst_sink(category);
    const spdlog::source_loc here{__FILE__, __LINE__, "here"};
    sink->log(spdlog::details::log_msg(here, "t", static_cast<spdlog::level::level_enum>(9),
                                       "odd level"));
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, GST_LEVEL_ERROR);
    EXPECT_EQ(got[0].function, "here");
    EXPECT_EQ(got[0].line, here.line);
}

TEST_F(GstLogBridge, SetUpTwiceKeepsTheRegisteredLogger)
{
    const auto before = gstlog::get_gst_log_ref();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->name(), "gst-sink");
    EXPECT_EQ(before->sinks().size(), 1u);

    // spdlog throws when a name is registered twice, so a repeated set-up has to cope with the
    // logger already there.
    EXPECT_NO_THROW(gstlog::set_up_gst_log(category));
    EXPECT_EQ(gstlog::get_gst_log_ref(), before);
    EXPECT_EQ(spdlog::get("gst-sink"), before);

    EMIT(KAVO_LOG_WARN)();
    EXPECT_EQ(take().size(), 1u) << "a second set-up must not duplicate messages";
}

using spdlog::level::level_enum;

// An empty global means that the text sets no level for loggers it does not name.
struct env_case {
    std::string text;
    std::optional<level_enum> global;
    std::vector<std::pair<std::string, level_enum>> loggers;
};

// clang-format off
const env_case env_cases[] = {
    {"", {}, {}},
    {"debug", spdlog::level::debug, {}},
    {" \tWARN \n", spdlog::level::warn, {}},
    {"warning", spdlog::level::warn, {}},
    {"err", spdlog::level::err, {}},
    {"probe-a=trace", {}, {{"probe-a", spdlog::level::trace}}},
    {" probe-a = Error , probe-b=critical", {}, {{"probe-a", spdlog::level::err},
                                                 {"probe-b", spdlog::level::critical}}},
    {"off,probe-a=debug", spdlog::level::off, {{"probe-a", spdlog::level::debug}}},
    {"=info", spdlog::level::info, {}},
    // Unknown levels are skipped, not taken as off.
    {"bogus", {}, {}},
    {"probe-a=bogus,info", spdlog::level::info, {}},
    {"probe-a=a=b", {}, {}},
    // The last entry of a name wins, even an unknown one.
    {"debug,,trace", spdlog::level::trace, {}},
    {"probe-a=debug,probe-a=bogus", {}, {}},
    // Names keep their case.
    {"Probe-A=debug", {}, {{"Probe-A", spdlog::level::debug}}},
    {",", {}, {}},
    // Longer than spdlog reads.
    {"probe-a=debug," + std::string(512, ' '), {}, {}},
};
// clang-format on

TEST(EnvLevels, ReadLikeSpdlog)
{
    for (const auto& c : env_cases) {
        const auto got = gstlog::parse_env_levels(c.text);
        EXPECT_EQ(got.global, c.global) << '"' << c.text << '"';
        // The size check catches surplus names; the loop below only finds missing or wrong ones.
        EXPECT_EQ(got.loggers.size(), c.loggers.size()) << '"' << c.text << '"';
        for (const auto& [name, level] : c.loggers) {
            const auto found = got.loggers.find(name);
            ASSERT_NE(found, got.loggers.end()) << '"' << c.text << "\" lacks " << name;
            EXPECT_EQ(found->second, level) << '"' << c.text << "\" for " << name;
        }
    }
}

#if SPDLOG_VERSION >= 10600
// Where spdlog has its own loader, the same cases give new loggers the same levels.
TEST(EnvLevels, AgreesWithSpdlogsLoader)
{
    // spdlog::set_level changes every registered logger, the bridge's included, so its level is
    // saved here and put back at the end.
    const auto bridge_level = gstlog::get_gst_log_ref()->level();
    for (const auto& c : env_cases) {
        // "," clears the names that the case before left; the loader skips "".
        spdlog::cfg::helpers::load_levels(",");
        spdlog::set_level(spdlog::level::info);
        spdlog::cfg::helpers::load_levels(c.text);
        const auto ours = gstlog::parse_env_levels(c.text);
        for (const char* name : {"probe-a", "probe-b", "Probe-A"}) {
            auto probe = std::make_shared<spdlog::logger>(name);
            // Applies the levels just loaded and registers the probe. Dropping the name afterwards
            // lets the next case register it again without an exception.
            spdlog::initialize_logger(probe);
            spdlog::drop(name);
            const auto named = ours.loggers.find(name);
            // A level for the name beats the global one: "off,probe-a=debug" gives probe-a debug
            // and probe-b off.
            const level_enum expected = named != ours.loggers.end()
                                            ? named->second
                                            : ours.global.value_or(spdlog::level::info);
            EXPECT_EQ(probe->level(), expected) << '"' << c.text << "\" for " << name;
        }
    }
    spdlog::cfg::helpers::load_levels(",");
    spdlog::set_level(spdlog::level::info);
    gstlog::get_gst_log_ref()->set_level(bridge_level);
}
#endif

} // namespace
