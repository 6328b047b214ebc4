// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gstkavodeviceprovider.h"

#include "device_enumerator.h"
#include "device_state.h"
#include "gst_caps_generate.h"
#include "gst_src_impl.h"
#include "gstkavodevice.h"
#include "helper/stream_types.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

namespace
{

constexpr std::chrono::seconds polling_period{2};

// One published camera. We hold a reference of our own on gst_device, so it
// stays alive while it is listed here, published or not.
struct device {
    helper::device_info info;
    GstDevice* gst_device = nullptr;
};

// GStreamer's own V4L2 provider, which lists our cameras a second time.
constexpr const char* v4l2_provider_name = "v4l2deviceprovider";

using hide_function = void (*)(GstDeviceProvider*, const gchar*);

// gst_device_provider_hide_provider and _unhide_provider came with GStreamer
// 1.16; the plugin runs on 1.14 too, so they are looked up, not linked.
struct hide_functions {
    hide_function hide = nullptr;
    hide_function unhide = nullptr;
};

const hide_functions& hide_api()
{
    static const hide_functions api = [] {
        hide_functions found;
        // The library that holds GStreamer's provider type is the one in use.
        Dl_info where{};
        if (!dladdr(reinterpret_cast<void*>(&gst_device_provider_get_type), &where) ||
            !where.dli_fname) {
            return found;
        }
        // Already loaded, so this only takes a reference, which we keep.
        void* gst = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (!gst) {
            return found;
        }
        found.hide =
            reinterpret_cast<hide_function>(dlsym(gst, "gst_device_provider_hide_provider"));
        found.unhide =
            reinterpret_cast<hide_function>(dlsym(gst, "gst_device_provider_unhide_provider"));
        if (!found.hide || !found.unhide) {
            found = {};
        }
        return found;
    }();
    return api;
}

struct provider_state {
    // Published cameras in the order they were first seen. Guarded by mutex;
    // changed only by the update passes, which never run two at once.
    std::vector<device> devices;
    // Whether we hide the V4L2 provider now. Guarded by mutex.
    bool hiding_v4l2 = false;
    // Wakes the update thread when run turns false.
    std::condition_variable cv;
    // Guards devices, and every change of run, so that the update thread
    // cannot miss a stop between its check of run and its wait.
    std::mutex mutex;
    std::atomic<bool> run{false};
    std::thread update_thread;
};

} // namespace

struct KavoTegraDeviceProvider {
    GstDeviceProvider parent;

    // "kavotegrasrc"; one reference from instance initialisation until dispose.
    GstElementFactory* factory;
    provider_state* state; // owned; deleted in finalize
};

struct KavoTegraDeviceProviderClass {
    GstDeviceProviderClass parent_class;
};

G_DEFINE_TYPE(KavoTegraDeviceProvider, kavo_tegra_device_provider, GST_TYPE_DEVICE_PROVIDER)

static bool has_serial(const std::vector<helper::device_info>& list, const std::string& serial)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const helper::device_info& d) { return d.serial == serial; });
}

// A device for a camera the enumeration found, with the caps its element
// announces, so that a monitor's caps filter means something. The camera is
// opened once more for its modes; one that cannot tell them is still listed,
// with ANY caps, so that an unfiltered monitor shows it and its element's
// error says what is wrong.
static GstDevice* new_device(KavoTegraDeviceProvider* self, const helper::device_info& info)
{
    GstCaps* caps = nullptr;
    {
        tegra_mipi_cam::device_state camera;
        const std::error_code ec = camera.open_camera(info);
        if (!ec) {
            caps = gst_helper::caps_of_open_camera(camera);
        } else {
            GST_WARNING_OBJECT(self, "Camera %s at %s: %s", info.serial.c_str(),
                               info.identifier.c_str(), ec.message().c_str());
        }
    }
    if (!caps || gst_caps_is_empty(caps)) {
        GST_WARNING_OBJECT(self, "Camera %s offers no caps; listed with ANY caps",
                           info.serial.c_str());
        if (caps) {
            gst_caps_unref(caps);
        }
        caps = gst_caps_new_any();
    }
    GstDevice* device = kavo_tegra_device_new(self->factory, info, caps);
    gst_caps_unref(caps);
    return device;
}

// One enumeration pass: announce cameras that went away or came.
static void update_pass(KavoTegraDeviceProvider* self)
{
    provider_state& state = *self->state;
    const tegra_mipi_cam::device_listing listing = tegra_mipi_cam::list_qor_tegracam_devices();
    const std::vector<helper::device_info>& fresh = listing.devices;
    // GStreamer hides a whole provider, not single devices: only while every
    // video node is a camera of ours would hiding lose nothing (a webcam
    // beside them stays listed, and our cameras then twice).
    const bool hide_v4l2 =
        !fresh.empty() && listing.unopened.empty() && listing.others.empty() && hide_api().hide;
    bool hiding_changed = false;

    std::vector<GstDevice*> lost;
    std::vector<helper::device_info> came;
    {
        std::scoped_lock lock(state.mutex);
        hiding_changed = state.hiding_v4l2 != hide_v4l2;
        state.hiding_v4l2 = hide_v4l2;
        auto kept =
            std::stable_partition(state.devices.begin(), state.devices.end(), [&](const device& d) {
                return has_serial(fresh, d.info.serial);
            });
        for (auto it = kept; it != state.devices.end(); ++it) {
            lost.push_back(it->gst_device);
        }
        state.devices.erase(kept, state.devices.end());

        for (const auto& info : fresh) {
            const bool known =
                std::any_of(state.devices.begin(), state.devices.end(),
                            [&](const device& d) { return d.info.serial == info.serial; });
            if (!known) {
                came.push_back(info);
            }
        }
    }

    // Outside the mutex: asking a new camera for its modes takes a while, and
    // stop need not wait for it. Only this thread changes `devices`.
    std::vector<GstDevice*> added;
    if (!came.empty()) {
        std::vector<device> fresh_devices;
        for (const auto& info : came) {
            GstDevice* dev = new_device(self, info);
            gst_object_ref_sink(dev);
            fresh_devices.push_back(device{info, dev});
            added.push_back(dev);
        }
        std::scoped_lock lock(state.mutex);
        state.devices.insert(state.devices.end(), fresh_devices.begin(), fresh_devices.end());
    }

    // Outside the mutex: these post on the provider's bus, whose sync
    // handlers (the device monitor's, the application's) run on this thread
    // and may ask the provider for its devices; the monitor's handlers of
    // the hiding signals take the monitor's lock.
    if (hiding_changed) {
        GST_DEBUG_OBJECT(self, "%s %s", hide_v4l2 ? "Hiding" : "Showing", v4l2_provider_name);
        (hide_v4l2 ? hide_api().hide : hide_api().unhide)(GST_DEVICE_PROVIDER(self),
                                                          v4l2_provider_name);
    }
    for (GstDevice* dev : lost) {
        GST_DEBUG_OBJECT(self, "Notifying about lost device...");
        gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), dev);
        gst_object_unref(dev);
    }
    for (GstDevice* dev : added) {
        GST_DEBUG_OBJECT(self, "Notifying about new device...");
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), dev);
    }
}

static void update_device_list(KavoTegraDeviceProvider* self)
{
    provider_state& state = *self->state;
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            state.cv.wait_for(lock, polling_period, [&] { return !state.run.load(); });
            if (!state.run) {
                break;
            }
        }
        update_pass(self);
    }
    GST_DEBUG_OBJECT(self, "update thread stopping....");
}

// Ends the update thread, if any; returns once it has ended.
static void stop_update_thread(provider_state& state)
{
    {
        std::scoped_lock lock(state.mutex);
        state.run = false;
        state.cv.notify_all();
    }
    if (state.update_thread.joinable()) {
        state.update_thread.join();
    }
}

// Drops our references; GStreamer drops its published devices on stop too, so
// a later start announces every connected camera afresh.
static void clear_devices(provider_state& state)
{
    std::vector<device> devices;
    {
        std::scoped_lock lock(state.mutex);
        devices.swap(state.devices);
    }
    for (auto& d : devices) {
        gst_object_unref(d.gst_device);
    }
}

// GStreamer asks only a provider that is not started, and an application
// that lists cameras without a monitor must see them: one enumeration, now.
static GList* kavo_tegra_device_provider_probe(GstDeviceProvider* provider)
{
    auto* self = reinterpret_cast<KavoTegraDeviceProvider*>(provider);

    GList* list = nullptr;
    for (const auto& info : tegra_mipi_cam::enumerate_qor_tegracam_devices()) {
        GST_DEBUG_OBJECT(self, "Appending: %s-tegra", info.serial.c_str());
        list = g_list_prepend(list, new_device(self, info));
    }
    return g_list_reverse(list);
}

static gboolean kavo_tegra_device_provider_start(GstDeviceProvider* provider)
{
    auto* self = reinterpret_cast<KavoTegraDeviceProvider*>(provider);
    provider_state& state = *self->state;

    GST_DEBUG_OBJECT(self, "start");
    if (state.update_thread.joinable()) {
        return TRUE;
    }
    state.run = true;
    // A monitor lists its devices right after starting us; have them ready.
    update_pass(self);
    state.update_thread = std::thread(update_device_list, self);
    return TRUE;
}

static void kavo_tegra_device_provider_stop(GstDeviceProvider* provider)
{
    auto* self = reinterpret_cast<KavoTegraDeviceProvider*>(provider);

    GST_DEBUG_OBJECT(self, "stop");
    stop_update_thread(*self->state);
    clear_devices(*self->state);
}

static void kavo_tegra_device_provider_dispose(GObject* object)
{
    auto* self = reinterpret_cast<KavoTegraDeviceProvider*>(object);

    // Dropped while started: the thread uses the factory, so it ends first.
    stop_update_thread(*self->state);
    clear_devices(*self->state);
    if (self->factory) {
        gst_object_unref(self->factory);
        self->factory = nullptr;
    }
    G_OBJECT_CLASS(kavo_tegra_device_provider_parent_class)->dispose(object);
}

static void kavo_tegra_device_provider_finalize(GObject* object)
{
    auto* self = reinterpret_cast<KavoTegraDeviceProvider*>(object);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(kavo_tegra_device_provider_parent_class)->finalize(object);
}

static void kavo_tegra_device_provider_class_init(KavoTegraDeviceProviderClass* klass)
{
    if (!gst_kavotegrasrc_debug_category) {
        GST_DEBUG_CATEGORY_INIT(gst_kavotegrasrc_debug_category, "kavotegrasrc", 0,
                                "kavotegrasrc debug category");
    }

    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = kavo_tegra_device_provider_dispose;
    object_class->finalize = kavo_tegra_device_provider_finalize;

    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = GST_DEBUG_FUNCPTR(kavo_tegra_device_provider_probe);
    provider_class->start = GST_DEBUG_FUNCPTR(kavo_tegra_device_provider_start);
    provider_class->stop = GST_DEBUG_FUNCPTR(kavo_tegra_device_provider_stop);

    gst_device_provider_class_set_static_metadata(
        provider_class, "KAvo Tegra Device Provider", "Source/Video/kavo",
        "Lists and provides kavo tegra source devices",
        "kavotegrasrc developers <kavotegrasrc@users.noreply.github.com>");
}

static void kavo_tegra_device_provider_init(KavoTegraDeviceProvider* self)
{
    self->factory = gst_element_factory_find("kavotegrasrc");
    if (self->factory) {
        GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(self->factory));
        if (loaded) {
            gst_object_unref(loaded);
        }
    } else {
        GST_WARNING_OBJECT(self, "No element factory kavotegrasrc; devices cannot create elements");
    }
    self->state = new provider_state();
}
