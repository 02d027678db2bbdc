// The report for the delivering staff, written by the real tollbeck-batch program for one batch
// that holds every case it must tell apart: a catalog that failed to answer for a place, an item
// set that does not exist, a leftover temporary file, a rejected and a repaired file, a refused
// CMYK JPEG and a hostile delivered name. Read as text and in headless chromium without network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::MediaWithDoc;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;

namespace {

const std::string ELM = "F3-Elm_Folder-OF300";
const std::string OAK = "F4-Oak_Folder-OF301";
const std::string ASH = "F5-Ash_Folder-OF302";
const std::string GONE = "F6-Gone-OF999";
// A capture name whose place slug is markup: the scan renames it, so it is only ever seen in the
// report as the delivered name.
const std::string HOSTILE = "<img src=x onerror=alert(1)>Elm-3-VE-OP812.jpg";

class StaffReportCli : public tollbeck::testing::BatchFolderTest {
protected:
    StaffReportCli() {
        serve(folder_resource_json(300, "Elm Folder"));
        serve(folder_resource_json(301, "Oak Folder"));
        serve(folder_resource_json(302, "Ash Folder"));
        serve(place_resource_json(812, "12 Elm Street", {300}));
        serve(place_resource_json(815, "3 Oak Lane", {301}));
        serve(place_resource_json(817, "5 Ash Road", {302, 999}));
        server_.catalog().fail_with_status(815, 503);

        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
        copy_media_fixture("jpeg-cmyk-adobe.jpg", media(ELM) / HOSTILE);
        copy_media_fixture("tiff-rgb-jpeg-ycbcr.tif", media(ELM) / "12_Elm_Street-4-VE-OP812.tif");
        copy_media_fixture("zip-archive-renamed.docx", media(ELM) / "field notes.docx");
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ASH) / "5_Ash_Road-1-VE-OP817.jpg");
        tollbeck::testing::write_file(media(ASH) / ".5_Ash_Road-1-VE-OP817.jpg.tmp", "partial");
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(GONE) / "5_Ash_Road-1-VE-OP817.jpg");

        run_ok({"scan"});
        // A repair rescans the folder, which numbers its rows anew: each id is read just before
        // its command.
        const auto id_of = [this](const std::function<bool(const std::string&)>& wanted) {
            for (const MediaWithDoc& m : rows(300)) {
                if (wanted(m.filename.value_or(""))) return std::to_string(m.media_id.value_or(0));
            }
            return std::string("none");
        };
        run_ok(
            {"repair", "--ids", id_of([](const std::string& n) { return n.ends_with(".tif"); })});
        run_ok({"reject", "--ids",
                id_of([](const std::string& n) { return n == "field notes.docx"; })});
        run_ok({"report"});
        html_ = read_file(batch_ / "catalog" / "report.html");
    }

    ProgramResult run_ok(std::vector<std::string> args) const {
        ProgramResult result = batch(args);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return result;
    }

    [[nodiscard]] std::vector<MediaWithDoc> rows(std::int64_t item_set_id) const {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        std::vector<MediaWithDoc> media = db.get_media_for_folder(item_set_id);
        db.close();
        return media;
    }

    std::string html_;
};

// The texts the staff must read, each with what shows it; the same in the file and in the page
// a browser builds from it.
struct Expected {
    const char* what;
    std::string text;
};

std::vector<Expected> expected_texts() {
    return {
        {"the heading names the batch", "Batch report \u2014 QRB260430-Test \u2014 "},
        {"an outage asks for a later scan",
         "Place ID 815 could not be verified (Omeka unreachable)."},
        {"the outage's action", "Scan again when the catalog answers"},
        {"the missing item set, as the folder's cause", "Item set 999 does not exist in Omeka."},
        {"its action", "Correct the item set identifier"},
        {"the leftover temporary file",
         "Leftover temporary file of an interrupted repair (remove it or restore the original "
         "from repaired/): .5_Ash_Road-1-VE-OP817.jpg.tmp"},
        {"its action", "Remove the temporary file, or restore the original from repaired/"},
        {"the refused CMYK JPEG's reason",
         "CMYK JPEGs are not accepted: ink values have no single conversion to RGB"},
        {"the moved-out section", "Moved out of the batch"},
        {"the rejected file", "field notes.docx"},
        {"why it was rejected", "Format not supported"},
        {"what was done to the repaired file", "Repaired: "},
    };
}

TEST_F(StaffReportCli, TellsEachFolderItsCauseAndListsWhatWasMovedOut) {
    for (const Expected& e : expected_texts()) {
        EXPECT_THAT(html_, HasSubstr(e.text)) << e.what;
    }
    // The outage is never read as a wrong identifier.
    const std::size_t oak = html_.find(OAK);
    ASSERT_NE(oak, std::string::npos);
    const std::string oak_part = html_.substr(oak, html_.find("<h3", oak + 1) - oak);
    EXPECT_THAT(oak_part, HasSubstr("Scan again when the catalog answers"));
    EXPECT_THAT(oak_part, Not(HasSubstr("Assign a place")));
    // The folder's cause comes before its files.
    const std::size_t gone = html_.find(GONE);
    ASSERT_NE(gone, std::string::npos);
    EXPECT_LT(html_.find("Item set 999 does not exist", gone), html_.find("<th>File</th>", gone));
    // The file under its stored name and, beside it, the hostile name it was delivered under,
    // as text.
    EXPECT_THAT(html_, ::testing::ContainsRegex(
                           "<td class=\"file\">12_Elm_Street-[0-9]{4}p0001-VE-OP812\\.jpg</td>"
                           "<td class=\"file\">&lt;img src=x onerror=alert\\(1\\)&gt;"
                           "Elm-3-VE-OP812\\.jpg</td>"));
    EXPECT_THAT(html_, Not(HasSubstr("<img")));
    EXPECT_THAT(html_, Not(HasSubstr("Every folder and file is ready")));
}

TEST_F(StaffReportCli, ABrowserWithoutNetworkShowsEveryCauseAsTextAndRunsNothing) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup.sh";
    const tollbeck::testing::TempDir profile;
    const std::vector<std::string> offline{
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--user-data-dir=" + profile.path().string(),
        "--proxy-server=127.0.0.1:9",
        "--host-resolver-rules=MAP * ~NOTFOUND",
    };
    const std::string url = "file://" + (batch_ / "catalog" / "report.html").string();
    std::vector<std::string> dump = offline;
    dump.insert(dump.end(), {"--dump-dom", url});
    const ProgramResult dom = run_program("/usr/bin/chromium", dump);
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    for (const Expected& e : expected_texts()) {
        // The serialised document escapes "&", "<" and ">" again, nothing else of these texts.
        EXPECT_THAT(dom.out, HasSubstr(e.text)) << e.what;
    }
    EXPECT_THAT(dom.out, HasSubstr("&lt;img src=x onerror=alert(1)&gt;Elm-3-VE-OP812.jpg"));
    EXPECT_THAT(dom.out, Not(HasSubstr("<script")));
    EXPECT_THAT(dom.out, Not(HasSubstr("<img")));

    std::vector<std::string> shot = offline;
    const fs::path png = profile.path() / "report.png";
    shot.insert(shot.end(), {"--screenshot=" + png.string(), "--window-size=1100,1400", url});
    const ProgramResult drawn = run_program("/usr/bin/chromium", shot);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    EXPECT_GT(fs::file_size(png), 5000U) << "a page was drawn";
    // The README's picture of the report is this one.
    if (const char* keep = std::getenv("TOLLBECK_REPORT_SCREENSHOT")) {
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    }
}

}  // namespace
