// SPDX-License-Identifier: LGPL-2.1-or-later
// The trace of what a program asks of the driver: one line per call on a
// virtual node, appended to the file TEGRACAM_SIM_TRACE names.
#pragma once

#include <cstdint>
#include <string>

namespace tegracam_sim
{

// True when a trace file is named. Lock held; the variable is read afresh, so
// that a test can switch traces at any time.
bool tracing();
// Appends one line. Lock held.
void trace(const std::string& line);

// The arguments and results of one call, put into words only while tracing:
// most calls are never traced, and the text would be thrown away.
class trace_text
{
public:
    explicit trace_text(bool on) : on_(on) {}
    bool on() const { return on_; }
    // " key=value" in decimal, hex (0x%08x), as a fourcc, as it is, or in quotes.
    trace_text& num(const char* key, int64_t v);
    trace_text& hex(const char* key, uint32_t v);
    trace_text& fourcc(const char* key, uint32_t v);
    trace_text& word(const char* key, const char* v);
    trace_text& quoted(const char* key, const std::string& v);
    trace_text& clear();
    const std::string& str() const { return text_; }

private:
    bool on_;
    std::string text_;
};

int errno_from_name(const std::string& name);
const char* errno_name(int err);
// The errno's name, or its number.
std::string errno_text(int err);

// Called first by every thread of the driver itself.
void mark_background_thread();
bool on_background_thread();

} // namespace tegracam_sim
