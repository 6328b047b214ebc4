// SPDX-License-Identifier: LGPL-2.1-or-later
// A hang guard for tests. Plain C++: the virtual camera's own tests use it too
// and must not pull in GStreamer or plugin headers.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace kavo_test
{

// Runs `fn` and aborts the test program if it does not return in time: a
// hang would otherwise stall the whole suite. Not a timing assertion.
inline void within_watchdog(const char* what, const std::function<void()>& fn,
                            std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::packaged_task<void()> task(fn);
    auto done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hang: %s did not return\n", what);
        std::fflush(stderr);
        std::abort();
    }
    worker.join();
    done.get();
}

} // namespace kavo_test
