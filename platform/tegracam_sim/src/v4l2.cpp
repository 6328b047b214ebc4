// SPDX-License-Identifier: LGPL-2.1-or-later
// V4L2 ioctls of a virtual node: capabilities, formats and controls. Streaming
// lives in stream.cpp.
#include "ids.h"
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace tegracam_sim
{

// Answers the ioctls made on a virtual camera node. handle_ioctl first decides whether the call
// fails outright (node gone, injected EINTR, null argument), then serves it in its switch or hands
// it to ioctl_streaming, and finishes with one trace line whatever the outcome. Helpers return 0
// or a positive errno and append " key=value" pieces to the shared detail string, which becomes
// the middle of that line. The camera holds the state: formats, frame rate and controls are tied
// together, since S_FMT and S_PARM store their results in control values too. The code runs with
// the lock held, as trace() demands.
int ioctl_streaming(instance& inst, int fd, camera& cam, unsigned long request, void* arg,
                    std::string& detail, std::unique_lock<std::mutex>& lock);

namespace
{

std::string hex_id(uint32_t id)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", id);
    return buf;
}

// Serves the trace alone: a name listed here says nothing about whether the request is supported.
// For a request outside the list it returns nullptr, and handle_ioctl prints the number in hex
// instead.
const char* ioctl_name(unsigned long request)
{
    switch (request) {
// N(QBUF) expands to "case VIDIOC_QBUF: return "QBUF"", so the label and the traced word cannot
// drift apart.
#define N(x)                                                                                       \
    case VIDIOC_##x:                                                                               \
        return #x
        N(QUERYCAP);
        N(ENUM_FMT);
        N(G_FMT);
        N(S_FMT);
        N(TRY_FMT);
        N(REQBUFS);
        N(QUERYBUF);
        N(QBUF);
        N(DQBUF);
        N(EXPBUF);
        N(STREAMON);
        N(STREAMOFF);
        N(G_PARM);
        N(S_PARM);
        N(G_STD);
        N(S_STD);
        N(ENUMSTD);
        N(QUERYSTD);
        N(ENUMINPUT);
        N(G_INPUT);
        N(S_INPUT);
        N(G_CTRL);
        N(S_CTRL);
        N(QUERYCTRL);
        N(QUERY_EXT_CTRL);
        N(QUERYMENU);
        N(G_EXT_CTRLS);
        N(S_EXT_CTRLS);
        N(TRY_EXT_CTRLS);
        N(ENUM_FRAMESIZES);
        N(ENUM_FRAMEINTERVALS);
        N(G_PRIORITY);
        N(S_PRIORITY);
        N(LOG_STATUS);
        N(CROPCAP);
        N(G_CROP);
        N(S_CROP);
        N(G_SELECTION);
        N(S_SELECTION);
        N(CREATE_BUFS);
        N(PREPARE_BUF);
        N(SUBSCRIBE_EVENT);
        N(UNSUBSCRIBE_EVENT);
        N(DQEVENT);
        N(ENUMAUDIO);
        N(G_AUDIO);
        N(G_TUNER);
        N(G_FREQUENCY);
        N(ENUMOUTPUT);
        N(G_OUTPUT);
        N(G_EDID);
        N(QUERY_DV_TIMINGS);
        N(G_DV_TIMINGS);
        N(ENUM_DV_TIMINGS);
        N(DV_TIMINGS_CAP);
        N(G_JPEGCOMP);
        N(G_ENC_INDEX);
        N(ENUM_FREQ_BANDS);
#undef N
    default:
        return nullptr;
    }
}

std::string value_text(const control_state& st, const v4l2_ext_control& c)
{
    if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
        return " value=" + std::to_string(c.value64);
    // For a control with a payload the union in v4l2_ext_control holds the caller's pointer, which
    // means nothing in a trace, so the size is shown.
    if (has_payload(st.cfg))
        return " size=" + std::to_string(c.size);
    return " value=" + std::to_string(c.value);
}

// Fills in the controls one after another and stops at the first failure. error_idx is set to i
// before the checks, so it is left pointing at the control that failed, and it equals count on
// success. Controls ahead of the failing one have already been written to the caller's array by
// then.
int get_ext(camera& cam, v4l2_ext_controls& ec, std::string& detail)
{
    const bool defaults = ec.which == V4L2_CTRL_WHICH_DEF_VAL;
    if (ec.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return EINVAL;
    for (uint32_t i = 0; i < ec.count; ++i) {
        v4l2_ext_control& c = ec.controls[i];
        detail += " id=" + hex_id(c.id);
        ec.error_idx = i;
        if (cam.cfg.faults.fail_controls.count(c.id))
            return EIO;
        auto it = cam.controls.find(c.id);
        if (it == cam.controls.end() || (it->second.cfg.flags & V4L2_CTRL_FLAG_DISABLED))
            return EINVAL;
        // A non-zero which that is not the default selector names a control class, and a control
        // of another class is refused. For example 0x00980900 masks to 0x00980000 and passes only
        // if which is 0x00980000.
        if (ec.which && !defaults && (c.id & 0x0fff0000) != ec.which)
            return EINVAL;
        control_state& st = it->second;
        if (st.cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
            return EACCES;
        if (st.cfg.type == V4L2_CTRL_TYPE_STRING) {
            const std::string text = defaults ? st.cfg.def_string : st.text;
            // The terminating null counts: a text of 5 characters needs a size of 6. When the
            // buffer is too small the call reports elem_size() in size along with ENOSPC, so a
            // caller can ask with size 0 first, then allocate and retry. The null pointer check
            // comes later for that reason, or such a probe would get EFAULT.
            if (c.size < text.size() + 1) {
                c.size = elem_size(st.cfg);
                detail += " size=" + std::to_string(c.size);
                return ENOSPC;
            }
            if (!c.string)
                return EFAULT;
            std::memcpy(c.string, text.c_str(), text.size() + 1);
            detail += " value=\"" + text + "\"";
        } else if (has_payload(st.cfg)) {
            std::vector<uint8_t> bytes = array_payload(cam, st.cfg);
            // The same probing works for arrays: a size that is too small is replaced by the full
            // payload size, and nothing is copied in part.
            if (c.size < bytes.size()) {
                c.size = static_cast<uint32_t>(bytes.size());
                detail += " size=" + std::to_string(c.size);
                return ENOSPC;
            }
            if (!c.ptr)
                return EFAULT;
            std::memcpy(c.ptr, bytes.data(), bytes.size());
            detail += " size=" + std::to_string(bytes.size());
        } else {
            int64_t v = defaults ? st.cfg.def : st.value;
            // value and value64 share a union, so the control's type must decide which one is
            // written.
            if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
                c.value64 = v;
            else
                c.value = static_cast<int32_t>(v);
            detail += value_text(st, c);
        }
    }
    ec.error_idx = ec.count;
    return 0;
}

// Works in two passes. The loop checks the controls and collects the changes, and they are stored
// only after the last one has passed, so a bad third control leaves the first two as they were.
// With apply false it stops after the checks, which is what TRY_EXT_CTRLS needs.
int set_ext(camera& cam, v4l2_ext_controls& ec, bool apply, std::string& detail)
{
    if (ec.which == V4L2_CTRL_WHICH_DEF_VAL || ec.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return EINVAL;
    // st points into cam.controls, so nothing may remove entries from there between collecting a
    // change and storing it.
    struct change {
        control_state* st;
        int64_t value;
        std::string text;
    };
    // A control listed twice gives two changes. They are stored in order, so the later one wins.
    std::vector<change> changes;
    for (uint32_t i = 0; i < ec.count; ++i) {
        v4l2_ext_control& c = ec.controls[i];
        detail += " id=" + hex_id(c.id);
        ec.error_idx = i;
        // A try never reaches the sensor, so only a real write fails.
        if (apply && cam.cfg.faults.fail_controls.count(c.id))
            return EIO;
        auto it = cam.controls.find(c.id);
        if (it == cam.controls.end() || (it->second.cfg.flags & V4L2_CTRL_FLAG_DISABLED))
            return EINVAL;
        if (ec.which && (c.id & 0x0fff0000) != ec.which)
            return EINVAL;
        control_state& st = it->second;
        if (st.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY)
            return EACCES;
        if (st.cfg.type == V4L2_CTRL_TYPE_STRING) {
            // A null pointer gives EFAULT whatever the size; a valid pointer with size 0 gives
            // ENOSPC, as there is not even room for the terminator.
            if (!c.string || c.size == 0)
                return c.string ? ENOSPC : EFAULT;
            // strnlen stops at c.size, so a string that the caller did not terminate is cut there
            // and not read beyond its buffer.
            std::string text(c.string, strnlen(c.string, c.size));
            detail += " value=\"" + text + "\"";
            // For a string control min and max bound the length of the text without its
            // terminator.
            if (static_cast<int64_t>(text.size()) < st.cfg.min ||
                static_cast<int64_t>(text.size()) > st.cfg.max)
                return ERANGE;
            changes.push_back({&st, 0, text});
            continue;
        }
        int64_t v = st.cfg.type == V4L2_CTRL_TYPE_INTEGER64 ? c.value64 : c.value;
        detail += value_text(st, c);
        if (int err = validate(st.cfg, v))
            return err;
        // v goes back to the caller as it stands after validate(), for a try as well as for a real
        // write.
        if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
            c.value64 = v;
        else
            c.value = static_cast<int32_t>(v);
        changes.push_back({&st, v, {}});
    }
    ec.error_idx = ec.count;
    if (apply)
        for (auto& ch : changes) {
            // Both members are stored whatever the type, so a string control ends up with value 0
            // and a numeric one with an empty text. control_written() runs after its own change is
            // stored, but before the later ones in the list are.
            ch.st->value = ch.value;
            ch.st->text = ch.text;
            control_written(cam, ch.st->cfg.id);
        }
    return 0;
}

// Builds the answer through the extended query and then narrows it to the older, 32-bit structure,
// so the two ioctls describe a control from the same source.
int query_ctrl(camera& cam, v4l2_queryctrl& q, std::string& detail)
{
    detail += " id=" + hex_id(q.id);
    const control_state* st = find_next(cam, q.id, true);
    if (!st)
        return EINVAL;
    v4l2_query_ext_ctrl ext;
    fill_query(*st, ext);
    // q.id has been used by now and can be wiped. The memset also gives the range fields their
    // zeros for the types skipped below.
    std::memset(&q, 0, sizeof q);
    q.id = ext.id;
    q.type = ext.type;
    std::memcpy(q.name, ext.name, sizeof q.name);
    // A 64-bit limit that does not fit is pinned to the nearest 32-bit one: a maximum of
    // 5000000000 is reported as 2147483647, where a plain cast would give 705032704.
    auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // 64-bit integer and compound controls keep minimum, maximum, step and default at 0, as the
    // old structure cannot express them.
    if (ext.type != V4L2_CTRL_TYPE_INTEGER64 && !is_compound(st->cfg)) {
        q.minimum = clamp32(ext.minimum);
        q.maximum = clamp32(ext.maximum);
        q.step = static_cast<int32_t>(std::min<uint64_t>(ext.step, INT32_MAX));
        q.default_value = clamp32(ext.default_value);
    }
    q.flags = ext.flags;
    // The id found can differ from the one asked for when the caller is enumerating, so the trace
    // shows both.
    detail += " next=" + hex_id(q.id);
    return 0;
}

int query_menu(camera& cam, v4l2_querymenu& m, std::string& detail)
{
    detail += " id=" + hex_id(m.id) + " index=" + std::to_string(m.index);
    auto it = cam.controls.find(m.id);
    if (it == cam.controls.end())
        return EINVAL;
    const control_cfg& c = it->second.cfg;
    if (c.type != V4L2_CTRL_TYPE_MENU && c.type != V4L2_CTRL_TYPE_INTEGER_MENU)
        return EINVAL;
    // This must come before the lookups below, which dereference the menu entry at index without a
    // check of their own.
    if (!menu_index_valid(c, m.index))
        return EINVAL;
    // The caller's id and index are saved because the memset wipes them. name and value share a
    // union, so only the one that fits the menu type is filled.
    const uint32_t id = m.id, index = m.index;
    std::memset(&m, 0, sizeof m);
    m.id = id;
    m.index = index;
    if (c.type == V4L2_CTRL_TYPE_MENU)
        std::snprintf(reinterpret_cast<char*>(m.name), sizeof m.name, "%s", c.menu[index]->c_str());
    else
        m.value = *c.int_menu[index];
    return 0;
}

std::string fmt_text(const v4l2_pix_format& p)
{
    return " width=" + std::to_string(p.width) + " height=" + std::to_string(p.height) +
           " format=" + fourcc_text(p.pixelformat) +
           " bytesperline=" + std::to_string(p.bytesperline) +
           " sizeimage=" + std::to_string(p.sizeimage);
}

// Serves both G_PARM and S_PARM. Setting stores the rate in the frame_rate control, scaled by the
// mode's framerate_factor, and both requests then answer from that control, so the caller of
// S_PARM gets the rate really in force.
int handle_parm(camera& cam, unsigned long request, v4l2_streamparm& p, std::string& detail)
{
    if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    const mode_cfg& m = cam.cfg.modes[cam.current_mode()];
    if (request == VIDIOC_S_PARM) {
        const v4l2_fract& t = p.parm.capture.timeperframe;
        // The interval is inverted to a rate: 1/30 s gives 30 fps, stored as 30000000 if the
        // factor is 1000000. A zero numerator or denominator selects the mode's maximum. The
        // result is clamped, so 1/1000 s in a mode that ends at 60 fps becomes 60.
        double fps = t.numerator && t.denominator ? double(t.denominator) / t.numerator : m.max_fps;
        fps = std::clamp(fps, m.min_fps, m.max_fps);
        cam.controls[cid::frame_rate].value = static_cast<int64_t>(fps * m.framerate_factor);
        detail += " fps=" + std::to_string(fps);
    }
    // t above refers into p.parm, so the clearing has to wait until the requested interval has
    // been used.
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    int64_t rate = cam.ctrl(cid::frame_rate);
    // The stored rate becomes a denominator here, and the floor of 1 keeps it from being zero or
    // negative.
    p.parm.capture.timeperframe =
        interval_of(m.framerate_factor, static_cast<uint64_t>(std::max<int64_t>(rate, 1)));
    return 0;
}

} // namespace

// Returns 0 or a positive errno, and does not set errno itself. Nothing returns early, so failed
// calls are traced as well.
int handle_ioctl(instance& inst, int fd, unsigned long request, void* arg,
                 std::unique_lock<std::mutex>& lock)
{
    camera& cam = *inst.cam;
    std::string detail;
    int err = 0;
    const char* name = ioctl_name(request);

    // The order matters. A node that is gone answers ENODEV without touching the EINTR count. With
    // eintr_every at 3, calls 1 and 2 pass and call 3 is interrupted; call 4 passes as the retry
    // without being counted, so the next interruption falls on call 7. The count belongs to the
    // camera, so whichever ioctl comes next on it is taken for the retry.
    if (cam.gone) {
        err = ENODEV;
    } else if (cam.cfg.faults.eintr_every && !cam.eintr_pending_retry &&
               ++cam.ioctl_count % cam.cfg.faults.eintr_every == 0) {
        // The retry of an interrupted call always goes through, as a real signal would allow.
        cam.eintr_pending_retry = true;
        err = EINTR;
    } else if (!arg && _IOC_SIZE(request) != 0 && request != VIDIOC_LOG_STATUS) {
        // The request number encodes the size of its argument. Null is refused only where that
        // size is not zero, before a case below can dereference it.
        cam.eintr_pending_retry = false;
        err = EFAULT;
    } else {
        cam.eintr_pending_retry = false;
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memset(cap, 0, sizeof *cap);
            std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "tegra-video");
            std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "vi-output, %s %s",
                          cam.cfg.model.c_str(), cam.cfg.node.c_str());
            std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                          "platform:tegra-capture-vi:%u", cam.cfg.number);
            // Packed as the kernel packs its version, one byte each for the lower two parts:
            // 5.10.120 becomes 0x050a78.
            cap->version = (5 << 16) | (10 << 8) | 120;
            cap->device_caps =
                V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
            // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            break;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            detail = " index=" + std::to_string(f->index);
            auto fmts = distinct_formats(cam);
            // EINVAL past the last format is how a caller that counts index upwards learns to
            // stop.
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= fmts.size()) {
                err = EINVAL;
                break;
            }
            // Both inputs are saved before the memset clears the structure they live in.
            uint32_t index = f->index, type = f->type;
            std::memset(f, 0, sizeof *f);
            f->index = index;
            f->type = type;
            f->pixelformat = fmts[index];
            std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                          fourcc_text(fmts[index]).c_str());
            detail += " format=" + fourcc_text(fmts[index]);
            break;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            detail =
                " format=" + fourcc_text(s->pixel_format) + " index=" + std::to_string(s->index);
            // Modes that share a size and differ in something else, such as frame rate, collapse
            // into one entry. Two 1920x1080 modes of one format take a single index. The order is
            // that of the configured modes.
            std::vector<std::pair<uint32_t, uint32_t>> sizes;
            for (const auto& m : cam.cfg.modes)
                if (m.pixel_format == s->pixel_format) {
                    std::pair<uint32_t, uint32_t> wh{m.width, cam.mode_height(m)};
                    if (std::find(sizes.begin(), sizes.end(), wh) == sizes.end())
                        sizes.push_back(wh);
                }
            if (s->index >= sizes.size()) {
                err = EINVAL;
                break;
            }
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = sizes[s->index].first;
            s->discrete.height = sizes[s->index].second;
            break;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* iv = static_cast<v4l2_frmivalenum*>(arg);
            detail = " format=" + fourcc_text(iv->pixel_format) +
                     " width=" + std::to_string(iv->width) +
                     " height=" + std::to_string(iv->height);
            auto modes = matching_modes(cam, iv->pixel_format, iv->width, iv->height);
            // One continuous range covers the matching modes together, so index 0 is the only
            // entry. Refusing an empty list here also ensures that fastest and slowest are set
            // below.
            if (iv->index != 0 || modes.empty()) {
                err = EINVAL;
                break;
            }
            const mode_cfg* fastest = nullptr;
            const mode_cfg* slowest = nullptr;
            for (uint32_t i : modes) {
                const mode_cfg& m = cam.cfg.modes[i];
                if (!fastest || m.max_fps > fastest->max_fps)
                    fastest = &m;
                if (!slowest || m.min_fps < slowest->min_fps)
                    slowest = &m;
            }
            iv->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            // Intervals are the inverse of rates, so the smallest comes from the fastest mode.
            // Modes of 2 to 30 fps and 5 to 60 fps together give 1/60 s to 1/2 s. llround keeps
            // floating-point error from cutting the scaled rate one short.
            iv->stepwise.min = interval_of(
                fastest->framerate_factor,
                static_cast<uint64_t>(std::llround(fastest->max_fps * fastest->framerate_factor)));
            iv->stepwise.max = interval_of(
                slowest->framerate_factor,
                static_cast<uint64_t>(std::llround(slowest->min_fps * slowest->framerate_factor)));
            iv->stepwise.step = {1, 1};
            break;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                err = EINVAL;
                break;
            }
            std::memset(&f->fmt, 0, sizeof f->fmt);
            f->fmt.pix = cam.fmt;
            // Line length and image size are worked out anew for each call, over whatever cam.fmt
            // holds for them.
            f->fmt.pix.bytesperline = cam.stride();
            f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * f->fmt.pix.height;
            detail = fmt_text(f->fmt.pix);
            break;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            detail = fmt_text(f->fmt.pix);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                err = EINVAL;
                break;
            }
            // A format change would make existing buffers the wrong size. S_FMT is therefore
            // refused while streaming, while another instance is the owner, and for the owner
            // itself as long as it has buffers. TRY_FMT changes no state and is never busy.
            if (request == VIDIOC_S_FMT &&
                (cam.streaming || (cam.owner && (cam.owner != &inst || !cam.buffers.empty())))) {
                err = EBUSY;
                break;
            }
            // The request is not refused for an odd size or format: choose_mode() picks a mode and
            // fill_pix() overwrites the caller's structure with what that mode gives. The trace
            // took the requested values earlier and adds the actual size afterwards.
            const uint32_t mode = choose_mode(cam, f->fmt.pix);
            fill_pix(cam, mode, f->fmt.pix);
            if (request == VIDIOC_S_FMT) {
                cam.fmt = f->fmt.pix;
                // Keeps the sensor_modes control in step with the chosen format.
                cam.controls[cid::sensor_modes].value = mode;
            }
            detail += " actual=" + std::to_string(f->fmt.pix.width) + "x" +
                      std::to_string(f->fmt.pix.height);
            break;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM:
            err = handle_parm(cam, request, *static_cast<v4l2_streamparm*>(arg), detail);
            break;
        case VIDIOC_ENUMINPUT: {
            auto* in = static_cast<v4l2_input*>(arg);
            detail = " index=" + std::to_string(in->index);
            if (in->index != 0) {
                err = EINVAL;
                break;
            }
            std::memset(in, 0, sizeof *in);
            std::snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "Camera 0");
            in->type = V4L2_INPUT_TYPE_CAMERA;
            break;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = 0;
            break;
        case VIDIOC_S_INPUT:
            detail = " index=" + std::to_string(*static_cast<int*>(arg));
            err = *static_cast<int*>(arg) == 0 ? 0 : EINVAL;
            break;
        case VIDIOC_G_PRIORITY:
            *static_cast<uint32_t*>(arg) = V4L2_PRIORITY_DEFAULT;
            break;
        case VIDIOC_S_PRIORITY:
            err = *static_cast<uint32_t*>(arg) <= V4L2_PRIORITY_RECORD ? 0 : EINVAL;
            break;
        case VIDIOC_LOG_STATUS:
            break;
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            detail = " id=" + hex_id(c->id);
            // The injected fault is tested before the lookup, so a listed id gives EIO even if no
            // such control exists.
            if (cam.cfg.faults.fail_controls.count(c->id)) {
                err = EIO;
                break;
            }
            auto it = cam.controls.find(c->id);
            // The 32-bit value field cannot carry a payload or a 64-bit integer, so such controls
            // are left to the extended calls. Control classes are mere headings without a value.
            if (it == cam.controls.end() || has_payload(it->second.cfg) ||
                it->second.cfg.type == V4L2_CTRL_TYPE_INTEGER64 ||
                it->second.cfg.type == V4L2_CTRL_TYPE_CTRL_CLASS ||
                (it->second.cfg.flags & V4L2_CTRL_FLAG_DISABLED)) {
                err = EINVAL;
                break;
            }
            control_state& st = it->second;
            if (request == VIDIOC_G_CTRL) {
                if (st.cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY) {
                    err = EACCES;
                    break;
                }
                c->value = static_cast<int32_t>(st.value);
                detail += " value=" + std::to_string(c->value);
            } else {
                detail += " value=" + std::to_string(c->value);
                if (st.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY) {
                    err = EACCES;
                    break;
                }
                int64_t v = c->value;
                // The control and the caller's value change only if validate() accepts; on an
                // error both stay as they were.
                if ((err = validate(st.cfg, v)) == 0) {
                    st.value = v;
                    c->value = static_cast<int32_t>(v);
                    control_written(cam, st.cfg.id);
                }
            }
            break;
        }
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS: {
            auto* ec = static_cast<v4l2_ext_controls*>(arg);
            // Bounds the walk over the caller's array. A count of 0 is fine even with a null
            // array: the loops do nothing and the call succeeds.
            if (ec->count > 1024) {
                err = E2BIG;
                break;
            }
            if (ec->count && !ec->controls) {
                err = EFAULT;
                break;
            }
            if (request == VIDIOC_G_EXT_CTRLS)
                err = get_ext(cam, *ec, detail);
            else
                err = set_ext(cam, *ec, request == VIDIOC_S_EXT_CTRLS, detail);
            break;
        }
        case VIDIOC_QUERYCTRL:
            err = query_ctrl(cam, *static_cast<v4l2_queryctrl*>(arg), detail);
            break;
        case VIDIOC_QUERY_EXT_CTRL: {
            auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
            detail = " id=" + hex_id(q->id);
            const control_state* st = find_next(cam, q->id, false);
            if (!st) {
                err = EINVAL;
                break;
            }
            fill_query(*st, *q);
            detail += " next=" + hex_id(q->id);
            break;
        }
        case VIDIOC_QUERYMENU:
            err = query_menu(cam, *static_cast<v4l2_querymenu*>(arg), detail);
            break;
        default:
            // The lock goes along by reference. It has to be held again on return, because the
            // code below still uses cam and calls trace().
            err = ioctl_streaming(inst, fd, cam, request, arg, detail, lock);
            break;
        }
    }

    // The pieces in detail start with a space, so the parts join up as in "<node> S_INPUT index=1
    // -> EINVAL".
    std::string line = cam.cfg.node + " ";
    if (name) {
        line += name;
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08lx", request);
        line += buf;
    }
    // An errno that the trace's table lacks is written as a number: E2BIG from the count check
    // above appears as 7 on Linux.
    const char* en = errno_name(err);
    line += detail + " -> " + (err == 0 ? "0" : en ? en : std::to_string(err));
    trace(line);
    return err;
}

} // namespace tegracam_sim
