// SPDX-License-Identifier: LGPL-2.1-or-later
// Owners of GStreamer references in tests.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace kavo_test
{

struct object_unref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct buffer_unref {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
struct memory_unref {
    void operator()(GstMemory* memory) const { gst_memory_unref(memory); }
};
struct caps_unref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct message_unref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};

template <typename T> using object_ptr = std::unique_ptr<T, object_unref>;
using buffer_ptr = std::unique_ptr<GstBuffer, buffer_unref>;
using memory_ptr = std::unique_ptr<GstMemory, memory_unref>;
using caps_ptr = std::unique_ptr<GstCaps, caps_unref>;
using message_ptr = std::unique_ptr<GstMessage, message_unref>;

// Owns a newly created object: sinks the floating reference it was born with.
template <typename T> object_ptr<T> adopt_object(T* object)
{
    return object_ptr<T>(static_cast<T*>(gst_object_ref_sink(object)));
}

} // namespace kavo_test
