// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gstkavodevice.h"

#include "gst_src_impl.h"

#include <string>

// Presents one camera as a GstDevice that applications can list and turn into an element.
// kavo_tegra_device_new puts the serial into the device's "properties" structure, and
// create_element reads it back from there to configure the new element, so both must use the same
// "serial" key. The factory is stored only after construction and released in dispose.
#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

struct KavoTegraDevice {
    GstDevice parent;

    // Makes the elements; one reference from creation until dispose.
    GstElementFactory* factory;
};

struct KavoTegraDeviceClass {
    GstDeviceClass parent_class;
};

G_DEFINE_TYPE(KavoTegraDevice, kavo_tegra_device, GST_TYPE_DEVICE)

static GstElement* kavo_tegra_device_create_element(GstDevice* device, const gchar* name)
{
    auto* self = reinterpret_cast<KavoTegraDevice*>(device);
    if (!self->factory) {
        return nullptr;
    }
    GstElement* element = gst_element_factory_create(self->factory, name);
    if (!element) {
        return nullptr;
    }

    // This is a copy, freed on return; `serial` points into it and must not outlive it.
    g_autoptr(GstStructure) props = gst_device_get_properties(device);
    const gchar* serial = props ? gst_structure_get_string(props, "serial") : nullptr;
    if (serial) {
        gst_util_set_object_arg(G_OBJECT(element), "serial", serial);
    }
    return element;
}

static void kavo_tegra_device_dispose(GObject* object)
{
    auto* self = reinterpret_cast<KavoTegraDevice*>(object);
    if (self->factory) {
        gst_object_unref(self->factory);
        // Dispose may run more than once; the null prevents a second unref and makes a later
        // create_element return null.
        self->factory = nullptr;
    }
    G_OBJECT_CLASS(kavo_tegra_device_parent_class)->dispose(object);
}

static void kavo_tegra_device_finalize(GObject* object)
{
    G_OBJECT_CLASS(kavo_tegra_device_parent_class)->finalize(object);
}

static void kavo_tegra_device_class_init(KavoTegraDeviceClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = kavo_tegra_device_dispose;
    object_class->finalize = kavo_tegra_device_finalize;

    GstDeviceClass* device_class = GST_DEVICE_CLASS(klass);
    device_class->create_element = GST_DEBUG_FUNCPTR(kavo_tegra_device_create_element);
}

static void kavo_tegra_device_init(KavoTegraDevice* self)
{
    self->factory = nullptr;
}

GstDevice* kavo_tegra_device_new(GstElementFactory* factory, const helper::device_info& info,
                                 GstCaps* caps)
{
    GST_INFO("Creating new device");

    // Model "M1" with serial "42" shows as "M1 (42-tegra)", while the "serial" field below stays
    // "42", the form passed to the element.
    const std::string display_name = info.model + " (" + info.serial + "-tegra)";
    GstStructure* props = gst_structure_new(
        "kavo-device-properties", "serial", G_TYPE_STRING, info.serial.c_str(), "model",
        G_TYPE_STRING, info.model.c_str(), "type", G_TYPE_STRING, "tegra", nullptr);

    // GObject treats "display_name" as "display-name". GstDevice takes these four properties only
    // at construction, so they cannot be set afterwards.
    auto* device = static_cast<KavoTegraDevice*>(g_object_new(
        kavo_tegra_device_get_type(), "display_name", display_name.c_str(), "device-class",
        "Source/Video/Device/kavo", "caps", caps, "properties", props, nullptr));

    // The device holds its own copy by now.
    gst_structure_free(props);

    device->factory = factory ? GST_ELEMENT_FACTORY(gst_object_ref(factory)) : nullptr;
    return GST_DEVICE(device);
}
