// Results of the media pump's operations: 0 success, negative failure, positive
// success with something missing that the caller may want to show.
#pragma once

namespace mediapump {

enum PumpResult {
    MP_OK = 0,
    MP_NO_SOUND = 1,  // streaming, but the sound branch could not start
    MP_FAILED = -1,
    MP_BAD_ARGUMENT = -2,
    MP_NO_DESTINATION = -3,
    MP_NO_DISPLAY = -4,
    MP_MISSING_ELEMENT = -5,
    MP_PIPELINE_ERROR = -6,
    MP_ALREADY_RUNNING = -7,
    MP_NOT_RUNNING = -8,
    MP_NO_GSTREAMER = -9,
    MP_NO_SCREEN_SHARE = -10,     // no screen-cast portal, or none for this desktop (or no session bus)
    MP_SHARE_REFUSED = -11,       // the desktop refused or ended the screen share (or its portal failed)
    MP_NO_PICTURE = -12,          // the capture started but sent no picture (or stopped sending)
    MP_SHARE_CANCELLED = -13,     // the user cancelled the desktop's share dialog (or the start was cancelled)
    MP_NO_SHARE_STREAM = -14,     // the desktop granted the share but gave no stream to capture
};

}  // namespace mediapump
