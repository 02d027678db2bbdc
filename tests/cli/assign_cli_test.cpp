// Metadata assignment through the real tollbeck-batch program on a scanned batch, with the fake
// catalog on a loopback port: the window's console lines, the names after the folder rescan, and
// the selections and options that are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::Doc;
using tollbeck::MediaWithDoc;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;

namespace {

// Every test starts from a batch scanned once, with three JPEG files in folder 300 and one in
// folder 301, and runs the real program through batch().
class AssignCli : public tollbeck::testing::BatchFolderTest {
protected:
    void SetUp() override {
        // The fake catalog knows folders 300 and 301 and two places. Place 812 belongs to folder
        // 300, but place 814 belongs only to folder 999, so 814 passes place validation and then
        // fails the folder check in the refusal cases.
        serve(folder_resource_json(300, "Elm Folder"));
        serve(place_resource_json(812, "12 Elm Street", {300}));
        serve(place_resource_json(814, "Far Away 1", {999}));
        serve(folder_resource_json(301, "Oak Folder"));
        // This file already carries a canonical name with document sequence 6, so the next
        // document assigned in this folder gets sequence 7.
        copy_media_fixture("jpeg-rgb-no-exif.jpg",
                           folder() / "12_Elm_Street-0006p0001-VE-OP812.jpg");
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "IMG_1.jpg");
        copy_media_fixture("jpeg-grey.jpg", folder() / "IMG_2.jpg");
        // A file in a second folder lets a selection span two folders, which the "1,4" refusal
        // case depends on.
        copy_media_fixture("jpeg-grey.jpg", media("F4-Oak_Folder-OF301") / "IMG_4.jpg");
        // ASSERT stops the test at once when the scan fails, so no later check misreports a broken
        // setup as a failed assignment.
        const ProgramResult scanned = batch({"scan"});
        ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    }

    // The folder name carries the catalog id 300 that the tests pass to --folder.
    [[nodiscard]] fs::path folder() const { return media("F3-Elm_Folder-OF300"); }
};

TEST_F(AssignCli, FilesChosenByNameBecomeOneDocumentAndAreReadBackByTheRescan) {
    // Snapshot taken before the assignment, to show later that renaming left every file's bytes as
    // they were.
    const auto before = file_contents(batch_ / "media");
    const std::string img_1 = tollbeck::testing::read_file(folder() / "IMG_1.jpg");

    // IMG_2 is named before IMG_1 on purpose: the check below shows that page order follows the
    // ids from the scan, not the order on the command line.
    const ProgramResult r = batch({"assign", "--folder", "300", "--files", "IMG_2.jpg", "IMG_1.jpg",
                                   "--place", "812", "--type", "ve", "--one-document"});

    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("] [SUCCESS] Place validated: 12 Elm Street (ID 812)\n"));
    EXPECT_THAT(r.out, HasSubstr("] [SUCCESS] Metadata assigned and files renamed.\n"));
    EXPECT_THAT(r.out, HasSubstr("] [INFO   ] Re-scanning folder\u2026\n"));
    // After the rescan the folder holds only canonical names: the untouched document 6, and pages
    // 1 and 2 of the new document 7.
    EXPECT_EQ(entry_names(folder()), (std::vector<std::string>{
                                         "12_Elm_Street-0006p0001-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0001-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0002-VE-OP812.jpg",
                                     }));
    // The contents under media can only equal the snapshot if the assignment renamed the files
    // without rewriting them.
    EXPECT_EQ(file_contents(batch_ / "media"), before);
    // The scan walked IMG_1 first, so it holds the lower id and becomes page 1.
    EXPECT_EQ(tollbeck::testing::read_file(folder() / "12_Elm_Street-0007p0001-VE-OP812.jpg"),
              img_1);

    // The database is read directly after the program has exited, to see what the rescan recorded.
    BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
    const std::vector<MediaWithDoc> media = db.get_media_for_folder(300);
    ASSERT_EQ(media.size(), 3u);
    for (const MediaWithDoc& m : media) {
        // Each record is marked name-ready, and its stored path contains the new file name, so the
        // rescan replaced the old paths.
        EXPECT_EQ(m.name_ready, true) << *m.filename;
        EXPECT_THAT(*m.filepath, HasSubstr(*m.filename));
    }
    // Counts the documents with sequence 7. Exactly one, with two pages, shows that --one-document
    // made a single document and did not make one per file.
    int seventh = 0;
    for (const Doc& d : db.get_docs_for_folder(300)) {
        if (d.folder_doc_sequence != 7) continue;
        ++seventh;
        EXPECT_EQ(d.batch_doc_id, "QRB260430F3-12_Elm_Street-0007-VE");
        EXPECT_EQ(d.num_pages, 2);
    }
    EXPECT_EQ(seventh, 1);
    db.close();
    // The success line goes to the batch log as well as to standard output.
    EXPECT_THAT(tollbeck::testing::read_file(batch_ / "catalog" / "batch.log"),
                HasSubstr("Metadata assigned and files renamed."));
}

// Each refused assignment must exit with 1, print its reasons, and leave the folder's names
// unchanged.
TEST_F(AssignCli, RefusedAssignmentsLogWhyExitOneAndRenameNothing) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The cases, in order: a place of another folder, a place the catalog does not know, a file
    // name not in the folder, ids from two folders, and an id absent from the batch.
    const std::vector<Case> cases{
        {{"--ids", "1", "--place", "814", "--type", "VE", "--per-file"},
         {"] [SUCCESS] Place validated: Far Away 1 (ID 814)\n",
          "] [ERROR  ] Place_ID is not associated with this folder in QUARN.\n",
          "] [ERROR  ] Metadata assignment failed.\n"}},
        {{"--ids", "2", "--place", "4040", "--type", "VE", "--per-file"},
         {"] [ERROR  ] Place validation failed: Not found"}},
        {{"--folder", "300", "--files", "IMG_9.jpg", "--no-place-change", "--type", "VE",
          "--per-file"},
         {"] [ERROR  ] No media file 'IMG_9.jpg' in folder 300 (scan the batch first?).\n"}},
        {{"--ids", "1,4", "--place", "812", "--type", "VE", "--one-document"},
         {"] [ERROR  ] The selected files lie in more than one folder; assign one folder at a "
          "time.\n"}},
        {{"--ids", "77", "--no-place-change", "--no-type-change", "--per-file"},
         {"] [ERROR  ] No media file with id 77 in this batch.\n"}},
    };
    // A single snapshot serves every case, so a case that renamed anything would also make every
    // later comparison fail.
    const auto names = entry_names(folder());
    for (const Case& c : cases) {
        std::vector<std::string> args{"assign"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = batch(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line));
        // Neither the success line nor the rescan appears, so each refusal happened before any
        // rename.
        EXPECT_THAT(r.out, Not(HasSubstr("Metadata assigned")));
        EXPECT_THAT(r.out, Not(HasSubstr("Re-scanning")));
        // The case's first expected line labels a failure, because the arguments alone would not
        // say which case it was.
        EXPECT_EQ(entry_names(folder()), names) << c.lines.front();
    }
}

// Malformed options are usage errors: exit code 2, a message on standard error with the command's
// prefix, nothing on standard output, and no new line in the batch log.
TEST_F(AssignCli, MalformedOptionsAreUsageErrorsBeforeTheBatchIsTouched) {
    // The cases, in order: a non-numeric id, an empty id between commas, a place id too large for
    // a 64-bit integer, a negative place, --place together with --no-place-change, no grouping
    // option, both grouping options, an unknown type, ids together with a file selection, a folder
    // without files, and no selection at all.
    const std::vector<std::vector<std::string>> cases{
        {"--ids", "1,x", "--place", "812", "--type", "VE", "--per-file"},
        {"--ids", "1,,2", "--place", "812", "--type", "VE", "--per-file"},
        {"--ids", "1", "--place", "99999999999999999999", "--type", "VE", "--per-file"},
        {"--ids", "1", "--place", "-5", "--type", "VE", "--per-file"},
        {"--ids", "1", "--place", "812", "--no-place-change", "--type", "VE", "--per-file"},
        {"--ids", "1", "--place", "812", "--type", "VE"},
        {"--ids", "1", "--place", "812", "--type", "VE", "--per-file", "--one-document"},
        {"--ids", "1", "--place", "812", "--type", "ZZ", "--per-file"},
        {"--ids", "1", "--folder", "300", "--files", "a.jpg", "--place", "812", "--type", "VE",
         "--per-file"},
        {"--folder", "300", "--place", "812", "--type", "VE", "--per-file"},
        {"--place", "812", "--type", "VE", "--per-file"},
    };
    // An unchanged log after all the cases shows that none of them reached the batch.
    const std::string log_before = tollbeck::testing::read_file(batch_ / "catalog" / "batch.log");
    for (const auto& c : cases) {
        std::vector<std::string> args{"assign"};
        args.insert(args.end(), c.begin(), c.end());
        const ProgramResult r = batch(args);
        // PrintToString(c) shows which argument list failed.
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c) << r.out;
        EXPECT_THAT(r.err, HasSubstr("tollbeck-batch: assign: ")) << ::testing::PrintToString(c);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(tollbeck::testing::read_file(batch_ / "catalog" / "batch.log"), log_before);
}

}  // namespace
