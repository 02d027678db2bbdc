// The installation as an operator gets it: `cmake --install` into a staging folder (DESTDIR),
// then the installed tollbeck-batch scans and exports a small batch, finding its mapping files
// under share/ and its catalog in the user's settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/batch_fixtures.h"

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
          "share/icons/hicolor/256x256/apps/tollbeck.png", "share/applications/tollbeck.desktop"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix / "bin" / "csv_mappings")) << "data stays out of bin/";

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

}  // namespace
