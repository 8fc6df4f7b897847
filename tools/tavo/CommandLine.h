// The command line of `tavo`: its commands and their help, the parser and every
// check that needs nothing but the command line itself. main() parses once, then
// either prints what the parser said and exits, or runs the command. No threads.
#pragma once

#include "MirrorOptions.h"

#include <string>
#include <vector>

// One command: its name, its options (besides the common ones), and its help.
struct Command {
    const char* name;
    std::vector<std::string> options;
    const char* help;
};

// The command named `name`, null when there is none.
const Command* findCommand(const std::string& name);

// The help of one command, or (null) of the program with its exit codes.
std::string helpText(const Command* command);

struct CommandLine {
    std::string command;  // one of the commands' names, "help" excluded
    std::string workdir;  // empty: the desktop program's folder
    double timeout = 3;   // discover: seconds to wait for answers
    bool asJson = false;
    MirrorOptions mirror;
};

// What became of the command line: run `line.command`, or exit with `exitCode`
// after writing `out` on standard output and `err` on standard error (whole
// lines, each error line "tavo: ...").
struct ParseResult {
    bool run = false;
    int exitCode = 0;
    std::string out, err;
};

// Parses and checks argv (argv[0] is the program) into `line`.
ParseResult parseCommandLine(int argc, const char* const argv[], CommandLine& line);
