#include "AudioDevices.h"

#include <cstring>

namespace mediapump {

using namespace gstkit;

int AudioDevices::refresh() {
    m_devices.clear();
    // Every selector records through the PulseAudio protocol (pulsesrc), which
    // PipeWire's pulse server speaks as well: ask that protocol's provider alone.
    // The device monitor would also probe GStreamer's PipeWire provider, which
    // lists the same sources once more and whose one-shot probe can crash in its
    // own event thread on a busy machine.
    GstRef<GstDeviceProvider> provider(gst_device_provider_factory_get_by_name("pulsedeviceprovider"));
    if (!provider) return 0;
    // Not started, the provider probes the server once, synchronously.
    GList* list = gst_device_provider_get_devices(provider.get());
    for (GList* l = list; l; l = l->next) {
        GstRef<GstDevice> device(GST_DEVICE(l->data));  // the list's reference
        if (!gst_device_has_classes(device.get(), "Audio/Source")) continue;
        GCharPtr name(gst_device_get_display_name(device.get()));
        m_devices.push_back(Entry{name ? name.get() : "", std::move(device)});
    }
    g_list_free(list);
    return count();
}

const std::string* AudioDevices::name(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return &m_devices[static_cast<size_t>(index)].name;
}

GstElement* AudioDevices::createSource(int selector, const char* elementName, std::string* error) const {
    if (selector >= 0) {
        if (selector >= count()) {
            *error = "audio device " + std::to_string(selector) + " is not in the list of " +
                    std::to_string(count());
            return nullptr;
        }
        GstElement* e = gst_device_create_element(m_devices[static_cast<size_t>(selector)].device.get(), elementName);
        if (!e) *error = "device \"" + m_devices[static_cast<size_t>(selector)].name + "\" gives no source element";
        return e;
    }
    GstElement* e = gst_element_factory_make("pulsesrc", elementName);
    if (!e) {
        *error = "missing element pulsesrc";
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
