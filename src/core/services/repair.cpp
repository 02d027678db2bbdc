/*
 * Repairs the selected media files one at a time. Each id's row is read, and a file with no repair
 * code is skipped and logged. Every other file is handed to repair_file with its codes and stored
 * format issues. record_engine_outcome and flag_unrepairable then update the shared MediaPass
 * counts. After the loop, the batch counts are recomputed and rescan_affected rescans from what
 * the pass recorded.
 */
#include "core/services/repair.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "core/progress.h"
#include "core/repair_media.h"
#include "core/services/media_pass.h"
#include "core/session.h"
#include "core/stop_request.h"

namespace tollbeck {

std::vector<std::int64_t> RepairService::repairable_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    return filter_media_ids(session_, media_ids,
                            [](const Media& row) { return !normal_repair_codes(row).empty(); });
}

OperationCounts RepairService::repair_media_files(const std::vector<std::int64_t>& media_ids) {
    // With no open batch, nothing is read and no progress is shown; the result only marks the call
    // as refused.
    if (session_.db() == nullptr) {
        session_.log("No open batch.", "error");
        return {.refused = true};
    }
    MediaPass pass;
    ProgressMeter progress(session_.progress_sink(), "Repairing",
                           static_cast<std::int64_t>(media_ids.size()));
    for (const std::int64_t media_id : media_ids) {
        // A stop request is checked before each file, so a file already being repaired finishes.
        // The summary, counts and rescan below still run for the files done so far.
        if (stop_requested()) break;
        const ProgressStep step(progress);
        const std::optional<Media> row = read_media_row(session_, media_id, pass);
        // read_media_row receives the pass for a row it cannot give; the loop itself just moves
        // on.
        if (!row) continue;
        const std::string name = row->filename.value_or("");
        const std::vector<std::string> codes = normal_repair_codes(*row);
        if (codes.empty()) {
            ++pass.skipped;
            session_.log(fmt::format("Skipping {}: no repair issues.", name), "info");
            continue;
        }
        const std::optional<std::filesystem::path> path =
            existing_media_file(session_, *row, "repair", pass);
        if (!path) continue;

        session_.log(fmt::format("Repairing {} ({})\u2026", name, fmt::join(codes, ", ")), "info");
        const RepairOutcome outcome =
            repair_file(*path, codes, session_.catalog_path(), row->format_issues.value_or(""));
        record_engine_outcome(session_, *row, outcome, pass);
        flag_unrepairable(session_, screening_, *row, *path, outcome, pass);
    }
    session_.log(fmt::format("Repair complete: {} repaired, {} failed, {} skipped.", pass.done,
                             pass.failed, pass.skipped),
                 "info");
    session_.collect_and_store_counts();
    rescan_affected(scan_, pass);
    return pass.counts();
}

}  // namespace tollbeck
