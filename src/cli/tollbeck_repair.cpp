// tollbeck-repair FILEPATH CODE...: repairs one media file outside any batch (no log row).
// Exit status 0 when the repair succeeded, 1 when it failed or the file does not exist, 2 for a
// usage error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/repair_media.h"

int main(int argc, char** argv) {
    CLI::App app("Repair a media file by applying fixes for known issues.", "tollbeck-repair");
    std::string filepath;
    std::vector<std::string> issues;
    app.add_option("filepath", filepath, "Path to the media file to repair")->required();
    app.add_option("issues", issues, "Issue codes to fix (e.g. flatten compress_lzw)")
        ->required()
        ->expected(1, -1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    try {
        std::error_code ec;
        if (!std::filesystem::exists(filepath, ec)) {
            std::fprintf(stderr, "Error: file not found: %s\n", filepath.c_str());
            return 1;
        }
        const tollbeck::RepairOutcome outcome = tollbeck::repair_file(filepath, issues);
        std::printf("%s\n", outcome.message.c_str());
        return outcome.success ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
