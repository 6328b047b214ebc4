// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/stream_types.h"
#include "img/img_type.h"
#include "prop_system/property_interface.h"
#include "v4l2_helper.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tegra_mipi_cam
{

class device_state;

// One mapped capture buffer of the system-memory path, at its V4L2 index.
struct buffer_info {
    img::img_type type; // buffer_size is stride x height
    linux_helper::mapping map;
    uint32_t stride = 0;
    // Crosses threads: set by the streaming thread, cleared on release.
    std::atomic<bool> in_use{false};
    // Neither at the driver nor downstream: its VIDIOC_QBUF failed. The
    // capture wait queues it again; whoever clears the flag owns the retry.
    std::atomic<bool> needs_queue{false};
    // Of the frame out downstream; written before `in_use` is set.
    uint32_t sequence = 0;

    buffer_info(img::img_type t, linux_helper::mapping m, uint32_t s)
        : type(t), map(std::move(m)), stride(s)
    {
    }
    // For the vector's sake; entries move only while the set is built.
    buffer_info(buffer_info&& o) noexcept
        : type(o.type), map(std::move(o.map)), stride(o.stride), in_use(o.in_use.load()),
          needs_queue(o.needs_queue.load()), sequence(o.sequence)
    {
    }
};

// One delivered system-memory frame: a plain record its holder keeps until
// it hands the frame back with requeue_buffer().
struct captured_frame {
    v4l2_buffer buffer{}; // the driver's record: index, sequence, time, flags
    const void* data = nullptr;
    // Set of buffers the frame came from; a frame of an earlier set is
    // unmapped on release instead of queued.
    uint64_t generation = 0;
};

enum class wait_outcome { frame, flushing, failed };

// Why a capture wait went a whole timeout without a frame.
enum class stall_kind {
    no_frame,            // the camera sends nothing although it should
    waiting_for_trigger, // trigger mode is on: expected
    buffers_held,        // every buffer is downstream: nothing to capture into
};

// Told of each capture wait that timed out, on the thread that waits;
// `in_a_row` counts the timeouts since the last frame (1 for the first).
using stall_handler = std::function<void(stall_kind kind, unsigned in_a_row)>;

// The capture wait of both memory paths, on the streaming thread: one poll
// set (the camera, the flush or requeue wake-up, the pool's slots coming
// home), one timeout, one count of timeouts in a row and one stall report.
class capture_wait
{
public:
    // What one wait saw: which descriptors turned readable, or a timeout,
    // or poll's error (EINTR among them).
    struct seen {
        bool timed_out = false;
        int error = 0;
        bool device = false;
        bool wake_up = false;
        bool home = false;
    };

    // Waits until `device_fd` (-1: nothing is at the driver), `wake_up_fd`
    // or `home_fd` (-1: none) is readable, `timeout` at the most.
    seen wait(int device_fd, int wake_up_fd, int home_fd, std::chrono::milliseconds timeout)
    {
        poll_set_[0].fd = device_fd;
        poll_set_[1].fd = wake_up_fd;
        poll_set_[2].fd = home_fd;
        const auto ready = v4l2::wait_readable(poll_set_.data(), poll_set_.size(), timeout);
        seen s;
        if (ready.result < 0) {
            s.error = ready.error;
        } else if (ready.result == 0) {
            s.timed_out = true;
        } else {
            s.device = ready.readable[0];
            s.wake_up = ready.readable[1];
            s.home = ready.readable[2];
        }
        return s;
    }

    // A wait timed out: counts it and tells the element what the wait was
    // waiting for; `all_held` when downstream holds every buffer.
    stall_kind stall(bool all_held);
    // A frame came: the next timeout is the first of a stall.
    void frame_taken() { timeouts_in_a_row_ = 0; }

    // How long a wait goes without a frame before it reports a stall and
    // waits on; 5 s unless a caller that knows its camera says so.
    std::chrono::milliseconds timeout{5000};
    // Says what a stall waits for, and reports it; no_frame when unset.
    std::function<stall_kind(bool all_held, unsigned in_a_row)> on_stall;

private:
    std::array<pollfd, 3> poll_set_{{{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}}};
    unsigned timeouts_in_a_row_ = 0;
};

// The driver's format after S_FMT: what every buffer of the queue must hold.
struct frame_format {
    uint32_t bytesperline = 0;
    uint32_t height = 0; // lines the driver captures, trimmed ones too
    uint32_t sizeimage = 0;
};

// Makes the NVMM buffers, in two steps around the driver's format, so that
// the camera holds no GStreamer object. `pitch` says the line pitch the
// buffer library lays out buffers of `height` lines at: the stride the
// driver is given before S_FMT. `make` makes and starts `count` buffers on
// `video_fd` once REQBUFS has granted the slots, each holding `format`;
// their acquisitions wait with `wait`, and also end when `wakeup_fd` turns
// readable. Both say in `why` what failed.
struct nvmm_buffers_setup {
    std::function<helper::result<uint32_t>(uint32_t height, std::string& why)> pitch;
    std::function<std::error_code(int video_fd, int wakeup_fd, capture_wait& wait, unsigned count,
                                  const frame_format& format, std::string& why)>
        make;
    explicit operator bool() const { return pitch && make; }
};

// Line pitch of a system-memory buffer, rounded up to 64 bytes.
uint32_t calc_cpu_stride(img::fourcc fcc, int32_t width);

struct stream_fmt_mode {
    uint32_t mode_index = 0;
    sensor_image_properties image{};
    sensor_control_properties control{};
};

struct stream_fmt_data {
    helper::stream_type_desc desc;
    std::vector<stream_fmt_mode> modes;
};

struct device_data {
    linux_helper::file video_file;
    // Shared with the property container: a property call still running at a
    // close keeps the descriptor, and so its number, until it returns.
    std::shared_ptr<linux_helper::file> control_file = std::make_shared<linux_helper::file>();
    // Shared so that a property call in flight keeps it alive across a close.
    std::shared_ptr<prop_system::property_interface> properties;
    std::vector<stream_fmt_data> stream_formats;
};

// The camera object. Takes no lock: open/close/setup must not overlap other
// calls (the element serialises them); waits, releases and the flushing
// state may run on other threads.
class device_state
{
public:
    device_state();
    ~device_state();
    device_state(const device_state&) = delete;
    device_state& operator=(const device_state&) = delete;

    // Driver buffers a stream cycles through, on both memory paths.
    static constexpr unsigned stream_buffer_count = 5;

    bool is_open() const;
    // Finds the camera by serial (the first one when empty) and opens it.
    std::error_code open(std::string serial);
    // Opens a camera an enumeration found, without enumerating again.
    std::error_code open_camera(const helper::device_info& camera);
    void close();

    std::vector<helper::stream_type_desc> get_available_stream_types();
    helper::framerate_data get_available_fps(img::img_type type, helper::buffer_memory memory);
    static std::vector<helper::device_info> get_device_list();
    // The open camera's properties, or an empty list; the caller may keep it
    // past a close.
    std::shared_ptr<prop_system::property_interface> prop_interface();

    // Stream setup; NVMM needs `make_nvmm_buffers`.
    std::error_code setup_stream(img::img_type type, helper::buffer_memory memory, double fps,
                                 const nvmm_buffers_setup& make_nvmm_buffers = {});

    std::error_code queue_cpu_buffers(const img::img_type& type, unsigned count);
    std::error_code start_stream();
    // Fills `frame` with the next frame, also a damaged one (the driver's
    // error flag in its record); `failed` on error or when closed
    // (last_capture_error() tells why).
    wait_outcome wait_for_next_img(captured_frame& frame);
    // Hands a delivered frame back, from any thread.
    void requeue_buffer(const captured_frame& frame);
    // Frees the driver's buffers for a new stream. Frames still held
    // downstream keep their memory and are unmapped when they come back: a
    // kernel from 5.0 on orphans the buffers they map; an older one refuses
    // to free mapped buffers, so their mappings are first replaced by copies.
    // False only when the driver still refused (reclaim_failure() says why).
    bool reclaim_buffers();
    // Why the last reclaim_buffers() failed: the error and the frames held;
    // empty after success.
    const std::string& reclaim_failure() const { return reclaim_failure_; }
    // Frames of the current buffer set held downstream.
    unsigned frames_out() const;
    // Waits until every frame of the current set is back, the wait is
    // flushed, or `limit` passes; whether all are back.
    bool wait_for_frames_home(std::chrono::milliseconds limit);
    void stop_stream();
    void close_stream();
    // true wakes a blocked wait at once (both memory paths); false lets waits block again.
    void set_flushing_state(bool flushing);

    // How long a capture wait goes without a frame before it reports a
    // stall and waits on; 5 s unless a caller that knows its camera says so.
    void set_capture_timeout(std::chrono::milliseconds timeout) { wait_.timeout = timeout; }
    std::chrono::milliseconds capture_timeout() const { return wait_.timeout; }

    // What a wait that timed out was waiting for; `all_held` when no buffer
    // was left at the driver because downstream holds them all. Reads the
    // trigger mode from the camera; any thread.
    stall_kind classify_stall(bool all_held);

    // Why the last open failed, beyond its error code (serial asked for,
    // serials found, the node that could not be opened), or why the sensor
    // modes of the camera it opened could not be read; empty after success.
    const std::string& open_failure_detail() const { return open_failure_detail_; }
    // Why the camera opened last is no use after all, for that detail;
    // prefixed with the camera's serial and node.
    void explain_open_failure(const std::string& why);

    // Something the user must hear about the camera opened last, though it
    // opened (a line-trim control that could not be read); empty if none.
    // Taking it empties it.
    std::string take_open_warning() { return std::exchange(open_warning_, {}); }

    // The step of the last stream setup that failed ("setting the frame
    // rate"); empty after success.
    const std::string& setup_failure_step() const { return setup_step_; }

    // Error of the last wait that ended without a frame and without flushing.
    std::error_code last_capture_error() const { return last_capture_error_; }

    const helper::device_info& device_info() const { return info; }

    // Names this camera object in what the process's other camera objects
    // tell about the camera ("kavotegrasrc0"); set by its owner.
    void set_owner_name(std::string name);
    // Who in this process holds the buffers of the camera this object has
    // open, besides this object: "kavotegrasrc1 has its buffers; 2 frames
    // (sequence 4, 5) of kavotegrasrc0's last stream are still held"; empty
    // when nobody here does. Any thread.
    std::string holders_in_process() const;

    helper::device_info info;
    // Changed in structure only by the streaming thread or a state change
    // (never both at once), under `buffers_lock_`, which frame releases take.
    std::vector<buffer_info> buffers_;
    std::atomic<bool> flushing_state{false};
    bool stream_configured = false;
    std::function<void(std::string)> device_lost_callback;
    // Set before streaming starts; called from the capture wait of both paths.
    stall_handler stall_callback;
    uint32_t smpg_height = 0;
    std::unique_ptr<device_data> data;

private:
    const stream_fmt_data* find_stream_format(const img::img_type& type,
                                              helper::buffer_memory memory) const;

    struct buffer_census {
        unsigned queued = 0; // at the driver, as far as this thread knows
        unsigned out = 0;    // downstream
        unsigned parked = 0; // waiting for a queueing retry
    };
    // Queues again the buffers whose queueing failed; streaming thread only.
    // The error of the last retry that failed.
    std::error_code queue_idle_buffers();
    // Where the buffers are; looked at only when a wait needs to know.
    buffer_census count_buffers() const;
    // Hands a buffer back to the driver, or leaves it for the wait to retry
    // (false).
    bool queue_or_park(buffer_info& entry, v4l2_buffer& buf, const char* what);
    void park(buffer_info& entry);

    // Writes back what the preferred stride held before our stream, if
    // anything wrote it since.
    void restore_stride();

    // Unmaps the idle buffers and hands those held downstream over to
    // `orphans_`. Called with `buffers_lock_` held.
    void release_buffer_set();
    // VIDIOC_REQBUFS 0 while frames may be held, then release_buffer_set().
    // Called with `buffers_lock_` held.
    std::error_code free_buffer_set();
    // Replaces the held frames' mappings of the driver's memory by copies.
    // Called with `buffers_lock_` held, right before release_buffer_set():
    // a frame whose memory was replaced never goes back to the driver.
    void copy_held_frames();
    // "2 frames (sequence 40, 41)"; with `buffers_lock_` held.
    std::string describe_held_frames() const;
    // Tells the process what this object holds of its camera: its buffers,
    // and frames still held that map the driver's memory. With
    // `buffers_lock_` held.
    void publish_holdings(bool has_buffers);

    // Of `buffers_`: how many wait for a queueing retry, so that a wait with
    // nothing to retry need not look at each.
    std::atomic<unsigned> buffers_parked_{0};

    // Guards the structure of `buffers_` and `orphans_`, and changes of
    // `generation_`, against frame releases on other threads. Held only
    // around non-blocking calls.
    std::mutex buffers_lock_;
    // Read without the lock by the capture wait: it changes only while no
    // wait runs.
    std::atomic<uint64_t> generation_{0};
    // Mappings of frames still held from an earlier buffer set, by address.
    struct orphan {
        linux_helper::mapping map;
        uint32_t sequence = 0;
        bool copied = false; // of private memory, no longer of the driver's
    };
    std::map<const void*, orphan> orphans_;
    // Told when a frame comes back or the wait is flushed.
    std::condition_variable frame_home_;
    std::string reclaim_failure_;
    // The driver refused to free buffers that were still mapped (a kernel
    // before 5.0); guarded by `buffers_lock_`.
    bool driver_keeps_mapped_ = false;

    // eventfd that wakes a capture wait: set_flushing_state(true) makes it
    // readable until the flush ends; a failed requeue on another thread
    // makes it readable once, so that the wait retries at once. The NVMM
    // pool's wait takes it as the flush.
    linux_helper::file wake_event_;
    // The wait of both paths; streaming thread only.
    capture_wait wait_;
    std::error_code last_capture_error_;
    std::string open_failure_detail_;
    std::string open_warning_;
    std::string setup_step_;
    // What the preferred stride held before our first stream wrote it; put
    // back when the stream closes, since the driver keeps it for the next
    // program.
    std::optional<int32_t> stride_before_;
};

} // namespace tegra_mipi_cam
