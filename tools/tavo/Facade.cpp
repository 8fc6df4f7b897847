/*
 * Writes a command's one-line failure and reads the working folder's name, for the commands to
 * share.
 */
#include "Facade.h"

#include <unistd.h>

#include <iostream>

int fail(int code, const std::string& message) {
    std::cerr << "tavo: " << message << "\n";
    return code;
}

std::string currentDir() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}
