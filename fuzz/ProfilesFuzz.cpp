// The profile file "TavoClient.ini" as the facade reads it: the INI parser, each
// mode's six keys, and the password reader on the same text in a file.
#include "FuzzSupport.h"
#include "MediaPumpIntf.h"
#include "Profiles.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace {
int g_file = -1;  // an in-memory file the password reader opens by name
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = ::memfd_create("TavoClient.ini", 0);
    FUZZ_CHECK(g_file >= 0);
    g_path = "/proc/self/fd/" + std::to_string(g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pt::ptree tree;
    bool parsed = true;
    try {
        std::istringstream in(text);
        pt::read_ini(in, tree);
    } catch (const pt::ptree_error&) {
        parsed = false;
    }
    for (int mode = -1; mode <= 4; ++mode) {
        FUZZ_CHECK((profiles::sectionName(mode) != nullptr) == (mode >= 0 && mode < 4));
        if (!profiles::sectionName(mode)) continue;
        try {
            const MirrorParams p = profiles::read(tree, mode);
            FUZZ_CHECK(p.preset >= 0 && p.preset <= 9);
            FUZZ_CHECK(firstBadParam(p) == nullptr);  // what reaches the pump is within its limits
        } catch (const pt::ptree_error&) {
        } catch (const std::invalid_argument&) {  // a value outside the pump's limits, named
        }
    }

    FUZZ_CHECK(::ftruncate(g_file, 0) == 0);
    FUZZ_CHECK(::pwrite(g_file, data, size, 0) == ssize_t(size));
    const std::string password = profiles::readPassword(g_path.c_str());
    FUZZ_CHECK(password == (parsed ? tree.get<std::string>("Login.password", profiles::kDefaultPassword)
                                   : std::string(profiles::kDefaultPassword)));
    return 0;
}
