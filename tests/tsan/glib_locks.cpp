// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded into every test of the ThreadSanitizer build. GLib's GMutex and
// GCond sit on futexes that TSan cannot see, so anything handed from one thread
// to another under them (a buffer through appsink's queue, a field under a
// GstObject's lock) would look unsynchronised and be reported against our code.
// GRecMutex (GStreamer's state and stream locks) is seen, but only as a lock
// taken inside GLib, whose reports the test environment leaves out; a lock-order
// inversion between two of them would go unnoticed. These wrappers announce
// each lock and unlock to TSan as a mutex of its own and take GLib's real lock;
// every caller outside GLib (GStreamer, the plugin, the tests) reaches them.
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

template <typename Lock> void lock(Lock* mutex, void (*real)(Lock*), unsigned flags)
{
    __tsan_mutex_pre_lock(mutex, flags);
    real(mutex);
    __tsan_mutex_post_lock(mutex, flags, 0);
}

template <typename Lock> gboolean try_lock(Lock* mutex, gboolean (*real)(Lock*), unsigned flags)
{
    flags |= __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(mutex, flags);
    const gboolean locked = real(mutex);
    __tsan_mutex_post_lock(mutex, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

template <typename Lock> void unlock(Lock* mutex, void (*real)(Lock*))
{
    __tsan_mutex_pre_unlock(mutex, 0);
    real(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

} // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex)
{
    static auto real = next<void (*)(GMutex*)>("g_mutex_lock");
    lock(mutex, real, 0);
}

gboolean g_mutex_trylock(GMutex* mutex)
{
    static auto real = next<gboolean (*)(GMutex*)>("g_mutex_trylock");
    return try_lock(mutex, real, 0);
}

void g_mutex_unlock(GMutex* mutex)
{
    static auto real = next<void (*)(GMutex*)>("g_mutex_unlock");
    unlock(mutex, real);
}

void g_rec_mutex_lock(GRecMutex* mutex)
{
    static auto real = next<void (*)(GRecMutex*)>("g_rec_mutex_lock");
    lock(mutex, real, __tsan_mutex_write_reentrant);
}

gboolean g_rec_mutex_trylock(GRecMutex* mutex)
{
    static auto real = next<gboolean (*)(GRecMutex*)>("g_rec_mutex_trylock");
    return try_lock(mutex, real, __tsan_mutex_write_reentrant);
}

void g_rec_mutex_unlock(GRecMutex* mutex)
{
    static auto real = next<void (*)(GRecMutex*)>("g_rec_mutex_unlock");
    unlock(mutex, real);
}

// The wait gives the mutex up and takes it back inside GLib.
void g_cond_wait(GCond* cond, GMutex* mutex)
{
    static auto real = next<void (*)(GCond*, GMutex*)>("g_cond_wait");
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    real(cond, mutex);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time)
{
    static auto real = next<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const gboolean signalled = real(cond, mutex, end_time);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    return signalled;
}

} // extern "C"
