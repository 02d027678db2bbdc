// A catalog that stops answering in the middle of a scan: the scan pays its time-out once, not
// once per file, and every file that names an unconfirmed place is registered as unverified.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "core/services/scanning.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "core/services/validation.h"
#include "support/batch_fixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;

namespace {

class OutageScan : public tollbeck::testing::BatchFolderTest {
protected:
    OutageScan() {
        session_.set_validator(
            std::make_unique<tollbeck::QUARNValidator>(server_.base_url(), 300ms));
        auto db = std::make_unique<tollbeck::BatchDB>(batch_ / "catalog" / "batch_db.sqlite");
        db->create_all_tables();
        session_.set_db(std::move(db));
    }

    std::size_t requests_for(const std::string& id) {
        const auto seen = server_.catalog().requests();
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) {
            return r.target.find("id=" + id + "&") != std::string::npos;
        }));
    }

    std::vector<std::pair<std::string, std::string>> lines_;
    bool made_catalog_ = fs::create_directories(batch_ / "catalog");
    tollbeck::Session session_{batch_, [this](std::string_view message, std::string_view level) {
                                   lines_.emplace_back(message, level);
                               }};
    tollbeck::ValidationService validation_{session_};
    tollbeck::ScreeningService screening_{session_};
    tollbeck::ScanService scan_{session_, validation_, screening_};
};

TEST_F(OutageScan, ASilentCatalogCostsOneTimeOutPerScan) {
    serve(folder_resource_json(300, "Smith House"));
    serve(folder_resource_json(301, "Oak Hall"));
    serve(place_resource_json(196223, "12 Main Street", {300, 301}));
    serve(place_resource_json(196224, "14 Main Street", {300, 301}));
    // The first place lookup never gets its answer in time.
    server_.catalog().delay(196223, 10s);
    for (int i = 1; i <= 3; ++i) {
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media("F1-Smith_House-OF300") /
                                                       fmt::format("Elm-{}-VE-OP196223.jpg", i));
    }
    copy_media_fixture("jpeg-rgb-no-exif.jpg",
                       media("F2-Oak_Hall-OF301") / "Oak-1-VE-OP196224.jpg");

    scan_.scan_batch();

    EXPECT_EQ(requests_for("196223"), 1u);
    EXPECT_EQ(requests_for("196224"), 0u) << "the same host is not asked again in this scan";
    EXPECT_EQ(requests_for("301"), 0u);
    const auto outage_lines = std::count_if(lines_.begin(), lines_.end(), [](const auto& line) {
        return line.first.find("remaining lookups of this scan") != std::string::npos;
    });
    EXPECT_EQ(outage_lines, 1);
    tollbeck::BatchDB& db = *session_.db();
    const auto media = db.get_media_for_folder(300);
    ASSERT_EQ(media.size(), 3u);
    for (const auto& m : media) {
        EXPECT_EQ(m.filename_issues, "Place ID 196223 could not be verified (Omeka unreachable).");
    }
    EXPECT_EQ(db.get_media_for_folder(301).at(0).filename_issues,
              "Place ID 196224 could not be verified (Omeka unreachable).");
    EXPECT_EQ(db.get_folder_by_item_set(301)->name_ready, false);

    // The next scan asks again, and finds the catalog back.
    server_.catalog().clear_faults();
    lines_.clear();
    scan_.scan_batch();
    EXPECT_EQ(db.get_folder_by_item_set(301)->name_ready, true);
    EXPECT_EQ(db.get_media_for_folder(301).at(0).ready, true);
    EXPECT_THAT(lines_.back().first, HasSubstr("Scan complete \u2014 ready: True"));
}

// A catalog that answers every request, but slowly: past the scan's budget for catalog time the
// remaining lookups are not asked, so a slow catalog cannot stretch a scan without end.
TEST_F(OutageScan, ASlowCatalogIsNotAskedPastTheScansBudget) {
    for (int i = 0; i < 4; ++i) {
        const int item_set = 300 + i;
        serve(folder_resource_json(item_set, fmt::format("Folder {}", i)));
        server_.catalog().delay(item_set, 250ms);
        copy_media_fixture(
            "jpeg-rgb-no-exif.jpg",
            media(fmt::format("F{}-Folder_{}-OF{}", i + 1, i, item_set)) / "scan.jpg");
    }
    // Each answer comes within the request's time-out of 300 ms; two of them spend the budget.
    validation_.set_catalog_budget(400ms);
    scan_.scan_batch();

    EXPECT_EQ(requests_for("300"), 1u);
    EXPECT_EQ(requests_for("301"), 1u);
    EXPECT_EQ(requests_for("302"), 0u);
    EXPECT_EQ(requests_for("303"), 0u);
    const auto budget_lines = std::count_if(lines_.begin(), lines_.end(), [](const auto& line) {
        return line.first.find("the remaining lookups are not asked") != std::string::npos;
    });
    EXPECT_EQ(budget_lines, 1);
    tollbeck::BatchDB& db = *session_.db();
    EXPECT_EQ(db.get_folder_by_item_set(300)->name_ready, true);
    EXPECT_EQ(db.get_folder_by_item_set(303)->name_ready, false);
}

}  // namespace
