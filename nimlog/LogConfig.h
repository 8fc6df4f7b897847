// The settings of "log.properties": key=value lines, '#' or ';' comments. Pure
// parsing, any thread; the trace library reads the file once per module init.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace nimlog {

struct LogConfig {
    int level = 4;     // lines above this level are dropped (NIM_EVENT)
    std::string file;  // empty: "<module>.log"
    bool console = false;
    long maxSizeKb = 10240;
    long maxFiles = 5;
};

// Every line it cannot use is added to `problems` ("<where>:<line>: why"), so
// that it can be reported once the logger exists; the setting keeps its default.
LogConfig parseLogConfig(std::istream& in, const std::string& where, std::vector<std::string>& problems);

}  // namespace nimlog
