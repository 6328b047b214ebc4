/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "kavogi.h"

#include <string.h>

GQuark kavo_prop_error_quark(void)
{
    return g_quark_from_static_string("kavo-prop-error-quark");
}

G_DEFINE_BOXED_TYPE(KavoDeviceInfo, kavo_device_info, kavo_device_info_copy, kavo_device_info_free)

/**
 * kavo_device_info_copy:
 * @info: a #KavoDeviceInfo
 *
 * Returns: (transfer full): a copy of @info
 */
KavoDeviceInfo* kavo_device_info_copy(const KavoDeviceInfo* info)
{
    g_return_val_if_fail(info != NULL, NULL);
    KavoDeviceInfo* copy = g_new0(KavoDeviceInfo, 1);
    copy->serial = g_strdup(info->serial);
    copy->model = g_strdup(info->model);
    copy->identifier = g_strdup(info->identifier);
    copy->connection_type = g_strdup(info->connection_type);
    return copy;
}

/**
 * kavo_device_info_free:
 * @info: (nullable): a #KavoDeviceInfo
 */
void kavo_device_info_free(KavoDeviceInfo* info)
{
    if (info == NULL)
        return;
    g_free(info->serial);
    g_free(info->model);
    g_free(info->identifier);
    g_free(info->connection_type);
    g_free(info);
}

static guint edit_distance(const gchar* a, const gchar* b)
{
    const gsize lb = strlen(b);
    guint* row = g_new(guint, lb + 1);
    for (gsize j = 0; j <= lb; ++j)
        row[j] = (guint)j;
    for (gsize i = 1; a[i - 1] != '\0'; ++i) {
        guint diagonal = row[0];
        row[0] = (guint)i;
        for (gsize j = 1; j <= lb; ++j) {
            const guint above = row[j];
            const guint cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = MIN(MIN(row[j] + 1, row[j - 1] + 1), diagonal + cost);
            diagonal = above;
        }
    }
    const guint distance = row[lb];
    g_free(row);
    return distance;
}

/* The interface answers NULL both for a camera that cannot be opened and for
 * an unknown name; the name list tells the two apart. Returns the property's
 * type name, or NULL with the error set. */
static gchar* look_up(KavoProp* self, const gchar* name, GError** error)
{
    gchar* type = name ? kavo_prop_get_property_type(self, name) : NULL;
    if (type != NULL)
        return type;
    GSList* names = kavo_prop_get_property_names(self);
    if (names == NULL) {
        g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_NO_CAMERA,
                    "The camera could not be opened (the element's debug log says why)");
        return NULL;
    }
    const gchar* closest = NULL;
    guint best = G_MAXUINT;
    gchar* wanted = name ? g_ascii_strdown(name, -1) : NULL;
    for (GSList* l = names; l && name; l = l->next) {
        gchar* candidate = g_ascii_strdown(l->data, -1);
        /* "Exposure" means "ExposureTime" more likely than anything one letter off. */
        const guint d =
            *wanted && g_str_has_prefix(candidate, wanted) ? 1 : edit_distance(wanted, candidate);
        g_free(candidate);
        if (d < best) {
            best = d;
            closest = l->data;
        }
    }
    g_free(wanted);
    if (closest != NULL && best <= MAX(2u, (guint)strlen(name) / 3))
        g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_UNKNOWN_PROPERTY,
                    "The camera has no property \"%s\"; did you mean \"%s\"?", name ? name : "",
                    closest);
    else
        g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_UNKNOWN_PROPERTY,
                    "The camera has no property \"%s\"", name ? name : "");
    g_slist_free_full(names, g_free);
    return NULL;
}

/**
 * kavo_prop_list_property_names: (rename-to kavo_prop_get_property_names)
 * @self: a #KavoProp
 * @error: a #GError, or %NULL
 *
 * Lists the camera's property names, opening the camera if needed. An open
 * camera always has properties (its driver's own controls), so an empty
 * answer means that the camera could not be opened.
 *
 * Returns: (transfer full) (element-type utf8): the names, or %NULL with
 *   @error set
 */
GSList* kavo_prop_list_property_names(KavoProp* self, GError** error)
{
    g_return_val_if_fail(KAVO_IS_PROP(self), NULL);
    GSList* names = kavo_prop_get_property_names(self);
    if (names == NULL)
        g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_NO_CAMERA,
                    "The camera could not be opened (the element's debug log says why)");
    return names;
}

/**
 * kavo_prop_get_value: (rename-to kavo_prop_get_property)
 * @self: a #KavoProp
 * @name: the property's name, e.g. "ExposureTime"
 * @value: (out caller-allocates): an unset #GValue that receives the current
 *   value: gboolean, gint, gdouble, or the entry's text of an enumeration
 * @error: a #GError, or %NULL
 *
 * Reads one property of the camera, opening the camera if needed.
 *
 * Returns: (skip): %TRUE, or %FALSE with @error set and @value left unset
 */
gboolean kavo_prop_get_value(KavoProp* self, const gchar* name, GValue* value, GError** error)
{
    g_return_val_if_fail(KAVO_IS_PROP(self), FALSE);
    g_return_val_if_fail(value != NULL && G_VALUE_TYPE(value) == G_TYPE_INVALID, FALSE);
    gchar* type = look_up(self, name, error);
    if (type == NULL)
        return FALSE;
    g_free(type);
    if (kavo_prop_get_property(self, name, value, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
        return TRUE;
    if (G_IS_VALUE(value))
        g_value_unset(value);
    g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_FAILED,
                "The camera did not give the value of \"%s\"", name);
    return FALSE;
}

/**
 * kavo_prop_get_range:
 * @self: a #KavoProp
 * @name: the property's name
 * @min: (out caller-allocates) (optional): receives the minimum
 * @max: (out caller-allocates) (optional): receives the maximum
 * @def: (out caller-allocates) (optional): receives the default
 * @step: (out caller-allocates) (optional): receives the step
 * @error: a #GError, or %NULL
 *
 * Reads a property's limits, typed as its value (an enumeration's minimum,
 * maximum and step are entry numbers, its default the entry's text).
 *
 * Returns: (skip): %TRUE, or %FALSE with @error set and the outs left unset
 */
gboolean kavo_prop_get_range(KavoProp* self, const gchar* name, GValue* min, GValue* max,
                             GValue* def, GValue* step, GError** error)
{
    g_return_val_if_fail(KAVO_IS_PROP(self), FALSE);
    gchar* type = look_up(self, name, error);
    if (type == NULL)
        return FALSE;
    g_free(type);
    if (kavo_prop_get_property(self, name, NULL, min, max, def, step, NULL, NULL, NULL, NULL))
        return TRUE;
    GValue* outs[] = {min, max, def, step};
    for (guint i = 0; i < G_N_ELEMENTS(outs); ++i)
        if (outs[i] != NULL && G_IS_VALUE(outs[i]))
            g_value_unset(outs[i]);
    g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_FAILED,
                "The camera did not give the range of \"%s\"", name);
    return FALSE;
}

/* As a person would write it: 2.5, not 2.500000. */
static gchar* show(const GValue* v)
{
    if (G_VALUE_HOLDS_DOUBLE(v))
        return g_strdup_printf("%g", g_value_get_double(v));
    if (G_VALUE_HOLDS_FLOAT(v))
        return g_strdup_printf("%g", (gdouble)g_value_get_float(v));
    return g_strdup_value_contents(v);
}

static gchar* describe_limits(KavoProp* self, const gchar* name, const gchar* type)
{
    if (g_str_equal(type, "boolean") || g_str_equal(type, "button"))
        return NULL;
    if (g_str_equal(type, "enum")) {
        GSList* entries = kavo_prop_get_menu_entries(self, name);
        GString* text = g_string_new("one of");
        for (GSList* l = entries; l; l = l->next)
            g_string_append_printf(text, " \"%s\"%s", (const gchar*)l->data, l->next ? "," : "");
        g_slist_free_full(entries, g_free);
        return g_string_free(text, FALSE);
    }
    GValue min = G_VALUE_INIT, max = G_VALUE_INIT;
    gchar* text = NULL;
    if (kavo_prop_get_property(self, name, NULL, &min, &max, NULL, NULL, NULL, NULL, NULL, NULL) &&
        G_IS_VALUE(&min) && G_IS_VALUE(&max)) {
        gchar* lo = show(&min);
        gchar* hi = show(&max);
        text = g_strdup_printf("range %s .. %s", lo, hi);
        g_free(lo);
        g_free(hi);
    }
    if (G_IS_VALUE(&min))
        g_value_unset(&min);
    if (G_IS_VALUE(&max))
        g_value_unset(&max);
    return text;
}

/**
 * kavo_prop_set_value: (rename-to kavo_prop_set_property)
 * @self: a #KavoProp
 * @name: the property's name, e.g. "Gain"
 * @value: the new value: a number for "double" (a whole one for "integer"),
 *   a boolean for "boolean", the entry's text for "enum"; ignored for a
 *   "button", which is pressed
 * @error: a #GError, or %NULL
 *
 * Writes one property of the camera, opening the camera if needed.
 *
 * Returns: %TRUE when the camera took the value, else %FALSE with @error set
 */
gboolean kavo_prop_set_value(KavoProp* self, const gchar* name, const GValue* value, GError** error)
{
    g_return_val_if_fail(KAVO_IS_PROP(self), FALSE);
    g_return_val_if_fail(G_IS_VALUE(value), FALSE);
    gchar* type = look_up(self, name, error);
    if (type == NULL)
        return FALSE;
    /* The element takes what converts exactly and refuses the rest; the
     * message says what the property takes. */
    const gboolean ok = kavo_prop_set_property(self, name, value);
    if (!ok) {
        gchar* shown = show(value);
        gchar* limits = describe_limits(self, name, type);
        g_set_error(error, KAVO_PROP_ERROR, KAVO_PROP_ERROR_FAILED,
                    "The camera refused %s = %s (%s): it takes %s %s%s%s", name, shown,
                    G_VALUE_TYPE_NAME(value),
                    g_str_equal(type, "integer") || g_str_equal(type, "enum") ? "an" : "a", type,
                    limits ? ", " : "", limits ? limits : "");
        g_free(shown);
        g_free(limits);
    }
    g_free(type);
    return ok;
}

/**
 * kavo_prop_get_device_list:
 * @self: a #KavoProp
 *
 * Lists the connected cameras; needs no open camera.
 *
 * Returns: (transfer full) (element-type KavoDeviceInfo): the cameras in the
 *   order they were found, or %NULL when there is none
 */
GList* kavo_prop_get_device_list(KavoProp* self)
{
    g_return_val_if_fail(KAVO_IS_PROP(self), NULL);
    GSList* serials = kavo_prop_get_device_serials(self);
    GList* devices = NULL;
    for (GSList* l = serials; l; l = l->next) {
        KavoDeviceInfo* info = g_new0(KavoDeviceInfo, 1);
        info->serial = g_strdup(l->data);
        /* A camera gone between the two calls keeps its serial only. */
        kavo_prop_get_device_info(self, l->data, &info->model, &info->identifier,
                                  &info->connection_type);
        devices = g_list_prepend(devices, info);
    }
    g_slist_free_full(serials, g_free);
    return g_list_reverse(devices);
}
