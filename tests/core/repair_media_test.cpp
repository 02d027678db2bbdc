/*
 * Tests the repair and rotation of media files through parse_repair_issues, the orientation
 * tables, repair_file, rotate_file and apply_pixel_repairs_and_commit. The RepairTest fixture
 * gives each test a temporary batch media folder and a catalog folder. A test copies or writes one
 * file there, calls an entry point and then checks four things: the returned RepairOutcome, the
 * file's bytes or decoded pixels, the backup under "repaired", and the rows appended to the repair
 * and reject CSV in the catalog. Refusals and failures are checked to leave the original
 * byte-for-byte unchanged and to create no backup folder.
 */
#include "core/media/repair_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "core/csv.h"
#include "core/imaging/image.h"
#include "core/media/exiftool_util.h"
#include "fixtures/pictures.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using testing::TiffPicture;

// A batch's catalog folder and one media folder, with files copied or written into it.
class RepairTest : public ::testing::Test {
protected:
    // Both folders exist before any test runs; the case of a missing catalog uses a separate path
    // under dir_ instead.
    RepairTest() {
        fs::create_directories(folder_);
        fs::create_directories(catalog_);
    }

    // Copies a fixture from the test data media folder, optionally under another name, so one
    // source can serve several loop cases or an upper-case extension; fs::copy_file with default
    // options fails if the target already exists.
    fs::path copy_media(const std::string& name, const std::string& as = {}) {
        const fs::path target = folder_ / (as.empty() ? name : as);
        fs::copy_file(testing::test_data_dir() / "media" / name, target);
        return target;
    }

    // Writes a TIFF built from the TiffPicture description straight into the media folder and
    // returns its path.
    fs::path write_tiff_picture(const std::string& name, const TiffPicture& fixture) {
        testing::write_tiff_picture(folder_ / name, fixture);
        return folder_ / name;
    }

    // The data rows of the repair and reject log.
    [[nodiscard]] std::vector<CsvRecord> log_rows() const {
        // No log file means nothing was ever logged, which the refusal-free paths expect.
        const fs::path log = catalog_ / REPAIR_REJECT_CSV_NAME;
        if (!fs::exists(log)) return {};
        std::vector<CsvRecord> records = read_csv_file(log);
        // Drops the first record, the header, so index 0 is the first logged action.
        records.erase(records.begin());
        return records;
    }

    [[nodiscard]] CsvRecord row(const fs::path& file, const std::string& codes,
                                const std::string& action, const std::string& format = {}) const {
        // Expected log record in column order: batch folder name, file name, codes joined with
        // "|", outcome message, then the format text passed to the repair (empty when none was
        // given).
        return {folder_.filename().string(), file.filename().string(), codes, action, format};
    }

    [[nodiscard]] fs::path backup_of(const fs::path& file) const {
        // Where a repair keeps the untouched original; a second backup of the same name becomes
        // "name (2).ext" rather than replacing the first.
        return folder_ / "repaired" / file.filename();
    }

    // Declared before folder_ and catalog_ because members are initialised in declaration order
    // and both paths are built from dir_.
    testing::TempDir dir_;
    fs::path folder_ = dir_.path() / "media" / "F1-parish-OF300";
    fs::path catalog_ = dir_.path() / "catalog";
};

// A failed decode is recorded as a non-fatal failure with the loader's error, and an empty Image
// is returned so the test can go on.
Image load(const fs::path& path) {
    ImageLoad loaded = load_image(path);
    EXPECT_TRUE(loaded.image) << loaded.error;
    return loaded.image ? std::move(*loaded.image) : Image{};
}

// Two pixels with unassociated alpha: (200,100,0) at alpha 128 and opaque (10,20,30). The
// flattened results 227,177,127 match blending over white, e.g. 200·128/255 + 255·127/255 ≈ 227;
// the opaque pixel keeps its values.
TiffPicture rgba_fixture() {
    TiffPicture f;
    f.samples = 4;
    f.extra = EXTRASAMPLE_UNASSALPHA;
    f.pixels = {200, 100, 0, 128, 10, 20, 30, 255};
    return f;
}

// From a string, codes are split on commas, lower-cased, and spaces or hyphens become one
// underscore ("Unsupported  Compression" → unsupported_compression). Blank items and repeats are
// dropped and the first order is kept; from a list, each item is normalised but never split.
TEST(ParseRepairIssues, NormalisesSplitsAndDropsRepeats) {
    EXPECT_EQ(
        parse_repair_issues(std::optional<std::string_view>("Compress LZW, flatten,compress-lzw")),
        (std::vector<std::string>{"compress_lzw", "flatten"}));
    EXPECT_EQ(
        parse_repair_issues(std::optional<std::string_view>("Unsupported  Compression, Check MBs")),
        (std::vector<std::string>{"unsupported_compression", "check_mbs"}));
    EXPECT_TRUE(parse_repair_issues(std::optional<std::string_view>()).empty());
    EXPECT_TRUE(parse_repair_issues(std::optional<std::string_view>(" , ,")).empty());
    EXPECT_EQ(parse_repair_issues(std::vector<std::string>{"Check MBs", "check_mbs", "", "Reject"}),
              (std::vector<std::string>{"check_mbs", "reject"}));
    // A list item is one code even when it holds a comma.
    EXPECT_EQ(parse_repair_issues(std::vector<std::string>{"flatten, compress_lzw"}),
              (std::vector<std::string>{"flatten,_compress_lzw"}));
}

// The tables are indexed by the orientation value itself, 1 to 8. A counter-clockwise turn must
// undo a clockwise one, four clockwise turns must return to the start, and one or two turns must
// never leave the value as it was.
TEST(OrientationTables, QuarterTurnsComposeAndUndoEachOther) {
    for (int v = 1; v <= 8; ++v) {
        const auto cw = [](int x) { return ORIENTATION_ROTATE_CW[static_cast<std::size_t>(x)]; };
        const auto ccw = [](int x) { return ORIENTATION_ROTATE_CCW[static_cast<std::size_t>(x)]; };
        EXPECT_EQ(ccw(cw(v)), v);
        EXPECT_EQ(cw(cw(cw(cw(v)))), v);
        EXPECT_NE(cw(v), v);
        EXPECT_NE(cw(cw(v)), v);
    }
}

// Blank codes short of any real issue succeed without a log row. A "reject" code, or
// "multiframe-tiff" after normalising, refuses before anything is read or written, yet each
// refusal is still logged with its normalised codes and the format argument.
TEST_F(RepairTest, RefusesWithoutTouchingTheFile) {
    const fs::path file = copy_media("tiff-rgb-uncompressed.tif");
    const std::string before = testing::read_file(file);

    EXPECT_EQ(repair_file(file, {}, catalog_), (RepairOutcome{true, "No issues to repair"}));
    EXPECT_EQ(repair_file(file, {" ", ""}, catalog_), (RepairOutcome{true, "No issues to repair"}));
    EXPECT_TRUE(log_rows().empty());

    const std::string repair_refusal =
        "Cannot repair — file is flagged Reject. Use the Reject action to move it out of the "
        "batch.";
    const std::string rotate_refusal =
        "Cannot rotate — file is flagged Reject. Use the Reject action to move it out of the "
        "batch.";
    EXPECT_EQ(repair_file(file, {"Flatten", "Reject"}, catalog_, "Bad"),
              (RepairOutcome{false, repair_refusal}));
    EXPECT_EQ(repair_file(file, {"multiframe-tiff"}, catalog_),
              (RepairOutcome{false, repair_refusal}));
    EXPECT_EQ(rotate_file(file, "cw", {"Reject"}, catalog_),
              (RepairOutcome{false, rotate_refusal}));
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
    EXPECT_EQ(log_rows(),
              (std::vector<CsvRecord>{row(file, "flatten|reject", repair_refusal, "Bad"),
                                      row(file, "multiframe_tiff", repair_refusal),
                                      row(file, "reject", rotate_refusal)}));
}

// Rotation refuses a PDF by its extension even in upper case, and any other type that is neither
// JPEG nor TIFF, logging both with an empty codes column.
TEST_F(RepairTest, RotationRefusesFilesItCannotTurn) {
    const fs::path pdf = copy_media("pdfa-2b-ghostscript.pdf", "doc.PDF");
    const fs::path png = copy_media("png-rgb.png");
    EXPECT_EQ(rotate_file(pdf, "cw", {}, catalog_),
              (RepairOutcome{false, "Rotation does not apply to PDF files"}));
    EXPECT_EQ(rotate_file(png, "ccw", {}, catalog_),
              (RepairOutcome{false, "Rotation only applies to JPEG and TIFF files"}));
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{
                              row(pdf, "", "Rotation does not apply to PDF files"),
                              row(png, "", "Rotation only applies to JPEG and TIFF files")}));

    // Without a catalog folder there is no row; with a missing one the warning is appended.
    EXPECT_EQ(rotate_file(pdf, "cw").message, "Rotation does not apply to PDF files");
    // A catalog path that does not exist cannot take the row, so the CSV error is appended to the
    // message in brackets instead of failing the call.
    const RepairOutcome warned = rotate_file(pdf, "cw", {}, dir_.path() / "missing");
    EXPECT_TRUE(warned.message.starts_with(
        "Rotation does not apply to PDF files [repair_reject.csv write failed: "))
        << warned.message;
    // Neither refusal without a usable catalog added a row to the real log.
    EXPECT_EQ(log_rows().size(), 2U);
}

// Orientation 6, text tags, a resolution and an ICC profile are set so a flatten-plus-LZW rewrite
// can be checked to carry all of them; the fixed permissions and timestamp let the backup be
// checked against them.
TEST_F(RepairTest, RepairedTiffKeepsItsTagsResolutionAndProfileAndStandsAsSeen) {
    TiffPicture f = rgba_fixture();
    f.orientation = 6;
    f.text_tags = {{270, "Parish map"},
                   {271, "ScanCo"},
                   {272, "S1"},
                   {305, "Scan 2"},
                   {306, "2021:03:04 05:06:07"},
                   {315, "J. Archivist"},
                   {33432, "(c) Archive"},
                   {285, "Page name is not carried"}};
    f.resolution = std::make_pair(600.0f, 600.0f);
    f.icc_profile = testing::icc_profile_for("RGB ");
    const fs::path file = write_tiff_picture("scan.tif", f);
    ::chmod(file.c_str(), 0640);
    // A fixed modification time, so the backup can be compared with an exact value.
    const auto mtime = fs::file_time_type(std::chrono::seconds(1'600'000'000));
    fs::last_write_time(file, mtime);
    const std::string before = testing::read_file(file);

    const RepairOutcome outcome =
        repair_file(file, {"Flatten", "Compress LZW"}, catalog_, "uncompressed|rgba");
    // The LZW compression is not listed in the message, while the flatten and the applied
    // orientation are.
    EXPECT_EQ(outcome.message, "Repaired: rgba->rgb|orientation 6 applied");
    EXPECT_TRUE(outcome.success);

    // Stored as one row of two pixels with orientation 6, seen as one column: so it is written.
    const Image repaired = load(file);
    EXPECT_EQ(pixel_mode(repaired), "RGB");
    EXPECT_EQ(repaired.width, 1U);
    EXPECT_EQ(repaired.height, 2U);
    // The first pixel blended as traced for rgba_fixture, the opaque one unchanged, now top to
    // bottom.
    EXPECT_EQ(repaired.pixels, (std::vector<std::uint8_t>{227, 177, 127, 10, 20, 30}));
    EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_COMPRESSION), COMPRESSION_LZW);
    for (const auto& [tag, value] : f.text_tags) {
        EXPECT_EQ(testing::tiff_text_tag(file, tag), value) << tag;
    }
    // The pixels are stored upright, so the tag is reset to 1 and viewers do not turn them twice.
    EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_ORIENTATION), 1);
    EXPECT_EQ(repaired.resolution, (Resolution{600.0f, 600.0f, RESUNIT_INCH}));
    EXPECT_EQ(repaired.icc_profile, f.icc_profile);
    // The rewritten file keeps the original's 0640 mode.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path backup = backup_of(file);
    EXPECT_EQ(testing::read_file(backup), before);
    // The backup keeps the original's bytes, modification time and mode.
    EXPECT_EQ(fs::last_write_time(backup), mtime);
    EXPECT_EQ(fs::status(backup).permissions(), fs::status(file).permissions());
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{row(file, "flatten|compress_lzw", outcome.message,
                                                      "uncompressed|rgba")}));
}

// Flatten picks its target from the pixel mode: alpha is dropped (RGBA→RGB, LA→L), 16-bit grey
// narrows to L and a palette expands to RGB. Each file has its own name, so each gets its own
// backup.
TEST_F(RepairTest, FlattenStepFollowsThePixelMode) {
    struct Case {
        const char* file;
        const char* message;
        const char* mode_after;
    };
    for (const Case& c : {Case{"tiff-rgba-lzw.tif", "Repaired: rgba->rgb", "RGB"},
                          Case{"tiff-grey-alpha-lzw.tif", "Repaired: la->l", "L"},
                          Case{"tiff-grey-16bit-uncompressed.tif", "Repaired: i;16->l", "L"},
                          Case{"tiff-palette-lzw.tif", "Repaired: p->rgb", "RGB"}}) {
        const fs::path file = copy_media(c.file);
        const RepairOutcome outcome = repair_file(file, {"flatten"}, catalog_);
        EXPECT_TRUE(outcome.success) << c.file;
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(pixel_mode(load(file)), c.mode_after) << c.file;
        EXPECT_TRUE(fs::exists(backup_of(file))) << c.file;
    }
}

TEST_F(RepairTest, CodeOnAFileThatNeedsNothingLeavesItAsItIs) {
    struct Case {
        const char* file;
        const char* code;
    };
    // An uncompressed RGB TIFF is an archival master as it is; a JPEG is never re-encoded, since
    // no repair changes its pixels and every re-encoding loses some.
    for (const Case& c : {Case{"tiff-rgb-uncompressed.tif", "rgbx"},
                          Case{"jpeg-rgb-exif-datetimeoriginal.jpg", "flatten"}}) {
        // Each case is checked for unchanged bytes and a logged "unchanged" row; no backup folder
        // appears after either.
        const fs::path file = copy_media(c.file);
        const std::string before = testing::read_file(file);
        const RepairOutcome outcome = repair_file(file, {c.code}, catalog_);
        EXPECT_EQ(outcome,
                  (RepairOutcome{true, std::string(REPAIR_UNCHANGED_MESSAGE), false, true}));
        EXPECT_EQ(testing::read_file(file), before) << c.file;
        EXPECT_EQ(log_rows().back(), row(file, c.code, std::string(REPAIR_UNCHANGED_MESSAGE)));
    }
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
}

// A 200×100 four-sample TIFF holds 80,000 pixel bytes of one value, so the LZW rewrite is far
// smaller than the source.
TEST_F(RepairTest, SizeCheckPassesAtTheLimitAndFailsAboveIt) {
    // Uncompressed and even: far larger than its LZW rewrite, so the limit can lie between.
    TiffPicture even = rgba_fixture();
    even.width = 200;
    even.height = 100;
    even.pixels.assign(std::size_t{even.width} * even.height * 4, 200);
    const fs::path file = write_tiff_picture("scan.tif", even);
    const std::string before = testing::read_file(file);
    // The size that counts is that of the finished file, metadata included: a repair of a copy
    // elsewhere shows it.
    const fs::path elsewhere = dir_.path() / "trial" / "scan.tif";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(file, elsewhere);
    // Repairing the copy with no catalog gives the exact finished size without touching the batch
    // file or its log.
    ASSERT_TRUE(repair_file(elsewhere, {"flatten"}).success);
    const std::string finished = testing::read_file(elsewhere);
    // Bytes over 1,048,576, the divisor the limit is compared against.
    const double exact_mb = static_cast<double>(finished.size()) / 1048576.0;
    const std::vector<std::string> codes{"check_mbs", "flatten"};

    RepairPipelineOptions above;
    // One byte under the finished size, so the check must fail by a single byte.
    above.max_file_mb = static_cast<double>(finished.size() - 1) / 1048576.0;
    // Both sizes print to one decimal as 0.0 MB; the message text alone cannot show which side of
    // the limit the file lies.
    const std::string still = "Still 0.0 MB after LZW compression (limit 0.0 MB)";
    const std::string refusal = still + " — cannot repair; flagged Reject.";
    // The refusal repeats the size text in the outcome's last field without the " — cannot repair"
    // suffix.
    EXPECT_EQ(apply_pixel_repairs_and_commit(file, codes, catalog_, std::nullopt, {}, above),
              (RepairOutcome{false, refusal, true, false, still}));
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
    // Only the source file is left: no temporary output and no backup folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

    RepairPipelineOptions at;
    // A limit equal to the finished size passes, so the size may reach the limit but not exceed
    // it.
    at.max_file_mb = exact_mb;
    const std::string success = "Repaired: rgba->rgb|size now 0.0 MB, within 0.0 MB limit";
    EXPECT_EQ(apply_pixel_repairs_and_commit(file, codes, catalog_, std::nullopt, {}, at),
              (RepairOutcome{true, success, true, true}));
    // The committed file equals the trial output byte for byte, so the rewrite gives the same
    // bytes each time.
    EXPECT_EQ(testing::read_file(file), finished);
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{row(file, "check_mbs|flatten", refusal),
                                                  row(file, "check_mbs|flatten", success)}));
}

// 700×600×3 = 1,260,000 random bytes, about 1.20 MB; with the fixed seed the noise is
// reproducible, and LZW cannot bring it under 1.0 MB.
TEST_F(RepairTest, IncompressiblePictureStaysOverTheLimit) {
    TiffPicture f;
    f.width = 700;
    f.height = 600;
    f.pixels.resize(std::size_t{f.width} * f.height * 3);
    std::mt19937 random(20240502);
    for (auto& b : f.pixels) b = static_cast<std::uint8_t>(random());
    const fs::path file = write_tiff_picture("noise.tif", f);
    RepairPipelineOptions options;
    options.max_file_mb = 1.0;
    const RepairOutcome outcome =
        apply_pixel_repairs_and_commit(file, {"check_mbs"}, catalog_, std::nullopt, {}, options);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Still 1."));
    EXPECT_TRUE(outcome.message.ends_with(
        " MB after LZW compression (limit 1.0 MB) — cannot repair; flagged Reject."))
        << outcome.message;
}

// The compress repair backs up the original under "scan.tif"; the rotation's own backup then holds
// the once-repaired bytes under "scan (2).tif" and leaves the first backup as it was.
TEST_F(RepairTest, SecondBackupOfTheSameNameKeepsTheFirst) {
    const fs::path file = copy_media("tiff-rgb-no-compression-tag.tif", "scan.tif");
    const std::string original = testing::read_file(file);
    ASSERT_TRUE(repair_file(file, {"compress_lzw"}, catalog_).success);
    const std::string once = testing::read_file(file);
    ASSERT_TRUE(rotate_file(file, "cw", {}, catalog_).success);
    EXPECT_EQ(testing::read_file(folder_ / "repaired" / "scan.tif"), original);
    EXPECT_EQ(testing::read_file(folder_ / "repaired" / "scan (2).tif"), once);
}

TEST_F(RepairTest, FailedWriteLeavesTheOriginalWhole) {
    const fs::path file = copy_media("tiff-rgb-no-compression-tag.tif");
    const std::string before = testing::read_file(file);
    RepairPipelineOptions options;
    // Writes half the output to the temporary path and then fails as a full disk would, so the
    // half-written temporary must be cleared.
    options.write_temp = [](const fs::path& temp, std::string_view bytes) {
        testing::write_file(temp, std::string(bytes.substr(0, bytes.size() / 2)));
        throw fs::filesystem_error("cannot write file", temp,
                                   std::error_code(ENOSPC, std::generic_category()));
    };
    const RepairOutcome outcome =
        apply_pixel_repairs_and_commit(file, {"compress_lzw"}, catalog_, std::nullopt, {}, options);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Cannot save repaired image: ")) << outcome.message;
    // The filesystem error's text is kept in the message.
    EXPECT_NE(outcome.message.find("No space left on device"), std::string::npos);
    EXPECT_EQ(testing::read_file(file), before);
    // The new file is written before the backup is made: nothing but the original is left.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder_))
        entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, (std::vector<fs::path>{"tiff-rgb-no-compression-tag.tif"}));
    // Unlike a failed backup, a failed save is still logged.
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{row(file, "compress_lzw", outcome.message)}));
}

TEST_F(RepairTest, FailedBackupLeavesTheFileAndWritesNoRow) {
    const fs::path file = copy_media("tiff-rgb-no-compression-tag.tif");
    const std::string before = testing::read_file(file);
    // A regular file named "repaired" makes the backup folder impossible to create.
    testing::write_file(folder_ / "repaired", "a file where the folder should be");
    const RepairOutcome outcome = repair_file(file, {"compress_lzw"}, catalog_);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Cannot back up original: ")) << outcome.message;
    EXPECT_EQ(testing::read_file(file), before);
    // A failed backup writes no row at all.
    EXPECT_TRUE(log_rows().empty());
}

TEST_F(RepairTest, FilesThatCannotBeDecodedAreNotTouched) {
    // A PDF, a truncated TIFF and a two-page TIFF all fail to decode, and each failure is logged
    // with the codes asked for.
    for (const char* name :
         {"pdfa-2b-ghostscript.pdf", "tiff-rgb-lzw-truncated.tif", "tiff-rgb-two-pages-lzw.tif"}) {
        const fs::path file = copy_media(name);
        const std::string before = testing::read_file(file);
        const RepairOutcome outcome = repair_file(file, {"compress_lzw"}, catalog_);
        EXPECT_FALSE(outcome.success) << name;
        EXPECT_TRUE(outcome.message.starts_with("Cannot open image: ")) << outcome.message;
        EXPECT_EQ(testing::read_file(file), before) << name;
        EXPECT_EQ(log_rows().back(), row(file, "compress_lzw", outcome.message));
    }
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
    // A JPEG is never re-encoded, so its header is all a repair reads; screening, asked for
    // afresh, is what finds the damage.
    const fs::path jpeg = copy_media("jpeg-rgb-truncated.jpg");
    const RepairOutcome outcome = repair_file(jpeg, {"compress_lzw"}, catalog_);
    EXPECT_EQ(outcome, (RepairOutcome{true, std::string(REPAIR_UNCHANGED_MESSAGE), false, true}));
}

// Clockwise rotation first applies the stored orientation and then turns what is seen: the
// red-over-blue column becomes a row, blue on the left and red on the right.
TEST_F(RepairTest, TiffRotationTurnsWhatTheViewerShows) {
    TiffPicture f;
    f.orientation = 6;
    f.pixels = {255, 0, 0, 0, 0, 255};  // stored red, blue; seen red above blue
    const fs::path file = write_tiff_picture("turn.tif", f);
    const std::string before = testing::read_file(file);

    const RepairOutcome outcome = rotate_file(file, "cw", {}, catalog_);
    // A clockwise turn is reported as -90 degrees.
    EXPECT_EQ(outcome, (RepairOutcome{true, "Repaired: orientation 6 applied|rotated -90 degrees",
                                      true, true}));
    const Image turned = load(file);
    EXPECT_EQ(turned.width, 2U);
    EXPECT_EQ(turned.height, 1U);
    EXPECT_EQ(turned.pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0}));
    // A TIFF rotation resaves with LZW and orientation 1 even with no codes given.
    EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_COMPRESSION), COMPRESSION_LZW);
    EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_ORIENTATION), 1);
    EXPECT_EQ(testing::read_file(backup_of(file)), before);

    // The orientation is already 1, so only the turn is reported, and the pixels return to the
    // original column of red above blue.
    EXPECT_EQ(rotate_file(file, "ccw", {}, catalog_).message, "Repaired: rotated 90 degrees");
    EXPECT_EQ(load(file).pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
    EXPECT_EQ(load(file).width, 1U);
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{
                              row(file, "", "Repaired: orientation 6 applied|rotated -90 degrees"),
                              row(file, "", "Repaired: rotated 90 degrees")}));
}

// An upper-case ".TIFF" extension is accepted, and the pending codes ride along with the
// rotation's own resave.
TEST_F(RepairTest, TiffRotationFoldsPendingRepairsIntoOneResave) {
    const fs::path file = write_tiff_picture("scan.TIFF", rgba_fixture());
    const RepairOutcome outcome = rotate_file(file, "cw",
                                              parse_repair_issues(std::optional<std::string_view>(
                                                  "Flatten, Unsupported Compression, Check MBs")),
                                              catalog_);
    // The source is stored uncompressed and within the limit: neither the compression nor the
    // size is a change to report.
    EXPECT_EQ(outcome.message, "Repaired: rgba->rgb|rotated -90 degrees");
    const Image turned = load(file);
    EXPECT_EQ(pixel_mode(turned), "RGB");
    EXPECT_EQ(turned.pixels, (std::vector<std::uint8_t>{227, 177, 127, 10, 20, 30}));
    // The third column holds the codes as parsed, including those that caused no change.
    EXPECT_EQ(log_rows().back()[2], "flatten|unsupported_compression|check_mbs");
}

// A JPEG rotation changes only its EXIF orientation: the decoded pixels stay identical, the
// Flatten code is ignored and no backup is made.
TEST_F(RepairTest, JpegRotationRewritesOnlyTheOrientationTag) {
    struct Case {
        const char* source;
        std::optional<int> set_first;
        const char* direction;
        const char* message;
        int after;
    };
    // Without EXIF the value counts as 1, so cw gives 6 and ccw gives 8. An out-of-range 9 is
    // turned as if it were 1 but reported as 9. The direction "sideways" turns as ccw does here, 6
    // → 1.
    const std::vector<Case> cases{
        {"jpeg-rgb-no-exif.jpg", {}, "cw", "Rotated: orientation 1 -> 6", 6},
        {"jpeg-rgb-no-exif.jpg", {}, "ccw", "Rotated: orientation 1 -> 8", 8},
        {"jpeg-rgb-orientation-6.jpg", {}, "cw", "Rotated: orientation 6 -> 3", 3},
        {"jpeg-rgb-orientation-6.jpg", {}, "ccw", "Rotated: orientation 6 -> 1", 1},
        {"jpeg-rgb-no-exif.jpg", 9, "cw", "Rotated: orientation 9 -> 6", 6},
        {"jpeg-rgb-orientation-6.jpg", {}, "sideways", "Rotated: orientation 6 -> 1", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A numbered name per case, since copy_media cannot overwrite and each case needs a fresh
        // file.
        const fs::path file = copy_media(c.source, "photo-" + std::to_string(n++) + ".jpg");
        if (c.set_first) {
            ASSERT_TRUE(write_orientation(file, *c.set_first));
        }
        const Image before = load(file);
        EXPECT_EQ(rotate_file(file, c.direction, {"Flatten"}, catalog_),
                  (RepairOutcome{true, c.message}));
        EXPECT_EQ(get_exif_orientation(file), c.after) << c.message;
        EXPECT_EQ(load(file).pixels, before.pixels) << c.message;
        EXPECT_EQ(log_rows().back(), row(file, "flatten", c.message));
    }
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
}

TEST_F(RepairTest, JpegRotationWithoutExifToolFails) {
    const fs::path file = copy_media("jpeg-rgb-orientation-6.jpg");
    const std::string before = testing::read_file(file);
    // A null PATH is kept as an empty string, so the restore sets PATH to empty rather than
    // removing it.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
    const RepairOutcome outcome = rotate_file(file, "cw", {}, catalog_);
    ::setenv("PATH", path.c_str(), 1);
    const std::string message = "Cannot write EXIF Orientation tag (is ExifTool on PATH?)";
    EXPECT_EQ(outcome, (RepairOutcome{false, message}));
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_EQ(log_rows(), (std::vector<CsvRecord>{row(file, "", message)}));
}

}  // namespace
}  // namespace tollbeck
