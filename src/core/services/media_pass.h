// The steps that the repair, reject and rotate passes share: reading each selected media row,
// finding its file, counting outcomes and rescanning the folders a pass touched. Internal to the
// three services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/repair_media.h"
#include "core/models.h"
#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class ScanService;
class ScreeningService;

// Outcome counters of one pass, and the folders (by item set) it changed, in the order first met.
struct MediaPass {
    int done = 0;
    int failed = 0;
    int skipped = 0;
    std::vector<std::int64_t> affected_folders{};

    void mark_affected(const Media& row);
    [[nodiscard]] OperationCounts counts() const { return {done, failed, skipped}; }
};

// The media row of the id; a missing row counts as skipped and is logged.
[[nodiscard]] std::optional<Media> read_media_row(const Session& session, std::int64_t media_id,
                                                  MediaPass& pass);

// The file of the row inside the batch folder; a file that is not there counts as failed and is
// logged as "Cannot {verb} {file name}: file not found.".
[[nodiscard]] std::optional<std::filesystem::path> existing_media_file(const Session& session,
                                                                       const Media& row,
                                                                       std::string_view verb,
                                                                       MediaPass& pass);

// The row's repair codes in normal form.
[[nodiscard]] std::vector<std::string> normal_repair_codes(const Media& row);
[[nodiscard]] bool has_reject_code(const Media& row);

// The ids with a media row that `keep` accepts, in the given order; empty with no open batch.
[[nodiscard]] std::vector<std::int64_t> filter_media_ids(
    const Session& session, const std::vector<std::int64_t>& ids,
    const std::function<bool(const Media&)>& keep);

// Counts and logs what the repair engine answered for the row's file: "  {message}" at success
// or error level; a success marks the row's folder affected. A file left unchanged because it
// needed nothing counts as skipped, at info level. A file whose stored screening no longer
// describes it loses its cached screening, and its folder is rescanned.
void record_engine_outcome(const Session& session, const Media& row, const RepairOutcome& outcome,
                           MediaPass& pass);

// Flags the row's file Reject when the engine found a fault that no repair can remove (see
// RepairOutcome::reject_reason), so that the Reject action applies to it once its folder is
// rescanned; says so in the log. Does nothing for any other outcome.
void flag_unrepairable(const Session& session, ScreeningService& screening, const Media& row,
                       const std::filesystem::path& file, const RepairOutcome& outcome,
                       MediaPass& pass);

// The words of one kind of pass: the progress label ("Repairing"), the title of its closing line
// ("Repair") and what a done file is ("repaired").
struct PassWording {
    std::string_view progress;
    std::string_view title;
    std::string_view done;
};

// The loop that repair, reject and rotate share: with no open batch it logs "No open batch." and
// refuses; else, for each id until a stop is requested, it advances the progress, reads the row
// (a missing row counts as skipped) and hands it to `step`; then it logs "{title} complete: {n}
// {done}, {n} failed, {n} skipped." and stores the batch counts. The caller rescans.
[[nodiscard]] std::optional<MediaPass> run_media_pass(
    const Session& session, const std::vector<std::int64_t>& media_ids, const PassWording& words,
    const std::function<void(const Media&, MediaPass&)>& step);

// Rescans every affected folder once.
void rescan_affected(ScanService& scan, const MediaPass& pass);

}  // namespace tollbeck
