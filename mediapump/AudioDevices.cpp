#include "AudioDevices.h"

#include <cstring>

namespace mediapump {

using namespace gstkit;

int AudioDevices::refresh() {
    m_devices.clear();
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
    // Without start() the monitor probes every provider once, synchronously.
    GList* list = gst_device_monitor_get_devices(monitor.get());
    for (GList* l = list; l; l = l->next) {
        auto* device = GST_DEVICE(l->data);
        GCharPtr name(gst_device_get_display_name(device));
        m_devices.push_back(Entry{name ? name.get() : "", GstRef<GstDevice>(device)});
    }
    g_list_free(list);  // the entries own the device references now
    return count();
}

const std::string* AudioDevices::name(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return &m_devices[static_cast<size_t>(index)].name;
}

GstElement* AudioDevices::createSource(int selector, const char* elementName, std::string& error) const {
    if (selector >= 0) {
        if (selector >= count()) {
            error = "audio device " + std::to_string(selector) + " is not in the list of " +
                    std::to_string(count());
            return nullptr;
        }
        GstElement* e = gst_device_create_element(m_devices[static_cast<size_t>(selector)].device.get(), elementName);
        if (!e) error = "device \"" + m_devices[static_cast<size_t>(selector)].name + "\" gives no source element";
        return e;
    }
    GstElement* e = gst_element_factory_make("pulsesrc", elementName);
    if (!e) {
        error = "missing element pulsesrc";
        return nullptr;
    }
    // The sound server resolves this name to the monitor of its default sink.
    if (selector == AUDIO_PLAYBACK) g_object_set(e, "device", "@DEFAULT_MONITOR@", nullptr);
    return e;
}

void AudioDevices::copyName(const std::string& name, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    size_t n = name.size();
    if (n > size - 1) {
        n = size - 1;
        // Step back over continuation bytes (10xxxxxx) so no character is split.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

}  // namespace mediapump
