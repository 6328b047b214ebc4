// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into every test of the ThreadSanitizer build. GLib's GMutex and
// GCond sit on futexes that TSan cannot see, so anything handed from one thread
// to another under them (a buffer through appsink's queue, a field under a
// GstObject's lock) would look unsynchronised and be reported against our code.
// These wrappers take GLib's own lock and tell TSan about it; every caller
// outside GLib (GStreamer, the plugin, the tests) reaches them first.
#include <glib.h>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace
{

template <typename F> F next(const char* name)
{
    // Resolved on first use; the static's guard keeps that thread-safe.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex)
{
    static auto real = next<void (*)(GMutex*)>("g_mutex_lock");
    real(mutex);
    __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex)
{
    static auto real = next<gboolean (*)(GMutex*)>("g_mutex_trylock");
    const gboolean locked = real(mutex);
    if (locked)
        __tsan_acquire(mutex);
    return locked;
}

void g_mutex_unlock(GMutex* mutex)
{
    static auto real = next<void (*)(GMutex*)>("g_mutex_unlock");
    __tsan_release(mutex);
    real(mutex);
}

// The wait gives the mutex up and takes it back inside GLib.
void g_cond_wait(GCond* cond, GMutex* mutex)
{
    static auto real = next<void (*)(GCond*, GMutex*)>("g_cond_wait");
    __tsan_release(mutex);
    real(cond, mutex);
    __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time)
{
    static auto real = next<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    __tsan_release(mutex);
    const gboolean signalled = real(cond, mutex, end_time);
    __tsan_acquire(mutex);
    return signalled;
}

} // extern "C"
