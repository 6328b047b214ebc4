// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded with glib_locks.cpp into every test of the ThreadSanitizer build.
// A GstMiniObject's reference count is an atomic inside libgstreamer, which
// TSan cannot see. So a thread that reads a buffer and drops its reference,
// and the thread whose drop is the last and hands the buffer back to its pool
// (which clears its fields for the next frame), look unsynchronised, though
// the count orders them as every reference count does.
//
// Every drop that reaches these wrappers does what the count does, where TSan
// sees it: a drop that is not the last is the acquire-release decrement
// itself; the last is an acquire of the count, then libgstreamer's own unref,
// which disposes of the object. Calls that drop an object inside libgstreamer
// (the old value of gst_mini_object_replace, a sample's buffer when the sample
// goes) hold a reference of their own across the call and drop it here
// afterwards, so that the last drop comes through here too. A push drops the
// buffer inside libgstreamer when a pad on its way is flushing: the pusher
// takes the count's acquire before, as that drop would.
#include <gst/gst.h>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <vector>

namespace
{

template <typename F> F next(const char* name)
{
    // Resolved on first use; the static's guard keeps that thread-safe.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The objects that libgstreamer drops when `object`, at its last reference,
// goes: the buffers of a sample or a list, the memories of a buffer that is
// freed rather than given back to its pool.
std::vector<GstMiniObject*> children_of(GstMiniObject* object)
{
    std::vector<GstMiniObject*> out;
    auto add = [&out](gpointer child) {
        if (child != nullptr)
            out.push_back(gst_mini_object_ref(GST_MINI_OBJECT_CAST(child)));
    };
    if (GST_IS_SAMPLE(object)) {
        auto* sample = reinterpret_cast<GstSample*>(object);
        add(gst_sample_get_buffer(sample));
        add(gst_sample_get_buffer_list(sample));
    } else if (GST_IS_BUFFER_LIST(object)) {
        auto* list = reinterpret_cast<GstBufferList*>(object);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            add(gst_buffer_list_get(list, i));
    } else if (GST_IS_BUFFER(object) && GST_BUFFER_CAST(object)->pool == nullptr) {
        auto* buffer = GST_BUFFER_CAST(object);
        for (guint i = 0; i < gst_buffer_n_memory(buffer); ++i)
            add(gst_buffer_peek_memory(buffer, i));
    }
    return out;
}

// Holds a reference to what `*field` refers to across a call that replaces
// it, and drops it afterwards through the wrapper.
class old_value
{
public:
    explicit old_value(gpointer object)
        : object_(object ? gst_mini_object_ref(GST_MINI_OBJECT_CAST(object)) : nullptr)
    {
    }
    ~old_value()
    {
        if (object_ != nullptr)
            gst_mini_object_unref(object_);
    }
    old_value(const old_value&) = delete;
    old_value& operator=(const old_value&) = delete;

private:
    GstMiniObject* object_;
};

} // namespace

extern "C" {

void gst_mini_object_unref(GstMiniObject* object)
{
    static const auto real = next<void (*)(GstMiniObject*)>("gst_mini_object_unref");
    if (object == nullptr) {
        real(object);
        return;
    }
    gint count = __atomic_load_n(&object->refcount, __ATOMIC_ACQUIRE);
    while (count > 1) {
        // Not the last: unref would only decrement (and trace it).
        if (__atomic_compare_exchange_n(&object->refcount, &count, count - 1, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    }
    if (count != 1) {
        real(object); // its own complaint about a dead object
        __asm__ volatile("" ::: "memory");
        return;
    }
    const std::vector<GstMiniObject*> children = children_of(object);
    real(object);
    for (GstMiniObject* child : children)
        gst_mini_object_unref(child);
}

gboolean gst_mini_object_replace(GstMiniObject** olddata, GstMiniObject* newdata)
{
    static const auto real =
        next<gboolean (*)(GstMiniObject**, GstMiniObject*)>("gst_mini_object_replace");
    const old_value old(olddata && *olddata != newdata ? *olddata : nullptr);
    return real(olddata, newdata);
}

gboolean gst_mini_object_take(GstMiniObject** olddata, GstMiniObject* newdata)
{
    static const auto real =
        next<gboolean (*)(GstMiniObject**, GstMiniObject*)>("gst_mini_object_take");
    const old_value old(olddata && *olddata != newdata ? *olddata : nullptr);
    return real(olddata, newdata);
}

void gst_sample_set_buffer(GstSample* sample, GstBuffer* buffer)
{
    static const auto real = next<void (*)(GstSample*, GstBuffer*)>("gst_sample_set_buffer");
    const old_value old(sample ? gst_sample_get_buffer(sample) : nullptr);
    real(sample, buffer);
}

void gst_sample_set_buffer_list(GstSample* sample, GstBufferList* list)
{
    static const auto real =
        next<void (*)(GstSample*, GstBufferList*)>("gst_sample_set_buffer_list");
    const old_value old(sample ? gst_sample_get_buffer_list(sample) : nullptr);
    real(sample, list);
}

GstFlowReturn gst_pad_push(GstPad* pad, GstBuffer* buffer)
{
    static const auto real = next<GstFlowReturn (*)(GstPad*, GstBuffer*)>("gst_pad_push");
    if (buffer != nullptr)
        __tsan_acquire(&GST_MINI_OBJECT_CAST(buffer)->refcount);
    const GstFlowReturn ret = real(pad, buffer);
    // Not a tail call: a report from inside keeps this frame.
    __asm__ volatile("" ::: "memory");
    return ret;
}

} // extern "C"
