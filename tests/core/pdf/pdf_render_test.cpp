#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdf/render.h"
#include "core/pdf/util.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::test_data_dir;

std::filesystem::path media(const std::string& name) { return test_data_dir() / "media" / name; }

struct Rgb {
    int r, g, b;
};

Rgb pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

void expect_near(Rgb actual, Rgb expected, const std::string& where) {
    EXPECT_NEAR(actual.r, expected.r, 3) << where;
    EXPECT_NEAR(actual.g, expected.g, 3) << where;
    EXPECT_NEAR(actual.b, expected.b, 3) << where;
}

// A PDF of the given objects (numbered from 1, the first the catalog) with a correct
// cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
    pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Page 1 of the corpus PDFs is 144 × 96 points: blue (0.2 0.4 0.8) with a white box from 8 to
// 136 points across and 8 to 38 points up; pages 2 and 3 have other colours.
TEST(RenderPdfFirstPage, DrawsPageOneAtOnePixelPerPointAndDrainsMessages) {
    for (const char* name :
         {"pdfa-2b-three-pages-creationdate-20230115.pdf", "pdfa-2b-broken-xref.pdf"}) {
        push_pdf_message("warning: left by an earlier file");
        const RgbDecode rendered = render_pdf_first_page(media(name));
        EXPECT_TRUE(drain_pdf_messages().empty()) << name;
        ASSERT_TRUE(rendered.image) << name << ": " << rendered.error;
        const RgbImage& page = *rendered.image;
        EXPECT_EQ(page.width, 144U) << name;
        EXPECT_EQ(page.height, 96U) << name;
        ASSERT_EQ(page.pixels.size(), 144U * 96U * 3U) << name;
        expect_near(pixel(page, 0, 0), {51, 102, 204}, name);
        expect_near(pixel(page, 143, 95), {51, 102, 204}, name);
        expect_near(pixel(page, 132, 60), {255, 255, 255}, name);
    }
}

TEST(RenderPdfFirstPage, RendersAHugePageSmallerInsteadOfAllocatingGigabytes) {
    const RgbDecode rendered = render_pdf_first_page(test_data_dir() / "fuzz-regressions" /
                                                     "pdf-page-of-a-million-points-square.pdf");
    ASSERT_TRUE(rendered.image) << rendered.error;
    EXPECT_EQ(rendered.image->width, 4096U);
    EXPECT_EQ(rendered.image->height, 4096U);
}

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

}  // namespace
}  // namespace tollbeck
