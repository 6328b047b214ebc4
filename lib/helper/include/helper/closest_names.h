// SPDX-License-Identifier: LGPL-2.1-or-later
// Names close to a misspelt one, for messages that say what was meant.
#pragma once

#include <string>
#include <vector>

namespace helper
{

// Up to three of `names` close to `wanted`, closest first: equal but for case,
// containing it, or a few edits away. Spaces and underscores in `wanted` count
// as nothing, so the driver's spelling ("Trigger Mode") finds "TriggerMode".
std::vector<std::string> closest_names(const std::string& wanted,
                                       const std::vector<std::string>& names);

} // namespace helper
