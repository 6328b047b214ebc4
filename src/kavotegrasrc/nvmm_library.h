// SPDX-License-Identifier: LGPL-2.1-or-later
// The NVMM buffer library, opened at run time. JetPack 4 boards have
// libnvbuf_utils, JetPack 5.1.2 and later only libnvbufsurface: a plugin that
// linked either would not load on the other generation, not even for system
// memory. So nothing links them; this opens one when NVMM buffers are first
// needed and hands its entry points to the allocator.
#pragma once

#include <string>
#include <vector>

namespace nvmm
{

enum class backend { none, nvbuf_utils, nvbufsurface };

// "nvbuf_utils", "nvbufsurface" or "none".
const char* backend_name(backend b);

// One entry point, found by name. The caller types it from the declaration it
// compiles against (the board's header or our stand-in's), so every call is
// checked against that header while the plugin imports nothing from it:
//   api.create_ex.as<decltype(NvBufferCreateEx)>()(&fd, &params)
struct entry_point {
    const char* name;
    void* address = nullptr;

    template <class Fn> Fn* as() const { return reinterpret_cast<Fn*>(address); }
};

// What each backend looks up: the functions the plugin calls, and no more,
// since a library lacking any of them is not used (JetPack 4's
// libnvbufsurface, for one, has no NvBufSurfaceAllocate).
struct nvbuf_utils_api {
    entry_point create_ex{"NvBufferCreateEx"};
    entry_point get_params{"NvBufferGetParams"};
    entry_point destroy{"NvBufferDestroy"};
};

struct nvbufsurface_api {
    entry_point allocate{"NvBufSurfaceAllocate"};
    entry_point destroy{"NvBufSurfaceDestroy"};
};

// Where to look: backends in order of preference, each with the file names
// (or paths) to try in order.
struct search_plan {
    struct candidate {
        backend kind;
        std::vector<std::string> files;
    };
    std::vector<candidate> candidates;
};

// The plan this build was configured with: its chosen backend first, then
// the other; none at all for a build without NVMM.
search_plan configured_plan();

class library
{
public:
    // Tries the plan's candidates in order and keeps the first library that
    // opens and has every entry point its backend needs.
    explicit library(const search_plan& plan);
    ~library();
    library(const library&) = delete;
    library& operator=(const library&) = delete;

    backend kind() const { return kind_; }
    bool available() const { return kind_ != backend::none; }
    // Set only for the backend that was opened.
    const nvbuf_utils_api* nvbuf_utils() const;
    const nvbufsurface_api* nvbufsurface() const;
    // The file that was opened; empty when none was.
    const std::string& file() const { return file_; }
    // Why nothing could be used: each library looked for and dlerror()'s
    // answer, in the order tried. Empty when a library was opened.
    const std::string& failure() const { return failure_; }

private:
    backend kind_ = backend::none;
    void* handle_ = nullptr;
    std::string file_;
    std::string failure_;
    nvbuf_utils_api nvbuf_utils_;
    nvbufsurface_api nvbufsurface_;
};

// The process's library, opened on first use with configured_plan() and
// kept open for the process's life (memories may outlive every element).
const library& buffer_library();

} // namespace nvmm
