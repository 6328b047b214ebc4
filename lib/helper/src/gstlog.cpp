// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gstlog.h"

#include <gst/gst.h>

#include <spdlog/cfg/env.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <string>

namespace gstlog
{

bool g_log_to_gstlog_sink = true;

namespace
{

constexpr const char* logger_name = "gst-sink";

GstDebugLevel to_gst_level(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return GST_LEVEL_TRACE;
    case spdlog::level::debug:
        return GST_LEVEL_DEBUG;
    case spdlog::level::info:
        return GST_LEVEL_INFO;
    case spdlog::level::warn:
        return GST_LEVEL_WARNING;
    case spdlog::level::err:
        return GST_LEVEL_ERROR;
    case spdlog::level::critical:
        // Critical messages are not fatal here; FIXME keeps them out of error-only logs.
        return GST_LEVEL_FIXME;
    case spdlog::level::off:
        return GST_LEVEL_NONE;
    default:
        return GST_LEVEL_ERROR;
    }
}

// No lock of its own: the category pointer never changes and gst_debug_log is thread-safe.
class gst_sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    explicit gst_sink(GstDebugCategory* category) : category_(category) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The payload alone: GStreamer adds time, level and position itself.
        const std::string text(msg.payload.data(), msg.payload.size());
        const GstDebugLevel level = to_gst_level(msg.level);

        if (msg.source.filename) {
            gst_debug_log(category_, level, msg.source.filename,
                          msg.source.funcname ? msg.source.funcname : "", msg.source.line, nullptr,
                          "%s", text.c_str());
            return;
        }
        // The same test GStreamer's own logging macros make.
        if (level <= GST_LEVEL_MAX && level <= _gst_debug_min) {
            gst_debug_log(category_, level, __FILE__, "sink_it_", __LINE__, nullptr, "%s",
                          text.c_str());
        }
    }

    void flush_() override {}

private:
    GstDebugCategory* category_;
};

} // namespace

std::shared_ptr<spdlog::sinks::sink> create_gst_sink(GstDebugCategory* category)
{
    return std::make_shared<gst_sink>(category);
}

std::shared_ptr<spdlog::logger>& get_gst_log_ref()
{
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

void set_up_gst_log(GstDebugCategory* category)
{
    auto& logger = get_gst_log_ref();
    if (!g_log_to_gstlog_sink) {
        logger = spdlog::default_logger();
        return;
    }
    // A second set-up (tests, a plugin loaded twice) keeps the registered
    // logger; spdlog's registry would throw on a second "gst-sink".
    if (auto existing = spdlog::get(logger_name)) {
        logger = existing;
        return;
    }
    // SPDLOG_LEVEL (e.g. "debug", or "gst-sink=trace") lowers the level below
    // which library lines are dropped; the registry hands it to the logger.
    spdlog::cfg::load_env_levels();
    auto created = std::make_shared<spdlog::logger>(logger_name, create_gst_sink(category));
    spdlog::initialize_logger(created);
    logger = created;
}

} // namespace gstlog
