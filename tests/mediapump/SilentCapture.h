// A capture that negotiates and then sends nothing, as a stalled compositor or
// driver does: registered in the test process under the name of a real capture
// element (ximagesrc, pipewiresrc), as a subclass of it. It keeps everything of
// the real one (properties, the display or PipeWire connection, the caps it
// agrees on) except that no picture ever comes out: its create waits until the
// element is unlocked (flushing, the change to NULL).
#pragma once

namespace pumptest {

// Replaces the registered element `factoryName` with its silent subclass, for
// the rest of the process. False when the real element is not installed.
bool replaceWithSilentCapture(const char* factoryName);

}  // namespace pumptest
