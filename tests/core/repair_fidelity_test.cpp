// What a repair or rotation must keep: every file screening promises to repair comes back
// acceptable (or is refused with the reason at once), the archive's metadata survives the
// rewrite, and the pixels are those an independent decoder reads from the original.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/imaging/image.h"
#include "core/media/exiftool_util.h"
#include "core/media/file_probe.h"
#include "core/media/prescreener.h"
#include "core/media/repair_media.h"
#include "fixtures/pictures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using testing::TiffPicture;
using namespace std::chrono_literals;

std::vector<std::uint8_t> u16_samples(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    std::size_t i = 0;
    for (const std::uint16_t v : values) std::memcpy(bytes.data() + 2 * i++, &v, 2);
    return bytes;
}

TiffPicture rgb16() {
    TiffPicture f;
    f.bits = 16;
    f.pixels = u16_samples({65535, 0, 257, 1000, 40000, 12345});
    return f;
}

TiffPicture rgba16() {
    TiffPicture f;
    f.bits = 16;
    f.samples = 4;
    f.extra = EXTRASAMPLE_UNASSALPHA;
    f.pixels = u16_samples({65535, 32768, 0, 65535, 1000, 2000, 3000, 0});
    return f;
}

// 4095 and 0x123, two 12-bit samples packed high bits first into three bytes.
TiffPicture grey12() {
    TiffPicture f;
    f.samples = 1;
    f.bits = 12;
    f.photometric = PHOTOMETRIC_MINISBLACK;
    f.pixels = {0xFF, 0xF1, 0x23};
    return f;
}

// One pixel of 4095, 2048, 1.
TiffPicture rgb12() {
    TiffPicture f;
    f.width = 1;
    f.bits = 12;
    f.pixels = {0xFF, 0xF8, 0x00, 0x00, 0x10};
    return f;
}

TiffPicture signed_grey16() {
    TiffPicture f;
    f.samples = 1;
    f.bits = 16;
    f.photometric = PHOTOMETRIC_MINISBLACK;
    f.sample_format = SAMPLEFORMAT_INT;
    f.pixels = u16_samples({100, 200});
    return f;
}

// A saved selection, as image editors write it: an extra sample that is not alpha. Its values
// must not reach the picture.
TiffPicture rgb_with_extra() {
    TiffPicture f;
    f.samples = 4;
    f.extra = EXTRASAMPLE_UNSPECIFIED;
    f.pixels = {200, 100, 50, 0, 10, 20, 30, 255};
    return f;
}

TiffPicture grey_with_extra() {
    TiffPicture f;
    f.samples = 2;
    f.photometric = PHOTOMETRIC_MINISBLACK;
    f.extra = EXTRASAMPLE_UNSPECIFIED;
    f.pixels = {90, 0, 180, 255};
    return f;
}

// A moment long before any file of the test was made.
fs::file_time_type past(std::int64_t seconds_since_1970) {
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds(seconds_since_1970)});
}

class RepairFidelityTest : public ::testing::Test {
protected:
    RepairFidelityTest() {
        fs::create_directories(folder_);
        fs::create_directories(catalog_);
    }

    fs::path copy_media(const std::string& name, const std::string& as) {
        const fs::path target = folder_ / as;
        fs::copy_file(testing::test_data_dir() / "media" / name, target);
        return target;
    }

    fs::path write_picture(const std::string& name, const TiffPicture& picture) {
        testing::write_tiff_picture(folder_ / name, picture);
        return folder_ / name;
    }

    testing::TempDir dir_;
    fs::path folder_ = dir_.path() / "media" / "F1-mill-OF300";
    fs::path catalog_ = dir_.path() / "catalog";
};

// Pixels as an independent decoder (netpbm) reads them: samples of every pixel, scaled to 8 bits
// from the file's own maximum value.
struct Pnm {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::vector<unsigned> samples;  // 0 to 255
};

Pnm read_with_netpbm(const fs::path& path) {
    std::string head(4, '\0');
    {
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), 4);
    }
    const char* tool = head.starts_with("\x89PNG") ? "/usr/bin/pngtopnm"
                       : head.starts_with("GIF")   ? "/usr/bin/giftopnm"
                                                   : "/usr/bin/tifftopnm";
    const testing::ProgramResult run = testing::run_program(tool, {path.string()});
    EXPECT_EQ(run.exit_code, 0) << tool << ": " << run.err;
    std::istringstream in(run.out);
    std::string magic;
    unsigned maxval = 0;
    Pnm pnm;
    in >> magic >> pnm.width >> pnm.height >> maxval;
    in.get();
    pnm.channels = magic == "P6" ? 3 : 1;
    EXPECT_TRUE(magic == "P5" || magic == "P6") << magic;
    const std::size_t count = std::size_t{pnm.width} * pnm.height * pnm.channels;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned v = static_cast<unsigned char>(in.get());
        if (maxval > 255) v = v << 8 | static_cast<unsigned char>(in.get());
        pnm.samples.push_back((v * 255 + maxval / 2) / maxval);
    }
    return pnm;
}

// Every sample within `tolerance` of the reference (12-bit values scale to 8 bits through 16
// bits, which may round the other way).
void expect_pixels(const Pnm& written, const Pnm& reference, unsigned tolerance,
                   const std::string& label) {
    ASSERT_EQ(written.width, reference.width) << label;
    ASSERT_EQ(written.height, reference.height) << label;
    ASSERT_EQ(written.samples.size() / written.channels,
              reference.samples.size() / reference.channels)
        << label;
    const std::size_t pixels = written.samples.size() / written.channels;
    for (std::size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            const unsigned w =
                written.samples[p * written.channels + (written.channels == 3 ? c : 0)];
            const unsigned r =
                reference.samples[p * reference.channels + (reference.channels == 3 ? c : 0)];
            EXPECT_LE(w > r ? w - r : r - w, tolerance)
                << label << ": pixel " << p << " channel " << c << " is " << w << ", not " << r;
        }
    }
}

bool has_issue_starting(const ScreenProps& props, std::string_view start) {
    return std::any_of(props.format_issues.begin(), props.format_issues.end(),
                       [&](const std::string& issue) { return issue.starts_with(start); });
}

// Screen, repair what screening says can be repaired, screen again: every kind that was left
// stranded before ends accepted, or is refused with its reason on the first screening so that
// the Reject action applies.
TEST_F(RepairFidelityTest, EveryRepairableFileBecomesAcceptableOrIsRejectedWithItsReason) {
    struct Case {
        std::string name;
        std::function<fs::path()> make;
        std::string refusal;  // empty: repairable and accepted after the repair
    };
    const std::vector<Case> cases{
        {"48-bit RGB", [&] { return write_picture("rgb16.tif", rgb16()); }, {}},
        {"64-bit RGBA", [&] { return write_picture("rgba16.tif", rgba16()); }, {}},
        {"12-bit grey", [&] { return write_picture("grey12.tif", grey12()); }, {}},
        {"36-bit RGB", [&] { return write_picture("rgb12.tif", rgb12()); }, {}},
        {"palette", [&] { return copy_media("tiff-palette-lzw.tif", "palette.tif"); }, {}},
        {"palette with alpha",
         [&] { return copy_media("tiff-palette-alpha-lzw.tif", "palette-alpha.tif"); },
         {}},
        {"PNG under a TIFF name", [&] { return copy_media("png-rgb.png", "png-rgb.tif"); }, {}},
        {"palette PNG under a TIFF name",
         [&] { return copy_media("png-palette.png", "png-palette.tif"); },
         {}},
        {"GIF under a TIFF name", [&] { return copy_media("gif-palette.gif", "gif.tif"); }, {}},
        {"JPEG under a TIFF name",
         [&] { return copy_media("tiff-jpeg-renamed.tif", "jpeg-renamed.tif"); },
         {}},
        {"JPEG-compressed YCbCr",
         [&] { return copy_media("tiff-rgb-jpeg-ycbcr.tif", "ycbcr.tif"); },
         {}},
        {"RGB with an unspecified extra sample",
         [&] { return write_picture("rgbx.tif", rgb_with_extra()); },
         {}},
        {"grey with an unspecified extra sample",
         [&] { return write_picture("greyx.tif", grey_with_extra()); },
         {}},
        {"CMYK", [&] { return copy_media("tiff-cmyk-lzw.tif", "cmyk.tif"); },
         "CMYK TIFFs are not accepted"},
        {"LAB", [&] { return copy_media("tiff-lab-lzw.tif", "lab.tif"); },
         "LAB TIFFs are not accepted"},
        {"32-bit integer grey",
         [&] { return copy_media("tiff-grey-int32-uncompressed.tif", "int32.tif"); },
         "32-bit and signed integer TIFFs are not accepted"},
        {"signed 16-bit grey", [&] { return write_picture("signed16.tif", signed_grey16()); },
         "32-bit and signed integer TIFFs are not accepted"},
        {"32-bit float grey",
         [&] { return copy_media("tiff-grey-float32-uncompressed.tif", "float.tif"); },
         "32-bit float TIFFs are not accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.make();
        const ScreenResult first = screen_file(file);
        EXPECT_FALSE(first.accepted);
        const std::vector<std::string>& codes = first.props.repair_issues;
        if (!c.refusal.empty()) {
            EXPECT_EQ(codes, std::vector<std::string>{"Reject"});
            EXPECT_TRUE(has_issue_starting(first.props, c.refusal));
            continue;
        }
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "Reject"), 0);
        const RepairOutcome outcome = repair_file(file, codes, catalog_);
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.changed);
        EXPECT_TRUE(outcome.message.starts_with("Repaired: ")) << outcome.message;
        const ScreenResult second = screen_file(file);
        EXPECT_TRUE(second.accepted) << second.props.format.value_or("");
        EXPECT_TRUE(second.props.repair_issues.empty());
    }
}

// Each conversion's pixels, read back by netpbm, against what netpbm reads from the original.
TEST_F(RepairFidelityTest, ConvertedPixelsMatchAnIndependentDecoder) {
    struct Case {
        std::string name;
        std::function<fs::path()> make;
        std::string step;
        unsigned tolerance;
    };
    const std::vector<Case> cases{
        {"48-bit RGB", [&] { return write_picture("rgb16.tif", rgb16()); }, "rgb;16->rgb", 0},
        {"palette", [&] { return copy_media("tiff-palette-lzw.tif", "palette.tif"); }, "p->rgb", 0},
        {"PNG under a TIFF name", [&] { return copy_media("png-rgb.png", "png-rgb.tif"); },
         "lzw compression applied", 0},
        {"palette PNG under a TIFF name",
         [&] { return copy_media("png-palette.png", "png-palette.tif"); },
         "lzw compression applied", 0},
        {"GIF under a TIFF name", [&] { return copy_media("gif-palette.gif", "gif.tif"); },
         "p->rgb", 0},
        {"RGB with an unspecified extra sample",
         [&] { return write_picture("rgbx.tif", rgb_with_extra()); }, "rgbx->rgb", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.make();
        const Pnm reference = read_with_netpbm(file);
        const RepairOutcome outcome = repair_file(file, {"flatten"}, catalog_);
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_NE(outcome.message.find(c.step), std::string::npos) << outcome.message;
        expect_pixels(read_with_netpbm(file), reference, c.tolerance, c.name);
    }
}

// netpbm reads no 12-bit TIFF, so the reference is the fixture's own values scaled to 8 bits.
TEST_F(RepairFidelityTest, TwelveBitSamplesAreScaledOverTheirWholeRange) {
    const auto scaled = [](unsigned v) { return (v * 255 + 2047) / 4095; };
    struct Case {
        std::string name;
        TiffPicture picture;
        std::string step;
        std::vector<unsigned> expected;
    };
    const std::vector<Case> cases{
        {"grey", grey12(), "i;16->l", {255, scaled(0x123)}},
        {"RGB", rgb12(), "rgb;12->rgb", {255, scaled(2048), scaled(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_picture(c.name + ".tif", c.picture);
        const RepairOutcome outcome = repair_file(file, {"flatten"}, catalog_);
        EXPECT_EQ(outcome.message, "Repaired: " + c.step);
        EXPECT_EQ(read_with_netpbm(file).samples, c.expected);
    }
}

// A saved selection is dropped, not painted in as alpha would be: the colours stay as stored
// (netpbm reads no grey TIFF with a second sample, so the reference is the fixture's values).
TEST_F(RepairFidelityTest, AnExtraSampleThatIsNotAlphaIsDropped) {
    struct Case {
        std::string name;
        TiffPicture picture;
        std::string step;
        std::vector<unsigned> expected;
    };
    const std::vector<Case> cases{
        {"RGB", rgb_with_extra(), "rgbx->rgb", {200, 100, 50, 10, 20, 30}},
        {"grey", grey_with_extra(), "la->l", {90, 180}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_picture(c.name + ".tif", c.picture);
        const RepairOutcome outcome = repair_file(file, {"flatten"}, catalog_);
        EXPECT_EQ(outcome.message, "Repaired: " + c.step);
        EXPECT_EQ(read_with_netpbm(file).samples, c.expected);
        EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_SAMPLESPERPIXEL), c.expected.size() / 2);
    }
}

TEST_F(RepairFidelityTest, AlphaIsFlattenedOverWhiteAfterScaling) {
    const fs::path file = write_picture("rgba16.tif", rgba16());
    const RepairOutcome outcome = repair_file(file, {"rgba;16"}, catalog_);
    EXPECT_EQ(outcome.message, "Repaired: rgba;16->rgb");
    const Pnm written = read_with_netpbm(file);
    // Opaque: scaled; fully transparent: white.
    EXPECT_EQ(written.samples, (std::vector<unsigned>{255, 128, 0, 255, 255, 255}));
}

// The tags of a file as ExifTool reads them, by group and name ("IFD0:Orientation").
nlohmann::json tags_by_group(const fs::path& file) {
    const testing::ProgramResult run =
        testing::run_program("/usr/bin/exiftool", {"-json", "-G1", "-n", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto parsed = nlohmann::json::parse(run.out, nullptr, false);
    return parsed.is_array() && !parsed.empty() ? parsed.front() : nlohmann::json::object();
}

void exiftool_set(const fs::path& file, const std::vector<std::string>& assignments) {
    std::vector<std::string> args{"-overwrite_original", "-q"};
    args.insert(args.end(), assignments.begin(), assignments.end());
    args.push_back(file.string());
    const testing::ProgramResult run = testing::run_program("/usr/bin/exiftool", args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(RepairFidelityTest, RotationKeepsTheArchivesMetadataAndTurnsWhatTheOperatorSees) {
    TiffPicture f;
    f.samples = 4;
    f.extra = EXTRASAMPLE_UNASSALPHA;
    f.orientation = 6;  // stored 2 × 1, seen 1 × 2: red above blue
    f.pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    f.resolution = std::make_pair(600.0f, 600.0f);
    f.icc_profile = testing::icc_profile_for("RGB ");
    f.text_tags = {{271, "ScanCo"}};
    const fs::path file = write_picture("scan.tif", f);
    exiftool_set(file,
                 {"-charset", "iptc=UTF8", "-IPTC:CodedCharacterSet=UTF8",
                  "-ExifIFD:DateTimeOriginal=1987:06:05 10:11:12", "-XMP-dc:Creator=Ann Archivist",
                  "-IPTC:Keywords=Łódź", "-IPTC:Caption-Abstract=Łódź 東京 café",
                  "-ExifIFD:ExifImageWidth=2", "-ExifIFD:ExifImageHeight=1"});
    const auto mtime = past(700'000'000);
    fs::last_write_time(file, mtime);

    const RepairOutcome outcome = rotate_file(file, "cw", {"Flatten"}, catalog_);
    EXPECT_EQ(outcome.message, "Repaired: rgba->rgb|orientation 6 applied|rotated -90 degrees");

    const nlohmann::json tags = tags_by_group(file);
    EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "1987:06:05 10:11:12");
    EXPECT_EQ(tags.value("XMP-dc:Creator", ""), "Ann Archivist");
    // Read back through the character set the file declares: a text written as Latin-1 would
    // come back with "?" for every other character.
    EXPECT_EQ(tags.value("IPTC:Keywords", ""), "Łódź");
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "Łódź 東京 café");
    EXPECT_EQ(tags.value("IFD0:Make", ""), "ScanCo");
    EXPECT_EQ(tags.value("IFD0:XResolution", 0.0), 600.0);
    EXPECT_EQ(tags.value("IFD0:Orientation", 0), 1);
    EXPECT_EQ(tags.value("IFD0:Compression", 0), COMPRESSION_LZW);
    EXPECT_EQ(tags.value("IFD0:ImageWidth", 0), 2);
    // Turned twice over (orientation 6, then clockwise), it is again 2 × 1.
    EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), 2);
    const testing::ProgramResult icc =
        testing::run_program("/usr/bin/exiftool", {"-b", "-icc_profile", file.string()});
    EXPECT_EQ(icc.out, f.icc_profile);

    // Red above blue turned clockwise: blue on the left, red on the right.
    const Pnm written = read_with_netpbm(file);
    EXPECT_EQ(written.samples, (std::vector<unsigned>{0, 0, 255, 255, 0, 0}));
    EXPECT_EQ(fs::last_write_time(file), mtime);
    const ScreenResult screened = screen_file(file);
    EXPECT_TRUE(screened.accepted);
    EXPECT_EQ(screened.props.capture_date, "1987-06-05");
    EXPECT_EQ(screened.props.date_source, "exif");
}

TEST_F(RepairFidelityTest, ResaveKeepsTheOrientationAsSeen) {
    TiffPicture f;
    f.samples = 4;
    f.extra = EXTRASAMPLE_UNASSALPHA;
    f.orientation = 8;  // stored 2 × 1 red, blue; seen 1 × 2 with blue above red
    f.pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    const fs::path file = write_picture("scan.tif", f);
    exiftool_set(file, {"-ExifIFD:ExifImageWidth=2", "-XMP-exif:PixelXDimension=2",
                        "-XMP-tiff:Orientation=8"});
    const RepairOutcome outcome = repair_file(file, {"Flatten"}, catalog_);
    EXPECT_EQ(outcome.message, "Repaired: rgba->rgb|orientation 8 applied");
    // Dimensions and orientation recorded for the stored picture would now be wrong.
    const nlohmann::json tags = tags_by_group(file);
    EXPECT_FALSE(tags.contains("ExifIFD:ExifImageWidth"));
    EXPECT_FALSE(tags.contains("XMP-exif:PixelXDimension"));
    EXPECT_FALSE(tags.contains("XMP-tiff:Orientation"));
    const Pnm written = read_with_netpbm(file);
    EXPECT_EQ(written.width, 1U);
    EXPECT_EQ(written.samples, (std::vector<unsigned>{0, 0, 255, 255, 0, 0}));
    EXPECT_EQ(testing::tiff_u16_tag(file, TIFFTAG_ORIENTATION), 1);
}

// The rewritten file keeps the original's modification time, whether that is older than its
// birth (a copy that kept its time) or younger (changed after it was made), and its date.
TEST_F(RepairFidelityTest, FileSystemDateAndModificationTimeSurviveTheRewrite) {
    struct Case {
        std::string name;
        std::function<fs::file_time_type()> mtime;
    };
    const std::vector<Case> cases{
        {"older than its birth", [] { return past(800'000'000); }},
        // A moment after the file's birth on the same day (the tests do not run at midnight).
        {"younger than its birth", [] { return fs::file_time_type::clock::now() + 2s; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write_picture(c.name + ".tif", rgb16());
        const auto mtime = c.mtime();
        fs::last_write_time(file, mtime);
        const ScreenResult before = screen_file(file);
        ASSERT_EQ(before.props.date_source, "filesystem");
        ASSERT_EQ(before.props.capture_date, filesystem_date(file));

        ASSERT_TRUE(repair_file(file, before.props.repair_issues, catalog_).success);
        EXPECT_EQ(fs::last_write_time(file), mtime);
        const ScreenResult after = screen_file(file);
        EXPECT_TRUE(after.accepted);
        EXPECT_EQ(after.props.capture_date, before.props.capture_date);
        EXPECT_EQ(after.props.date_source, "filesystem");
    }
}

// What describes only the source's stored layout is not carried into the new file, and a PNG's
// EXIF orientation is applied to the pixels as every other source's is, not copied.
TEST_F(RepairFidelityTest, LayoutTagsOfTheSourceAreNotCarried) {
    const fs::path ycbcr = copy_media("tiff-rgb-jpeg-ycbcr.tif", "ycbcr.tif");
    ASSERT_TRUE(tags_by_group(ycbcr).contains("IFD0:ReferenceBlackWhite"));
    ASSERT_TRUE(repair_file(ycbcr, {"compress_lzw"}, catalog_).success);
    const nlohmann::json tags = tags_by_group(ycbcr);
    EXPECT_EQ(tags.value("IFD0:PhotometricInterpretation", 0), PHOTOMETRIC_RGB);
    for (const char* tag : {"IFD0:ReferenceBlackWhite", "IFD0:YCbCrCoefficients",
                            "IFD0:YCbCrSubSampling", "IFD0:YCbCrPositioning"}) {
        EXPECT_FALSE(tags.contains(tag)) << tag;
    }

    // ExifTool writes no PNG under a TIFF name; the tag is set before the file takes that name.
    const fs::path png = folder_ / "turned-png.tif";
    exiftool_set(copy_media("png-rgb.png", "turned.png"), {"-EXIF:Orientation#=6"});
    fs::rename(folder_ / "turned.png", png);
    const Pnm stored = read_with_netpbm(png);
    const RepairOutcome outcome = repair_file(png, {"flatten"}, catalog_);
    EXPECT_NE(outcome.message.find("orientation 6 applied"), std::string::npos) << outcome.message;
    EXPECT_EQ(testing::tiff_u16_tag(png, TIFFTAG_ORIENTATION), 1);
    EXPECT_EQ(tags_by_group(png).value("IFD0:Orientation", 1), 1);
    const Pnm written = read_with_netpbm(png);
    ASSERT_EQ(written.width, stored.height);
    ASSERT_EQ(written.height, stored.width);
    // Turned clockwise: the stored bottom-left pixel is the top-left one now.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(written.samples[c],
                  stored.samples[std::size_t{stored.height - 1} * stored.width * 3 + c]);
    }
}

TEST_F(RepairFidelityTest, NothingToDoLeavesTheFileWithoutBackupOrRepairedRow) {
    for (const char* name :
         {"tiff-rgb-lzw.tif", "tiff-rgb-uncompressed.tif", "jpeg-rgb-no-exif.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path file = copy_media(name, std::string("again-") + name);
        const std::string before = testing::read_file(file);
        const RepairOutcome outcome = repair_file(file, {"compress_lzw", "flatten"}, catalog_);
        EXPECT_TRUE(outcome.success);
        EXPECT_FALSE(outcome.changed);
        EXPECT_EQ(outcome.message, REPAIR_UNCHANGED_MESSAGE);
        EXPECT_EQ(testing::read_file(file), before);
    }
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
    EXPECT_EQ(count_repair_reject_actions(catalog_ / REPAIR_REJECT_CSV_NAME),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// A repair that fails for a reason no repair can remove says so, so that the file can be flagged
// Reject; the file is left as it was, with no backup and no row claiming a repair.
TEST_F(RepairFidelityTest, FaultsNoRepairCanRemoveAskForTheRejectFlag) {
    struct Case {
        std::string name;
        std::function<fs::path()> make;
        double max_file_mb;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"pixels that cannot be decoded",
         [&] {
             const fs::path file = write_picture("damaged.tif", rgb16());
             testing::point_strips_past_the_end(file);
             return file;
         },
         MAX_FILE_MB, "Cannot decode image: "},
        {"over the limit after compression",
         [&] { return copy_media("tiff-rgb-uncompressed.tif", "large.tif"); }, 0.0001, "Still "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.make();
        const std::string before = testing::read_file(file);
        RepairPipelineOptions options;
        options.max_file_mb = c.max_file_mb;
        const RepairOutcome outcome = apply_pixel_repairs_and_commit(
            file, {"flatten", "check_mbs"}, catalog_, std::nullopt, {}, options);
        EXPECT_FALSE(outcome.success);
        EXPECT_TRUE(outcome.reject_reason.starts_with(c.reason)) << outcome.reject_reason;
        EXPECT_EQ(testing::read_file(file), before);
    }
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
    EXPECT_EQ(count_repair_reject_actions(catalog_ / REPAIR_REJECT_CSV_NAME).second, 0);
    // A failure that another attempt may overcome asks for no flag.
    const fs::path file = write_picture("rgb16.tif", rgb16());
    RepairPipelineOptions failing;
    failing.write_temp = [](const fs::path& path, std::string_view) {
        throw fs::filesystem_error("cannot write", path,
                                   std::make_error_code(std::errc::no_space_on_device));
    };
    const RepairOutcome outcome =
        apply_pixel_repairs_and_commit(file, {"flatten"}, catalog_, std::nullopt, {}, failing);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.reject_reason, "");
}

// A kill after the new content is in place and before its log row: the next look at the folder
// writes the row, once, and a repair that never reached its rename is only forgotten.
TEST_F(RepairFidelityTest, RepairCutOffBeforeItsRowIsRecordedOnce) {
    const fs::path file = write_picture("rgb16.tif", rgb16());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RepairPipelineOptions options;
        options.after_put_in_place = [] { ::_exit(0); };
        static_cast<void>(
            apply_pixel_repairs_and_commit(file, {"flatten"}, catalog_, std::nullopt, {}, options));
        ::_exit(1);  // not reached unless the hook was skipped
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(folder_ / "repaired" / "rgb16.tif"));
    EXPECT_TRUE(screen_file(file).accepted);
    const fs::path log = catalog_ / REPAIR_REJECT_CSV_NAME;
    ASSERT_EQ(count_repair_reject_actions(log).second, 0);

    const std::vector<std::string> lines = recover_interrupted_repairs(folder_, catalog_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines.front(),
              "Recorded the interrupted repair of rgb16.tif in repair_reject.csv: "
              "Repaired: rgb;16->rgb");
    EXPECT_EQ(count_repair_reject_actions(log).second, 1);
    const std::string text = testing::read_file(log);
    EXPECT_NE(text.find("F1-mill-OF300,rgb16.tif,flatten,Repaired: rgb;16->rgb"), std::string::npos)
        << text;
    EXPECT_TRUE(recover_interrupted_repairs(folder_, catalog_).empty());
    EXPECT_EQ(count_repair_reject_actions(log).second, 1);
}

TEST_F(RepairFidelityTest, RefusedLayoutLeavesTheFileAndAsksForAFreshScreening) {
    const fs::path file = copy_media("tiff-cmyk-lzw.tif", "cmyk.tif");
    const std::string before = testing::read_file(file);
    const RepairOutcome outcome = repair_file(file, {"cmyk"}, catalog_);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.rescreen);
    EXPECT_TRUE(outcome.message.starts_with("Cannot repair: CMYK TIFFs are not accepted"))
        << outcome.message;
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_FALSE(fs::exists(folder_ / "repaired"));
}

}  // namespace
}  // namespace tollbeck
