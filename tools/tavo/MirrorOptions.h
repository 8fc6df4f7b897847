// The options of `tavo mirror` and their checks. Filled by the command line's
// parser, checked before anything is touched, read by the mirror command. A
// plain value; no threads.
#pragma once

#include "ConductorIntf.h"

#include <string>

struct MirrorOptions {
    std::string target;  // HOST[:PORT]
    std::string mode = "video";
    std::string audio = "-3";
    int screen = 0;
    // Empty: the whole screen; kPickWindow, a window id or a title: one window.
    std::string window;
    bool windowGiven = false;  // --window was on the line (with "=" and nothing: an error)
    bool fullscreen = false;
    double duration = 0;  // seconds; 0: until Ctrl-C
    // A lost connection is mended by the library (false: --no-resume, it ends
    // the command with kExitLost at once).
    bool resume = true;
    // For this run only; empty when not given.
    std::string fps, bitrate, size, preset;

    // What is wrong with these options, empty when nothing is. Checks the form
    // of every value; the screen and the sound device are checked against what
    // the machine has when the command runs.
    std::string usageError() const;
    // True when a value for this run only was given.
    bool hasOverrides() const;
    // The profile's values `p` with this run's; false and a one-line `error`
    // for a value out of its range.
    bool applyOverrides(MirrorParams& p, std::string* error) const;
};

// --window without a value: the user picks the window (the facade's word).
inline constexpr const char* kPickWindow = "pick";

// HOST[:PORT] split; port -1 when not given. False when the text is not that form.
bool splitHostPort(const std::string& text, std::string& host, int& port);
// The facade's mode number of a profile name, -1 for an unknown name.
int modeNumber(const std::string& name);
// The facade's sound selector: -4 for "none", else the number (-3 or more);
// false when the text is neither.
bool audioSelector(const std::string& text, int& selector);
