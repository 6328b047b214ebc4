// SPDX-License-Identifier: LGPL-2.1-or-later
// The source element kavotegrasrc: a thin GObject shell around device_state.

#include "gst_src_impl.h"

#include "cam_error.h"
#include "camera_controls.h"
#include "capture_clock.h"
#include "device_state.h"
#include "frame_accounting.h"
#include "frame_slot.h"
#include "gst_caps_generate.h"
#include "helper/gst_caps_helper.h"
#include "mmap_frame_pool.h"
#include "nv_v4l2_camera_buffer_pool.h"
#include "nvmm_library.h"

#include <gst/base/gstpushsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

#define GST_KAVOTEGRASRC(obj)                                                                      \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_KAVOTEGRASRC, GstKavoTegraSrc))

// Threads and locks. The application's thread changes state under
// GStreamer's state lock; the base source's streaming thread runs create,
// negotiation and caps setting under its stream lock; frames are released on
// whichever thread drops them last; KavoProp calls come from any thread.
//
// Lock order: state lock, then stream lock, then `mutex`, then the camera's
// and the pool's own locks. The object lock is innermost: nothing else is
// taken while it is held.
//
// While `mutex` is held, nothing posts to the bus, queries a peer, emits a
// signal or otherwise calls into the application: a bus sync handler may
// call straight back into the element and would wait for `mutex` forever.
// Work under the lock returns what went wrong; the caller posts after it.
//
// The streaming thread never takes the state lock and never sends events to
// the element itself: a state change holds that lock while it waits for the
// streaming thread to stop.
struct GstKavoTegraSrc {
    GstPushSrc parent;

    tegra_mipi_cam::device_state device;
    // Guarded by `mutex`.
    std::string device_serial;
    // Guards opening and closing `device`, `device_caps` and `device_serial`.
    // Never held while waiting for a frame; not recursive.
    std::mutex mutex;
    gint fps_numerator;
    gint fps_denominator;
    // One frame at that rate, the duration of every buffer.
    GstClockTime frame_duration;
    gint num_buffers;
    // Buffers delivered in this run (since the last start). 64 bits: a
    // camera at 1000 fps needs half a million years to wrap it.
    guint64 buffers_delivered;
    GstCaps* device_caps;
    // Format of the negotiated raw caps for the frames' video meta; unknown
    // for Bayer and other formats GstVideo has no name for.
    GstVideoFormat video_format;
    // Written only on the streaming thread (set_caps) and in stop, after the
    // streaming thread has ended; unlock reads it from another thread under
    // the object lock, which the writers therefore take too. Frames of
    // both memory kinds come from it.
    GstBufferPool* pool;
    // Streaming thread only: `pool` is a system-memory frame pool.
    bool mmap_pool;
    // The "controls" property, and the warnings it met while in NULL.
    tegra_mipi_cam::camera_controls controls;
    // Set under `mutex` by each open; the controls are applied once the
    // lock is released, since a refusal posts a warning.
    bool controls_pending;
    // Streaming thread only: frames delivered, lost and damaged in this run.
    tegra_mipi_cam::frame_accounting accounting;
    // Cross threads; the state change writes, the streaming thread reads.
    // Whether frames get their capture time as PTS (do-timestamp).
    std::atomic<bool> stamp_capture_time;
    // CLOCK_MONOTONIC when the element last went to PLAYING: frames captured
    // before it are stale.
    std::atomic<guint64> playing_since;
    // The next frame starts anew: a resume or a new stream.
    std::atomic<bool> discont_pending;
    // Streaming thread only: puts capture times on the running time.
    tegra_mipi_cam::capture_clock capture_clock;
};

struct GstKavoTegraSrcClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE_WITH_CODE(GstKavoTegraSrc, gst_kavotegrasrc, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(KAVO_TYPE_PROP, tegra_mipi_cam::gst_kavo_prop_init))

namespace
{

enum {
    PROP_0,
    PROP_SERIAL,
    PROP_DO_TIMESTAMP,
    PROP_NUM_BUFFERS,
    PROP_CONTROLS,
};

GstStaticPadTemplate pi_mipi_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

using element_lock = std::scoped_lock<std::mutex>;

void impl_gst_close_camera(element_lock&, GstKavoTegraSrc* self)
{
    if (self->device.is_open()) {
        GST_DEBUG_OBJECT(self, "Closing device = '%s'", self->device.device_info().model.c_str());
    }
    self->device.close();
    if (self->device_caps) {
        gst_caps_unref(self->device_caps);
        self->device_caps = nullptr;
    }
}

std::error_code impl_gst_open_camera(element_lock& lck, GstKavoTegraSrc* self, std::string serial)
{
    GST_INFO_OBJECT(self, "Opening device for serial='%s'.", serial.c_str());
    if (self->device.is_open()) {
        impl_gst_close_camera(lck, self);
    }

    std::error_code ec;
    try {
        ec = self->device.open(serial);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        GST_ERROR_OBJECT(self, "Unable to open camera device. Underlying error value: %s",
                         ec.message().c_str());
        // A half-done open must not look open to the next attempt.
        impl_gst_close_camera(lck, self);
        return ec;
    }

    // A camera without usable formats is closed again, so that the next
    // attempt starts from scratch instead of finding it open without caps.
    GstCaps* caps = gst_helper::caps_of_open_camera(self->device);
    if (caps == nullptr || gst_caps_is_empty(caps)) {
        GST_ERROR_OBJECT(self, "Device did not provide ANY valid caps. Refusing playback.");
        // The modes were read for the caps just now; this asks the driver nothing.
        const auto stream_types = self->device.get_available_stream_types();
        if (!stream_types.empty()) {
            std::string formats;
            for (const auto& d : stream_types) {
                const std::string name = img::fcc_to_string(d.fourcc);
                if (("," + formats + ",").find("," + name + ",") == std::string::npos) {
                    formats += (formats.empty() ? "" : ",") + name;
                }
            }
            self->device.explain_open_failure("no caps for its formats " + formats);
        }
        if (caps) {
            gst_caps_unref(caps);
        }
        impl_gst_close_camera(lck, self);
        return tegra_mipi_cam::make_error_code(tegra_mipi_cam::status::streaming_caps_fetch_failed);
    }

    g_autofree gchar* caps_str = gst_caps_to_string(caps);
    GST_DEBUG_OBJECT(self, "Device provides the following caps: %s", caps_str);
    self->device_caps = caps;
    self->controls_pending = true;
    return {};
}

// Why an open failed, to be posted once `mutex` is released.
struct open_failure {
    std::error_code ec;
    std::string detail;
};

std::optional<open_failure> impl_gst_ensure_open_camera(element_lock& lck, GstKavoTegraSrc* self)
{
    if (self->device.is_open()) {
        return std::nullopt;
    }
    const std::error_code ec = impl_gst_open_camera(lck, self, self->device_serial);
    if (ec) {
        return open_failure{ec, self->device.open_failure_detail()};
    }
    return std::nullopt;
}

// Never called with `mutex` held: a bus sync handler may call straight back
// into the element.
void post_open_failure(GstKavoTegraSrc* self, const open_failure& failure)
{
    std::string debug = "Underlying error value: " + failure.ec.message();
    if (!failure.detail.empty()) {
        debug += " (" + failure.detail + ")";
    }
    // Camera nodes belong to the 'video' group on Jetson boards.
    if (failure.ec == std::errc::permission_denied ||
        failure.ec == std::errc::operation_not_permitted) {
        debug += "; add the user to the 'video' group";
    }
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Failed to open camera."), ("%s", debug.c_str()));
}

// A caps query or a property call that finds no camera answers its caller
// with nothing; only a state change that needs the camera posts an error, so
// an application that stops at the first error is not torn down by a poll.
void log_open_failure(GstKavoTegraSrc* self, const open_failure& failure, const char* what)
{
    GST_WARNING_OBJECT(self, "%s: no camera: Underlying error value: %s%s%s%s", what,
                       failure.ec.message().c_str(), failure.detail.empty() ? "" : " (",
                       failure.detail.c_str(), failure.detail.empty() ? "" : ")");
}

// Applies the controls once after each open of the camera.
void apply_controls_after_open(GstKavoTegraSrc* self)
{
    std::shared_ptr<prop_system::property_interface> props;
    std::string open_warning;
    {
        element_lock lck(self->mutex);
        if (!self->controls_pending || !self->device.is_open()) {
            return;
        }
        self->controls_pending = false;
        self->controls.drop_deferred();
        props = self->device.prop_interface();
        open_warning = self->device.take_open_warning();
    }
    if (!open_warning.empty()) {
        self->controls.post_or_defer(std::move(open_warning));
    }
    if (props) {
        self->controls.apply(*props);
    }
}

// Opens the camera if need be, posting the failure after the lock is gone.
bool ensure_open_and_report(GstKavoTegraSrc* self)
{
    std::optional<open_failure> failure;
    {
        element_lock lck(self->mutex);
        failure = impl_gst_ensure_open_camera(lck, self);
    }
    if (failure) {
        post_open_failure(self, *failure);
        return false;
    }
    apply_controls_after_open(self);
    return true;
}

void notify_gstreamer_of_device_lost(GstKavoTegraSrc* self, const std::string& serial)
{
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Device lost (%s)", serial.c_str()),
                      ("The camera's video node went away while streaming. Check the camera's "
                       "cable and connector, and that its driver is still loaded (dmesg); "
                       "'kavo-ctl list' shows the cameras connected now."));
    GST_ELEMENT_ERROR_WITH_DETAILS(self, RESOURCE, NOT_FOUND, ("Device lost"), (nullptr),
                                   ("serial", G_TYPE_STRING, serial.c_str(), nullptr));
    // No end-of-stream event sent to ourselves: this runs on the streaming
    // thread, and gst_element_send_event would take the state lock that an
    // application changing state holds while it waits for this very thread.
    // The flow error that follows makes the base source send it downstream.
}

// "camera 10710286 (/dev/video0)": with two cameras, which one a message is
// about. The description changes only at an open, never while streaming.
std::string camera_name(GstKavoTegraSrc* self)
{
    const auto& info = self->device.device_info();
    return "camera " + info.serial + " (" + info.identifier + ")";
}

// A wait went a whole timeout without a frame. With trigger mode on that is
// what the user asked for and shows only in the debug log; otherwise the
// first timeout of a stall posts one warning (the error log lines go on
// every timeout). Streaming thread; no lock held.
void report_stall(GstKavoTegraSrc* self, tegra_mipi_cam::stall_kind kind, unsigned in_a_row)
{
    const auto seconds =
        static_cast<unsigned long long>(self->device.capture_timeout().count() * in_a_row / 1000);
    switch (kind) {
    case tegra_mipi_cam::stall_kind::waiting_for_trigger:
        GST_DEBUG_OBJECT(self, "no frame for %llu s: trigger mode is on, waiting for a trigger",
                         seconds);
        return;
    case tegra_mipi_cam::stall_kind::no_frame:
        // The wait itself logs an error line at each timeout.
        if (in_a_row == 1) {
            GST_ELEMENT_WARNING(self, RESOURCE, READ, ("no frame from the camera for 5 s"),
                                ("%s: trigger mode is off, yet the camera sent nothing; capture "
                                 "waits on.",
                                 camera_name(self).c_str()));
        }
        return;
    case tegra_mipi_cam::stall_kind::buffers_held:
        GST_DEBUG_OBJECT(self, "every frame buffer held downstream for %llu s", seconds);
        if (in_a_row == 1) {
            GST_ELEMENT_WARNING(self, RESOURCE, READ,
                                ("every frame buffer has been held downstream for 5 s"),
                                ("%s: capture waits until downstream releases a buffer.",
                                 camera_name(self).c_str()));
        }
        return;
    }
}

// Replaces the frame pool; the object lock makes the swap visible to unlock.
void replace_pool(GstKavoTegraSrc* self, GstBufferPool* pool)
{
    GST_OBJECT_LOCK(self);
    GstBufferPool* old = self->pool;
    self->pool = pool;
    GST_OBJECT_UNLOCK(self);
    if (old) {
        gst_buffer_pool_set_active(old, FALSE);
        gst_object_unref(old);
    }
}

// Reports a wait that ended without a frame and without flushing. A vanished
// camera tells its own story first, since applications stop at the first error.
GstFlowReturn report_capture_failure(GstKavoTegraSrc* self, std::error_code cause)
{
    if (cause == std::errc::no_such_device && self->device.device_lost_callback) {
        self->device.device_lost_callback(self->device.device_info().serial);
        return GST_FLOW_ERROR;
    }
    const std::string text = cause ? cause.message() : std::string("the camera delivered no frame");
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Failed to capture frame."), ("%s", text.c_str()));
    return GST_FLOW_ERROR;
}

// Caps setting fails quietly as "not negotiated" to GStreamer; the
// application learns from this error which step failed and why.
void report_setup_failure(GstKavoTegraSrc* self, const char* step, std::error_code cause)
{
    if (cause == std::errc::no_such_device && self->device.device_lost_callback) {
        self->device.device_lost_callback(self->device.device_info().serial);
        return;
    }
    const std::string text = cause.message();
    if (cause == std::errc::device_or_resource_busy) {
        // Who holds the camera, as far as this process knows.
        std::string holders = self->device.holders_in_process();
        if (holders.empty()) {
            holders = "the camera's buffers belong to another program: it streams from the "
                      "camera, or still holds frames of its stream";
        }
        GST_ELEMENT_ERROR(
            self, RESOURCE, WRITE, ("Failed to open camera."),
            ("Underlying error value: %s (%s: %s)", text.c_str(), step, holders.c_str()));
        return;
    }
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Failed to set up the camera stream."),
                      ("%s: %s failed: %s", camera_name(self).c_str(), step, text.c_str()));
}

void gst_virtual_func_set_property(GObject* object, guint property_id, const GValue* value,
                                   GParamSpec* pspec)
{
    auto* self = GST_KAVOTEGRASRC(object);
    switch (property_id) {
    case PROP_SERIAL: {
        GST_OBJECT_LOCK(self);
        const bool in_null =
            GST_STATE(self) == GST_STATE_NULL && GST_STATE_PENDING(self) == GST_STATE_VOID_PENDING;
        GST_OBJECT_UNLOCK(self);
        if (!in_null) {
            GST_WARNING("Unable to change serial, because state != GST_STATE_NULL");
            break;
        }
        const gchar* serial = g_value_get_string(value);
        element_lock lck(self->mutex);
        const std::string wanted = serial ? serial : "";
        if (wanted != self->device_serial && self->device.is_open()) {
            // Opened early by a caps query, or kept for frames still held:
            // the next open must be the camera asked for now.
            GST_DEBUG_OBJECT(self, "Serial changes; closing the camera opened for '%s'",
                             self->device_serial.c_str());
            impl_gst_close_camera(lck, self);
        }
        self->device_serial = wanted;
        GST_DEBUG_OBJECT(self, "Setting serial to = '%s'", self->device_serial.c_str());
        break;
    }
    case PROP_DO_TIMESTAMP:
        // Frames the camera gave a capture time get it; the base source
        // stamps the others with their arrival.
        self->stamp_capture_time.store(g_value_get_boolean(value));
        gst_base_src_set_do_timestamp(GST_BASE_SRC(self), g_value_get_boolean(value));
        break;
    case PROP_NUM_BUFFERS:
        self->num_buffers = g_value_get_int(value);
        break;
    case PROP_CONTROLS: {
        self->controls.set(gst_value_get_structure(value));
        // An open camera takes them at once; a closed one at its next open.
        std::shared_ptr<prop_system::property_interface> props;
        {
            element_lock lck(self->mutex);
            if (self->device.is_open()) {
                props = self->device.prop_interface();
            }
        }
        if (props) {
            self->controls.apply(*props);
        }
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
        break;
    }
}

void gst_virtual_func_get_property(GObject* object, guint property_id, GValue* value,
                                   GParamSpec* pspec)
{
    auto* self = GST_KAVOTEGRASRC(object);
    switch (property_id) {
    case PROP_SERIAL: {
        element_lock lck(self->mutex);
        g_value_set_string(value, !self->device_serial.empty()
                                      ? self->device_serial.c_str()
                                      : self->device.device_info().serial.c_str());
        break;
    }
    case PROP_DO_TIMESTAMP:
        g_value_set_boolean(value, gst_base_src_get_do_timestamp(GST_BASE_SRC(self)));
        break;
    case PROP_NUM_BUFFERS:
        g_value_set_int(value, self->num_buffers);
        break;
    case PROP_CONTROLS:
        self->controls.get(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
        break;
    }
}

void gst_virtual_func_finalize(GObject* object)
{
    auto* self = GST_KAVOTEGRASRC(object);
    {
        element_lock lck(self->mutex);
        impl_gst_close_camera(lck, self);
    }
    replace_pool(self, nullptr);
    self->capture_clock.~capture_clock();
    self->discont_pending.~atomic();
    self->playing_since.~atomic();
    self->stamp_capture_time.~atomic();
    self->accounting.~frame_accounting();
    self->controls.~camera_controls();
    self->device_serial.~basic_string();
    self->mutex.~mutex();
    self->device.~device_state();

    G_OBJECT_CLASS(gst_kavotegrasrc_parent_class)->finalize(object);
}

GstStateChangeReturn gst_virtual_func_change_state(GstElement* element, GstStateChange transition)
{
    auto* self = GST_KAVOTEGRASRC(element);

    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
        GST_TRACE_OBJECT(self, "NULL -> READY");
        std::optional<open_failure> failure;
        {
            element_lock lck(self->mutex);
            GST_DEBUG_OBJECT(self, "State change: NULL -> READY");
            failure = impl_gst_ensure_open_camera(lck, self);
        }
        if (failure) {
            post_open_failure(self, *failure);
            return GST_STATE_CHANGE_FAILURE;
        }
        apply_controls_after_open(self);
        self->controls.post_deferred();
        break;
    }
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        GST_TRACE_OBJECT(self, "READY -> PAUSED");
        // Frames of the last stream still held downstream (appsink keeps
        // one) keep their memory; only a driver that keeps its buffers all
        // the same stops the restart, and then the application is told why.
        if (!self->device.reclaim_buffers()) {
            GST_ERROR_OBJECT(self, "Device has outstanding GstBuffer objects, unable to change "
                                   "from READY to PAUSED");
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                              ("Frames of the last stream are still held downstream."),
                              ("The driver keeps the buffers of the last stream: %s",
                               self->device.reclaim_failure().c_str()));
            return GST_STATE_CHANGE_FAILURE;
        }
        break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
        GST_TRACE_OBJECT(self, "PAUSED -> PLAYING");
        // Frames that waited in the driver's queue through the pause are
        // not news; what comes after them does not follow the last frame.
        self->playing_since.store(tegra_mipi_cam::monotonic_now());
        self->discont_pending.store(true);
        break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
        GST_TRACE_OBJECT(self, "PLAYING -> PAUSED");
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        GST_TRACE_OBJECT(self, "PAUSED -> READY");
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        GST_TRACE_OBJECT(self, "READY -> NULL");
        break;
    default:
        break;
    }

    // Keep the application's own locked state once the chain-up is done.
    const gboolean was_locked = gst_element_is_locked_state(element);
    gst_element_set_locked_state(element, TRUE);
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_kavotegrasrc_parent_class)->change_state(element, transition);
    gst_element_set_locked_state(element, was_locked);
    if (ret == GST_STATE_CHANGE_FAILURE) {
        return ret;
    }

    switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY: {
        element_lock lck(self->mutex);
        self->device.close_stream();
        break;
    }
    case GST_STATE_CHANGE_READY_TO_NULL: {
        element_lock lck(self->mutex);
        // A stream set up while in READY (caps set by hand) may still run.
        self->device.close_stream();
        // Frames still held downstream keep their memory after the close
        // and are unmapped when they come back; refusing NULL would strand
        // pipelines whose sink keeps its last sample (appsink does).
        self->device.reclaim_buffers();
        impl_gst_close_camera(lck, self);
        break;
    }
    default:
        break;
    }
    return ret;
}

// Which buffer library NVMM caps come from, or why there are none: said
// once per process, since the library is the process's.
void log_nvmm_library_once(GstKavoTegraSrc* self)
{
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    const auto& lib = nvmm::buffer_library();
    if (lib.available()) {
        GST_INFO_OBJECT(self, "NVMM buffers from %s (%s)", lib.file().c_str(),
                        nvmm::backend_name(lib.kind()));
    } else {
        GST_WARNING_OBJECT(self,
                           "No NVMM caps, system memory only: no NVMM buffer library could be "
                           "used: %s",
                           lib.failure().c_str());
    }
}

GstCaps* gst_virtual_func_get_caps(GstBaseSrc* src, GstCaps* /*filter*/)
{
    auto* self = GST_KAVOTEGRASRC(src);
    log_nvmm_library_once(self);
    std::optional<open_failure> failure;
    GstCaps* caps = nullptr;
    {
        element_lock lck(self->mutex);
        failure = impl_gst_ensure_open_camera(lck, self);
        if (!failure && self->device_caps) {
            caps = gst_caps_copy(self->device_caps);
        }
    }
    if (failure) {
        log_open_failure(self, *failure, "caps query");
    } else {
        apply_controls_after_open(self);
    }
    if (caps == nullptr) {
        GST_ERROR_OBJECT(self, "Failed to open device");
    }
    return caps;
}

void fixate_largest(GstStructure* s)
{
    if (gst_structure_has_field(s, "width")) {
        gst_structure_fixate_field_nearest_int(s, "width", G_MAXINT);
    }
    if (gst_structure_has_field(s, "height")) {
        gst_structure_fixate_field_nearest_int(s, "height", G_MAXINT);
    }
    if (gst_structure_has_field(s, "framerate")) {
        gst_structure_fixate_field_nearest_fraction(s, "framerate", G_MAXINT, 1);
    }
}

GstCaps* gst_virtual_func_fixate(GstBaseSrc* src, GstCaps* caps)
{
    auto* self = GST_KAVOTEGRASRC(src);
    {
        g_autofree gchar* str = gst_caps_to_string(caps);
        GST_DEBUG_OBJECT(self, "caps prefixate: %s", str);
    }
    caps = gst_caps_make_writable(caps);
    if (gst_caps_get_size(caps) > 0) {
        fixate_largest(gst_caps_get_structure(caps, 0));
    }
    caps = GST_BASE_SRC_CLASS(gst_kavotegrasrc_parent_class)->fixate(src, caps);
    {
        g_autofree gchar* str = gst_caps_to_string(caps);
        GST_DEBUG_OBJECT(self, "Caps fixated: %s", str);
    }
    return caps;
}

// Among several matching structures, the smallest size that still holds the
// size the peer asked for first.
GstCaps* pick_from_intersection(GstCaps* intersection, GstCaps* peer)
{
    if (gst_caps_get_size(intersection) == 1) {
        GstCaps* candidate = gst_caps_ref(intersection);
        candidate = gst_caps_make_writable(candidate);
        fixate_largest(gst_caps_get_structure(candidate, 0));
        return candidate;
    }

    const GstStructure* wanted = gst_caps_get_structure(peer, 0);
    gint peer_width = 0;
    gint peer_height = 0;
    if (!gst_structure_get_int(wanted, "width", &peer_width) ||
        !gst_structure_get_int(wanted, "height", &peer_height)) {
        return gst_caps_copy_nth(intersection, 0);
    }

    gint best_width = G_MAXINT;
    gint best_height = G_MAXINT;
    gint best = -1;
    for (gint i = static_cast<gint>(gst_caps_get_size(intersection)) - 1; i >= 0; --i) {
        const GstStructure* s = gst_caps_get_structure(intersection, i);
        gint w = 0;
        gint h = 0;
        if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h)) {
            continue;
        }
        if (peer_width <= w && w <= best_width && peer_height <= h && h <= best_height) {
            best = i;
            best_width = w;
            best_height = h;
        }
    }
    return gst_caps_copy_nth(intersection, best >= 0 ? static_cast<guint>(best) : 0);
}

gboolean gst_virtual_func_negotiate(GstBaseSrc* src)
{
    auto* self = GST_KAVOTEGRASRC(src);
    GstPad* pad = GST_BASE_SRC_PAD(src);

    g_autoptr(GstCaps) own = gst_pad_query_caps(pad, nullptr);
    if (own == nullptr || gst_caps_is_empty(own) || gst_caps_is_any(own)) {
        GST_DEBUG_OBJECT(self, "no negotiation needed");
        return TRUE;
    }

    g_autoptr(GstCaps) peer = gst_pad_peer_query_caps(pad, own);
    {
        g_autofree gchar* str = peer ? gst_caps_to_string(peer) : nullptr;
        GST_DEBUG_OBJECT(self, "caps of peer: %s", str);
    }

    GstCaps* candidate = nullptr;
    if (peer == nullptr || gst_caps_is_empty(peer) || gst_caps_is_any(peer)) {
        GST_DEBUG_OBJECT(self, "Peer caps null or any use our own.");
        candidate = gst_caps_ref(own);
    } else {
        GstCaps* intersection = nullptr;
        for (guint i = 0; i < gst_caps_get_size(peer); ++i) {
            if (gst_caps_features_is_any(gst_caps_get_features(peer, i))) {
                continue;
            }
            g_autoptr(GstCaps) one = gst_caps_copy_nth(peer, i);
            intersection = gst_caps_intersect_full(own, one, GST_CAPS_INTERSECT_FIRST);
            if (!gst_caps_is_empty(intersection)) {
                break;
            }
            gst_caps_unref(intersection);
            intersection = nullptr;
        }
        GST_DEBUG_OBJECT(self, "intersect: %" GST_PTR_FORMAT, intersection);
        if (intersection) {
            candidate = pick_from_intersection(intersection, peer);
            gst_caps_unref(intersection);
        }
    }

    if (candidate == nullptr) {
        return FALSE;
    }
    candidate = gst_caps_truncate(candidate);
    if (gst_caps_is_empty(candidate)) {
        gst_caps_unref(candidate);
        return FALSE;
    }

    candidate = gst_virtual_func_fixate(src, candidate);
    gboolean result = TRUE;
    if (gst_caps_is_any(candidate)) {
        result = TRUE;
    } else if (!gst_caps_is_fixed(candidate)) {
        result = FALSE;
    } else {
        result = gst_base_src_set_caps(src, candidate);
    }
    gst_caps_unref(candidate);
    return result;
}

GstClockTime frames_duration(GstKavoTegraSrc* self, guint64 frames)
{
    if (self->fps_numerator <= 0 || self->fps_denominator <= 0) {
        return GST_CLOCK_TIME_NONE;
    }
    return gst_util_uint64_scale(frames, GST_SECOND * self->fps_denominator, self->fps_numerator);
}

// Asks downstream to let go of the frames it holds before a new stream:
// base sinks keep a copy of their last frame instead, queues push what they
// hold, appsink waits until its application has taken its queue. Then the
// frames on their way back get a frame period to arrive; what is still held
// after that the application keeps, and waiting would not bring it back.
// Streaming thread, during caps setting.
void take_frames_home(GstKavoTegraSrc* self, GstClockTime frame_duration)
{
    if (self->device.frames_out() == 0) {
        return;
    }
    GstQuery* drain = gst_query_new_drain();
    const gboolean drained = gst_pad_peer_query(GST_BASE_SRC_PAD(self), drain);
    gst_query_unref(drain);
    const auto period = std::chrono::nanoseconds(
        GST_CLOCK_TIME_IS_VALID(frame_duration) ? frame_duration : GST_SECOND / 30);
    const auto limit = std::min<std::chrono::milliseconds>(
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(period),
                 std::chrono::milliseconds(20)),
        self->device.capture_timeout());
    const bool home = self->device.wait_for_frames_home(limit);
    GST_DEBUG_OBJECT(self, "downstream %s drained; %s", drained ? "was" : "was not",
                     home ? "every frame is back" : "frames are still held");
}

gboolean gst_virtual_func_set_caps(GstBaseSrc* src, GstCaps* caps)
{
    auto* self = GST_KAVOTEGRASRC(src);
    GST_TRACE_OBJECT(self, "Requested caps = %" GST_PTR_FORMAT, caps);
    self->device.close_stream();

    if (gst_caps_get_size(caps) == 0) {
        GST_ERROR_OBJECT(self, "Invalid format dimensions specified");
        return FALSE;
    }

    helper::buffer_memory memory = helper::buffer_memory::system;
    const GstCapsFeatures* features = gst_caps_get_features(caps, 0);
    if (features && gst_caps_features_get_size(features) > 0) {
        const gchar* feature = gst_caps_features_get_nth(features, 0);
        if (g_strcmp0(feature, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY) == 0) {
            memory = helper::buffer_memory::system;
        } else if (g_strcmp0(feature, "memory:NVMM") == 0) {
            memory = helper::buffer_memory::nvmm;
        } else {
            GST_ERROR_OBJECT(self, "Invalid memory: %s", feature);
            return FALSE;
        }
    }

    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const auto dim = gst_helper::get_gst_struct_image_dim(s);
    if (!dim || dim->width == 0 || dim->height == 0) {
        GST_ERROR_OBJECT(self, "Invalid format dimensions specified");
        return FALSE;
    }
    const img::fourcc fcc = gst_helper::get_gst_struct_fcc(s);
    if (fcc == img::fourcc::FCC_NULL) {
        GST_ERROR_OBJECT(self, "Unknown format specified");
        return FALSE;
    }
    const img::img_type type = img::make_img_type(fcc, *dim);
    // Downstream maps frames through the meta, which must agree with the caps.
    self->video_format = GST_VIDEO_FORMAT_UNKNOWN;
    if (GstVideoInfo info; gst_video_info_from_caps(&info, caps)) {
        self->video_format = GST_VIDEO_INFO_FORMAT(&info);
    }

    double fps = gst_helper::get_gst_struct_framerate(s).value_or(30.0);
    const helper::framerate_data available = self->device.get_available_fps(type, memory);
    if (!available.values.empty()) {
        const double lowest = available.values.front();
        const double highest = available.values.back();
        if (fps < lowest || fps > highest) {
            fps = fps < lowest ? lowest : highest;
            GST_WARNING_OBJECT(self, "Clipped framerate to actual range of [%f;%f], value=%f",
                               lowest, highest, fps);
        }
    }
    const GstClockTime last_frame_duration = self->frame_duration;
    gst_util_double_to_fraction(fps, &self->fps_numerator, &self->fps_denominator);
    self->frame_duration = frames_duration(self, 1);

    // The last stream's frames come home before its buffers are freed.
    replace_pool(self, nullptr);
    take_frames_home(self, last_frame_duration);
    if (!self->device.reclaim_buffers()) {
        GST_ERROR_OBJECT(self, "Device has outstanding GstBuffer objects, unable to set caps");
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Failed to set up the camera stream."),
                          ("The driver keeps the buffers of the last stream: %s",
                           self->device.reclaim_failure().c_str()));
        return FALSE;
    }

    GstBufferPool* pool = nullptr;
    {
        g_autofree gchar* name = gst_object_get_name(GST_OBJECT_CAST(self));
        self->device.set_owner_name(name ? name : "");
    }
    const std::error_code ec = self->device.setup_stream(
        type, memory, fps, kavo_library_nvmm_pool_maker(caps, type, &pool));
    self->mmap_pool = false;
    if (pool) {
        replace_pool(self, pool);
    }
    if (ec) {
        GST_ERROR_OBJECT(self, "Unable to set format for device");
        const std::string step = self->device.setup_failure_step();
        report_setup_failure(self, step.empty() ? "stream setup" : step.c_str(), ec);
        return FALSE;
    }
    if (memory == helper::buffer_memory::system) {
        // While frames are out, the pool holds the element, and with it the camera.
        pool =
            gst_kavo_mmap_frame_pool_new(&self->device, GST_OBJECT_CAST(self), self->video_format);
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, type.buffer_size, 0, 0);
        if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
            gst_object_unref(pool);
            report_setup_failure(self, "making the frame buffers",
                                 std::make_error_code(std::errc::not_enough_memory));
            return FALSE;
        }
        replace_pool(self, pool);
        self->mmap_pool = true;
    }

    g_autofree gchar* caps_str = gst_caps_to_string(caps);
    if (const std::error_code start_ec = self->device.start_stream()) {
        GST_TRACE_OBJECT(self, "Failed to start stream with caps: %s", caps_str);
        report_setup_failure(self, "VIDIOC_STREAMON", start_ec);
        return FALSE;
    }
    GST_TRACE_OBJECT(self, "Succeeded to start stream with caps: %s", caps_str);
    // The driver counts each stream from 0, and downstream learns that
    // what follows does not continue what came before.
    self->accounting.new_stream();
    self->discont_pending.store(true);
    return TRUE;
}

gboolean gst_virtual_func_start(GstBaseSrc* src)
{
    auto* self = GST_KAVOTEGRASRC(src);
    // num-buffers and the loss counts are per run, as in every source.
    self->buffers_delivered = 0;
    self->accounting.new_run();
    return ensure_open_and_report(self) ? TRUE : FALSE;
}

gboolean gst_virtual_func_stop(GstBaseSrc* src)
{
    auto* self = GST_KAVOTEGRASRC(src);
    self->device.stop_stream();
    replace_pool(self, nullptr);
    // The streaming thread has ended.
    self->capture_clock.reset();
    return TRUE;
}

void set_pool_flushing(GstKavoTegraSrc* self, gboolean flushing)
{
    GST_OBJECT_LOCK(self);
    GstBufferPool* pool = self->pool ? GST_BUFFER_POOL(gst_object_ref(self->pool)) : nullptr;
    GST_OBJECT_UNLOCK(self);
    if (pool) {
        // Wakes an acquire that waits for downstream to return a buffer.
        if (gst_buffer_pool_is_active(pool)) {
            gst_buffer_pool_set_flushing(pool, flushing);
        }
        gst_object_unref(pool);
    }
}

gboolean gst_virtual_func_unlock(GstBaseSrc* src)
{
    auto* self = GST_KAVOTEGRASRC(src);
    self->device.set_flushing_state(true);
    set_pool_flushing(self, TRUE);
    return TRUE;
}

gboolean gst_virtual_func_unlock_stop(GstBaseSrc* src)
{
    auto* self = GST_KAVOTEGRASRC(src);
    set_pool_flushing(self, FALSE);
    self->device.set_flushing_state(false);
    return TRUE;
}

// No waiting on the clock before a push: a frame is pushed the moment the
// camera has it. Its PTS lies in the past already (the capture); given as
// start time, the base source would take the first frame's age as an offset
// and add it to every later PTS.
void gst_virtual_func_get_times(GstBaseSrc*, GstBuffer*, GstClockTime* start, GstClockTime* end)
{
    *start = GST_CLOCK_TIME_NONE;
    *end = GST_CLOCK_TIME_NONE;
}

gboolean gst_virtual_func_basesrc_query(GstBaseSrc* src, GstQuery* query)
{
    auto* self = GST_KAVOTEGRASRC(src);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) {
        return GST_BASE_SRC_CLASS(gst_kavotegrasrc_parent_class)->query(src, query);
    }

    if (!self->device.is_open()) {
        GST_WARNING_OBJECT(self, "Can't give latency since device isn't open !");
        return FALSE;
    }
    if (self->fps_numerator <= 0 || self->fps_denominator <= 0) {
        GST_WARNING_OBJECT(self, "Can't give latency since framerate isn't fixated !");
        return FALSE;
    }
    const GstClockTime min_latency =
        gst_util_uint64_scale_int(GST_SECOND, self->fps_denominator, self->fps_numerator);
    // A frame waits in the driver's buffers until downstream takes it; once
    // all are full the camera drops frames.
    const GstClockTime max_latency =
        frames_duration(self, tegra_mipi_cam::device_state::stream_buffer_count);
    GST_DEBUG_OBJECT(self, "report latency min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(min_latency), GST_TIME_ARGS(max_latency));
    gst_query_set_latency(query, TRUE, min_latency, max_latency);
    return TRUE;
}

// Lost frames as v4l2src reports them: a QoS message with the totals of the
// run, about the frame at `pts` (the one after the loss, or the damaged one),
// so that an application can tell where in the stream they went.
void post_lost_frames(GstKavoTegraSrc* self, GstClockTime pts)
{
    GstClockTime running_time = GST_CLOCK_TIME_NONE;
    GstClockTime stream_time = GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        GST_OBJECT_LOCK(self);
        const GstSegment* segment = &GST_BASE_SRC_CAST(self)->segment;
        running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
        stream_time = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
        GST_OBJECT_UNLOCK(self);
    }
    GstMessage* qos = gst_message_new_qos(GST_OBJECT_CAST(self), TRUE, running_time, stream_time,
                                          pts, self->frame_duration);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, self->buffers_delivered,
                              self->accounting.lost_count());
    gst_element_post_message(GST_ELEMENT_CAST(self), qos);
}

void warn_damaged(GstKavoTegraSrc* self, guint64 count, GstClockTime pts)
{
    const guint64 total = self->accounting.damaged_count();
    GST_ELEMENT_WARNING(self, RESOURCE, READ, ("%" G_GUINT64_FORMAT " damaged frames", count),
                        ("%s flagged %" G_GUINT64_FORMAT " frames as damaged since the last "
                         "warning (%" G_GUINT64_FORMAT " since the start); they were not "
                         "delivered. Check the sensor mode and the camera's connection.",
                         camera_name(self).c_str(), count, total));
    post_lost_frames(self, pts);
}

// Stamps a frame about to be delivered: the driver's sequence number as its
// offset, its capture time as a reference timestamp and, with do-timestamp,
// as its PTS on the running time; frames lost before it make it DISCONT.
void stamp_frame(GstKavoTegraSrc* self, GstBuffer* buffer, const v4l2_buffer& record,
                 GstClockTime captured, GstReferenceTimestampMeta* capture_meta)
{
    ++self->buffers_delivered;
    const guint32 sequence = record.sequence;
    GST_BUFFER_OFFSET(buffer) = sequence;
    GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(sequence) + 1;
    if (!GST_CLOCK_TIME_IS_VALID(captured)) {
        // No time to carry; the pool adds the meta again for a later frame.
        if (capture_meta != nullptr) {
            gst_buffer_remove_meta(buffer, &capture_meta->parent);
        }
    } else {
        // The pool keeps the meta on the buffer like its video meta: a frame
        // only sets its time.
        if (capture_meta != nullptr) {
            capture_meta->timestamp = captured;
        }
        // Without a capture time the base source stamps the arrival instead.
        if (self->stamp_capture_time.load(std::memory_order_relaxed)) {
            const GstClockTime pts =
                self->capture_clock.running_time(GST_ELEMENT_CAST(self), captured);
            GST_BUFFER_PTS(buffer) = pts;
            GST_BUFFER_DTS(buffer) = pts;
            GST_BUFFER_DURATION(buffer) = self->frame_duration;
        }
    }

    const auto report = self->accounting.delivered(
        sequence, GST_CLOCK_TIME_IS_VALID(captured) ? captured : tegra_mipi_cam::monotonic_now());
    // The frame that starts anew takes the pending flag also when it follows
    // lost frames, or the next one would be marked too.
    const bool starts_anew = self->discont_pending.load(std::memory_order_relaxed) &&
                             self->discont_pending.exchange(false);
    if (report.lost_before > 0 || starts_anew) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
    if (report.lost_before > 0) {
        GST_WARNING_OBJECT(self, "lost frames detected: count = %u", report.lost_before);
        post_lost_frames(self, GST_BUFFER_PTS(buffer));
    }
    if (report.damaged_to_warn > 0) {
        warn_damaged(self, report.damaged_to_warn, GST_BUFFER_PTS(buffer));
    }
}

// Whether a frame the pool handed out goes downstream. Frames captured before
// the element last went to PLAYING, which waited in the driver's queue
// through a pause, are dropped; so are damaged frames, which are counted.
bool take_frame(GstKavoTegraSrc* self, GstBuffer* buffer, const v4l2_buffer* record,
                GstReferenceTimestampMeta* capture_meta)
{
    if (record == nullptr) {
        // Not from the pool's last acquisition: nothing to stamp it with.
        ++self->buffers_delivered;
        return true;
    }
    const GstClockTime captured = tegra_mipi_cam::capture_time(*record);
    // Stale first: a damaged frame from before PLAYING is no news either, and
    // counting it would make the stale frames after it look lost.
    if (GST_CLOCK_TIME_IS_VALID(captured) &&
        captured < self->playing_since.load(std::memory_order_relaxed)) {
        GST_LOG_OBJECT(self, "frame %u was captured before PLAYING, dropped", record->sequence);
        return false;
    }
    if (record->flags & V4L2_BUF_FLAG_ERROR) {
        GST_DEBUG_OBJECT(self, "frame %u is damaged, dropped", record->sequence);
        const auto report = self->accounting.damaged(
            record->sequence,
            GST_CLOCK_TIME_IS_VALID(captured) ? captured : tegra_mipi_cam::monotonic_now());
        if (report.damaged_to_warn > 0) {
            // Stamped as it would have been, had it been delivered.
            const bool stamp = GST_CLOCK_TIME_IS_VALID(captured) &&
                               self->stamp_capture_time.load(std::memory_order_relaxed);
            warn_damaged(self, report.damaged_to_warn,
                         stamp ? self->capture_clock.running_time(GST_ELEMENT_CAST(self), captured)
                               : GST_CLOCK_TIME_NONE);
        }
        return false;
    }
    stamp_frame(self, buffer, *record, captured, capture_meta);
    return true;
}

GstFlowReturn create_from_pool(GstKavoTegraSrc* self, GstBuffer** buffer)
{
    for (;;) {
        const GstFlowReturn ret = gst_buffer_pool_acquire_buffer(self->pool, buffer, nullptr);
        if (ret == GST_FLOW_OK) {
            GstReferenceTimestampMeta* capture_meta = nullptr;
            const frame_record* last = self->mmap_pool
                                           ? gst_kavo_mmap_frame_pool_last_frame(self->pool)
                                           : gst_nvv4l2camera_buffer_pool_last_frame(self->pool);
            const v4l2_buffer* record = last ? last->find(*buffer, &capture_meta) : nullptr;
            if (take_frame(self, *buffer, record, capture_meta)) {
                return ret;
            }
            // Straight back to the driver; the next acquisition sees a flush.
            gst_buffer_unref(*buffer);
            *buffer = nullptr;
            continue;
        }
        if (ret == GST_FLOW_FLUSHING) {
            GST_DEBUG_OBJECT(self, "gst_buffer_pool_acquire_buffer: flushing");
            return ret;
        }
        GST_ERROR_OBJECT(self, "gst_buffer_pool_acquire_buffer failed: %d", ret);
        if (ret != GST_FLOW_ERROR) {
            return ret;
        }
        if (self->mmap_pool) {
            return report_capture_failure(self, self->device.last_capture_error());
        }
        const gint err = gst_nvv4l2camera_buffer_pool_get_last_errno(self->pool);
        return report_capture_failure(self, err ? std::error_code(err, std::generic_category())
                                                : std::error_code());
    }
}

GstFlowReturn gst_virtual_func_pushsrc_create(GstPushSrc* src, GstBuffer** buffer)
{
    // Called by the base class on this element only.
    auto* self = reinterpret_cast<GstKavoTegraSrc*>(src);

    if (self->num_buffers >= 0 &&
        self->buffers_delivered >= static_cast<guint64>(self->num_buffers)) {
        return GST_FLOW_EOS;
    }

    if (self->pool == nullptr) {
        GST_ERROR_OBJECT(self, "no stream set up");
        return GST_FLOW_NOT_NEGOTIATED;
    }
    return create_from_pool(self, buffer);
}

} // namespace

static void gst_kavotegrasrc_class_init(GstKavoTegraSrcClass* klass)
{
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* basesrc_class = GST_BASE_SRC_CLASS(klass);
    auto* pushsrc_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->finalize = GST_DEBUG_FUNCPTR(gst_virtual_func_finalize);
    gobject_class->set_property = GST_DEBUG_FUNCPTR(gst_virtual_func_set_property);
    gobject_class->get_property = GST_DEBUG_FUNCPTR(gst_virtual_func_get_property);

    g_object_class_install_property(
        gobject_class, PROP_SERIAL,
        g_param_spec_string("serial", "Camera serial", "Serial of the camera", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_DO_TIMESTAMP,
        g_param_spec_boolean("do-timestamp", "Do timestamp", "Apply current stream time to buffers",
                             TRUE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                      G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_NUM_BUFFERS,
        g_param_spec_int("num-buffers", "num-buffers",
                         "Number of buffers to output before sending EOS (-1 = unlimited)", -1,
                         G_MAXINT, -1,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                  G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_CONTROLS,
        g_param_spec_boxed(
            "controls", "Camera controls",
            "Camera properties set each time the camera opens, and at once while it is open, "
            "in field order: a structure whose field names are KavoProp property names, "
            "e.g. controls=\"c,ExposureTime=20000,Gain=4.5,TriggerMode=On\" (the first word "
            "names the structure and is required; menu entries by name); a name or value the "
            "camera refuses posts a warning",
            GST_TYPE_STRUCTURE,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(
        element_class, "KAVO Tegra Cam Video Source", "Source/Video", "KAVO Tegra Cam based source",
        "kavotegrasrc developers <kavotegrasrc@users.noreply.github.com>");
    gst_element_class_add_static_pad_template(element_class, &pi_mipi_src_template);

    element_class->change_state = GST_DEBUG_FUNCPTR(gst_virtual_func_change_state);

    basesrc_class->get_caps = GST_DEBUG_FUNCPTR(gst_virtual_func_get_caps);
    basesrc_class->set_caps = GST_DEBUG_FUNCPTR(gst_virtual_func_set_caps);
    basesrc_class->fixate = GST_DEBUG_FUNCPTR(gst_virtual_func_fixate);
    basesrc_class->start = GST_DEBUG_FUNCPTR(gst_virtual_func_start);
    basesrc_class->stop = GST_DEBUG_FUNCPTR(gst_virtual_func_stop);
    basesrc_class->unlock = GST_DEBUG_FUNCPTR(gst_virtual_func_unlock);
    basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_virtual_func_unlock_stop);
    basesrc_class->negotiate = GST_DEBUG_FUNCPTR(gst_virtual_func_negotiate);
    basesrc_class->get_times = GST_DEBUG_FUNCPTR(gst_virtual_func_get_times);
    basesrc_class->query = GST_DEBUG_FUNCPTR(gst_virtual_func_basesrc_query);
    pushsrc_class->create = GST_DEBUG_FUNCPTR(gst_virtual_func_pushsrc_create);
}

static void gst_kavotegrasrc_init(GstKavoTegraSrc* self)
{
    // GObject hands out zeroed memory; the C++ members are built in place
    // and torn down in finalize.
    new (&self->device) tegra_mipi_cam::device_state();
    new (&self->device_serial) std::string();
    new (&self->mutex) std::mutex();
    self->fps_numerator = 1;
    self->fps_denominator = 1;
    self->frame_duration = GST_SECOND;
    self->num_buffers = -1;
    self->buffers_delivered = 0;
    self->device_caps = nullptr;
    self->video_format = GST_VIDEO_FORMAT_UNKNOWN;
    self->pool = nullptr;
    new (&self->controls) tegra_mipi_cam::camera_controls(GST_ELEMENT_CAST(self));
    self->controls_pending = false;
    new (&self->accounting) tegra_mipi_cam::frame_accounting();
    new (&self->stamp_capture_time) std::atomic<bool>(true);
    new (&self->playing_since) std::atomic<guint64>(0);
    new (&self->discont_pending) std::atomic<bool>(false);
    new (&self->capture_clock) tegra_mipi_cam::capture_clock();

    self->device.device_lost_callback = [self](std::string serial) {
        notify_gstreamer_of_device_lost(self, serial);
    };
    self->device.stall_callback = [self](tegra_mipi_cam::stall_kind kind, unsigned in_a_row) {
        report_stall(self, kind, in_a_row);
    };

    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

namespace tegra_mipi_cam
{

std::shared_ptr<prop_system::property_interface> get_open_device_instance(KavoProp* prop)
{
    auto* self = GST_KAVOTEGRASRC(prop);
    std::optional<open_failure> failure;
    std::shared_ptr<prop_system::property_interface> props;
    {
        element_lock lck(self->mutex);
        failure = impl_gst_ensure_open_camera(lck, self);
        if (!failure) {
            props = self->device.prop_interface();
        }
    }
    if (failure) {
        log_open_failure(self, *failure, "property call");
    } else {
        apply_controls_after_open(self);
    }
    return props;
}

} // namespace tegra_mipi_cam
