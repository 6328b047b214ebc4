/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What bindings need beyond the KavoProp interface: values handed back instead
 * of filled in, failures as GError with their reason, and the cameras with
 * their details. Built on the interface alone, so it works with the board's
 * libkavoprop as with ours. */
#pragma once

#include <kavoprop/kavoprop.h>

G_BEGIN_DECLS

/**
 * KavoPropError:
 * @KAVO_PROP_ERROR_NO_CAMERA: the element could not open its camera
 * @KAVO_PROP_ERROR_UNKNOWN_PROPERTY: the camera has no property of that name
 * @KAVO_PROP_ERROR_FAILED: the camera refused the value (out of range, or of a
 *   type the property does not take) or could not be read
 *
 * Why a property call failed.
 */
typedef enum {
    KAVO_PROP_ERROR_NO_CAMERA,
    KAVO_PROP_ERROR_UNKNOWN_PROPERTY,
    KAVO_PROP_ERROR_FAILED,
} KavoPropError;

#define KAVO_PROP_ERROR (kavo_prop_error_quark())
GQuark kavo_prop_error_quark(void);

/**
 * KavoDeviceInfo:
 * @serial: the camera's serial number
 * @model: the camera's model name
 * @identifier: the camera's video node
 * @connection_type: how the camera is attached ("tegra")
 *
 * One connected camera.
 */
typedef struct _KavoDeviceInfo {
    gchar* serial;
    gchar* model;
    gchar* identifier;
    gchar* connection_type;
} KavoDeviceInfo;

#define KAVO_TYPE_DEVICE_INFO (kavo_device_info_get_type())
GType kavo_device_info_get_type(void);
KavoDeviceInfo* kavo_device_info_copy(const KavoDeviceInfo* info);
void kavo_device_info_free(KavoDeviceInfo* info);

GSList* kavo_prop_list_property_names(KavoProp* self, GError** error);
gboolean kavo_prop_get_value(KavoProp* self, const gchar* name, GValue* value, GError** error);
gboolean kavo_prop_set_value(KavoProp* self, const gchar* name, const GValue* value,
                             GError** error);
gboolean kavo_prop_get_range(KavoProp* self, const gchar* name, GValue* min, GValue* max,
                             GValue* def, GValue* step, GError** error);
GList* kavo_prop_get_device_list(KavoProp* self);

G_END_DECLS
