/*
 * Exercises the imaging library's loading, display decoding, pixel conversion and encoding against
 * corpus files under the test data directory and against pictures built inside the tests. load_ok
 * and display_ok wrap load_image and decode_rgb_for_display, so a failed read becomes a test
 * failure that carries its reason while the test goes on with an empty picture. Pictures with a
 * chosen layout come from the TiffPicture fixture written by write_tiff_picture, or from
 * grey_tiff, which assembles TIFF bytes by hand so that strip layout, compression and directory
 * position are exactly known. Encoding tests write a loaded picture, read the copy back with
 * load_image and compare its pixels, mode and tags with the source.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

#include "core/imaging/image.h"
#include "fixtures/pictures.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::test_data_dir;
using testing::TiffPicture;

// Only builds the path; a name with no file behind it, such as no-such-file.tif, still gives a
// path, which the refusal tests rely on.
std::filesystem::path media(const std::string& name) { return test_data_dir() / "media" / name; }

// A failed load is recorded as a non-fatal failure with its error text, and an empty Image is
// returned so the test keeps running; later checks on that empty picture then fail as well,
// instead of the test dereferencing an empty optional.
Image load_ok(const std::filesystem::path& path) {
    ImageLoad loaded = load_image(path);
    EXPECT_TRUE(loaded.image) << path << ": " << loaded.error;
    return loaded.image ? std::move(*loaded.image) : Image{};
}

// Same pattern as load_ok for the display decoder; the options pass through unchanged and default
// to a value-initialised DisplayOptions.
RgbImage display_ok(const std::filesystem::path& path, const DisplayOptions& options = {}) {
    RgbDecode decoded = decode_rgb_for_display(path, options);
    EXPECT_TRUE(decoded.image) << path << ": " << decoded.error;
    return decoded.image ? std::move(*decoded.image) : RgbImage{};
}

// Despite its name it takes any sample count and alpha kind; colour and bits keep the Image
// defaults, so callers building grey pictures set colour afterwards.
Image rgb8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
           std::uint16_t samples = 3, Alpha alpha = Alpha::None) {
    Image image;
    image.width = width;
    image.height = height;
    image.samples = samples;
    image.alpha = alpha;
    image.pixels = std::move(pixels);
    return image;
}

// Every corpus file is the same 48×32 picture stored in a different layout, so the mode is the
// only expectation that differs per file.
TEST(LoadImage, NamesTheModeOfEveryCorpusLayout) {
    const std::map<std::string, std::string> expected{
        {"tiff-bilevel-uncompressed.tif", "1"},
        {"tiff-bilevel-group4.tif", "1"},
        {"tiff-grey-lzw.tif", "L"},
        {"tiff-grey-deflate.tif", "L"},
        {"tiff-grey-deflate-32946.tif", "L"},
        {"tiff-grey-packbits.tif", "L"},
        {"tiff-rgb-uncompressed.tif", "RGB"},
        {"tiff-rgb-lzw.tif", "RGB"},
        {"tiff-rgb-jpeg-ycbcr.tif", "RGB"},
        {"tiff-rgb-jpeg-rgb.tif", "RGB"},
        {"tiff-rgba-lzw.tif", "RGBA"},
        {"tiff-grey-alpha-lzw.tif", "LA"},
        {"tiff-grey-16bit-uncompressed.tif", "I;16"},
        {"tiff-grey-int32-uncompressed.tif", "I"},
        {"tiff-grey-float32-uncompressed.tif", "F"},
        {"tiff-palette-lzw.tif", "P"},
        {"tiff-palette-alpha-lzw.tif", "PA"},
        {"tiff-cmyk-lzw.tif", "CMYK"},
        {"tiff-lab-lzw.tif", "LAB"},
        {"tiff-rgb-no-compression-tag.tif", "RGB"},
        {"tiff-jpeg-renamed.tif", "RGB"},
        {"tiff-rgb-two-pages-lzw.tif", "RGB"},
        {"jpeg-grey.jpg", "L"},
        {"jpeg-cmyk-adobe.jpg", "CMYK"},
        {"jpeg-rgb-no-exif.jpg", "RGB"},
        {"tiff-rgb-lzw-metadata-tags-orientation-6.tif", "RGB"},
    };
    for (const auto& [name, mode] : expected) {
        const Image image = load_ok(media(name));
        EXPECT_EQ(pixel_mode(image), mode) << name;
        EXPECT_EQ(image.width, 48U) << name;
        EXPECT_EQ(image.height, 32U) << name;
        // The buffer must be exactly width × height × bytes per pixel, so rows carry no padding:
        // for RGB that is 48 × 32 × 3 = 4608 bytes.
        EXPECT_EQ(image.pixels.size(), 48U * 32U * bytes_per_pixel(image)) << name;
    }
    // The two-page file loads as one picture but still reports both pages in page_count.
    EXPECT_EQ(load_ok(media("tiff-rgb-two-pages-lzw.tif")).page_count, 2);
    EXPECT_EQ(load_ok(media("tiff-rgb-lzw.tif")).page_count, 1);
}

// Missing, empty, truncated and non-image files must all come back as an empty image with a
// non-empty reason, never as an exception or an empty message.
TEST(LoadImage, RefusesDamagedAndForeignFilesWithAReason) {
    for (const char* name :
         {"jpeg-rgb-truncated.jpg", "tiff-rgb-lzw-truncated.tif", "empty-file.jpg",
          "pdfa-2b-ghostscript.pdf", "random-200-bytes.xyz", "no-such-file.tif"}) {
        const ImageLoad loaded = load_image(media(name));
        EXPECT_FALSE(loaded.image) << name;
        EXPECT_FALSE(loaded.error.empty()) << name;
    }
    // The truncated JPEG's reason carries libjpeg's own "Premature end" wording.
    EXPECT_NE(load_image(media("jpeg-rgb-truncated.jpg")).error.find("Premature end"),
              std::string::npos);
    // PNG and GIF are read too, for a picture delivered under a TIFF name; as 8-bit RGB.
    EXPECT_EQ(pixel_mode(load_ok(media("png-rgb.png"))), "RGB");
    EXPECT_EQ(pixel_mode(load_ok(media("gif-palette.gif"))), "RGB");

    // Cut inside the headers: libjpeg gives up with a fatal error, which must come back as a
    // reason rather than end the process.
    TempDir dir;
    for (const char* name : {"jpeg-rgb-no-exif.jpg", "tiff-rgb-lzw.tif"}) {
        // Keeping only the first 40 bytes cuts each file inside its headers; both files are
        // written to the same path in turn, each overwriting the last.
        testing::write_file(dir / "cut", testing::read_file(media(name)).substr(0, 40));
        const ImageLoad cut = load_image(dir / "cut");
        EXPECT_FALSE(cut.image) << name;
        EXPECT_FALSE(cut.error.empty()) << name;
        // The display decoder must refuse the same cut file as well, not only load_image.
        EXPECT_FALSE(decode_rgb_for_display(dir / "cut").image) << name;
    }
}

TEST(LoadImage, ReadsTheMetadataARewriteCarries) {
    const Image tagged = load_ok(media("tiff-rgb-lzw-metadata-tags-orientation-6.tif"));
    std::map<std::uint32_t, std::string> tags;
    for (const auto& t : tagged.text_tags) tags[t.tag] = t.value;
    // Seven text tags are expected; tag 306 is the TIFF DateTime field, checked here with its
    // stored text.
    EXPECT_EQ(tags.size(), 7U);
    EXPECT_EQ(tags[306], "2021:03:04 05:06:07");
    EXPECT_EQ(tagged.orientation, 6);

    const Image jpeg = load_ok(media("jpeg-rgb-exif-datetimeoriginal.jpg"));
    // The EXIF block keeps its six-byte "Exif" identifier with two NUL bytes, so the expected
    // prefix is built with an explicit length.
    EXPECT_TRUE(jpeg.exif.starts_with(std::string("Exif\0\0", 6)));
    EXPECT_TRUE(load_ok(media("jpeg-rgb-no-exif.jpg")).exif.empty());
}

// Lossless stores of one picture must decode to the same pixels, whatever the codec, predictor,
// photometric sense or missing compression tag.
TEST(DecodeForDisplay, LosslessVariantsOfOnePictureAgree) {
    // Each inner list holds lossless stores of one picture; the first file of a group is the
    // reference the others must match byte for byte.
    const std::vector<std::vector<std::string>> groups{
        {"tiff-rgb-uncompressed.tif", "tiff-rgb-lzw.tif", "tiff-rgb-no-compression-tag.tif",
         "tiff-rgb-two-pages-lzw.tif"},
        {"tiff-grey-lzw.tif", "tiff-grey-deflate.tif", "tiff-grey-deflate-32946.tif",
         "tiff-grey-packbits.tif"},
        {"tiff-bilevel-uncompressed.tif", "tiff-bilevel-group4.tif"},
    };
    for (const auto& group : groups) {
        const RgbImage first = display_ok(media(group[0]));
        for (std::size_t i = 1; i < group.size(); ++i) {
            EXPECT_EQ(display_ok(media(group[i])).pixels, first.pixels) << group[i];
        }
    }
    // Bilevel pixels are pure black or white in either photometric sense.
    for (const std::uint8_t v : display_ok(media("tiff-bilevel-group4.tif")).pixels) {
        // Any grey level between 0 and 255 would mean the bilevel data was read with the wrong
        // photometric sense or bit packing.
        ASSERT_TRUE(v == 0 || v == 255);
    }
}

TEST(DecodeForDisplay, AppliesOrientationAndReducesWhileDecoding) {
    // Orientation 6 swaps the sides, so the 48×32 stored picture is shown 32 wide.
    EXPECT_EQ(display_ok(media("jpeg-rgb-orientation-6.jpg")).width, 32U);
    const RgbImage raw =
        display_ok(media("jpeg-rgb-orientation-6.jpg"), {0, OrientationHandling::Ignore});
    EXPECT_EQ(raw.width, 48U);
    EXPECT_EQ(raw.height, 32U);
    const RgbImage tiff = display_ok(media("tiff-rgb-lzw-metadata-tags-orientation-6.tif"));
    EXPECT_EQ(tiff.width, 32U);
    EXPECT_EQ(tiff.height, 48U);

    // A bound of 16 on the 48×32 picture gives 16 wide and 32 × 16 / 48 ≈ 10.7 rows, which comes
    // out as 11; a bound of 10 gives 6.7, which comes out as 7.
    const RgbImage small_tiff = display_ok(media("tiff-cmyk-lzw.tif"), {16});
    EXPECT_EQ(small_tiff.width, 16U);
    EXPECT_EQ(small_tiff.height, 11U);
    const RgbImage small_jpeg = display_ok(media("jpeg-grey.jpg"), {10});
    EXPECT_EQ(small_jpeg.width, 10U);
    EXPECT_EQ(small_jpeg.height, 7U);
    EXPECT_EQ(small_jpeg.pixels.size(), 10U * 7U * 3U);

    for (const char* name :
         {"tiff-lab-lzw.tif", "tiff-palette-alpha-lzw.tif", "tiff-grey-float32-uncompressed.tif",
          "tiff-rgb-jpeg-ycbcr.tif", "jpeg-cmyk-adobe.jpg", "tiff-grey-int32-uncompressed.tif"}) {
        // A bound of 200 exceeds both sides, so these unusual layouts (Lab, palette with alpha,
        // float, int32, YCbCr JPEG, Adobe CMYK) must each come back full size as 3-byte RGB.
        const RgbImage image = display_ok(media(name), {200});
        EXPECT_EQ(image.pixels.size(), 48U * 32U * 3U) << name;
    }
}

// Only a file that is no JPEG, TIFF, PNG or GIF may be offered to another reader; a damaged one
// must stay a failure, since other readers show a cut JPEG padded with grey.
TEST(DecodeForDisplay, TellsForeignFilesFromDamagedOnes) {
    // foreign_format is true only for files that are not a recognised picture format; truncated
    // pictures and a missing file must report false.
    const std::map<std::string, bool> foreign{
        {"random-200-bytes.xyz", true},    {"pdfa-2b-ghostscript.pdf", true},
        {"jpeg-rgb-truncated.jpg", false}, {"tiff-rgb-lzw-truncated.tif", false},
        {"no-such-file.png", false},
    };
    for (const auto& [name, expected] : foreign) {
        const RgbDecode decoded = decode_rgb_for_display(media(name), {200});
        EXPECT_FALSE(decoded.image) << name;
        EXPECT_EQ(decoded.foreign_format, expected) << name;
    }
}

TEST(DecodeForDisplay, TurnsPixelsAsTheOrientationTagSays) {
    TempDir dir;
    // One row, red then blue. Orientation 6 stands it up with red on top; 8 with blue on top.
    for (const auto& [orientation, top] :
         std::vector<std::pair<std::uint16_t, int>>{{6, 255}, {8, 0}}) {
        // The fixture's default is used for everything else, and the 6 pixel bytes make it one row
        // of two RGB pixels.
        TiffPicture f;
        f.orientation = orientation;
        f.pixels = {255, 0, 0, 0, 0, 255};
        write_tiff_picture(dir / "turned.tif", f);
        const RgbImage image = display_ok(dir / "turned.tif");
        ASSERT_EQ(image.width, 1U);
        ASSERT_EQ(image.height, 2U);
        // pixels[0] is the red sample of the top pixel after turning: 255 when red ends on top
        // (orientation 6), 0 when blue does (orientation 8); pixels[3] is the bottom pixel's red
        // sample.
        EXPECT_EQ(image.pixels[0], top) << orientation;
        EXPECT_EQ(image.pixels[3], 255 - top) << orientation;
    }
    // The EXIF orientation of a JPEG, from a block written by hand.
    std::vector<std::uint8_t> grey(16 * 8, 128);
    // A 16×8 grey JPEG whose EXIF asks for orientation 8 must be shown 8 wide and 16 tall.
    testing::write_jpeg_picture(dir / "exif.jpg", 16, 8, 1, grey,
                                testing::exif_block_with_orientation(8));
    const RgbImage jpeg = display_ok(dir / "exif.jpg");
    EXPECT_EQ(jpeg.width, 8U);
    EXPECT_EQ(jpeg.height, 16U);
    // The loaded Image reports the EXIF orientation value itself.
    EXPECT_EQ(load_ok(dir / "exif.jpg").orientation, 8);
}

// An 8-bit grey TIFF in PackBits, little-endian, standing as orientation 6 asks, with its
// directory before its strips as scanners write them. With two samples the second is an
// unspecified extra sample, which sends the picture through libtiff's RGBA reader.
std::string grey_tiff(std::uint32_t side, std::uint32_t rows_per_strip, std::uint16_t samples) {
    // Strips round up: a 2900-row side in 16-row strips needs 182 strips, the last holding 2900 −
    // 181 × 16 = 4 rows.
    const std::uint32_t strips = (side + rows_per_strip - 1) / rows_per_strip;
    const std::uint32_t row_bytes = side * samples;
    // Every row is coded as literal runs of at most 128 bytes.
    const std::uint32_t coded_row = row_bytes + (row_bytes + 127) / 128;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    // Standard TIFF tags in ascending order as the format requires: width, length, bits per
    // sample, compression (32773 is PackBits), photometric 1 (BlackIsZero), strip offsets,
    // orientation, samples per pixel, rows per strip and strip byte counts. The value 0x80008
    // packs two 16-bit 8s into the four-byte field, enough for either sample count.
    std::vector<Entry> entries{
        {256, 4, 1, side},  {257, 4, 1, side},    {258, 3, samples, 0x80008},
        {259, 3, 1, 32773}, {262, 3, 1, 1},       {273, 4, strips, 0},
        {274, 3, 1, 6},     {277, 3, 1, samples}, {278, 4, 1, rows_per_strip},
        {279, 4, strips, 0}};
    // ExtraSamples with value 0 (unspecified) goes last so the tags stay sorted.
    if (samples == 2) entries.push_back({338, 3, 1, 0});
    // Directory size: 8 header bytes, a 2-byte entry count, 12 bytes per entry and a 4-byte
    // next-directory offset; with 10 entries that is 134.
    const auto arrays_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    // With more than one strip, the offset and count arrays (4 bytes per strip each) sit between
    // directory and data; a single strip's offset and count fit inline in their entries. For 182
    // strips data starts at 134 + 1456 = 1590.
    const std::uint32_t data_at = strips > 1 ? arrays_at + 8 * strips : arrays_at;
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t s = 0; s < strips; ++s) {
        // Every strip before this one holds a full rows_per_strip rows, so offsets step by a fixed
        // amount.
        offsets.push_back(data_at + s * rows_per_strip * coded_row);
        // The last strip may be short, so its count is taken from the rows actually left.
        counts.push_back(std::min(rows_per_strip, side - s * rows_per_strip) * coded_row);
    }
    // Entries 5 and 9 are strip offsets and strip byte counts by position; reordering the entry
    // list would patch the wrong tags.
    entries[5].value = strips > 1 ? arrays_at : offsets[0];
    entries[9].value = strips > 1 ? arrays_at + 4 * strips : counts[0];

    // "II" marks little-endian order, followed by the magic number 42 and the directory offset 8.
    std::string file("II*\0", 4);
    const auto put = [&file](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    // A zero next-directory offset makes this the only page.
    put(0, 4);
    if (strips > 1) {
        for (const std::uint32_t v : offsets) put(v, 4);
        for (const std::uint32_t v : counts) put(v, 4);
    }
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < row_bytes; x += 128) {
            const std::uint32_t run = std::min(128U, row_bytes - x);
            // A PackBits literal run header stores the run length minus one.
            file.push_back(static_cast<char>(run - 1));
            for (std::uint32_t i = x; i < x + run; ++i) {
                // The first sample of column x on row y is (7x + 13y) mod 256 and any second
                // sample is 0x55, so each position can be told apart after turning.
                file.push_back(static_cast<char>(i % samples ? 0x55 : (i / samples * 7 + y * 13)));
            }
        }
    }
    return file;
}

// Counts the entries of /proc/self/fd; the iterator's own descriptor is in the listing each time,
// so counts taken the same way compare equally.
std::size_t open_descriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// One picture in 16-row strips, in one strip too large for a single buffer, and with an extra
// sample that libtiff's RGBA reader decodes strip by strip: the same pixels from each, shown or
// loaded whole for a rewrite. Cut halfway through its strips, as a copy broken off, each fails
// with a reason (for a rewrite too, which must not save the lost half as a picture) and leaves
// no descriptor open.
TEST(DecodeForDisplay, ReadsEveryStripLayoutFromTheFileAndFailsCutOnes) {
    // 2900 × 2900 = 8,410,000 one-byte samples.
    constexpr std::uint32_t SIDE = 2900;  // 8.4 MB of samples: above one strip buffer
    const struct {
        const char* name;
        std::uint32_t rows_per_strip;
        std::uint16_t samples;
    } layouts[] = {{"strips.tif", 16, 1}, {"one-strip.tif", SIDE, 1}, {"extra.tif", 16, 2}};
    TempDir dir;
    std::optional<RgbImage> first;
    std::optional<Image> first_loaded;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string whole = grey_tiff(SIDE, layout.rows_per_strip, layout.samples);
        testing::write_file(dir / layout.name, whole);
        // Taken before both the whole and the cut reads, so a descriptor left open by either shows
        // in the final comparison.
        const std::size_t descriptors = open_descriptors();
        const RgbImage image = display_ok(dir / layout.name);
        ASSERT_EQ(image.pixels.size(), std::size_t{SIDE} * SIDE * 3);
        if (!first) {
            // Orientation 6 stands the first stored row up as the right-hand column.
            EXPECT_EQ(image.pixels[3 * (SIDE - 1)], 0);
            EXPECT_EQ(image.pixels[3 * (2 * SIDE - 1)], 7);
            EXPECT_EQ(image.pixels[3 * (SIDE - 2)], 13);
            first = image;
        } else {
            EXPECT_TRUE(image.pixels == first->pixels);
        }
        ImageLoad loaded = load_image(dir / layout.name);
        ASSERT_TRUE(loaded.image) << loaded.error;
        ASSERT_EQ(loaded.image->width, SIDE);
        // The first sample of each pixel: an extra sample sends the picture through libtiff's RGBA
        // reader, which gives it as grey RGB.
        std::vector<std::uint8_t> grey;
        // Steps by the loaded sample count, so for a one-sample picture this copies every byte,
        // and for grey RGB it takes the first channel.
        for (std::size_t i = 0; i < loaded.image->pixels.size(); i += loaded.image->samples) {
            grey.push_back(loaded.image->pixels[i]);
        }
        if (!first_loaded) {
            // Stored column 1 of row 0 is 7, so the loaded pixels keep the stored order, not the
            // turned one.
            EXPECT_EQ(grey[1], 7);
            first_loaded = std::move(*loaded.image);
        } else {
            EXPECT_TRUE(grey == first_loaded->pixels);
        }

        // The directory sits at the front, so half the file still opens as a TIFF while its later
        // strips are gone.
        testing::write_file(dir / "cut.tif", whole.substr(0, whole.size() / 2));
        const RgbDecode cut = decode_rgb_for_display(dir / "cut.tif", {200});
        EXPECT_FALSE(cut.image);
        EXPECT_FALSE(cut.error.empty());
        // The header still reads as TIFF, so the failure must count as damage rather than a
        // foreign format.
        EXPECT_FALSE(cut.foreign_format);
        EXPECT_FALSE(load_image(dir / "cut.tif").image);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    const std::size_t descriptors = open_descriptors();
    // The truncated JPEG must release its descriptor too.
    EXPECT_FALSE(decode_rgb_for_display(media("jpeg-rgb-truncated.jpg"), {200}).image);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(Flatten, PaintsOverWhiteWithAlphaAsMask) {
    // Pixels: opaque, transparent, half, quarter.
    Image rgba = rgb8(4, 1, {200, 100, 0, 255, 200, 100, 0, 0, 200, 100, 0, 128, 100, 100, 100, 64},
                      4, Alpha::Unassociated);
    // Half alpha over white: 200 × 128/255 + 255 × 127/255 ≈ 227, 100 gives ≈ 177 and 0 gives 127;
    // the quarter-alpha grey 100 gives 100 × 64/255 + 191 ≈ 216.
    ASSERT_TRUE(flatten_alpha_over_white(rgba));
    EXPECT_EQ(pixel_mode(rgba), "RGB");
    EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{200, 100, 0, 255, 255, 255, 227, 177, 127,
                                                      216, 216, 216}));

    Image la = rgb8(3, 1, {0, 0, 0, 255, 50, 128}, 2, Alpha::Unassociated);
    la.colour = ColourModel::Grey;
    ASSERT_TRUE(flatten_alpha_over_white(la));
    EXPECT_EQ(pixel_mode(la), "L");
    // Grey with alpha: alpha 0 gives white 255, alpha 255 keeps 0, and 50 at alpha 128 gives 25.1
    // + 127 ≈ 152.
    EXPECT_EQ(la.pixels, (std::vector<std::uint8_t>{255, 0, 152}));

    // Premultiplied colour already holds the alpha: only the white share is added.
    Image associated = rgb8(1, 1, {100, 50, 0, 128}, 4, Alpha::Associated);
    ASSERT_TRUE(flatten_alpha_over_white(associated));
    // Associated colour is already scaled, so each sample only gains 127 of white: 100 → 227, 50 →
    // 177, 0 → 127.
    EXPECT_EQ(associated.pixels, (std::vector<std::uint8_t>{227, 177, 127}));

    Image rgb = rgb8(1, 1, {1, 2, 3});
    // With no alpha, false is returned and the pixels stay untouched.
    EXPECT_FALSE(flatten_alpha_over_white(rgb));
    EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Grey16, SpreadsTheFullRangeInsteadOfClipping) {
    const std::vector<std::uint16_t> values{0, 255, 257, 32768, 65535};
    Image image;
    image.width = static_cast<std::uint32_t>(values.size());
    image.height = 1;
    image.colour = ColourModel::Grey;
    image.samples = 1;
    image.bits = 16;
    image.pixels.resize(values.size() * 2);
    // The 16-bit values are copied in host byte order.
    std::memcpy(image.pixels.data(), values.data(), image.pixels.size());
    ASSERT_EQ(pixel_mode(image), "I;16");
    ASSERT_TRUE(grey16_to_grey8(image));
    EXPECT_EQ(pixel_mode(image), "L");
    // The expected bytes match v / 257 rounded to nearest: 255 and 257 both give 1, 32768 gives
    // 128, 65535 gives 255.
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{0, 1, 1, 128, 255}));
}

// Unsigned 32-bit grey is shown over its whole range: black, middle grey and white, not white
// for every value above 255. Signed 32-bit scans hold 16-bit measurements (over the whole signed
// range they were all black): 0 to 65535 span black to white, negatives are black.
TEST(DecodeForDisplay, Grey32IsScaledOverItsRange) {
    struct Case {
        std::uint16_t format;
        std::vector<std::uint32_t> values;
    } cases[] = {
        {SAMPLEFORMAT_UINT, {0, 0x80000000U, 0xFFFFFFFFU, 1000}},
        {SAMPLEFORMAT_INT, {0, 32768, 65535, 0x80000000U}},  // the last is negative
    };
    const std::vector<std::uint8_t> expected{0, 128, 255, 0};
    TempDir dir;
    for (const Case& c : cases) {
        TiffPicture f;
        f.width = 4;
        f.height = 1;
        f.samples = 1;
        f.bits = 32;
        f.photometric = PHOTOMETRIC_MINISBLACK;
        f.sample_format = c.format;
        f.pixels.resize(16);
        // Four 32-bit values fill the 16 bytes, copied in host byte order.
        std::memcpy(f.pixels.data(), c.values.data(), 16);
        write_tiff_picture(dir / "grey32.tif", f);
        const RgbImage shown = display_ok(dir / "grey32.tif");
        ASSERT_EQ(shown.pixels.size(), 12U) << c.format;
        for (std::size_t x = 0; x < 4; ++x) {
            // Only the red channel of each RGB pixel is checked.
            EXPECT_EQ(shown.pixels[3 * x], expected[x]) << "format " << c.format << " x " << x;
        }
    }
}

TEST(QuarterTurn, SwapsSidesWithoutResampling) {
    // a b c      d a      c f
    // d e f  cw: e b  ccw: b e
    //            f c      a d
    Image image = rgb8(3, 2, {'a', 'b', 'c', 'd', 'e', 'f'}, 1);
    image.colour = ColourModel::Grey;
    Image cw = image;
    // -90 turns clockwise: the bottom-left d moves to the top-left, giving rows "da", "eb", "fc".
    quarter_turn(cw, -90);
    EXPECT_EQ(cw.width, 2U);
    EXPECT_EQ(cw.height, 3U);
    EXPECT_EQ(std::string(cw.pixels.begin(), cw.pixels.end()), "daebfc");
    Image ccw = image;
    quarter_turn(ccw, 90);
    EXPECT_EQ(std::string(ccw.pixels.begin(), ccw.pixels.end()), "cfbead");
    // Turning back the other way must restore the original pixels exactly.
    quarter_turn(ccw, -90);
    EXPECT_EQ(ccw.pixels, image.pixels);
}

// Pairs the mode a load must report with the fixture that should produce it.
struct RoundTripCase {
    const char* mode;
    TiffPicture fixture;
};

TEST(EncodeTiff, RoundTripsEveryLayoutLosslesslyWithLzw) {
    auto make = [](std::uint16_t samples, std::uint16_t bits, std::uint16_t photometric,
                   std::uint16_t format = 1, std::optional<std::uint16_t> extra = {}) {
        TiffPicture f;
        f.width = 5;
        f.height = 3;
        f.samples = samples;
        f.bits = bits;
        f.photometric = photometric;
        f.sample_format = format;
        f.extra = extra;
        // Rows round up to whole bytes: five 1-bit pixels take 1 byte, five 16-bit RGB pixels take
        // 30.
        const std::size_t row = (std::size_t{f.width} * samples * bits + 7) / 8;
        f.pixels.resize(row * f.height);
        for (std::size_t i = 0; i < f.pixels.size(); ++i)
            f.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
        return f;
    };
    std::vector<RoundTripCase> cases{
        {"1", make(1, 1, PHOTOMETRIC_MINISBLACK)},
        {"L", make(1, 8, PHOTOMETRIC_MINISBLACK)},
        {"LA", make(2, 8, PHOTOMETRIC_MINISBLACK, 1, EXTRASAMPLE_UNASSALPHA)},
        {"RGB", make(3, 8, PHOTOMETRIC_RGB)},
        {"RGBA", make(4, 8, PHOTOMETRIC_RGB, 1, EXTRASAMPLE_UNASSALPHA)},
        {"CMYK", make(4, 8, PHOTOMETRIC_SEPARATED)},
        {"I;16", make(1, 16, PHOTOMETRIC_MINISBLACK)},
        {"I", make(1, 32, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT)},
        {"LAB", make(3, 8, PHOTOMETRIC_CIELAB)},
        {"RGB;16", make(3, 16, PHOTOMETRIC_RGB)},
    };
    TempDir dir;
    for (const RoundTripCase& c : cases) {
        // Every case overwrites the same two file names.
        write_tiff_picture(dir / "source.tif", c.fixture);
        const Image source = load_ok(dir / "source.tif");
        ASSERT_EQ(pixel_mode(source), c.mode);
        const EncodeResult encoded = encode_tiff_lzw(source);
        ASSERT_TRUE(encoded.bytes) << c.mode << ": " << encoded.error;
        testing::write_file(dir / "copy.tif", *encoded.bytes);
        const Image copy = load_ok(dir / "copy.tif");
        EXPECT_EQ(pixel_mode(copy), c.mode);
        EXPECT_EQ(copy.pixels, source.pixels) << c.mode;
        // The compression is read from the written file's own tag, not from what load_image
        // reports.
        EXPECT_EQ(testing::tiff_u16_tag(dir / "copy.tif", TIFFTAG_COMPRESSION), COMPRESSION_LZW);
    }
    // Palette pictures keep their colour map.
    const Image palette = load_ok(media("tiff-palette-lzw.tif"));
    const EncodeResult encoded = encode_tiff_lzw(palette);
    ASSERT_TRUE(encoded.bytes);
    testing::write_file(dir / "palette.tif", *encoded.bytes);
    const Image copy = load_ok(dir / "palette.tif");
    EXPECT_EQ(copy.pixels, palette.pixels);
    // The colour map must survive alongside the index pixels.
    EXPECT_EQ(copy.colour_map, palette.colour_map);
}

TEST(EncodeTiff, CarriesTextTagsResolutionOrientationAndAFittingProfile) {
    TempDir dir;
    TiffPicture f;
    f.orientation = 6;
    f.text_tags = {{270, "Parish map"}, {33432, "(c) Archive"}, {285, "Page name is not carried"}};
    f.resolution = std::make_pair(600.0f, 300.0f);
    f.icc_profile = testing::icc_profile_for("RGB ");
    f.pixels = {1, 2, 3, 4, 5, 6};
    write_tiff_picture(dir / "source.tif", f);
    const Image source = load_ok(dir / "source.tif");
    const EncodeResult encoded = encode_tiff_lzw(source);
    ASSERT_TRUE(encoded.bytes) << encoded.error;
    testing::write_file(dir / "copy.tif", *encoded.bytes);
    const Image copy = load_ok(dir / "copy.tif");
    EXPECT_EQ(copy.text_tags,
              (std::vector<TiffTextTag>{{270, "Parish map"}, {33432, "(c) Archive"}}));
    // Resolution comes back with the inch unit attached.
    EXPECT_EQ(copy.resolution, (Resolution{600.0f, 300.0f, RESUNIT_INCH}));
    // An RGB profile on an RGB picture is copied unchanged.
    EXPECT_EQ(copy.icc_profile, f.icc_profile);
    EXPECT_EQ(testing::tiff_u16_tag(dir / "copy.tif", TIFFTAG_ORIENTATION), 6);
    EXPECT_FALSE(testing::tiff_has_tag(dir / "copy.tif", 285));

    Image grey_profile = source;
    // A grey profile on an RGB picture does not fit; the encode still succeeds but the copy must
    // carry no profile.
    grey_profile.icc_profile = testing::icc_profile_for("GRAY");
    const EncodeResult mismatched = encode_tiff_lzw(grey_profile);
    ASSERT_TRUE(mismatched.bytes);
    testing::write_file(dir / "mismatch.tif", *mismatched.bytes);
    EXPECT_TRUE(load_ok(dir / "mismatch.tif").icc_profile.empty());
}

TEST(EncodeJpeg, CopiesTheExifBlockAndRefusesModesJpegCannotHold) {
    TempDir dir;
    const Image source = load_ok(media("jpeg-rgb-exif-datetimeoriginal.jpg"));
    const EncodeResult encoded = encode_jpeg(source);
    ASSERT_TRUE(encoded.bytes) << encoded.error;
    testing::write_file(dir / "copy.jpg", *encoded.bytes);
    const Image copy = load_ok(dir / "copy.jpg");
    // The EXIF block is copied byte for byte.
    EXPECT_EQ(copy.exif, source.exif);
    EXPECT_EQ(pixel_mode(copy), "RGB");

    // Adobe CMYK is stored inverted; a rewrite must not turn the picture into its negative.
    const Image cmyk = load_ok(media("jpeg-cmyk-adobe.jpg"));
    const EncodeResult cmyk_bytes = encode_jpeg(cmyk);
    ASSERT_TRUE(cmyk_bytes.bytes) << cmyk_bytes.error;
    testing::write_file(dir / "cmyk.jpg", *cmyk_bytes.bytes);
    const Image cmyk_copy = load_ok(dir / "cmyk.jpg");
    ASSERT_EQ(cmyk_copy.pixels.size(), cmyk.pixels.size());
    long total = 0;
    for (std::size_t i = 0; i < cmyk.pixels.size(); ++i)
        total += std::abs(cmyk.pixels[i] - cmyk_copy.pixels[i]);
    // JPEG loss allows a small mean difference per sample; an inverted copy would differ by far
    // more than 8 on average.
    EXPECT_LT(total / static_cast<long>(cmyk.pixels.size()), 8);

    const Image la = load_ok(media("tiff-grey-alpha-lzw.tif"));
    const EncodeResult refused = encode_jpeg(la);
    EXPECT_FALSE(refused.bytes);
    // A picture with grey and alpha has no JPEG form, so encoding is refused with a message naming
    // the mode.
    EXPECT_EQ(refused.error, "JPEG: cannot write mode LA as JPEG");
}

}  // namespace
}  // namespace tollbeck
