// Runs the real tollbeck-inspect program on the media fixtures and reads its report line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/pdf/probe.h"
#include "core/pdf/util.h"
#include "support/picture_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::run_program;
using tollbeck::testing::TempDir;
using tollbeck::testing::test_data_dir;

// Sixty '=' characters; the report puts this rule above and below the File and Path lines.
const std::string RULE(60, '=');
// The single line the ExifTool section holds when the program cannot run ExifTool; it has the same
// two-space indent as the other block lines, and the dash is a UTF-8 em dash.
constexpr const char* NO_EXIFTOOL = "  (no data \u2014 is ExifTool on PATH?)";

// Returns the path as a string because the report prints it back verbatim on its "Path : " line,
// and the tests compare that text.
std::string media(const std::string& name) { return (test_data_dir() / "media" / name).string(); }

// Runs the program with the path as its only argument; the entries in env go to run_program, for
// example PATH pointing at an empty folder so ExifTool cannot be found.
ProgramResult inspect(const std::string& path, const std::map<std::string, std::string>& env = {}) {
    return run_program("tollbeck-inspect", {path}, env);
}

// Splits on '\n' with getline, so a trailing newline adds no extra element while empty lines
// inside the text are kept: "a\n\nb\n" gives "a", "", "b". block_after needs those empty lines as
// block ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines after `header`, up to the next empty line.
std::vector<std::string> block_after(const std::vector<std::string>& lines,
                                     const std::string& header) {
    // The header must equal a whole line, leading spaces included, so "  info:" finds the indented
    // sub-header; only the first match counts. A missing header yields an empty vector, so
    // ElementsAre checks fail instead of crashing.
    auto it = std::find(lines.begin(), lines.end(), header);
    std::vector<std::string> block;
    if (it == lines.end()) return block;
    // Starts after the header and stops at the first empty line or at the end of the report.
    for (++it; it != lines.end() && !it->empty(); ++it) block.push_back(*it);
    return block;
}

TEST(Inspect, JpegReportHasHeaderResultImageAttributesAndExifToolTags) {
    const std::string path = media("jpeg-rgb-exif-datetimeoriginal.jpg");
    const ProgramResult run = inspect(path);
    // The program's standard error is printed with the failure so a crash or missing library shows
    // its message.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    const auto lines = lines_of(run.out);
    // Seven lines must exist before slicing, otherwise lines.begin() + 7 would run past the end.
    ASSERT_GE(lines.size(), 7u);
    // The header is an empty line, the rule, the base name, the full path as given, the rule, an
    // empty line, and then the result heading.
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 7),
                ElementsAre("", RULE, "File : jpeg-rgb-exif-datetimeoriginal.jpg", "Path : " + path,
                            RULE, "", "--- Prescreener Result ---"));
    EXPECT_THAT(
        block_after(lines, "--- Prescreener Result ---"),
        ElementsAre("  status          : ACCEPTED", "  file_size_mb    : 0.0012273788452148438",
                    "  pixel_width     : 48", "  pixel_height    : 32",
                    "  format          : RGB 24-bit", "  capture_date    : 2024-05-02",
                    "  date_source     : exif", "  format_issues   : []", "  repair_issues   : []",
                    "  pdf_pages       : None"));
    EXPECT_THAT(block_after(lines, "--- libjpeg Format Attributes ---"),
                ElementsAre("  format          : JPEG", "  mode            : RGB",
                            "  size            : 48 x 32"));
    // Matches the first "  info:" line, which belongs to the image attributes. The EXIF bytes are
    // shown as an escaped byte string, where "MM" is the big-endian TIFF byte-order mark.
    EXPECT_THAT(block_after(lines, "  info:"),
                AllOf(Contains("    jfif_version        : (1, 1)"),
                      Contains(StartsWith("    exif                : b'Exif\\x00\\x00MM"))));

    const auto tags = block_after(lines, "--- ExifTool Tags ---");
    ASSERT_FALSE(tags.empty());
    EXPECT_THAT(tags, Contains(HasSubstr("DateTimeOriginal")));
    // ExifTool's SourceFile entry repeats the path, and the report leaves it out.
    EXPECT_THAT(tags, Not(Contains(HasSubstr("SourceFile"))));
    // Keys in ascending order, padded to the longest, with "  :  " before the value.
    const std::size_t colon = tags.front().find("  :  ");
    std::vector<std::string> keys;
    for (const auto& line : tags) {
        EXPECT_EQ(line.find("  :  "), colon) << line;
        // Each key keeps its padding. Spaces sort below letters and digits, so padded keys sort in
        // the same order as the bare keys.
        keys.push_back(line.substr(0, colon));
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_THAT(tags, Contains(StartsWith("  DateTimeOriginal ")));
    const auto date = std::find_if(tags.begin(), tags.end(), [](const std::string& line) {
        // rfind with start position 0 only matches at the beginning of the line, so this is a
        // starts-with test.
        return line.rfind("  DateTimeOriginal ", 0) == 0;
    });
    ASSERT_NE(date, tags.end());
    // The value is quoted in single quotes after the padded key and separator.
    EXPECT_THAT(*date, testing::EndsWith("  :  '2024:05:02 10:11:12'"));
    // The report ends with exactly one empty line: the last line's newline plus one more.
    EXPECT_THAT(run.out, testing::EndsWith("\n\n"));
    EXPECT_THAT(run.out, Not(testing::EndsWith("\n\n\n"))) << "one final empty line";
}

TEST(Inspect, WithoutExifToolTheImageReportSaysThereIsNoData) {
    // An existing but empty folder used as PATH, so no external program can be found.
    TempDir empty_path;
    const ProgramResult run =
        inspect(media("jpeg-rgb-no-exif.jpg"), {{"PATH", empty_path.path().string()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    EXPECT_THAT(block_after(lines, "--- ExifTool Tags ---"), ElementsAre(NO_EXIFTOOL));
    // Without EXIF data, the result names the filesystem as the date source.
    EXPECT_THAT(lines, Contains("  date_source     : filesystem"));
}

TEST(Inspect, TiffReportListsTheStoredTagsByNumberWithTheirNames) {
    const ProgramResult run = inspect(media("tiff-rgb-lzw-metadata-tags-orientation-6.tif"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    EXPECT_THAT(block_after(lines, "--- libtiff Format Attributes ---"),
                ElementsAre("  format          : TIFF", "  mode            : RGB",
                            "  size            : 48 x 32"));
    EXPECT_THAT(block_after(lines, "  info:"), Contains("    compression         : 'LZW'"));
    const auto tags = block_after(lines, "  TIFF tags:");
    // Each tag line has a four-space indent, the tag number right-aligned in five columns inside
    // brackets, and the name padded to thirty columns.
    EXPECT_THAT(tags, AllOf(Contains("    [  256] ImageWidth                    : 48"),
                            Contains("    [  258] BitsPerSample                 : (8, 8, 8)"),
                            Contains("    [  274] Orientation                   : 6"),
                            Contains("    [  270] ImageDescription              : "
                                     "'Test card: gradient with rectangle and disc'"),
                            Contains("    [33432] Copyright                     : "
                                     "'(c) 2024 Example Archive'")));
    std::vector<int> numbers;
    // Positions 0 to 4 hold the indent and '['; the next five hold the number, and stoi skips its
    // leading spaces: "[  256]" gives 256.
    for (const auto& line : tags) numbers.push_back(std::stoi(line.substr(5, 5)));
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // TIFF files also get an ExifTool section, unlike the undecodable JPEG below.
    EXPECT_THAT(lines, Contains("--- ExifTool Tags ---"));
}

// A Latin-1 tag written by an old scanner reaches the terminal escaped, never as bytes that are
// not UTF-8; UTF-8 text is shown as it is.
TEST(Inspect, TextTagsThatAreNotUtf8AreEscaped) {
    TempDir tmp;
    tollbeck::testing::TiffPicture picture;
    picture.pixels.assign(6, 0);
    // Tag 271 holds the single byte 0xE9, which is not valid UTF-8 on its own; tag 272 is valid
    // UTF-8 and must appear unchanged.
    picture.text_tags = {{271, "Caf\xe9"}, {272, "Łódź"}};
    const fs::path file = tmp.path() / "latin1.tif";
    tollbeck::testing::write_tiff_picture(file, picture);
    const ProgramResult run = inspect(file.string());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto tags = block_after(lines_of(run.out), "  TIFF tags:");
    EXPECT_THAT(tags, Contains("    [  271] Make                          : 'Caf\\xe9'"));
    EXPECT_THAT(tags, Contains("    [  272] Model                         : 'Łódź'"));
    // The raw byte appears nowhere in the output, not even outside the tag list.
    EXPECT_EQ(run.out.find('\xe9'), std::string::npos);
}

TEST(Inspect, TiffTagListShowsWhatTheFileStoresNotLibtiffsDefaults) {
    const ProgramResult run = inspect(media("tiff-rgb-no-compression-tag.tif"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto tags = block_after(lines_of(run.out), "  TIFF tags:");
    ASSERT_FALSE(tags.empty());
    // The fixture stores no tag 259, so the list must not show it, even though a reader could
    // report a default compression.
    EXPECT_THAT(tags, Not(Contains(HasSubstr("[  259]"))));
}

TEST(Inspect, ImageThatCannotBeDecodedGetsOneLineAndNoExifToolSection) {
    const ProgramResult run = inspect(media("jpeg-rgb-truncated.jpg"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // The decoder's error follows the prefix on one line, and the program still exits 0.
    EXPECT_THAT(lines, Contains(StartsWith("Cannot open image with libjpeg: ")));
    EXPECT_THAT(lines, Not(Contains("--- ExifTool Tags ---")));
    EXPECT_THAT(lines, Contains("  status          : REJECTED"));
}

TEST(Inspect, PdfReportHasPagesMetadataXmpAndMuPdfComplaints) {
    const ProgramResult run = inspect(media("pdfa-2b-broken-xref.pdf"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // The first indented sub-header found after this section is the metadata block; the PDF
    // attributes block itself holds only the page count.
    EXPECT_THAT(block_after(lines, "--- PDF Attributes ---"), ElementsAre("  page_count      : 1"));
    EXPECT_THAT(block_after(lines, "  metadata:"), Contains("    format              : 'PDF 1.7'"));
    EXPECT_THAT(block_after(lines, "  XMP (first 800 chars):"),
                Contains(HasSubstr("<pdfaid:part>2</pdfaid:part>")));
    EXPECT_THAT(block_after(lines, "  structural complaints from MuPDF:"),
                ElementsAre("    PDF structure: expected object number"));
    // The same complaint reaches the prescreener result as a one-element list in quoted form.
    EXPECT_THAT(lines, Contains("  format_issues   : ['PDF structure: expected object number']"));
}

TEST(Inspect, PdfXmpIsCutAtItsEightHundredthCharacter) {
    const std::string path = media("pdfa-1b-ghostscript.pdf");
    // Reads the whole XMP packet directly through the library so the shown excerpt can be compared
    // with it byte for byte.
    const tollbeck::PdfDetails pdf = tollbeck::read_pdf_details(path);
    (void)tollbeck::drain_pdf_messages();
    // More than 900 bytes, so the 800-character cut falls inside the packet.
    ASSERT_GT(pdf.xmp.size(), 900u);
    // With no '\r', rejoining the shown lines with '\n' reproduces the original text exactly.
    ASSERT_EQ(pdf.xmp.substr(0, 900).find('\r'), std::string::npos);

    const ProgramResult run = inspect(path);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto shown = block_after(lines_of(run.out), "  XMP (first 800 chars):");
    std::string joined;
    for (const auto& line : shown) {
        ASSERT_THAT(line, StartsWith("    "));
        // Removes the four-space indent from each line. Because block_after stops at an empty
        // line, an empty line in the XMP would shorten the join and fail the comparison.
        joined += (joined.empty() ? "" : "\n") + line.substr(4);
    }
    // The packet opens with a byte-order mark: three bytes, one character.
    std::size_t end = 0;
    // Counts UTF-8 characters: bytes of the form 10xxxxxx continue a character and are not
    // counted. The byte-order mark EF BB BF counts as one character at EF. The loop leaves end
    // just past the lead byte of the 800th character.
    for (std::size_t characters = 0; characters < 800; ++end) {
        if ((static_cast<unsigned char>(pdf.xmp[end]) & 0xC0) != 0x80) ++characters;
    }
    // Takes in the continuation bytes of the 800th character so a multi-byte character is never
    // split.
    while (end < pdf.xmp.size() && (static_cast<unsigned char>(pdf.xmp[end]) & 0xC0) == 0x80) {
        ++end;
    }
    EXPECT_EQ(joined, pdf.xmp.substr(0, end));
    EXPECT_THAT(lines_of(run.out),
                Contains("    creationDate        : \"D:20240502101112Z00'00'\""));
}

TEST(Inspect, RefusedPngGetsOnlyTheHeaderAndTheResult) {
    const std::string path = media("png-rgb.png");
    const ProgramResult run = inspect(path);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // Exactly 18 lines: the seven header lines (0 to 6), ten result fields (7 to 16) and the final
    // empty line, with no attribute or ExifTool sections.
    ASSERT_EQ(lines.size(), 18u) << run.out;
    EXPECT_EQ(lines[6], "--- Prescreener Result ---");
    EXPECT_EQ(lines[7], "  status          : REJECTED");
    EXPECT_EQ(lines[14], "  format_issues   : ['Format not supported']");
    EXPECT_EQ(lines[15], "  repair_issues   : ['Reject']");
    EXPECT_EQ(lines[17], "");
}

TEST(Inspect, MissingFileIsAnErrorOnStandardErrorOnly) {
    TempDir tmp;
    // The file sits in a fresh temporary folder and is never created.
    const std::string path = (tmp / "gone.jpg").string();
    const ProgramResult run = inspect(path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.out, IsEmpty());
    // The whole of standard error is this one line, with the path exactly as given.
    EXPECT_EQ(run.err, "Error: file not found: " + path + "\n");
}

TEST(Inspect, HelpAndUsageErrors) {
    // Help goes to standard output and exits 0; usage errors below exit 2 and go to standard error
    // only.
    const ProgramResult help = run_program("tollbeck-inspect", {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, AllOf(StartsWith("usage: tollbeck-inspect"),
                                HasSubstr("Path to the media file to inspect")));

    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"no argument", {}}, Case{"two paths", {"a.jpg", "b.jpg"}},
                          Case{"unknown option", {"--verbose", "a.jpg"}}}) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        const ProgramResult run = run_program("tollbeck-inspect", c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, AllOf(StartsWith("usage: tollbeck-inspect"), HasSubstr("error: ")));
    }
}

}  // namespace
