// SPDX-License-Identifier: LGPL-2.1-or-later
// Control values kept across processes for one configuration, as a real camera
// keeps them across the programs that open it. All calls with the state lock held.
#pragma once

#include <cstdint>
#include <string>

namespace tegracam_sim
{

struct camera;

// The configuration now in use (its path, empty for the built-in one) and its
// text: the values kept belong to exactly that text.
void select_saved_controls(const std::string& config_path, const std::string& config_text);
// Gives a newly plugged camera the values kept for its node.
void restore_controls(camera& cam);
// Takes in values another process wrote since we last looked.
void refresh_saved_controls();
// Keeps a control's new value, when it is one that is kept.
void save_control(const camera& cam, uint32_t id);

} // namespace tegracam_sim
