// SPDX-License-Identifier: LGPL-2.1-or-later
#include "nvmm_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

// Set by the build: the backend chosen at configure time and the directory
// where configure found its library (empty when it found none).
#ifndef KAVO_NVMM_BACKEND
#define KAVO_NVMM_BACKEND "nvbuf_utils"
#endif
#ifndef KAVO_NVMM_LIBRARY_DIR
#define KAVO_NVMM_LIBRARY_DIR ""
#endif

namespace nvmm
{

namespace
{

template <class Api> std::vector<entry_point*> entries_of(Api& api);

template <> std::vector<entry_point*> entries_of(nvbuf_utils_api& api)
{
    return {&api.create_ex, &api.get_params, &api.destroy};
}

template <> std::vector<entry_point*> entries_of(nvbufsurface_api& api)
{
    return {&api.allocate, &api.destroy};
}

// Names by SONAME first: a library the process already has is found by it.
std::vector<std::string> file_names(backend b)
{
    switch (b) {
    case backend::nvbuf_utils:
        return {"libnvbuf_utils.so.1", "libnvbuf_utils.so.1.0.0", "libnvbuf_utils.so"};
    case backend::nvbufsurface:
        return {"libnvbufsurface.so.1.0.0", "libnvbufsurface.so.1", "libnvbufsurface.so"};
    case backend::none:
        break;
    }
    return {};
}

// Where boards keep the libraries when the loader's path does not name them:
// tegra/ up to L4T R36.2, nvidia/ from R36.3. Both, so that one build serves
// JetPack 5 and 6.
std::vector<std::string> board_dirs()
{
    std::vector<std::string> dirs;
    const std::string configured = KAVO_NVMM_LIBRARY_DIR;
    if (!configured.empty())
        dirs.push_back(configured);
    for (const char* d :
         {"/usr/lib/aarch64-linux-gnu/tegra", "/usr/lib/aarch64-linux-gnu/nvidia"}) {
        if (d != configured)
            dirs.emplace_back(d);
    }
    return dirs;
}

// The directories our own module's RUNPATH names, $ORIGIN expanded. dlopen
// searches them only when this module calls it; a sanitizer or profiler that
// intercepts dlopen becomes the caller and loses them.
std::vector<std::string> own_search_dirs()
{
    std::vector<std::string> dirs;
    Dl_info info{};
    void* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&own_search_dirs), &info, &map, RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return dirs;
    Dl_serinfo size{};
    if (dlinfo(map, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size == 0)
        return dirs;
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* paths = reinterpret_cast<Dl_serinfo*>(storage.data());
    paths->dls_size = size.dls_size;
    paths->dls_cnt = size.dls_cnt;
    if (dlinfo(map, RTLD_DI_SERINFO, paths) != 0)
        return dirs;
    for (unsigned i = 0; i < paths->dls_cnt; ++i) {
        if (paths->dls_serpath[i].dls_name && *paths->dls_serpath[i].dls_name)
            dirs.emplace_back(paths->dls_serpath[i].dls_name);
    }
    return dirs;
}

search_plan::candidate candidate_for(backend b)
{
    search_plan::candidate c{b, file_names(b)};
    for (const auto& dir_list : {own_search_dirs(), board_dirs()}) {
        for (const auto& dir : dir_list) {
            for (const auto& name : file_names(b))
                c.files.push_back(dir + "/" + name);
        }
    }
    return c;
}

std::string dl_error_text()
{
    const char* e = dlerror();
    return e ? e : "unknown error";
}

} // namespace

const char* backend_name(backend b)
{
    switch (b) {
    case backend::nvbuf_utils:
        return "nvbuf_utils";
    case backend::nvbufsurface:
        return "nvbufsurface";
    case backend::none:
        break;
    }
    return "none";
}

search_plan configured_plan()
{
    const std::string chosen = KAVO_NVMM_BACKEND;
    search_plan plan;
    if (chosen == "nvbufsurface") {
        plan.candidates = {candidate_for(backend::nvbufsurface),
                           candidate_for(backend::nvbuf_utils)};
    } else if (chosen == "nvbuf_utils") {
        plan.candidates = {candidate_for(backend::nvbuf_utils),
                           candidate_for(backend::nvbufsurface)};
    }
    return plan;
}

library::library(const search_plan& plan)
{
    std::vector<std::string> reasons;
    for (const auto& c : plan.candidates) {
        // The first file's error names the library; the others are where else
        // it might have been. A file that opened but lacks an entry point wins.
        std::string reason;
        for (const auto& f : c.files) {
            // Absent paths in board directories say nothing a missing name
            // does not; skip them without asking the loader.
            if (f.find('/') != std::string::npos && access(f.c_str(), F_OK) != 0)
                continue;
            void* handle = dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                if (reason.empty())
                    reason = dl_error_text();
                continue;
            }
            std::vector<entry_point*> entries;
            if (c.kind == backend::nvbuf_utils)
                entries = entries_of(nvbuf_utils_);
            else if (c.kind == backend::nvbufsurface)
                entries = entries_of(nvbufsurface_);
            std::string missing;
            for (auto* e : entries) {
                dlerror();
                e->address = dlsym(handle, e->name);
                if (e->address == nullptr) {
                    missing = dl_error_text();
                    break;
                }
            }
            if (missing.empty()) {
                kind_ = c.kind;
                handle_ = handle;
                file_ = f;
                return;
            }
            for (auto* e : entries)
                e->address = nullptr;
            dlclose(handle);
            reason = std::move(missing);
            break;
        }
        if (reason.empty())
            reason = "no file to try";
        reasons.push_back(std::move(reason));
    }
    if (plan.candidates.empty()) {
        failure_ = "built without NVMM support";
        return;
    }
    for (size_t i = 0; i < reasons.size(); ++i)
        failure_ += (i ? "; " : "") + reasons[i];
}

library::~library()
{
    if (handle_)
        dlclose(handle_);
}

const nvbuf_utils_api* library::nvbuf_utils() const
{
    return kind_ == backend::nvbuf_utils ? &nvbuf_utils_ : nullptr;
}

const nvbufsurface_api* library::nvbufsurface() const
{
    return kind_ == backend::nvbufsurface ? &nvbufsurface_ : nullptr;
}

const library& buffer_library()
{
    // Never destroyed: memories still alive at exit call into it.
    static const library* lib = new library(configured_plan());
    return *lib;
}

} // namespace nvmm
