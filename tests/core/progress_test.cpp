// The progress meter: the count it reports, the estimate it makes from the pace so far, and the
// texts a front end shows.
#include "core/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tollbeck {
namespace {

using std::chrono::seconds;

TEST(ProgressMeter, CountsTheFilesAndEstimatesTheRestFromThePaceSoFar) {
    ProgressMeter::Clock::time_point now{};
    std::vector<ProgressReport> reports;
    const ProgressSink sink = [&](const ProgressReport& r) { reports.push_back(r); };
    ProgressMeter meter(sink, "Scanning", 4, [&] { return now; });

    now += seconds(10);
    meter.advance();  // 10 s for one file: 30 s for the three left
    now += seconds(2);
    meter.advance(2);  // 12 s for three: 4 s for the last
    now += seconds(1);
    meter.advance();

    const std::vector<ProgressReport> expected{
        {"Scanning", 0, 4, std::nullopt},
        {"Scanning", 1, 4, seconds(30)},
        {"Scanning", 3, 4, seconds(4)},
        {"Scanning", 4, 4, std::nullopt},
    };
    EXPECT_EQ(reports, expected);
}

// Two files at a time, 10 s each: the first ends at 10 s with the second nearly done. Judged on
// it alone the six left would take 60 s; they take 30 s.
TEST(ProgressMeter, FilesWorkedOnTogetherGetAnEstimateOnceTheFirstRoundIsDone) {
    ProgressMeter::Clock::time_point now{};
    std::vector<ProgressReport> reports;
    const ProgressSink sink = [&](const ProgressReport& r) { reports.push_back(r); };
    ProgressMeter meter(sink, "Scanning", 8, [&] { return now; });
    meter.set_concurrency(2);

    now += seconds(10);
    meter.advance();
    meter.advance();

    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[1].remaining, std::nullopt);
    EXPECT_EQ(reports[2].remaining, seconds(30));
}

// A long file reports nothing while it is worked on; the estimate shown counts down meanwhile,
// and never below one second while files are left.
TEST(ProgressMeter, AnEstimateCountsDownWithTheClock) {
    const ProgressReport report{"Scanning", 1, 4, seconds(30)};
    struct Case {
        std::chrono::steady_clock::duration since;
        std::optional<seconds> shown;
    };
    const Case cases[] = {
        {std::chrono::milliseconds(900), seconds(30)},
        {seconds(12), seconds(18)},
        {seconds(29), seconds(1)},
        {seconds(400), seconds(1)},
    };
    for (const Case& c : cases) {
        const ProgressReport now = counted_down(report, c.since);
        EXPECT_EQ(now.remaining, c.shown);
        EXPECT_EQ(now.done, 1);
        EXPECT_EQ(now.total, 4);
    }
    EXPECT_EQ(counted_down({"Scanning", 0, 4, std::nullopt}, seconds(5)).remaining, std::nullopt);
}

TEST(ProgressMeter, ACountBeyondTheTotalRaisesItAndFilesFoundLateAddToIt) {
    ProgressMeter::Clock::time_point now{};
    std::vector<ProgressReport> reports;
    const ProgressSink sink = [&](const ProgressReport& r) { reports.push_back(r); };
    ProgressMeter meter(sink, "Rescanning", 1, [&] { return now; });
    now += seconds(3);
    meter.advance(2);
    EXPECT_EQ(meter.report(), (ProgressReport{"Rescanning", 2, 2, std::nullopt}));
    meter.add_to_total(2);
    EXPECT_EQ(meter.report(), (ProgressReport{"Rescanning", 2, 4, seconds(3)}));
    EXPECT_EQ(reports.size(), 3U);
}

TEST(ProgressMeter, AStepAdvancesHoweverItEnds) {
    std::vector<ProgressReport> reports;
    const ProgressSink sink = [&](const ProgressReport& r) { reports.push_back(r); };
    ProgressMeter meter(sink, "Repairing", 3);
    for (int i = 0; i < 3; ++i) {
        const ProgressStep step(meter);
        if (i == 1) continue;
    }
    try {
        const ProgressStep step(meter);
        throw std::runtime_error("file failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(meter.report().done, 4);
    // An empty sink makes a meter that counts but reports nowhere.
    ProgressMeter silent(ProgressSink{}, "Exporting", 5);
    silent.advance();
    EXPECT_EQ(silent.report().done, 1);
}

TEST(ProgressText, ShowsTheCountAndTheEstimateWhenThereIsOne) {
    const struct {
        ProgressReport report;
        const char* text;
    } cases[] = {
        {{"Scanning", 0, 300, std::nullopt}, "Scanning: 0 of 300 files"},
        {{"Scanning", 12, 300, seconds(245)}, "Scanning: 12 of 300 files, about 4 min 05 s left"},
        {{"Exporting", 0, 1, seconds(0)}, "Exporting: 0 of 1 file, about 0 s left"},
        {{"Repairing", 1, 9, seconds(59)}, "Repairing: 1 of 9 files, about 59 s left"},
        {{"Rotating", 1, 9, seconds(60)}, "Rotating: 1 of 9 files, about 1 min 00 s left"},
        {{"Scanning", 1, 9000, seconds(7380)}, "Scanning: 1 of 9000 files, about 2 h 03 min left"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_text(c.report), c.text);
}

}  // namespace
}  // namespace tollbeck
