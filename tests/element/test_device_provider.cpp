// SPDX-License-Identifier: LGPL-2.1-or-later
// The device provider as device monitors see it, against the virtual camera.

#include "device_test.h"
#include "sim_fixture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{

using kavo_test::camera;
using kavo_test::config;
using kavo_test::sim_config;

// Drives the device provider through GStreamer's device monitor, through a provider instance of
// its own and through the gst-device-monitor program. A test describes its cameras in a sim_config
// and rewrites that while the provider runs to plug or unplug them, then waits for the bus message
// before it looks at the list again. The helpers reduce device lists to sorted serials, so results
// compare as plain vectors whatever the order. This class string separates our devices from those
// other providers add to the same monitor.
constexpr const char* device_class = "Source/Video/Device/kavo";
// Only keeps a broken provider from hanging the test; never a measure of speed.
constexpr gint64 message_timeout_us = 20 * G_USEC_PER_SEC;

// One deleter serves all the pointer types below, since each of them is a GstObject. unique_ptr
// does not call it for null, which gst_object_unref would not accept.
struct gst_object_deleter {
    void operator()(gpointer obj) const { gst_object_unref(obj); }
};
using monitor_ptr = std::unique_ptr<GstDeviceMonitor, gst_object_deleter>;
using bus_ptr = std::unique_ptr<GstBus, gst_object_deleter>;
using device_ptr = std::unique_ptr<GstDevice, gst_object_deleter>;
using element_ptr = std::unique_ptr<GstElement, gst_object_deleter>;
using provider_ptr = std::unique_ptr<GstDeviceProvider, gst_object_deleter>;

// Gives an empty string both for a device without properties and for one without a serial. The
// structure is a copy the caller owns, and the serial points into it, so the text is copied before
// the structure is freed.
std::string device_serial(GstDevice* device)
{
    GstStructure* props = gst_device_get_properties(device);
    if (!props) {
        return {};
    }
    const gchar* serial = gst_structure_get_string(props, "serial");
    std::string out = serial ? serial : "";
    gst_structure_free(props);
    return out;
}

bool is_ours(GstDevice* device)
{
    return gst_device_has_classes(device, device_class);
}

// Takes the devices of a GList (transfer full), keeping only ours.
std::vector<device_ptr> take_ours(GList* list)
{
    std::vector<device_ptr> out;
    for (GList* l = list; l; l = l->next) {
        // Takes over the list's reference. A device that is not ours is released at the end of its
        // iteration, and only the list nodes are left for g_list_free.
        device_ptr dev(GST_DEVICE(l->data));
        if (is_ours(dev.get())) {
            out.push_back(std::move(dev));
        }
    }
    g_list_free(list);
    return out;
}

std::vector<std::string> serials_of(const std::vector<device_ptr>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices) {
        out.push_back(device_serial(d.get()));
    }
    // The order in which devices are listed is not part of what the tests check, so expected
    // vectors have to be written in ascending order.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> monitor_serials(GstDeviceMonitor* monitor)
{
    return serials_of(take_ours(gst_device_monitor_get_devices(monitor)));
}

std::string caps_text(GstCaps* caps)
{
    gchar* text = gst_caps_to_string(caps);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// What an element made by the device answers a caps query with.
std::string element_caps(GstDevice* device)
{
    element_ptr element(gst_device_create_element(device, nullptr));
    if (!element) {
        return "no element";
    }
    // A new element comes with a floating reference. Sinking it makes the unique_ptr its real
    // owner without raising the count.
    gst_object_ref_sink(element.get());
    GstPad* pad = gst_element_get_static_pad(element.get(), "src");
    GstCaps* caps = gst_pad_query_caps(pad, nullptr);
    gst_object_unref(pad);
    std::string out = caps_text(caps);
    gst_caps_unref(caps);
    // GStreamer wants an element at NULL before its last reference goes, which happens as this
    // function returns.
    gst_element_set_state(element.get(), GST_STATE_NULL);
    return out;
}

monitor_ptr video_monitor()
{
    monitor_ptr monitor(gst_device_monitor_new());
    // The filter is wider than our own class and takes in cameras of other providers, so lists
    // from this monitor go through take_ours.
    gst_device_monitor_add_filter(monitor.get(), "Source/Video", nullptr);
    return monitor;
}

// Waits for a device-added or device-removed message about the camera `serial`.
bool wait_for_device_message(GstBus* bus, GstMessageType type, const std::string& serial)
{
    // One deadline covers the whole wait. The time left is worked out anew for every pop, so a
    // stream of unrelated messages cannot stretch it. The clock counts microseconds and the bus
    // nanoseconds: 20000000 us left becomes a timeout of 20000000000 ns.
    const gint64 deadline = g_get_monotonic_time() + message_timeout_us;
    for (gint64 now = g_get_monotonic_time(); now < deadline; now = g_get_monotonic_time()) {
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, (deadline - now) * GST_USECOND, type);
        if (!msg) {
            return false;
        }
        GstDevice* dev = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED) {
            gst_message_parse_device_added(msg, &dev);
        } else {
            gst_message_parse_device_removed(msg, &dev);
        }
        // A message that does not match is dropped, as are those of other types that the pop
        // skips. Callers therefore have to wait for events in the order they happen; one that was
        // passed over cannot be waited for later.
        const bool match = dev && is_ours(dev) && device_serial(dev) == serial;
        // Parsing returns a reference of its own, separate from the message's, so both are
        // released.
        if (dev) {
            gst_object_unref(dev);
        }
        gst_message_unref(msg);
        if (match) {
            return true;
        }
    }
    return false;
}

void drain(GstBus* bus)
{
    while (GstMessage* msg = gst_bus_pop(bus)) {
        gst_message_unref(msg);
    }
}

// A provider instance of our own, not the one shared through the registry.
provider_ptr new_provider()
{
    GstDeviceProviderFactory* factory = gst_device_provider_factory_find("kavotegradeviceprovider");
    if (!factory) {
        return nullptr;
    }
    // The provider's type is known only once its plugin is loaded. Loading returns a new reference
    // to the loaded feature, which leaves the one from the lookup to be released separately.
    auto* loaded =
        GST_DEVICE_PROVIDER_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (!loaded) {
        return nullptr;
    }
    GType type = gst_device_provider_factory_get_device_provider_type(loaded);
    gst_object_unref(loaded);
    // The object starts out floating; sinking it gives the returned pointer a reference it owns,
    // so that resetting the pointer can really end the provider.
    return provider_ptr(GST_DEVICE_PROVIDER(gst_object_ref_sink(g_object_new(type, nullptr))));
}

class DeviceProvider : public kavo_test::device_test
{
protected:
    // The cameras differ in node, serial and model, so a mix-up between them shows in any of the
    // three. The serials sort in the order of the nodes.
    static nlohmann::json two_cameras()
    {
        auto second = camera("video1", "20200002");
        second["model"] = "MIPI-CAM 8M";
        return config({camera("video0", "10710286"), second});
    }
};

TEST_F(DeviceProvider, MonitorListsConnectedCamerasRightAfterStart)
{
    sim_config sim(two_cameras());
    auto monitor = video_monitor();
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));

    auto devices = take_ours(gst_device_monitor_get_devices(monitor.get()));
    ASSERT_EQ(devices.size(), 2u);
    // Sorted by serial so that index i means the same camera here and in the table of expected
    // values.
    std::sort(devices.begin(), devices.end(), [](const device_ptr& a, const device_ptr& b) {
        return device_serial(a.get()) < device_serial(b.get());
    });

    struct expected_device {
        const char* serial;
        const char* model;
        const char* display_name;
    };
    const expected_device expected[] = {
        {"10710286", "MIPI-CAM 33M", "MIPI-CAM 33M (10710286-tegra)"},
        {"20200002", "MIPI-CAM 8M", "MIPI-CAM 8M (20200002-tegra)"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].serial);
        GstDevice* dev = devices[i].get();

        gchar* name = gst_device_get_display_name(dev);
        EXPECT_STREQ(name, expected[i].display_name);
        g_free(name);
        gchar* klass = gst_device_get_device_class(dev);
        EXPECT_STREQ(klass, device_class);
        g_free(klass);
        // The caps the camera's own element announces.
        GstCaps* caps = gst_device_get_caps(dev);
        ASSERT_NE(caps, nullptr);
        // element_caps builds a fresh source from the device and queries its pad, so the device
        // must announce in advance just what its element will answer.
        EXPECT_EQ(element_caps(dev), caps_text(caps));
        gst_caps_unref(caps);

        GstStructure* props = gst_device_get_properties(dev);
        ASSERT_NE(props, nullptr);
        EXPECT_TRUE(gst_structure_has_name(props, "kavo-device-properties"));
        // Number, names and order of the fields are all pinned, so a new property has to be added
        // here as well.
        EXPECT_EQ(gst_structure_n_fields(props), 3);
        EXPECT_STREQ(gst_structure_nth_field_name(props, 0), "serial");
        EXPECT_STREQ(gst_structure_nth_field_name(props, 1), "model");
        EXPECT_STREQ(gst_structure_nth_field_name(props, 2), "type");
        EXPECT_STREQ(gst_structure_get_string(props, "serial"), expected[i].serial);
        EXPECT_STREQ(gst_structure_get_string(props, "model"), expected[i].model);
        EXPECT_STREQ(gst_structure_get_string(props, "type"), "tegra");
        gst_structure_free(props);
    }
    devices.clear();
    gst_device_monitor_stop(monitor.get());
}

TEST_F(DeviceProvider, AnnouncesCamerasComingAndGoing)
{
    const auto first = camera("video0", "10710286");
    auto second = camera("video1", "20200002");
    sim_config sim(config({first}));
    auto monitor = video_monitor();
    // The bus is fetched before the start, so the test holds it when the first announcements are
    // posted.
    bus_ptr bus(gst_device_monitor_get_bus(monitor.get()));
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    ASSERT_EQ(monitor_serials(monitor.get()), std::vector<std::string>{"10710286"});

    // The provider notices a rewrite on its own, some time later. Waiting for the message before
    // reading the list keeps the check from running too early.
    sim.rewrite(config({first, second}));
    EXPECT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_ADDED, "20200002"));
    EXPECT_EQ(monitor_serials(monitor.get()), (std::vector<std::string>{"10710286", "20200002"}));

    // The camera listed first goes while the other stays, so the removal has to name the right
    // device and leave the second one listed.
    sim.rewrite(config({second}));
    EXPECT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_REMOVED, "10710286"));
    EXPECT_EQ(monitor_serials(monitor.get()), std::vector<std::string>{"20200002"});

    // A camera whose driver reports it invalid counts as gone as well.
    second["valid"] = false;
    sim.rewrite(config({second}));
    EXPECT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_REMOVED, "20200002"));
    EXPECT_TRUE(monitor_serials(monitor.get()).empty());

    gst_device_monitor_stop(monitor.get());
}

TEST_F(DeviceProvider, RestartAnnouncesConnectedCamerasAgain)
{
    sim_config sim(two_cameras());
    auto monitor = video_monitor();
    bus_ptr bus(gst_device_monitor_get_bus(monitor.get()));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round waits only for 10710286, so the announcement of 20200002 may still be queued.
        // Clearing the bus makes sure that the message found below comes from the present start
        // and not from an earlier one.
        drain(bus.get());
        ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
        EXPECT_EQ(monitor_serials(monitor.get()),
                  (std::vector<std::string>{"10710286", "20200002"}));
        EXPECT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_ADDED, "10710286"));
        gst_device_monitor_stop(monitor.get());
    }

    // A camera unplugged while nobody watched is neither listed nor "removed"
    // through a device the provider no longer owns.
    sim.rewrite(config({camera("video1", "20200002")}));
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    EXPECT_EQ(monitor_serials(monitor.get()), std::vector<std::string>{"20200002"});
    gst_device_monitor_stop(monitor.get());
}

TEST_F(DeviceProvider, DeviceCreatesSourceForItsCamera)
{
    sim_config sim(two_cameras());
    auto monitor = video_monitor();
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    auto devices = take_ours(gst_device_monitor_get_devices(monitor.get()));
    ASSERT_EQ(devices.size(), 2u);

    for (const auto& dev : devices) {
        const std::string serial = device_serial(dev.get());
        SCOPED_TRACE(serial);
        const std::string name = "cam-" + serial;
        // The name is passed along to check that the device gives it to the element; the serial is
        // what ties the element to this one camera.
        element_ptr element(gst_device_create_element(dev.get(), name.c_str()));
        ASSERT_NE(element, nullptr);
        gst_object_ref_sink(element.get());

        GstElementFactory* factory = gst_element_get_factory(element.get());
        ASSERT_NE(factory, nullptr);
        EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "kavotegrasrc");
        EXPECT_EQ(GST_OBJECT_NAME(element.get()), name);
        gchar* element_serial = nullptr;
        g_object_get(element.get(), "serial", &element_serial, nullptr);
        EXPECT_STREQ(element_serial, serial.c_str());
        g_free(element_serial);
    }
    devices.clear();
    gst_device_monitor_stop(monitor.get());
}

TEST_F(DeviceProvider, ListsConnectedCamerasWithoutStart)
{
    sim_config sim(two_cameras());
    const std::vector<std::string> both{"10710286", "20200002"};

    // Not started, GStreamer asks probe: an application that lists cameras
    // without starting a monitor sees them too.
    auto provider = new_provider();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(serials_of(take_ours(gst_device_provider_get_devices(provider.get()))), both);
    // This monitor is never started in the test, so its answers come from probing, here and after
    // the rewrite at the end.
    auto monitor = video_monitor();
    EXPECT_EQ(monitor_serials(monitor.get()), both);

    ASSERT_TRUE(gst_device_provider_start(provider.get()));
    // Once started, GStreamer answers from the devices the provider has registered and no longer
    // probes. Both ways have to give the same cameras.
    EXPECT_EQ(serials_of(take_ours(gst_device_provider_get_devices(provider.get()))), both);
    gst_device_provider_stop(provider.get());

    // After a stop each call looks afresh: a camera unplugged meanwhile is gone.
    sim.rewrite(config({camera("video1", "20200002")}));
    auto listed = take_ours(gst_device_provider_get_devices(provider.get()));
    EXPECT_EQ(serials_of(listed), std::vector<std::string>{"20200002"});
    ASSERT_EQ(listed.size(), 1u);
    GstCaps* caps = gst_device_get_caps(listed.front().get());
    // A device found by probing must carry caps as complete as those of one announced by a running
    // provider.
    EXPECT_EQ(element_caps(listed.front().get()), caps_text(caps));
    gst_caps_unref(caps);
    EXPECT_EQ(monitor_serials(monitor.get()), std::vector<std::string>{"20200002"});
}

// A monitor filtered on caps lists only the cameras that offer them, started
// or not: each device carries its camera's caps.
struct filter_case {
    const char* name;
    const char* caps;
    // Compared with sorted serials, so these have to be in ascending order; an empty vector means
    // the filter matches neither camera.
    std::vector<std::string> listed; // of a Bayer camera and a grey one
};

void PrintTo(const filter_case& c, std::ostream* os)
{
    *os << c.name;
}

class CapsFilter : public DeviceProvider, public ::testing::WithParamInterface<filter_case>
{
};

TEST_P(CapsFilter, ListsOnlyCamerasThatOfferTheCaps)
{
    auto bayer = camera("video0", "10710286");
    // Replaces the camera's modes with a single Bayer one, so that raw video filters cannot match
    // it.
    bayer["modes"] = {kavo_test::mode(1920, 1080, "RG10", 1.0, 60.0, "RGDP")};
    auto grey = kavo_test::camera_with({}, {}, "20200002");
    // Puts the grey camera on a node of its own, beside the Bayer camera on video0.
    grey["node"] = "video1";
    sim_config sim(config({bayer, grey}));

    GstCaps* filter = gst_caps_from_string(GetParam().caps);
    ASSERT_NE(filter, nullptr);
    monitor_ptr monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Source/Video", filter);
    gst_caps_unref(filter);

    // The same filter is checked on both routes: before the start the devices come from a probe,
    // afterwards from the running provider.
    EXPECT_EQ(monitor_serials(monitor.get()), GetParam().listed) << "not started";
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    EXPECT_EQ(monitor_serials(monitor.get()), GetParam().listed) << "started";
    gst_device_monitor_stop(monitor.get());
}

// "(ANY)" accepts every kind of memory, so AnyVideo lists both cameras. GRAY8 matches only
// 20200002, and YUY2 matches nothing although both cameras are video sources: the class filter
// alone is not enough to be listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapsFilter,
    ::testing::Values(
        filter_case{"AnyVideo", "video/x-raw(ANY); video/x-bayer(ANY)", {"10710286", "20200002"}},
        filter_case{"Bayer", "video/x-bayer", {"10710286"}},
        filter_case{"BayerOfTheSize", "video/x-bayer,width=1920,height=1080", {"10710286"}},
        filter_case{"Grey", "video/x-raw,format=GRAY8", {"20200002"}},
        filter_case{"SizeNoCameraHas", "video/x-raw,width=640,height=480", {}},
        filter_case{"Yuy2", "video/x-raw,format=YUY2", {}},
        filter_case{"Audio", "audio/x-raw", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A provider that hides nothing may return null, which the loop condition covers and g_strfreev
// accepts. The names are copied before the array is freed.
std::vector<std::string> hidden_providers(GstDeviceProvider* provider)
{
    gchar** names = gst_device_provider_get_hidden_providers(provider);
    std::vector<std::string> out;
    for (gchar** n = names; n && *n; ++n) {
        out.emplace_back(*n);
    }
    g_strfreev(names);
    return out;
}

const std::vector<std::string> v4l2_hidden{"v4l2deviceprovider"};
const std::vector<std::string> none_hidden{};

// GStreamer's V4L2 provider lists our cameras too, but it can only be hidden
// as a whole: that may happen only while it would list nothing else.
struct hiding_case {
    const char* name;
    // A null value leaves our camera alone on the system. Otherwise this is a complete camera
    // entry that is added to the configuration as it stands.
    nlohmann::json other_node; // beside our camera on video0; null for none
    std::vector<std::string> hidden;
};

void PrintTo(const hiding_case& c, std::ostream* os)
{
    *os << c.name;
}

class V4l2Hiding : public DeviceProvider, public ::testing::WithParamInterface<hiding_case>
{
};

// Three passes in one run: with a disabled camera beside ours nothing is hidden; then both nodes
// are ours and the V4L2 provider is hidden; then the first set returns and it has to show up
// again. A decision taken once at the start would fail at the second step.
TEST_P(V4l2Hiding, OnlyWhileEveryVideoNodeIsOurs)
{
    std::vector<nlohmann::json> cameras{camera("video0", "10710286")};
    if (!GetParam().other_node.is_null()) {
        cameras.push_back(GetParam().other_node);
    }
    sim_config sim(config(cameras));
    auto provider = new_provider();
    ASSERT_NE(provider, nullptr);
    // No monitor stands in between here, so the messages are read from the provider's own bus.
    bus_ptr bus(gst_device_provider_get_bus(provider.get()));
    ASSERT_TRUE(gst_device_provider_start(provider.get()));
    EXPECT_EQ(hidden_providers(provider.get()), GetParam().hidden);

    // Each pass decides afresh: the node beside ours goes as another camera
    // of ours comes, and comes back as that one goes.
    sim.rewrite(config({camera("video0", "10710286"), camera("video2", "20200002")}));
    // The message shows that the provider has seen the new set of nodes; asked before that, it
    // could still give the previous answer.
    ASSERT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_ADDED, "20200002"));
    EXPECT_EQ(hidden_providers(provider.get()), v4l2_hidden);
    sim.rewrite(config(cameras));
    ASSERT_TRUE(wait_for_device_message(bus.get(), GST_MESSAGE_DEVICE_REMOVED, "20200002"));
    EXPECT_EQ(hidden_providers(provider.get()), GetParam().hidden);
    gst_device_provider_stop(provider.get());
}

// The node exists, but the provider does not list a camera reported as invalid. Hiding the V4L2
// provider would take away the only other one that might show it.
nlohmann::json disabled_camera()
{
    auto cam = camera("video1", "20200009");
    cam["valid"] = false;
    return cam;
}

// Opening the node fails with EACCES, so the provider cannot find out whose it is. Such a node has
// to count as not ours.
nlohmann::json locked_node()
{
    auto cam = camera("video1", "20200009");
    cam["faults"] = {{"open_errno", "EACCES"}};
    return cam;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V4l2Hiding,
    ::testing::Values(hiding_case{"OnlyOurs", nullptr, v4l2_hidden},
                      hiding_case{"BesideADisabledCamera", disabled_camera(), none_hidden},
                      hiding_case{"BesideANodeNobodyMayOpen", locked_node(), none_hidden}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceProvider, DroppingStartedProviderEndsItsThread)
{
    sim_config sim(two_cameras());
    auto provider = new_provider();
    ASSERT_NE(provider, nullptr);
    // Queued messages would hold the provider; drop them as a device monitor does.
    bus_ptr bus(gst_device_provider_get_bus(provider.get()));
    // Each message holds a reference to the object that posted it, so a queue nobody reads would
    // keep the provider alive past the reset below. A handler that returns GST_BUS_DROP has to
    // release the message itself.
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* msg, gpointer) {
            gst_message_unref(msg);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    ASSERT_TRUE(gst_device_provider_start(provider.get()));

    // The last reference goes while the update thread runs; finalisation must
    // end it before the provider's state goes away.
    gpointer alive = provider.get();
    // GObject sets alive to null when the provider goes, so the check after the reset does not
    // have to touch the object.
    g_object_add_weak_pointer(G_OBJECT(provider.get()), &alive);
    // There is deliberately no stop before this: the provider has to end its own thread when the
    // last reference is dropped.
    provider.reset();
    EXPECT_EQ(alive, nullptr) << "provider not finalised";
    bus.reset();

    // The cameras are still there for a new provider.
    auto again = new_provider();
    ASSERT_NE(again, nullptr);
    // A thread or state left behind by the first provider could get in the way of this start, so a
    // second one has to start and list both cameras.
    ASSERT_TRUE(gst_device_provider_start(again.get()));
    EXPECT_EQ(serials_of(take_ours(gst_device_provider_get_devices(again.get()))).size(), 2u);
    gst_device_provider_stop(again.get());
}

TEST_F(DeviceProvider, DeviceMonitorProgramListsCameras)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "external programs cannot load a sanitized plugin";
#endif
    sim_config sim(two_cameras());

    gchar** env = g_get_environ();
    // Works on a copy of the environment, so only the child process sees the changes.
    // g_environ_setenv takes over the array and may move it, hence the assignment each time. The
    // child needs the plugin, the preloaded simulation and the path of this test's configuration
    // to see the same cameras.
    env = g_environ_setenv(env, "GST_PLUGIN_PATH", KAVO_PLUGIN_DIR, TRUE);
    env = g_environ_setenv(env, "LD_PRELOAD", KAVO_SIM_LIBRARY, TRUE);
    env = g_environ_setenv(env, "TEGRACAM_SIM_CONFIG", sim.path().c_str(), TRUE);
    const gchar* argv[] = {"gst-device-monitor-1.0", "Source/Video", nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // Blocks until the program has ended and collects both outputs. A false result means that it
    // could not be run at all, for example because it is not installed; its own failure shows in
    // status.
    const gboolean spawned =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                     &out, &err, &status, &error);
    g_strfreev(env);
    ASSERT_TRUE(spawned) << (error ? error->message : "");
    const std::string output = out ? out : "";
    const std::string errors = err ? err : "";
    g_free(out);
    g_free(err);

    // status is a wait status and not an exit code, so it has to be a normal exit before
    // WEXITSTATUS means anything.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    // Looks for the display names, the device class and the launch line of each camera, which has
    // to name the serial so that it can be copied into a pipeline.
    for (const char* text : {"MIPI-CAM 33M (10710286-tegra)", "MIPI-CAM 8M (20200002-tegra)",
                             "Source/Video/Device/kavo", "kavotegrasrc serial=10710286",
                             "kavotegrasrc serial=20200002"}) {
        EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output << errors;
    }
    // Each camera once, whatever other providers see of it.
    for (const char* node : {"/dev/video0", "/dev/video1"}) {
        // Both nodes belong to our cameras, so a v4l2src line for either would mean that the V4L2
        // provider was not hidden and the camera appears twice.
        EXPECT_EQ(output.find(std::string("v4l2src device=") + node), std::string::npos)
            << node << " listed by another provider\n"
            << output;
    }
}

} // namespace
