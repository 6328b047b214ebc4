// SPDX-License-Identifier: LGPL-2.1-or-later
// The thread-checking build itself. GLib's locks must order what they guard,
// though TSan cannot see their futexes on its own, and so must GStreamer's
// reference counts; and an unguarded access must still be reported, or this
// build would pass everything.
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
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

// What a pool does with a frame: a reader looks at the buffer and lets go; the
// thread whose drop is the last one gets it back and clears it for the next
// frame (here in a finalize notification). The count orders the two, whichever
// way the reader let go.
struct reader_case {
    const char* name;
    // Drops the reader's reference to `buffer`, held as `sample` where it has one.
    std::function<void(GstBuffer* buffer, GstSample* sample)> let_go;
    bool in_sample;
};

class TsanRefcount : public ::testing::TestWithParam<reader_case>
{
protected:
    void SetUp() override { gst_init(nullptr, nullptr); }
};

struct frame_payload {
    long field = 1;
};

// Waits for `buffer` to have one reference left, seen through a relaxed
// load, which orders nothing for TSan: only the drop itself may.
void wait_for_last_reference(GstBuffer* buffer)
{
    while (__atomic_load_n(&GST_MINI_OBJECT_CAST(buffer)->refcount, __ATOMIC_RELAXED) > 1)
        std::this_thread::yield();
}

TEST_P(TsanRefcount, LastDropComesAfterTheReadersDrop)
{
    for (int round = 0; round < 20; ++round) {
        frame_payload payload;
        GstBuffer* buffer = gst_buffer_new();
        gst_mini_object_weak_ref(
            GST_MINI_OBJECT_CAST(buffer),
            [](gpointer data, GstMiniObject*) { static_cast<frame_payload*>(data)->field = 0; },
            &payload);
        GstSample* sample =
            GetParam().in_sample ? gst_sample_new(buffer, nullptr, nullptr, nullptr) : nullptr;
        if (sample == nullptr)
            gst_buffer_ref(buffer);
        std::atomic<long> seen{0};
        std::thread reader([&] {
            seen.store(payload.field, std::memory_order_relaxed);
            GetParam().let_go(buffer, sample);
        });
        wait_for_last_reference(buffer);
        gst_buffer_unref(buffer);
        reader.join();
        EXPECT_EQ(seen.load(), 1);
        EXPECT_EQ(payload.field, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, TsanRefcount,
    ::testing::Values(
        reader_case{"Unref", [](GstBuffer* b, GstSample*) { gst_buffer_unref(b); }, false},
        reader_case{"Replace",
                    [](GstBuffer* b, GstSample*) {
                        // The reader's reference, as a field holds it.
                        GstBuffer* field = b;
                        gst_buffer_replace(&field, nullptr);
                    },
                    false},
        reader_case{"SampleUnref", [](GstBuffer*, GstSample* s) { gst_sample_unref(s); }, true},
        reader_case{"SampleSetBuffer",
                    [](GstBuffer*, GstSample* s) {
                        gst_sample_set_buffer(s, nullptr);
                        gst_sample_unref(s);
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The ones below run on their own, each by a test that expects its report.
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

// The count orders nothing for a holder that writes to a buffer someone else
// still reads: the reference counts must not hide such a reuse.
TEST(TsanSetup, DISABLED_WriteToABufferStillHeldIsReported)
{
    gst_init(nullptr, nullptr);
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_ref(buffer);
    std::atomic<bool> read{false};
    std::atomic<bool> written{false};
    std::thread reader([&] {
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        read.store(true, std::memory_order_relaxed);
        while (!written.load(std::memory_order_relaxed))
            std::this_thread::yield();
        EXPECT_NE(offset, 7u);
        gst_buffer_unref(buffer);
    });
    gst_buffer_unref(buffer);
    while (!read.load(std::memory_order_relaxed))
        std::this_thread::yield();
    GST_BUFFER_OFFSET(buffer) = 7;
    written.store(true, std::memory_order_relaxed);
    reader.join();
}

} // namespace
