// SPDX-License-Identifier: LGPL-2.1-or-later
// What the JSON configuration describes: cameras, their modes, controls and faults.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tegracam_sim
{

struct mode_cfg {
    uint32_t width = 0;
    uint32_t height = 0; // as offered; line trim adds 4 lines on delivery
    uint32_t pixel_format = 0;
    uint32_t raw_fourcc = 0;
    uint32_t framerate_factor = 1000000;
    double min_fps = 1.0;
    double max_fps = 30.0;
};

struct control_cfg {
    uint32_t id = 0;
    std::string name;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    int64_t min = 0;
    int64_t max = 0;
    uint64_t step = 1;
    int64_t def = 0;
    uint32_t flags = 0;
    uint32_t elems = 1;     // array controls only
    uint32_t elem_size = 0; // 0: derived from the type
    // Menu entries by index; an absent entry is left out of VIDIOC_QUERYMENU.
    std::vector<std::optional<std::string>> menu;
    std::vector<std::optional<int64_t>> int_menu;
    std::string def_string;
};

struct faults_cfg {
    unsigned eintr_every = 0;
    unsigned error_frame_every = 0;
    unsigned unplug_after_frames = 0;
    unsigned stall_after_frames = 0;
    unsigned qbuf_fail_every = 0;
    int open_errno = 0;
    int querycap_errno = 0;    // VIDIOC_QUERYCAP fails with it
    bool no_streaming = false; // the node offers no streaming I/O
    int g_fmt_errno = 0;       // VIDIOC_G_FMT fails with it
    int streamon_errno = 0;    // VIDIOC_STREAMON fails with it
    std::optional<unsigned> raw_fourcc_count;
    std::optional<unsigned> control_props_count; // records in the control-properties array
    std::optional<unsigned> image_props_size;
    // Reads and writes of these controls fail with EIO; their queries still work.
    std::set<uint32_t> fail_controls;
    // Only writes of these fail with EIO.
    std::set<uint32_t> fail_control_writes;
    // Sensor-mode records reported with other values than the mode's.
    struct mode_record {
        unsigned mode = 0;
        std::optional<uint32_t> height;           // image record, as reported
        std::optional<uint32_t> framerate_factor; // control record
    };
    std::vector<mode_record> mode_records;
};

struct camera_cfg {
    std::string node; // "video0"
    unsigned number = 0;
    std::string serial;
    std::string model;
    std::string manufacturer;
    bool valid = true;
    bool line_trim = false;
    std::vector<mode_cfg> modes;
    std::vector<control_cfg> controls;
    faults_cfg faults;
    std::string identity; // canonical text of the entry: equal text means the same camera
};

// The kernel the driver runs under: up to 4.20 VIDIOC_REQBUFS reports no
// capabilities, and before 5.0 it cannot free buffers that are still mapped.
enum class kernel_profile { linux_4_9, linux_5_10, linux_5_15 };

struct sim_cfg {
    bool realtime = true;
    bool fill_pattern = true;
    kernel_profile kernel = kernel_profile::linux_5_15;
    bool orphans_buffers() const { return kernel != kernel_profile::linux_4_9; }
    std::vector<camera_cfg> cameras;
};

// Parses a configuration; on failure returns false with a message naming the bad key.
bool parse_config(const std::string& text, sim_cfg& out, std::string& error);
const char* default_config_text();

} // namespace tegracam_sim
