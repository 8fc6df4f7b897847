// Shared by the fuzz targets: quiet logs (trace lines to a file in a private
// temporary folder at level 0, ACE's own lines off), heap copies of exactly the
// size asked for (so that ASan sees one byte too far), and a check that aborts
// with a message, which libFuzzer reports as a crash with the input kept.
#pragma once

#include "Nimlog.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace fuzz {

inline void quietLogs(const char* module) {
    char dir[] = "/tmp/tavo-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string config = std::string(dir) + "/log.properties";
    std::ofstream(config) << "level=0\nfile=" << dir << "/fuzz.log\n";
    logModuleInitByConfigFile(config.c_str(), module);
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
}

// A heap block of exactly `size` bytes holding `data` (zeros where data is short).
inline std::unique_ptr<uint8_t[]> exact(const uint8_t* data, size_t size, size_t available) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
    std::memset(block.get(), 0, size);
    if (data && available) std::memcpy(block.get(), data, size < available ? size : available);
    return block;
}

#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

}  // namespace fuzz
