// The mirroring profiles and the login password kept in "TavoClient.ini" in the
// working directory. Pure reads, any thread; the file is read on every call.
#pragma once

#include "ConductorIntf.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

namespace profiles {

constexpr const char* kFileName = "TavoClient.ini";
constexpr const char* kDefaultPassword = "mexulip";

// Section of a MirrorMode ("General" ... "Performance"), null outside 0..3.
const char* sectionName(int mode);

// Encoder preset name, case-sensitive, "ultrafast" 0 .. "placebo" 9; 4 otherwise.
int presetNumber(const std::string& name);

// The six keys of the mode's section (mode 0..3). Throws the property tree's
// errors for a missing section or key or a value that is not a whole number,
// and std::invalid_argument naming the key and its value for a value outside
// what the media library accepts (kMirrorParamLimits).
MirrorParams read(const boost::property_tree::ptree& tree, int mode);

// Key "intrarefresh" of the mode's section: false when it is missing. Throws as
// read does for a value that is not a whole number or is outside kIntraRefreshLimit.
bool readIntraRefresh(const boost::property_tree::ptree& tree, int mode);

// Reads the INI `file` into `tree`. It is opened without blocking and read only
// when it is a regular file: a FIFO in its place would otherwise stop the
// caller in open() for good. Throws the INI parser's error: "cannot open file"
// when it cannot be opened, "not a regular file", or what the parser found.
void readIni(const char* file, boost::property_tree::ptree& tree);

// Key "password" of section "Login" in `file`; kDefaultPassword when the file,
// the section or the key is missing or the file cannot be parsed.
std::string readPassword(const char* file);

// How long a lost call is tried again: key "seconds" of section "Resume" in
// `file`, 0..3600 (0: never). kDefaultResumeSeconds when the file, the section
// or the key is missing or the file cannot be parsed; for a value that is not a
// whole number in that range too, with `complaint` naming the key and value.
constexpr int kDefaultResumeSeconds = 60;
int readResumeSeconds(const char* file, std::string* complaint);

}  // namespace profiles
