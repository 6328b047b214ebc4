// SPDX-License-Identifier: LGPL-2.1-or-later
// The thread-checking build itself. GLib's locks must order what they guard,
// though TSan cannot see their futexes on its own; and an unguarded access must
// still be reported, or this build would pass everything.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace
{

TEST(TsanSetup, GlibMutexOrdersWhatItGuards)
{
    GMutex lock;
    g_mutex_init(&lock);
    long counter = 0;
    auto bump = [&] {
        for (int i = 0; i < 1000; ++i) {
            g_mutex_lock(&lock);
            ++counter;
            g_mutex_unlock(&lock);
        }
    };
    std::thread a(bump);
    std::thread b(bump);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2000);
    g_mutex_clear(&lock);
}

// What appsink's queue does with a buffer: written by one thread, handed over
// under a GMutex with a GCond, read by the waiting thread.
TEST(TsanSetup, GlibConditionHandsDataOver)
{
    GMutex lock;
    GCond cond;
    g_mutex_init(&lock);
    g_cond_init(&cond);
    bool ready = false;
    int payload[64] = {};

    std::thread producer([&] {
        for (int i = 0; i < 64; ++i)
            payload[i] = i;
        g_mutex_lock(&lock);
        ready = true;
        g_cond_signal(&cond);
        g_mutex_unlock(&lock);
    });
    g_mutex_lock(&lock);
    while (!ready)
        g_cond_wait(&cond, &lock);
    g_mutex_unlock(&lock);
    long sum = 0;
    for (int v : payload)
        sum += v;
    producer.join();
    EXPECT_EQ(sum, 63 * 64 / 2);
    g_cond_clear(&cond);
    g_mutex_clear(&lock);
}

// Run on its own by a test that expects the report.
TEST(TsanSetup, DISABLED_UnguardedWriteIsReported)
{
    long counter = 0;
    std::thread a([&] { ++counter; });
    std::thread b([&] { ++counter; });
    a.join();
    b.join();
    EXPECT_GE(counter, 1);
}

} // namespace
