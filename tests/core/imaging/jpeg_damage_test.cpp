// One verdict per JPEG. Damaged copies of pictures of every coding kind are judged by djpeg's
// full decode as the independent decoder, and by every way the program reads a JPEG: screening
// (the entry point of a scan), the repair's whole-picture load, the window's display decode and
// the inspection. Each must refuse exactly the files djpeg reports as corrupt, with the message
// libjpeg gave.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/image.h"
#include "core/imaging/jpeg.h"
#include "core/media/prescreener.h"
#include "fixtures/pictures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::run_program;
using testing::TempDir;
using testing::TexturedJpeg;
using testing::write_file;
using testing::write_textured_jpeg;

struct Source {
    const char* name;
    TexturedJpeg picture;
};

const Source SOURCES[] = {
    {"baseline-420", {203, 157, 3, false, false, false, 0, 2}},
    {"restarts-every-row", {161, 120, 3, false, false, false, 1, 1}},
    {"grey-restarts", {130, 97, 1, false, false, false, 1, 1}},
    {"progressive-420", {187, 141, 3, true, false, false, 0, 2}},
    {"progressive-grey", {99, 141, 1, true, false, false, 0, 1}},
    {"arithmetic-restarts", {150, 110, 3, false, true, false, 1, 2}},
    {"arithmetic-progressive", {120, 96, 3, true, true, false, 0, 1}},
    {"optimised-huffman", {170, 128, 3, false, false, true, 0, 2}},
};

// Where the first scan's entropy-coded data begins: just after the SOS segment.
std::size_t scan_data_start(const std::string& bytes) {
    const std::size_t sos = bytes.find("\xFF\xDA");
    const std::size_t length = (static_cast<unsigned char>(bytes[sos + 2]) << 8) |
                               static_cast<unsigned char>(bytes[sos + 3]);
    return sos + 2 + length;
}

// The restart markers (FF D0 to FF D7) within the scan data.
std::vector<std::size_t> restart_markers(const std::string& bytes) {
    std::vector<std::size_t> found;
    for (std::size_t at = scan_data_start(bytes); at + 1 < bytes.size(); ++at) {
        const auto next = static_cast<unsigned char>(bytes[at + 1]);
        if (static_cast<unsigned char>(bytes[at]) == 0xFF && next >= 0xD0 && next <= 0xD7) {
            found.push_back(at);
        }
    }
    return found;
}

struct Damaged {
    std::string label;
    std::string bytes;
};

// Truncations, bit flips, zeroed and dropped bytes in the entropy data, a marker inside it, a
// renumbered and a deleted restart marker, a missing EOI and a broken Huffman table.
std::vector<Damaged> damaged_copies(const std::string& name, const std::string& bytes) {
    std::vector<Damaged> copies;
    const std::size_t data = scan_data_start(bytes);
    const std::size_t span = bytes.size() - 2 - data;
    for (int k = 1; k <= 4; ++k) {
        const std::size_t at = data + span * static_cast<std::size_t>(k) / 5;
        copies.push_back({name + " cut at " + std::to_string(at), bytes.substr(0, at)});
    }
    copies.push_back({name + " without EOI", bytes.substr(0, bytes.size() - 2)});
    for (int k = 1; k <= 12; ++k) {
        const std::size_t at = data + span * static_cast<std::size_t>(k) / 13;
        std::string copy = bytes;
        copy[at] = static_cast<char>(copy[at] ^ (1 << (k % 8)));
        copies.push_back({name + " bit flipped at " + std::to_string(at), copy});
    }
    for (int k = 1; k <= 3; ++k) {
        const std::size_t at = data + span * static_cast<std::size_t>(k) / 4;
        std::string zeroed = bytes;
        std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), 24, '\0');
        copies.push_back({name + " zeroed at " + std::to_string(at), zeroed});
        std::string dropped = bytes;
        dropped.erase(at, 3);
        copies.push_back({name + " dropped at " + std::to_string(at), dropped});
    }
    {
        // An end-of-image marker where scan data should be.
        const std::size_t at = data + span / 3;
        std::string marked = bytes;
        marked.insert(at, "\xFF\xD9");
        copies.push_back({name + " marker inserted at " + std::to_string(at), marked});
    }
    const std::vector<std::size_t> markers = restart_markers(bytes);
    if (!markers.empty()) {
        const std::size_t at = markers[markers.size() / 2];
        std::string renumbered = bytes;
        renumbered[at + 1] = static_cast<char>(0xD0 + (renumbered[at + 1] - 0xD0 + 3) % 8);
        copies.push_back(
            {name + " restart marker renumbered at " + std::to_string(at), renumbered});
        std::string deleted = bytes;
        deleted.erase(at, 2);
        copies.push_back({name + " restart marker deleted at " + std::to_string(at), deleted});
    }
    if (const std::size_t dht = bytes.find("\xFF\xC4"); dht != std::string::npos && dht < data) {
        // The counts of code lengths 2 and 3, so that the table's codes shift.
        std::string broken = bytes;
        broken[dht + 6] = static_cast<char>(broken[dht + 6] + 1);
        broken[dht + 7] = static_cast<char>(broken[dht + 7] - 1);
        copies.push_back({name + " Huffman table changed", broken});
    }
    return copies;
}

// djpeg exits 0 for a clean decode, 2 when libjpeg warned and 1 on a fatal error.
struct DjpegVerdict {
    bool clean = false;
    std::string messages;
};

DjpegVerdict djpeg_full_decode(const std::filesystem::path& path) {
    const testing::ProgramResult r =
        run_program("/usr/bin/djpeg", {"-outfile", "/dev/null", path.string()});
    return {r.exit_code == 0, r.err};
}

std::string screening_decode_issue(const ScreenResult& result) {
    for (const std::string& issue : result.props.format_issues) {
        if (issue.rfind("Cannot decode image: ", 0) == 0) return issue.substr(21);
    }
    return {};
}

TEST(JpegDamage, EveryReaderRefusesExactlyWhatDjpegReportsAsCorrupt) {
    const TempDir dir;
    const std::filesystem::path path = dir / "copy.jpg";
    std::set<int> damage_codes;
    int clean = 0;
    int refused = 0;
    for (const Source& source : SOURCES) {
        const std::string bytes = write_textured_jpeg(path, source.picture);
        std::vector<Damaged> files = damaged_copies(source.name, bytes);
        files.insert(files.begin(), {std::string(source.name) + " as made", bytes});
        for (const Damaged& file : files) {
            SCOPED_TRACE(file.label);
            write_file(path, file.bytes);
            const DjpegVerdict djpeg = djpeg_full_decode(path);

            const ScreenResult screened =
                screen_file(path, [](const std::filesystem::path&) { return TagMap::object(); });
            // A grey JPEG is refused for its layout; its decode is judged all the same.
            if (source.picture.components == 3) {
                EXPECT_EQ(screened.accepted, djpeg.clean) << djpeg.messages;
            }
            EXPECT_EQ(screening_decode_issue(screened).empty(), djpeg.clean) << djpeg.messages;
            const ImageLoad loaded = load_image(path);
            EXPECT_EQ(loaded.image.has_value(), djpeg.clean) << loaded.error;
            const RgbDecode shown = decode_rgb_for_display(path, {200});
            EXPECT_EQ(shown.image.has_value(), djpeg.clean) << shown.error;
            const ImageInspection inspected = inspect_image(path);
            EXPECT_EQ(inspected.details.has_value(), djpeg.clean) << inspected.error;
            if (djpeg.clean) {
                ++clean;
                continue;
            }
            ++refused;
            // Every path names the same message of libjpeg's, the one djpeg printed first.
            const std::string reason = screening_decode_issue(screened);
            if (reason.empty()) continue;  // reported above
            EXPECT_NE(djpeg.messages.find(reason), std::string::npos)
                << reason << " | " << djpeg.messages;
            EXPECT_EQ(loaded.error, "JPEG: " + reason);
            EXPECT_EQ(shown.error, "JPEG: " + reason);
            EXPECT_EQ(inspected.error, reason);

            image_readers::JpegDecodeTrace trace;
            image_readers::decode_jpeg(path, 1, &trace);
            if (trace.kept > 0) damage_codes.insert(trace.warnings[0].code);
        }
    }
    EXPECT_GT(clean, static_cast<int>(std::size(SOURCES)));
    EXPECT_GT(refused, 100);
    // The table reaches every kind of damage the rule names, so that dropping one from the rule
    // lets a damaged copy through.
    for (const int code : {JWRN_JPEG_EOF, JWRN_HIT_MARKER, JWRN_HUFF_BAD_CODE, JWRN_ARITH_BAD_CODE,
                           JWRN_MUST_RESYNC, JWRN_EXTRANEOUS_DATA}) {
        EXPECT_TRUE(damage_codes.count(code)) << "no copy met libjpeg warning " << code;
    }
}

}  // namespace
}  // namespace tollbeck

namespace tollbeck {
namespace {

// A valid progressive JPEG whose progression sends one coefficient of one component per scan,
// with every successive-approximation bit apart: 569 scans for a 48 × 32 picture. Each scan makes
// libjpeg walk every block again, so a large picture coded this way costs minutes.
std::string many_scan_jpeg() {
    std::vector<jpeg_scan_info> scans;
    const auto add = [&](std::vector<int> components, int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = static_cast<int>(components.size());
        for (std::size_t i = 0; i < components.size(); ++i) scan.component_index[i] = components[i];
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        scans.push_back(scan);
    };
    add({0, 1, 2}, 0, 0, 0, 1);
    for (int c = 0; c < 3; ++c) {
        for (int k = 1; k < 64; ++k) add({c}, k, k, 0, 2);
    }
    add({0, 1, 2}, 0, 0, 1, 0);
    for (int c = 0; c < 3; ++c) {
        for (int k = 1; k < 64; ++k) {
            add({c}, k, k, 2, 1);
            add({c}, k, k, 1, 0);
        }
    }
    return testing::encode_jpeg(
        {.width = 48, .height = 32, .luma_sampling = 1},
        [](std::vector<unsigned char>& row, std::uint32_t y) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = static_cast<unsigned char>(i * 7 + y * 13);
            }
        },
        [&scans](jpeg_compress_struct& cinfo) {
            for (int c = 1; c < 3; ++c) {
                cinfo.comp_info[c].h_samp_factor = 1;
                cinfo.comp_info[c].v_samp_factor = 1;
            }
            cinfo.scan_info = scans.data();
            cinfo.num_scans = static_cast<int>(scans.size());
        });
}

TEST(JpegDamage, AFileOfMoreScansThanAnyRealPictureIsRefusedWithTheReason) {
    const TempDir dir;
    const std::filesystem::path path = dir / "many-scans.jpg";
    write_file(path, many_scan_jpeg());
    // A valid file: djpeg decodes it cleanly when it is not bounded.
    EXPECT_EQ(djpeg_full_decode(path).clean, true);
    const std::string reason = "JPEG holds more than 500 scans, far beyond any real picture";
    const ScreenResult screened =
        screen_file(path, [](const std::filesystem::path&) { return TagMap::object(); });
    EXPECT_FALSE(screened.accepted);
    EXPECT_EQ(screening_decode_issue(screened), reason);
    EXPECT_EQ(load_image(path).error, "JPEG: " + reason);
    EXPECT_EQ(decode_rgb_for_display(path, {200}).error, "JPEG: " + reason);
}

}  // namespace
}  // namespace tollbeck
