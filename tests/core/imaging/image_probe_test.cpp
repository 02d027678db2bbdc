/*
 * Tests how TIFF files are probed, decoded, screened and labelled. Each table-driven test writes
 * one fixture after another to the same file in a temporary directory. It then probes that file
 * and, when the probe succeeds, judges the decode: layouts must get a stable mode name, some
 * layouts must be refused with a reason, every storage arrangement must decode, and damaged pixel
 * data must surface libtiff's own message. The last two tests check the compression labels and
 * mode descriptions on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/imaging/image.h"
#include "core/imaging/probe.h"
#include "core/prescreener.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::TiffFixture;
using testing::write_tiff;

// One table row: the trace label, the fixture to write, and the mode name the probe must report.
struct LayoutCase {
    const char* name;
    TiffFixture fixture;
    const char* mode;
};

// Only the photometric interpretation, sample count, bit depth, sample format and extra-sample
// kinds change; every other field keeps TiffFixture's default. For example,
// layout(PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, {EXTRASAMPLE_ASSOCALPHA}) gives four unsigned
// 8-bit samples whose fourth is associated alpha.
TiffFixture layout(std::uint16_t photometric, std::uint16_t samples, std::uint16_t bits,
                   std::uint16_t sample_format = SAMPLEFORMAT_UINT,
                   std::vector<std::uint16_t> extra = {}) {
    TiffFixture f;
    f.photometric = photometric;
    f.samples = samples;
    f.bits = bits;
    f.sample_format = sample_format;
    f.extra_samples = std::move(extra);
    return f;
}

// Layouts the corpus does not hold: every one must get a stable mode name and decode.
TEST(ImageProbe, NamesTiffLayoutsOutsideTheCorpusAndDecodesThem) {
    // layout() has no byte-order argument, so the order is set afterwards; the expected mode is
    // still "I;16".
    TiffFixture big_endian_grey = layout(PHOTOMETRIC_MINISBLACK, 1, 16);
    big_endian_grey.big_endian = true;
    TiffFixture ycbcr = layout(PHOTOMETRIC_YCBCR, 3, 8);
    // Compression is set explicitly so that this case is uncompressed, as its label says.
    ycbcr.compression = COMPRESSION_NONE;
    const LayoutCase cases[] = {
        {"16-bit grey in big-endian order is the same layout", big_endian_grey, "I;16"},
        {"4-bit grey widens to 8-bit grey", layout(PHOTOMETRIC_MINISBLACK, 1, 4), "L"},
        {"4-bit palette", layout(PHOTOMETRIC_PALETTE, 1, 4), "P"},
        {"16-bit signed grey", layout(PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_INT), "I"},
        {"64-bit float grey", layout(PHOTOMETRIC_MINISBLACK, 1, 64, SAMPLEFORMAT_IEEEFP), "F"},
        {"48-bit colour is not RGB", layout(PHOTOMETRIC_RGB, 3, 16), "RGB;16"},
        {"64-bit colour with alpha",
         layout(PHOTOMETRIC_RGB, 4, 16, SAMPLEFORMAT_UINT, {EXTRASAMPLE_UNASSALPHA}), "RGBA;16"},
        {"associated alpha",
         layout(PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, {EXTRASAMPLE_ASSOCALPHA}), "RGBA"},
        {"unspecified extra sample",
         layout(PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, {EXTRASAMPLE_UNSPECIFIED}), "RGBX"},
        {"uncompressed YCbCr stays YCbCr", ycbcr, "YCbCr"},
        {"16-bit CMYK", layout(PHOTOMETRIC_SEPARATED, 4, 16), "CMYK;16"},
    };
    const TempDir dir;
    // Every case writes the same file name, so each write_tiff replaces the previous case's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "layout.tif";
        write_tiff(path, c.fixture);
        const ImageProbe probe = probe_image(path);
        // An ASSERT failure here leaves the whole test, so the cases after it are not run.
        ASSERT_TRUE(probe.info) << probe.error;
        EXPECT_EQ(probe.info->mode, c.mode);
        EXPECT_EQ(probe.info->container, ImageContainer::Tiff);
        const DecodeOutcome decoded = decode_image(path);
        EXPECT_TRUE(decoded.ok) << decoded.error;
    }
}

// A layout that only libtiff's RGBA reader takes would be read as unsigned samples, changing
// every value: its decode is refused, with the reason, rather than passed.
TEST(ImageProbe, RefusesToDecodeLayoutsThatCouldOnlyBeMisread) {
    const LayoutCase cases[] = {
        {"float colour", layout(PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP), "RGB;32F"},
        {"signed 8-bit grey", layout(PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_INT), "L"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "layout.tif";
        write_tiff(path, c.fixture);
        // The layout is still recognised; the refusal happens only at decode.
        ASSERT_TRUE(probe_image(path).info);
        const DecodeOutcome decoded = decode_image(path);
        EXPECT_FALSE(decoded.ok);
        EXPECT_THAT(decoded.error, ::testing::HasSubstr("signed or floating-point samples"));
        // The tag callback ignores the path and returns TagMap::object(), so the verdict rests on
        // the image itself.
        const ScreenResult screened =
            screen_file(path, [](const std::filesystem::path&) { return TagMap::object(); });
        EXPECT_FALSE(screened.accepted);
        // One refused decode shows in three places: screening rejects the file, the repair issues
        // are exactly {"Reject"}, and load_image yields no image.
        EXPECT_EQ(screened.props.repair_issues, std::vector<std::string>{"Reject"});
        EXPECT_FALSE(load_image(path).image);
    }
}

// Tiles, strips too large to hold and separate colour planes each take their own decode path.
TEST(ImageProbe, DecodesEveryTiffStorageArrangement) {
    TiffFixture tiled;
    tiled.width = 600;
    tiled.height = 500;
    // 256-pixel tiles over 600 × 500 need 3 tiles across and 2 down, so the edge tiles reach past
    // the picture.
    tiled.tile_size = 256;
    // 18 MB is 3000 × 2000 pixels at three bytes each.
    TiffFixture one_large_strip;  // 18 MB decoded: read scanline by scanline
    one_large_strip.width = 3000;
    one_large_strip.height = 2000;
    one_large_strip.rows_per_strip = 0;
    // Copied from one_large_strip, so rows_per_strip stays 0; 4200 × 4100 is about 17 million
    // one-byte samples per plane.
    TiffFixture large_planes = one_large_strip;  // 17 MB per plane
    large_planes.width = 4200;
    large_planes.height = 4100;
    large_planes.planar = PLANARCONFIG_SEPARATE;
    // Same single strip as one_large_strip, but stored without compression.
    TiffFixture uncompressed_single_strip = one_large_strip;
    uncompressed_single_strip.compression = COMPRESSION_NONE;
    const std::pair<const char*, TiffFixture> cases[] = {
        {"tiled", tiled},
        {"one large strip", one_large_strip},
        {"separate planes in large strips", large_planes},
        {"uncompressed single strip", uncompressed_single_strip},
    };
    const TempDir dir;
    for (const auto& [name, fixture] : cases) {
        SCOPED_TRACE(name);
        const auto path = dir / "arrangement.tif";
        write_tiff(path, fixture);
        const ImageProbe probe = probe_image(path);
        ASSERT_TRUE(probe.info) << probe.error;
        EXPECT_EQ(probe.info->width, fixture.width);
        EXPECT_EQ(probe.info->height, fixture.height);
        const DecodeOutcome decoded = decode_image(path);
        EXPECT_TRUE(decoded.ok) << decoded.error;
    }
}

// The pixel data precede the directory in these files: spoiling bytes right after the header
// damages the compressed data of the first tile or strip.
TEST(ImageProbe, ReportsDamagedPixelDataWithLibtiffsMessage) {
    TiffFixture tiled;
    tiled.width = 512;
    tiled.height = 512;
    tiled.tile_size = 256;
    tiled.compression = COMPRESSION_ADOBE_DEFLATE;
    TiffFixture one_large_strip;
    one_large_strip.width = 3000;
    one_large_strip.height = 2000;
    one_large_strip.rows_per_strip = 0;
    one_large_strip.compression = COMPRESSION_ADOBE_DEFLATE;
    const std::pair<const char*, TiffFixture> cases[] = {{"tiled", tiled},
                                                         {"one large strip", one_large_strip}};
    const TempDir dir;
    for (const auto& [name, fixture] : cases) {
        SCOPED_TRACE(name);
        const auto path = dir / "damaged.tif";
        write_tiff(path, fixture);
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            // Offset 8 is just past the classic 8-byte TIFF header. Opening for both input and
            // output overwrites the 64 bytes in place without truncating the file, and the inner
            // block closes the stream before the probe.
            file.seekp(8);
            const std::string junk(64, '\x5A');
            file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        // The directory follows the pixel data and is left intact, so the probe still succeeds.
        ASSERT_TRUE(probe_image(path).info);
        const DecodeOutcome decoded = decode_image(path);
        EXPECT_FALSE(decoded.ok);
        // Both fixtures use Deflate, so the failure comes from libtiff's Deflate decoder, whose
        // message names ZIPDecode.
        EXPECT_NE(decoded.error.find("ZIPDecode"), std::string::npos) << decoded.error;
    }
}

TEST(ImageProbe, NamesCompressionValues) {
    // A missing compression value reads as "uncompressed"; an unknown value such as 12345 falls
    // back to "compression 12345".
    EXPECT_EQ(tiff_compression_label(std::nullopt), "uncompressed");
    EXPECT_EQ(tiff_compression_label(COMPRESSION_ADOBE_DEFLATE), "Deflate");
    EXPECT_EQ(tiff_compression_label(COMPRESSION_CCITTFAX4), "Group 4 fax");
    EXPECT_EQ(tiff_compression_label(COMPRESSION_JP2000), "JPEG 2000");
    EXPECT_EQ(tiff_compression_label(COMPRESSION_LZMA), "LZMA");  // libtiff's own name
    EXPECT_EQ(tiff_compression_label(12345), "compression 12345");
}

TEST(ImageProbe, DescribesModes) {
    // The trailing space is part of the expected text; an unknown mode such as "PA" comes back
    // unchanged.
    EXPECT_EQ(mode_description("P"), "color-map 8-bit ");
    EXPECT_EQ(mode_description("I;16"), "16-bit integer");
    EXPECT_EQ(mode_description("PA"), "PA");
}

}  // namespace
}  // namespace tollbeck
