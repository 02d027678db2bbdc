// Screening decodes a JPEG only to prove that every entropy-coded block decodes. A decode at 1/8
// scale still runs the whole entropy decoder over every block and skips only the inverse DCT,
// upsampling and colour conversion, which cannot fail; these tests hold it to that: over the
// fixtures and many cut and damaged copies, the scaled decode must meet exactly what the full
// decode meets, and screening must reach the verdict the full decode gives.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/imaging/jpeg.h"
#include "core/media/prescreener.h"
#include "fixtures/pictures.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using image_readers::decode_jpeg;
using image_readers::JpegDecodeTrace;
using testing::read_file;
using testing::TempDir;
using testing::test_data_dir;
using testing::TexturedJpeg;
using testing::write_file;
using testing::write_textured_jpeg;

struct JpegSource {
    const char* name;
    TexturedJpeg picture;
};

std::string textured_jpeg(const TempDir& dir, const JpegSource& source) {
    return write_textured_jpeg(dir / (std::string(source.name) + ".jpg"), source.picture);
}

struct Comparison {
    std::set<int> warning_codes;  // every warning code either decode met
    std::set<int> error_codes;
    int failures = 0;
    int clean = 0;
};

// Decodes `path` at full size and at 1/8 and requires the same report from both.
void expect_same_decode(const std::filesystem::path& path, const std::string& label,
                        Comparison& seen) {
    JpegDecodeTrace full;
    JpegDecodeTrace scaled;
    const DecodeOutcome at_full = decode_jpeg(path, 1, &full);
    const DecodeOutcome at_eighth = decode_jpeg(path, 8, &scaled);
    SCOPED_TRACE(label);
    EXPECT_EQ(at_full.ok, at_eighth.ok);
    EXPECT_EQ(at_full.error, at_eighth.error);
    EXPECT_EQ(full.error_code, scaled.error_code);
    EXPECT_EQ(full.warning_count, scaled.warning_count);
    ASSERT_EQ(full.kept, scaled.kept);
    for (std::size_t i = 0; i < full.kept; ++i) {
        EXPECT_EQ(full.warnings[i].code, scaled.warnings[i].code) << "warning " << i;
        EXPECT_STREQ(full.warnings[i].text, scaled.warnings[i].text) << "warning " << i;
        seen.warning_codes.insert(full.warnings[i].code);
    }
    // Where the damage was met is a place in the coded picture, the same at every scale.
    EXPECT_EQ(full.damage_at_imcu_row, scaled.damage_at_imcu_row);
    if (full.error_code != 0) seen.error_codes.insert(full.error_code);
    ++(at_full.ok ? seen.clean : seen.failures);
}

// Screening (at whatever scale it decodes) must give the verdict of the full decode.
void expect_screening_follows_full_decode(const std::filesystem::path& path,
                                          const std::string& label) {
    const DecodeOutcome full = decode_jpeg(path, 1);
    const ScreenResult result =
        screen_file(path, [](const std::filesystem::path&) { return TagMap::object(); });
    SCOPED_TRACE(label);
    const auto& issues = result.props.format_issues;
    const auto decode_issue = std::find_if(issues.begin(), issues.end(), [](const std::string& i) {
        return i.rfind("Cannot decode image: ", 0) == 0;
    });
    if (decode_issue != issues.end()) {
        EXPECT_FALSE(full.ok);
        EXPECT_EQ(*decode_issue, "Cannot decode image: " + full.error);
    }
    if (result.accepted) {
        EXPECT_TRUE(full.ok) << full.error;
    }
}

TEST(JpegVerifyScale, FixturesDecodeAlikeAtFullSizeAndAtOneEighth) {
    Comparison seen;
    for (const auto& entry : std::filesystem::directory_iterator(test_data_dir() / "media")) {
        const std::filesystem::path& path = entry.path();
        expect_same_decode(path, path.filename().string(), seen);
        if (file_suffix(path) == ".jpg") {
            expect_screening_follows_full_decode(path, path.filename().string());
        }
    }
    // The corpus holds good JPEGs and at least a cut one and files that are no JPEG at all.
    EXPECT_GT(seen.clean, 0);
    EXPECT_TRUE(seen.warning_codes.count(JWRN_JPEG_EOF));
    EXPECT_TRUE(seen.error_codes.count(JERR_NO_SOI));
}

TEST(JpegVerifyScale, CutAndDamagedCopiesDecodeAlikeAtFullSizeAndAtOneEighth) {
    const JpegSource sources[] = {
        {"baseline-420", {203, 157, 3, false, false, false, 0, 2}},
        {"baseline-444-restarts", {161, 120, 3, false, false, false, 2, 1}},
        {"baseline-grey", {130, 97, 1, false, false, false, 0, 1}},
        {"progressive-420", {187, 141, 3, true, false, false, 0, 2}},
        {"progressive-grey", {99, 141, 1, true, false, false, 0, 1}},
        {"arithmetic-420", {150, 110, 3, false, true, false, 0, 2}},
    };
    TempDir dir;
    Comparison seen;
    std::mt19937 random(15);
    for (const JpegSource& source : sources) {
        const std::string bytes = textured_jpeg(dir, source);
        const std::filesystem::path copy = dir / (std::string(source.name) + "-damaged.jpg");
        expect_same_decode(dir / (std::string(source.name) + ".jpg"), source.name, seen);

        // Cut at evenly spread offsets, and just short of the end (where only EOI is missing).
        std::vector<std::size_t> cuts;
        for (std::size_t at = 2; at < bytes.size(); at += bytes.size() / 60 + 1) cuts.push_back(at);
        for (std::size_t back = 1; back <= 3; ++back) cuts.push_back(bytes.size() - back);
        for (const std::size_t at : cuts) {
            write_file(copy, bytes.substr(0, at));
            const std::string label = std::string(source.name) + " cut at " + std::to_string(at);
            expect_same_decode(copy, label, seen);
            expect_screening_follows_full_decode(copy, label);
        }

        // One to three bytes changed at random places, headers included.
        for (int round = 0; round < 80; ++round) {
            std::string damaged = bytes;
            std::string label = std::string(source.name) + " changed at";
            const int count = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < count; ++i) {
                const std::size_t at = random() % damaged.size();
                damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
                label += " " + std::to_string(at);
            }
            write_file(copy, damaged);
            expect_same_decode(copy, label, seen);
            expect_screening_follows_full_decode(copy, label);
        }
    }
    // The damage reached the entropy-coded data, not only the headers: data cut short, codes
    // that no table holds, and fatal errors all occurred, as well as copies that still decode.
    EXPECT_GT(seen.clean, 0);
    EXPECT_GT(seen.failures, 0);
    EXPECT_TRUE(seen.warning_codes.count(JWRN_JPEG_EOF));
    EXPECT_TRUE(seen.warning_codes.count(JWRN_HUFF_BAD_CODE));
    EXPECT_FALSE(seen.error_codes.empty());
}

}  // namespace
}  // namespace tollbeck
