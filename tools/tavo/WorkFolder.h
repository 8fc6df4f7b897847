// The folder tavo works in. The control library opens "TavoClient.ini" and
// "log.properties" by those relative names, and the trace configuration names
// its log file relative to them, so tavo enters the folder before it makes the
// facade. Called from main() once, before any other thread exists (chdir).
#pragma once

#include <string>

namespace workfolder {

// Where the desktop program keeps its files: $XDG_DATA_HOME/TavoClient (only an
// absolute XDG_DATA_HOME counts), else $HOME/.local/share/TavoClient. Empty when
// neither is set.
std::string dataFolder();

// The installed defaults: share/TavoClient beside the program's bin folder.
std::string defaultsFolder();

// Enters `workdir` when it is not empty (it must exist). Otherwise enters
// dataFolder(), creating it (owner-only) when missing, and copies the default
// "TavoClient.ini" and "log.properties" from `defaults` into it when they are
// missing there, as the desktop program's launcher does; the user's own files
// are never touched. The folder entered goes to `path`; false and `error` on
// failure.
bool enter(const std::string& workdir, const std::string& defaults, std::string& path,
           std::string* error);

}  // namespace workfolder
