// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/closest_names.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace helper
{

namespace
{

// Ranks known names by how near they are to a misspelt one. Both sides are lowercased, each name
// is scored by edit distance, and those within a tolerance are sorted and cut to three. The
// original spelling is what gets returned.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

size_t edit_distance(const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: before each pass, row[j] is the cost of turning the
    // letters of a handled so far into the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, as the next column needs it as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

std::vector<std::string> closest_names(const std::string& wanted,
                                       const std::vector<std::string>& names)
{
    std::string squeezed;
    for (char c : lower(wanted)) {
        if (c != ' ' && c != '_') {
            squeezed += c;
        }
    }
    // "Trigger Mode" squeezes to 11 letters and allows 3 edits; short names still get 2.
    const size_t tolerance = std::max<size_t>(2, squeezed.size() / 3);
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const auto& name : names) {
        const std::string candidate = lower(name);
        size_t score = edit_distance(squeezed, candidate);
        // "Exposure" is 4 edits from "ExposureTime" with a tolerance of 2, so without this cap it
        // would be dropped.
        if (!squeezed.empty() && candidate.find(squeezed) != std::string::npos) {
            score = std::min<size_t>(score, 1);
        }
        if (score <= tolerance) {
            ranked.emplace_back(score, name);
        }
    }
    // Stable, so equal scores keep the caller's order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < ranked.size() && i < 3; ++i) {
        out.push_back(ranked[i].second);
    }
    return out;
}

} // namespace helper
