// "log.properties" as the trace library reads it: whatever the text, every
// setting stays within its range and every complaint names its line.
#include "FuzzSupport.h"
#include "LogConfig.h"

#include <algorithm>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> problems;
    const nimlog::LogConfig cfg = nimlog::parseLogConfig(in, "log.properties", problems);
    FUZZ_CHECK(cfg.level >= 0 && cfg.level <= 9);
    FUZZ_CHECK(cfg.maxSizeKb >= 1 && cfg.maxSizeKb <= 4L * 1024 * 1024);
    FUZZ_CHECK(cfg.maxFiles >= 0 && cfg.maxFiles <= 1000);
    const size_t lines = size_t(std::count(data, data + size, '\n')) + 1;
    FUZZ_CHECK(problems.size() <= lines);
    for (const std::string& p : problems) FUZZ_CHECK(p.rfind("log.properties:", 0) == 0);
    return 0;
}
