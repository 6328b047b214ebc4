// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gstlog.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

GstDebugCategory* category = nullptr;

class gst_environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        category = _gst_debug_category_new("kavotegrasrc", 0, "test");
        // Keep the test's output readable; we capture what we need.
        gst_debug_remove_log_function(gst_debug_log_default);
        gstlog::set_up_gst_log(category);
    }
};
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new gst_environment);

struct captured {
    std::string category;
    GstDebugLevel level;
    std::string file;
    std::string function;
    int line;
    bool has_object;
    std::string text;
};

class GstLogBridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gst_debug_category_set_threshold(category, GST_LEVEL_MEMDUMP);
        gst_debug_add_log_function(&GstLogBridge::capture, this, nullptr);
    }
    void TearDown() override
    {
        gst_debug_remove_log_function_by_data(this);
        gst_debug_category_reset_threshold(category);
        gstlog::get_gst_log_ref()->set_level(spdlog::level::info);
    }

    static void capture(GstDebugCategory* cat, GstDebugLevel level, const gchar* file,
                        const gchar* function, gint line, GObject* object, GstDebugMessage* message,
                        gpointer user_data)
    {
        if (cat != category) {
            return;
        }
        auto* self = static_cast<GstLogBridge*>(user_data);
        std::scoped_lock lock(self->mutex_);
        self->messages_.push_back({gst_debug_category_get_name(cat), level, file, function, line,
                                   object != nullptr, gst_debug_message_get(message)});
    }

    std::vector<captured> take()
    {
        std::scoped_lock lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_; // guards messages_: GStreamer may call capture from any thread
    std::vector<captured> messages_;
};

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
    gstlog::get_gst_log_ref()->set_level(spdlog::level::trace);
    for (const auto& c : mapped_levels) {
        const call_site site = c.emit();
        const auto got = take();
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

    EMIT(KAVO_LOG_WARN)();
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(GstLogBridge, CategoryThresholdStillApplies)
{
    gst_debug_category_set_threshold(category, GST_LEVEL_ERROR);
    EMIT(KAVO_LOG_WARN)();
    EMIT(KAVO_LOG_ERROR)();
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, GST_LEVEL_ERROR);
}

TEST_F(GstLogBridge, WithoutSourcePositionUsesTheBridgesOwn)
{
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
    _gst_debug_min = saved;

    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "loud");
}

TEST_F(GstLogBridge, LevelsBeyondTheTableMapToError)
{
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

    EXPECT_NO_THROW(gstlog::set_up_gst_log(category));
    EXPECT_EQ(gstlog::get_gst_log_ref(), before);
    EXPECT_EQ(spdlog::get("gst-sink"), before);

    EMIT(KAVO_LOG_WARN)();
    EXPECT_EQ(take().size(), 1u) << "a second set-up must not duplicate messages";
}

} // namespace
