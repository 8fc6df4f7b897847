/*
 * Derives a type at run time from an installed push source and swaps it into the GStreamer
 * registry under the same factory name; the destructor swaps the real factory back. In a running
 * element the streaming thread blocks in waitForever until unlock raises g_flushing, and
 * unlockStop lowers the flag so that the next create blocks again.
 */
#include "SilentCapture.h"

#include <gst/base/gstpushsrc.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace pumptest {

namespace {

// One silent capture runs at a time in these tests; the lock and the flag are
// its own. unlock may come from any thread while create waits.
std::mutex g_lock;
std::condition_variable g_unlocked;
bool g_flushing = false;

GstBaseSrcClass* g_parent = nullptr;

GstFlowReturn waitForever(GstPushSrc*, GstBuffer**) {
    std::unique_lock<std::mutex> lock(g_lock);
    g_unlocked.wait(lock, [] { return g_flushing; });
    return GST_FLOW_FLUSHING;
}

gboolean unlock(GstBaseSrc* src) {
    {
        // Changed under the lock, so a waiter that has just tested the flag cannot miss the
        // notification before it sleeps.
        std::lock_guard<std::mutex> lock(g_lock);
        g_flushing = true;
    }
    g_unlocked.notify_all();
    // The parent's own handler still runs, since the rest of the real element stays in use.
    return g_parent->unlock ? g_parent->unlock(src) : TRUE;
}

gboolean unlockStop(GstBaseSrc* src) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_flushing = false;
    }
    return g_parent->unlock_stop ? g_parent->unlock_stop(src) : TRUE;
}

void classInit(gpointer klass, gpointer) {
    g_parent = GST_BASE_SRC_CLASS(g_type_class_peek_parent(klass));
    GST_PUSH_SRC_CLASS(klass)->create = waitForever;
    GST_BASE_SRC_CLASS(klass)->unlock = unlock;
    GST_BASE_SRC_CLASS(klass)->unlock_stop = unlockStop;
}

}  // namespace

SilentCapture::SilentCapture(const char* factoryName) : m_name(factoryName) {
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* real = gst_registry_lookup_feature(registry, factoryName);
    if (!real) return;
    GstPluginFeature* loaded = gst_plugin_feature_load(real);
    gst_object_unref(real);
    if (!loaded) return;
    GType parent = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    GTypeQuery query{};
    g_type_query(parent, &query);
    // Only a push source has the create slot that classInit overwrites.
    if (!g_type_is_a(parent, GST_TYPE_PUSH_SRC) || query.type == 0) {
        gst_object_unref(loaded);
        return;
    }
    const std::string typeName = std::string("TavoTestSilent_") + factoryName;
    GType silent = g_type_from_name(typeName.c_str());
    // A static GType cannot be unregistered, so a second SilentCapture for the same factory reuses
    // the first one's type.
    if (silent == 0) {
        GTypeInfo info{};
        // The subclass adds no fields, so the parent's sizes fit.
        info.class_size = static_cast<guint16>(query.class_size);
        info.class_init = classInit;
        info.instance_size = static_cast<guint16>(query.instance_size);
        silent = g_type_register_static(parent, typeName.c_str(), &info, GTypeFlags(0));
    }
    // The registry drops its reference here; ours keeps the real factory alive until it is added
    // back.
    gst_registry_remove_feature(registry, loaded);
    if (gst_element_register(nullptr, factoryName, GST_RANK_NONE, silent) != TRUE) {
        gst_registry_add_feature(registry, loaded);
        gst_object_unref(loaded);
        return;
    }
    m_real = loaded;
}

SilentCapture::~SilentCapture() {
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
