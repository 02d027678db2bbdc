/*
 * Turns the batch database rows and the rename journal into per-file and per-folder listings, each
 * with notes and suggested actions, and renders them as tab-separated text or JSON. file_actions
 * and folder_causes map stored issue strings to Action codes. list_files joins media rows with
 * folder names and the journal, and list_text and list_json format that list. status_document
 * builds the batch, counts and folders part that status_json returns alone and list_json extends
 * with files. Without an open database the listings are empty and the JSON holds only the batch
 * part.
 */
#include "core/services/batch_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/db/folder_repo.h"
#include "core/log_line.h"
#include "core/naming.h"
#include "core/rename_journal.h"
#include "core/services/folder_scanner.h"
#include "core/services/scanning.h"
#include "core/services/session.h"
#include "core/services/validation.h"

namespace tollbeck {
namespace {

using Json = nlohmann::ordered_json;

// Shared by folder_action and file_actions for notes that is_unverified_note recognises, so both
// ask for the same rescan.
Action scan_again() { return {"scan-again", "Scan again when the catalog answers"}; }

// The checks run in order and the first match wins, so a note the catalog could not confirm asks
// for a rescan even if it would also match a later pattern.
Action folder_action(std::string_view note) {
    if (is_unverified_note(note)) return scan_again();
    // Matched by prefix and suffix because the item set identifier sits between them.
    if (note.starts_with("Item set ") && note.ends_with("does not exist in Omeka.")) {
        return {"fix-item-set",
                "Correct the item set identifier (OF\u2026) in the folder name, or have the item "
                "set created in the catalog"};
    }
    if (note == DUPLICATE_ITEM_SET_NOTE) {
        return {"rename-folder", "Rename one of the folders that name this item set"};
    }
    if (note == NOT_QUARN_FORMAT_NOTE) {
        return {"rename-folder",
                "Rename the folder to F<number>-<title>-OF<item set id>, or remove it"};
    }
    if (note == LINKED_FOLDER_NOTE) {
        return {"replace-link", "Replace the link with the folder itself"};
    }
    // Prefix matches: these notes carry more text after the fixed start.
    if (note.starts_with(LEFTOVER_TEMP_NOTE_PREFIX)) {
        return {"remove-temporary",
                "Remove the temporary file, or restore the original from repaired/"};
    }
    if (note.starts_with(FOLDER_RENAME_FAILED_PREFIX)) {
        return {"rename-folder",
                "Free the folder's new name or fix its permissions, then scan "
                "again"};
    }
    // Any unrecognised note falls back to "see-notes", which folder_causes moves behind the
    // recognised causes.
    return {"see-notes", "Fix what the note says, then scan again"};
}

// The file's stored name notes and format issues, in that order.
std::vector<std::string> file_notes(const Media& media) {
    // Name notes come first, then format issues appended in their stored order.
    std::vector<std::string> notes = split_filename_issues(media.filename_issues);
    for (std::string& issue : split_format_issues(media.format_issues)) {
        notes.push_back(std::move(issue));
    }
    return notes;
}

// The last component of a batch-relative path with forward slashes.
std::string file_name_of(std::string_view path) {
    // "F1/sub/a.tif" gives "a.tif"; a path without a slash is returned whole.
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Json optional_json(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json actions_json(const std::vector<Action>& actions) {
    Json list = Json::array();
    for (const Action& action : actions) {
        list.push_back(Json{{"code", action.code}, {"text", action.text}});
    }
    return list;
}

// An unset readiness flag counts as not ready, so a folder scanned only in part is never reported
// ready.
bool folder_ready(const Folder& folder) {
    return folder.name_ready.value_or(false) && folder.media_ready.value_or(false);
}

Json folder_json(const Folder& folder) {
    Json notes = Json::array();
    std::vector<Action> actions;
    for (const FolderCause& cause : folder_causes(folder)) {
        notes.push_back(cause.note);
        actions.push_back(cause.action);
    }
    // An absent number, or one at or above GENERATED_FOLDER_NUMBER_BASE, is written as JSON null.
    const std::optional<std::int64_t> number = folder.folder_number;
    return Json{
        {"item_set_id", optional_json(folder.item_set_id)},
        {"number", number && *number < GENERATED_FOLDER_NUMBER_BASE ? Json(*number) : Json()},
        {"batch_folder_id", optional_json(folder.batch_folder_id)},
        {"name", folder.os_folder_name.value_or("")},
        {"title", optional_json(folder.quarn_folder_name)},
        {"ready", folder_ready(folder)},
        {"name_ready", folder.name_ready.value_or(false)},
        {"media_ready", folder.media_ready.value_or(false)},
        {"notes", std::move(notes)},
        {"actions", actions_json(actions)},
    };
}

// A name that is not valid UTF-8 becomes U+FFFD where it breaks, so that the document parses.
std::string dump(const Json& document) {
    // Two-space indentation, non-ASCII text written as is rather than escaped, and a trailing
    // newline.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::vector<Action> file_actions(const Media& media) {
    std::vector<Action> actions;
    // A ready file gets an empty list, whatever issues are still stored for it.
    if (media.ready.value_or(false)) return actions;
    std::vector<std::string> repairs;
    bool reject = false;
    // A reject code anywhere overrides every repair code: "crop, reject" gives only the reject
    // action.
    for (std::string& code : split_repair_issues(media.repair_issues)) {
        if (code == REPAIR_REJECT) {
            reject = true;
        } else {
            repairs.push_back(std::move(code));
        }
    }
    if (reject) {
        actions.push_back({"reject", "Reject: move the file to rejects/ or deliver it again"});
    } else if (!repairs.empty()) {
        actions.push_back({"repair", fmt::format("Repair ({})", fmt::join(repairs, ", "))});
    }
    // With notes that are all unverified, only scan-again is offered; unverified and other notes
    // give scan-again and assign; no notes at all give assign alone.
    if (!media.name_ready.value_or(false)) {
        const std::vector<std::string> notes = split_filename_issues(media.filename_issues);
        const bool outage = std::any_of(notes.begin(), notes.end(), is_unverified_note);
        const bool other = std::any_of(notes.begin(), notes.end(),
                                       [](const std::string& n) { return !is_unverified_note(n); });
        if (outage) actions.push_back(scan_again());
        if (other || !outage) {
            actions.push_back({"assign", "Assign a place and a document type, or fix the name"});
        }
    }
    // A file that is not ready but has no repair codes and a ready name still gets the replace
    // action, so the list is never empty for a file that is not ready.
    if (actions.empty()) {
        actions.push_back({"replace", "Replace the file with one that passes screening"});
    }
    return actions;
}

std::vector<FolderCause> folder_causes(const Folder& folder) {
    std::vector<FolderCause> causes;
    for (std::string& note : split_filename_issues(folder.notes)) {
        Action action = folder_action(note);
        causes.push_back({std::move(note), std::move(action)});
    }
    // A folder whose own name is at fault says so before what follows from it.
    std::stable_partition(causes.begin(), causes.end(), [](const FolderCause& cause) {
        // Every "see-notes" cause moves behind the others; the stable partition keeps the order
        // within each group.
        return cause.action.code != "see-notes";
    });
    return causes;
}

std::vector<ListedFile> BatchListingService::list_files(const ListFilter& filter) const {
    BatchDB* db = session_.db();
    if (db == nullptr) return {};
    std::map<std::int64_t, std::string> folder_names;
    // Folders without an item set id are left out; when two folders share an id, the later one's
    // name wins.
    for (const Folder& folder : db->get_folders()) {
        if (folder.item_set_id)
            folder_names[*folder.item_set_id] = folder.os_folder_name.value_or("");
    }
    // Read once per listing and searched for each file.
    const std::vector<RenameRecord> journal = read_rename_journal(session_.catalog_path());
    std::vector<ListedFile> files;
    for (MediaWithDoc& media : db->list_media(filter.item_set_id, filter.not_ready_only)) {
        ListedFile file;
        // operator[] gives an empty name for an item set with no folder row.
        file.folder = media.item_set_id ? folder_names[*media.item_set_id] : std::string();
        // The journal lookup is skipped when the journal is empty or the file has no path; the
        // delivered name is then the current name.
        const std::vector<RenameRecord> steps = journal.empty() || !media.filepath
                                                    ? std::vector<RenameRecord>()
                                                    : rename_history(journal, *media.filepath);
        // The first recorded step's old path holds the name the file was delivered under, for
        // example "scan1.tif" before two renames.
        file.delivered_name =
            steps.empty() ? media.filename.value_or("") : file_name_of(steps.front().old_path);
        file.notes = file_notes(media);
        file.actions = file_actions(media);
        // The row is moved only after notes and actions have been read from it.
        file.media = std::move(media);
        files.push_back(std::move(file));
    }
    return files;
}

std::string BatchListingService::list_text(const ListFilter& filter) const {
    std::string text;
    for (const ListedFile& file : list_files(filter)) {
        std::string actions;
        for (const Action& action : file.actions) {
            // Action sentences are joined with "; ", the same separator as the notes.
            actions += (actions.empty() ? "" : "; ") + action.text;
        }
        // Each field escaped on its own: the tabs between them are the only ones on the line.
        text +=
            fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", file.media.media_id.value_or(0),
                        escape_control_characters(file.folder),
                        escape_control_characters(file.media.filename.value_or("")),
                        file.media.ready.value_or(false) ? "ready" : "not ready",
                        escape_control_characters(fmt::format("{}", fmt::join(file.notes, "; "))),
                        escape_control_characters(actions));
    }
    return text;
}

namespace {

// The batch's readiness and counts, and every folder with its state.
Json status_document(const Session& session) {
    Json document;
    BatchDB* db = session.db();
    // With no database the batch id and name are null and ready is false, but the batch path is
    // still given.
    const std::optional<Batch> batch = db != nullptr ? db->get_batch() : std::nullopt;
    document["batch"] = Json{
        {"id", batch ? optional_json(batch->batch_id) : Json()},
        {"name", batch ? optional_json(batch->name) : Json()},
        {"path", session.batch_path().string()},
        {"ready", batch && batch->ready.value_or(false)},
    };
    // Without a database the document has no counts or folders keys, which list_json checks for.
    if (db == nullptr) return document;
    const BatchCounts counts = session.compute_counts();
    document["counts"] = Json{
        {"folders", counts.folders},
        {"places", counts.places},
        {"documents", counts.documents},
        {"media", counts.media},
        {"not_ready_media", db->count_not_ready_media()},
        {"rejects", counts.rejects},
        {"repaired", counts.repaired},
    };
    Json folders = Json::array();
    for (const Folder& folder : db->get_folders()) folders.push_back(folder_json(folder));
    document["folders"] = std::move(folders);
    return document;
}

}  // namespace

std::string BatchListingService::status_json() const { return dump(status_document(session_)); }

std::string BatchListingService::list_json(const ListFilter& filter) const {
    Json document = status_document(session_);
    // The folder filter applies here to the JSON folders; list_files applies the same filter to
    // the files. A folder whose item set id is null never equals the filter and is dropped.
    if (filter.item_set_id && document.contains("folders")) {
        Json kept = Json::array();
        for (Json& folder : document["folders"]) {
            // Moving elements out is allowed because the whole array is replaced by the kept one
            // just after.
            if (folder["item_set_id"] == *filter.item_set_id) kept.push_back(std::move(folder));
        }
        document["folders"] = std::move(kept);
    }
    Json files = Json::array();
    for (const ListedFile& file : list_files(filter)) {
        const MediaWithDoc& m = file.media;
        files.push_back(Json{
            {"media_id", optional_json(m.media_id)},
            {"item_set_id", optional_json(m.item_set_id)},
            {"doc_item_id", optional_json(m.doc_item_id)},
            {"batch_media_id", optional_json(m.batch_media_id)},
            {"folder", file.folder},
            {"name", m.filename.value_or("")},
            {"delivered_name", file.delivered_name},
            {"path", optional_json(m.filepath)},
            {"ready", m.ready.value_or(false)},
            {"name_ready", m.name_ready.value_or(false)},
            {"format", optional_json(m.format)},
            {"notes", file.notes},
            {"repair_issues", split_repair_issues(m.repair_issues)},
            {"actions", actions_json(file.actions)},
        });
    }
    document["files"] = std::move(files);
    return dump(document);
}

}  // namespace tollbeck
