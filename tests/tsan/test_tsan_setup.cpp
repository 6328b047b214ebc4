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

// The two below run on their own, each by a test that expects its report.
TEST(TsanSetup, DISABLED_UnguardedWriteIsReported)
{
    long counter = 0;
    std::thread a([&] { ++counter; });
    std::thread b([&] { ++counter; });
    a.join();
    b.join();
    EXPECT_GE(counter, 1);
}

// GStreamer's state and stream locks are GRecMutexes; two threads taking them
// in opposite orders is the deadlock to catch, even when the timing spares us.
TEST(TsanSetup, DISABLED_GlibLockOrderInversionIsReported)
{
    GRecMutex first;
    GRecMutex second;
    g_rec_mutex_init(&first);
    g_rec_mutex_init(&second);
    auto in_order = [](GRecMutex* outer, GRecMutex* inner) {
        g_rec_mutex_lock(outer);
        g_rec_mutex_lock(inner);
        g_rec_mutex_unlock(inner);
        g_rec_mutex_unlock(outer);
    };
    std::thread(in_order, &first, &second).join();
    std::thread(in_order, &second, &first).join();
    g_rec_mutex_clear(&second);
    g_rec_mutex_clear(&first);
}

} // namespace
