/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Lists a camera's properties with their types, reads the exposure time with
 * its range and sets it, through the element's KavoProp interface.
 *
 *   cc kavoprop_properties.c -o kavoprop_properties \
 *       $(pkg-config --cflags --libs gstreamer-1.0 kavoprop)
 *   ./kavoprop_properties [SERIAL]
 */
#include <gst/gst.h>
#include <kavoprop/kavoprop.h>

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    GstElement* src = gst_element_factory_make("kavotegrasrc", NULL);
    if (src == NULL) {
        g_printerr("no element kavotegrasrc: is the plugin on GST_PLUGIN_PATH?\n");
        return 1;
    }
    /* no serial: the first camera found */
    if (argc > 1)
        g_object_set(src, "serial", argv[1], NULL);
    KavoProp* prop = KAVO_PROP(src);

    /* every property with its type: boolean, integer, double, button or enum */
    GSList* names = kavo_prop_get_property_names(prop);
    if (names == NULL) {
        g_printerr("the camera could not be opened (GST_DEBUG=kavotegrasrc:4 says why)\n");
        gst_object_unref(src);
        return 1;
    }
    for (GSList* l = names; l; l = l->next) {
        gchar* type = kavo_prop_get_property_type(prop, l->data);
        g_print("%s (%s)\n", (const gchar*)l->data, type);
        g_free(type);
    }
    g_slist_free_full(names, g_free);

    /* read the exposure time with its range; pass NULL for what you do not need */
    GValue value = G_VALUE_INIT, min = G_VALUE_INIT, max = G_VALUE_INIT;
    if (kavo_prop_get_property(prop, "ExposureTime", &value, &min, &max, NULL, NULL, NULL, NULL,
                               NULL, NULL))
        g_print("ExposureTime %f (%f .. %f)\n", g_value_get_double(&value),
                g_value_get_double(&min), g_value_get_double(&max));
    /* unset whatever a call initialised, whatever it returned */
    if (G_IS_VALUE(&value))
        g_value_unset(&value);
    if (G_IS_VALUE(&min))
        g_value_unset(&min);
    if (G_IS_VALUE(&max))
        g_value_unset(&max);

    /* set it: gdouble for "double", gint for "integer", gboolean for "boolean",
       the entry's text for "enum" (see kavo_prop_get_menu_entries) */
    GValue exposure = G_VALUE_INIT;
    g_value_init(&exposure, G_TYPE_DOUBLE);
    g_value_set_double(&exposure, 20000.0);
    int status = 0;
    if (!kavo_prop_set_property(prop, "ExposureTime", &exposure)) {
        g_printerr("the camera refused the value\n");
        status = 1;
    }
    g_value_unset(&exposure);

    gst_object_unref(src);
    return status;
}
