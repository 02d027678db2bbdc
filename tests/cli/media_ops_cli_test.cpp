// tollbeck-batch repair, reject and rotate end to end: a batch scanned by the program against the
// fake catalog, then files chosen by name within a folder or by media id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "core/media/exiftool_util.h"
#include "core/media/repair_media.h"
#include "fixtures/pictures.h"
#include "support/batch_fixtures.h"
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

namespace {

// The folder and file names end in folder id 300 and place id 196223, which `SetUp` serves from
// the fake catalog.
constexpr const char* FOLDER = "F1-Main_Files-OF300";
constexpr const char* GOOD_JPEG = "12_Main_Street-0010p0001-VE-OP196223.jpg";
constexpr const char* CMYK_JPEG = "12_Main_Street-0020p0001-VE-OP196223.jpg";

// Each test starts from a batch that the real program has already scanned. The catalog serves
// folder 300 and place 196223, and the folder holds one RGB JPEG and one CMYK JPEG. `serve`,
// `media`, `batch`, `batch_` and `tmp_` come from `BatchFolderTest`.
class MediaOpsCli : public tollbeck::testing::BatchFolderTest {
protected:
    void SetUp() override {
        serve(folder_resource_json(300, "Main Files"));
        serve(place_resource_json(196223, "12 Main Street", {300}));
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / GOOD_JPEG);
        copy_media_fixture("jpeg-cmyk-adobe.jpg", folder() / CMYK_JPEG);
        const ProgramResult scanned = batch({"scan"});
        // An assertion failure in `SetUp` stops the test before its body runs, so no test runs on
        // a batch that failed to scan.
        ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    }

    [[nodiscard]] fs::path folder() const { return media(FOLDER); }

    // Opens the batch database afresh on each call and closes it before returning, so nothing
    // holds it while the program runs. If several rows match, the last one wins; if none does, a
    // default-constructed row is returned.
    MediaWithDoc media_row(const std::string& name) {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        MediaWithDoc found;
        for (const MediaWithDoc& m : db.get_media_for_folder(300)) {
            if (m.filename == name) found = m;
        }
        db.close();
        return found;
    }

    std::optional<std::int64_t> media_id(const std::string& name) {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        std::optional<std::int64_t> id;
        for (const MediaWithDoc& m : db.get_media_for_folder(300)) {
            if (m.filename == name) id = m.media_id;
        }
        db.close();
        return id;
    }
};

TEST_F(MediaOpsCli, RejectByFolderAndFileNamesMovesOnlyTheFlaggedFile) {
    const std::string cmyk_bytes = read_file(folder() / CMYK_JPEG);

    // The scan flags only the CMYK file Reject. Selecting just the RGB file therefore moves
    // nothing and prints no completion line.
    const ProgramResult none = batch({"reject", "--folder", "300", "--files", GOOD_JPEG});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("None of the selected media files are flagged Reject."));
    EXPECT_THAT(none.out, Not(HasSubstr("Reject complete")));

    const ProgramResult run = batch({"reject", "--folder", "300", "--files", GOOD_JPEG, CMYK_JPEG});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Rejecting 1 selected media file(s)..."));
    EXPECT_THAT(run.out, HasSubstr("Skipping 1 selected file(s) not flagged Reject."));
    EXPECT_THAT(run.out, HasSubstr("Reject complete: 1 moved, 0 failed, 0 skipped."));
    // The rejected file keeps its folder name under `rejects` and its bytes unchanged, so the move
    // does not rewrite it.
    EXPECT_EQ(read_file(batch_ / "rejects" / FOLDER / CMYK_JPEG), cmyk_bytes);
    EXPECT_TRUE(fs::exists(folder() / GOOD_JPEG));
    EXPECT_FALSE(media_id(CMYK_JPEG));
    EXPECT_THAT(read_file(batch_ / "catalog" / "batch.log"), HasSubstr("Reject complete"));
}

TEST_F(MediaOpsCli, RotateByIdTurnsTheJpegAndSaysWhatItSkipped) {
    const std::optional<std::int64_t> good = media_id(GOOD_JPEG);
    const std::optional<std::int64_t> cmyk = media_id(CMYK_JPEG);
    ASSERT_TRUE(good && cmyk);

    // Both ids are passed as one comma-separated argument. Only the RGB JPEG qualifies, and
    // turning it counter-clockwise takes EXIF orientation 1 to 8.
    const ProgramResult run = batch({"rotate", "--direction", "ccw", "--ids",
                                     std::to_string(*good) + "," + std::to_string(*cmyk)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Rotating 1 selected media file(s) (ccw)..."));
    EXPECT_THAT(run.out, HasSubstr("Skipping 1 selected file(s) not eligible for rotation."));
    EXPECT_THAT(run.out, HasSubstr("Rotated: orientation 1 -> 8"));
    EXPECT_THAT(run.out, HasSubstr("Rotate complete: 1 rotated, 0 failed, 0 skipped."));
    EXPECT_EQ(tollbeck::get_exif_orientation(folder() / GOOD_JPEG), 8);
}

// A JPEG without an EXIF date is dated by the file system; turning it must not make it the
// rotation's day, in the file or in the database.
TEST_F(MediaOpsCli, RotationKeepsTheCaptureDateOfAFileDatedByTheFileSystem) {
    // The file's modification time is set to noon on 2001-02-03, and a rescan takes that day as
    // the capture date, because the file has no EXIF date.
    const std::chrono::sys_seconds noon =
        std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + std::chrono::hours{12};
    const auto dated = std::chrono::file_clock::from_sys(noon);
    fs::last_write_time(folder() / GOOD_JPEG, dated);
    ASSERT_EQ(batch({"scan"}).exit_code, 0);
    ASSERT_EQ(media_row(GOOD_JPEG).capture_date, "2001-02-03");

    const ProgramResult run =
        batch({"rotate", "--direction", "cw", "--folder", "300", "--files", GOOD_JPEG});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Rotated: orientation 1 -> 6"));
    // The modification time must come out of the rotation exactly as it was set, or a later scan
    // would date the file by the rotation.
    EXPECT_EQ(fs::last_write_time(folder() / GOOD_JPEG), dated);
    EXPECT_EQ(media_row(GOOD_JPEG).capture_date, "2001-02-03");
}

// Files whose repair fails for good end flagged Reject with the reason, so the Reject action
// moves them; a repair cut off between its rename and its row is recorded by the next scan.
TEST_F(MediaOpsCli, NoFlaggedFileIsLeftWithoutAnActionAndEveryRepairIsCounted) {
    const std::string damaged = "12_Main_Street-0030p0001-VE-OP196223.tif";
    const std::string interrupted = "12_Main_Street-0040p0001-VE-OP196223.tif";
    tollbeck::testing::TiffPicture picture;
    // Both files are 16-bit TIFFs built from 12 pixel bytes. Only `damaged` has its strip offsets
    // pointed past the end of the file, so its pixels cannot be decoded.
    picture.bits = 16;
    picture.pixels.assign(12, 0x80);
    tollbeck::testing::write_tiff_picture(folder() / damaged, picture);
    tollbeck::testing::point_strips_past_the_end(folder() / damaged);
    tollbeck::testing::write_tiff_picture(folder() / interrupted, picture);
    ASSERT_EQ(batch({"scan"}).exit_code, 0);

    // Screening proves the pixels decode even when a repair code is found, so the damaged file
    // is flagged Reject, with the reason, before any repair is tried.
    const ProgramResult repair = batch({"repair", "--folder", "300", "--files", damaged});
    EXPECT_THAT(repair.out, HasSubstr("file is flagged Reject. Use the Reject action"));
    const MediaWithDoc flagged = media_row(damaged);
    // The Reject flag is stored in `repair_issues`, and the decoder's reason is stored in
    // `format_issues`.
    EXPECT_EQ(flagged.repair_issues, "Reject");
    EXPECT_THAT(flagged.format_issues.value_or(""), HasSubstr("Cannot decode image: "));
    const ProgramResult reject = batch({"reject", "--folder", "300", "--files", damaged});
    EXPECT_EQ(reject.exit_code, 0) << reject.out;
    EXPECT_THAT(reject.out, HasSubstr("Reject complete: 1 moved, 0 failed, 0 skipped."));
    EXPECT_TRUE(fs::exists(batch_ / "rejects" / FOLDER / damaged));

    // The repair runs in a forked child. Its `after_put_in_place` hook exits with 0 once the
    // repaired file is in place, which is before the database row is written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tollbeck::RepairPipelineOptions options;
        // `_exit` ends the child without running the test framework's exit handlers. The
        // `_exit(1)` after the call runs only if the hook never fired, so an exit status of 0
        // proves the cut happened at that point.
        options.after_put_in_place = [] { ::_exit(0); };
        static_cast<void>(tollbeck::apply_pixel_repairs_and_commit(
            folder() / interrupted, {"flatten"}, batch_ / "catalog", std::nullopt, {}, options));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The rescan finds a file that was repaired on disk but has no row yet, and records it. After
    // that, the status counts one repair and one reject.
    const ProgramResult scan = batch({"scan"});
    EXPECT_THAT(scan.out, HasSubstr("Recorded the interrupted repair of " + interrupted));
    const ProgramResult summary = batch({"status"});
    EXPECT_THAT(summary.out, HasSubstr("Repaired:  1"));
    EXPECT_THAT(summary.out, HasSubstr("Rejects:   1"));
    EXPECT_TRUE(media_row(interrupted).repair_issues.value_or("").empty());
}

TEST_F(MediaOpsCli, BadSelectionsAreRefusedAndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    // Exit status 2 marks a malformed selection, with the message naming which option is wrong.
    // Status 1 marks a well-formed selection that names a file the folder lacks.
    const std::vector<Case> cases{
        {{"rotate", "--ids", "1"}, 2, "--direction must be cw or ccw"},
        {{"rotate", "--direction", "up", "--ids", "1"}, 2, "--direction must be cw or ccw"},
        {{"repair", "--ids", "1,x"}, 2, "--ids takes whole numbers"},
        {{"repair", "--folder", "300"}, 2, "--folder and --files go together"},
        {{"repair"}, 2, "choose the media with --ids"},
        {{"repair", "--ids", "1", "--folder", "300", "--files", "a.jpg"},
         2,
         "choose the media with --ids"},
        {{"reject", "--folder", "300", "--files", CMYK_JPEG, "nosuch.jpg"},
         1,
         "No media file 'nosuch.jpg' in folder 300"},
    };
    for (const Case& c : cases) {
        const ProgramResult run = batch(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.front() << run.out << run.err;
        EXPECT_THAT(run.out + run.err, HasSubstr(c.says)) << c.says;
    }
    // The nonexistent name refuses the whole selection, so the flagged CMYK file stays put and
    // `rejects` is never even created.
    EXPECT_TRUE(fs::exists(folder() / CMYK_JPEG));
    EXPECT_FALSE(fs::exists(batch_ / "rejects"));
}

TEST_F(MediaOpsCli, ExitStatusIsZeroOnlyWhenEverySelectedFileWasDone) {
    const std::optional<std::int64_t> good = media_id(GOOD_JPEG);
    const std::optional<std::int64_t> cmyk = media_id(CMYK_JPEG);
    ASSERT_TRUE(good && cmyk);
    const fs::path outside = tmp_ / "outside.jpg";
    copy_media_fixture("jpeg-rgb-no-exif.jpg", outside);
    const std::string outside_bytes = read_file(outside);
    // Rewrites the path stored for the RGB file's row, so that a case can point the program at a
    // file outside the batch.
    const auto store_path = [&](const std::string& path) {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        db.update_media_filename(*good, GOOD_JPEG, path);
        db.close();
    };
    const std::string good_path = std::string("media/") + FOLDER + "/" + GOOD_JPEG;

    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    // The cases run in order on one database. The third case stores the real path back before
    // later cases select the RGB file again. A file that does not qualify counts as skipped and
    // still allows exit 0.
    const std::vector<Case> cases{
        {"a stored path climbing out of the batch",
         [&] { store_path("../outside.jpg"); },
         {"rotate", "--direction", "cw", "--ids", std::to_string(*good)},
         1,
         "its stored path '../outside.jpg' lies outside the batch folder."},
        {"an absolute stored path",
         [&] { store_path(outside.string()); },
         {"rotate", "--direction", "cw", "--ids", std::to_string(*good)},
         1,
         "Rotate complete: 0 rotated, 1 failed, 0 skipped."},
        {"a repair the engine refuses",
         [&] { store_path(good_path); },
         {"repair", "--ids", std::to_string(*cmyk)},
         1,
         "Repair complete: 0 repaired, 1 failed, 0 skipped."},
        {"an id the batch does not hold",
         [] {},
         {"repair", "--ids", "999999"},
         1,
         "No media file with id 999999 in this batch."},
        {"a file that does not qualify is skipped, not failed",
         [] {},
         {"reject", "--ids", std::to_string(*good)},
         0,
         "None of the selected media files are flagged Reject."},
        {"every selected file done",
         [] {},
         {"reject", "--ids", std::to_string(*good) + "," + std::to_string(*cmyk)},
         0,
         "Reject complete: 1 moved, 0 failed, 0 skipped."},
    };
    for (const Case& c : cases) {
        c.prepare();
        const ProgramResult run = batch(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.says)) << c.what;
    }
    // Neither the relative path that climbs out nor the absolute path caused the program to write
    // to `outside.jpg`.
    EXPECT_EQ(read_file(outside), outside_bytes) << "a file outside the batch is never written";
}

TEST_F(MediaOpsCli, NothingIsWrittenThroughALink) {
    // Outside the batch: a folder of deliveries and a folder that `rejects` points to.
    const fs::path elsewhere = tmp_ / "elsewhere";
    const fs::path outside_rejects = tmp_ / "outside-rejects";
    // The links set up here are a folder link and a file link inside `media`, and a `rejects` that
    // is itself a directory link. Each one points at a folder outside the batch.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", elsewhere / "Elm-1-VE-OP196223.jpg");
    fs::create_directory(outside_rejects);
    const auto before = tollbeck::testing::file_contents(elsewhere);
    fs::create_directory_symlink(elsewhere, media("F2-Elsewhere-OF300"));
    fs::create_symlink(elsewhere / "Elm-1-VE-OP196223.jpg", folder() / "Elm-2-VE-OP196223.jpg");
    fs::create_directory_symlink(outside_rejects, batch_ / "rejects");

    const ProgramResult scan = batch({"scan"});
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    // The scan reports each link as skipped and neither renames nor follows it, so the outside
    // folder still holds only its one original name.
    EXPECT_THAT(scan.out, HasSubstr("Skipped: symbolic link, never followed"));
    EXPECT_THAT(scan.out, HasSubstr("Skipped Elm-2-VE-OP196223.jpg: symbolic link"));
    EXPECT_TRUE(fs::is_symlink(media("F2-Elsewhere-OF300"))) << "not renamed";
    EXPECT_TRUE(fs::is_symlink(folder() / "Elm-2-VE-OP196223.jpg")) << "not renamed";
    EXPECT_EQ(tollbeck::testing::entry_names(elsewhere),
              std::vector<std::string>{"Elm-1-VE-OP196223.jpg"});

    // The links keep the batch from being ready, so it cannot be exported with them.
    const ProgramResult exported = batch({"export"});
    EXPECT_EQ(exported.exit_code, 1);
    EXPECT_THAT(exported.out, HasSubstr("Batch is not Ready"));

    // The CMYK file is flagged Reject, but moving it would write through the `rejects` link. The
    // move is refused and the file stays in place.
    const ProgramResult reject = batch({"reject", "--folder", "300", "--files", CMYK_JPEG});
    EXPECT_EQ(reject.exit_code, 1);
    EXPECT_THAT(reject.out,
                HasSubstr("Cannot move " + std::string(CMYK_JPEG) +
                          ": 'rejects' is a symbolic link, which is never followed for writing"));
    EXPECT_TRUE(fs::exists(folder() / CMYK_JPEG));

    // A batch log that is a link refuses the opening of the batch: no line goes through it.
    fs::rename(batch_ / "catalog" / "batch.log", tmp_ / "batch.log");
    fs::create_symlink(tmp_ / "batch.log", batch_ / "catalog" / "batch.log");
    const std::string log_before = read_file(tmp_ / "batch.log");
    const ProgramResult status = batch({"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_THAT(status.err, HasSubstr("symbolic link"));
    EXPECT_EQ(read_file(tmp_ / "batch.log"), log_before);

    EXPECT_EQ(tollbeck::testing::file_contents(elsewhere), before);
    EXPECT_TRUE(fs::is_empty(outside_rejects));
}

}  // namespace
