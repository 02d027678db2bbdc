// The installation as an operator gets it: `cmake --install` into a staging folder (DESTDIR),
// then the installed tollbeck-batch scans and exports a small batch, finding its core library
// under lib/, its mapping files under share/ and its catalog in the user's settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::run_program;

class Install : public tollbeck::testing::BatchFolderTest {};

TEST_F(Install, TheInstalledProgramScansAndExportsWithItsMappingFilesAndTheSettingsFile) {
    const fs::path stage = tmp_ / "stage";
    const auto installed = run_program(TOLLBECK_CMAKE_COMMAND, {"--install", TOLLBECK_BUILD_DIR},
                                       {{"DESTDIR", stage.string()}});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    const fs::path prefix = stage / fs::path(TOLLBECK_INSTALL_PREFIX).relative_path();
    for (const char* file :
         {"bin/tollbeck", "bin/tollbeck-batch", "bin/tollbeck-lookup", "bin/tollbeck-inspect",
          "bin/tollbeck-repair", "share/tollbeck/csv_mappings/media.mapping.csv",
          "share/tollbeck/assets/icon.ico", "share/icons/hicolor/48x48/apps/tollbeck.png",
          "share/icons/hicolor/256x256/apps/tollbeck.png", "share/applications/tollbeck.desktop",
          "share/doc/tollbeck/copyright"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix / "bin" / "csv_mappings")) << "data stays out of bin/";
    // The programs share one core library, so MuPDF and its fonts are installed once. It lies
    // out of the linker's search path, and each program finds it relative to itself.
    EXPECT_TRUE(fs::is_regular_file(prefix / TOLLBECK_PRIVATE_LIBDIR / "libtollbeck_core.so"));
    for (const char* name :
         {"tollbeck", "tollbeck-batch", "tollbeck-lookup", "tollbeck-inspect", "tollbeck-repair"}) {
        if (!fs::exists(prefix / "bin" / name)) continue;
        const auto dynamic =
            run_program("/usr/bin/readelf", {"-d", (prefix / "bin" / name).string()});
        ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
        EXPECT_THAT(dynamic.out, HasSubstr("Shared library: [libtollbeck_core.so]")) << name;
        EXPECT_THAT(dynamic.out, HasSubstr("runpath: [$ORIGIN/")) << name;
    }

    serve(folder_resource_json(300, "Main Street Files"));
    serve(place_resource_json(196223, "12 Main Street", {300}));
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       media("F3-Main_Street_Files-OF300") / "12_Main_St-1-VE-OP196223.jpg");
    // The catalog comes from the settings file alone.
    const fs::path config = tmp_ / "config";
    fs::create_directories(config / "Tollbeck");
    std::ofstream(config / "Tollbeck" / "Tollbeck.conf")
        << "[General]\ncatalog_api_url=" << server_.base_url() << "\ncatalog_timeout_seconds=5\n";
    const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config.string()},
                                                 {"TOLLBECK_CATALOG_API_URL", ""}};
    const fs::path program = prefix / "bin" / "tollbeck-batch";

    const auto scanned = run_program(program, {batch_.string(), "scan"}, env);
    ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    EXPECT_THAT(scanned.out, HasSubstr("Scan complete \u2014 ready: True"));

    const auto exported = run_program(program, {batch_.string(), "export"}, env);
    ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    for (const char* csv : {"batch.csv", "folder.csv", "place.csv", "document.csv", "media.csv"}) {
        EXPECT_TRUE(fs::is_regular_file(batch_ / "catalog" / csv)) << csv;
    }
    EXPECT_TRUE(fs::is_regular_file(batch_ / "catalog" / "csv_mappings" / "media.mapping.csv"))
        << exported.out;
}

// A PNM as netpbm writes it: the size and, for the alpha map, one sample per pixel.
struct Pnm {
    int width = 0;
    int height = 0;
    std::string samples;
};

Pnm read_pnm(const std::string& text) {
    std::istringstream in(text);
    std::string magic;
    int maxval = 0;
    Pnm pnm;
    in >> magic >> pnm.width >> pnm.height >> maxval;
    in.get();
    pnm.samples.assign(std::istreambuf_iterator<char>(in), {});
    return pnm;
}

// What the desktop sees of the installation: a menu entry Debian 12's validator accepts, the
// icon drawn at each hicolor size in that size, and the copyright file where Debian keeps it.
TEST_F(Install, TheDesktopEntryIconsAndCopyrightAreWhereTheDesktopLooks) {
    const fs::path stage = tmp_ / "stage";
    const auto installed = run_program(TOLLBECK_CMAKE_COMMAND, {"--install", TOLLBECK_BUILD_DIR},
                                       {{"DESTDIR", stage.string()}});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    const fs::path prefix = stage / fs::path(TOLLBECK_INSTALL_PREFIX).relative_path();
    const fs::path share = prefix / "share";
    if (!fs::exists(prefix / "bin" / "tollbeck")) GTEST_SKIP() << "built without the window";

    const std::string copyright = tollbeck::testing::read_file(share / "doc/tollbeck/copyright");
    EXPECT_TRUE(copyright.starts_with(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    EXPECT_THAT(copyright, HasSubstr("License: AGPL-3+"));

    const std::string entry =
        tollbeck::testing::read_file(share / "applications" / "tollbeck.desktop");
    EXPECT_THAT(entry, HasSubstr("\nExec=tollbeck %f\n"));
    EXPECT_THAT(entry, HasSubstr("\nIcon=tollbeck\n"));

    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string size = std::to_string(side);
        const fs::path icon = share / "icons/hicolor" / (size + "x" + size) / "apps/tollbeck.png";
        ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
        const auto alpha = run_program("/usr/bin/pngtopnm", {"-alpha", icon.string()});
        ASSERT_EQ(alpha.exit_code, 0) << alpha.err;
        const Pnm map = read_pnm(alpha.out);
        EXPECT_EQ(map.width, side) << icon;
        EXPECT_EQ(map.height, side) << icon;
        if (side < 64) continue;
        // Drawn at this size, not enlarged: down the middle column the lid's top edge goes from
        // clear to opaque within one pixel, where an enlarged 64-pixel icon blurs it over several.
        int partial = 0;
        for (int y = 0; y < side / 2; ++y) {
            const auto a = static_cast<unsigned char>(
                map.samples.at(static_cast<std::size_t>(y) * map.width + map.width / 2));
            if (a != 0 && a != 255) ++partial;
        }
        EXPECT_LE(partial, 1) << icon;
    }

    if (!fs::exists("/usr/bin/desktop-file-validate")) {
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is absent";
    }
    const auto validated = run_program("/usr/bin/desktop-file-validate",
                                       {(share / "applications" / "tollbeck.desktop").string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out + validated.err, "") << "not even a hint";
}

}  // namespace
