// tollbeck-batch repair, reject and rotate end to end: a batch scanned by the program against the
// fake catalog, then files chosen by name within a folder or by media id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "core/exiftool_util.h"
#include "core/repair_media.h"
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

constexpr const char* FOLDER = "F1-Main_Files-OF300";
constexpr const char* GOOD_JPEG = "12_Main_Street-0010p0001-VE-OP196223.jpg";
constexpr const char* CMYK_JPEG = "12_Main_Street-0020p0001-VE-OP196223.jpg";

class MediaOpsCli : public tollbeck::testing::BatchFolderTest {
protected:
    void SetUp() override {
        serve(folder_resource_json(300, "Main Files"));
        serve(place_resource_json(196223, "12 Main Street", {300}));
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / GOOD_JPEG);
        copy_media_fixture("jpeg-cmyk-adobe.jpg", folder() / CMYK_JPEG);
        const ProgramResult scanned = batch({"scan"});
        ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    }

    [[nodiscard]] fs::path folder() const { return media(FOLDER); }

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

    const ProgramResult none = batch({"reject", "--folder", "300", "--files", GOOD_JPEG});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("None of the selected media files are flagged Reject."));
    EXPECT_THAT(none.out, Not(HasSubstr("Reject complete")));

    const ProgramResult run = batch({"reject", "--folder", "300", "--files", GOOD_JPEG, CMYK_JPEG});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Rejecting 1 selected media file(s)..."));
    EXPECT_THAT(run.out, HasSubstr("Skipping 1 selected file(s) not flagged Reject."));
    EXPECT_THAT(run.out, HasSubstr("Reject complete: 1 moved, 0 failed, 0 skipped."));
    EXPECT_EQ(read_file(batch_ / "rejects" / FOLDER / CMYK_JPEG), cmyk_bytes);
    EXPECT_TRUE(fs::exists(folder() / GOOD_JPEG));
    EXPECT_FALSE(media_id(CMYK_JPEG));
    EXPECT_THAT(read_file(batch_ / "catalog" / "batch.log"), HasSubstr("Reject complete"));
}

TEST_F(MediaOpsCli, RotateByIdTurnsTheJpegAndSaysWhatItSkipped) {
    const std::optional<std::int64_t> good = media_id(GOOD_JPEG);
    const std::optional<std::int64_t> cmyk = media_id(CMYK_JPEG);
    ASSERT_TRUE(good && cmyk);

    const ProgramResult run = batch({"rotate", "--direction", "ccw", "--ids",
                                     std::to_string(*good) + "," + std::to_string(*cmyk)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Rotating 1 selected media file(s) (ccw)..."));
    EXPECT_THAT(run.out, HasSubstr("Skipping 1 selected file(s) not eligible for rotation."));
    EXPECT_THAT(run.out, HasSubstr("Rotated: orientation 1 -> 8"));
    EXPECT_THAT(run.out, HasSubstr("Rotate complete: 1 rotated, 0 failed, 0 skipped."));
    EXPECT_EQ(tollbeck::get_exif_orientation(folder() / GOOD_JPEG), 8);
}

TEST_F(MediaOpsCli, BadSelectionsAreRefusedAndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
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
    EXPECT_TRUE(fs::exists(folder() / CMYK_JPEG));
    EXPECT_FALSE(fs::exists(batch_ / "rejects"));
}

}  // namespace
