#include "Profiles.h"

#include "MediaPumpIntf.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <stdexcept>

namespace profiles {

const char* sectionName(int mode) {
    static const char* const names[] = {"General", "Screensharing", "RealtimeVideo", "Performance"};
    return mode >= 0 && mode < 4 ? names[mode] : nullptr;
}

int presetNumber(const std::string& name) {
    static const char* const presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                          "medium",    "slow",      "slower",   "veryslow", "placebo"};
    for (int i = 0; i < 10; ++i) {
        if (name == presets[i]) return i;
    }
    return 4;
}

MirrorParams read(const boost::property_tree::ptree& tree, int mode) {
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
    const int32_t value = tree.get<int32_t>(key);
    if (value < kIntraRefreshLimit.min || value > kIntraRefreshLimit.max)
        throw std::invalid_argument(key + "=" + std::to_string(value) + " is not in " +
                                    std::to_string(kIntraRefreshLimit.min) + ".." +
                                    std::to_string(kIntraRefreshLimit.max));
    return value != 0;
}

std::string readPassword(const char* file) {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(file, tree);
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
    const boost::optional<int> value = tree.get_optional<int>("Resume.seconds");
    if (!value || *value < 0 || *value > 3600) {
        if (complaint) *complaint = "Resume.seconds=" + *text + " is not a whole number in 0..3600";
        return kDefaultResumeSeconds;
    }
    return *value;
}

}  // namespace profiles
