// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gstlog.h"

#include <gst/gst.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/version.h>
// By version, not by presence: a newer spdlog elsewhere on the include path
// must not lend its loader to an older one.
#if SPDLOG_VERSION >= 10600
#include <spdlog/cfg/env.h>
#else
#include <cstdlib>
#endif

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

std::string trimmed(const std::string& text)
{
    const char* spaces = " \n\r\t";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

} // namespace

env_levels parse_env_levels(const std::string& text)
{
    // As spdlog's loader: nothing from an empty or overlong value, the last
    // entry of a name wins, and an unknown level leaves that name unset.
    env_levels levels;
    if (text.empty() || text.size() > 512)
        return levels;
    std::unordered_map<std::string, std::string> entries;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            entries[""] = trimmed(entry);
        else
            entries[trimmed(entry.substr(0, equals))] = trimmed(entry.substr(equals + 1));
    }
    for (auto& [name, value] : entries) {
        for (auto& c : value)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        const auto level = spdlog::level::from_str(value);
        if (level == spdlog::level::off && value != "off")
            continue;
        if (name.empty())
            levels.global = level;
        else
            levels.loggers[name] = level;
    }
    return levels;
}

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
#if SPDLOG_VERSION >= 10600
    spdlog::cfg::load_env_levels();
#else
    const char* env = std::getenv("SPDLOG_LEVEL");
    const env_levels levels = parse_env_levels(env ? env : "");
    if (levels.global)
        spdlog::set_level(*levels.global);
    for (const auto& [name, level] : levels.loggers) {
        if (auto named = spdlog::get(name))
            named->set_level(level);
    }
#endif
    auto created = std::make_shared<spdlog::logger>(logger_name, create_gst_sink(category));
    spdlog::initialize_logger(created);
#if SPDLOG_VERSION < 10600
    // The registry of these versions keeps no per-name levels for loggers yet to come.
    if (const auto named = levels.loggers.find(logger_name); named != levels.loggers.end())
        created->set_level(named->second);
#endif
    logger = created;
}

} // namespace gstlog
