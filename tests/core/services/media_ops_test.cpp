// Repair, reject and rotate through the facade on a real batch: media fixtures copied into a
// batch folder, scanned against the fake catalog, then acted on by media id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/batch_db.h"
#include "core/facade/vorirero.h"
#include "core/media/exiftool_util.h"
#include "core/media/repair_media.h"
#include "core/progress.h"
#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using tollbeck::BatchCounts;
using tollbeck::Media;
using tollbeck::MediaWithDoc;
using tollbeck::Vorirero;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::read_file;
using tollbeck::testing::write_file;

namespace {

// MAIN and SINGLE are the folder ids served to the fake catalog and also the numbers that end the
// two folder names below. The place served in SetUp lists both ids.
constexpr std::int64_t MAIN = 300;    // the folder most tests work in
constexpr std::int64_t SINGLE = 301;  // a folder holding one Reject-flagged file
constexpr const char* MAIN_FOLDER = "F1-Main_Files-OF300";
constexpr const char* SINGLE_FOLDER = "F2-Single_File-OF301";

// Canonical names, so that the scan keeps them.
constexpr const char* GOOD_JPEG = "12_Main_Street-0010p0001-VE-OP196223.jpg";
// The trailing comments name the code each fixture is expected to get from the scan. The tests
// rely on CMYK_JPEG and GREY_JPEG being rejectable and on ALPHA_TIFF and JPEG_TIFF being
// repairable. GOOD_JPEG and PDF carry no repair code.
constexpr const char* CMYK_JPEG = "12_Main_Street-0020p0001-VE-OP196223.jpg";   // Reject
constexpr const char* ALPHA_TIFF = "12_Main_Street-0030p0001-VE-OP196223.tif";  // Flatten
constexpr const char* PDF = "12_Main_Street-0040p0001-VE-OP196223.pdf";
constexpr const char* JPEG_TIFF = "12_Main_Street-0050p0001-VE-OP196223.tif";  // Unsupported...
constexpr const char* GREY_JPEG = "12_Main_Street-0060p0001-VE-OP196223.jpg";  // Reject
// LONE_REJECT gets the same CMYK fixture as CMYK_JPEG but sits alone in the second folder, so
// rejecting it leaves that folder empty.
constexpr const char* LONE_REJECT = "12_Main_Street-0070p0001-VE-OP196223.jpg";

// Builds on ScannedBatchTest for serve, media, scan, row, batch_, v_ and the captured log lines_.
// Every test starts from a batch that has already been scanned once.
class MediaOps : public tollbeck::testing::ScannedBatchTest {
protected:
    // The catalog resources are served before any file is copied or scanned. lines_ is cleared
    // last, so each test sees only the lines its own calls produce.
    void SetUp() override {
        serve(folder_resource_json(MAIN, "Main Files"));
        serve(folder_resource_json(SINGLE, "Single File"));
        serve(place_resource_json(196223, "12 Main Street", {MAIN, SINGLE}));
        const fs::path main = media(MAIN_FOLDER);
        // Each file gets its canonical name in its folder. The same CMYK fixture is copied twice,
        // under two names in two folders.
        copy_media_fixture("jpeg-rgb-no-exif.jpg", main / GOOD_JPEG);
        copy_media_fixture("jpeg-cmyk-adobe.jpg", main / CMYK_JPEG);
        copy_media_fixture("tiff-grey-alpha-lzw.tif", main / ALPHA_TIFF);
        copy_media_fixture("pdfa-2b-ghostscript.pdf", main / PDF);
        copy_media_fixture("tiff-rgb-jpeg-rgb.tif", main / JPEG_TIFF);
        copy_media_fixture("jpeg-grey.jpg", main / GREY_JPEG);
        copy_media_fixture("jpeg-cmyk-adobe.jpg", media(SINGLE_FOLDER) / LONE_REJECT);
        scan();
        lines_.clear();
    }

    // A missing row fails the current test through EXPECT_TRUE but returns -1 instead of aborting,
    // so the test goes on with that id.
    [[nodiscard]] std::int64_t id_of(const std::string& name, std::int64_t folder = MAIN) const {
        const std::optional<MediaWithDoc> m = row(folder, name);
        EXPECT_TRUE(m) << name;
        return m ? *m->media_id : -1;
    }

    // Matches message and level exactly, so the right text logged at another level does not count.
    // logged_containing ignores the level and looks for a substring.
    [[nodiscard]] bool logged(const std::string& message, const std::string& level) const {
        return std::find(lines_.begin(), lines_.end(), Line{message, level}) != lines_.end();
    }
    [[nodiscard]] bool logged_containing(const std::string& part) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.first.find(part) != std::string::npos; });
    }

    // The rows of catalog/repair_reject.csv after its header, as text lines.
    [[nodiscard]] std::vector<std::string> log_rows() const {
        // The file lives in the batch's catalog folder. Its rows are what the repair and reject
        // passes wrote, and several tests match single rows of it.
        const fs::path csv = batch_ / "catalog" / "repair_reject.csv";
        std::vector<std::string> rows;
        // A batch that has not logged anything has no such file, and then no rows are returned.
        if (!fs::exists(csv)) return rows;
        const std::string text = read_file(csv);
        // Rows end in CRLF and the first one is the header, so reading starts two bytes past it.
        // For "h\r\nA\r\nB\r\n" start is 3; row "A" ends at 4, start becomes 6; row "B" ends at 7,
        // start becomes 9, which equals the size and stops the loop.
        std::size_t start = text.find("\r\n") + 2;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            rows.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return rows;
    }
};

// The selection mixes a file with no codes, a reject-flagged file, two repairable files and an
// unknown id. The filter keeps cmyk, alpha and jpeg_tiff in selection order.
TEST_F(MediaOps, RepairSkipsFilesWithoutCodesRefusesRejectAndRepairsTheRest) {
    const std::int64_t good = id_of(GOOD_JPEG);
    const std::int64_t cmyk = id_of(CMYK_JPEG);
    const std::int64_t alpha = id_of(ALPHA_TIFF);
    const std::int64_t jpeg_tiff = id_of(JPEG_TIFF);
    const std::vector<std::int64_t> selection{good, cmyk, alpha, 999999, jpeg_tiff};
    EXPECT_THAT(v_->repairable_media_ids(selection), ElementsAre(cmyk, alpha, jpeg_tiff));
    // The bytes are read before the run, so the refused file and the backup of the repaired one
    // can be compared byte for byte.
    const std::string cmyk_before = read_file(media(MAIN_FOLDER) / CMYK_JPEG);
    const std::string alpha_before = read_file(media(MAIN_FOLDER) / ALPHA_TIFF);

    v_->repair_media_files(selection);

    const std::string refusal =
        "Cannot repair \u2014 file is flagged Reject. Use the Reject action to move it out of the "
        "batch.";
    EXPECT_TRUE(logged(std::string("Skipping ") + GOOD_JPEG + ": no repair issues.", "info"));
    EXPECT_TRUE(logged("Media ID 999999 not found.", "warning"));
    EXPECT_TRUE(logged(std::string("Repairing ") + CMYK_JPEG + " (reject)\u2026", "info"));
    EXPECT_TRUE(logged("  " + refusal, "error"));
    EXPECT_TRUE(logged(std::string("Repairing ") + ALPHA_TIFF + " (flatten)\u2026", "info"));
    EXPECT_TRUE(logged("  Repaired: la->l", "success"));
    EXPECT_TRUE(logged("  Repaired: lzw compression applied", "success"));
    // The five ids split as 2 repaired (alpha, jpeg_tiff), 1 failed (cmyk refused) and 2 skipped
    // (good with no issues, 999999 not found).
    EXPECT_TRUE(logged("Repair complete: 2 repaired, 1 failed, 2 skipped.", "info"));
    EXPECT_TRUE(logged(std::string("Re-scanned: ") + MAIN_FOLDER, "info"));

    // The refusal is in the log file, the refused file is untouched, the repaired one backed up.
    EXPECT_THAT(log_rows(), Contains(HasSubstr(std::string(CMYK_JPEG) + ",reject,")));
    EXPECT_THAT(log_rows(), Contains(HasSubstr(refusal)));
    EXPECT_EQ(read_file(media(MAIN_FOLDER) / CMYK_JPEG), cmyk_before);
    // The original ALPHA_TIFF bytes end up in a repaired folder beside the file.
    EXPECT_EQ(read_file(media(MAIN_FOLDER) / "repaired" / ALPHA_TIFF), alpha_before);

    // After the rescan the repaired files come back clean, and the counts were stored.
    for (const char* name : {ALPHA_TIFF, JPEG_TIFF}) {
        const std::optional<MediaWithDoc> m = row(MAIN, name);
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->repair_issues.value_or(""), "") << name;
        EXPECT_TRUE(m->ready.value_or(false)) << name;
    }
    EXPECT_EQ(v_->get_batch()->repaired_count, 2);
    // The backup folder must not gain a repaired folder of its own.
    EXPECT_FALSE(fs::exists(media(MAIN_FOLDER) / "repaired" / "repaired"));
}

// The stored folder count is set to 77 first. After a run where the only file is refused, the
// count is back to 2, so counts were recomputed and stored even though no rescan line appears.
TEST_F(MediaOps, RepairWithoutASuccessStoresTheCountsButDoesNotRescan) {
    const std::int64_t cmyk = id_of(CMYK_JPEG);
    BatchCounts stale;
    stale.folders = 77;
    v_->db()->update_batch_counts(stale);

    v_->repair_media_files({cmyk});

    EXPECT_TRUE(logged("Repair complete: 0 repaired, 1 failed, 0 skipped.", "info"));
    EXPECT_FALSE(logged_containing("Re-scanned"));
    EXPECT_EQ(v_->get_batch()->folders_count, 2);
    // The row was not rebuilt: it keeps its id.
    ASSERT_TRUE(v_->get_media(cmyk));
}

// The stored codes say "flatten", but the file on disk was meanwhile replaced by one that needs
// nothing: the repair leaves it alone and counts it as skipped, and the folder is screened
// again so that the stale codes go.
TEST_F(MediaOps, RepairOfAFileThatNeedsNothingIsSkippedAndItsStaleCodesGo) {
    // The stored codes were taken from the LZW greyscale-alpha TIFF. The file on disk is now
    // swapped for an RGB LZW fixture while the database still holds the old codes.
    const std::int64_t alpha = id_of(ALPHA_TIFF);
    const fs::path file = media(MAIN_FOLDER) / ALPHA_TIFF;
    fs::remove(file);
    copy_media_fixture("tiff-rgb-lzw.tif", file);
    const std::string before = read_file(file);

    v_->repair_media_files({alpha});

    // When nothing is changed, the file keeps its bytes and no repaired folder is created.
    EXPECT_TRUE(logged("  Unchanged: the file already meets the rules", "info"));
    EXPECT_TRUE(logged("Repair complete: 0 repaired, 0 failed, 1 skipped.", "info"));
    EXPECT_TRUE(logged(std::string("Re-scanned: ") + MAIN_FOLDER, "info"));
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(fs::exists(media(MAIN_FOLDER) / "repaired"));
    const std::optional<MediaWithDoc> m = row(MAIN, ALPHA_TIFF);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->repair_issues.value_or(""), "");
    EXPECT_EQ(v_->get_batch()->repaired_count, 0);
}

// The filter keeps good and alpha, dropping the CMYK JPEG and the PDF.
TEST_F(MediaOps, RotateTurnsJpegAndTiffAndRefusesWhatItCannotTurn) {
    const std::int64_t good = id_of(GOOD_JPEG);
    const std::int64_t cmyk = id_of(CMYK_JPEG);
    const std::int64_t alpha = id_of(ALPHA_TIFF);
    const std::int64_t pdf = id_of(PDF);
    EXPECT_THAT(v_->rotatable_media_ids({good, cmyk, alpha, pdf}), ElementsAre(good, alpha));

    // The PDF bypasses the filter, as a caller may; the engine refuses it.
    v_->rotate_media_files({pdf, good, alpha}, "cw");

    EXPECT_TRUE(logged(std::string("Rotating ") + PDF + " (cw)\u2026", "info"));
    EXPECT_TRUE(logged("  Rotation does not apply to PDF files", "error"));
    // The JPEG is turned through its orientation tag, from 1 to 6, and the tag is read back with
    // get_exif_orientation. The TIFF's line shows its flatten code and the rotation done in one
    // pass.
    EXPECT_TRUE(logged("  Rotated: orientation 1 -> 6", "success"));
    EXPECT_TRUE(logged("  Repaired: la->l|rotated -90 degrees", "success"));
    // The three ids split as 2 rotated (good, alpha) and 1 failed (the PDF).
    EXPECT_TRUE(logged("Rotate complete: 2 rotated, 1 failed, 0 skipped.", "info"));
    EXPECT_THAT(log_rows(), Contains(HasSubstr("Rotation does not apply to PDF files")));
    EXPECT_EQ(tollbeck::get_exif_orientation(media(MAIN_FOLDER) / GOOD_JPEG), 6);
    EXPECT_TRUE(fs::exists(media(MAIN_FOLDER) / "repaired" / ALPHA_TIFF));
    const std::optional<MediaWithDoc> turned = row(MAIN, ALPHA_TIFF);
    ASSERT_TRUE(turned);
    // The TIFF was rewritten in pixels, so its row after the rescan carries the turned dimensions.
    EXPECT_EQ(turned->pixel_width, 32);
    EXPECT_EQ(turned->pixel_height, 48);
}

// The filter keeps cmyk and grey and drops good and the unknown id 424242.
TEST_F(MediaOps, RejectMovesFlaggedFilesKeepsClashingNamesAndCountsFailures) {
    const std::int64_t good = id_of(GOOD_JPEG);
    const std::int64_t cmyk = id_of(CMYK_JPEG);
    const std::int64_t grey = id_of(GREY_JPEG);
    EXPECT_THAT(v_->rejectable_media_ids({good, cmyk, 424242, grey}), ElementsAre(cmyk, grey));
    // A file with CMYK_JPEG's name is placed in rejects first, to force a clash. GREY_JPEG is
    // deleted from disk while its row stays.
    const fs::path rejects = batch_ / "rejects" / MAIN_FOLDER;
    fs::create_directories(rejects);
    write_file(rejects / CMYK_JPEG, "rejected earlier");
    const std::string cmyk_bytes = read_file(media(MAIN_FOLDER) / CMYK_JPEG);
    fs::remove(media(MAIN_FOLDER) / GREY_JPEG);  // gone behind the database's back

    v_->reject_media_files({good, cmyk, grey});

    EXPECT_TRUE(logged(std::string("Skipping ") + GOOD_JPEG + ": not flagged Reject.", "info"));
    EXPECT_TRUE(logged(std::string("Cannot reject ") + GREY_JPEG + ": file not found.", "error"));
    // The clash is resolved by adding " (2)" before the extension.
    const std::string numbered = "12_Main_Street-0020p0001-VE-OP196223 (2).jpg";
    EXPECT_TRUE(logged(std::string("  Rejected ") + CMYK_JPEG + " -> rejects/" + MAIN_FOLDER +
                           "/ (kept as " + numbered + ": the name was taken)",
                       "success"));
    // The three ids split as 1 moved (cmyk), 1 failed (grey missing on disk) and 1 skipped (good
    // not flagged).
    EXPECT_TRUE(logged("Reject complete: 1 moved, 1 failed, 1 skipped.", "info"));
    // The earlier reject keeps its content, and the moved bytes sit under the numbered name.
    EXPECT_EQ(read_file(rejects / CMYK_JPEG), "rejected earlier");
    EXPECT_EQ(read_file(rejects / numbered), cmyk_bytes);
    EXPECT_FALSE(fs::exists(media(MAIN_FOLDER) / CMYK_JPEG));
    // The CSV row holds folder, file name, code, outcome and the reason text, comma-separated.
    EXPECT_THAT(log_rows(),
                Contains(std::string(MAIN_FOLDER) + "," + CMYK_JPEG +
                         ",reject,Rejected,CMYK JPEGs are not accepted: ink values have no single "
                         "conversion to RGB"));
    EXPECT_EQ(v_->get_batch()->rejected_count, 1);
    // After the rescan the moved file has no row, while the skipped file keeps its row.
    EXPECT_FALSE(row(MAIN, CMYK_JPEG));
    EXPECT_TRUE(row(MAIN, GOOD_JPEG));
    EXPECT_TRUE(logged(std::string("Re-scanned: ") + MAIN_FOLDER, "info"));
}

// Rejecting the only file empties the folder. The folder is removed with a warning, the whole
// batch is scanned instead of one folder, and the folder's row goes while MAIN's stays.
TEST_F(MediaOps, RejectingTheLastFileRemovesTheFolderAndScansTheWholeBatch) {
    const std::int64_t lone = id_of(LONE_REJECT, SINGLE);

    v_->reject_media_files({lone});

    EXPECT_TRUE(logged(
        std::string("ALERT: media folder '") + SINGLE_FOLDER + "' is now empty and was removed.",
        "warning"));
    EXPECT_TRUE(logged_containing("Scan complete"));
    EXPECT_FALSE(fs::exists(media(SINGLE_FOLDER)));
    EXPECT_TRUE(fs::exists(batch_ / "rejects" / SINGLE_FOLDER / LONE_REJECT));
    EXPECT_FALSE(v_->get_folder(SINGLE));
    EXPECT_TRUE(v_->get_folder(MAIN));
}

// A repaired subfolder holding a file keeps the folder from counting as empty. So there is no
// alert, no full scan, only a rescan of that folder, and the backup survives.
TEST_F(MediaOps, AFolderStillHoldingRepairedCopiesIsNotRemoved) {
    const std::int64_t lone = id_of(LONE_REJECT, SINGLE);
    fs::create_directories(media(SINGLE_FOLDER) / "repaired");
    write_file(media(SINGLE_FOLDER) / "repaired" / "earlier.tif", "backup");

    v_->reject_media_files({lone});

    EXPECT_TRUE(logged("Reject complete: 1 moved, 0 failed, 0 skipped.", "info"));
    EXPECT_FALSE(logged_containing("ALERT"));
    EXPECT_FALSE(logged_containing("Scan complete"));
    EXPECT_TRUE(logged(std::string("Re-scanned: ") + SINGLE_FOLDER, "info"));
    EXPECT_EQ(read_file(media(SINGLE_FOLDER) / "repaired" / "earlier.tif"), "backup");
    EXPECT_TRUE(v_->get_folder(SINGLE));
}

// Each pass reports over its whole selection, files it skipped or failed included, and the
// rescans it runs afterwards report their own counts.
TEST_F(MediaOps, EveryPassReportsProgressOverItsWholeSelection) {
    // Each pass reports under its own operation name. Any other report seen during the run must
    // come from a rescan.
    std::vector<tollbeck::ProgressReport> reports;
    v_->set_progress([&](const tollbeck::ProgressReport& r) { reports.push_back(r); });
    struct Case {
        std::string operation;
        std::function<void()> run;
        std::int64_t files;
    };
    // The cases run in order on the same batch. Ids are looked up inside the lambdas, so each case
    // uses the rows as they are after the previous case's rescans.
    const std::vector<Case> cases{
        {"Repairing",
         [&] {
             v_->repair_media_files({id_of(GOOD_JPEG), id_of(ALPHA_TIFF)});
         },
         2},
        {"Rotating",
         [&] {
             v_->rotate_media_files({id_of(GOOD_JPEG), id_of(PDF)}, "cw");
         },
         2},
        {"Rejecting",
         [&] {
             // The two unknown ids still count toward a total of 3.
             v_->reject_media_files({id_of(CMYK_JPEG), 424242, 424243});
         },
         3},
    };
    for (const Case& c : cases) {
        reports.clear();
        c.run();
        std::vector<tollbeck::ProgressReport> own;
        for (const auto& r : reports) {
            if (r.operation == c.operation) {
                own.push_back(r);
            } else {
                EXPECT_EQ(r.operation, "Rescanning") << c.operation;
            }
        }
        // At least two reports are required, so front and back are distinct.
        ASSERT_GE(own.size(), 2U) << c.operation;
        EXPECT_EQ(own.front(), (tollbeck::ProgressReport{c.operation, 0, c.files, std::nullopt}));
        EXPECT_EQ(own.back(),
                  (tollbeck::ProgressReport{c.operation, c.files, c.files, std::nullopt}));
        // A pass reports once at 0 and once per file. For the three reject ids that is four
        // reports, from 0 of 3 to 3 of 3.
        EXPECT_EQ(own.size(), static_cast<std::size_t>(c.files) + 1) << c.operation;
    }
}

// The facade is built on a path with no loaded batch, and its log goes to lines_. The three
// filters return empty, and each of the three passes logs exactly one "No open batch." error.
TEST_F(MediaOps, WithoutAnOpenBatchNothingRuns) {
    Vorirero closed(tmp_ / "QRB260430-Other", keep_lines());
    EXPECT_TRUE(closed.repairable_media_ids({1, 2}).empty());
    EXPECT_TRUE(closed.rejectable_media_ids({1, 2}).empty());
    EXPECT_TRUE(closed.rotatable_media_ids({1, 2}).empty());
    closed.repair_media_files({1});
    closed.reject_media_files({1});
    closed.rotate_media_files({1}, "ccw");
    EXPECT_THAT(lines_,
                ElementsAre(Pair("No open batch.", "error"), Pair("No open batch.", "error"),
                            Pair("No open batch.", "error")));
}

// The workflow both front ends run: the selection narrowed to what the command applies to, one
// line for what runs and one for what is skipped, and nothing at all when nothing qualifies.
TEST_F(MediaOps, ACommandSaysWhatRunsAndWhatItSkipsOrNothingWhenNothingQualifies) {
    using tollbeck::MediaCommand;
    // expected_lines are compared, all at level info, against the first lines in order. Later
    // lines are not checked.
    struct Case {
        MediaCommand command;
        std::vector<std::string> selected;
        std::vector<std::string> expected_lines;  // the first lines, in order; empty: none
    };
    // Repair of GOOD_JPEG and ALPHA_TIFF runs one file and skips one. Reject of GREY_JPEG has
    // nothing to skip, so it logs one line. The last two cases have nothing qualifying: ran is
    // false and no line is logged.
    const std::vector<Case> cases{
        {MediaCommand::repair,
         {GOOD_JPEG, ALPHA_TIFF},
         {"Repairing 1 selected media file(s)...",
          "Skipping 1 selected file(s) with no repair issues."}},
        {MediaCommand::reject, {GREY_JPEG}, {"Rejecting 1 selected media file(s)..."}},
        {MediaCommand::rotate_ccw,
         {GOOD_JPEG, PDF},
         {"Rotating 1 selected media file(s) (ccw)...",
          "Skipping 1 selected file(s) not eligible for rotation."}},
        {MediaCommand::repair, {GOOD_JPEG, PDF}, {}},
        {MediaCommand::reject, {GOOD_JPEG}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_lines.empty() ? "nothing qualifies" : c.expected_lines.front());
        std::vector<std::int64_t> ids;
        for (const std::string& name : c.selected) ids.push_back(id_of(name));
        // Each case starts with an empty log, so earlier cases' lines cannot match.
        lines_.clear();
        const tollbeck::MediaCommandResult result = v_->run_media_command(c.command, ids);
        EXPECT_EQ(result.ran, !c.expected_lines.empty());
        if (c.expected_lines.empty()) {
            EXPECT_TRUE(lines_.empty());
            continue;
        }
        ASSERT_GE(lines_.size(), c.expected_lines.size());
        for (std::size_t i = 0; i < c.expected_lines.size(); ++i) {
            EXPECT_EQ(lines_[i], (Line{c.expected_lines[i], "info"}));
        }
        EXPECT_TRUE(result.complete());
        // Every case that runs has exactly one qualifying file, so done is 1.
        EXPECT_EQ(result.counts.done, 1);
    }
}

// The three refusals concern the selection itself: two folders, an unknown id, a PDF with another
// file. Each comes back with place_refused false and is the only logged line.
TEST_F(MediaOps, AssignRefusesWhatTheSelectionBreaksAndChecksThePlaceFirst) {
    const std::int64_t good = id_of(GOOD_JPEG);
    const std::int64_t pdf = id_of(PDF);
    const std::int64_t lone = id_of(LONE_REJECT, SINGLE);
    struct Case {
        tollbeck::AssignRequest request;
        std::string refusal;
        bool place_refused;
    };
    const std::vector<Case> cases{
        {{{good, lone}, 196223, "VE", true},
         "The selected files lie in more than one folder; assign one folder at a time.",
         false},
        {{{good, 424242}, 196223, "VE", true},
         "No media file with id 424242 in this batch.",
         false},
        {{{good, pdf}, 196223, "VE", true},
         "A PDF must be the only media file in its document.",
         false},
    };
    const std::vector<std::string> names_before = entry_names(media(MAIN_FOLDER));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        lines_.clear();
        const tollbeck::AssignResult result = v_->assign_metadata(c.request);
        EXPECT_FALSE(result.assigned);
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_EQ(result.place_refused, c.place_refused);
        EXPECT_THAT(lines_, ElementsAre(Pair(c.refusal, "error")));
    }
    // A place the catalog does not know: its answer is the refusal, after the check's own line.
    lines_.clear();
    // Place 999999 is unknown to the catalog. The refusal text comes from the place check and is
    // logged with a "Place validation failed: " prefix.
    const tollbeck::AssignResult unknown = v_->assign_metadata({{good}, 999999, "VE", false});
    EXPECT_FALSE(unknown.assigned);
    EXPECT_TRUE(unknown.place_refused);
    EXPECT_FALSE(unknown.refusal.empty());
    EXPECT_THAT(lines_, Contains(Pair("Place validation failed: " + unknown.refusal, "error")));
    // None of the refused requests renamed anything in MAIN's folder.
    EXPECT_EQ(entry_names(media(MAIN_FOLDER)), names_before);

    lines_.clear();
    // A valid request logs the validated place, the assignment with renaming and a folder rescan.
    const tollbeck::AssignResult done = v_->assign_metadata({{good}, 196223, "VE", false});
    EXPECT_TRUE(done.complete());
    EXPECT_TRUE(done.refusal.empty());
    EXPECT_THAT(lines_, Contains(Pair("Place validated: 12 Main Street (ID 196223)", "success")));
    EXPECT_THAT(lines_, Contains(Pair("Metadata assigned and files renamed.", "success")));
    EXPECT_THAT(lines_, Contains(Pair("Re-scanning folder\u2026", "info")));
}

}  // namespace
