// Mirroring profiles read from "TavoClient.ini" by setMirrorMode, seen through
// the recording media pump; and the login password setting.
#include "FifoTrap.h"
#include "MediaPumpFactory.h"
#include "Profiles.h"
#include "RecordingMediaPump.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace testing_support;

namespace {

// Compares the six values a profile section holds. Intra refresh reaches the pump through its own
// call, setIntraRefresh, so the tests that care about it look at that record separately.
bool sameParams(const MirrorParams& a, const MirrorParams& b) {
    return a.framerate == b.framerate && a.width == b.width && a.height == b.height && a.preset == b.preset &&
           a.rf == b.rf && a.maxbitrate == b.maxbitrate;
}

std::string show(const MirrorParams& p) {
    return std::to_string(p.framerate) + "fps " + std::to_string(p.width) + "x" + std::to_string(p.height) + " preset " +
           std::to_string(p.preset) + " rf " + std::to_string(p.rf) + " max " + std::to_string(p.maxbitrate);
}

// Fixture for tests that need a whole facade: each test starts with the four profiles of
// kTestProfiles on disk and no mode set yet. Tests change the file through m_dir and read the
// effect from the calls the pump recorded.
class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.write("TavoClient.ini", kTestProfiles);
        m_facade.reset(createConductor(&m_notify));
        ASSERT_TRUE(m_facade);
        // The tests need the recorder's own methods, which the interface lacks. With any other
        // kind of pump the cast gives null and the next line stops the test before m_pump is used.
        m_pump = dynamic_cast<RecordingMediaPump*>(m_facade->mediaPump());
        ASSERT_TRUE(m_pump);
    }

    // The profile the pump would get next: what onDisplayChange hands it.
    MirrorParams currentProfile() {
        // Asking has a side effect: it adds a displayChanged record to the pump. Tests therefore
        // take their "before" value first and clear the record afterwards.
        m_facade->onDisplayChange();
        return m_pump->last("displayChanged").params;
    }

    // Members are destroyed in reverse order, so the facade goes first, while the notify object it
    // was given and the working directory still exist. Keep m_dir on top and m_facade below
    // m_notify.
    ScratchDir m_dir;
    RecordingNotify m_notify;
    std::unique_ptr<ConductorIntf> m_facade;
    // Borrowed from the facade and valid only as long as it lives; never deleted here.
    RecordingMediaPump* m_pump = nullptr;
};

TEST_F(ProfilesTest, EachModeHandsItsSectionToThePump) {
    // Indexed by mode number: 0 is General, 1 Screensharing, 2 RealtimeVideo, 3 Performance. The
    // fields run framerate, width, height, preset number, rf, maxbitrate, so General's "veryfast"
    // stands here as 2.
    const MirrorParams expected[] = {
        {25, 1920, 1080, 2, 23, 6000},
        {15, 1280, 720, 3, 20, 4000},
        {30, 1600, 900, 1, 24, 8000},
        {60, 1920, 1200, 0, 26, 12000},
    };
    for (int mode : {2, 0, 3, 1}) {
        // Clearing in each round makes the count below mean one setParams per mode change, not a
        // running total.
        m_pump->clear();
        ASSERT_EQ(m_facade->setMirrorMode(mode), 0) << mode;
        ASSERT_EQ(m_pump->count("setParams"), 1u);
        EXPECT_TRUE(sameParams(m_pump->last("setParams").params, expected[mode]))
            << "mode " << mode << ": " << show(m_pump->last("setParams").params);
    }
    EXPECT_NE(m_dir.log().find("(Conductor::setMirrorMode) 1"), std::string::npos);
}

TEST(PresetNames, ExactNamesGiveTheirNumberAnythingElseFour) {
    // The position in this array is the expected number, so the order matters: "ultrafast" is 0
    // and "placebo" is 9.
    const char* names[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                           "medium",    "slow",      "slower",   "veryslow", "placebo"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(profiles::presetNumber(names[i]), i) << names[i];
    // Case, surrounding blanks, an empty name and a digit all end at 4, which is also the number
    // of "fast". An unknown preset thus acts like "fast" instead of raising an error.
    for (const char* other : {"Medium", "MEDIUM", "", " fast", "fast ", "7"}) {
        EXPECT_EQ(profiles::presetNumber(other), 4) << '"' << other << '"';
    }
}

TEST_F(ProfilesTest, CapitalisedPresetInTheFileGivesFour) {
    // A match that ignored case would give 5, the number of "medium", so the 4 expected below
    // shows that the spelling in the file is taken literally.
    m_dir.write("TavoClient.ini",
               "[RealtimeVideo]\nframerate=30\npreset=Medium\nrf=24\nmaxbitrate=8000\nwidth=1600\nheight=900\n");
    ASSERT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
    EXPECT_EQ(m_pump->last("setParams").params.preset, 4);
}

TEST_F(ProfilesTest, UnknownModeReadsTheFileAndChangesNothing) {
    // Puts a known profile in force, so that "changes nothing" can be checked against real values.
    ASSERT_EQ(m_facade->setMirrorMode(Screensharing), 0);
    const MirrorParams before = currentProfile();
    m_pump->clear();
    // 7 lies above and -1 below the modes 0 to 3. With a readable file a bad mode is reported by
    // return code, not by an exception.
    EXPECT_EQ(m_facade->setMirrorMode(7), CONDUCTOR_FAILED);
    EXPECT_EQ(m_facade->setMirrorMode(-1), CONDUCTOR_FAILED);
    EXPECT_EQ(m_pump->count("setParams"), 0u);
    EXPECT_TRUE(sameParams(currentProfile(), before));
    m_dir.remove("TavoClient.ini");
    EXPECT_THROW(m_facade->setMirrorMode(7), std::exception) << "the file is read before the mode is checked";
}

// One way for the profile file to be unusable; name becomes the last part of the test's name.
struct BrokenCase {
    const char* name;
    const char* ini;     // null: no file at all
    const char* reason;  // part of what()
};

// ProfilesTest is a plain fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class BrokenProfileTest : public ProfilesTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenProfileTest, ErrorReachesTheCallerAndNoHalfReadProfileTheMedia) {
    ASSERT_EQ(m_facade->setMirrorMode(Screensharing), 0);
    const MirrorParams before = currentProfile();
    // Drops the setParams of the good profile, so that the zero expected after the failed call
    // counts that call alone.
    m_pump->clear();
    if (GetParam().ini) {
        m_dir.write("TavoClient.ini", GetParam().ini);
    } else {
        m_dir.remove("TavoClient.ini");
    }
    try {
        m_facade->setMirrorMode(RealtimeVideo);
        // Only records the failure; it is reached when setMirrorMode returns normally, which would
        // otherwise let the test pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(m_pump->count("setParams"), 0u);
    EXPECT_TRUE(sameParams(currentProfile(), before)) << show(currentProfile());
}

// MissingLastKey has five good values and lacks only height, so a reader that handed values on as
// it went would leave 31 fps behind. FractionalValue shows that 29.97 is refused, not cut to 29.
INSTANTIATE_TEST_SUITE_P(
    Profiles, BrokenProfileTest,
    ::testing::Values(
        BrokenCase{"MissingFile", nullptr, "cannot open file"},
        BrokenCase{"MissingSection", "[General]\nframerate=1\n", "No such node"},
        BrokenCase{"MissingLastKey",
                   "[RealtimeVideo]\nframerate=31\npreset=fast\nrf=2\nmaxbitrate=3\nwidth=4\n", "No such node"},
        BrokenCase{"FractionalValue",
                   "[RealtimeVideo]\nframerate=29.97\npreset=fast\nrf=2\nmaxbitrate=3\nwidth=4\nheight=5\n",
                   "conversion of data"},
        BrokenCase{"TextValue",
                   "[RealtimeVideo]\nframerate=30\npreset=fast\nrf=2\nmaxbitrate=lots\nwidth=4\nheight=5\n",
                   "conversion of data"},
        BrokenCase{"NotIni", "[RealtimeVideo\nframerate=30\n", "unmatched"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO in the profile file's place: refused at once (a blocking open would
// wait for a writer for good), and the password falls back to its default.
TEST_F(ProfilesTest, AFifoInPlaceOfTheProfileFileIsRefusedWithoutWaiting) {
    // SetUp has put a regular file under this name; it has to go before the FIFO can take its
    // place.
    m_dir.remove("TavoClient.ini");
    FifoTrap trap("TavoClient.ini");  // the test's own folder is the working one
    ASSERT_TRUE(trap.made());
    try {
        m_facade->setMirrorMode(RealtimeVideo);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("TavoClient.ini: not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(profiles::kDefaultPassword, profiles::readPassword("TavoClient.ini"));
    EXPECT_FALSE(trap.released()) << "an open blocked";
}

// pumpGets also selects the branch of the test: 0 or 1 is the value the pump must receive, -1
// means the call must throw, and only then is reason read.
struct IntraRefreshCase {
    const char* name;
    const char* line;    // added to the RealtimeVideo section
    int pumpGets;        // -1: refused
    const char* reason;  // part of what() when refused
};

class IntraRefreshProfileTest : public ProfilesTest, public ::testing::WithParamInterface<IntraRefreshCase> {};

// "intrarefresh" is optional (files from before have none) and checked like the
// six values: a bad one is named, and neither it nor the section's other values
// reach the pump.
TEST_P(IntraRefreshProfileTest, OptionalKeyIsCheckedLikeTheOthers) {
    const IntraRefreshCase& c = GetParam();
    std::string ini = kTestProfiles;
    // 11 is the length of "height=900\n". That text occurs only in the RealtimeVideo section, so
    // the extra line lands there and the other three sections stay without the key.
    ini.replace(ini.find("height=900\n"), 11, std::string("height=900\n") + c.line + "\n");
    m_dir.write("TavoClient.ini", ini);
    ASSERT_EQ(m_facade->setMirrorMode(Screensharing), 0);
    // A missing key still leads to a call, with 0, so a setting left over from an earlier mode
    // cannot stay on.
    EXPECT_EQ(m_pump->last("setIntraRefresh").ints, std::vector<long>{0}) << "no key in that section";
    const MirrorParams before = currentProfile();
    m_pump->clear();
    if (c.pumpGets >= 0) {
        ASSERT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
        EXPECT_EQ(m_pump->last("setIntraRefresh").ints, std::vector<long>{c.pumpGets});
        EXPECT_EQ(m_pump->count("setParams"), 1u);
        return;
    }
    try {
        m_facade->setMirrorMode(RealtimeVideo);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // Both counts matter: the section's other six values are valid, yet a bad intrarefresh must
    // hold them back as well.
    EXPECT_EQ(m_pump->count("setIntraRefresh"), 0u);
    EXPECT_EQ(m_pump->count("setParams"), 0u);
    EXPECT_TRUE(sameParams(currentProfile(), before)) << show(currentProfile());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, IntraRefreshProfileTest,
    ::testing::Values(IntraRefreshCase{"On", "intrarefresh=1", 1, nullptr},
                      IntraRefreshCase{"Off", "intrarefresh=0", 0, nullptr},
                      IntraRefreshCase{"OutOfRange", "intrarefresh=2", -1, "RealtimeVideo.intrarefresh=2 is not in 0..1"},
                      IntraRefreshCase{"Negative", "intrarefresh=-1", -1, "RealtimeVideo.intrarefresh=-1 is not in 0..1"},
                      IntraRefreshCase{"Word", "intrarefresh=yes", -1, "conversion of data"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
    const char* name;
    const char* ini;  // null: no file
    const char* expected;
};

// Needs no facade: readPassword takes the file name directly, and the ScratchDir in the test body
// makes the relative name resolve to the test's own folder.
class PasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordTest, LoginPasswordSettingFallsBackToTheDefault) {
    ScratchDir dir;
    if (GetParam().ini) dir.write("TavoClient.ini", GetParam().ini);
    EXPECT_EQ(profiles::readPassword("TavoClient.ini"), GetParam().expected);
}

// Even a file that cannot be parsed gives the default here, whereas setMirrorMode throws on the
// same kind of broken section header.
INSTANTIATE_TEST_SUITE_P(Profiles, PasswordTest,
                         ::testing::Values(PasswordCase{"NoFile", nullptr, "mexulip"},
                                           PasswordCase{"NoSection", "[General]\nframerate=1\n", "mexulip"},
                                           PasswordCase{"NoKey", "[Login]\nuser=x\n", "mexulip"},
                                           PasswordCase{"Set", "[Login]\npassword=s3cret\n", "s3cret"},
                                           PasswordCase{"BrokenFile", "[Login\npassword=s3cret\n", "mexulip"}),
                         [](const auto& info) { return std::string(info.param.name); });

// complains tells a wrong value from an absent one: both give the default of 60, but only the
// wrong value fills the complaint text.
struct ResumeSecondsCase {
    const char* name;
    const char* ini;  // null: no file
    int expected;
    bool complains;
};

class ResumeSecondsTest : public ::testing::TestWithParam<ResumeSecondsCase> {};

// How long a lost call is tried again: the default unless a whole number of
// seconds in range is set; a wrong value is named, never taken.
TEST_P(ResumeSecondsTest, SettingOrTheDefault) {
    const ResumeSecondsCase& c = GetParam();
    ScratchDir dir;
    if (c.ini) dir.write("TavoClient.ini", c.ini);
    std::string complaint;
    EXPECT_EQ(profiles::readResumeSeconds("TavoClient.ini", &complaint), c.expected);
    EXPECT_EQ(!complaint.empty(), c.complains) << complaint;
    if (c.complains) {
        EXPECT_NE(complaint.find("Resume.seconds="), std::string::npos) << complaint;
    }
}

// Both ends of the range count as valid: 0 and 3600 are taken as they are, while 3601 and -5 give
// 60 and a complaint. A file that cannot be parsed gives 60 silently, like a missing one.
INSTANTIATE_TEST_SUITE_P(Profiles, ResumeSecondsTest,
                         ::testing::Values(ResumeSecondsCase{"NoFile", nullptr, 60, false},
                                           ResumeSecondsCase{"NoSection", "[Login]\npassword=x\n", 60, false},
                                           ResumeSecondsCase{"Set", "[Resume]\nseconds=25\n", 25, false},
                                           ResumeSecondsCase{"Never", "[Resume]\nseconds=0\n", 0, false},
                                           ResumeSecondsCase{"Longest", "[Resume]\nseconds=3600\n", 3600, false},
                                           ResumeSecondsCase{"TooLong", "[Resume]\nseconds=3601\n", 60, true},
                                           ResumeSecondsCase{"Negative", "[Resume]\nseconds=-5\n", 60, true},
                                           ResumeSecondsCase{"NotANumber", "[Resume]\nseconds=soon\n", 60, true},
                                           ResumeSecondsCase{"BrokenFile", "[Resume\nseconds=5\n", 60, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, PumpOperationsPassThroughUnchanged) {
    m_pump->setCounts(3, 5);
    EXPECT_EQ(m_facade->screenCount(), 3);
    // The recorder answers with a number unlike the argument, here 20 for screen 2, so the check
    // shows that the pump's own result comes back through the facade.
    EXPECT_EQ(m_facade->setScreen(2), 20);
    EXPECT_EQ(m_facade->audioDeviceCount(), 5);
    char name[128] = {};
    EXPECT_EQ(m_facade->audioDeviceName(4, name), 104);
    EXPECT_STREQ(name, "device 4");
    // The negative index arrives at the pump as it is, and the pump's negative answer is returned
    // without being turned into an error code.
    EXPECT_EQ(m_facade->setAudioDevice(-3), -1003);
    EXPECT_EQ(m_pump->last("setAudioDevice").ints, std::vector<long>{-3});
    EXPECT_EQ(m_facade->onDisplayChange(), 0);
    // Read once after all the calls, so that the search for "audioDevice" below covers every audio
    // call made above.
    const std::string log = m_dir.log();
    EXPECT_NE(log.find("(Conductor::screenCount) 3"), std::string::npos);
    EXPECT_NE(log.find("(Conductor::setScreen) 2"), std::string::npos);
    EXPECT_NE(log.find("(Conductor::onDisplayChange) onDisplayChange"), std::string::npos);
    EXPECT_EQ(log.find("audioDevice"), std::string::npos) << "no trace for the audio pass-throughs";
    EXPECT_TRUE(mediaPumpTraceHook() != nullptr);
}

}  // namespace
