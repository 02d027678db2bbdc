// tollbeck-repair FILEPATH CODE...: repairs one media file outside any batch (no log row). A file
// inside a batch's media folder is repaired only while no other program holds that batch, and
// the batch is held meanwhile. Exit status 0 when the repair succeeded, 1 when it failed, the
// file does not exist or its batch is in use, 2 for a usage error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/batch_lock.h"
#include "core/fs_util.h"
#include "core/log_line.h"
#include "core/media/repair_media.h"
#include "core/naming.h"
#include "core/version.h"

namespace {

// The catalog folder of the batch whose media the file lies in: the nearest folder above it named
// "media" whose parent holds a catalog folder or has a batch folder's name. A batch opened by no
// program yet gets its catalog folder here, so that its lock is taken as by any opener.
std::optional<std::filesystem::path> batch_catalog_of(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec) return std::nullopt;
    for (std::filesystem::path dir = absolute.parent_path(); dir.has_relative_path();
         dir = dir.parent_path()) {
        if (dir.filename() != "media") continue;
        const std::filesystem::path catalog = dir.parent_path() / "catalog";
        if (std::filesystem::is_directory(catalog, ec)) return catalog;
        if (!tollbeck::parse_batch_name(dir.parent_path().filename().string())) continue;
        if (const std::error_code error = tollbeck::ensure_real_folder(catalog)) {
            throw std::filesystem::filesystem_error("cannot create the batch's catalog folder",
                                                    catalog, error);
        }
        return catalog;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Repair a media file by applying fixes for known issues.", "tollbeck-repair");
    std::string filepath;
    std::vector<std::string> issues;
    app.set_version_flag("--version", tollbeck::version_line("tollbeck-repair"));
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
        // A file of a batch's media is written only by the program that holds the batch.
        tollbeck::BatchLock lock;
        if (const auto catalog = batch_catalog_of(filepath)) {
            if (const auto holder = lock.acquire(*catalog, tollbeck::current_program_name())) {
                std::fprintf(
                    stderr, "Error: %s\n",
                    tollbeck::escape_control_characters(tollbeck::batch_in_use_message(*holder))
                        .c_str());
                return 1;
            }
        }
        const tollbeck::RepairOutcome outcome = tollbeck::repair_file(filepath, issues);
        std::printf("%s\n", outcome.message.c_str());
        return outcome.success ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
