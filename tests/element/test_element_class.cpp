// SPDX-License-Identifier: LGPL-2.1-or-later
// The plugin as GStreamer sees it: features, descriptor, element class.

#include "element_support.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using kavo_test::log_capture;
using kavo_test::logged;

class ElementClass : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The registry lookups and factory calls in the
    // tests need GStreamer initialised; gst_init takes null for both arguments when there is no
    // command line to parse.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(ElementClass, PluginRegistersExactlyTheProviderAndTheElement)
{
    // The returned list owns a reference to each feature, which gst_plugin_feature_list_free drops
    // together with the list. The names are copied into std::string below, so they outlive it.
    GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "kavotegrasrc");
    ASSERT_NE(features, nullptr) << "plugin not found on GST_PLUGIN_PATH";

    std::vector<std::pair<std::string, GType>> found;
    for (GList* l = features; l; l = l->next) {
        auto* feature = GST_PLUGIN_FEATURE(l->data);
        found.emplace_back(gst_plugin_feature_get_name(feature), G_OBJECT_TYPE(feature));
        // The rank depends on the kind of feature. Autopluggers pass over elements of rank NONE,
        // so an application has to name this source itself. A feature of neither kind gets no rank
        // check here, but the final comparison still fails on it.
        if (GST_IS_ELEMENT_FACTORY(feature)) {
            EXPECT_EQ(gst_plugin_feature_get_rank(feature), GST_RANK_NONE);
        } else if (GST_IS_DEVICE_PROVIDER_FACTORY(feature)) {
            EXPECT_EQ(gst_plugin_feature_get_rank(feature), GST_RANK_PRIMARY);
        }
    }
    gst_plugin_feature_list_free(features);

    // Pairs sort by name first, which makes the result independent of the registry's order. The
    // expected list must therefore stay in name order: the two names first differ after
    // "kavotegra", where 'd' comes before 's'.
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<std::string, GType>> expected = {
        {"kavotegradeviceprovider", GST_TYPE_DEVICE_PROVIDER_FACTORY},
        {"kavotegrasrc", GST_TYPE_ELEMENT_FACTORY},
    };
    // Comparing whole vectors catches a missing feature, an extra one and one of the wrong factory
    // type alike.
    EXPECT_EQ(found, expected);
}

TEST_F(ElementClass, PluginDescriptor)
{
    // The registry can answer from its cache without loading the library, so the descriptor checks
    // pass or fail before any plugin code needs to run. The lookup returns a reference that is
    // dropped below.
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "kavotegrasrc");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_description(plugin), "kavotegrasrc Video Source");
    EXPECT_STREQ(gst_plugin_get_version(plugin), "1.1.1");
    EXPECT_STREQ(gst_plugin_get_license(plugin), "LGPL");
    EXPECT_STREQ(gst_plugin_get_source(plugin), "kavotegrasrc");
    EXPECT_STREQ(gst_plugin_get_package(plugin), "kavotegrasrc");
    EXPECT_NE(gst_plugin_get_origin(plugin), nullptr);
    gst_object_unref(plugin);

    // Loading the plugin creates the library's debug category.
    GstPlugin* loaded = gst_plugin_load_by_name("kavotegrasrc");
    ASSERT_NE(loaded, nullptr);
    gst_object_unref(loaded);
    GSList* categories = gst_debug_get_all_categories();
    GstDebugCategory* cat = nullptr;
    // The list holds every category in the process, GStreamer's own included, so the plugin's is
    // picked by name.
    for (GSList* l = categories; l; l = l->next) {
        auto* c = static_cast<GstDebugCategory*>(l->data);
        if (g_strcmp0(gst_debug_category_get_name(c), "kavotegrasrc") == 0) {
            cat = c;
        }
    }
    // Frees the list nodes only. The categories belong to GStreamer, so cat is still valid in the
    // checks that follow.
    g_slist_free(categories);
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(gst_debug_category_get_description(cat), "kavotegrasrc debug category");
}

TEST_F(ElementClass, MetadataAndPadTemplate)
{
    // Metadata and static pad templates are read from the factory, so no element is created in
    // this test.
    GstElementFactory* factory = gst_element_factory_find("kavotegrasrc");
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME),
                 "KAVO Tegra Cam Video Source");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
                 "Source/Video");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION),
                 "KAVO Tegra Cam based source");
    EXPECT_NE(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_AUTHOR), nullptr);

    // The list belongs to the factory and is not freed here. The factory is released last, after
    // the final use of the template.
    const GList* templates = gst_element_factory_get_static_pad_templates(factory);
    // An empty list is a null pointer of length 0, so this assertion also guards the dereference
    // of templates->data. The cast is needed because g_list_length takes a non-const list, though
    // it only reads it.
    ASSERT_EQ(g_list_length(const_cast<GList*>(templates)), 1u);
    auto* tmpl = static_cast<GstStaticPadTemplate*>(templates->data);
    EXPECT_STREQ(tmpl->name_template, "src");
    EXPECT_EQ(tmpl->direction, GST_PAD_SRC);
    EXPECT_EQ(tmpl->presence, GST_PAD_ALWAYS);
    // Turns the template's static description into real caps and returns a reference that the
    // caller must drop.
    GstCaps* caps = gst_static_caps_get(&tmpl->static_caps);
    EXPECT_TRUE(gst_caps_is_any(caps));
    gst_caps_unref(caps);
    gst_object_unref(factory);
}

TEST_F(ElementClass, TypeIsALivePushSourceWithKavoProp)
{
    // The element must be made before the type checks: g_type_from_name finds only types already
    // registered, and creating the element registers its type and parents. For an unknown name it
    // returns 0, and g_type_is_a then yields false.
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_NE(src, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(src), "GstKavoTegraSrc");
    EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(src), g_type_from_name("GstPushSrc")));
    // g_type_is_a holds for a parent class and for an implemented interface alike.
    EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(src), g_type_from_name("KavoProp")));
    EXPECT_TRUE(gst_base_src_is_live(GST_BASE_SRC(src)));
    EXPECT_EQ(GST_BASE_SRC(src)->segment.format, GST_FORMAT_TIME);
    // The factory returned a floating reference and no bin took it over, so this one unref
    // destroys the element.
    gst_object_unref(src);
}

// One expected property. The flags are a minimum: the test masks the real flags with them, so a
// property may carry others as well.
struct property_case {
    const char* name;
    GType type;
    GParamFlags flags;
};

TEST_F(ElementClass, PropertiesWithDefaultsAndRanges)
{
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_NE(src, nullptr);
    GObjectClass* klass = G_OBJECT_GET_CLASS(src);

    // Construct properties are also written while the object is being built, with their defaults
    // if the caller gives no value. That is how do-timestamp can be TRUE on a fresh element
    // without anyone setting it.
    const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    const auto rwc = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT);
    const property_case cases[] = {
        {"serial", G_TYPE_PARAM_STRING, rw},
        {"do-timestamp", G_TYPE_PARAM_BOOLEAN, rwc},
        {"num-buffers", G_TYPE_PARAM_INT, rwc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GParamSpec* pspec = g_object_class_find_property(klass, c.name);
        // Fatal, because the lines after it dereference pspec. The trace above adds the property's
        // name to the failure.
        ASSERT_NE(pspec, nullptr);
        EXPECT_EQ(G_PARAM_SPEC_TYPE(pspec), c.type);
        EXPECT_EQ(pspec->flags & c.flags, c.flags);
        // Our own, not the base class's property of the same name.
        EXPECT_EQ(pspec->owner_type, G_OBJECT_TYPE(src));
    }

    auto* num = G_PARAM_SPEC_INT(g_object_class_find_property(klass, "num-buffers"));
    EXPECT_EQ(num->minimum, -1);
    EXPECT_EQ(num->maximum, G_MAXINT);
    EXPECT_EQ(num->default_value, -1);
    EXPECT_STREQ(g_param_spec_get_blurb(G_PARAM_SPEC(num)),
                 "Number of buffers to output before sending EOS (-1 = unlimited)");
    EXPECT_STREQ(g_param_spec_get_nick(g_object_class_find_property(klass, "serial")),
                 "Camera serial");
    EXPECT_STREQ(g_param_spec_get_blurb(g_object_class_find_property(klass, "do-timestamp")),
                 "Apply current stream time to buffers");

    // The starting values differ from the expected TRUE and -1, so a property that g_object_get
    // failed to write would show up as a failure.
    gboolean do_timestamp = FALSE;
    gint num_buffers = 0;
    gchar* serial = nullptr;
    g_object_get(src, "do-timestamp", &do_timestamp, "num-buffers", &num_buffers, "serial", &serial,
                 nullptr);
    EXPECT_TRUE(do_timestamp) << "construct property must beat the base class default";
    EXPECT_EQ(num_buffers, -1);
    EXPECT_STREQ(serial, "");
    g_free(serial);

    // Both values differ from the defaults, so reading them back proves that the setter stored
    // them.
    g_object_set(src, "num-buffers", 7, "do-timestamp", FALSE, nullptr);
    g_object_get(src, "do-timestamp", &do_timestamp, "num-buffers", &num_buffers, nullptr);
    EXPECT_FALSE(do_timestamp);
    EXPECT_EQ(num_buffers, 7);

    gst_object_unref(src);
}

TEST_F(ElementClass, SerialIsTakenOnlyInNullState)
{
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_NE(src, nullptr);

    // A new element is in the NULL state, so this set is accepted.
    g_object_set(src, "serial", "12345", nullptr);
    gchar* serial = nullptr;
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_STREQ(serial, "12345");
    g_free(serial);

    // The first nullptr is the new value, the second ends the argument list. Clearing the serial
    // drops "12345".
    g_object_set(src, "serial", nullptr, nullptr);
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_STREQ(serial, "") << "no camera was ever opened";
    g_free(serial);

    // The virtual camera's default configuration has one camera; an empty
    // serial opens it, and reading the serial then names it.
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    g_object_get(src, "serial", &serial, nullptr);
    // Constructing a std::string from a null pointer is undefined, hence the fallback. The copy is
    // the reference value for both later comparisons.
    const std::string opened = serial ? serial : "";
    g_free(serial);
    EXPECT_FALSE(opened.empty());
    {
        log_capture log;
        // g_object_set reports no error to its caller. The refusal shows only in the logged
        // warning and in the unchanged serial read back below.
        g_object_set(src, "serial", "999", nullptr);
        EXPECT_TRUE(logged(log, GST_LEVEL_WARNING,
                           "Unable to change serial, because state != GST_STATE_NULL"));
    }
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_EQ(std::string(serial), opened);
    g_free(serial);

    // The serial of the last camera survives closing it.
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_EQ(std::string(serial), opened);
    g_free(serial);

    // GStreamer requires an element to be in the NULL state when its last reference goes, which
    // the state change above has seen to.
    gst_object_unref(src);
}

} // namespace
