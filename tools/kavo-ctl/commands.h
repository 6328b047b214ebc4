// SPDX-License-Identifier: LGPL-2.1-or-later
// The commands of kavo-ctl. Each returns the exit status, or throws a
// `failure` (exit 1) or a `usage_error` (exit 2).
#pragma once

#include <string>
#include <vector>

namespace kavo_ctl
{

struct options {
    std::string serial; // empty: the first camera found
    bool json = false;
    std::string caps;
    std::string mode;              // snap, record: "[FORMAT:][WIDTHxHEIGHT][@FPS]"
    bool raw = false;              // snap: the frame's bytes instead of a PNG
    int count = -1;                // record: frames to take; negative until Ctrl-C
    std::string output;            // record: where frames go; empty: nowhere, "-": standard output
    std::vector<std::string> args; // what follows the command
};

int list_cameras(const options& opt);
int show_properties(const options& opt);
int get_properties(const options& opt);
int set_properties(const options& opt);
int press_buttons(const options& opt);
int snap(const options& opt);
int record(const options& opt);

} // namespace kavo_ctl
