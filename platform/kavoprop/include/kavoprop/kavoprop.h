/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Our own declaration of the camera property interface "KavoProp". */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define KAVO_TYPE_PROP (kavo_prop_get_type())
#define KAVO_PROP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KAVO_TYPE_PROP, KavoProp))
#define KAVO_IS_PROP(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KAVO_TYPE_PROP))
#define KAVO_PROP_GET_IFACE(inst) (G_TYPE_INSTANCE_GET_INTERFACE((inst), KAVO_TYPE_PROP, KavoPropInterface))

typedef struct _KavoProp KavoProp; /* dummy instance type */
typedef struct _KavoPropInterface KavoPropInterface;

/* Everything returned is owned by the caller: free lists with
 * g_slist_free_full(list, g_free), strings with g_free, and unset every GValue
 * a call initialised, whatever the call returned. */
struct _KavoPropInterface {
    GTypeInterface parent;

    GSList* (*get_property_names)(KavoProp* self);
    gchar* (*get_property_type)(KavoProp* self, const gchar* name);
    gboolean (*get_property)(KavoProp* self, const gchar* name, GValue* value, GValue* min,
                             GValue* max, GValue* def, GValue* step, GValue* type, GValue* flags,
                             GValue* category, GValue* group);
    GSList* (*get_menu_entries)(KavoProp* self, const gchar* name);
    gboolean (*set_property)(KavoProp* self, const gchar* name, const GValue* value);
    GSList* (*get_device_serials)(KavoProp* self);
    GSList* (*get_device_serials_backend)(KavoProp* self);
    gboolean (*get_device_info)(KavoProp* self, const gchar* serial, gchar** name,
                                gchar** identifier, gchar** connection_type);
};

GType kavo_prop_get_type(void);

GSList* kavo_prop_get_property_names(KavoProp* self);
gchar* kavo_prop_get_property_type(KavoProp* self, const gchar* name);
gboolean kavo_prop_get_property(KavoProp* self, const gchar* name, GValue* value, GValue* min,
                                GValue* max, GValue* def, GValue* step, GValue* type,
                                GValue* flags, GValue* category, GValue* group);
GSList* kavo_prop_get_menu_entries(KavoProp* self, const gchar* name);
gboolean kavo_prop_set_property(KavoProp* self, const gchar* name, const GValue* value);
GSList* kavo_prop_get_device_serials(KavoProp* self);
GSList* kavo_prop_get_device_serials_backend(KavoProp* self);
gboolean kavo_prop_get_device_info(KavoProp* self, const gchar* serial, gchar** name,
                                   gchar** identifier, gchar** connection_type);

G_END_DECLS
