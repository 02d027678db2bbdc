/*
 * Carries out the operator's media commands on a selection of ids. run asks the matching service
 * which ids qualify (eligible), logs the opening line and any skip line with the text from
 * wording, and hands the kept ids to the repair, reject or rotate pass. assign first checks the
 * whole selection and then asks the catalog about the place. It assigns, reads the session's
 * rename failures, and rescans the one folder unless a stop was requested. A refusal is logged at
 * error level and returned in AssignResult::refusal.
 */
#include "core/services/media_commands.h"

#include <fmt/format.h>

#include "core/catalog/validator.h"
#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/services/assignment.h"
#include "core/services/reject.h"
#include "core/services/repair.h"
#include "core/services/rotate.h"
#include "core/services/scanning.h"
#include "core/services/session.h"
#include "core/services/validation.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace {

// The log text of one command. verb and detail fill the opening "... selected media file(s)..."
// line, skip_reason ends the "Skipping" line, and nothing is what the caller shows when no file
// qualifies.
struct Wording {
    std::string_view verb;
    std::string_view detail;
    std::string_view skip_reason;
    NothingEligible nothing;
};

// Both rotate cases leave the switch and share the final return, which picks the detail from the
// command. Repair and reject have an empty detail. For example, rotate_ccw with three kept ids
// logs "Rotating 3 selected media file(s) (ccw)...".
Wording wording(MediaCommand command) {
    switch (command) {
        case MediaCommand::repair:
            return {"Repairing",
                    "",
                    "with no repair issues",
                    {"No Repair Issues", "None of the selected media files have repair issues."}};
        case MediaCommand::reject:
            return {"Rejecting",
                    "",
                    "not flagged Reject",
                    {"No Reject-Flagged Media",
                     "None of the selected media files are flagged Reject."}};
        case MediaCommand::rotate_cw:
        case MediaCommand::rotate_ccw:
            break;
    }
    return {"Rotating",
            command == MediaCommand::rotate_cw ? " (cw)" : " (ccw)",
            "not eligible for rotation",
            {"Nothing to Rotate", "None of the selected media files can be rotated."}};
}

}  // namespace

// Each command is checked by its own service's filter. The two rotate cases fall through to the
// return after the switch, which also gives the function a return on every path.
std::vector<std::int64_t> MediaCommandService::eligible(
    MediaCommand command, const std::vector<std::int64_t>& ids) const {
    switch (command) {
        case MediaCommand::repair:
            return repair_.repairable_media_ids(ids);
        case MediaCommand::reject:
            return reject_.rejectable_media_ids(ids);
        case MediaCommand::rotate_cw:
        case MediaCommand::rotate_ccw:
            break;
    }
    return rotate_.rotatable_media_ids(ids);
}

NothingEligible MediaCommandService::nothing_eligible(MediaCommand command) {
    return wording(command).nothing;
}

// With no qualifying id this returns the default result (ran false) before anything is logged.
// Otherwise, say 5 ids of which 3 are flagged Reject, it logs "Rejecting 3 selected media
// file(s)..." and then "Skipping 2 selected file(s) not flagged Reject.".
MediaCommandResult MediaCommandService::run(MediaCommand command,
                                            const std::vector<std::int64_t>& ids) {
    const std::vector<std::int64_t> kept = eligible(command, ids);
    if (kept.empty()) return {};
    const Wording words = wording(command);
    session_.log(
        fmt::format("{} {} selected media file(s){}...", words.verb, kept.size(), words.detail),
        "info");
    if (const std::size_t skipped = ids.size() - kept.size(); skipped > 0) {
        session_.log(fmt::format("Skipping {} selected file(s) {}.", skipped, words.skip_reason),
                     "info");
    }
    MediaCommandResult result;
    result.ran = true;
    // The counts are whatever the chosen pass reports. Both rotate directions go to the same pass,
    // told apart by "cw" or "ccw".
    switch (command) {
        case MediaCommand::repair:
            result.counts = repair_.repair_media_files(kept);
            break;
        case MediaCommand::reject:
            result.counts = reject_.reject_media_files(kept);
            break;
        case MediaCommand::rotate_cw:
            result.counts = rotate_.rotate_media_files(kept, "cw");
            break;
        case MediaCommand::rotate_ccw:
            result.counts = rotate_.rotate_media_files(kept, "ccw");
            break;
    }
    return result;
}

// Returns a result with assigned false and the reason kept, so the caller can show the same text
// that was logged.
AssignResult MediaCommandService::refuse(std::string why) {
    session_.log(why, "error");
    AssignResult result;
    result.refusal = std::move(why);
    return result;
}

AssignResult MediaCommandService::assign(const AssignRequest& request) {
    BatchDB* db = session_.db();
    if (db == nullptr) return refuse("No open batch.");
    const std::vector<std::int64_t>& ids = request.media_ids;
    std::optional<std::int64_t> item_set_id;
    // The first id sets the folder and every later row must match it. Two rows without a folder
    // compare equal, but a folder mixed with no folder is refused. An id with no row refuses the
    // whole request before anything is assigned.
    for (const std::int64_t id : ids) {
        const std::optional<Media> media = db->get_media(id);
        if (!media) return refuse(fmt::format("No media file with id {} in this batch.", id));
        if (id == ids.front()) item_set_id = media->item_set_id;
        if (media->item_set_id != item_set_id) {
            return refuse(
                "The selected files lie in more than one folder; assign one folder at a time.");
        }
    }
    // Only a multi-page document of several files is checked for a PDF; a single file, or one
    // document per file, passes.
    if (request.is_multi_page && ids.size() > 1 && !assignment_.pdf_media_ids(ids).empty()) {
        return refuse(std::string(PDF_SOLE_MEDIA_NOTE));
    }
    if (request.place_id) {
        const auto [status, place_item] = validation_.ensure_place(*request.place_id);
        // place_refused tells this refusal apart from the selection rules above, since its text is
        // the catalog's status rather than a fixed sentence.
        if (!is_valid_catalog_status(status)) {
            session_.log("Place validation failed: " + status, "error");
            AssignResult refused;
            refused.refusal = status;
            refused.place_refused = true;
            return refused;
        }
        session_.log(fmt::format("Place validated: {} (ID {})", place_item, *request.place_id),
                     "success");
    }
    if (!assignment_.assign_media_to_doc(ids, request.place_id, request.doc_type_code,
                                         request.is_multi_page)) {
        session_.log("Metadata assignment failed.", "error");
        // A failed assignment returns the default result: not assigned, with an empty refusal,
        // because nothing was refused.
        return {};
    }
    AssignResult result;
    result.assigned = true;
    // A rescan now would stop at once and leave the folder without rows.
    if (stop_requested()) {
        result.rescan_complete = false;
        return result;
    }
    // The assignment counts the renames it could not make (each already logged by name).
    result.all_renamed = session_.write_failures() == 0;
    if (result.all_renamed) {
        session_.log("Metadata assigned and files renamed.", "success");
    } else {
        session_.log("Metadata assigned, but not every file was renamed (see above).", "error");
    }
    // Files with no folder are not rescanned, and rescan_complete keeps its default of true.
    if (item_set_id) {
        session_.log("Re-scanning folder\u2026", "info");
        result.rescan_complete = scan_.rescan_folder(*item_set_id);
    }
    return result;
}

}  // namespace tollbeck
