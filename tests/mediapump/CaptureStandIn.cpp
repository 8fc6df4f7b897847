#include "CaptureStandIn.h"

#include <gst/base/gstpushsrc.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace pumptest {

namespace {

// One stand-in runs at a time in these tests; the lock and the flag are its
// own. unlock may come from any thread while create waits.
std::mutex g_lock;
std::condition_variable g_unlocked;
bool g_flushing = false;
// The altering stand-in's wishes and count (its streaming thread only, set
// before it is made).
Alterations g_alter;
unsigned g_pictures = 0;

GstBaseSrcClass* g_parent = nullptr;

GstFlowReturn waitForever(GstPushSrc*, GstBuffer**) {
    std::unique_lock<std::mutex> lock(g_lock);
    g_unlocked.wait(lock, [] { return g_flushing; });
    return GST_FLOW_FLUSHING;
}

GstFlowReturn alterReal(GstPushSrc* src, GstBuffer** out) {
    GstFlowReturn rc = GST_PUSH_SRC_CLASS(g_parent)->create(src, out);
    if (rc != GST_FLOW_OK || !*out) return rc;
    if (g_pictures++ == 0 && g_alter.orientation)
        gst_pad_push_event(GST_BASE_SRC_PAD(src),
                           gst_event_new_tag(gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, g_alter.orientation, nullptr)));
    if (g_alter.emptyEvery && g_pictures % g_alter.emptyEvery == 0) {
        GstBuffer* empty = gst_buffer_new();
        GST_BUFFER_PTS(empty) = GST_BUFFER_PTS(*out);
        gst_buffer_unref(*out);
        *out = empty;
        return GST_FLOW_OK;
    }
    *out = gst_buffer_make_writable(*out);
    if (g_alter.corruptEvery && g_pictures % g_alter.corruptEvery == 0)
        GST_BUFFER_FLAG_SET(*out, GST_BUFFER_FLAG_CORRUPTED);
    if (g_alter.crop.w > 0) {
        GstVideoCropMeta* crop = gst_buffer_get_video_crop_meta(*out);
        if (!crop) crop = gst_buffer_add_video_crop_meta(*out);
        crop->x = static_cast<guint>(g_alter.crop.x);
        crop->y = static_cast<guint>(g_alter.crop.y);
        crop->width = static_cast<guint>(g_alter.crop.w);
        crop->height = static_cast<guint>(g_alter.crop.h);
    }
    return GST_FLOW_OK;
}

gboolean unlock(GstBaseSrc* src) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_flushing = true;
    }
    g_unlocked.notify_all();
    return g_parent->unlock ? g_parent->unlock(src) : TRUE;
}

gboolean unlockStop(GstBaseSrc* src) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_flushing = false;
    }
    return g_parent->unlock_stop ? g_parent->unlock_stop(src) : TRUE;
}

void silentClassInit(gpointer klass, gpointer) {
    g_parent = GST_BASE_SRC_CLASS(g_type_class_peek_parent(klass));
    GST_PUSH_SRC_CLASS(klass)->create = waitForever;
    GST_BASE_SRC_CLASS(klass)->unlock = unlock;
    GST_BASE_SRC_CLASS(klass)->unlock_stop = unlockStop;
}

void alteringClassInit(gpointer klass, gpointer) {
    g_parent = GST_BASE_SRC_CLASS(g_type_class_peek_parent(klass));
    GST_PUSH_SRC_CLASS(klass)->create = alterReal;
}

}  // namespace

CaptureStandIn::CaptureStandIn(const char* factoryName, const Alterations* alter) : m_name(factoryName) {
    g_alter = alter ? *alter : Alterations{};
    g_pictures = 0;
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* real = gst_registry_lookup_feature(registry, factoryName);
    if (!real) return;
    GstPluginFeature* loaded = gst_plugin_feature_load(real);
    gst_object_unref(real);
    if (!loaded) return;
    GType parent = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    GTypeQuery query{};
    g_type_query(parent, &query);
    if (!g_type_is_a(parent, GST_TYPE_PUSH_SRC) || query.type == 0) {
        gst_object_unref(loaded);
        return;
    }
    const std::string typeName = std::string(alter ? "TavoTestAltered_" : "TavoTestSilent_") + factoryName;
    GType silent = g_type_from_name(typeName.c_str());
    if (silent == 0) {
        GTypeInfo info{};
        info.class_size = static_cast<guint16>(query.class_size);
        info.class_init = alter ? alteringClassInit : silentClassInit;
        info.instance_size = static_cast<guint16>(query.instance_size);
        silent = g_type_register_static(parent, typeName.c_str(), &info, GTypeFlags(0));
    }
    gst_registry_remove_feature(registry, loaded);
    if (gst_element_register(nullptr, factoryName, GST_RANK_NONE, silent) != TRUE) {
        gst_registry_add_feature(registry, loaded);
        gst_object_unref(loaded);
        return;
    }
    m_real = loaded;
}

CaptureStandIn::~CaptureStandIn() {
    if (!m_real) return;
    GstRegistry* registry = gst_registry_get();
    if (GstPluginFeature* silent = gst_registry_lookup_feature(registry, m_name.c_str())) {
        gst_registry_remove_feature(registry, silent);
        gst_object_unref(silent);
    }
    gst_registry_add_feature(registry, m_real);
    gst_object_unref(m_real);
}

}  // namespace pumptest
