// SPDX-License-Identifier: LGPL-2.1-or-later
#include "device_state.h"

#include "cam_error.h"
#include "device_enumerator.h"
#include "helper/gstlog.h"
#include "helper/kavo_properties.h"
#include "prop_system/property_list_funcbased.h"
#include "v4l2_property.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <limits>

namespace tegra_mipi_cam
{

namespace
{

// The floor for the range offered by get_available_fps. Stream setup does not apply it: find_mode
// compares a requested rate with the limits of the modes themselves.
constexpr double lowest_offered_fps = 5.0;

// The generic category makes the code compare equal to std::errc values and gives it the usual
// errno text as its message.
std::error_code errno_code(int err)
{
    return std::error_code(err, std::generic_category());
}

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code last_errno()
{
    return errno_code(errno);
}

// Both rates are in frames per second, with the driver's scaling factor already divided out.
struct mode_rates {
    double lowest;
    double highest;
};

mode_rates rates_of(const stream_fmt_mode& mode)
{
    // A double, so the divisions below keep their fractions: a min_framerate of 1500 with a factor
    // of 1000 gives 1.5 fps. It must not be 0; get_available_stream_types drops such modes before
    // it stores the list.
    const double factor = mode.control.framerate_factor;
    return {mode.control.min_framerate / factor, mode.control.max_framerate / factor};
}

// A description with equal limits stands for one exact size; otherwise both limits belong to the
// range. The descriptions built by get_available_stream_types are of the exact kind.
bool admits(const helper::stream_type_desc& desc, const img::dim& dim)
{
    if (desc.dim_min == desc.dim_max)
        return desc.dim_min == dim;
    return desc.dim_min.width <= dim.width && dim.width <= desc.dim_max.width &&
           desc.dim_min.height <= dim.height && dim.height <= desc.dim_max.height;
}

// Of the modes covering the rate, the one with the lowest ceiling wins;
// null if none covers it.
const stream_fmt_mode* find_mode(const std::vector<stream_fmt_mode>& modes, double fps)
{
    // Points into the caller's vector, so the result is good only as long as that vector is left
    // unchanged.
    const stream_fmt_mode* chosen = nullptr;
    for (const auto& mode : modes) {
        const auto r = rates_of(mode);
        const bool match = r.lowest <= fps && fps <= r.highest;
        KAVO_LOG_DEBUG("Found mode with fps {}-{}, matching for {} - {}", r.lowest, r.highest, fps,
                       match ? "MATCH" : "NO MATCH");
        // With modes of 2-30 and 2-60 fps, a request for 25 takes the first and one for 45 the
        // second. The comparison is strict, so of two modes with the same ceiling the earlier one
        // stays.
        if (match && (!chosen || r.highest < rates_of(*chosen).highest))
            chosen = &mode;
    }
    return chosen;
}

v4l2_buffer capture_buffer(v4l2_memory memory)
{
    // Zeroed so that no field carries stack garbage into the ioctl. The index stays 0:
    // VIDIOC_DQBUF fills it in, while a caller that queues must set it first.
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = memory;
    return buf;
}

// A count of 0 is valid too: it asks the driver to free its buffers, which is how free_buffer_set
// uses it.
std::error_code request_buffers(linux_helper::file& f, unsigned count, v4l2_memory memory)
{
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = memory;
    return v4l2::xioctl(f.fd(), VIDIOC_REQBUFS, &req);
}

// What the process's camera objects hold of their cameras, so that one that
// finds its camera busy can tell who has it.
struct holdings {
    // Path of the video node. holders_in_process compares these strings to find the objects that
    // share a camera.
    std::string node;
    // Set through set_owner_name; while it is empty, messages say "another element".
    std::string owner;
    bool has_buffers = false;
    std::string held_frames; // still mapping the driver's memory
};

// Guards the table below. publish_holdings takes it while its callers already hold buffers_lock_,
// so buffers_lock_ must not be taken while this one is held, or two threads could block each
// other.
std::mutex& holdings_lock()
{
    static std::mutex lock;
    return lock;
}

// Touch the map only under holdings_lock. Its keys are object addresses, so the destructor has to
// remove its entry; otherwise a later object at the same address would inherit an old one's
// holdings.
std::map<const device_state*, holdings>& all_holdings()
{
    static std::map<const device_state*, holdings> all;
    return all;
}

// One read empties the counter (no EFD_SEMAPHORE).
void drain_eventfd(int fd)
{
    // The descriptor is created with EFD_NONBLOCK, so a drain with no wake-up pending returns at
    // once, and that failure is ignored on purpose.
    eventfd_t value;
    (void)::eventfd_read(fd, &value);
}

} // namespace

uint32_t calc_cpu_stride(img::fourcc fcc, int32_t width)
{
    // 64 bits: no width a caps string can carry overflows.
    const int64_t pitch = img::line_bytes(fcc, width);
    // Rounds up to the next multiple of 64: a line of 2464 bytes becomes 2527 and then, with the
    // low six bits cleared, 2496. A line of 3840 bytes is already a multiple and stays as it is.
    // setup_stream and queue_cpu_buffers both call this, so the stride given to the driver and the
    // one stored with the buffers agree.
    return static_cast<uint32_t>((pitch + 63) & ~int64_t(63));
}

device_state::device_state() : data(std::make_unique<device_data>())
{
    // Ends a sleeping capture wait for two reasons: a flush from set_flushing_state, or a failed
    // requeue in requeue_buffer that needs another try. Both writers check that it is open, so a
    // failure here is logged and construction goes on.
    wake_event_ = linux_helper::file(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_event_.is_open())
        KAVO_LOG_ERROR("Failed to create the wake-up eventfd ({})", last_errno().message());
    // capture_wait::stall calls this on a timeout. The lambda keeps a pointer to this object, so
    // the object must stay at its address. As wait_ is also handed to the maker of the NVMM
    // buffers, its stalls are classified and reported in the same way.
    wait_.on_stall = [this](bool all_held, unsigned in_a_row) {
        const auto kind = classify_stall(all_held);
        if (stall_callback)
            stall_callback(kind, in_a_row);
        return kind;
    };
}

device_state::~device_state()
{
    // Goes before the erase below, because closing an open camera publishes its holdings and would
    // put the entry back.
    close();
    {
        std::scoped_lock lck(holdings_lock());
        all_holdings().erase(this);
    }
    // Frames hold their element, and so this object, until they are back.
    std::scoped_lock lck(buffers_lock_);
    // Drops the mappings and copies kept for frames that outlived their buffer set.
    orphans_.clear();
}

// The video descriptor alone decides. open_camera installs it together with the control
// descriptor, and close takes both away.
bool device_state::is_open() const
{
    return data->video_file.is_open();
}

namespace
{

// "serial '123' asked for; found: 1, 2; /dev/video2: Permission denied"
std::string describe_search(const std::string& serial, const device_listing& listing)
{
    // An empty serial means that the first camera would have been taken, so the text says that no
    // serial was given.
    std::string text = serial.empty() ? "no serial given" : "serial '" + serial + "' asked for";
    text += "; found: ";
    if (listing.devices.empty())
        text += "none";
    for (size_t i = 0; i < listing.devices.size(); ++i)
        text += (i ? ", " : "") + listing.devices[i].serial;
    for (const auto& failed : listing.unopened)
        text += "; " + failed.path + ": " + failed.error.message();
    return text;
}

} // namespace

// Closes the current camera first, so a failed search leaves the object closed. An empty serial
// takes the first camera listed; otherwise the serial must match exactly. The details of a failure
// go to open_failure_detail_.
std::error_code device_state::open(std::string serial)
{
    close();
    open_failure_detail_.clear();
    open_warning_.clear();

    const auto listing = list_qor_tegracam_devices();
    const auto& devices = listing.devices;
    // A node we could not open may well be the camera asked for: its errno
    // (EACCES, EBUSY) says more than "no such device".
    const auto not_found = [&]() {
        // The text lists the cameras found and the nodes that failed to open. The error returned
        // is that of the first such node, or ENODEV if there was none.
        open_failure_detail_ = describe_search(serial, listing);
        return listing.unopened.empty() ? errno_code(ENODEV) : listing.unopened.front().error;
    };
    // Points into listing, which therefore has to live until open_camera has returned.
    const helper::device_info* found = nullptr;
    if (serial.empty()) {
        KAVO_LOG_INFO("No serial number supplied, trying to open first device");
        if (devices.empty()) {
            KAVO_LOG_ERROR("Trying to open first device -- No device found");
            return not_found();
        }
        found = &devices.front();
    } else {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const helper::device_info& d) { return d.serial == serial; });
        if (it == devices.end()) {
            KAVO_LOG_ERROR("No device found '{}'", serial);
            return not_found();
        }
        found = &*it;
    }
    return open_camera(*found);
}

// Repeats the close and the clearing done by open, so it also works when called directly with a
// known camera. Nothing is installed in data until the checks have passed.
std::error_code device_state::open_camera(const helper::device_info& camera)
{
    close();
    open_failure_detail_.clear();
    open_warning_.clear();

    // Stored before anything can fail, because the messages below and explain_open_failure take
    // the serial and path from it.
    info = camera;
    KAVO_LOG_INFO("Opening device {} {} @ {}", info.model, info.serial, info.identifier);

    // Said by the element's message, not logged here.
    const auto failed_at = [&](const std::string& what, std::error_code ec) {
        open_failure_detail_ = "serial '" + info.serial + "': " + what + ": " + ec.message();
    };

    // Both descriptors stay local until the node proved to be a capture
    // device, so a failure leaves the object closed.
    auto video = linux_helper::file::open_rw(info.identifier);
    if (!video) {
        failed_at(info.identifier, video.error());
        return video.error();
    }
    // A camera has two nodes: identifier is the video node that streams, device_path the one
    // through which the properties and the line-trim control are reached.
    auto control = linux_helper::file::open_rw(info.device_path);
    if (!control) {
        failed_at(info.device_path, control.error());
        return control.error();
    }

    v4l2_capability cap{};
    if (auto ec = v4l2::xioctl(video.value().fd(), VIDIOC_QUERYCAP, &cap)) {
        failed_at("VIDIOC_QUERYCAP on " + info.identifier, ec);
        return make_error_code(status::streaming_caps_fetch_failed);
    }
    // Both capabilities are required. If the node has just one of the two bits, the masked value
    // differs from needed and the camera is refused.
    const uint32_t needed = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    if ((cap.capabilities & needed) != needed) {
        open_failure_detail_ = info.identifier + " is no streaming capture device";
        return make_error_code(status::streaming_caps_fetch_failed);
    }

    // A probe: the format read here is not used, the call just has to succeed for the capture
    // buffer type.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (auto ec = v4l2::xioctl(video.value().fd(), VIDIOC_G_FMT, &fmt)) {
        failed_at("VIDIOC_G_FMT on " + info.identifier, ec);
        return make_error_code(status::streaming_caps_fetch_failed);
    }

    // From here on is_open() is true. The control descriptor is shared with the property
    // container, so a property call still running during close keeps a valid descriptor.
    data->video_file = std::move(video.value());
    data->control_file = std::make_shared<linux_helper::file>(std::move(control.value()));
    data->properties = build_v4l2_properties(data->control_file);
    return {};
}

// The order matters: the stride, the stream and the buffers are dealt with while the video
// descriptor is still open, and the holdings are published after it has closed. On a closed object
// this just resets the control file, the properties and the format list.
void device_state::close()
{
    if (data->video_file.is_open()) {
        restore_stride();
        // stop_stream does nothing once stream_configured is false, so the flag is cleared after
        // the call.
        if (stream_configured) {
            stop_stream();
            if (smpg_height != 0)
                v4l2::write_property_i32(*data->control_file, ctrl::subtract_smpg_height, 0);
            stream_configured = false;
        }
        {
            // Held frames keep their memory past the close; nothing is
            // queued on this descriptor any more. Freed first: a kernel that
            // cannot orphan mapped buffers would keep them, and the camera
            // with them, for as long as a frame is held.
            std::scoped_lock lck(buffers_lock_);
            // Orphans count here too, since frames of an earlier set may still pin memory at the
            // driver. With neither buffers nor orphans there is nothing to free, but
            // release_buffer_set still moves the generation on.
            if (!buffers_.empty() || !orphans_.empty())
                (void)free_buffer_set();
            else
                release_buffer_set();
        }
        data->video_file.close();
        std::scoped_lock lck(buffers_lock_);
        publish_holdings(false);
    }
    // Replaced rather than closed, so another holder of the old shared pointer can finish with it.
    data->control_file = std::make_shared<linux_helper::file>();
    // The container may outlive this in a call still running; the camera is
    // released when that call returns.
    data->properties.reset();
    // An empty list makes get_available_stream_types query the next camera instead of answering
    // with this one's modes.
    data->stream_formats.clear();
}

// Reads three tables with one record per sensor mode and groups the modes by format, size and
// memory kind. The result is kept until close and answers later calls. On failure the list comes
// back empty with the reason in open_failure_detail_; a line-trim control that fails to read just
// leaves a text in open_warning_.
std::vector<helper::stream_type_desc> device_state::get_available_stream_types()
{
    std::vector<helper::stream_type_desc> out;
    if (!is_open())
        return out;

    auto descs_of = [](const std::vector<stream_fmt_data>& formats) {
        std::vector<helper::stream_type_desc> descs;
        descs.reserve(formats.size());
        for (const auto& f : formats)
            descs.push_back(f.desc);
        return descs;
    };
    // An empty list is not treated as an answer, so a call after a failed one asks the driver
    // again.
    if (!data->stream_formats.empty())
        return descs_of(data->stream_formats);

    const auto failed = [this](const std::string& why) { explain_open_failure(why); };
    auto images = v4l2::read_property_data_1d<sensor_image_properties>(data->video_file,
                                                                       ctrl::mode_image_properties);
    if (!images) {
        KAVO_LOG_ERROR("Failed to query sensor image properties ({})", images.error().message());
        failed("Failed to query sensor image properties (" + images.error().message() + ")");
        return out;
    }
    auto controls = v4l2::read_property_data_1d<sensor_control_properties>(
        data->video_file, ctrl::mode_control_properties);
    if (!controls) {
        KAVO_LOG_ERROR("Failed to query sensor control properties ({})",
                       controls.error().message());
        failed("Failed to query sensor control properties (" + controls.error().message() + ")");
        return out;
    }
    auto raws = v4l2::read_property_data_1d<uint32_t>(*data->control_file, ctrl::mode_raw_fourcc);
    if (!raws) {
        KAVO_LOG_ERROR("Failed to query raw fourcc data ({})", raws.error().message());
        failed("Failed to query raw fourcc data (" + raws.error().message() + ")");
        return out;
    }

    // Absent on cameras without line trim (EINVAL); any other failure leaves
    // the heights untrimmed, which the user must hear about.
    const auto trim =
        v4l2::read_property_int(*data->control_file, ctrl::subtract_smpg_height, false);
    // Number of lines taken off the sensor height, and also the sign that the trim control exists:
    // setup_stream and the closing code write the control only if this is not 0. The value read
    // from the control does not matter, just that it could be read.
    smpg_height = trim ? 4 : 0;
    const std::error_code trim_error =
        trim || trim.error() == std::errc::invalid_argument ? std::error_code{} : trim.error();

    const auto& image = images.value();
    const auto& control = controls.value();
    const auto& raw = raws.value();
    // The tables are read side by side below with the mode number as index, so tables of different
    // lengths cannot be matched up and would be read past their end.
    if (raw.size() != image.size()) {
        KAVO_LOG_ERROR("mode_image_properties and mode_raw_fourcc arrays disagree on mode count "
                       "({} vs {})",
                       image.size(), raw.size());
        failed("the sensor-mode tables disagree: " + std::to_string(image.size()) +
               " image records, " + std::to_string(raw.size()) + " raw fourccs");
        return out;
    }
    if (raw.size() != control.size()) {
        KAVO_LOG_ERROR("mode_control_properties and mode_raw_fourcc arrays disagree on mode count "
                       "({} vs {})",
                       control.size(), raw.size());
        failed("the sensor-mode tables disagree: " + std::to_string(control.size()) +
               " control records, " + std::to_string(raw.size()) + " raw fourccs");
        return out;
    }

    std::vector<stream_fmt_data> formats;
    for (uint32_t i = 0; i < image.size(); ++i) {
        const auto& img_rec = image[i];
        KAVO_LOG_INFO("Mode {}: {}x{}, format = {:x} raw = {:x}", i, img_rec.width, img_rec.height,
                      img_rec.pixel_format, raw[i]);
        // The height must exceed the trimmed lines, since they are subtracted below: with a trim
        // of 4, a height of 4 would leave an empty image. The upper limits keep the casts to
        // int32_t exact, and the factor is a divisor in rates_of.
        if (img_rec.width == 0 || img_rec.height <= smpg_height ||
            img_rec.width > uint32_t(std::numeric_limits<int32_t>::max()) ||
            img_rec.height > uint32_t(std::numeric_limits<int32_t>::max()) ||
            control[i].framerate_factor == 0) {
            KAVO_LOG_WARN("Mode {} ignored: its size or frame-rate factor makes no sense", i);
            continue;
        }

        // A raw fourcc of 0 means that the table has none for this mode; the V4L2 pixel format
        // then decides.
        const img::fourcc fcc = raw[i] != 0 ? static_cast<img::fourcc>(raw[i])
                                            : img::from_v4l2_pixel_format(img_rec.pixel_format);

        helper::stream_type_desc desc;
        desc.fourcc = fcc;
        desc.dim_min = {static_cast<int32_t>(img_rec.width),
                        static_cast<int32_t>(img_rec.height - smpg_height)};
        desc.dim_max = desc.dim_min;
        desc.dim_step = {1, 1};

        // Keeps i as the driver's mode number, which setup_stream writes to the sensor_mode
        // control. It must not become a position in the filtered list: if mode 1 is ignored, mode
        // 2 is still mode 2.
        const stream_fmt_mode mode{i, img_rec, control[i]};
        // Offers the mode once per memory kind. Two modes that differ just in their rates end in
        // the same entries: one for NVMM and one for system memory, with both modes in each.
        for (auto memory : {helper::buffer_memory::nvmm, helper::buffer_memory::system}) {
            desc.memory = memory;
            auto it = std::find_if(formats.begin(), formats.end(),
                                   [&](const stream_fmt_data& f) { return f.desc == desc; });
            if (it != formats.end())
                it->modes.push_back(mode);
            else
                formats.push_back(stream_fmt_data{desc, {mode}});
        }
    }

    if (trim_error) {
        std::string heights;
        for (const auto& f : formats) {
            const std::string h = std::to_string(f.desc.dim_min.height);
            // The commas on both sides make whole numbers match, so 108 is not taken as present
            // because 1080 is. Without this check a height would be listed again for its second
            // memory kind.
            if (("," + heights + ",").find("," + h + ",") == std::string::npos)
                heights += (heights.empty() ? "" : ",") + h;
        }
        open_warning_ = "Could not read the line-trim control subtract_smpg_height (0x00983103): " +
                        trim_error.message() + "; offering the sensor's untrimmed heights " +
                        (heights.empty() ? std::string("(none)") : heights);
        KAVO_LOG_ERROR("{}", open_warning_);
    }

    if (formats.empty())
        failed(image.empty() ? "the driver reports no sensor mode" : "no sensor mode is usable");
    // Stored at the very end, so the early returns above leave no partial list behind.
    data->stream_formats = std::move(formats);
    return descs_of(data->stream_formats);
}

void device_state::explain_open_failure(const std::string& why)
{
    open_failure_detail_ = "serial '" + info.serial + "' at " + info.identifier + ": " + why;
}

// Searches the list filled by get_available_stream_types, so before that has run it finds nothing.
// The pointer goes into that list and is dead once close has cleared it.
const stream_fmt_data* device_state::find_stream_format(const img::img_type& type,
                                                        helper::buffer_memory memory) const
{
    for (const auto& f : data->stream_formats) {
        if (f.desc.fourcc == type.fourcc && f.desc.memory == memory && admits(f.desc, type.dim))
            return &f;
    }
    return nullptr;
}

helper::framerate_data device_state::get_available_fps(img::img_type type,
                                                       helper::buffer_memory memory)
{
    if (!is_open())
        return {};
    const auto* format = find_stream_format(type, memory);
    if (!format) {
        KAVO_LOG_ERROR("Failed to fetch stream format from pre filled list");
        return {};
    }

    // Starting values that the first mode replaces. A stored format has at least one mode, because
    // it is created together with one.
    double lo = DBL_MAX;
    double hi = 0.0;
    for (const auto& mode : format->modes) {
        const auto r = rates_of(mode);
        lo = std::min(lo, r.lowest);
        hi = std::max(hi, r.highest);
    }
    // Slow modes are offered from 5 fps up, but a range never runs backwards.
    const double minimum = std::min(std::max(lo, lowest_offered_fps), hi);
    return helper::framerate_data{false, {minimum, hi}};
}

std::vector<helper::device_info> device_state::get_device_list()
{
    return enumerate_qor_tegracam_devices();
}

std::shared_ptr<prop_system::property_interface> device_state::prop_interface()
{
    // One shared empty list stands in while no camera is open, so callers such as classify_stall
    // can use the result without a null check.
    static const auto empty = std::make_shared<prop_system::property_list_funcbased>();
    if (is_open() && data->properties)
        return data->properties;
    return empty;
}

// Programs the driver in a fixed order: sensor mode, stride, format, frame rate, buffers, then the
// last controls. setup_step_ names the current step; an error return leaves it set, so that the
// failure can be described, and success clears it. A failed setup is not undone here: close_stream
// or close puts the stride back, and reclaim_buffers or close drops the buffers.
std::error_code device_state::setup_stream(img::img_type type, helper::buffer_memory memory,
                                           double fps, const nvmm_buffers_setup& make_nvmm_buffers)
{
    if (!is_open())
        return errno_code(EBADF);

    KAVO_LOG_INFO("setup-stream for '{}': {} ({}x{}) [{}B] @{}hz", info.serial,
                  img::fcc_to_string(type.fourcc), type.dim.width, type.dim.height,
                  type.buffer_size, fps);

    setup_step_ = "choosing the sensor mode";
    const auto* format = find_stream_format(type, memory);
    if (!format) {
        KAVO_LOG_ERROR("Failed to find img_type in stream format list");
        return make_error_code(status::streaming_caps_fetch_failed);
    }

    const stream_fmt_mode* chosen = find_mode(format->modes, fps);
    if (!chosen) {
        KAVO_LOG_ERROR("Failed to find matching mode in stream format");
        return make_error_code(status::streaming_caps_fetch_failed);
    }

    auto& video = data->video_file;
    setup_step_ = "setting the sensor mode";
    if (auto ec = v4l2::write_property_i64(video, ctrl::sensor_mode, chosen->mode_index)) {
        KAVO_LOG_ERROR("Failed to set sensor mode id ({})", ec.message());
        return ec;
    }

    // The channel driver takes the larger of its stored stride and the
    // bytesperline asked for at S_FMT and sizes the queue from that at
    // REQBUFS, so the stride this stream's buffers need goes first.
    const uint32_t driver_height = static_cast<uint32_t>(type.dim.height) + smpg_height;
    uint32_t stride = 0;
    if (format->desc.memory == helper::buffer_memory::nvmm) {
        if (!make_nvmm_buffers) {
            KAVO_LOG_ERROR("No one to make the NVMM buffers");
            return errno_code(EINVAL);
        }
        setup_step_ = "choosing the NVMM buffers";
        std::string why;
        auto pitch = make_nvmm_buffers.pitch(driver_height, why);
        if (!pitch) {
            KAVO_LOG_ERROR("{}", why);
            setup_step_ += " (" + why + ")";
            return pitch.error();
        }
        stride = pitch.value();
    } else {
        stride = calc_cpu_stride(type.fourcc, type.dim.width);
    }
    setup_step_ = "setting the preferred stride";
    // Taken once and kept until restore_stride. A second setup before that would otherwise save
    // the stride of our own first stream as the one to put back.
    if (!stride_before_) {
        // Put back at close: the driver keeps it for whoever streams next.
        if (auto before = v4l2::read_property_int(video, ctrl::vi_preferred_stride, false))
            stride_before_ = before.value();
    }
    KAVO_LOG_INFO("Setting VI preferred stride to {}", stride);
    if (auto ec = v4l2::write_property_i32(video, ctrl::vi_preferred_stride,
                                           static_cast<int32_t>(stride))) {
        KAVO_LOG_ERROR("Failed to set preferred stride ({})", ec.message());
        return ec;
    }

    setup_step_ = "setting the format (VIDIOC_G_FMT/VIDIOC_S_FMT)";
    // Read first, so the fields not set below go back to the driver with its current values.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (auto ec = v4l2::xioctl(video.fd(), VIDIOC_G_FMT, &fmt)) {
        KAVO_LOG_ERROR("Failed to get format");
        return ec;
    }
    // The driver captures the full sensor height; the trimmed lines never
    // reach the caps. The mode's own line, never an earlier format's.
    fmt.fmt.pix.width = static_cast<uint32_t>(type.dim.width);
    fmt.fmt.pix.height = driver_height;
    fmt.fmt.pix.pixelformat = chosen->image.pixel_format;
    fmt.fmt.pix.bytesperline = static_cast<uint32_t>(img::line_bytes(type.fourcc, type.dim.width));
    fmt.fmt.pix.sizeimage = type.buffer_size;
    if (auto ec = v4l2::xioctl(video.fd(), VIDIOC_S_FMT, &fmt)) {
        KAVO_LOG_ERROR("Failed to set format for img_type");
        return ec;
    }
    // VIDIOC_S_FMT writes back what the driver accepted. Buffers laid out at another line length
    // would give a skewed picture, so a difference ends the setup.
    if (fmt.fmt.pix.bytesperline != stride) {
        KAVO_LOG_ERROR("The driver took lines of {} bytes, not the {} its buffers are laid out at",
                       fmt.fmt.pix.bytesperline, stride);
        setup_step_ += " (the driver took lines of " + std::to_string(fmt.fmt.pix.bytesperline) +
                       " bytes, not " + std::to_string(stride) + ")";
        return errno_code(EINVAL);
    }

    setup_step_ = "setting the frame rate";
    // The control takes the rate times the mode's factor as a whole number: 12.5 fps with a factor
    // of 1000 is written as 12500. Digits finer than the factor are cut off.
    const auto rate_value = static_cast<int64_t>(chosen->control.framerate_factor * fps);
    if (auto ec = v4l2::write_property_i64(video, ctrl::frame_rate, rate_value)) {
        KAVO_LOG_ERROR("Failed to set frame rate ({})", ec.message());
        return ec;
    }

    switch (format->desc.memory) {
    case helper::buffer_memory::system:
        KAVO_LOG_INFO("Starting CPU stream");
        setup_step_ = "queueing the capture buffers";
        if (auto ec = queue_cpu_buffers(type, stream_buffer_count))
            return ec;
        break;
    case helper::buffer_memory::nvmm: {
        setup_step_ = "setting up the NVMM buffers";
        if (auto ec = request_buffers(video, stream_buffer_count, V4L2_MEMORY_DMABUF)) {
            KAVO_LOG_ERROR("VIDIOC_REQBUFS failed ({})", ec.message());
            return ec;
        }
        {
            // publish_holdings reads orphans_, which a frame coming back on another thread may
            // change, hence the lock.
            std::scoped_lock lck(buffers_lock_);
            publish_holdings(true);
        }
        KAVO_LOG_INFO("Device configured for {} x V4L2_MEMORY_DMABUF", stream_buffer_count);
        KAVO_LOG_INFO("Starting NVMM stream");
        // The buffers' waits must end as soon as the element unlocks; they
        // take the wake-up descriptor as the sign of it, so a wake-up left
        // from a system-memory stream goes first.
        if (!flushing_state && wake_event_.is_open())
            drain_eventfd(wake_event_.fd());
        // Built from the values the driver returned at VIDIOC_S_FMT, not from those asked for,
        // since it sizes frames by its own.
        const frame_format driver_format{fmt.fmt.pix.bytesperline, fmt.fmt.pix.height,
                                         fmt.fmt.pix.sizeimage};
        std::string why;
        if (auto ec = make_nvmm_buffers.make(video.fd(), wake_event_.fd(), wait_,
                                             stream_buffer_count, driver_format, why)) {
            if (!why.empty())
                setup_step_ += " (" + why + ")";
            return ec;
        }
        break;
    }
    default:
        KAVO_LOG_ERROR("Invalid memory tag '{}'", static_cast<uint32_t>(format->desc.memory));
        return errno_code(EINVAL);
    }

    setup_step_ = "setting the bypass mode";
    if (auto ec = v4l2::write_property_i32(video, ctrl::bypass_mode, 0)) {
        KAVO_LOG_ERROR("Failed to set bypass mode 0 ({})", ec.message());
        return ec;
    }
    // Switched on as the last control; close and close_stream set it back to 0 after stopping the
    // stream.
    if (smpg_height != 0) {
        if (auto ec =
                v4l2::write_property_i32(*data->control_file, ctrl::subtract_smpg_height, 1)) {
            KAVO_LOG_ERROR("Failed to enable subtract_smpg_height  ({})", ec.message());
            return ec;
        }
    }
    // Set once everything has succeeded. Until then stop_stream does nothing, so a half-made setup
    // is not stopped as if it were a stream.
    stream_configured = true;
    setup_step_.clear();
    return {};
}

// Has the driver allocate the buffers, then maps and queues them one by one. VIDIOC_REQBUFS must
// come first, because VIDIOC_QUERYBUF can describe only buffers that exist. After an error the
// entries made so far stay in buffers_ until reclaim_buffers or close.
std::error_code device_state::queue_cpu_buffers(const img::img_type& type, unsigned count)
{
    // Entries left from an earlier set would shift the new ones, and a buffer's place in buffers_
    // has to equal its index at the driver.
    if (!buffers_.empty()) {
        KAVO_LOG_ERROR("buffers_ is not empty, unexpected internal state");
        return errno_code(EPROTO);
    }

    // Stream setup programmed the stride before the format.
    const uint32_t stride = calc_cpu_stride(type.fourcc, type.dim.width);
    auto& video = data->video_file;
    if (auto ec = request_buffers(video, count, V4L2_MEMORY_MMAP)) {
        KAVO_LOG_ERROR("VIDIOC_REQBUFS for {} mapped buffers failed ({})", count, ec.message());
        return ec;
    }
    // Planar formats carry their chroma planes below the pitch x height lines.
    const uint64_t frame_bytes =
        img::frame_bytes(type.fourcc, stride, static_cast<uint32_t>(type.dim.height));
    // The size is computed in 64 bits and checked before it is narrowed; a frame over 4 GiB would
    // otherwise wrap to a small number.
    if (frame_bytes > std::numeric_limits<uint32_t>::max()) {
        KAVO_LOG_ERROR("A frame of {} bytes is too large", frame_bytes);
        return errno_code(EOVERFLOW);
    }
    const auto frame_size = static_cast<uint32_t>(frame_bytes);

    std::scoped_lock lck(buffers_lock_);
    buffers_.reserve(count);
    // A buffer the driver refused once is kept and queued again by the
    // capture wait; the stream can start as long as one buffer is queued.
    unsigned queued = 0;
    std::error_code queue_error;
    for (unsigned i = 0; i < count; ++i) {
        v4l2_buffer buf{};
        // The entry is appended in the same order, so buffers_[i] belongs to driver buffer i. The
        // capture, requeue and retry code all rely on that.
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (auto ec = v4l2::xioctl(video.fd(), VIDIOC_QUERYBUF, &buf)) {
            KAVO_LOG_ERROR("VIDIOC_QUERYBUF failed ({})", ec.message());
            return ec;
        }
        auto map = linux_helper::mapping::map_read_only(video.fd(), buf.length, buf.m.offset);
        if (!map) {
            KAVO_LOG_ERROR("mmap failed");
            KAVO_LOG_DEBUG("mmap of buffer {} ({} bytes) failed: {}", i, buf.length,
                           map.error().message());
            return errno_code(EOPNOTSUPP);
        }
        const auto ec = v4l2::xioctl(video.fd(), VIDIOC_QBUF, &buf);
        // Appended whether or not the queueing worked: leaving out a refused buffer would break
        // the match of positions and indexes, and park needs the entry.
        buffers_.emplace_back(img::img_type{type.fourcc, type.dim, frame_size},
                              std::move(map.value()), stride);
        if (ec) {
            KAVO_LOG_WARN("VIDIOC_QBUF of buffer {} failed ({}); queued again when capturing", i,
                          ec.message());
            queue_error = ec;
            park(buffers_.back());
        } else {
            ++queued;
        }
    }
    // Published even if nothing could be queued, because the driver has allocated the buffers and
    // the camera is occupied by them.
    publish_holdings(true);
    if (queued == 0) {
        KAVO_LOG_ERROR("VIDIOC_QBUF failed ({})", queue_error.message());
        return queue_error;
    }
    return {};
}

// Needs a successful setup_stream first, as the driver refuses to start without buffers. The error
// of the previous run is cleared here, so a later failure is not confused with it.
std::error_code device_state::start_stream()
{
    if (!is_open())
        return errno_code(EBADF);
    last_capture_error_ = {};
    wait_.frame_taken();

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    auto ec = v4l2::xioctl(data->video_file.fd(), VIDIOC_STREAMON, &type);
    if (!ec)
        return {};
    // The two cases differ just in what is logged; the error goes back to the caller in both, and
    // any other error is returned without a message here.
    if (ec == std::errc::invalid_argument) {
        KAVO_LOG_INFO("Unable to set ioctl VIDIOC_STREAMON\nThe buffer type is not supported, or "
                      "no buffers have been allocated (memory mapping) or enqueued (output) "
                      "yet.\nerr = {}",
                      ec.message());
    } else if (ec == std::errc::broken_pipe) {
        KAVO_LOG_INFO("Unable to set ioctl VIDIOC_STREAMON\nThe driver implements pad-level "
                      "format configuration and the pipeline configuration is invalid.\nerr = {}",
                      ec.message());
    }
    return ec;
}

// Hands a buffer to the driver and, if that is refused, marks it for queue_idle_buffers. The index
// in buf must be that of entry. False means that the buffer is parked, not lost.
bool device_state::queue_or_park(buffer_info& entry, v4l2_buffer& buf, const char* what)
{
    if (auto ec = v4l2::xioctl(data->video_file.fd(), VIDIOC_QBUF, &buf)) {
        KAVO_LOG_ERROR("VIDIOC_QBUF failed{} ({})", what, ec.message());
        park(entry);
        return false;
    }
    return true;
}

void device_state::park(buffer_info& entry)
{
    // Counted first: a wait that sees the count looks at the flags.
    ++buffers_parked_;
    entry.needs_queue = true;
}

// Tries each parked buffer once. A refused one is parked again and the loop goes on, so one bad
// buffer does not hold up the rest. The last error is returned even if other buffers were queued,
// so the caller counts them before giving up.
std::error_code device_state::queue_idle_buffers()
{
    std::error_code queue_error;
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
        auto& entry = buffers_[i];
        // Clears the flag and reads its old value in one step, so a buffer parked by another
        // thread meanwhile is neither missed nor queued twice.
        if (!entry.needs_queue.exchange(false))
            continue;
        --buffers_parked_;
        auto buf = capture_buffer(V4L2_MEMORY_MMAP);
        buf.index = i;
        if (auto ec = v4l2::xioctl(data->video_file.fd(), VIDIOC_QBUF, &buf)) {
            KAVO_LOG_ERROR("VIDIOC_QBUF of idle buffer {} failed ({})", i, ec.message());
            queue_error = ec;
            park(entry);
        }
    }
    return queue_error;
}

// A buffer is out, parked or queued, and the last is what remains: of 5 buffers with 2 out and 1
// parked, 2 are at the driver.
device_state::buffer_census device_state::count_buffers() const
{
    buffer_census census;
    for (const auto& entry : buffers_) {
        if (entry.in_use)
            ++census.out;
        else if (entry.needs_queue)
            ++census.parked;
    }
    census.queued = static_cast<unsigned>(buffers_.size()) - census.out - census.parked;
    return census;
}

// Waits for one frame in system memory and hands it out, to be given back through requeue_buffer.
// Each pass looks for a flush, retries parked buffers, sleeps on the device and the wake-up
// descriptor, and then dequeues. Timeouts and interrupted waits start another pass; a failure
// leaves its reason in last_capture_error_.
wait_outcome device_state::wait_for_next_img(captured_frame& frame)
{
    if (!is_open()) {
        last_capture_error_ = errno_code(EBADF);
        return wait_outcome::failed;
    }
    const int video_fd = data->video_file.fd();

    for (;;) {
        if (flushing_state) {
            // A frame already done goes straight back so the driver keeps its five buffers.
            const auto ready = v4l2::wait_readable({video_fd}, std::chrono::milliseconds(0));
            if (ready.result > 0 && ready.readable[0]) {
                auto buf = capture_buffer(V4L2_MEMORY_MMAP);
                if (auto ec = v4l2::xioctl(video_fd, VIDIOC_DQBUF, &buf)) {
                    KAVO_LOG_WARN("VIDIOC_DQBUF failed in flushing_state ({})", ec.message());
                } else if (buf.index < buffers_.size()) {
                    queue_or_park(buffers_[buf.index], buf, " in flushing_state");
                }
            }
            return wait_outcome::flushing;
        }

        // Buffers whose queueing failed are retried; without a buffer at
        // the driver and none to come back from downstream, no frame can
        // ever arrive.
        if (buffers_parked_ > 0) {
            if (const auto queue_error = queue_idle_buffers()) {
                const auto census = count_buffers();
                // Gives up only if the driver has no buffer and none is out. With four parked and
                // one downstream, the returning frame can still get the capture going, so the wait
                // continues.
                if (census.queued == 0 && census.out == 0) {
                    KAVO_LOG_ERROR("No buffer left to capture into: requeueing failed ({})",
                                   queue_error.message());
                    last_capture_error_ = queue_error;
                    return wait_outcome::failed;
                }
            }
        }

        // A camera waiting for its trigger may wait longer; the wait then goes on.
        const auto ready = wait_.wait(video_fd, wake_event_.fd(), -1, wait_.timeout);
        if (ready.error != 0) {
            if (ready.error == EINTR) {
                KAVO_LOG_WARN("select: EINTR");
                continue;
            }
            KAVO_LOG_ERROR("select failed, errno = {}", ready.error);
            last_capture_error_ = errno_code(ready.error);
            return wait_outcome::failed;
        }
        if (ready.timed_out) {
            const auto census = count_buffers();
            // True if the driver has nothing to fill while frames are still out: the delay then
            // comes from downstream, not from the camera.
            const auto kind = wait_.stall(census.queued == 0 && census.out > 0);
            if (kind == stall_kind::waiting_for_trigger)
                KAVO_LOG_DEBUG("select timeout (waiting for a trigger)");
            else
                KAVO_LOG_ERROR("select timeout");
            continue;
        }
        const bool frame_ready = ready.device;
        if (ready.wake_up) {
            // A flush, or a failed requeue to retry. The flush's wake-up
            // stays until the flush ends; a leftover one is dropped. The
            // flag is set before the wake-up, and looked at again on top.
            if (!flushing_state)
                drain_eventfd(wake_event_.fd());
            // If a flush begins between the check above and the drain, the drain may swallow its
            // wake-up. The flag was set before that wake-up was written, so this second look still
            // sees it.
            if (flushing_state)
                continue;
        }
        // Just a wake-up: the next pass retries the buffers that were parked.
        if (!frame_ready)
            continue;

        auto buf = capture_buffer(V4L2_MEMORY_MMAP);
        if (auto ec = v4l2::xioctl(video_fd, VIDIOC_DQBUF, &buf)) {
            KAVO_LOG_ERROR("VIDIOC_DQBUF failed ({})", ec.message());
            last_capture_error_ = ec;
            return wait_outcome::failed;
        }
        // The index comes from the driver and is used to index buffers_ below, so it is checked
        // first.
        if (buf.index >= buffers_.size()) {
            KAVO_LOG_ERROR("VIDIOC_DQBUF returned buffer {} of only {}", buf.index,
                           buffers_.size());
            last_capture_error_ = errno_code(EPROTO);
            return wait_outcome::failed;
        }
        // A damaged frame (V4L2_BUF_FLAG_ERROR) is handed out too: the
        // element counts and reports it.
        auto& entry = buffers_[buf.index];
        entry.sequence = buf.sequence;
        // From here until requeue_buffer the buffer belongs to the receiver. While the flag is
        // set, free_buffer_set leaves its memory mapped and release_buffer_set keeps it as an
        // orphan.
        entry.in_use = true;
        wait_.frame_taken();
        frame.buffer = buf;
        frame.data = entry.map.data();
        // Goes with the frame so that requeue_buffer can tell whether the frame's set still
        // exists.
        frame.generation = generation_.load(std::memory_order_relaxed);
        return wait_outcome::frame;
    }
}

// Takes back a frame from wait_for_next_img. A frame of the current set is queued at the driver
// again; one of an earlier set just gives up its memory, since its index may now mean another
// buffer.
void device_state::requeue_buffer(const captured_frame& frame)
{
    std::scoped_lock lck(buffers_lock_);
    if (frame.generation != generation_) {
        // Its set was reclaimed or its camera closed while it was out.
        orphans_.erase(frame.data);
        frame_home_.notify_all();
        return;
    }
    if (frame.buffer.index >= buffers_.size()) {
        KAVO_LOG_ERROR("Frame of buffer {} returned, but only {} are mapped", frame.buffer.index,
                       buffers_.size());
        return;
    }
    auto& entry = buffers_[frame.buffer.index];
    // Cleared before the buffer is queued: the frame counts as home for wait_for_frames_home even
    // if the driver refuses the buffer.
    entry.in_use = false;
    frame_home_.notify_all();
    // The wait may have nothing else to wake it: let it retry at once.
    v4l2_buffer buf = frame.buffer;
    if (!queue_or_park(entry, buf, "") && wake_event_.is_open())
        ::eventfd_write(wake_event_.fd(), 1);
}

// Counts frames of the current set; those of earlier sets are in orphans_. The callers in
// wait_for_frames_home and free_buffer_set hold buffers_lock_.
unsigned device_state::frames_out() const
{
    return static_cast<unsigned>(std::count_if(
        buffers_.begin(), buffers_.end(), [](const buffer_info& b) { return b.in_use.load(); }));
}

bool device_state::wait_for_frames_home(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lck(buffers_lock_);
    // A flush ends the wait early, so the frames are counted once more: true means that they are
    // home, not merely that the wait ended. With one frame still out, a flush gives false.
    return frame_home_.wait_for(lck, limit, [this] {
        return flushing_state || frames_out() == 0;
    }) && frames_out() == 0;
}

// Empties the current set; the caller holds buffers_lock_. The mapping of a frame still out moves
// to orphans_ under its data address, which is how requeue_buffer finds it later.
void device_state::release_buffer_set()
{
    for (auto& b : buffers_) {
        if (b.in_use && b.map) {
            const void* data = b.map.data();
            orphans_.emplace(data, orphan{std::move(b.map), b.sequence, false});
        }
    }
    // The idle ones are unmapped here.
    buffers_.clear();
    buffers_parked_ = 0;
    // Marks the frames still out as belonging to an earlier set. A frame handed out under
    // generation 3 comes back when the count is 4, so its orphan is erased and no buffer of the
    // new set is touched.
    ++generation_;
}

// Empties buffers_ in either case. False means that the driver still refuses to free its buffers;
// reclaim_failure_ then holds the error and the frames held downstream.
bool device_state::reclaim_buffers()
{
    std::scoped_lock lck(buffers_lock_);
    reclaim_failure_.clear();
    // Taken before free_buffer_set moves entries around, so it describes the situation the driver
    // was asked in.
    const std::string held = describe_held_frames();
    if (const auto ec = free_buffer_set()) {
        reclaim_failure_ = ec.message() + (held.empty() ? "" : "; held downstream: " + held);
        return false;
    }
    return true;
}

// Asks the driver to free its buffers, and if it refuses because frames are held, gives those
// frames copies and asks again. The caller holds buffers_lock_. On return the set is released here
// whatever the driver answered.
std::error_code device_state::free_buffer_set()
{
    // Unmapped before the request: a kernel that cannot orphan buffers
    // (before 5.0) refuses to free any while one is still mapped.
    for (auto& b : buffers_) {
        if (!b.in_use)
            b.map.reset();
    }
    // Frames of an earlier set count too: on such a kernel their mappings
    // keep that set, even one of a descriptor closed since.
    const bool held = std::any_of(orphans_.begin(), orphans_.end(),
                                  [](const auto& o) { return !o.second.copied; }) ||
                      frames_out() > 0;

    std::error_code ec;
    // A closed node has already freed its buffers at the driver.
    if (is_open()) {
        ec = request_buffers(data->video_file, 0, V4L2_MEMORY_MMAP);
        if (ec && held) {
            // The held frames keep copies of their own, in place, and the
            // driver's memory is no longer mapped.
            KAVO_LOG_INFO("The driver keeps its buffers while frames are held downstream ({}); "
                          "giving the frames copies of their own",
                          ec.message());
            // Remembered because publish_holdings reports held frames as an obstacle only for a
            // kernel that behaves this way.
            driver_keeps_mapped_ = true;
            copy_held_frames();
            ec = request_buffers(data->video_file, 0, V4L2_MEMORY_MMAP);
        }
        // With no frame held the refusal is just logged and dropped, so callers get an error only
        // when frames held downstream are involved.
        if (ec && !held) {
            KAVO_LOG_WARN("Error while calling VIDIOC_REQBUFS to empty buffer queue. {}",
                          ec.message());
            ec = {};
        } else if (ec) {
            KAVO_LOG_ERROR("The driver keeps its buffers although the frames held downstream "
                           "have copies of their own ({})",
                           ec.message());
        }
    }
    // Must follow the copying above: frames already moved to orphans_ keep their copied mark,
    // while those moved here are entered as still mapped.
    release_buffer_set();
    publish_holdings(false);
    return ec;
}

void device_state::copy_held_frames()
{
    // Gives back whether the copy was made. After a failure the orphan stays marked as not copied,
    // so it still counts as holding the driver's memory and is tried again next time.
    auto copy = [](linux_helper::mapping& map, uint32_t sequence) {
        if (const auto ec = map.replace_with_copy()) {
            KAVO_LOG_ERROR("Could not copy held frame {} off the driver's memory ({})", sequence,
                           ec.message());
            return false;
        }
        return true;
    };
    for (auto& [data, o] : orphans_) {
        if (!o.copied)
            o.copied = copy(o.map, o.sequence);
    }
    for (auto& b : buffers_) {
        // Dequeued and out: the driver writes nothing into it any more.
        if (b.in_use && b.map) {
            // Read before the mapping is replaced and moved. The frame carries this address, and
            // requeue_buffer erases the orphan by it.
            const void* data = b.map.data();
            const bool copied = copy(b.map, b.sequence);
            orphans_.emplace(data, orphan{std::move(b.map), b.sequence, copied});
        }
    }
}

// Creates the table entry if there is none yet, so the name can be set before a camera is opened.
void device_state::set_owner_name(std::string name)
{
    std::scoped_lock lck(holdings_lock());
    all_holdings()[this].owner = std::move(name);
}

// Refreshes this object's entry in the shared table. Callers hold buffers_lock_, because orphans_
// is read here, and call it again after buffers are allocated, freed or closed.
void device_state::publish_holdings(bool has_buffers)
{
    // Frames that map the driver's memory hold its buffers only on a kernel
    // that keeps mapped buffers.
    std::vector<uint32_t> held;
    for (const auto& [data, o] : orphans_) {
        if (!o.copied && driver_keeps_mapped_)
            held.push_back(o.sequence);
    }
    std::string held_text;
    if (!held.empty()) {
        // The map is ordered by address, not by age. Sorted, frames 7 and 3 read "2 frames
        // (sequence 3, 7)".
        std::sort(held.begin(), held.end());
        held_text =
            std::to_string(held.size()) + (held.size() == 1 ? " frame" : " frames") + " (sequence ";
        for (size_t i = 0; i < held.size(); ++i)
            held_text += (i ? ", " : "") + std::to_string(held[i]);
        held_text += ")";
    }
    // Taken after the text is complete, so other objects wait just for the assignments.
    std::scoped_lock lck(holdings_lock());
    auto& h = all_holdings()[this];
    h.node = info.identifier;
    // A closed node holds no buffers, whatever the caller passes.
    h.has_buffers = has_buffers && is_open();
    h.held_frames = std::move(held_text);
}

// Names the other objects of this process that keep the same video node busy; other processes do
// not show up here. Empty if there are none.
std::string device_state::holders_in_process() const
{
    std::scoped_lock lck(holdings_lock());
    const auto& all = all_holdings();
    const auto self = all.find(this);
    // The node last published goes first; info is used when this object has no entry.
    const std::string node = self != all.end() ? self->second.node : info.identifier;
    std::string text;
    for (const auto& [object, h] : all) {
        if (object == this || h.node != node)
            continue;
        const std::string who = h.owner.empty() ? std::string("another element") : h.owner;
        // One object may add both parts, for instance buffers of its own and frames left from its
        // last stream.
        if (h.has_buffers)
            text += (text.empty() ? "" : "; ") + who + " has its buffers";
        if (!h.held_frames.empty())
            text += (text.empty() ? "" : "; ") + h.held_frames + " of " + who +
                    "'s last stream are still held";
    }
    return text;
}

// Lists the frames of the current set together with those of earlier ones, copied or not. The
// caller must keep both containers from changing; reclaim_buffers does so with buffers_lock_.
// Empty if nothing is held.
std::string device_state::describe_held_frames() const
{
    std::vector<uint32_t> sequences;
    for (const auto& b : buffers_) {
        if (b.in_use)
            sequences.push_back(b.sequence);
    }
    for (const auto& [data, o] : orphans_)
        sequences.push_back(o.sequence);
    if (sequences.empty())
        return {};
    std::sort(sequences.begin(), sequences.end());
    std::string text = std::to_string(sequences.size()) +
                       (sequences.size() == 1 ? " frame (sequence " : " frames (sequence ");
    for (size_t i = 0; i < sequences.size(); ++i)
        text += (i ? ", " : "") + std::to_string(sequences[i]);
    return text + ")";
}

// Stops the capture and leaves the buffers allocated. There is no return value: a failure is
// logged and closing goes on.
void device_state::stop_stream()
{
    if (!is_open() || !stream_configured)
        return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (auto ec = v4l2::xioctl(data->video_file.fd(), VIDIOC_STREAMOFF, &type))
        KAVO_LOG_ERROR("Failed to set ioctl VIDIOC_STREAMOFF {}", ec.message());
}

void device_state::restore_stride()
{
    // With the node closed, the saved value is left alone.
    if (!stride_before_ || !is_open())
        return;
    KAVO_LOG_INFO("Setting VI preferred stride back to {}", *stride_before_);
    if (auto ec =
            v4l2::write_property_i32(data->video_file, ctrl::vi_preferred_stride, *stride_before_))
        KAVO_LOG_WARN("Failed to put the preferred stride back ({})", ec.message());
    // Forgotten even if the write failed, so this is tried once; the next setup reads the stride
    // afresh.
    stride_before_.reset();
}

// Ends the stream but keeps the camera open. The buffers stay as they are; reclaim_buffers or
// close frees them. A second call finds nothing left to do.
void device_state::close_stream()
{
    // Also after a setup that failed half-way.
    restore_stride();
    if (!is_open() || !stream_configured)
        return;
    stop_stream();
    if (smpg_height != 0)
        v4l2::write_property_i32(*data->control_file, ctrl::subtract_smpg_height, 0);
    stream_configured = false;
}

// Finds the reason for a timeout, the most certain one first: with no buffer at the driver, no
// frame could arrive whatever the trigger mode is.
stall_kind device_state::classify_stall(bool all_held)
{
    if (all_held)
        return stall_kind::buffers_held;
    // Looked up by name first: a camera without the control is no error.
    auto props = prop_interface();
    const auto list = props->get_property_list();
    const bool has_trigger = std::any_of(list.begin(), list.end(), [](const auto& d) {
        return d.name == helper::kavo_properties::genicam_triggermode_name;
    });
    if (has_trigger) {
        auto mode = props->get_property(helper::kavo_properties::genicam_triggermode_name);
        // Any value but 0 counts as trigger mode on. If the property cannot be read, the stall is
        // reported as a missing frame.
        if (mode && mode.value().as_int() != 0)
            return stall_kind::waiting_for_trigger;
    }
    return stall_kind::no_frame;
}

// Counts the timeout before reporting it, so the first one is passed on as 1. Without a callback
// the stall counts as a missing frame.
stall_kind capture_wait::stall(bool all_held)
{
    ++timeouts_in_a_row_;
    return on_stall ? on_stall(all_held, timeouts_in_a_row_) : stall_kind::no_frame;
}

void device_state::set_flushing_state(bool flushing)
{
    // Set before anything is woken: a waiter that wakes up must already find the flag, or it would
    // go back to sleep.
    flushing_state = flushing;
    if (flushing) {
        // Under the lock, so that a wait about to sleep sees the flag.
        std::scoped_lock lck(buffers_lock_);
        frame_home_.notify_all();
    }
    if (!wake_event_.is_open())
        return;
    // The wake-up stays readable for the whole flush, since the capture wait does not drain it
    // while the flag is set. Ending the flush removes it, so the next wait does not wake for
    // nothing.
    if (flushing)
        ::eventfd_write(wake_event_.fd(), 1);
    else
        drain_eventfd(wake_event_.fd());
}

} // namespace tegra_mipi_cam
