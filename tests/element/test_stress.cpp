// SPDX-License-Identifier: LGPL-2.1-or-later
// Many state cycles and device-monitor restarts in one process must give back
// every object, descriptor and mapping they took.

#include "element_support.h"
#include "fd_ballast.h"

#include <dirent.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// Runs before main: gst_init reads GST_TRACERS once, and the fixtures call it later.
const bool process_set_up = [] {
    const char* tracers = g_getenv("GST_TRACERS");
    const std::string wanted =
        tracers && *tracers ? std::string(tracers) + ";leaks" : std::string("leaks");
    g_setenv("GST_TRACERS", wanted.c_str(), TRUE);
    return true;
}();

constexpr int pipeline_cycles = 200;
constexpr int monitor_cycles = 100;
constexpr size_t frames_per_cycle = 3;

// Net change of live GStreamer objects and mini objects by type name.
using object_counts = std::map<std::string, int>;

GstTracer* find_leaks_tracer()
{
    GstTracer* found = nullptr;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* l = tracers; l; l = l->next) {
        if (!found && g_str_equal(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer")) {
            found = GST_TRACER(gst_object_ref(l->data));
        }
    }
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// The leaks tracer's activity log between checkpoints: which objects were made
// and are still alive, which older ones went. It names types and addresses
// only, so reading it holds no object alive.
class object_activity
{
public:
    explicit object_activity(GstTracer* tracer) : tracer_(tracer)
    {
        g_signal_emit_by_name(tracer_, "activity-start-tracking");
    }
    ~object_activity() { g_signal_emit_by_name(tracer_, "activity-stop-tracking"); }
    object_activity(const object_activity&) = delete;
    object_activity& operator=(const object_activity&) = delete;

    // Objects made minus objects gone since the previous checkpoint, by type.
    object_counts checkpoint()
    {
        GstStructure* log = nullptr;
        g_signal_emit_by_name(tracer_, "activity-get-checkpoint", &log);
        object_counts out;
        if (!log) {
            return out;
        }
        tally(log, "objects-created-list", +1, out);
        tally(log, "objects-removed-list", -1, out);
        gst_structure_free(log);
        return out;
    }

private:
    static void tally(const GstStructure* log, const char* field, int sign, object_counts& out)
    {
        const GValue* list = gst_structure_get_value(log, field);
        for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
            const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
            const gchar* type = gst_structure_get_string(entry, "type-name");
            out[type ? type : "?"] += sign;
        }
    }

    GstTracer* tracer_;
};

// Sums `more` into `into`.
void add(object_counts& into, const object_counts& more)
{
    for (const auto& [type, n] : more) {
        into[type] += n;
    }
}

// Types that gained objects, with how many.
std::string grown(const object_counts& counts)
{
    std::ostringstream out;
    for (const auto& [type, n] : counts) {
        if (n > 0) {
            out << type << " +" << n << "; ";
        }
    }
    return out.str();
}

// Anonymous mappings (heap, thread stacks, malloc's own) are not counted: how
// many there are depends on which thread GLib's pools happened to start, and
// glibc keeps freed thread stacks mapped. Every mapping we make is of a
// descriptor: the camera's capture buffers and the NVMM buffers.
struct resources {
    size_t descriptors = 0;
    size_t mappings = 0;       // of files and memfds
    size_t frame_mappings = 0; // of those, the frame buffers
    // What the descriptors are, for the message only.
    std::vector<std::string> descriptor_targets;

    bool operator==(const resources& o) const
    {
        return descriptors == o.descriptors && mappings == o.mappings &&
               frame_mappings == o.frame_mappings;
    }
};

std::ostream& operator<<(std::ostream& os, const resources& r)
{
    os << r.descriptors << " descriptors, " << r.mappings << " mappings of files ("
       << r.frame_mappings << " of frame buffers); descriptors:";
    for (const auto& target : r.descriptor_targets) {
        os << "\n  " << target;
    }
    return os;
}

resources count_resources()
{
    resources r;
    r.descriptors = kavo_test::open_descriptor_count();
    r.descriptor_targets = kavo_test::open_descriptor_targets();
    // address perms offset dev inode [path]
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string address, perms, offset, device;
        unsigned long inode = 0;
        fields >> address >> perms >> offset >> device >> inode;
        if (inode == 0) {
            continue;
        }
        ++r.mappings;
        if (line.find("/memfd:tegracam-sim-buffer") != std::string::npos ||
            line.find("/memfd:nvbuffer") != std::string::npos) {
            ++r.frame_mappings;
        }
    }
    return r;
}

class Stress : public element_test
{
protected:
    void SetUp() override
    {
        element_test::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(process_set_up);
        tracer_ = find_leaks_tracer();
        ASSERT_NE(tracer_, nullptr)
            << "the leaks tracer is not active (GST_TRACERS="
            << (g_getenv("GST_TRACERS") ? g_getenv("GST_TRACERS") : "") << ")";
    }
    void TearDown() override
    {
        activity_.reset();
        if (tracer_) {
            gst_object_unref(tracer_);
        }
    }

    // From here on, objects made and not given back count against the test.
    void start_tracking()
    {
        activity_.emplace(tracer_);
        baseline_ = count_resources();
        net_.clear();
    }
    // Objects and resources taken since start_tracking() and not given back.
    void expect_all_given_back(const char* when)
    {
        SCOPED_TRACE(when);
        settle_task_threads();
        add(net_, activity_->checkpoint());
        EXPECT_EQ(grown(net_), "") << "objects left alive";
        EXPECT_EQ(count_resources(), baseline_);
    }
    // Objects and resources the process holds now, to compare with later on.
    struct mark {
        object_counts net;
        resources counts;
    };
    mark take_mark()
    {
        settle_task_threads();
        add(net_, activity_->checkpoint());
        return {net_, count_resources()};
    }
    // Nothing piled up since `earlier`.
    void expect_no_growth_since(const mark& earlier, const char* when)
    {
        SCOPED_TRACE(when);
        const mark now = take_mark();
        object_counts growth = now.net;
        for (const auto& [type, n] : earlier.net) {
            growth[type] -= n;
        }
        EXPECT_EQ(grown(growth), "") << "objects piling up";
        EXPECT_EQ(now.counts, earlier.counts);
    }

    // A stopped pad task's thread drops its last reference to the task after
    // gst_task_join() returned; waiting for GStreamer's task threads to end
    // makes that drop come before a count.
    static void settle_task_threads() { gst_task_cleanup_all(); }

    GstTracer* tracer_ = nullptr;
    std::optional<object_activity> activity_;
    resources baseline_;
    object_counts net_; // since start_tracking()
};

// A small mode delivered as fast as the element takes frames.
nlohmann::json fast_camera_config(std::vector<nlohmann::json> cameras)
{
    auto cfg = kavo_test::config(std::move(cameras));
    cfg["pace"] = "unpaced";
    cfg["fill"] = "header";
    return cfg;
}

nlohmann::json small_camera(const std::string& node, const std::string& serial)
{
    auto cam = camera_with({mode(640, 480, "GREY", 1.0, 120.0)}, nlohmann::json::object(), serial);
    cam["node"] = node;
    return cam;
}

class Cycles : public Stress, public ::testing::WithParamInterface<path_case>
{
};

// One NULL -> PLAYING -> NULL round that sees a few frames and no error.
void play_and_stop(GstElement* pipeline, GstElement* sink)
{
    frame_collector frames(sink, 0, [](GstBuffer*) { return uint64_t{0}; });
    GstBus* bus = gst_element_get_bus(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const bool streamed = frames.wait_for(frames_per_cycle);
    // The pipeline flushes its bus in NULL: read the errors first.
    const auto errors = pop_errors(bus);
    gst_object_unref(bus);
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(errors.empty()) << errors.front().message << "\n" << errors.front().debug;
    ASSERT_TRUE(streamed) << "fewer than " << frames_per_cycle << " frames";
}

TEST_P(Cycles, StateCyclesGiveBackEverything)
{
    sim_config cfg(fast_camera_config({small_camera("video0", "10710286")}));
    const std::string description =
        std::string("kavotegrasrc name=src ! ") + GetParam().caps + " ! fakesink name=sink";

    // The first pipeline loads the plugin, registers types and starts
    // GStreamer's shared threads; none of that is ours to give back.
    auto run_pipeline = [&](int cycles, const std::function<void(int)>& after_cycle) {
        GstElement* pipeline = parse(description);
        ASSERT_NE(pipeline, nullptr);
        GstElement* sink = by_name(pipeline, "sink");
        for (int i = 0; i < cycles; ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            play_and_stop(pipeline, sink);
            if (HasFatalFailure()) {
                break;
            }
            after_cycle(i);
        }
        stop_within_watchdog(pipeline, "PLAYING -> NULL after a failed cycle");
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    };
    run_pipeline(2, [](int) {});
    ASSERT_FALSE(HasFailure());

    start_tracking();
    mark first_cycle;
    run_pipeline(pipeline_cycles, [&](int i) {
        if (i == 0) {
            first_cycle = take_mark();
        } else if (i == pipeline_cycles - 1) {
            // What piles up per cycle shows here, before finalisation could hide it.
            expect_no_growth_since(first_cycle, "in NULL, last cycle against the first");
        }
    });
    expect_all_given_back("after the pipeline is gone");
}

INSTANTIATE_TEST_SUITE_P(Paths, Cycles,
                         ::testing::Values(path_case{"System", "video/x-raw,format=GRAY8"},
                                           path_case{"Nvmm",
                                                     "video/x-raw(memory:NVMM),format=GRAY8"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Serials of our cameras a monitor lists.
std::vector<std::string> listed_serials(GstDeviceMonitor* monitor)
{
    std::vector<std::string> out;
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
        GstDevice* dev = GST_DEVICE(l->data);
        GstStructure* props = gst_device_get_properties(dev);
        if (props && gst_device_has_classes(dev, "Source/Video/Device/kavo")) {
            const gchar* serial = gst_structure_get_string(props, "serial");
            out.emplace_back(serial ? serial : "");
        }
        if (props) {
            gst_structure_free(props);
        }
    }
    g_list_free_full(devices, gst_object_unref);
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until the running monitor announced our devices added and removed
// as asked, in any order; drops every other message.
bool wait_for_announcements(GstBus* bus, bool want_added, bool want_removed)
{
    while (want_added || want_removed) {
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND,
            static_cast<GstMessageType>(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED));
        if (!msg) {
            return false;
        }
        GstDevice* dev = nullptr;
        const bool is_added = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_ADDED;
        if (is_added) {
            gst_message_parse_device_added(msg, &dev);
        } else {
            gst_message_parse_device_removed(msg, &dev);
        }
        if (dev && gst_device_has_classes(dev, "Source/Video/Device/kavo")) {
            (is_added ? want_added : want_removed) = false;
        }
        if (dev) {
            gst_object_unref(dev);
        }
        gst_message_unref(msg);
    }
    return true;
}

void drain(GstBus* bus)
{
    while (GstMessage* msg = gst_bus_pop(bus)) {
        gst_message_unref(msg);
    }
}

TEST_F(Stress, MonitorRestartsWhileCamerasComeAndGoGiveBackEverything)
{
    // Two of three cameras come and go: each run starts in the next state and
    // sees the one after it while running, so cameras change both unseen
    // between runs and under a running monitor.
    struct plugged {
        bool second;
        bool third;
    };
    const plugged states[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    auto cameras = [](plugged p) {
        std::vector<nlohmann::json> list{small_camera("video0", "10710286")};
        if (p.second) {
            list.push_back(small_camera("video1", "20200002"));
        }
        if (p.third) {
            list.push_back(small_camera("video2", "30300003"));
        }
        return fast_camera_config(list);
    };
    auto serials = [](plugged p) {
        std::vector<std::string> out{"10710286"};
        if (p.second) {
            out.emplace_back("20200002");
        }
        if (p.third) {
            out.emplace_back("30300003");
        }
        return out;
    };
    sim_config cfg(cameras(states[3]));

    auto run_monitor = [&](int cycles) {
        GstDeviceMonitor* monitor = gst_device_monitor_new();
        // Our provider alone: GStreamer 1.22's V4L2 provider now and then
        // keeps its main context (an eventfd) after a stop, since the idle
        // source that ends its loop returns whatever g_main_loop_quit left
        // in the return register.
        gst_device_monitor_add_filter(monitor, "Source/Video/kavo", nullptr);
        GstBus* bus = gst_device_monitor_get_bus(monitor);
        for (int i = 0; i < cycles; ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            const plugged at_start = states[(2 * i) % 4];
            const plugged while_running = states[(2 * i + 1) % 4];
            cfg.rewrite(cameras(at_start));
            // Not started, the provider looks there and then: its cameras
            // are opened for their caps and closed again.
            EXPECT_EQ(listed_serials(monitor), serials(at_start));
            gboolean started = FALSE;
            within_watchdog("device monitor start",
                            [&] { started = gst_device_monitor_start(monitor); });
            ASSERT_TRUE(started);
            EXPECT_EQ(listed_serials(monitor), serials(at_start));

            // The monitor polls; waiting to be told every time would take long.
            const bool watch = i % 20 >= 18;
            if (watch) {
                drain(bus);
            }
            cfg.rewrite(cameras(while_running));
            if (watch) {
                const bool added = (while_running.second && !at_start.second) ||
                                   (while_running.third && !at_start.third);
                const bool removed = (at_start.second && !while_running.second) ||
                                     (at_start.third && !while_running.third);
                EXPECT_TRUE(wait_for_announcements(bus, added, removed));
            }
            within_watchdog("device monitor stop", [&] { gst_device_monitor_stop(monitor); });
            EXPECT_EQ(listed_serials(monitor), serials(while_running));
            drain(bus);
        }
        gst_object_unref(bus);
        gst_object_unref(monitor);
    };
    run_monitor(2);
    ASSERT_FALSE(HasFailure());

    start_tracking();
    run_monitor(monitor_cycles);
    expect_all_given_back("after the monitor is gone");
}

} // namespace
