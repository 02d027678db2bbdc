#include "core/services/rotate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "core/progress.h"
#include "core/repair_media.h"
#include "core/services/media_pass.h"
#include "core/session.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace {

constexpr std::array<std::string_view, 4> ROTATABLE_SUFFIXES{".jpg", ".jpeg", ".tif", ".tiff"};

bool has_rotatable_suffix(const std::string& filename) {
    std::string lower = filename;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(ROTATABLE_SUFFIXES.begin(), ROTATABLE_SUFFIXES.end(),
                       [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

}  // namespace

std::vector<std::int64_t> RotateService::rotatable_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    return filter_media_ids(session_, media_ids, [](const Media& row) {
        return has_rotatable_suffix(row.filename.value_or("")) && !has_reject_code(row);
    });
}

OperationCounts RotateService::rotate_media_files(const std::vector<std::int64_t>& media_ids,
                                                  std::string_view direction) {
    if (session_.db() == nullptr) {
        session_.log("No open batch.", "error");
        return {.refused = true};
    }
    MediaPass pass;
    ProgressMeter progress(session_.progress_sink(), "Rotating",
                           static_cast<std::int64_t>(media_ids.size()));
    for (const std::int64_t media_id : media_ids) {
        if (stop_requested()) break;
        const ProgressStep step(progress);
        const std::optional<Media> row = read_media_row(session_, media_id, pass);
        if (!row) continue;
        const std::optional<std::filesystem::path> path =
            existing_media_file(session_, *row, "rotate", pass);
        if (!path) continue;

        session_.log(fmt::format("Rotating {} ({})\u2026", row->filename.value_or(""), direction),
                     "info");
        const RepairOutcome outcome =
            rotate_file(*path, direction, normal_repair_codes(*row), session_.catalog_path(),
                        row->format_issues.value_or(""));
        record_engine_outcome(session_, *row, outcome, pass);
        flag_unrepairable(session_, screening_, *row, *path, outcome, pass);
    }
    session_.log(fmt::format("Rotate complete: {} rotated, {} failed, {} skipped.", pass.done,
                             pass.failed, pass.skipped),
                 "info");
    session_.collect_and_store_counts();
    rescan_affected(scan_, pass);
    return pass.counts();
}

}  // namespace tollbeck
