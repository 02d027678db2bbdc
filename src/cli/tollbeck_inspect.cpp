// tollbeck-inspect: screens one media file outside any batch and reports the result, then what
// the image library or MuPDF and ExifTool see in the file. Reads the file only. Exit status 0
// after any report, whatever the verdict; 1 for a missing file; 2 for a usage error.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_form.h"
#include "core/file_kind.h"
#include "core/imaging/details.h"
#include "core/log_line.h"
#include "core/media/exiftool_util.h"
#include "core/media/prescreener.h"
#include "core/pdf/probe.h"
#include "core/pdf/util.h"
#include "core/version.h"

namespace {

namespace fs = std::filesystem;
using namespace tollbeck;

// Every completed report returns 0 whatever the screening verdict, so callers cannot read
// acceptance from the exit status.
constexpr int EXIT_REPORTED = 0;
constexpr int EXIT_NOT_FOUND = 1;
constexpr int EXIT_USAGE = 2;

// The program name used in the version line and as the prefix of usage error messages.
constexpr std::string_view COMMAND = "tollbeck-inspect";
constexpr std::string_view USAGE = "usage: tollbeck-inspect [-h] filepath";
constexpr std::string_view HELP =
    "usage: tollbeck-inspect [-h] filepath\n"
    "\n"
    "Prescreens a media file and reports its properties, its EXIF data and the image\n"
    "library's format attributes.\n"
    "\n"
    "positional arguments:\n"
    "  filepath    Path to the media file to inspect\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the program's version and exit\n";

// The limit counts UTF-8 characters, not bytes, because first_characters is used to cut the XMP
// text.
constexpr std::size_t XMP_CHARACTERS_SHOWN = 800;

// Run means exactly one path was collected; Help and Version end the program before any path is
// checked.
enum class Parsed { Run, Help, Version, Error };

// Options may come anywhere; "--" ends them, so that a path beginning with "-" can be given.
Parsed parse_arguments(int argc, char** argv, std::string& filepath, std::string& error) {
    // Positional arguments are gathered first and counted only after the loop, so "-h" given alone
    // still reaches Help instead of a missing-path error.
    std::vector<std::string> positional;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && (arg == "-h" || arg == "--help")) {
            return Parsed::Help;
        } else if (!options_ended && arg == "--version") {
            return Parsed::Version;
        } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
            error = fmt::format("unrecognized arguments: {}", arg);
            return Parsed::Error;
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty()) {
        error = "the following arguments are required: filepath";
        return Parsed::Error;
    }
    // With "a b c", the message names "b c" and the first path is not used.
    if (positional.size() > 1) {
        error = fmt::format("unrecognized arguments: {}",
                            fmt::join(positional.begin() + 1, positional.end(), " "));
        return Parsed::Error;
    }
    filepath = positional.front();
    return Parsed::Run;
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
    // An empty value prints as "None", and a double goes through float_form instead of the default
    // formatting.
    if (!value) return "None";
    if constexpr (std::is_same_v<T, double>) {
        return float_form(*value);
    } else {
        return fmt::format("{}", *value);
    }
}

void print_field(std::string_view key, std::string_view value) {
    // Keys are left-aligned in a 16-column field so that the values line up under each other.
    fmt::print("  {:<16}: {}\n", key, value);
}

void print_screening(const ScreenResult& result) {
    fmt::print("\n--- Prescreener Result ---\n");
    print_field("status", result.accepted ? "ACCEPTED" : "REJECTED");
    // The props are printed whether or not the file was accepted, and fields the screener did not
    // fill show "None".
    const ScreenProps& p = result.props;
    print_field("file_size_mb", optional_text(p.file_size_mb));
    print_field("pixel_width", optional_text(p.pixel_width));
    print_field("pixel_height", optional_text(p.pixel_height));
    print_field("format", optional_text(p.format));
    print_field("capture_date", optional_text(p.capture_date));
    print_field("date_source", optional_text(p.date_source));
    print_field("format_issues", list_form(p.format_issues));
    print_field("repair_issues", list_form(p.repair_issues));
    print_field("pdf_pages", optional_text(p.pdf_pages));
}

void print_exiftool_tags(const fs::path& path) {
    fmt::print("\n--- ExifTool Tags ---\n");
    const TagMap tags = read_tags(path);
    // The column width comes from the longest key other than SourceFile, because that key is never
    // printed.
    std::size_t width = 0;
    for (const auto& [key, value] : tags.items()) {
        if (key != "SourceFile") width = std::max(width, key.size());
    }
    // An empty tag map is the only case that gets the hint line, and then no table is printed.
    if (tags.empty()) {
        fmt::print("  (no data \u2014 is ExifTool on PATH?)\n");
        return;
    }
    // The object's keys are already in ascending byte order.
    for (const auto& [key, value] : tags.items()) {
        if (key == "SourceFile") continue;
        fmt::print("  {:<{}}  :  {}\n", key, width, json_form(value));
    }
}

// An image that cannot be opened or decoded gets one line, and no ExifTool section either.
// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it starts with a byte
// that is not part of one (an overlong form, a surrogate or a value past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    // ASCII bytes stand alone. Continuation bytes (0x80 to 0xBF) and the overlong leads 0xC0 and
    // 0xC1 fall through to the final else and return 0.
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an overlong encoding of U+0000, so after E0 the second byte must be at
        // least 0xA0; E0 A0 80 (U+0800) passes.
        if (lead == 0xE0) low = 0xA0;
        // After ED the second byte must be at most 0x9F, which keeps out the surrogates U+D800 to
        // U+DFFF, such as ED A0 80.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs a second byte of at least 0x90 to rule out overlong forms, and F4 needs one of
        // at most 0x8F so that nothing goes past U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so only its lead byte gets
    // escaped and scanning goes on at the next byte.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Text read from the file as a terminal can show it: control characters escaped as the log
// escapes them, and each byte that is not part of valid UTF-8 (a Latin-1 tag, say) as "\xNN".
std::string printable(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        // Only one byte is consumed on failure, so a valid sequence that follows a bad byte is
        // still kept. For example, "A\xe9B" becomes "A\xe9B" with the middle byte written as the
        // text \xe9.
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        } else {
            out += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    // Control characters are escaped after the UTF-8 pass, so the \xNN escapes are added before
    // this step runs.
    return escape_control_characters(out);
}

void print_image_section(const fs::path& path) {
    const ImageInspection inspection = inspect_image(path);
    // When the image cannot be opened or decoded, the ExifTool section is skipped too, because
    // print_exiftool_tags is only reached at the end of this function.
    if (!inspection.details) {
        fmt::print("\nCannot open image with {}: {}\n", inspection.library, inspection.error);
        return;
    }
    const ImageDetails& image = *inspection.details;
    fmt::print("\n--- {} Format Attributes ---\n", inspection.library);
    print_field("format", image.format);
    print_field("mode", image.mode);
    print_field("size", fmt::format("{} x {}", image.width, image.height));
    if (!image.info.empty()) {
        fmt::print("\n  info:\n");
        for (const InfoEntry& entry : image.info) {
            fmt::print("    {:<20}: {}\n", entry.key, printable(entry.value));
        }
    }
    if (!image.tiff_tags.empty()) {
        fmt::print("\n  TIFF tags:\n");
        for (const TiffTagEntry& tag : image.tiff_tags) {
            fmt::print("    [{:>5}] {:<30}: {}\n", tag.number, tag.name, printable(tag.value));
        }
    }
    print_exiftool_tags(path);
}

// At most `count` characters of UTF-8 text, never cutting one in half.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        // The post-increment stops the loop at the lead byte of character number count. With "aéb"
        // and count 2, the loop breaks at the index of 'b', so end is 3 and the result is "aé". A
        // count of 0 gives an empty view.
        if (starts_character && seen++ == count) break;
    }
    return text.substr(0, end);
}

void print_lines_indented(std::string_view text) {
    while (!text.empty()) {
        // A lone CR, a lone LF and a CRLF pair all end a line. A final line break does not produce
        // an extra empty line, but "a\n\nb" prints an empty indented line between the two.
        const std::size_t end = text.find_first_of("\r\n");
        fmt::print("    {}\n", text.substr(0, end));
        if (end == std::string_view::npos) break;
        // The bounds check keeps a CR at the very end of the text from reading past it.
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
}

void print_pdf_section(const fs::path& path) {
    const PdfDetails pdf = read_pdf_details(path);
    // This is called right after read_pdf_details and before the opened check, so it runs even
    // when the PDF fails to open.
    const std::vector<std::string> defects = describe_pdf_defects();
    if (!pdf.opened) {
        fmt::print("\nCannot open PDF: {}\n", pdf.error);
        return;
    }
    fmt::print("\n--- PDF Attributes ---\n");
    print_field("page_count", std::to_string(pdf.pages));
    if (!pdf.metadata.empty()) {
        fmt::print("\n  metadata:\n");
        for (const auto& [key, value] : pdf.metadata) {
            // Metadata values go through quoted_form, while image info values go through
            // printable.
            fmt::print("    {:<20}: {}\n", key, quoted_form(value));
        }
    }
    if (!pdf.xmp.empty()) {
        fmt::print("\n  XMP (first {} chars):\n", XMP_CHARACTERS_SHOWN);
        print_lines_indented(first_characters(pdf.xmp, XMP_CHARACTERS_SHOWN));
    }
    if (!defects.empty()) {
        fmt::print("\n  structural complaints from MuPDF:\n");
        for (const std::string& defect : defects) fmt::print("    {}\n", defect);
    }
}

int inspect(const std::string& typed_path) {
    const fs::path path(typed_path);
    std::error_code ec;
    // The error_code overload reports false instead of throwing when the status cannot be read, so
    // such a path is also reported as not found.
    if (!fs::exists(path, ec)) {
        fmt::print(stderr, "Error: file not found: {}\n", typed_path);
        return EXIT_NOT_FOUND;
    }
    const std::string rule(60, '=');
    fmt::print("\n{}\nFile : {}\nPath : {}\n{}\n", rule, path.filename().string(), typed_path,
               rule);
    print_screening(screen_file(path));

    // Files that are neither an image kind nor a PDF get only the banner and the screening
    // section.
    const FileKind kind = file_kind_by_name(path);
    if (is_image_kind(kind)) {
        print_image_section(path);
    } else if (kind == FileKind::Pdf) {
        print_pdf_section(path);
    }
    fmt::print("\n");
    return EXIT_REPORTED;
}

}  // namespace

int main(int argc, char** argv) {
    std::string filepath;
    std::string error;
    // All four Parsed values are handled, and only Run goes on to the file.
    switch (parse_arguments(argc, argv, filepath, error)) {
        case Parsed::Help:
            fmt::print("{}", HELP);
            return EXIT_REPORTED;
        case Parsed::Version:
            fmt::print("{}\n", version_line(COMMAND));
            return EXIT_REPORTED;
        case Parsed::Error:
            fmt::print(stderr, "{}\n{}: error: {}\n", USAGE, COMMAND, error);
            return EXIT_USAGE;
        case Parsed::Run:
            break;
    }
    try {
        return inspect(filepath);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        // Any exception from screening or inspection ends here with status 1, the same status used
        // for a missing file.
        return 1;
    }
}
