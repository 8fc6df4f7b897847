// The rate control alone: reports in, rates out.
#include "RateControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mediapump::RateControl;

namespace {

struct Report {
    double loss;
    double rttMs;
};

struct RateCase {
    const char* name;
    int maxKbps;
    std::vector<Report> reports;
    int lowestAtMost;             // the least rate reached is at most this
    int lastAtLeast, lastAtMost;  // the rate after the last report
    int everyMs = 1000;           // the time between two reports
};

class RateControlTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControlTest, FollowsTheReportsWithinTheProfile) {
    const RateCase& c = GetParam();
    RateControl rc(c.maxKbps);
    EXPECT_EQ(c.maxKbps, rc.rate()) << "starts at the profile's rate";
    int lowest = rc.rate();
    int64_t now = 0;
    for (const Report& r : c.reports) {
        int rate = rc.onReport(r.loss, r.rttMs, now += c.everyMs);
        EXPECT_LE(rate, c.maxKbps) << "above the profile's rate at " << now << " ms";
        EXPECT_GE(rate, rc.floor());
        lowest = std::min(lowest, rate);
    }
    EXPECT_LE(lowest, c.lowestAtMost);
    EXPECT_GE(rc.rate(), c.lastAtLeast);
    EXPECT_LE(rc.rate(), c.lastAtMost);
}

std::vector<Report> repeat(int n, Report r) { return std::vector<Report>(size_t(n), r); }
std::vector<Report> concat(std::vector<Report> a, const std::vector<Report>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RateControlTest,
    ::testing::Values(
        // A clean link keeps the profile's rate; it never goes above it.
        RateCase{"clean", 8000, repeat(30, {0.0, 2}), 8000, 8000, 8000},
        // Wi-Fi's usual few percent (repaired by retransmission) is no congestion.
        RateCase{"five_percent_loss_holds", 8000, repeat(20, {0.05, 3}), 8000, 8000, 8000},
        // Heavy loss cuts at once (by half the loss each report), down to the
        // floor (a tenth of the profile) and no further.
        RateCase{"heavy_loss", 8000, repeat(15, {0.30, 3}), 800, 800, 800},
        // A queue in front of a slow link (round trip 150 ms over 2 ms) cuts
        // before anything is lost.
        RateCase{"growing_queue", 8000, concat(repeat(3, {0.0, 2}), repeat(6, {0.0, 150})), 4000, 800, 4000},
        // After the congestion, back up slowly: five clean seconds are not
        // enough to reach the profile again, twenty are.
        RateCase{"recovers_slowly", 8000, concat(repeat(5, {0.3, 3}), repeat(5, {0.0, 2})), 3600, 3600, 6000},
        RateCase{"recovers", 8000, concat(repeat(5, {0.3, 3}), repeat(20, {0.0, 2})), 3600, 8000, 8000},
        // A small profile's floor is the profile itself.
        RateCase{"tiny_profile", 200, repeat(5, {0.5, 3}), 200, 200, 200},
        // A box that reports every 20 ms: the rate moves as fast as with one
        // report a second, not fifty times faster. One packet lost in one
        // report (a seventh of that report's packets) among clean ones is no
        // congestion; heavy loss still cuts within the first second.
        RateCase{"frequent_one_lost_packet", 8000,
                 concat(repeat(10, {0.0, 2}), concat(repeat(1, {0.15, 2}), repeat(40, {0.0, 2}))), 8000, 8000, 8000,
                 20},
        RateCase{"frequent_heavy_loss", 8000, repeat(50, {0.3, 3}), 6800, 800, 6800, 20},
        RateCase{"frequent_recovers_slowly", 8000, concat(repeat(250, {0.3, 3}), repeat(250, {0.0, 2})), 3600, 800,
                 6000, 20},
        RateCase{"frequent_queue", 8000, concat(repeat(50, {0.0, 2}), repeat(100, {0.0, 150})), 6000, 800, 6000, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The raise waits two seconds after a cut, so a link at its limit does not swing.
TEST(RateControl, HoldsAfterACut) {
    RateControl rc(8000);
    int cut = rc.onReport(0.4, 2, 1000);
    EXPECT_LT(cut, 8000);
    EXPECT_EQ(cut, rc.onReport(0.0, 2, 2000));
    EXPECT_GT(rc.onReport(0.0, 2, 3000), cut);
}

}  // namespace
