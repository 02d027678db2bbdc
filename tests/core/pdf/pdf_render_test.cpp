/*
 * Tests rendering of PDF pages to RGB images: the first page at one pixel per point, pages scaled
 * to fit a square box with a size cap, failures that carry a reason, and the message queue filled
 * by push_pdf_message, which must be empty after every render. Each render is preceded by a
 * leftover pushed message, so the checks show the render drains the queue whether it succeeds or
 * fails. Small PDFs are built in memory with a correct cross-reference table, and when pdftoppm is
 * installed its output is compared with ours pixel by pixel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/pdf/render.h"
#include "core/pdf/util.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::test_data_dir;

// Path of a corpus file in the media folder of the test data.
std::filesystem::path media(const std::string& name) { return test_data_dir() / "media" / name; }

struct Rgb {
    int r, g, b;
};

// Pixels are row-major with three bytes each; widening y to size_t before the multiply keeps the
// offset from overflowing 32 bits on large images.
Rgb pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

// A tolerance of 3 per channel allows rounding in colour conversion.
void expect_near(Rgb actual, Rgb expected, const std::string& where) {
    EXPECT_NEAR(actual.r, expected.r, 3) << where;
    EXPECT_NEAR(actual.g, expected.g, 3) << where;
    EXPECT_NEAR(actual.b, expected.b, 3) << where;
}

// A PDF of the given objects (numbered from 1, the first the catalog) with a correct
// cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
    // Builds a PDF whose object N starts at the offset recorded for it, so the xref table lets a
    // reader find every object.
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the "N 0 obj" header is written, since an xref entry must
        // point at the header.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 is the head of the free list, so the table and /Size count one more than the
    // objects.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string number = std::to_string(offset);
        // Each entry is a ten-digit zero-padded offset, the generation and "n", giving the fixed
        // 20-byte entry the format requires.
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
    // startxref gives the byte offset of the "xref" keyword recorded above.
    pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Page 1 of the corpus PDFs is 144 × 96 points: blue (0.2 0.4 0.8) with a white box from 8 to
// 136 points across and 8 to 38 points up; pages 2 and 3 have other colours.
TEST(RenderPdfFirstPage, DrawsPageOneAtOnePixelPerPointAndDrainsMessages) {
    // The second file has a broken cross-reference table and must still render the same page.
    for (const char* name :
         {"pdfa-2b-three-pages-creationdate-20230115.pdf", "pdfa-2b-broken-xref.pdf"}) {
        // Pushed just before the render, so an empty queue afterwards shows the render clears
        // messages left by earlier work.
        push_pdf_message("warning: left by an earlier file");
        const RgbDecode rendered = render_pdf_first_page(media(name));
        EXPECT_TRUE(drain_pdf_messages().empty()) << name;
        ASSERT_TRUE(rendered.image) << name << ": " << rendered.error;
        const RgbImage& page = *rendered.image;
        EXPECT_EQ(page.width, 144U) << name;
        EXPECT_EQ(page.height, 96U) << name;
        ASSERT_EQ(page.pixels.size(), 144U * 96U * 3U) << name;
        // Blue 0.2 0.4 0.8 times 255 gives 51, 102, 204.
        expect_near(pixel(page, 0, 0), {51, 102, 204}, name);
        expect_near(pixel(page, 143, 95), {51, 102, 204}, name);
        // Pixel (132, 60) counts rows from the top, so it is 96 − 60 = 36 points up, inside the
        // white box's 8 to 38 up and 8 to 136 across.
        expect_near(pixel(page, 132, 60), {255, 255, 255}, name);
    }
}

// A page a million points square is capped at 4096 pixels a side.
TEST(RenderPdfFirstPage, RendersAHugePageSmallerInsteadOfAllocatingGigabytes) {
    const RgbDecode rendered = render_pdf_first_page(test_data_dir() / "fuzz-regressions" /
                                                     "pdf-page-of-a-million-points-square.pdf");
    ASSERT_TRUE(rendered.image) << rendered.error;
    EXPECT_EQ(rendered.image->width, 4096U);
    EXPECT_EQ(rendered.image->height, 4096U);
}

// Each input fails differently: a PDF cut to its first eighth, a catalog with an empty page tree,
// random bytes, a PNG and a missing path; each must give no image, a non-empty error and an empty
// queue.
TEST(RenderPdfFirstPage, FailsWithAReasonAndLeavesNoMessages) {
    const TempDir dir;
    const std::string whole = testing::read_file(media("pdfa-2b-ghostscript.pdf"));
    testing::write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 8));
    testing::write_file(dir / "no-pages.pdf", pdf_of({"<< /Type /Catalog /Pages 2 0 R >>",
                                                      "<< /Type /Pages /Kids [] /Count 0 >>"}));
    for (const std::filesystem::path& file :
         {dir / "cut.pdf", dir / "no-pages.pdf", media("random-200-bytes.xyz"),
          media("png-rgb.png"), dir / "missing.pdf"}) {
        push_pdf_message("warning: left by an earlier file");
        const RgbDecode rendered = render_pdf_first_page(file);
        EXPECT_FALSE(rendered.image) << file;
        EXPECT_FALSE(rendered.error.empty()) << file;
        EXPECT_TRUE(drain_pdf_messages().empty()) << file;
    }
}

// The three pages of the corpus file are 144 × 96 points; whatever box is asked, the longer side
// fills it (up to the cap) and the shorter keeps the page's proportions.
TEST(RenderPdfPageToFit, FillsTheBoxWithThePagesProportions) {
    const std::filesystem::path three = media("pdfa-2b-three-pages-creationdate-20230115.pdf");
    struct Case {
        std::uint32_t box;
        int page;
        std::uint32_t width, height;
    };
    // With 144 × 96 points (3:2), a box of 900 gives 900 × 600 and a box of 37 gives 37 × 24.67,
    // which rounds to 25; the height check allows one pixel either way. A box of 20000 is capped
    // at MAX_FIT_SIDE.
    for (const Case& c : {Case{900, 0, 900, 600}, Case{37, 0, 37, 25}, Case{2160, 2, 2160, 1440},
                          Case{20000, 1, MAX_FIT_SIDE, MAX_FIT_SIDE * 2 / 3}}) {
        push_pdf_message("warning: left by an earlier file");
        const RgbDecode rendered = render_pdf_page_to_fit(three, c.box, c.page);
        const std::string label = std::to_string(c.box) + " page " + std::to_string(c.page);
        EXPECT_TRUE(drain_pdf_messages().empty()) << label;
        ASSERT_TRUE(rendered.image) << label << ": " << rendered.error;
        EXPECT_EQ(rendered.image->width, c.width) << label;
        EXPECT_NEAR(rendered.image->height, c.height, 1) << label;
        EXPECT_EQ(rendered.image->pixels.size(),
                  std::size_t{rendered.image->width} * rendered.image->height * 3)
            << label;
    }
    // Page 1 matches what the 72-ppi renderer draws, scaled: blue with a white box.
    const RgbDecode fitted = render_pdf_page_to_fit(three, 1440);
    ASSERT_TRUE(fitted.image) << fitted.error;
    expect_near(pixel(*fitted.image, 5, 5), {51, 102, 204}, "corner");
    expect_near(pixel(*fitted.image, 1320, 600), {255, 255, 255}, "box");
}

TEST(RenderPdfPageToFit, RefusesNoBoxAndPagesOutOfRange) {
    const TempDir dir;
    const std::string whole = testing::read_file(media("pdfa-2b-ghostscript.pdf"));
    testing::write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 8));
    const std::filesystem::path three = media("pdfa-2b-three-pages-creationdate-20230115.pdf");
    struct Case {
        std::filesystem::path file;
        std::uint32_t box;
        int page;
    };
    // Pages are counted from 0, so page 3 of a three-page file is past the end; a box of 0 and a
    // negative page are refused as well.
    for (const Case& c : {Case{three, 0, 0}, Case{three, 500, 3}, Case{three, 500, -1},
                          Case{dir / "cut.pdf", 500, 0}, Case{dir / "missing.pdf", 500, 0}}) {
        push_pdf_message("warning: left by an earlier file");
        const RgbDecode rendered = render_pdf_page_to_fit(c.file, c.box, c.page);
        const std::string label = c.file.filename().string() + " " + std::to_string(c.box) +
                                  " page " + std::to_string(c.page);
        EXPECT_FALSE(rendered.image) << label;
        EXPECT_FALSE(rendered.error.empty()) << label;
        EXPECT_TRUE(drain_pdf_messages().empty()) << label;
    }
}

// The same page drawn by Poppler, an independent renderer, at the same size: the sizes agree and
// the pixels agree but for the anti-aliasing of edges.
TEST(RenderPdfPageToFit, AgreesWithPoppler) {
    const std::filesystem::path pdftoppm = "/usr/bin/pdftoppm";
    // The comparison is skipped, not failed, on machines without poppler-utils.
    if (!std::filesystem::exists(pdftoppm)) GTEST_SKIP() << "pdftoppm (poppler-utils) is absent";
    const TempDir dir;
    for (const char* name : {"pdfa-2b-three-pages-creationdate-20230115.pdf",
                             "pdfa-1b-ghostscript.pdf", "pdf-plain-no-xmp-ghostscript.pdf"}) {
        for (const int page : {0, 1, 2}) {
            // pdftoppm's -scale-to makes the longer side this many pixels, matching our box.
            constexpr std::uint32_t BOX = 600;
            const std::string label = std::string(name) + " page " + std::to_string(page + 1);
            const RgbDecode ours = render_pdf_page_to_fit(media(name), BOX, page);
            const std::string number = std::to_string(page + 1);
            // Removed so a file left by an earlier iteration can never be read as this page.
            std::filesystem::remove(dir / "page.ppm");
            const testing::ProgramResult poppler = testing::run_program(
                pdftoppm, {"-f", number, "-l", number, "-scale-to", std::to_string(BOX),
                           "-singlefile", media(name).string(), (dir / "page").string()});
            if (poppler.exit_code != 0) {  // the file has no such page: neither draws it
                EXPECT_FALSE(ours.image) << label;
                continue;
            }
            ASSERT_TRUE(ours.image) << label << ": " << ours.error;
            std::ifstream in(dir / "page.ppm", std::ios::binary);
            std::string magic;
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            int maxval = 0;
            in >> magic >> width >> height >> maxval;
            // Skips the single whitespace byte between the header and the pixel data.
            in.get();
            ASSERT_EQ(magic, "P6") << label;
            ASSERT_EQ(maxval, 255) << label;
            ASSERT_EQ(ours.image->width, width) << label;
            ASSERT_EQ(ours.image->height, height) << label;
            std::string theirs(std::size_t{width} * height * 3, '\0');
            in.read(theirs.data(), static_cast<std::streamsize>(theirs.size()));
            ASSERT_TRUE(in) << label;
            // Where Poppler's picture is flat (a pixel like those up to two pixels around it) both
            // must agree closely; on edges the two anti-alias and round to the pixel grid
            // differently, and may differ much.
            const auto sample = [&](const std::string& picture, std::uint32_t x, std::uint32_t y,
                                    int c) {
                // The bytes go through unsigned char because char may be signed, which would turn
                // values above 127 into negatives.
                return int{static_cast<unsigned char>(
                    picture[(std::size_t{y} * width + x) * 3 + static_cast<std::size_t>(c)])};
            };
            // Our pixels are copied into a string so that one sampling lambda reads both pictures.
            const std::string ours_bytes(ours.image->pixels.begin(), ours.image->pixels.end());
            std::size_t flat = 0;
            std::size_t flat_far = 0;
            std::size_t total = 0;
            constexpr int R = 2;
            // A border of R pixels is skipped so the 5 × 5 window around each pixel stays inside
            // the picture.
            for (std::uint32_t y = R; y + R < height; ++y) {
                for (std::uint32_t x = R; x + R < width; ++x) {
                    bool is_flat = true;
                    for (int c = 0; c < 3 && is_flat; ++c) {
                        for (int dy = -R; dy <= R && is_flat; ++dy) {
                            for (int dx = -R; dx <= R && is_flat; ++dx) {
                                // A pixel is flat when every channel of every neighbour in the
                                // window is within 4 of the centre in Poppler's picture.
                                is_flat = std::abs(sample(theirs, x + dx, y + dy, c) -
                                                   sample(theirs, x, y, c)) <= 4;
                            }
                        }
                    }
                    int worst = 0;
                    for (int c = 0; c < 3; ++c) {
                        const int difference =
                            std::abs(sample(ours_bytes, x, y, c) - sample(theirs, x, y, c));
                        worst = std::max(worst, difference);
                        total += static_cast<std::size_t>(difference);
                    }
                    if (is_flat) {
                        ++flat;
                        // A flat pixel where any channel differs by more than 12 is counted as a
                        // real disagreement.
                        if (worst > 12) ++flat_far;
                    }
                }
            }
            // The count of inner pixels that the loops visited.
            const double pixels = static_cast<double>(width - 2 * R) * (height - 2 * R);
            // Over half the pixels must be flat, fewer than one in a thousand flat pixels may
            // disagree, and the mean difference per channel, edges included, must stay below 6.
            EXPECT_GT(static_cast<double>(flat) / pixels, 0.5) << label;
            EXPECT_LT(static_cast<double>(flat_far) / static_cast<double>(flat), 0.001) << label;
            EXPECT_LT(static_cast<double>(total) / (pixels * 3), 6.0) << label;
        }
    }
}

}  // namespace
}  // namespace tollbeck
