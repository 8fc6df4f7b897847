// Helpers shared by the video and sound branches: making named elements, linking
// them, starting a pipeline, and turning bus errors into text. Program's thread.
#pragma once

#include <gst/gst.h>

#include <initializer_list>
#include <string>

namespace mediapump {

// Makes a `factory` element named `name` and adds it to `bin`; null (and "missing
// element <factory>" in `error`) when GStreamer has no such element.
GstElement* addElement(GstBin* bin, const char* factory, const char* name, std::string& error);
// Links the elements in order; on failure names the pair and, when
// GST_DEBUG_DUMP_DOT_DIR is set, writes the pipeline graph there.
bool linkChain(GstBin* bin, std::initializer_list<GstElement*> chain, std::string& error);
// Sets the pipeline to PLAYING; on failure takes the first error off its bus.
bool playPipeline(GstElement* pipeline, std::string& error);
// "<element>: <message> (<debug>)" for an error or warning message.
std::string describeMessage(GstMessage* message);

}  // namespace mediapump
