// SPDX-License-Identifier: LGPL-2.1-or-later
// Small helpers shared by the element tests: log matching, bus messages,
// sim configurations, a hang guard and the fixture base.
#pragma once

#include "device_test.h"
#include "frame_header.h"
#include "gst_nv_v4l2_allocator.h"
#include "gst_owners.h"
#include "log_capture.h"
#include "nvmm_backend.h"
#include "sim_fixture.h"
#include "watchdog.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavo_test
{

// Whether `text` was logged at `level`, word for word.
inline bool logged(const log_capture& log, GstDebugLevel level, const std::string& text)
{
    const auto entries = log.entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const log_line& l) { return l.level == level && l.text == text; });
}

struct error_message {
    GQuark domain = 0;
    int code = 0;
    std::string message;
    std::string debug;
    std::string details_serial; // the "serial" field of the details, if any
};

// Pops every error message waiting on the bus.
inline std::vector<error_message> pop_errors(GstBus* bus)
{
    std::vector<error_message> out;
    while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        error_message e;
        e.domain = err->domain;
        e.code = err->code;
        e.message = err->message ? err->message : "";
        e.debug = debug ? debug : "";
        const GstStructure* details = nullptr;
        gst_message_parse_error_details(msg, &details);
        if (details && gst_structure_has_field(details, "serial")) {
            e.details_serial = gst_structure_get_string(details, "serial");
        }
        g_error_free(err);
        g_free(debug);
        gst_message_unref(msg);
        out.push_back(e);
    }
    return out;
}

inline bool has_error(const std::vector<error_message>& errors, const std::string& message)
{
    return std::any_of(errors.begin(), errors.end(),
                       [&](const error_message& e) { return e.message == message; });
}

// Waits for end of stream or an error; a hang shows as a null result.
inline GstMessage* wait_eos_or_error(GstElement* pipeline, GstClockTime timeout = 20 * GST_SECOND)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    return msg;
}

// Sets `element` to NULL under the watchdog.
inline GstStateChangeReturn stop_within_watchdog(GstElement* element, const char* what)
{
    GstStateChangeReturn ret = GST_STATE_CHANGE_FAILURE;
    within_watchdog(what, [&] { ret = gst_element_set_state(element, GST_STATE_NULL); });
    return ret;
}

inline GstElement* parse(const std::string& description)
{
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    return pipeline;
}

inline GstElement* by_name(GstElement* bin, const char* name)
{
    return gst_bin_get_by_name(GST_BIN(bin), name);
}

// The caps the source pad of `src` can produce; the caller unrefs them.
inline GstCaps* query_caps(GstElement* src)
{
    GstPad* pad = gst_element_get_static_pad(src, "src");
    GstCaps* caps = gst_pad_query_caps(pad, nullptr);
    gst_object_unref(pad);
    return caps;
}

// The header of a system-memory buffer; all ones when unreadable.
inline frame_header system_header(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return {};
    }
    const frame_header h = map.size >= 16 ? read_frame_header(map.data) : frame_header{};
    gst_buffer_unmap(buffer, &map);
    return h;
}

// The header of an NVMM buffer, through its memory's DMA-buffer descriptor.
inline frame_header nvmm_header(GstBuffer* buffer)
{
    const int fd = nvmm_descriptor(gst_buffer_peek_memory(buffer, 0));
    if (fd < 0) {
        return {};
    }
    void* p = mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return {};
    }
    const frame_header h = read_frame_header(static_cast<const uint8_t*>(p));
    munmap(p, 16);
    return h;
}

// What a test wants to know about one delivered buffer.
struct frame_record {
    uint64_t sequence = 0;
    gsize size = 0;
    bool readonly = false;
    bool has_meta = false;
    guint meta_width = 0;
    guint meta_height = 0;
    guint meta_planes = 0;
    gint meta_stride = 0;
};

// Reads the frame header of a system-memory buffer.
inline uint64_t system_sequence(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return UINT64_MAX;
    }
    const uint64_t seq = map.size >= 8 ? u64_at(map.data) : UINT64_MAX;
    gst_buffer_unmap(buffer, &map);
    return seq;
}

// Records every buffer a fakesink (signal-handoffs=true) receives; keeps
// references to the first `keep` of them. appsink is not used because it
// holds on to the last pulled sample until it is disposed.
class frame_collector
{
public:
    explicit frame_collector(GstElement* fakesink, size_t keep = 0,
                             std::function<uint64_t(GstBuffer*)> read_sequence = system_sequence)
        : sink_(GST_ELEMENT(gst_object_ref(fakesink))), keep_(keep),
          read_sequence_(std::move(read_sequence))
    {
        g_object_set(sink_, "signal-handoffs", TRUE, "enable-last-sample", FALSE, "sync", FALSE,
                     nullptr);
        handler_ = g_signal_connect(sink_, "handoff", G_CALLBACK(&frame_collector::handoff), this);
    }
    ~frame_collector()
    {
        g_signal_handler_disconnect(sink_, handler_);
        gst_object_unref(sink_);
        release_kept();
    }
    frame_collector(const frame_collector&) = delete;
    frame_collector& operator=(const frame_collector&) = delete;

    bool wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lck(mutex_);
        return cond_.wait_for(lck, limit, [&] { return frames_.size() >= n; });
    }
    std::vector<frame_record> frames() const
    {
        std::scoped_lock lck(mutex_);
        return frames_;
    }
    // Takes over the kept references.
    std::vector<GstBuffer*> take_kept()
    {
        std::scoped_lock lck(mutex_);
        return std::exchange(kept_, {});
    }
    void release_kept()
    {
        for (GstBuffer* b : take_kept()) {
            gst_buffer_unref(b);
        }
    }

private:
    static void handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
    {
        auto* self = static_cast<frame_collector*>(data);
        frame_record r;
        r.sequence = self->read_sequence_(buffer);
        r.size = gst_buffer_get_size(buffer);
        GstMemory* mem = gst_buffer_peek_memory(buffer, 0);
        r.readonly = mem && GST_MEMORY_IS_READONLY(mem);
        if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
            r.has_meta = true;
            r.meta_width = meta->width;
            r.meta_height = meta->height;
            r.meta_planes = meta->n_planes;
            r.meta_stride = meta->stride[0];
        }
        std::scoped_lock lck(self->mutex_);
        self->frames_.push_back(r);
        if (self->kept_.size() < self->keep_) {
            self->kept_.push_back(gst_buffer_ref(buffer));
        }
        self->cond_.notify_all();
    }

    GstElement* sink_;
    gulong handler_ = 0;
    size_t keep_;
    std::function<uint64_t(GstBuffer*)> read_sequence_;
    mutable std::mutex mutex_; // guards frames_ and kept_: handoffs come on the streaming thread
    std::condition_variable cond_;
    std::vector<frame_record> frames_;
    std::vector<GstBuffer*> kept_;
};

// Keeps every message of the given types posted on a pipeline's bus, as it
// is posted: waiting for the end of the stream drops the others.
class message_collector
{
public:
    message_collector(GstElement* pipeline, GstMessageType types)
        : bus_(gst_element_get_bus(pipeline)), types_(types)
    {
        gst_bus_set_sync_handler(bus_, &message_collector::on_message, this, nullptr);
    }
    ~message_collector()
    {
        gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
        gst_object_unref(bus_);
    }
    message_collector(const message_collector&) = delete;
    message_collector& operator=(const message_collector&) = delete;

    std::vector<message_ptr> take()
    {
        std::scoped_lock lck(mutex_);
        return std::exchange(messages_, {});
    }

private:
    static GstBusSyncReply on_message(GstBus*, GstMessage* msg, gpointer data)
    {
        auto* self = static_cast<message_collector*>(data);
        if (GST_MESSAGE_TYPE(msg) & self->types_) {
            std::scoped_lock lck(self->mutex_);
            self->messages_.emplace_back(gst_message_ref(msg));
        }
        return GST_BUS_PASS;
    }

    GstBus* bus_;
    const GstMessageType types_;
    std::mutex mutex_;
    std::vector<message_ptr> messages_;
};

// The text of a warning message.
inline std::string warning_text(GstMessage* msg)
{
    GError* err = nullptr;
    gst_message_parse_warning(msg, &err, nullptr);
    std::string text = err && err->message ? err->message : "";
    g_clear_error(&err);
    return text;
}

// The debug text of a warning message.
inline std::string warning_debug(GstMessage* msg)
{
    gchar* debug = nullptr;
    gst_message_parse_warning(msg, nullptr, &debug);
    std::string text = debug ? debug : "";
    g_free(debug);
    return text;
}

// How messages name the camera of camera_with()'s default entry.
constexpr const char* default_camera_name = "camera 10710286 (/dev/video0)";

using element_test = device_test;

// One memory path a test runs on: its name in the test's name, and the caps
// that select it.
struct path_case {
    const char* name;
    const char* caps;
};

inline void PrintTo(const path_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr const char* grey_system = "video/x-raw,format=GRAY8,width=1920,height=1080";
constexpr const char* grey_nvmm = "video/x-raw(memory:NVMM),format=GRAY8,width=1920,height=1080";
constexpr path_case system_path{"System", grey_system};
constexpr path_case nvmm_path{"Nvmm", grey_nvmm};

// An error with its debug text, or the message's type, for failure output.
inline std::string describe(GstMessage* msg)
{
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) {
        return GST_MESSAGE_TYPE_NAME(msg);
    }
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    std::string text = std::string(err->message) + " (" + (debug ? debug : "") + ")";
    g_error_free(err);
    g_free(debug);
    return text;
}

// Plays `pipeline` until it ends; an error instead of the end of stream
// fails with its text. Call under ASSERT_NO_FATAL_FAILURE.
inline void play_to_eos(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = wait_eos_or_error(pipeline);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS) << describe(msg);
    gst_message_unref(msg);
}

} // namespace kavo_test
