// `tavo encoders`: what the media library's start would choose as its video
// encoder, from the same functions it calls (the settings file of the working
// folder, the render nodes, the registry), with every step that led there.
// Needs no facade; made and run by main() on the main thread.
#pragma once

class EncodersCommand {
public:
    explicit EncodersCommand(bool asJson) : m_asJson(asJson) {}

    // The exit code: kExitMedia when the chosen encoder is not installed.
    int run();

private:
    const bool m_asJson;
};
