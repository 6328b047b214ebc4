// SPDX-License-Identifier: LGPL-2.1-or-later
// V4L2 ioctls of a virtual node: one table of {request, name, handler}, and the
// handlers for capabilities, inputs, formats and controls. Streaming handlers
// live in stream.cpp.
#include "ioctl.h"

#include "persist.h"

#include "formats.h"
#include "ids.h"
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tegracam_sim
{
namespace
{

// ---- capabilities and inputs ---------------------------------------------

int querycap(ioctl_call& c, void* arg)
{
    // Handlers return 0 or a positive errno value, not -1. A configured fault is returned before
    // the caller's structure is touched.
    const camera& cam = c.cam;
    if (cam.cfg.faults.querycap_errno)
        return cam.cfg.faults.querycap_errno;
    auto* cap = static_cast<v4l2_capability*>(arg);
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "tegra-video");
    // card holds 32 bytes. The fixed text takes 11 characters, which leaves 20 for the model, a
    // space and the node before the terminator; snprintf cuts off anything longer and still
    // terminates it.
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "vi-output, %s %s",
                  cam.cfg.model.c_str(), cam.cfg.node.c_str());
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                  "platform:tegra-capture-vi:%u", cam.cfg.number);
    // Packed like the kernel's KERNEL_VERSION: 5.10.120 becomes 0x050A78.
    cap->version = (5 << 16) | (10 << 8) | 120;
    // Read/write I/O is left out, in line with read() and write() failing on a node. The
    // no_streaming fault takes away the streaming bit and leaves a capture device that offers no
    // way to get frames.
    cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_EXT_PIX_FORMAT |
                       (cam.cfg.faults.no_streaming ? 0u : V4L2_CAP_STREAMING);
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in; it belongs in
    // capabilities alone.
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int enuminput(ioctl_call& c, void* arg)
{
    auto* in = static_cast<v4l2_input*>(arg);
    c.detail.num("index", in->index);
    if (in->index != 0)
        return EINVAL;
    // The index is cleared along with the rest, which does no harm because 0 is the one value that
    // gets this far.
    std::memset(in, 0, sizeof *in);
    std::snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "Camera 0");
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

// enuminput lists a single input, so there is no selection to remember.
int g_input(ioctl_call&, void* arg)
{
    *static_cast<int*>(arg) = 0;
    return 0;
}

int s_input(ioctl_call& c, void* arg)
{
    const int index = *static_cast<int*>(arg);
    c.detail.num("index", index);
    // Selecting input 0 changes nothing, and any other index is refused, just as enuminput refuses
    // it.
    return index == 0 ? 0 : EINVAL;
}

// The highest priority any open file of the camera holds.
uint32_t top_priority(const camera& cam)
{
    // UNSET is the lowest priority, so a camera without open files yields it. The caller's own
    // file is among the instances, so its priority can equal the result but not exceed it.
    uint32_t top = V4L2_PRIORITY_UNSET;
    for (const instance* inst : cam.instances)
        top = std::max(top, inst->priority);
    return top;
}

int g_priority(ioctl_call& c, void* arg)
{
    *static_cast<uint32_t*>(arg) = top_priority(c.cam);
    return 0;
}

int s_priority(ioctl_call& c, void* arg)
{
    const uint32_t priority = *static_cast<uint32_t*>(arg);
    c.detail.num("priority", priority);
    // UNSET cannot be asked for. The table marks this request as needing priority, so dispatch has
    // already refused a file that ranks below another: while one file holds RECORD, an INTERACTIVE
    // one gets EBUSY and cannot raise itself.
    if (priority < V4L2_PRIORITY_BACKGROUND || priority > V4L2_PRIORITY_RECORD)
        return EINVAL;
    c.inst.priority = priority;
    return 0;
}

int log_status(ioctl_call&, void*)
{
    // Succeeds without output. The request carries no structure, so dispatch lets it through with
    // a null argument.
    return 0;
}

// ---- formats -------------------------------------------------------------

void fmt_detail(trace_text& t, const v4l2_pix_format& p)
{
    t.num("width", p.width)
        .num("height", p.height)
        .fourcc("format", p.pixelformat)
        .num("bytesperline", p.bytesperline)
        .num("sizeimage", p.sizeimage);
}

int enum_fmt(ioctl_call& c, void* arg)
{
    auto* f = static_cast<v4l2_fmtdesc*>(arg);
    c.detail.num("index", f->index);
    // Several modes may share a pixel format; each format is listed once, and the index counts
    // formats, not modes.
    auto fmts = distinct_formats(c.cam);
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= fmts.size())
        return EINVAL;
    // Index and type are both input and output, so they are kept across the memset.
    const uint32_t index = f->index, type = f->type;
    std::memset(f, 0, sizeof *f);
    f->index = index;
    f->type = type;
    f->pixelformat = fmts[index];
    const format_info* info = find_format(fmts[index]);
    // When the format has no description its fourcc text is used. The temporary string lives until
    // the end of this statement, so its c_str() is still valid while snprintf copies it.
    std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                  info ? info->description : fourcc_text(fmts[index]).c_str());
    c.detail.fourcc("format", fmts[index]);
    return 0;
}

int enum_framesizes(ioctl_call& c, void* arg)
{
    auto* s = static_cast<v4l2_frmsizeenum*>(arg);
    c.detail.fourcc("format", s->pixel_format).num("index", s->index);
    // Sizes are collected in mode order without duplicates: two modes of 1920x1080 at different
    // rates give one entry. The list is rebuilt on each call, so an index keeps its meaning only
    // while the modes and their heights stay the same. A format that no mode has leaves it empty,
    // and index 0 then fails with EINVAL.
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& m : c.cam.cfg.modes)
        if (m.pixel_format == s->pixel_format) {
            // The height comes from mode_height, not straight from the mode, so a caller sees the
            // height the camera offers.
            std::pair<uint32_t, uint32_t> wh{m.width, c.cam.mode_height(m)};
            if (std::find(sizes.begin(), sizes.end(), wh) == sizes.end())
                sizes.push_back(wh);
        }
    if (s->index >= sizes.size())
        return EINVAL;
    // Only the reserved words are cleared, because index and pixel_format are the caller's and
    // must survive.
    std::memset(s->reserved, 0, sizeof s->reserved);
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete.width = sizes[s->index].first;
    s->discrete.height = sizes[s->index].second;
    return 0;
}

int enum_frameintervals(ioctl_call& c, void* arg)
{
    auto* iv = static_cast<v4l2_frmivalenum*>(arg);
    c.detail.fourcc("format", iv->pixel_format).num("width", iv->width).num("height", iv->height);
    auto modes = matching_modes(c.cam, iv->pixel_format, iv->width, iv->height);
    // The answer is one continuous range, so there is no second entry to enumerate.
    if (iv->index != 0 || modes.empty())
        return EINVAL;
    // Neither pointer is null after the loop, since an empty list has already been refused. The
    // two may be different modes: with modes of 2 to 30 and 5 to 60 fps, the range offered is 2 to
    // 60 fps. On a tie the first mode stays.
    const mode_cfg* fastest = nullptr;
    const mode_cfg* slowest = nullptr;
    for (uint32_t i : modes) {
        const mode_cfg& m = c.cam.cfg.modes[i];
        if (!fastest || m.max_fps > fastest->max_fps)
            fastest = &m;
        if (!slowest || m.min_fps < slowest->min_fps)
            slowest = &m;
    }
    std::memset(iv->reserved, 0, sizeof iv->reserved);
    iv->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    // The shortest interval belongs to the highest rate. With a framerate factor of 1000000 and 30
    // fps the interval is 1000000 over 30000000, a thirtieth of a second. Rounding keeps a product
    // that lands just below a whole number from losing one.
    iv->stepwise.min = interval_of(
        fastest->framerate_factor,
        static_cast<uint64_t>(std::llround(fastest->max_fps * fastest->framerate_factor)));
    iv->stepwise.max = interval_of(
        slowest->framerate_factor,
        static_cast<uint64_t>(std::llround(slowest->min_fps * slowest->framerate_factor)));
    // V4L2 asks for a step of 1/1 when the range is continuous.
    iv->stepwise.step = {1, 1};
    return 0;
}

int g_fmt(ioctl_call& c, void* arg)
{
    auto* f = static_cast<v4l2_format*>(arg);
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    if (c.cam.cfg.faults.g_fmt_errno)
        return c.cam.cfg.faults.g_fmt_errno;
    // fmt is a union larger than its pix member, so all of it is cleared first; otherwise the
    // caller's old bytes would remain behind the answer.
    std::memset(&f->fmt, 0, sizeof f->fmt);
    f->fmt.pix = c.cam.fmt;
    fmt_detail(c.detail, f->fmt.pix);
    return 0;
}

int s_fmt(ioctl_call& c, void* arg)
{
    camera& cam = c.cam;
    auto* f = static_cast<v4l2_format*>(arg);
    // Traced before any check, so that a refused request also shows what was asked for.
    fmt_detail(c.detail, f->fmt.pix);
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    // Serves S_FMT and TRY_FMT; only S_FMT changes the camera, so only it can be busy. It is
    // refused while streaming, while another file owns the camera, and while the owner itself
    // still has buffers, whose size was fixed by the present format. An owner without buffers may
    // change the format.
    const bool set = c.request == VIDIOC_S_FMT;
    if (set && (cam.streaming || (cam.owner && (cam.owner != &c.inst || !cam.buffers.empty()))))
        return EBUSY;
    // The request is a wish: a mode is chosen for it and the result written back in the same
    // structure, so the caller must read the size again instead of relying on what it asked for.
    const uint32_t mode = choose_mode(cam, f->fmt.pix);
    fill_pix(cam, mode, f->fmt.pix, f->fmt.pix.bytesperline);
    if (set) {
        // The sensor_modes control is set together with the format, so that reading it gives the
        // mode just chosen. The value is stored directly; control_written and save_control are not
        // called here as they are for a control write.
        cam.fmt = f->fmt.pix;
        cam.controls[cid::sensor_modes].value = mode;
    }
    // The strings are built only while tracing, which spares other calls the allocations.
    if (c.detail.on())
        c.detail.word(
            "actual",
            (std::to_string(f->fmt.pix.width) + "x" + std::to_string(f->fmt.pix.height)).c_str());
    return 0;
}

int parm(ioctl_call& c, void* arg)
{
    camera& cam = c.cam;
    auto& p = *static_cast<v4l2_streamparm*>(arg);
    if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    // The current mode sets both the limits of the rate and the factor by which it is scaled.
    const mode_cfg& m = cam.cfg.modes[cam.current_mode()];
    if (c.request == VIDIOC_S_PARM) {
        const v4l2_fract& t = p.parm.capture.timeperframe;
        // timeperframe is an interval, so the rate is its inverse: 1/25 gives 25 fps. A zero in
        // either part cannot be turned into a rate and selects the fastest one of the mode.
        double fps = t.numerator && t.denominator ? double(t.denominator) / t.numerator : m.max_fps;
        fps = std::clamp(fps, m.min_fps, m.max_fps);
        // The control holds the rate as a whole number scaled by the factor: 25 fps with a factor
        // of 1000000 is stored as 25000000. The clamp has been applied before, so a request for
        // 1/120 in a mode of at most 60 fps is stored as 60.
        cam.controls[cid::frame_rate].value = static_cast<int64_t>(fps * m.framerate_factor);
        if (c.detail.on())
            c.detail.word("fps", std::to_string(fps).c_str());
    }
    // This must follow the block above, which reads the requested interval through a reference
    // into the same union.
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    // Both requests answer from the stored control, so S_PARM reports the rate in force and not
    // the one asked for. The lower bound of 1 keeps the denominator from being zero.
    const int64_t rate = cam.ctrl(cid::frame_rate);
    p.parm.capture.timeperframe =
        interval_of(m.framerate_factor, static_cast<uint64_t>(std::max<int64_t>(rate, 1)));
    return 0;
}

// ---- controls ------------------------------------------------------------

void value_detail(trace_text& t, const control_state& st, const v4l2_ext_control& c)
{
    // value, value64 and the pointers share one union, so the type decides which member may be
    // read. For a payload just the size is traced, since the union then holds an address.
    if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
        t.num("value", c.value64);
    else if (has_payload(st.cfg))
        t.num("size", c.size);
    else
        t.num("value", c.value);
}

// A failed read reports no control at fault (error_idx = count), as the V4L2 core does.
int get_ext(camera& cam, v4l2_ext_controls& ec, trace_text& detail)
{
    const bool defaults = ec.which == V4L2_CTRL_WHICH_DEF_VAL;
    // The EINVAL and EACCES returns below leave this value in place. An injected failure, a buffer
    // that is too small and a null pointer replace it with the index of the control concerned.
    ec.error_idx = ec.count;
    if (ec.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return EINVAL;
    for (uint32_t i = 0; i < ec.count; ++i) {
        v4l2_ext_control& c = ec.controls[i];
        detail.hex("id", c.id);
        if (cam.cfg.faults.fail_controls.count(c.id)) {
            ec.error_idx = i;
            return EIO;
        }
        auto it = cam.controls.find(c.id);
        if (it == cam.controls.end() || (it->second.cfg.flags & V4L2_CTRL_FLAG_DISABLED))
            return EINVAL;
        // A non-zero which limits the call to one control class. The mask keeps the class part of
        // an ID: 0x009A200B becomes 0x009A0000, the camera class. The request for defaults is also
        // non-zero but names no class, so it is exempt.
        if (ec.which && !defaults && (c.id & 0x0fff0000) != ec.which)
            return EINVAL;
        control_state& st = it->second;
        if (st.cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
            return EACCES;
        if (st.cfg.type == V4L2_CTRL_TYPE_STRING) {
            const std::string& text = defaults ? st.cfg.def_string : st.text;
            // The terminator has to fit as well: a text of 8 characters needs a size of 9. Size is
            // checked before the pointer, so a caller may pass size 0 and a null pointer to learn
            // from ENOSPC how much to allocate.
            if (c.size < text.size() + 1) {
                c.size = elem_size(st.cfg);
                detail.num("size", c.size);
                ec.error_idx = i;
                return ENOSPC;
            }
            if (!c.string) {
                ec.error_idx = i;
                return EFAULT;
            }
            std::memcpy(c.string, text.c_str(), text.size() + 1);
            detail.quoted("value", text);
        } else if (has_payload(st.cfg)) {
            // Arrays are put together at the time of the read, and a request for defaults gets the
            // same bytes. They are copied whole or not at all; a short buffer gets the needed size
            // back with ENOSPC.
            std::vector<uint8_t> bytes = array_payload(cam, st.cfg);
            if (c.size < bytes.size()) {
                c.size = static_cast<uint32_t>(bytes.size());
                detail.num("size", c.size);
                ec.error_idx = i;
                return ENOSPC;
            }
            if (!c.ptr) {
                ec.error_idx = i;
                return EFAULT;
            }
            std::memcpy(c.ptr, bytes.data(), bytes.size());
            detail.num("size", static_cast<int64_t>(bytes.size()));
        } else {
            // Values are kept in 64 bits whatever the type; all but INTEGER64 are narrowed to the
            // 32-bit member here.
            const int64_t v = defaults ? st.cfg.def : st.value;
            if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
                c.value64 = v;
            else
                c.value = static_cast<int32_t>(v);
            value_detail(detail, st, c);
        }
    }
    ec.error_idx = ec.count;
    return 0;
}

int write_ext(camera& cam, v4l2_ext_controls& ec, bool apply, trace_text& detail)
{
    if (ec.which == V4L2_CTRL_WHICH_DEF_VAL || ec.which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return EINVAL;
    // A write goes in two passes: every control is checked and its change noted, then all changes
    // are made. If the third of three is refused, the first two keep their old values.
    struct change {
        control_state* st;
        int64_t value;
        std::string text;
    };
    std::vector<change> changes;
    for (uint32_t i = 0; i < ec.count; ++i) {
        v4l2_ext_control& c = ec.controls[i];
        detail.hex("id", c.id);
        // Set before the checks, so that whichever of them fails leaves the index of its control
        // behind. set_ext may replace it afterwards.
        ec.error_idx = i;
        // A try never reaches the sensor, so only a real write fails.
        if (apply && (cam.cfg.faults.fail_controls.count(c.id) ||
                      cam.cfg.faults.fail_control_writes.count(c.id)))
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
            // A null pointer gives EFAULT, even with size 0; a usable pointer with size 0 gives
            // ENOSPC.
            if (!c.string || c.size == 0)
                return c.string ? ENOSPC : EFAULT;
            // Reading stops at the terminator or after size bytes, so an unterminated buffer is
            // not overrun.
            std::string text(c.string, strnlen(c.string, c.size));
            detail.quoted("value", text);
            // For a string, min and max bound its length without the terminator: with a maximum of
            // 15, a text of 16 characters gives ERANGE. The casts keep the comparison signed.
            if (static_cast<int64_t>(text.size()) < st.cfg.min ||
                static_cast<int64_t>(text.size()) > st.cfg.max)
                return ERANGE;
            changes.push_back({&st, 0, text});
            continue;
        }
        int64_t v = st.cfg.type == V4L2_CTRL_TYPE_INTEGER64 ? c.value64 : c.value;
        value_detail(detail, st, c);
        if (int err = validate(st.cfg, v))
            return err;
        // The value goes back to the caller as validate left it, and the same value is noted for
        // the second pass. This also happens on a try, which is how a caller learns what a write
        // would store.
        if (st.cfg.type == V4L2_CTRL_TYPE_INTEGER64)
            c.value64 = v;
        else
            c.value = static_cast<int32_t>(v);
        changes.push_back({&st, v, {}});
    }
    ec.error_idx = ec.count;
    // Changes are made in the order of the request, so a control listed twice ends up with its
    // last value. The new state is stored before control_written and save_control are called, as
    // both get just the ID and have to look the control up.
    if (apply)
        for (auto& ch : changes) {
            ch.st->value = ch.value;
            ch.st->text = ch.text;
            control_written(cam, ch.st->cfg.id);
            save_control(cam, ch.st->cfg.id);
        }
    return 0;
}

int set_ext(camera& cam, v4l2_ext_controls& ec, bool apply, trace_text& detail)
{
    // A try names the control it refused; a write that fails validation names none.
    int err = write_ext(cam, ec, apply, detail);
    // An index equal to the count tells the caller of a write that checking failed and nothing was
    // changed. EIO stands for a failure at the device itself, so it keeps the index of the
    // control.
    if (err && err != EIO && apply)
        ec.error_idx = ec.count;
    return err;
}

int ext_ctrls(ioctl_call& c, void* arg)
{
    auto* ec = static_cast<v4l2_ext_controls*>(arg);
    // The count comes from the caller, so it is bounded before any loop runs over the array.
    if (ec->count > 1024)
        return E2BIG;
    // A count of 0 needs no array: the loops do nothing and the call succeeds, unless which itself
    // is refused.
    if (ec->count && !ec->controls)
        return EFAULT;
    if (c.request == VIDIOC_G_EXT_CTRLS)
        return get_ext(c.cam, *ec, c.detail);
    return set_ext(c.cam, *ec, c.request == VIDIOC_S_EXT_CTRLS, c.detail);
}

int ctrl(ioctl_call& call, void* arg)
{
    camera& cam = call.cam;
    auto* c = static_cast<v4l2_control*>(arg);
    call.detail.hex("id", c->id);
    // An ID in fail_controls fails for reading and writing, one in fail_control_writes only for
    // writing. This comes before the lookup, so even an ID the camera does not have can be made to
    // give EIO.
    if (cam.cfg.faults.fail_controls.count(c->id) ||
        (call.request == VIDIOC_S_CTRL && cam.cfg.faults.fail_control_writes.count(c->id)))
        return EIO;
    control_state* st_ptr = find_control(cam, c->id);
    // The old structure has room for one 32-bit value. Controls that need more, and class entries,
    // which have no value, have to go through the extended calls or be queried only.
    if (!st_ptr || has_payload(st_ptr->cfg) || st_ptr->cfg.type == V4L2_CTRL_TYPE_INTEGER64 ||
        st_ptr->cfg.type == V4L2_CTRL_TYPE_CTRL_CLASS ||
        (st_ptr->cfg.flags & V4L2_CTRL_FLAG_DISABLED))
        return EINVAL;
    control_state& st = *st_ptr;
    if (call.request == VIDIOC_G_CTRL) {
        if (st.cfg.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
            return EACCES;
        c->value = static_cast<int32_t>(st.value);
        call.detail.num("value", c->value);
        return 0;
    }
    call.detail.num("value", c->value);
    if (st.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY)
        return EACCES;
    // v is widened so that validate works on the same type for both interfaces. The value it
    // leaves is stored and also returned to the caller.
    int64_t v = c->value;
    if (int err = validate(st.cfg, v))
        return err;
    // The same order as in write_ext: store, then control_written, then save_control.
    st.value = v;
    c->value = static_cast<int32_t>(v);
    control_written(cam, st.cfg.id);
    save_control(cam, st.cfg.id);
    return 0;
}

int queryctrl(ioctl_call& c, void* arg)
{
    auto& q = *static_cast<v4l2_queryctrl*>(arg);
    c.detail.hex("id", q.id);
    // The ID is passed on with any flags for the next control still in it, so the control found
    // may have another ID than the one asked for. The trace shows both.
    const control_state* st = find_next(c.cam, q.id);
    if (!st)
        return EINVAL;
    const uint32_t asked = q.id;
    v4l2_query_ext_ctrl ext;
    fill_query(*st, ext);
    // The range lies between the private base, 0x08000000, and the lowest of the next flags,
    // 0x40000000. An ID of 0x08000002 is given back as asked, while 0x80980000 carries a next flag
    // and gets the ID of the control found, which the caller needs to go on from there.
    if (asked >= V4L2_CID_PRIVATE_BASE && asked < V4L2_CTRL_FLAG_NEXT_COMPOUND)
        ext.id = asked; // an old-style private ID answers to itself
    std::memset(&q, 0, sizeof q);
    q.id = ext.id;
    q.type = ext.type;
    std::memcpy(q.name, ext.name, sizeof q.name);
    // The old structure has 32-bit limits where the control has 64-bit ones. They are held at the
    // ends of the range: 5000000000 becomes 2147483647 instead of wrapping round.
    auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // For 64-bit and compound controls the limits stay at the 0 set by the memset, since 32-bit
    // fields cannot describe them.
    if (ext.type != V4L2_CTRL_TYPE_INTEGER64 && !is_compound(st->cfg)) {
        q.minimum = clamp32(ext.minimum);
        q.maximum = clamp32(ext.maximum);
        q.step = static_cast<int32_t>(std::min<uint64_t>(ext.step, INT32_MAX));
        q.default_value = clamp32(ext.default_value);
    }
    q.flags = ext.flags;
    c.detail.hex("next", q.id);
    return 0;
}

int query_ext_ctrl(ioctl_call& c, void* arg)
{
    auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
    c.detail.hex("id", q->id);
    const control_state* st = find_next(c.cam, q->id);
    if (!st)
        return EINVAL;
    // fill_query writes into the caller's own structure, so the ID asked for has to be saved
    // first.
    const uint32_t asked = q->id;
    fill_query(*st, *q);
    if (asked >= V4L2_CID_PRIVATE_BASE && asked < V4L2_CTRL_FLAG_NEXT_COMPOUND)
        q->id = asked; // an old-style private ID answers to itself
    c.detail.hex("next", q->id);
    return 0;
}

int querymenu(ioctl_call& call, void* arg)
{
    auto& m = *static_cast<v4l2_querymenu*>(arg);
    call.detail.hex("id", m.id).num("index", m.index);
    const control_state* st = find_control(call.cam, m.id);
    if (!st)
        return EINVAL;
    const control_cfg& c = st->cfg;
    if (c.type != V4L2_CTRL_TYPE_MENU && c.type != V4L2_CTRL_TYPE_INTEGER_MENU)
        return EINVAL;
    // A menu may have gaps, so the index has to name an entry that exists, not merely lie within
    // the list. The lookups below follow the entry without a further test.
    if (!menu_index_valid(c, m.index))
        return EINVAL;
    const uint32_t id = m.id, index = m.index;
    std::memset(&m, 0, sizeof m);
    m.id = id;
    m.index = index;
    // name and value share a union: a text menu fills the name, an integer menu the 64-bit value.
    if (c.type == V4L2_CTRL_TYPE_MENU)
        std::snprintf(reinterpret_cast<char*>(m.name), sizeof m.name, "%s", c.menu[index]->c_str());
    else
        m.value = *c.int_menu[index];
    return 0;
}

// ---- the table -----------------------------------------------------------

struct ioctl_entry {
    // The full request number, with direction and structure size encoded in it. The match is
    // exact, so the same call built with a structure of another size counts as unknown.
    unsigned long request;
    const char* name;
    ioctl_handler handler; // null: known by name, not offered (ENOTTY)
    // Changes what other open files see: refused (EBUSY) while another open
    // file holds a higher priority, as the V4L2 core does.
    bool needs_priority;
};

// clang-format off
#define IOCTL(x, handler) {VIDIOC_##x, #x, handler, false}
// The priority mark belongs to the request, not to the handler: S_FMT and TRY_FMT share s_fmt, yet
// only S_FMT is refused to a file of lower priority.
#define IOCTL_PRIO(x, handler) {VIDIOC_##x, #x, handler, true}
// clang-format on
const ioctl_entry ioctls[] = {
    // The per-frame pair first: the table is searched in order.
    IOCTL(DQBUF, dqbuf),
    IOCTL(QBUF, qbuf),
    IOCTL(QUERYCAP, querycap),
    IOCTL(ENUM_FMT, enum_fmt),
    IOCTL(G_FMT, g_fmt),
    IOCTL_PRIO(S_FMT, s_fmt),
    IOCTL(TRY_FMT, s_fmt),
    IOCTL_PRIO(REQBUFS, reqbufs),
    IOCTL(QUERYBUF, querybuf),
    IOCTL(EXPBUF, expbuf),
    IOCTL_PRIO(STREAMON, streamon),
    IOCTL_PRIO(STREAMOFF, streamoff),
    IOCTL(G_PARM, parm),
    IOCTL_PRIO(S_PARM, parm),
    IOCTL(ENUMINPUT, enuminput),
    IOCTL(G_INPUT, g_input),
    IOCTL_PRIO(S_INPUT, s_input),
    IOCTL(G_CTRL, ctrl),
    IOCTL_PRIO(S_CTRL, ctrl),
    IOCTL(QUERYCTRL, queryctrl),
    IOCTL(QUERY_EXT_CTRL, query_ext_ctrl),
    IOCTL(QUERYMENU, querymenu),
    IOCTL(G_EXT_CTRLS, ext_ctrls),
    IOCTL_PRIO(S_EXT_CTRLS, ext_ctrls),
    IOCTL(TRY_EXT_CTRLS, ext_ctrls),
    IOCTL(ENUM_FRAMESIZES, enum_framesizes),
    IOCTL(ENUM_FRAMEINTERVALS, enum_frameintervals),
    IOCTL(G_PRIORITY, g_priority),
    IOCTL_PRIO(S_PRIORITY, s_priority),
    IOCTL(LOG_STATUS, log_status),
    // Asked for by V4L2 tools; a camera of this kind does not offer them.
    IOCTL(G_STD, nullptr),
    IOCTL(S_STD, nullptr),
    IOCTL(ENUMSTD, nullptr),
    IOCTL(QUERYSTD, nullptr),
    IOCTL(CROPCAP, nullptr),
    IOCTL(G_CROP, nullptr),
    IOCTL(S_CROP, nullptr),
    IOCTL(G_SELECTION, nullptr),
    IOCTL(S_SELECTION, nullptr),
    IOCTL(CREATE_BUFS, nullptr),
    IOCTL(PREPARE_BUF, nullptr),
    IOCTL(SUBSCRIBE_EVENT, nullptr),
    IOCTL(UNSUBSCRIBE_EVENT, nullptr),
    IOCTL(DQEVENT, nullptr),
    IOCTL(ENUMAUDIO, nullptr),
    IOCTL(G_AUDIO, nullptr),
    IOCTL(G_TUNER, nullptr),
    IOCTL(G_FREQUENCY, nullptr),
    IOCTL(ENUMOUTPUT, nullptr),
    IOCTL(G_OUTPUT, nullptr),
    IOCTL(G_EDID, nullptr),
    IOCTL(QUERY_DV_TIMINGS, nullptr),
    IOCTL(G_DV_TIMINGS, nullptr),
    IOCTL(ENUM_DV_TIMINGS, nullptr),
    IOCTL(DV_TIMINGS_CAP, nullptr),
    IOCTL(G_JPEGCOMP, nullptr),
    IOCTL(G_ENC_INDEX, nullptr),
    IOCTL(ENUM_FREQ_BANDS, nullptr),
};
#undef IOCTL
#undef IOCTL_PRIO

// Null for a request that is not in the table. dispatch answers that with ENOTTY, just as for an
// entry without a handler, but the trace then has a number to show instead of a name.
const ioctl_entry* find_ioctl(unsigned long request)
{
    for (const auto& e : ioctls)
        if (e.request == request)
            return &e;
    return nullptr;
}

int dispatch(ioctl_call& call, const ioctl_entry* entry, void* arg)
{
    camera& cam = call.cam;
    // Tested first, so that every request on a camera that has gone gives ENODEV, known or not.
    if (cam.gone)
        return ENODEV;
    // With eintr_every at 3, the third counted call gives EINTR. The next call on the camera skips
    // the count and goes through, and the fifth and sixth counted values follow, so the second
    // EINTR comes at the sixth. Even at 1 a caller that retries makes progress, as every second
    // call passes. Counter and flag belong to the camera, so its open files share them.
    if (cam.cfg.faults.eintr_every && !cam.eintr_pending_retry &&
        ++cam.ioctl_count % cam.cfg.faults.eintr_every == 0) {
        // The retry of an interrupted call always goes through, as a real signal would allow.
        cam.eintr_pending_retry = true;
        return EINTR;
    }
    cam.eintr_pending_retry = false;
    if (!entry || !entry->handler)
        return ENOTTY;
    // Handlers use the argument without testing it, so null is refused here for every request that
    // carries a structure.
    if (!arg && _IOC_SIZE(call.request) != 0)
        return EFAULT;
    // The caller's own priority is part of the maximum, so a file that is alone, or ranks equal to
    // the others, passes.
    if (entry->needs_priority && call.inst.priority < top_priority(cam))
        return EBUSY;
    return entry->handler(call, arg);
}

} // namespace

int handle_ioctl(instance& inst, int fd, unsigned long request, void* arg,
                 std::unique_lock<std::mutex>& lock)
{
    trace_text detail(tracing());
    ioctl_call call{inst, fd, *inst.cam, request, lock, detail};
    // Done before the dispatch, since handlers such as s_fmt decide by the owner and the buffers
    // whether the camera is busy.
    if (call.cam.closed_owner)
        settle_closed_owner(call.cam);
    const ioctl_entry* entry = find_ioctl(request);
    const int err = dispatch(call, entry, arg);
    // The line is written after the handler has run, because handlers add both the request and the
    // answer to detail. 32 bytes are enough for an unknown request: 0x, at most 16 digits and the
    // terminator.
    if (detail.on()) {
        std::string line = call.cam.cfg.node + " ";
        if (entry) {
            line += entry->name;
        } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%08lx", request);
            line += buf;
        }
        trace(line + detail.str() + " -> " + errno_text(err));
    }
    // Still a positive errno value or 0; turning it into -1 and errno is up to the caller.
    return err;
}

} // namespace tegracam_sim
