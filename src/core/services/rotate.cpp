/*
 * Rotation runs through run_media_pass, which supplies the loop over ids and the labels for
 * progress and logging. The lambda handles one row: it finds the file on disk, logs the turn, and
 * passes the direction with the row's repair codes and format issues to rotate_file. The outcome
 * is then recorded like a repair's. An empty result from run_media_pass means refused; otherwise
 * the touched folders are rescanned.
 */
#include "core/services/rotate.h"

#include <fmt/format.h>

#include <string>

#include "core/file_kind.h"
#include "core/media/repair_media.h"
#include "core/services/media_pass.h"
#include "core/services/session.h"

namespace tollbeck {
namespace {

bool has_rotatable_suffix(const std::string& filename) {
    return is_image_kind(file_kind_by_name(filename));
}

}  // namespace

std::vector<std::int64_t> RotateService::rotatable_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    return filter_media_ids(session_, media_ids, [](const Media& row) {
        // Both tests must hold. For example, a.jpg carrying the reject code is left out, and the
        // kind test looks at the name alone.
        return has_rotatable_suffix(row.filename.value_or("")) && !has_reject_code(row);
    });
}

OperationCounts RotateService::rotate_media_files(const std::vector<std::int64_t>& media_ids,
                                                  std::string_view direction) {
    const std::optional<MediaPass> pass = run_media_pass(
        session_, media_ids, {"Rotating", "Rotate", "rotated"},
        [&](const Media& row, MediaPass& counts) {
            const std::optional<std::filesystem::path> path =
                existing_media_file(session_, row, "rotate", counts);
            if (!path) return;
            session_.log(
                fmt::format("Rotating {} ({})\u2026", row.filename.value_or(""), direction),
                "info");
            const RepairOutcome outcome =
                rotate_file(*path, direction, normal_repair_codes(row), session_.catalog_path(),
                            row.format_issues.value_or(""));
            record_engine_outcome(session_, row, outcome, counts);
            flag_unrepairable(session_, screening_, row, *path, outcome, counts);
        });
    if (!pass) return {.refused = true};
    rescan_affected(scan_, *pass);
    return pass->counts();
}

}  // namespace tollbeck
