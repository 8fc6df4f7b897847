/*
 * Reports which video encoder would be chosen and why, without encoding anything. run() reads the
 * settings, the render nodes and the installed elements, has chooseEncoder() decide from the same
 * settings and folder, and prints it all as JSON or as aligned text. Warnings go to standard
 * error, which keeps standard output parseable. The missing-encoder failure comes last, so the
 * full report is out by then.
 */
#include "EncodersCommand.h"

#include "CaptureConfig.h"
#include "CliSession.h"
#include "EncoderChoice.h"
#include "Facade.h"
#include "JsonText.h"

#include <gst/gst.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int EncodersCommand::run() {
    const bool asJson = m_asJson;
    // GStreamer has to be initialised before its registry can be asked about elements; there are
    // no arguments for it to parse.
    gst_init(nullptr, nullptr);
    // For the report only: the file itself is read by its relative name, and this shows the user
    // which folder that meant.
    const std::string file = currentDir() + "/" + mediapump::kConfigFileName;
    std::vector<std::string> warnings;
    const mediapump::CaptureConfig config = mediapump::readCaptureConfig(mediapump::kConfigFileName, warnings);
    const std::string dir = mediapump::renderNodeDir();
    const std::vector<mediapump::RenderNode> nodes = mediapump::renderNodes(dir);
    struct Element {
        std::string name;
        bool hardware, installed;
    };
    std::vector<Element> elements;
    for (const std::string& name : mediapump::hardwareEncoderElements())
        elements.push_back({name, true, mediapump::encoderElementInstalled(name)});
    const mediapump::EncoderChoice software = mediapump::softwareEncoder("");
    // Comes after the hardware elements, so it is the last row of the list.
    elements.push_back({software.element, false, mediapump::encoderElementInstalled(software.element)});
    const mediapump::EncoderChoice choice = mediapump::chooseEncoder(config.encoder, dir);
    const bool usable = mediapump::encoderElementInstalled(choice.element);

    for (const std::string& w : warnings) std::cerr << "tavo: warning: " << w << "\n";
    // Only an explicit vaapi setting earns this warning; under another setting a software choice
    // is no broken request.
    if (config.encoder == mediapump::EncoderSetting::Vaapi && !choice.hardware)
        std::cerr << "tavo: warning: encoder=vaapi asked, but the hardware encoder cannot be used\n";
    if (asJson) {
        std::string out = "{\"setting\": " + json::quote(mediapump::encoderSettingName(config.encoder)) +
                          ", \"settings_file\": " + json::quote(file) +
                          ",\n \"render_node_dir\": " + json::quote(dir) + ", \"render_nodes\": [";
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The separator goes before each entry but the first, so an empty list stays a valid
            // "[]". A node that opens has an empty error, written as a bare null and not as an
            // empty string.
            out += std::string(i ? ", " : "") + "{\"path\": " + json::quote(nodes[i].path) +
                   ", \"opens\": " + (nodes[i].error.empty() ? "true" : "false") + ", \"error\": " +
                   (nodes[i].error.empty() ? "null" : json::quote(nodes[i].error)) + "}";
        }
        out += "],\n \"elements\": [";
        for (size_t i = 0; i < elements.size(); ++i) {
            out += std::string(i ? ", " : "") + "{\"name\": " + json::quote(elements[i].name) +
                   ", \"hardware\": " + (elements[i].hardware ? "true" : "false") +
                   ", \"installed\": " + (elements[i].installed ? "true" : "false") + "}";
        }
        out += "],\n \"choice\": {\"element\": " + json::quote(choice.element) +
               ", \"hardware\": " + (choice.hardware ? "true" : "false") +
               ", \"reason\": " + json::quote(choice.reason) + "}}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
        std::printf("%-14s encoder=%s ([Capture] of %s)\n", "setting", mediapump::encoderSettingName(config.encoder),
                    file.c_str());
        if (nodes.empty()) std::printf("%-14s none in %s\n", "render nodes", dir.c_str());
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The label stands on the first row only; later rows print an empty one padded to the
            // same 14 columns, which keeps the paths aligned.
            std::printf("%-14s %-24s %s\n", i ? "" : "render nodes", nodes[i].path.c_str(),
                        nodes[i].error.empty() ? "opens" : ("does not open: " + nodes[i].error).c_str());
        }
        for (size_t i = 0; i < elements.size(); ++i) {
            std::printf("%-14s %-14s %-9s %s\n", i ? "" : "elements", elements[i].name.c_str(),
                        elements[i].hardware ? "VA-API" : "software",
                        elements[i].installed ? "installed" : "not installed");
        }
        std::printf("%-14s %s (%s): %s\n", "choice", choice.element.c_str(), choice.hardware ? "hardware" : "software",
                    choice.reason.c_str());
    }
    if (!usable)
        return fail(kExitMedia, choice.element + " is not installed: the media library cannot encode video");
    return kExitOk;
}
