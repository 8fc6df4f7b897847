/*
 * Reads encoder settings, a password and a retry time from INI data and hands them out as plain
 * values. read and readIntraRefresh work on a tree the caller has already filled, as readIni does,
 * and throw on a bad value. readPassword and readResumeSeconds take a file name, fill a tree of
 * their own and answer with a default instead of passing on a parser error. No state is kept
 * between calls.
 */
#include "Profiles.h"

#include "MediaPumpIntf.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace profiles {

const char* sectionName(int mode) {
    static const char* const names[] = {"General", "Screensharing", "RealtimeVideo", "Performance"};
    return mode >= 0 && mode < 4 ? names[mode] : nullptr;
}

int presetNumber(const std::string& name) {
    // The position is the result, so the names must keep this order and the loop's 10 must match
    // their count.
    static const char* const presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                          "medium",    "slow",      "slower",   "veryslow", "placebo"};
    for (int i = 0; i < 10; ++i) {
        if (name == presets[i]) return i;
    }
    // An unknown name does not fail: "Fast" matches nothing and becomes 4, the same as "fast".
    return 4;
}

MirrorParams read(const boost::property_tree::ptree& tree, int mode) {
    // mode must be 0..3: outside it sectionName returns null, from which no std::string may be
    // built.
    const std::string section = std::string(sectionName(mode)) + ".";
    MirrorParams p{};
    p.framerate = tree.get<int32_t>(section + "framerate");
    p.preset = presetNumber(tree.get<std::string>(section + "preset"));
    p.rf = tree.get<int32_t>(section + "rf");
    p.maxbitrate = tree.get<int32_t>(section + "maxbitrate");
    p.width = tree.get<int32_t>(section + "width");
    p.height = tree.get<int32_t>(section + "height");
    if (const MirrorParamLimit* bad = firstBadParam(p)) {
        // The preset is a name in the file; any name maps into range.
        throw std::invalid_argument(section + bad->key + "=" + std::to_string(p.*bad->field) + " is not in " +
                                    std::to_string(bad->min) + ".." + std::to_string(bad->max));
    }
    return p;
}

bool readIntraRefresh(const boost::property_tree::ptree& tree, int mode) {
    const std::string key = std::string(sectionName(mode)) + "." + kIntraRefreshLimit.key;
    // Added after the six keys: a profile file from before has none of it.
    if (!tree.get_optional<std::string>(key)) return false;
    // The test above read the key as text, so a malformed number is not taken for a missing key
    // but makes this get throw.
    const int32_t value = tree.get<int32_t>(key);
    if (value < kIntraRefreshLimit.min || value > kIntraRefreshLimit.max)
        throw std::invalid_argument(key + "=" + std::to_string(value) + " is not in " +
                                    std::to_string(kIntraRefreshLimit.min) + ".." +
                                    std::to_string(kIntraRefreshLimit.max));
    return value != 0;
}

void readIni(const char* file, boost::property_tree::ptree& tree) {
    using boost::property_tree::ini_parser_error;
    const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ini_parser_error("cannot open file", file, 0);
    struct stat st {};
    // The check is on the open descriptor, not the path, so the file tested is the one read even
    // if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ini_parser_error("not a regular file", file, 0);
    }
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(chunk, size_t(n));
    }
    // errno is saved before close, which may overwrite it; at the end of the file n is 0.
    const int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (readError != 0) throw ini_parser_error(std::string("cannot read file: ") + std::strerror(readError), file, 0);
    std::istringstream in(text);
    try {
        boost::property_tree::read_ini(in, tree);
    } catch (const ini_parser_error& e) {
        // The stream's parser knows no file name: give it back.
        throw ini_parser_error(e.message(), file, e.line());
    }
}

std::string readPassword(const char* file) {
    boost::property_tree::ptree tree;
    try {
        readIni(file, tree);
    } catch (const boost::property_tree::ptree_error&) {
        return kDefaultPassword;
    }
    return tree.get<std::string>("Login.password", kDefaultPassword);
}

int readResumeSeconds(const char* file, std::string* complaint) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(file, tree);
    } catch (const boost::property_tree::ptree_error&) {
        return kDefaultResumeSeconds;
    }
    const boost::optional<std::string> text = tree.get_optional<std::string>("Resume.seconds");
    if (!text) return kDefaultResumeSeconds;
    // Read as text first and as a number second, to tell a missing key (silent default) from a bad
    // value (default and complaint): "90" gives 90, while "90s" and "4000" both give 60 and a
    // complaint.
    const boost::optional<int> value = tree.get_optional<int>("Resume.seconds");
    if (!value || *value < 0 || *value > 3600) {
        if (complaint) *complaint = "Resume.seconds=" + *text + " is not a whole number in 0..3600";
        return kDefaultResumeSeconds;
    }
    return *value;
}

}  // namespace profiles
