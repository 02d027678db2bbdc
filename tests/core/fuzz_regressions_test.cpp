// Files that once made screening or the inspection exhaust memory or crash, kept in
// tests/data/fuzz-regressions so that each keeps ending in an ordinary finding. ExifTool is left
// out, as in the fuzz target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/imaging/details.h"
#include "core/prescreener.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* file;
    std::vector<std::string> format_issues;  // the screening's, exactly
    const char* decode_error;                // the inspection's image decoder's; none for a PDF
};

const std::vector<Case> CASES = {
    // A 16 × 16 grey image in one tile of 65536 × 65536 pixels: 234 bytes asking for 4 GB.
    {"tiff-tile-4-gb-on-16x16-grey.tif",
     {"Cannot decode image: TIFF tile of 4294967296 bytes is larger than the 256 bytes of the "
      "whole image"},
     "TIFF tile of 4294967296 bytes is larger than the 256 bytes of the whole image"},
    // The same with four samples per pixel (16 GB). Its pixel mode asks for a repair, but no
    // repair can mend pixels that do not decode: screening decodes all the same.
    {"tiff-tile-16-gb-on-16x16-four-samples.tif",
     {"Cannot decode image: TIFF tile of 17179869184 bytes is larger than the 1024 bytes of the "
      "whole image"},
     "TIFF tile of 17179869184 bytes is larger than the 1024 bytes of the whole image"},
    // A page of a million points square: its preview at the screening's scale would need
    // 67.5 GB, and MuPDF's failure to allocate them would read as a defect of the file.
    {"pdf-page-of-a-million-points-square.pdf",
     {"PDF structure: cannot recognize xref format"},
     nullptr},
};

fs::path regressions() { return testing::test_data_dir() / "fuzz-regressions"; }

TEST(FuzzRegressions, EveryKeptInputEndsInAnOrdinaryFinding) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.file);
        const fs::path path = regressions() / c.file;
        ASSERT_TRUE(fs::exists(path));
        const ScreenResult result =
            screen_file(path, [](const fs::path&) { return TagMap::object(); });
        EXPECT_EQ(result.props.format_issues, c.format_issues);
        EXPECT_EQ(result.accepted, result.props.repair_issues.empty());

        if (c.decode_error != nullptr) {
            const ImageInspection inspection = inspect_image(path);
            EXPECT_FALSE(inspection.details.has_value());
            EXPECT_EQ(inspection.error, c.decode_error);
        }
    }
}

TEST(FuzzRegressions, EveryKeptInputHasItsCase) {
    std::set<std::string> listed;
    for (const Case& c : CASES) listed.insert(c.file);
    for (const auto& entry : fs::directory_iterator(regressions())) {
        EXPECT_EQ(listed.count(entry.path().filename().string()), 1u) << entry.path();
    }
}

}  // namespace
}  // namespace tollbeck
