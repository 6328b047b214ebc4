// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Call sites log below info too; the logger's runtime level decides.
#ifndef SPDLOG_ACTIVE_LEVEL
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#endif

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

// All this header needs of GStreamer; units that log need not see the rest.
typedef struct _GstDebugCategory GstDebugCategory;

namespace gstlog
{

// Sink that hands each formatted message to gst_debug_log in one category.
std::shared_ptr<spdlog::sinks::sink> create_gst_sink(GstDebugCategory* category);

// The library logger. Empty until set_up_gst_log() (or plugin_init) filled it.
std::shared_ptr<spdlog::logger>& get_gst_log_ref();

// Fills the library logger: the bridge on `category`, or spdlog's default
// logger when the bridge switch is off. Safe to call more than once.
void set_up_gst_log(GstDebugCategory* category);

// Library-wide switch; only the plugin entry reads and writes it.
extern bool g_log_to_gstlog_sink;

// Levels asked for in SPDLOG_LEVEL's syntax: comma-separated "LEVEL" (every
// logger) and "NAME=LEVEL" entries. spdlog reads it itself from 1.6 on; this
// reader, of the same syntax, serves the older ones boards have.
struct env_levels {
    std::optional<spdlog::level::level_enum> global;
    std::unordered_map<std::string, spdlog::level::level_enum> loggers;
};
env_levels parse_env_levels(const std::string& text);

} // namespace gstlog

#define KAVO_LOG_TRACE(...) SPDLOG_LOGGER_TRACE(::gstlog::get_gst_log_ref(), __VA_ARGS__)
#define KAVO_LOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(::gstlog::get_gst_log_ref(), __VA_ARGS__)
#define KAVO_LOG_INFO(...) SPDLOG_LOGGER_INFO(::gstlog::get_gst_log_ref(), __VA_ARGS__)
#define KAVO_LOG_WARN(...) SPDLOG_LOGGER_WARN(::gstlog::get_gst_log_ref(), __VA_ARGS__)
#define KAVO_LOG_ERROR(...) SPDLOG_LOGGER_ERROR(::gstlog::get_gst_log_ref(), __VA_ARGS__)
#define KAVO_LOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(::gstlog::get_gst_log_ref(), __VA_ARGS__)
