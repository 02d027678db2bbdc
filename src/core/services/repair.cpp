#include "core/services/repair.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "core/media/repair_media.h"
#include "core/services/media_pass.h"
#include "core/services/session.h"

namespace tollbeck {

std::vector<std::int64_t> RepairService::repairable_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    return filter_media_ids(session_, media_ids,
                            [](const Media& row) { return !normal_repair_codes(row).empty(); });
}

OperationCounts RepairService::repair_media_files(const std::vector<std::int64_t>& media_ids) {
    const std::optional<MediaPass> pass = run_media_pass(
        session_, media_ids, {"Repairing", "Repair", "repaired"},
        [&](const Media& row, MediaPass& counts) {
            const std::string name = row.filename.value_or("");
            const std::vector<std::string> codes = normal_repair_codes(row);
            if (codes.empty()) {
                ++counts.skipped;
                session_.log(fmt::format("Skipping {}: no repair issues.", name), "info");
                return;
            }
            const std::optional<std::filesystem::path> path =
                existing_media_file(session_, row, "repair", counts);
            if (!path) return;
            session_.log(fmt::format("Repairing {} ({})\u2026", name, fmt::join(codes, ", ")),
                         "info");
            const RepairOutcome outcome =
                repair_file(*path, codes, session_.catalog_path(), row.format_issues.value_or(""));
            record_engine_outcome(session_, row, outcome, counts);
            flag_unrepairable(session_, screening_, row, *path, outcome, counts);
        });
    if (!pass) return {.refused = true};
    rescan_affected(scan_, *pass);
    return pass->counts();
}

}  // namespace tollbeck
