/*
 * Holds the steps shared by the repair, reject and rotate passes. run_media_pass drives the loop:
 * it checks for an open batch, reads each row and passes it to the caller's step, and the step
 * uses existing_media_file, record_engine_outcome and flag_unrepairable. A single MediaPass
 * travels through all of them, gathering the done, failed and skipped counts and the folders to
 * rescan. After the loop it logs the summary and stores the batch counts. The caller then calls
 * rescan_affected on the returned pass.
 */
#include "core/services/media_pass.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/media/repair_media.h"
#include "core/progress.h"
#include "core/services/scanning.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "core/stop_request.h"

namespace tollbeck {

// Rows with no item set are not recorded. The linear search keeps each folder once, in first-met
// order, so rescan_affected rescans each folder a single time.
void MediaPass::mark_affected(const Media& row) {
    if (!row.item_set_id) return;
    if (std::find(affected_folders.begin(), affected_folders.end(), *row.item_set_id) ==
        affected_folders.end()) {
        affected_folders.push_back(*row.item_set_id);
    }
}

// Calls session.db() without a check, so it relies on run_media_pass having already found an open
// batch.
std::optional<Media> read_media_row(const Session& session, std::int64_t media_id,
                                    MediaPass& pass) {
    std::optional<Media> row = session.db()->get_media(media_id);
    if (!row) {
        ++pass.skipped;
        session.log(fmt::format("Media ID {} not found.", media_id), "warning");
    }
    return row;
}

// Three checks in order, each counting one failure and logging one error: a path outside the
// batch, a symbolic link, then a missing or non-regular file. The outside check comes first so
// such a path is never joined to the batch folder and touched.
std::optional<std::filesystem::path> existing_media_file(const Session& session, const Media& row,
                                                         std::string_view verb, MediaPass& pass) {
    // A stored path that leads out of the batch (absolute, "..", or through a link) names no
    // file of the batch: it is never rewritten, moved or logged.
    if (row.filepath && !row.filepath->empty() &&
        !path_inside(session.batch_path(), *row.filepath)) {
        ++pass.failed;
        session.log(fmt::format("Cannot {} {}: its stored path '{}' lies outside the batch folder.",
                                verb, row.filename.value_or(""), *row.filepath),
                    "error");
        return std::nullopt;
    }
    // With no stored path this is the batch folder itself, which the regular-file check below
    // rejects.
    const std::filesystem::path path = session.batch_path() / row.filepath.value_or("");
    // What is written to a link goes to its target, wherever that is.
    if (row.filepath && !row.filepath->empty() && std::filesystem::is_symlink(path)) {
        ++pass.failed;
        session.log(fmt::format("Cannot {} {}: it is a symbolic link, which is never followed.",
                                verb, row.filename.value_or("")),
                    "error");
        return std::nullopt;
    }
    // A row without a stored path names no file; the batch folder itself is not one either.
    if (!row.filepath || row.filepath->empty() || !std::filesystem::is_regular_file(path)) {
        ++pass.failed;
        session.log(fmt::format("Cannot {} {}: file not found.", verb, row.filename.value_or("")),
                    "error");
        return std::nullopt;
    }
    return path;
}

std::vector<std::string> normal_repair_codes(const Media& row) {
    return parse_repair_issues(std::optional<std::string_view>(row.repair_issues));
}

// True when REJECT_TOKEN is among the parsed codes. Reject uses this both to filter the selection
// and to check each row again inside the pass.
bool has_reject_code(const Media& row) {
    const std::vector<std::string> codes = normal_repair_codes(row);
    return std::find(codes.begin(), codes.end(), REJECT_TOKEN) != codes.end();
}

// An id with no row is dropped without a log line. Order is kept, and a repeated id is looked up
// and kept as often as it appears.
std::vector<std::int64_t> filter_media_ids(const Session& session,
                                           const std::vector<std::int64_t>& ids,
                                           const std::function<bool(const Media&)>& keep) {
    std::vector<std::int64_t> kept;
    BatchDB* db = session.db();
    if (db == nullptr) return kept;
    for (const std::int64_t id : ids) {
        const std::optional<Media> row = db->get_media(id);
        if (row && keep(*row)) kept.push_back(id);
    }
    return kept;
}

// The cache entry is removed under the stored path in lexically normal, platform-preferred form.
// That path's folder is marked for rescan even when nothing else changed.
void record_engine_outcome(const Session& session, const Media& row, const RepairOutcome& outcome,
                           MediaPass& pass) {
    if (outcome.rescreen && session.db() != nullptr && row.filepath) {
        session.db()->delete_file_cache(
            std::filesystem::path(*row.filepath).lexically_normal().make_preferred().string());
        pass.mark_affected(row);
    }
    // A success that changed nothing counts as skipped and does not mark the folder, unless the
    // rescreen above already did.
    if (outcome.success && !outcome.changed) {
        ++pass.skipped;
        session.log(fmt::format("  {}", outcome.message), "info");
        return;
    }
    // A change without its row in the log is a failure: the record is the batch's history.
    const bool done = outcome.success && !outcome.unrecorded;
    // The folder is marked on any success, including one whose log row was not written, because
    // the file on disk did change.
    if (outcome.success) pass.mark_affected(row);
    if (done) {
        ++pass.done;
    } else {
        ++pass.failed;
    }
    session.log(fmt::format("  {}", outcome.message), done ? "success" : "error");
}

// Acts only on a failed outcome that carries a reject reason. A flag that cannot be kept adds
// nothing to the counts; the outcome itself is counted by record_engine_outcome.
void flag_unrepairable(const Session& session, ScreeningService& screening, const Media& row,
                       const std::filesystem::path& file, const RepairOutcome& outcome,
                       MediaPass& pass) {
    if (outcome.success || outcome.reject_reason.empty()) return;
    if (!screening.flag_reject(file, outcome.reject_reason)) {
        session.log(fmt::format("  Could not flag {} Reject: its screening cannot be kept.",
                                row.filename.value_or("")),
                    "error");
        return;
    }
    pass.mark_affected(row);
    session.log(fmt::format("  Flagged Reject: {}. Use the Reject action to move it out of the "
                            "batch.",
                            outcome.reject_reason),
                "warning");
}

void rescan_affected(ScanService& scan, const MediaPass& pass) {
    for (const std::int64_t item_set_id : pass.affected_folders) scan.rescan_folder(item_set_id);
}

// The stop is checked before each id, so the file in hand finishes and the remaining ids are left
// uncounted. The summary line and the stored counts still follow a stop, and the partial pass is
// returned.
std::optional<MediaPass> run_media_pass(const Session& session,
                                        const std::vector<std::int64_t>& media_ids,
                                        const PassWording& words,
                                        const std::function<void(const Media&, MediaPass&)>& step) {
    if (session.db() == nullptr) {
        session.log("No open batch.", "error");
        return std::nullopt;
    }
    MediaPass pass;
    ProgressMeter progress(session.progress_sink(), std::string(words.progress),
                           static_cast<std::int64_t>(media_ids.size()));
    for (const std::int64_t media_id : media_ids) {
        if (stop_requested()) break;
        // The progress advances for every id handled, including one whose row is missing.
        const ProgressStep advance(progress);
        const std::optional<Media> row = read_media_row(session, media_id, pass);
        if (row) step(*row, pass);
    }
    session.log(fmt::format("{} complete: {} {}, {} failed, {} skipped.", words.title, pass.done,
                            words.done, pass.failed, pass.skipped),
                "info");
    session.collect_and_store_counts();
    return pass;
}

}  // namespace tollbeck
