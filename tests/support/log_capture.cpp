// SPDX-License-Identifier: LGPL-2.1-or-later
#include "log_capture.h"

#include "helper/gstlog.h"

#include <algorithm>
#include <utility>

namespace kavo_test
{

// The one log function of all captures, installed once and never removed:
// GStreamer calls log functions without a lock, so a removed one may still be
// running on another thread. A capture is reached only through `live`, which
// its destructor leaves under `mutex`, so no message arrives after it is gone.
struct log_dispatch {
    // Serialises changes of the live set with the thresholds they imply; taken
    // before `mutex`, never while GStreamer calls into us.
    std::mutex threshold_mutex;
    // Guards writes of `live` and, in on_log, its reads; `live` changes only
    // under both locks, so holding either is enough to read it.
    std::mutex mutex;
    std::vector<log_capture*> live;

    static log_dispatch& get()
    {
        // Never destroyed: a thread may log while the process exits.
        static log_dispatch* const dispatch = [] {
            auto* created = new log_dispatch;
            gst_debug_add_log_function(&log_dispatch::on_log, created, nullptr);
            return created;
        }();
        return *dispatch;
    }

    static bool wants(const log_capture& capture, const char* category)
    {
        return std::find(capture.categories_.begin(), capture.categories_.end(), category) !=
               capture.categories_.end();
    }

    static void on_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                       const gchar* function, gint line, GObject* object, GstDebugMessage* message,
                       gpointer data)
    {
        auto* self = static_cast<log_dispatch*>(data);
        const char* name = gst_debug_category_get_name(category);
        std::lock_guard<std::mutex> lock(self->mutex);
        for (log_capture* capture : self->live) {
            if (!wants(*capture, name))
                continue;
            const gchar* text = gst_debug_message_get(message);
            log_line entry{name,
                           level,
                           file ? file : "",
                           function ? function : "",
                           line,
                           object != nullptr,
                           text ? text : ""};
            {
                std::lock_guard<std::mutex> capture_lock(capture->mutex_);
                capture->entries_.push_back(std::move(entry));
            }
            capture->logged_.notify_all();
        }
    }

    // Each category lets through the most that any live capture of it asked
    // for, or returns to its default once none is left. Needs threshold_mutex.
    void apply_thresholds(const std::vector<std::string>& categories)
    {
        for (const auto& name : categories) {
            bool captured = false;
            GstDebugLevel highest = GST_LEVEL_NONE;
            for (const log_capture* capture : live) {
                if (wants(*capture, name.c_str())) {
                    captured = true;
                    highest = std::max(highest, capture->threshold_);
                }
            }
            gst_debug_unset_threshold_for_name(name.c_str());
            if (captured)
                gst_debug_set_threshold_for_name(name.c_str(), highest);
        }
    }
};

GstDebugCategory* set_up_logging(spdlog::level::level_enum library_level)
{
    static GstDebugCategory* const category = [] {
        gst_init(nullptr, nullptr);
        if (!g_getenv("GST_DEBUG"))
            gst_debug_remove_log_function(gst_debug_log_default);
        // Returns the plugin's category if gst_init loaded the plugin.
        GstDebugCategory* created = _gst_debug_category_new(plugin_category, 0, "kavotegrasrc");
        gstlog::set_up_gst_log(created);
        return created;
    }();
    gstlog::get_gst_log_ref()->set_level(library_level);
    return category;
}

log_capture::log_capture(std::vector<std::string> categories, GstDebugLevel threshold)
    : categories_(std::move(categories)), threshold_(threshold)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    auto& dispatch = log_dispatch::get();
    std::lock_guard<std::mutex> threshold_lock(dispatch.threshold_mutex);
    {
        std::lock_guard<std::mutex> lock(dispatch.mutex);
        dispatch.live.push_back(this);
    }
    dispatch.apply_thresholds(categories_);
}

log_capture::~log_capture()
{
    auto& dispatch = log_dispatch::get();
    std::lock_guard<std::mutex> threshold_lock(dispatch.threshold_mutex);
    {
        std::lock_guard<std::mutex> lock(dispatch.mutex);
        dispatch.live.erase(std::remove(dispatch.live.begin(), dispatch.live.end(), this),
                            dispatch.live.end());
    }
    dispatch.apply_thresholds(categories_);
}

std::vector<log_line> log_capture::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<log_line> log_capture::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(entries_, {});
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::size_t log_capture::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<std::string> log_capture::lines() const
{
    std::vector<std::string> out;
    for (auto& entry : entries())
        out.push_back(std::move(entry.text));
    return out;
}

std::vector<std::string> log_capture::lines(GstDebugLevel level) const
{
    std::vector<std::string> out;
    for (auto& entry : entries())
        if (entry.level == level)
            out.push_back(std::move(entry.text));
    return out;
}

std::vector<std::string> log_capture::containing(const std::string& needle) const
{
    std::vector<std::string> out;
    for (auto& entry : entries())
        if (entry.text.find(needle) != std::string::npos)
            out.push_back(std::move(entry.text));
    return out;
}

bool log_capture::contains(const std::string& needle) const
{
    return !containing(needle).empty();
}

bool log_capture::wait_for(const std::string& needle, std::chrono::seconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return logged_.wait_for(lock, limit, [&] {
        return std::any_of(entries_.begin(), entries_.end(), [&](const log_line& entry) {
            return entry.text.find(needle) != std::string::npos;
        });
    });
}

} // namespace kavo_test
