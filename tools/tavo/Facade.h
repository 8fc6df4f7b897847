// What the commands of `tavo` work with: the control library's facade and the
// notify object it reports to, made by main() for one command and used on the
// main thread; and the one-line failure every command ends with.
#pragma once

#include "CliSession.h"
#include "ConductorIntf.h"

#include <memory>
#include <string>

struct Facade {
    CliSession notify;  // outlives the facade, which is handed a pointer to it
    std::unique_ptr<ConductorIntf> conductor;
    bool workdirGiven = false;
    std::string defaults;  // the installed defaults' folder
};

// Writes "tavo: <message>" on standard error; returns `code`.
int fail(int code, const std::string& message);

// The working folder's absolute name, "." when it cannot be read.
std::string currentDir();
