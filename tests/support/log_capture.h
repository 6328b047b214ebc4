// SPDX-License-Identifier: LGPL-2.1-or-later
// GStreamer and library-logger set-up for tests, and a capture of the debug log.
#pragma once

#include <gst/gst.h>
#include <spdlog/common.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kavo_test
{

// The category the plugin and the library logger write into.
inline constexpr const char* plugin_category = "kavotegrasrc";

// Initialises GStreamer and puts the library logger on the "kavotegrasrc"
// category, once per process; every call sets the logger's level, below which
// it drops messages before they reach GStreamer. Standard error stays quiet
// unless GST_DEBUG asks for a log. Returns the category.
//
// The plugin may already have set the logger up: gst_init loads it in-process
// when the registry is rebuilt. Both then share that one category, which is
// why captures look categories up by name.
GstDebugCategory* set_up_logging(spdlog::level::level_enum library_level = spdlog::level::info);

struct log_line {
    std::string category;
    GstDebugLevel level = GST_LEVEL_NONE;
    std::string file;
    std::string function;
    int line = 0;
    bool has_object = false;
    std::string text;
};

// Collects the messages of the named categories while alive, whichever thread
// logs them, and lets them through up to `threshold` meanwhile. Captures may
// nest; the category's threshold goes back to its default after the last one.
class log_capture
{
public:
    explicit log_capture(std::vector<std::string> categories = {plugin_category},
                         GstDebugLevel threshold = GST_LEVEL_MAX);
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> entries() const;
    // The entries so far; the capture starts afresh.
    std::vector<log_line> take();
    void clear();
    std::size_t size() const;

    // Texts in the order they were logged: all, of one level, or containing `needle`.
    std::vector<std::string> lines() const;
    std::vector<std::string> lines(GstDebugLevel level) const;
    std::vector<std::string> containing(const std::string& needle) const;
    bool contains(const std::string& needle) const;
    // Until a message containing `needle` was logged; false if none came
    // within `limit`, a bound against hanging, not a measure.
    bool wait_for(const std::string& needle, std::chrono::seconds limit) const;

private:
    friend struct log_dispatch;

    const std::vector<std::string> categories_;
    const GstDebugLevel threshold_;
    mutable std::mutex mutex_; // guards entries_: GStreamer logs from any thread
    mutable std::condition_variable logged_;
    std::vector<log_line> entries_;
};

} // namespace kavo_test
