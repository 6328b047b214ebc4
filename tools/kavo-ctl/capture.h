// SPDX-License-Identifier: LGPL-2.1-or-later
// Frames from a camera into kavo-ctl: the caps to ask for, from --caps or
// --mode, and a pipeline that hands the frames out one by one.
#pragma once

#include "camera.h"

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

namespace kavo_ctl
{

struct caps_unref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using caps_ptr = std::unique_ptr<GstCaps, caps_unref>;

struct sample_unref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using sample_ptr = std::unique_ptr<GstSample, sample_unref>;

// One line per structure, as gst-launch-1.0 takes them.
std::vector<std::string> caps_lines(GstCaps* caps);
std::string offered_text(GstCaps* caps);

// What the camera offers in system memory that matches `caps_text` (caps) and
// `mode_text` ("[FORMAT:][WIDTHxHEIGHT][@FPS]", e.g. "rggb12m:1280x720@30");
// either may be empty. A `failure` lists what it offers when nothing matches.
caps_ptr matching_caps(GstCaps* offered, const std::string& caps_text,
                       const std::string& mode_text);

// kavotegrasrc ! capsfilter ! appsink, owning the camera's element.
class frame_source
{
public:
    // `count` frames, or until stop() when it is negative.
    frame_source(camera& cam, GstCaps* caps, int count);
    ~frame_source();
    frame_source(const frame_source&) = delete;
    frame_source& operator=(const frame_source&) = delete;

    void start();
    // The next frame; null at the end of the stream or when `wait` passed
    // without one. A `failure` when the camera reported an error.
    sample_ptr next(GstClockTime wait);
    bool ended() const;
    // Ends the stream as num-buffers would: the frames already taken stay valid.
    void stop();
    // The caps the camera and the sink agreed on.
    caps_ptr negotiated() const;
    // The warnings posted since the last call, as "MESSAGE (CAUSE)".
    std::vector<std::string> take_warnings();

private:
    // Takes what the bus holds: warnings to `warnings_`, the first error to
    // `error_`.
    void read_bus();
    void throw_on_error();

    std::string serial_;
    std::vector<std::string> warnings_;
    std::string error_;
    GstElement* pipeline_ = nullptr;
    GstElement* filter_ = nullptr;
    GstElement* sink_ = nullptr;
};

} // namespace kavo_ctl
