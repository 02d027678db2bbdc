// Crafted files whose headers claim billions of pixels, absurd TIFF layouts or a billion PDF
// pages, each a few hundred bytes, go through screening and through the inspection's image and
// PDF readers. Each runs in a child process whose address space is capped, so that a reader that
// tried to honour the claim would fail there instead of taking the machine's memory; each must
// end in an ordinary finding that says why the file was refused.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/image.h"
#include "core/imaging/limits.h"
#include "core/media/prescreener.h"
#include "core/pdf/probe.h"
#include "core/pdf/render.h"
#include "fixtures/hostile_files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// AddressSanitizer reserves terabytes of address space for its shadow memory, so an address
// space limit cannot be applied under it.
#if defined(__SANITIZE_ADDRESS__)
#define TOLLBECK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLBECK_ADDRESS_SANITIZER 1
#endif
#endif

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t MEMORY_LIMIT = rlim_t{1} << 30;  // 1 GiB

// Runs `work` in a child process under MEMORY_LIMIT and returns what it printed; empty when the
// child did not end normally (killed, aborted on an allocation failure, or exited with an error).
std::optional<std::string> run_bounded(const std::function<std::string()>& work) {
    std::fflush(nullptr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
#ifndef TOLLBECK_ADDRESS_SANITIZER
        const rlimit limit{MEMORY_LIMIT, MEMORY_LIMIT};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
#endif
        int status = 0;
        try {
            const std::string out = work();
            std::size_t written = 0;
            while (written < out.size()) {
                const ssize_t n = ::write(pipe_ends[1], out.data() + written, out.size() - written);
                if (n <= 0) ::_exit(4);
                written += static_cast<std::size_t>(n);
            }
        } catch (...) {
            status = 5;
        }
        ::_exit(status);
    }
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// What the screening and the inspection said of one file, one finding a line.
std::string findings(const fs::path& path) {
    std::ostringstream out;
    const ScreenResult result = screen_file(path, [](const fs::path&) { return TagMap::object(); });
    out << "accepted " << result.accepted << '\n';
    for (const auto& issue : result.props.format_issues) out << "issue " << issue << '\n';
    for (const auto& code : result.props.repair_issues) out << "repair " << code << '\n';
    if (file_suffix(path) == ".pdf") {
        out << "pdf pages " << read_pdf_details(path).pages << '\n';
    } else {
        const ImageInspection inspection = inspect_image(path);
        out << "inspect " << (inspection.details ? "decoded" : inspection.error) << '\n';
        const RgbDecode shown = decode_rgb_for_display(path, {200});
        out << "display " << (shown.image ? "shown" : shown.error) << '\n';
    }
    return out.str();
}

// Findings text of one file: what findings() prints.
struct Expected {
    std::string issue;    // one of the screening's format issues; the file is refused either way
    std::string inspect;  // the inspection's error, or for a PDF the page count it reports
    std::string display;  // the thumbnail decoder's error; none for a PDF
};

const std::string TOO_MANY =
    "picture of 60000\u00D760000 pixels exceeds the decode limit of 250 MP";
const std::string OVER_108_MP = "Exceeds 108 MP: 3600.0 MP (60000\u00D760000)";
const std::string COEFFICIENTS =
    "progressive JPEG needs 643 MB of coefficients, over the limit of 640 MB";

const std::map<std::string, Expected> EXPECTED = {
    {"progressive-60000.jpg", {OVER_108_MP, TOO_MANY, "JPEG: " + TOO_MANY}},
    {"progressive-60000.dat", {"Format not supported", TOO_MANY, "JPEG: " + TOO_MANY}},
    {"progressive-60000.png", {"Format not supported", TOO_MANY, "JPEG: " + TOO_MANY}},
    // Within the pixel limit, but its coefficients alone would take 675 MB.
    {"progressive-15000.jpg",
     {"Exceeds 108 MP: 225.0 MP (15000\u00D715000)", COEFFICIENTS, "JPEG: " + COEFFICIENTS}},
    // Decoded as far as its data goes, which ends in the first rows.
    {"baseline-15000.dat",
     {"Format not supported", "Corrupt JPEG data: premature end of data segment",
      "JPEG: Corrupt JPEG data: premature end of data segment"}},
    {"baseline-60000.jpg", {OVER_108_MP, TOO_MANY, "JPEG: " + TOO_MANY}},
    {"baseline-60000.docx", {"Format not supported", TOO_MANY, "JPEG: " + TOO_MANY}},
    {"strips-60000.tif", {OVER_108_MP, TOO_MANY, "TIFF: " + TOO_MANY}},
    {"strips-60000.dat", {"Format not supported", TOO_MANY, "TIFF: " + TOO_MANY}},
    {"tiles-60000.tif", {OVER_108_MP, TOO_MANY, "TIFF: " + TOO_MANY}},
    {"samples-65535.tif",
     {"Cannot open image: TIFF 65535 samples of 8 bits per pixel exceed the limit of 256 bits "
      "per pixel",
      "TIFF 65535 samples of 8 bits per pixel exceed the limit of 256 bits per pixel",
      "TIFF: TIFF 65535 samples of 8 bits per pixel exceed the limit of 256 bits per pixel"}},
    {"bits-65535.tif",
     {"Cannot open image: TIFF 1 samples of 65535 bits per pixel exceed the limit of 256 bits "
      "per pixel",
      "TIFF 1 samples of 65535 bits per pixel exceed the limit of 256 bits per pixel",
      "TIFF: TIFF 1 samples of 65535 bits per pixel exceed the limit of 256 bits per pixel"}},
    {"uncompressed-100mp.tif",
     {"Cannot decode image: uncompressed TIFF picture of 300000000 bytes is larger than its "
      "file of 133 bytes",
      "uncompressed TIFF picture of 300000000 bytes is larger than its file of 133 bytes",
      "TIFF: uncompressed TIFF picture of 300000000 bytes is larger than its file of 133 "
      "bytes"}},
    {"png-60000.png", {"Format not supported", TOO_MANY, "PNG: " + TOO_MANY}},
    {"png-60000.dat", {"Format not supported", TOO_MANY, "PNG: " + TOO_MANY}},
    {"gif-65535.gif",
     {"Format not supported",
      "picture of 65535\u00D765535 pixels exceeds the decode limit of 250 MP",
      "GIF: picture of 65535\u00D765535 pixels exceeds the decode limit of 250 MP"}},
    {"pages-1e9.pdf",
     {"PDF error: page tree claims 1000000000 pages, more than the limit of 20000", "1000000000",
      ""}},
    {"pages-1e6.pdf",
     {"PDF error: page tree claims 1000000 pages, more than the limit of 20000", "1000000", ""}},
    // MuPDF gives up on the nesting itself; the page that holds it cannot be loaded.
    {"nesting-5000.pdf", {"PDF structure: exception stack overflow!", "1", ""}},
};

// Splits findings() text back into its kinds of lines.
std::multimap<std::string, std::string> parse_findings(const std::string& text) {
    std::multimap<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        lines.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return lines;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& lines,
                             const std::string& kind) {
    std::vector<std::string> values;
    const auto [first, last] = lines.equal_range(kind);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

TEST(HostileInputTest, EveryCraftedFileEndsInAFindingWithinTheMemoryLimit) {
    const testing::TempDir dir;
    const std::vector<testing::HostileFile> files = testing::hostile_files();
    ASSERT_EQ(files.size(), EXPECTED.size());
    for (const testing::HostileFile& file : files) {
        SCOPED_TRACE(file.name + ": " + file.what);
        const fs::path path = dir.path() / file.name;
        std::ofstream(path, std::ios::binary) << file.bytes;
        EXPECT_LT(file.bytes.size(), 20'000u);
        const auto expected = EXPECTED.find(file.name);
        ASSERT_NE(expected, EXPECTED.end());

        const std::optional<std::string> said = run_bounded([&] { return findings(path); });
        ASSERT_TRUE(said.has_value()) << "did not complete within the memory limit";
        const auto lines = parse_findings(*said);
        EXPECT_EQ(all(lines, "accepted"), std::vector<std::string>{"0"}) << *said;
        EXPECT_EQ(all(lines, "repair"), std::vector<std::string>{"Reject"}) << *said;
        EXPECT_THAT(all(lines, "issue"), ::testing::Contains(expected->second.issue)) << *said;
        if (file_suffix(path) == ".pdf") {
            EXPECT_EQ(all(lines, "pdf"),
                      std::vector<std::string>{"pages " + expected->second.inspect});
        } else {
            EXPECT_EQ(all(lines, "inspect"), std::vector<std::string>{expected->second.inspect});
            EXPECT_EQ(all(lines, "display"), std::vector<std::string>{expected->second.display});
        }
    }
}

// A TIFF's pages are counted by walking its chain of directories; a long or looping chain is
// refused before libtiff walks it. tiffinfo, which walks the chain, shows each file is what its
// case says: how many directories it holds, or that its chain loops.
TEST(HostileInputTest, ALongOrLoopingChainOfTiffDirectoriesIsRefusedUnwalked) {
    constexpr auto LIMIT = static_cast<std::uint32_t>(MAX_TIFF_DIRECTORIES);
    const std::string too_many = fmt::format(
        "TIFF holds more than {} image directories (pages); not read", MAX_TIFF_DIRECTORIES);
    struct Case {
        std::string name;
        std::string bytes;
        int tiffinfo_directories;  // -1: too many to ask tiffinfo about
        bool tiffinfo_loop;
        std::string issue;
        bool refused_unwalked;
    };
    const std::vector<Case> cases = {
        {"at-limit.tif", testing::tiff_directory_chain(LIMIT), static_cast<int>(LIMIT), false,
         "Multi-frame TIFF is not accepted", false},
        {"over-limit.tif", testing::tiff_directory_chain(LIMIT + 1), static_cast<int>(LIMIT) + 1,
         false, "Cannot decode image: " + too_many, true},
        {"400000.tif", testing::tiff_directory_chain(400'000, -1, 1), -1, false,
         "Cannot decode image: " + too_many, true},
        {"loop.tif", testing::tiff_directory_chain(3, 0), 3, true,
         "Cannot decode image: TIFF directory chain loops back to an earlier directory after 3 "
         "directories; not read",
         true},
    };
    const testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        if (c.tiffinfo_directories >= 0) {
            const testing::ProgramResult info = testing::run_program("/usr/bin/tiffinfo", {path});
            ASSERT_EQ(info.exit_code, 0) << info.err;
            std::size_t directories = 0;
            for (std::size_t at = 0;
                 (at = info.out.find("TIFF Directory at", at)) != std::string::npos; ++at) {
                ++directories;
            }
            EXPECT_EQ(directories, static_cast<std::size_t>(c.tiffinfo_directories));
            EXPECT_EQ(info.err.find("IFD looping") != std::string::npos, c.tiffinfo_loop)
                << info.err;
        }

        const std::optional<std::string> said = run_bounded([&] { return findings(path); });
        ASSERT_TRUE(said.has_value()) << "did not complete within the memory limit";
        const auto lines = parse_findings(*said);
        EXPECT_EQ(all(lines, "accepted"), std::vector<std::string>{"0"}) << *said;
        EXPECT_THAT(all(lines, "issue"), ::testing::Contains(c.issue)) << *said;
        if (c.refused_unwalked) {
            const std::string refusal = c.issue.substr(std::string("Cannot decode image: ").size());
            EXPECT_THAT(all(lines, "inspect"),
                        ::testing::ElementsAre(::testing::HasSubstr(refusal)))
                << *said;
            EXPECT_THAT(all(lines, "display"),
                        ::testing::ElementsAre(::testing::HasSubstr(refusal)))
                << *said;
        }
    }
}

// A file within the page limit whose pages take too long to load is refused with the reason.
TEST(HostileInputTest, PdfPagesStopLoadingWhenTheBudgetRunsOut) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "pages.pdf";
    std::ofstream(path, std::ios::binary) << testing::pdf_page_tree(50, 2);

    const PdfExamination spent = examine_pdf(path, std::chrono::milliseconds(0));
    EXPECT_FALSE(spent.completed);
    EXPECT_EQ(spent.refusal, "loading the pages took more than 0 s (0 of 2500 loaded)");
    EXPECT_EQ(spent.pages, 2500);

    const PdfExamination examined = examine_pdf(path);
    EXPECT_TRUE(examined.completed);
    EXPECT_EQ(examined.refusal, "");
    EXPECT_EQ(examined.pages, 2500);
}

// MuPDF decodes the images a page paints with its own decoder, past the project's own limits: a
// page painting a JPEG that claims 60000 x 60000 pixels must still end within the memory limit
// (MuPDF leaves out the image it cannot decode).
TEST(HostileInputTest, APdfPaintingAHugeJpegIsRenderedWithinTheMemoryLimit) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "dct-bomb.pdf";
    std::ofstream(path, std::ios::binary) << testing::pdf_painting_jpeg(60000, 60000);
    const std::optional<std::string> said = run_bounded([&] {
        const RgbDecode page = render_pdf_first_page(path);
        return page.image ? std::string("rendered") : "refused: " + page.error;
    });
    EXPECT_TRUE(said.has_value()) << "did not complete within the memory limit";
}

// AddressSanitizer cannot run under an address-space limit, so there is no limit to prove there.
#ifndef TOLLBECK_ADDRESS_SANITIZER
// The child's limit is real: a reader that allocated what these files claim would fail there.
TEST(HostileInputTest, TheChildFailsWhenItNeedsMoreThanTheLimit) {
    const auto greedy = [] {
        std::vector<char> block(std::size_t{2} << 30, 1);
        return std::string(1, block.back());
    };
    EXPECT_FALSE(run_bounded(greedy).has_value());
    EXPECT_EQ(run_bounded([] { return std::string("small"); }), "small");
}
#endif

}  // namespace
}  // namespace tollbeck
