// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' shared log capture: messages from any thread, only the categories
// asked for, and thresholds that nested captures hand back.
#include "helper/gstlog.h"
#include "log_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using kavo_test::log_capture;
using lines = std::vector<std::string>;

// Exercises the shared log capture by logging from several threads at once, by running two
// captures on different categories side by side, and by nesting two captures on one category. The
// fixture sets up logging once for the suite and registers a second category for the plugin's to
// be told apart from. A capture collects from its construction to the end of its scope, so the
// order and nesting of the blocks are part of what is tested.
constexpr const char* other_name = "kavo-test-other";

class LogCapture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        plugin = kavo_test::set_up_logging();
        other = _gst_debug_category_new(other_name, 0, "another category");
    }

    static GstDebugCategory* plugin;
    static GstDebugCategory* other;
};

GstDebugCategory* LogCapture::plugin = nullptr;
GstDebugCategory* LogCapture::other = nullptr;

TEST_F(LogCapture, CollectsMessagesFromEveryThread)
{
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    log_capture log;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop goes on changing its own variable
        // while the threads run.
        loggers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                KAVO_LOG_WARN("thread {} message {}", t, i);
        });
    }
    // Counting starts after the joins, when all 4 * 200 = 800 messages have been logged.
    for (auto& l : loggers)
        l.join();

    ASSERT_EQ(log.size(), size_t(threads * per_thread));
    // The trailing space ends the number, so "thread 1 " would not match thread 10 if the count
    // were raised.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(log.containing("thread " + std::to_string(t) + " ").size(), size_t(per_thread));
}

TEST_F(LogCapture, KeepsToItsCategories)
{
    log_capture mine;
    log_capture theirs({other_name}, GST_LEVEL_WARNING);
    GST_CAT_WARNING(other, "other");
    KAVO_LOG_WARN("mine");

    EXPECT_EQ(mine.lines(), lines{"mine"});
    EXPECT_EQ(theirs.lines(), lines{"other"});
    const auto entries = theirs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, other_name);
    EXPECT_EQ(entries[0].level, GST_LEVEL_WARNING);
    EXPECT_EQ(entries[0].file, __FILE__);
}

TEST_F(LogCapture, NestedCapturesHandTheThresholdBack)
{
    const GstDebugLevel before = gst_debug_category_get_threshold(plugin);
    // With the category already at DEBUG, a threshold handed back would look the same as one never
    // changed.
    if (before >= GST_LEVEL_DEBUG)
        GTEST_SKIP() << "GST_DEBUG already opens the category";
    {
        log_capture outer({kavo_test::plugin_category}, GST_LEVEL_DEBUG);
        {
            // The higher threshold of the two applies while both live.
            log_capture inner({kavo_test::plugin_category}, GST_LEVEL_WARNING);
            EXPECT_EQ(gst_debug_category_get_threshold(plugin), GST_LEVEL_DEBUG);
            GST_CAT_DEBUG(plugin, "both");
            EXPECT_EQ(inner.lines(), lines{"both"});
        }
        // Closing the inner capture must not lower the threshold while the outer one still needs
        // DEBUG.
        EXPECT_EQ(gst_debug_category_get_threshold(plugin), GST_LEVEL_DEBUG);
        GST_CAT_DEBUG(plugin, "outer only");
        EXPECT_EQ(outer.lines(), (lines{"both", "outer only"}));
    }
    EXPECT_EQ(gst_debug_category_get_threshold(plugin), before);
}

} // namespace
