// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera model: controls, sensor modes, the format and the trigger state.
// Plain data and rules, no system calls: the device side calls into it with the
// state lock held.
#pragma once

#include "config.h"

#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tegracam_sim
{

struct control_state {
    control_cfg cfg;
    int64_t value = 0;
    std::string text;
};

struct camera_model {
    camera_cfg cfg;
    std::map<uint32_t, control_state> controls; // in ID order, control-class entries included
    v4l2_pix_format fmt{};
    uint64_t triggers = 0; // software trigger presses not yet turned into frames

    // Builds the controls and the default format of a newly plugged camera.
    explicit camera_model(const camera_cfg& config);
    camera_model(const camera_model&) = delete;
    camera_model& operator=(const camera_model&) = delete;

    int64_t ctrl(uint32_t id) const;
    uint32_t current_mode() const;
    // The mode that delivers fmt: the programmed sensor mode when it does.
    const mode_cfg& format_mode() const;
    uint32_t mode_height(const mode_cfg& m) const { return m.height + (cfg.line_trim ? 4 : 0); }
    // The channel driver's stride rule: the larger of the stored preferred
    // stride and the bytesperline a client asks for, when a line fits in it,
    // else the line rounded up to 64; sizeimage follows from it.
    void apply_stride(const mode_cfg& m, v4l2_pix_format& pix, uint32_t requested) const;
    double current_fps() const;

    bool waits_for_trigger() const;
    // A control's new value was written while streaming or not; true when the
    // producer must look again.
    bool control_written(uint32_t id, bool streaming);

private:
    // Asked several times a frame; the map's nodes stay where they are.
    const control_state* trigger_mode_ = nullptr;
};

// ---- controls ------------------------------------------------------------

bool is_compound(const control_cfg& c);
bool has_payload(const control_cfg& c);
uint32_t elem_size(const control_cfg& c);
// The control with this ID, old-style private IDs included.
const control_state* find_control(const camera_model& cam, uint32_t id);
inline control_state* find_control(camera_model& cam, uint32_t id)
{
    return const_cast<control_state*>(find_control(std::as_const(cam), id));
}
// The next control after id (or id itself) for the enumeration flags in request_id.
const control_state* find_next(const camera_model& cam, uint32_t request_id);
void fill_query(const control_state& st, v4l2_query_ext_ctrl& q);
// The bytes of an array control, as the driver reports them.
std::vector<uint8_t> array_payload(const camera_model& cam, const control_cfg& c);
bool menu_index_valid(const control_cfg& c, int64_t v);
// Brings a value into the control's range the way the V4L2 core does; EINVAL when it cannot.
int validate(const control_cfg& c, int64_t& v);

// ---- modes and formats ---------------------------------------------------

// Modes that can deliver a format, best first.
std::vector<uint32_t> matching_modes(const camera_model& cam, uint32_t pixfmt, uint32_t width,
                                     uint32_t height);
// The mode a format request lands on.
uint32_t choose_mode(const camera_model& cam, const v4l2_pix_format& want);
// The format of a mode, lines at the stride rule for `requested_bpl`.
void fill_pix(const camera_model& cam, uint32_t mode, v4l2_pix_format& pix, uint32_t requested_bpl);
std::vector<uint32_t> distinct_formats(const camera_model& cam);
// Frame interval (seconds as a fraction) of a rate in driver units.
v4l2_fract interval_of(uint32_t factor, uint64_t rate);

} // namespace tegracam_sim
