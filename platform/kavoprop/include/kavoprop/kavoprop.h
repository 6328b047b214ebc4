/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Our own declaration of the camera property interface "KavoProp". */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define KAVO_TYPE_PROP (kavo_prop_get_type())
#define KAVO_PROP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KAVO_TYPE_PROP, KavoProp))
#define KAVO_IS_PROP(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KAVO_TYPE_PROP))
#define KAVO_PROP_GET_IFACE(inst)                                                                  \
    (G_TYPE_INSTANCE_GET_INTERFACE((inst), KAVO_TYPE_PROP, KavoPropInterface))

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

/* The annotations describe the calls for GObject introspection (the Kavo-1.0
 * typelib); they change nothing for C. */

/**
 * kavo_prop_get_property_names:
 * @self: a #KavoProp
 *
 * Returns: (transfer full) (element-type utf8) (nullable): the camera's
 *   property names, or %NULL when the camera cannot be opened
 */
GSList* kavo_prop_get_property_names(KavoProp* self);

/**
 * kavo_prop_get_property_type:
 * @self: a #KavoProp
 * @name: a property name
 *
 * Returns: (transfer full) (nullable): "boolean", "integer", "double",
 *   "button" or "enum", or %NULL for an unknown name
 */
gchar* kavo_prop_get_property_type(KavoProp* self, const gchar* name);

/**
 * kavo_prop_get_property:
 * @self: a #KavoProp
 * @name: a property name
 * @value: (out caller-allocates) (optional): the current value
 * @min: (out caller-allocates) (optional): the minimum
 * @max: (out caller-allocates) (optional): the maximum
 * @def: (out caller-allocates) (optional): the default
 * @step: (out caller-allocates) (optional): the step
 * @type: (out caller-allocates) (optional): the type name
 * @flags: (out caller-allocates) (optional): the flags
 * @category: (out caller-allocates) (optional): the category
 * @group: (out caller-allocates) (optional): the group
 *
 * Each given #GValue must be unset; whatever the call initialised must be
 * unset by the caller, whatever it returned.
 *
 * Returns: whether the property was read
 */
gboolean kavo_prop_get_property(KavoProp* self, const gchar* name, GValue* value, GValue* min,
                                GValue* max, GValue* def, GValue* step, GValue* type, GValue* flags,
                                GValue* category, GValue* group);

/**
 * kavo_prop_get_menu_entries:
 * @self: a #KavoProp
 * @name: the name of an "enum" property
 *
 * Returns: (transfer full) (element-type utf8) (nullable): the entries' texts
 */
GSList* kavo_prop_get_menu_entries(KavoProp* self, const gchar* name);

/**
 * kavo_prop_set_property:
 * @self: a #KavoProp
 * @name: a property name
 * @value: the new value, of the GLib type the property's type names
 *
 * Returns: whether the camera took the value
 */
gboolean kavo_prop_set_property(KavoProp* self, const gchar* name, const GValue* value);

/**
 * kavo_prop_get_device_serials:
 * @self: a #KavoProp
 *
 * Returns: (transfer full) (element-type utf8) (nullable): the connected
 *   cameras' serials
 */
GSList* kavo_prop_get_device_serials(KavoProp* self);

/**
 * kavo_prop_get_device_serials_backend:
 * @self: a #KavoProp
 *
 * Returns: (transfer full) (element-type utf8) (nullable): the connected
 *   cameras' serials, each followed by "-" and its connection type
 */
GSList* kavo_prop_get_device_serials_backend(KavoProp* self);

/**
 * kavo_prop_get_device_info:
 * @self: a #KavoProp
 * @serial: a serial, optionally followed by "-" and a connection type
 * @name: (out) (optional) (transfer full): the camera's model
 * @identifier: (out) (optional) (transfer full): the camera's video node
 * @connection_type: (out) (optional) (transfer full): the connection type
 *
 * Returns: whether a camera with that serial is connected
 */
gboolean kavo_prop_get_device_info(KavoProp* self, const gchar* serial, gchar** name,
                                   gchar** identifier, gchar** connection_type);

G_END_DECLS
