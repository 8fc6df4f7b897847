// Mirroring profiles read from "TavoClient.ini" by setMirrorMode, seen through
// the recording media pump; and the login password setting.
#include "MediaPumpFactory.h"
#include "Profiles.h"
#include "RecordingMediaPump.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace testing_support;

namespace {

bool sameParams(const MirrorParams& a, const MirrorParams& b) {
    return a.framerate == b.framerate && a.width == b.width && a.height == b.height && a.preset == b.preset &&
           a.rf == b.rf && a.maxbitrate == b.maxbitrate;
}

std::string show(const MirrorParams& p) {
    return std::to_string(p.framerate) + "fps " + std::to_string(p.width) + "x" + std::to_string(p.height) + " preset " +
           std::to_string(p.preset) + " rf " + std::to_string(p.rf) + " max " + std::to_string(p.maxbitrate);
}

class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("TavoClient.ini", kTestProfiles);
        facade_.reset(createConductor(&notify_));
        ASSERT_TRUE(facade_);
        pump_ = dynamic_cast<RecordingMediaPump*>(facade_->mediaPump());
        ASSERT_TRUE(pump_);
    }

    // The profile the pump would get next: what onDisplayChange hands it.
    MirrorParams currentProfile() {
        facade_->onDisplayChange();
        return pump_->last("displayChanged").params;
    }

    ScratchDir dir_;
    RecordingNotify notify_;
    std::unique_ptr<ConductorIntf> facade_;
    RecordingMediaPump* pump_ = nullptr;
};

TEST_F(ProfilesTest, EachModeHandsItsSectionToThePump) {
    const MirrorParams expected[] = {
        {25, 1920, 1080, 2, 23, 6000},
        {15, 1280, 720, 3, 20, 4000},
        {30, 1600, 900, 1, 24, 8000},
        {60, 1920, 1200, 0, 26, 12000},
    };
    for (int mode : {2, 0, 3, 1}) {
        pump_->clear();
        ASSERT_EQ(facade_->setMirrorMode(mode), 0) << mode;
        ASSERT_EQ(pump_->count("setParams"), 1u);
        EXPECT_TRUE(sameParams(pump_->last("setParams").params, expected[mode]))
            << "mode " << mode << ": " << show(pump_->last("setParams").params);
    }
    EXPECT_NE(dir_.log().find("(Conductor::setMirrorMode) 1"), std::string::npos);
}

TEST(PresetNames, ExactNamesGiveTheirNumberAnythingElseFour) {
    const char* names[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                           "medium",    "slow",      "slower",   "veryslow", "placebo"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(profiles::presetNumber(names[i]), i) << names[i];
    for (const char* other : {"Medium", "MEDIUM", "", " fast", "fast ", "7"}) {
        EXPECT_EQ(profiles::presetNumber(other), 4) << '"' << other << '"';
    }
}

TEST_F(ProfilesTest, CapitalisedPresetInTheFileGivesFour) {
    dir_.write("TavoClient.ini",
               "[RealtimeVideo]\nframerate=30\npreset=Medium\nrf=24\nmaxbitrate=8000\nwidth=1600\nheight=900\n");
    ASSERT_EQ(facade_->setMirrorMode(RealtimeVideo), 0);
    EXPECT_EQ(pump_->last("setParams").params.preset, 4);
}

TEST_F(ProfilesTest, UnknownModeReadsTheFileAndChangesNothing) {
    ASSERT_EQ(facade_->setMirrorMode(Screensharing), 0);
    const MirrorParams before = currentProfile();
    pump_->clear();
    EXPECT_EQ(facade_->setMirrorMode(7), CONDUCTOR_FAILED);
    EXPECT_EQ(facade_->setMirrorMode(-1), CONDUCTOR_FAILED);
    EXPECT_EQ(pump_->count("setParams"), 0u);
    EXPECT_TRUE(sameParams(currentProfile(), before));
    dir_.remove("TavoClient.ini");
    EXPECT_THROW(facade_->setMirrorMode(7), std::exception) << "the file is read before the mode is checked";
}

struct BrokenCase {
    const char* name;
    const char* ini;     // null: no file at all
    const char* reason;  // part of what()
};

class BrokenProfileTest : public ProfilesTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenProfileTest, ErrorReachesTheCallerAndNoHalfReadProfileTheMedia) {
    ASSERT_EQ(facade_->setMirrorMode(Screensharing), 0);
    const MirrorParams before = currentProfile();
    pump_->clear();
    if (GetParam().ini) {
        dir_.write("TavoClient.ini", GetParam().ini);
    } else {
        dir_.remove("TavoClient.ini");
    }
    try {
        facade_->setMirrorMode(RealtimeVideo);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(pump_->count("setParams"), 0u);
    EXPECT_TRUE(sameParams(currentProfile(), before)) << show(currentProfile());
}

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

struct PasswordCase {
    const char* name;
    const char* ini;  // null: no file
    const char* expected;
};

class PasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordTest, LoginPasswordSettingFallsBackToTheDefault) {
    ScratchDir dir;
    if (GetParam().ini) dir.write("TavoClient.ini", GetParam().ini);
    EXPECT_EQ(profiles::readPassword("TavoClient.ini"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PasswordTest,
                         ::testing::Values(PasswordCase{"NoFile", nullptr, "mexulip"},
                                           PasswordCase{"NoSection", "[General]\nframerate=1\n", "mexulip"},
                                           PasswordCase{"NoKey", "[Login]\nuser=x\n", "mexulip"},
                                           PasswordCase{"Set", "[Login]\npassword=s3cret\n", "s3cret"},
                                           PasswordCase{"BrokenFile", "[Login\npassword=s3cret\n", "mexulip"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, PumpOperationsPassThroughUnchanged) {
    pump_->setCounts(3, 5);
    EXPECT_EQ(facade_->screenCount(), 3);
    EXPECT_EQ(facade_->setScreen(2), 20);
    EXPECT_EQ(facade_->audioDeviceCount(), 5);
    char name[128] = {};
    EXPECT_EQ(facade_->audioDeviceName(4, name), 104);
    EXPECT_STREQ(name, "device 4");
    EXPECT_EQ(facade_->setAudioDevice(-3), -1003);
    EXPECT_EQ(pump_->last("setAudioDevice").ints, std::vector<long>{-3});
    EXPECT_EQ(facade_->onDisplayChange(), 0);
    const std::string log = dir_.log();
    EXPECT_NE(log.find("(Conductor::screenCount) 3"), std::string::npos);
    EXPECT_NE(log.find("(Conductor::setScreen) 2"), std::string::npos);
    EXPECT_NE(log.find("(Conductor::onDisplayChange) onDisplayChange"), std::string::npos);
    EXPECT_EQ(log.find("audioDevice"), std::string::npos) << "no trace for the audio pass-throughs";
    EXPECT_TRUE(mediaPumpTraceHook() != nullptr);
}

}  // namespace
