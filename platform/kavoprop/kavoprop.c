/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "kavoprop/kavoprop.h"

/* Registers the KavoProp interface type, which only GObject classes can implement, and forwards
   each public call to the implementing object's function table. The wrappers share one macro that
   checks the instance, looks up the slot and hands back the slot's result unchanged. They keep no
   state and take no lock, so ownership and threading are up to the implementation. */
G_DEFINE_INTERFACE(KavoProp, kavo_prop, G_TYPE_OBJECT)

static void kavo_prop_default_init(KavoPropInterface* iface)
{
    (void)iface;
}

/* Expects a variable named `self` in the calling function and returns on every path, so nothing
   placed after it would run. An empty slot quietly yields the fallback, which lets a class
   implement part of the interface; an object of the wrong type also logs a critical message. */
#define KAVO_PROP_CALL(fallback, slot, ...)                                                        \
    do {                                                                                           \
        g_return_val_if_fail(KAVO_IS_PROP(self), fallback);                                        \
        KavoPropInterface* iface = KAVO_PROP_GET_IFACE(self);                                      \
        if (iface->slot == NULL)                                                                   \
            return fallback;                                                                       \
        return iface->slot(__VA_ARGS__);                                                           \
    } while (0)

GSList* kavo_prop_get_property_names(KavoProp* self)
{
    KAVO_PROP_CALL(NULL, get_property_names, self);
}

gchar* kavo_prop_get_property_type(KavoProp* self, const gchar* name)
{
    KAVO_PROP_CALL(NULL, get_property_type, self, name);
}

/* When the fallback is returned, none of the GValues has been touched. */
gboolean kavo_prop_get_property(KavoProp* self, const gchar* name, GValue* value, GValue* min,
                                GValue* max, GValue* def, GValue* step, GValue* type, GValue* flags,
                                GValue* category, GValue* group)
{
    KAVO_PROP_CALL(FALSE, get_property, self, name, value, min, max, def, step, type, flags,
                   category, group);
}

GSList* kavo_prop_get_menu_entries(KavoProp* self, const gchar* name)
{
    KAVO_PROP_CALL(NULL, get_menu_entries, self, name);
}

gboolean kavo_prop_set_property(KavoProp* self, const gchar* name, const GValue* value)
{
    KAVO_PROP_CALL(FALSE, set_property, self, name, value);
}

GSList* kavo_prop_get_device_serials(KavoProp* self)
{
    KAVO_PROP_CALL(NULL, get_device_serials, self);
}

GSList* kavo_prop_get_device_serials_backend(KavoProp* self)
{
    KAVO_PROP_CALL(NULL, get_device_serials_backend, self);
}

gboolean kavo_prop_get_device_info(KavoProp* self, const gchar* serial, gchar** name,
                                   gchar** identifier, gchar** connection_type)
{
    KAVO_PROP_CALL(FALSE, get_device_info, self, serial, name, identifier, connection_type);
}
