/*
 * Tests screen_file, the function that accepts or refuses a media file and reports its properties.
 * The main test walks a corpus described by two tab-separated tables. One holds facts from a
 * reference image library, which probe_image and decode_image must match. The other holds the
 * expected outcome of each screening, and the test also checks through /proc that no descriptor on
 * the file stays open. The other tests build files in temporary directories to pin down the rules
 * for file size, pixel count, TIFF compression, missing files, foreign suffixes, zero capture
 * dates and damaged TIFFs or PDFs. Examples are sparse padded JPEGs, large 1-bit TIFFs and patched
 * TIFF directory chains.
 */
#include "core/media/prescreener.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/imaging/probe.h"
#include "core/media/file_probe.h"
#include "fixtures/pictures.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::test_data_dir;
using testing::TiffFixture;
using testing::write_jpeg;
using testing::write_tiff;

// 100 × 1,048,576 bytes, which the screener reports as "100.0 MB".
constexpr std::uintmax_t LIMIT_BYTES = 104'857'600;  // 100 MB

using Row = std::map<std::string, std::string>;

// Tab-separated, never quoted, header first.
std::vector<Row> read_tsv(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // std::getline does not produce a final empty field after a trailing tab, so one is added:
    // "a\tb\t" gives three fields.
    const auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) fields.push_back(field);
        if (!line.empty() && line.back() == '\t') fields.emplace_back();
        return fields;
    };
    std::string line;
    // The first line is taken as the header; every row is keyed by its column names.
    std::getline(in, line);
    const auto header = split(line);
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        // Blank lines are skipped rather than read as rows of empty fields.
        if (line.empty()) continue;
        const auto fields = split(line);
        Row row;
        for (std::size_t i = 0; i < header.size(); ++i) {
            // A short row gets "" for each missing column; fields beyond the header are ignored.
            row[header[i]] = i < fields.size() ? fields[i] : "";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> split_on(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    // Empty text yields no parts, so an empty expected column means no issues at all.
    if (text.empty()) return parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

std::optional<std::int64_t> number_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // std::stoll throws on a non-numeric column, which fails the test instead of yielding a value.
    return std::stoll(text);
}

std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The expected formats mark a file-type guess as "(type guess: X)"; the guesses here name types
// by their usual extension.
std::optional<std::string> expected_format(const std::string& text) {
    const std::string marker = "(type guess: ";
    // For "(type guess: jpg)", substr starts after the 13-character marker and drops the closing
    // parenthesis, yielding "jpg".
    if (text.rfind(marker, 0) == 0)
        return text.substr(marker.size(), text.size() - marker.size() - 1);
    return text_or_none(text);
}

// "…" stands for the library's own error text after a fixed prefix.
void expect_issues(const std::vector<std::string>& actual, const std::string& expected) {
    // Expected issues are written in one column joined by " | ".
    const auto wanted = split_on(expected, " | ");
    // The sizes are asserted first so the loop can index both vectors; the actual issues are shown
    // on failure.
    ASSERT_EQ(actual.size(), wanted.size()) << join(actual, " | ");
    // "…" is three bytes in UTF-8; the checks below compare bytes.
    const std::string ellipsis = "\u2026";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& w = wanted[i];
        if (w.size() > ellipsis.size() &&
            w.compare(w.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            const std::string prefix = w.substr(0, w.size() - ellipsis.size());
            // An expected entry ending in "…" matches any actual issue that starts with the text
            // before it and has more text after.
            EXPECT_EQ(actual[i].rfind(prefix, 0), 0u) << actual[i];
            EXPECT_GT(actual[i].size(), prefix.size()) << "no error text in " << actual[i];
        } else {
            EXPECT_EQ(actual[i], w);
        }
    }
}

// Descriptors of this process that still refer to the file.
int open_handles_on(const std::filesystem::path& path) {
    // canonical resolves symlinks so the path compares equal to the targets the /proc links name.
    const auto target = std::filesystem::canonical(path);
    int count = 0;
    // Linux only: each entry is a link from an open descriptor number to what it refers to.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto linked = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && linked == target) ++count;
    }
    return count;
}

void expect_image_facts(const std::filesystem::path& path, const Row& oracle) {
    const ImageProbe probe = probe_image(path);
    // An empty mode in the reference table means the reference library could not open the file, so
    // the probe must fail as well.
    if (oracle.at("pil_mode").empty()) {
        EXPECT_FALSE(probe.info) << "the reference library cannot open this file";
        return;
    }
    ASSERT_TRUE(probe.info) << probe.error;
    EXPECT_EQ(probe.info->mode, oracle.at("pil_mode"));
    EXPECT_EQ(probe.info->width, std::stoll(oracle.at("width")));
    EXPECT_EQ(probe.info->height, std::stoll(oracle.at("height")));
    EXPECT_EQ(probe.info->frames, std::stoi(oracle.at("n_frames")));
    // An empty compression column becomes nullopt, matching a file with no TIFF compression tag.
    EXPECT_EQ(probe.info->compression, number_or_none(oracle.at("tiff_compression_tag259")));
    EXPECT_EQ(decode_image(path).ok, oracle.at("pil_full_decode") == "ok");
}

void expect_screening(const std::filesystem::path& path, const ScreenResult& result,
                      const Row& expected, std::uintmax_t size_bytes) {
    const ScreenProps& p = result.props;
    EXPECT_EQ(result.accepted, expected.at("status") == "ACCEPTED");
    EXPECT_EQ(p.format, expected_format(expected.at("format")));
    EXPECT_EQ(join(p.repair_issues, ", "), expected.at("repair_issues"));
    expect_issues(p.format_issues, expected.at("format_issues"));
    EXPECT_EQ(p.pixel_width, number_or_none(expected.at("pixel_width")));
    EXPECT_EQ(p.pixel_height, number_or_none(expected.at("pixel_height")));
    EXPECT_EQ(p.pdf_pages, number_or_none(expected.at("pdf_pages")));
    // Compared exactly, since both sides divide the same byte count by 1,048,576.
    EXPECT_EQ(p.file_size_mb, static_cast<double>(size_bytes) / 1048576.0);
    EXPECT_EQ(p.date_source, text_or_none(expected.at("date_source")));
    // A file-system date depends on the checkout, so it is computed at test time rather than
    // stored in the table.
    if (expected.at("date_source") == "filesystem") {
        EXPECT_EQ(p.capture_date, filesystem_date(path));
    } else {
        EXPECT_EQ(p.capture_date, text_or_none(expected.at("capture_date")));
    }
}

// Every corpus file: the image facts agree with the reference image library, the outcome with
// what the acceptance rules demand, and no handle on the file is left open.
TEST(Prescreener, ScreensTheCorpusAsTheRulesDemand) {
    const auto media = test_data_dir() / "media";
    const auto oracle_rows = read_tsv(media / "oracle.tsv");
    std::map<std::string, Row> oracle;
    for (const auto& row : oracle_rows) oracle[row.at("file")] = row;
    const auto expected_rows = read_tsv(media / "expected-screening.tsv");
    // With the count check below, this pairs each expected row with exactly one reference row.
    ASSERT_EQ(expected_rows.size(), oracle.size());

    for (const auto& expected : expected_rows) {
        const std::string& name = expected.at("file");
        SCOPED_TRACE(name);
        ASSERT_EQ(oracle.count(name), 1u);
        // u8path keeps non-ASCII file names intact.
        const auto path = media / std::filesystem::u8path(name);
        expect_image_facts(path, oracle.at(name));
        const ScreenResult result = screen_file(path);
        expect_screening(path, result, expected, std::stoull(oracle.at(name).at("size_bytes")));
        EXPECT_EQ(open_handles_on(path), 0);
    }
}

TEST(Prescreener, TakesTheSuffixFromTheLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"scan.JPG", ".jpg"},       {"scan.tar.TIFF", ".tiff"},
        {"dir.d/scan", ""},         {".hidden", ""},
        {"trailing.", ""},          {"a.b", ".b"},
        {"x/Scan 1.Jpeg", ".jpeg"},
    };
    // The suffix is lower-cased and taken after the last dot of the final name; a leading dot, a
    // trailing dot or a dot only in a directory gives "".
    for (const auto& [name, suffix] : cases) EXPECT_EQ(file_suffix(name), suffix) << name;
}

// A date the camera never set is no date: the next key counts, then the file-system date.
TEST(Prescreener, SkipsCaptureDatesMadeOfZeros) {
    struct Case {
        const char* what;
        const char* tags;
        const char* date;  // empty: the file-system date
        const char* source;
    };
    const Case cases[] = {
        {"zero original, set modify date",
         R"({"EXIF:DateTimeOriginal": "0000:00:00 00:00:00", "ModifyDate": "2021:03:04 05:06:07"})",
         "2021-03-04", "exif"},
        {"every key zero or blank",
         R"({"DateTimeOriginal": "0000:00:00 00:00:00", "ModifyDate": "    :  :     :  :  "})", "",
         "filesystem"},
        {"a real date with zeros in it", R"({"DateTimeOriginal": "2000:01:00 00:00:00"})",
         "2000-01-00", "exif"},
    };
    const auto jpeg = test_data_dir() / "media" / "jpeg-rgb-no-exif.jpg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda replaces the tag lookup with fixed JSON, so each case controls exactly which
        // date keys the screener sees.
        const ScreenResult r =
            screen_file(jpeg, [&](const std::filesystem::path&) { return TagMap::parse(c.tags); });
        EXPECT_EQ(r.props.date_source, c.source);
        ASSERT_TRUE(r.props.capture_date);
        // An empty date means the file-system date, which varies, so only the source is checked.
        if (*c.date != '\0') {
            EXPECT_EQ(*r.props.capture_date, c.date);
        }
        // Whatever the source, the reported date must not be an unset one.
        EXPECT_FALSE(is_unset_date(*r.props.capture_date));
    }
}

// A valid RGB JPEG followed by zeros up to the wanted size (a sparse file: nothing is written).
std::filesystem::path padded_jpeg(const TempDir& dir, const std::string& name,
                                  std::uintmax_t bytes) {
    const auto path = dir / name;
    write_jpeg(path, 64, 48, 3);
    // Extends the file with zero bytes up to the wanted size.
    std::filesystem::resize_file(path, bytes);
    return path;
}

TEST(Prescreener, AdmitsAJpegOfExactlyTheSizeLimitButNotOneByteMore) {
    const TempDir dir;
    const ScreenResult at_limit = screen_file(padded_jpeg(dir, "at-limit.jpg", LIMIT_BYTES));
    EXPECT_TRUE(at_limit.accepted) << join(at_limit.props.format_issues, "|");
    // 104,857,600 / 1,048,576 is exactly 100.0, which passes the limit.
    EXPECT_EQ(at_limit.props.file_size_mb, 100.0);

    const ScreenResult over = screen_file(padded_jpeg(dir, "over.jpg", LIMIT_BYTES + 1));
    EXPECT_FALSE(over.accepted);
    // One byte over still prints as "100.0 MB" once rounded, yet is refused.
    EXPECT_EQ(over.props.format_issues,
              std::vector<std::string>{"File too large: 100.0 MB (limit 100.0 MB)"});
    EXPECT_EQ(over.props.repair_issues, std::vector<std::string>{"Reject"});
    // Refusal on size comes before the format, date or pixels are read, so all three stay unset.
    EXPECT_EQ(over.props.format, std::nullopt);
    EXPECT_EQ(over.props.capture_date, std::nullopt);
    EXPECT_EQ(over.props.pixel_width, std::nullopt);
}

TEST(Prescreener, AdmitsAtMost108MillionPixels) {
    const TempDir dir;
    TiffFixture bilevel;  // 1-bit zeros with LZW: 108 million pixels in a few kilobytes
    bilevel.photometric = PHOTOMETRIC_MINISBLACK;
    bilevel.samples = 1;
    bilevel.bits = 1;
    // 12000 × 9000 is exactly 108,000,000 pixels, the largest count accepted.
    bilevel.width = 12000;
    bilevel.height = 9000;
    bilevel.rows_per_strip = 64;
    write_tiff(dir / "at-limit.tif", bilevel);
    // One more row gives 108,012,000 pixels, which prints as "108.0 MP" but is over the limit.
    bilevel.height = 9001;
    write_tiff(dir / "over.tif", bilevel);

    const ScreenResult at_limit = screen_file(dir / "at-limit.tif");
    EXPECT_TRUE(at_limit.accepted) << join(at_limit.props.format_issues, "|");
    EXPECT_EQ(at_limit.props.format, "b&w 1-bit LZW");

    const ScreenResult over = screen_file(dir / "over.tif");
    EXPECT_FALSE(over.accepted);
    EXPECT_EQ(over.props.format_issues,
              std::vector<std::string>{"Exceeds 108 MP: 108.0 MP (12000\u00D79001)"});
    EXPECT_EQ(over.props.repair_issues, std::vector<std::string>{"Reject"});
    EXPECT_EQ(over.props.format, "b&w 1-bit LZW");
    EXPECT_EQ(over.props.pixel_width, 12000);
    EXPECT_EQ(over.props.pixel_height, 9001);
    // Format and dimensions are still reported for a refused image, but no capture date is looked
    // up.
    EXPECT_EQ(over.props.capture_date, std::nullopt);  // ExifTool is not asked
}

// issues and repairs are the exact expected format_issues and repair_issues, in order.
struct OversizeCase {
    const char* name;
    std::uint16_t compression;
    int pages;
    std::vector<std::string> issues;
    std::vector<std::string> repairs;
};

// Only an uncompressed TIFF may exceed the size limit, since it may fit once compressed; the
// oversize note stays when a later rule refuses the file.
TEST(Prescreener, LetsOnlyUncompressedTiffsExceedTheSizeLimit) {
    // 150 × 1,048,576 bytes prints as "150.0 MB".
    const std::string oversize = "150.0 MB \u2014 exceeds 100.0 MB limit (uncompressed)";
    const OversizeCase cases[] = {
        {"uncompressed", COMPRESSION_NONE, 1, {oversize}, {"Check MBs"}},
        {"LZW", COMPRESSION_LZW, 1, {"File too large: 150.0 MB (limit 100.0 MB)"}, {"Reject"}},
        {"uncompressed, two pages",
         COMPRESSION_NONE,
         2,
         {oversize, "Multi-frame TIFF is not accepted"},
         {"Reject"}},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffFixture fixture;
        fixture.compression = c.compression;
        fixture.pages = c.pages;
        const auto path = dir / (std::string(c.name) + ".tif");
        write_tiff(path, fixture);
        // Padding sets the size without changing the TIFF header or compression tag the screener
        // reads.
        std::filesystem::resize_file(path, 150 * 1048576);
        const ScreenResult result = screen_file(path);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.props.format_issues, c.issues);
        EXPECT_EQ(result.props.repair_issues, c.repairs);
    }
}

TEST(Prescreener, TreatsAMissingCompressionTagAsUncompressedForTheSizeRule) {
    const TempDir dir;
    const auto path = dir / "no-tag.tif";
    std::filesystem::copy_file(test_data_dir() / "media" / "tiff-rgb-no-compression-tag.tif", path);
    std::filesystem::resize_file(path, 120 * 1048576);
    const ScreenResult result = screen_file(path);
    EXPECT_FALSE(result.accepted);
    // The two lists are compared exactly, and their orders differ: the compression repair comes
    // first, while the size note comes first among the format issues.
    EXPECT_EQ(result.props.repair_issues,
              (std::vector<std::string>{"Unsupported Compression", "Check MBs"}));
    EXPECT_EQ(result.props.format_issues,
              (std::vector<std::string>{
                  "120.0 MB \u2014 exceeds 100.0 MB limit (uncompressed)",
                  "TIFF compression not accepted: uncompressed \u2014 will be re-saved as LZW"}));
}

TEST(Prescreener, RefusesAFileThatIsNotThere) {
    const TempDir dir;
    for (const char* name : {"gone.jpg", "gone.tif", "gone.pdf"}) {
        SCOPED_TRACE(name);
        const ScreenResult result = screen_file(dir / name);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.props.repair_issues, std::vector<std::string>{"Reject"});
        EXPECT_EQ(result.props.format_issues,
                  std::vector<std::string>{"Cannot read file: No such file or directory"});
        // A file that cannot be read has no size and is labelled "Unreadable", whatever its
        // suffix.
        EXPECT_EQ(result.props.format, "Unreadable");
        EXPECT_EQ(result.props.file_size_mb, std::nullopt);
    }
}

// A damaged chain of image directories shows only after the first image was read; the file is
// refused like one that does not decode.
TEST(Prescreener, RefusesATiffWhoseDirectoryChainIsBroken) {
    const TempDir dir;
    const auto path = dir / "broken-chain.tif";
    write_tiff(path, TiffFixture{});
    {
        // Little-endian classic TIFF: the first directory's offset, entry count and entries are
        // followed by the offset of the next directory, pointed here past the end of the file.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char word[4];
        // In a classic TIFF, bytes 0–3 hold the byte order and magic number, and bytes 4–7 hold
        // the offset of the first directory.
        file.seekg(4);
        file.read(reinterpret_cast<char*>(word), 4);
        // Assembled little-endian, matching the byte order that the comment above expects
        // write_tiff to use.
        const std::uint32_t directory = word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24;
        unsigned char count[2];
        file.seekg(directory);
        file.read(reinterpret_cast<char*>(count), 2);
        // The next-directory offset follows a 2-byte entry count and 12 bytes per entry; a
        // directory at 8 with 10 entries puts it at 8 + 2 + 120 = 130.
        const std::uint32_t next_at = directory + 2 + 12 * (count[0] | count[1] << 8);
        const unsigned char far_away[4] = {0, 0, 0, 0x10};
        file.seekp(next_at);
        file.write(reinterpret_cast<const char*>(far_away), 4);
    }
    const ScreenResult result = screen_file(path);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.props.repair_issues, std::vector<std::string>{"Reject"});
    ASSERT_EQ(result.props.format_issues.size(), 1u);
    EXPECT_EQ(result.props.format_issues[0].rfind("Cannot decode image: ", 0), 0u)
        << result.props.format_issues[0];
    EXPECT_EQ(result.props.format, "TIFF");
    // The first directory was still read, so its width is reported before decoding fails.
    EXPECT_EQ(result.props.pixel_width, 48);
}

TEST(Prescreener, RefusesAPdfThatMuPdfCannotOpen) {
    const TempDir dir;
    const auto path = dir / "scan.pdf";
    // A JPEG under a .pdf suffix: MuPDF cannot open it, while the format is still detected from
    // the content.
    std::filesystem::copy_file(test_data_dir() / "media" / "jpeg-rgb-no-exif.jpg", path);
    const ScreenResult result = screen_file(path);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.props.format, "JPG");
    EXPECT_EQ(result.props.repair_issues, std::vector<std::string>{"Reject"});
    ASSERT_FALSE(result.props.format_issues.empty());
    // The first issue is the error text MuPDF gave.
    EXPECT_EQ(result.props.format_issues[0].rfind("PDF error: ", 0), 0u);
    // The second pass fails as well; what MuPDF said there follows, each message once.
    for (std::size_t i = 1; i < result.props.format_issues.size(); ++i) {
        EXPECT_EQ(result.props.format_issues[i].rfind("PDF structure: ", 0), 0u);
    }
    EXPECT_EQ(result.props.pdf_pages, std::nullopt);
    // With no usable metadata, the date falls back to the file system.
    EXPECT_EQ(result.props.date_source, "filesystem");
    // The failed PDF passes must still leave no descriptor on the file.
    EXPECT_EQ(open_handles_on(path), 0);
}

TEST(Prescreener, DescribesAnImageUnderAForeignSuffixAndRefusesIt) {
    const TempDir dir;
    // A one-channel JPEG under a suffix that is not accepted.
    write_jpeg(dir / "scan.jfif", 40, 30, 1);
    const ScreenResult result = screen_file(dir / "scan.jfif");
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.props.format, "grayscale 8-bit");
    EXPECT_EQ(result.props.pixel_width, 40);
    // The image is still described, but the suffix alone is reason enough to refuse it.
    EXPECT_EQ(result.props.format_issues, std::vector<std::string>{"Format not supported"});
    EXPECT_EQ(result.props.date_source, "filesystem");
}

}  // namespace
}  // namespace tollbeck
