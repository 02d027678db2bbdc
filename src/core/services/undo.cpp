/*
 * Undoes journalled renames, newest first, for one folder of the batch or for all of it. undo()
 * reads the rename journal and asks renames_to_undo for the records still to take back. Each
 * record passes three steps: path_inside confines both paths to the batch folder, refusal()
 * compares the disk with the record, and rename_no_replace moves the entry back. Each rename taken
 * back is then appended to the journal as an undo, moved in the file cache, and, for a folder,
 * written to the folder row. The touched item sets are rescanned afterwards, in folder-number
 * order.
 */
#include "core/services/undo.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/fs_util.h"
#include "core/media/repair_media.h"
#include "core/naming.h"
#include "core/progress.h"
#include "core/rename_journal.h"
#include "core/services/scanning.h"
#include "core/services/session.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// Stored as the note of a folder row whose name an undo restored; the folder keeps that name until
// a scan renames it.
constexpr std::string_view RESTORED_FOLDER_NOTE = "Name restored by undo \u2014 scan to rename";

// The item set of the folder a journalled path lies in (or is), when its name says one.
std::optional<std::int64_t> item_set_of(const std::string& path) {
    // Only the second component matters: for "media/NAME/file.jpg", NAME is parsed, and the same
    // holds for "media/NAME" itself.
    const fs::path relative(path);
    auto part = relative.begin();
    // A path not under "media", or one with no second component, belongs to no item set.
    if (part == relative.end() || *part != "media" || ++part == relative.end()) {
        return std::nullopt;
    }
    const std::optional<FolderName> folder = parse_folder_name(part->string());
    if (!folder) return std::nullopt;
    return folder->item_set_id;
}

// Whether `now`, whose content differs from the journal's `sha256`, is the renamed file rewritten
// by a repair since: the repair log names the file as repaired under this name, and the backup
// that repair kept beside it ("repaired/NAME", "repaired/STEM (2).EXT", ...) holds exactly the
// content the journal recorded. Anything less establishes nothing. A JPEG turned by its EXIF tag
// keeps no backup, so it is never recognised this way.
bool rewritten_by_repair(const Session& session, const RenameRecord& record, const fs::path& now) {
    // The log and the backups are matched by the name the file has now; the folder may still carry
    // its renamed name or its old one, so both are tried below.
    const std::string name = now.filename().string();
    const std::string folder = now.parent_path().filename().string();
    const std::string folder_before = fs::path(record.old_path).parent_path().filename().string();
    std::vector<RepairRejectRow> rows;
    // An unreadable repair log proves nothing, so it counts as no repair.
    try {
        rows = read_repair_reject_moves(session.catalog_path() / REPAIR_REJECT_CSV_NAME);
    } catch (const std::exception&) {
        return false;
    }
    const bool logged = std::any_of(rows.begin(), rows.end(), [&](const RepairRejectRow& row) {
        return row.filename == name &&
               (row.media_folder == folder || row.media_folder == folder_before) &&
               row.action.starts_with(REPAIR_REJECT_ACTION_REPAIRED_PREFIX);
    });
    if (!logged) return false;
    const std::string stem = now.stem().string();
    const std::string extension = now.extension().string();
    std::error_code error;
    // Listing errors, including a missing backup folder, end the loop and leave the answer false.
    for (fs::directory_iterator it(now.parent_path() / REPAIRED_FOLDER_NAME, error), end;
         !error && it != end; it.increment(error)) {
        const std::string backup = it->path().filename().string();
        // For "IMG.jpg" this matches "IMG.jpg" and "IMG (2).jpg": the stem, then " (", anything,
        // and ")" with the extension.
        const bool of_this_file = backup == name || (backup.starts_with(stem + " (") &&
                                                     backup.ends_with(")" + extension));
        std::error_code status_error;
        // Symbolic links and directories are skipped without reading them.
        if (!of_this_file || !fs::is_regular_file(fs::symlink_status(it->path(), status_error))) {
            continue;
        }
        if (sha256_file(it->path()) == record.sha256) return true;
    }
    return false;
}

// Why the disk does not allow the record to be taken back; empty when it does. `hash` gets the
// content's sha256 when it was read.
std::string refusal(const Session& session, const RenameRecord& record, const fs::path& now,
                    const fs::path& before, std::optional<std::string>& hash) {
    std::error_code error;
    // symlink_status rather than status, so a link is seen as a link and never followed; this
    // check has to come first.
    const fs::file_status status = fs::symlink_status(now, error);
    if (fs::is_symlink(status)) {
        return fmt::format("{} is a symbolic link, which is never renamed", record.new_path);
    }
    if (!fs::exists(status)) {
        return fmt::format("nothing is named {} (moved, rejected or renamed by hand since)",
                           record.new_path);
    }
    // A dangling link or any other entry under the old name also blocks the move, because the
    // rename never replaces.
    if (fs::exists(fs::symlink_status(before, error))) {
        return fmt::format("{} is taken by another entry", record.old_path);
    }
    // Only regular files are hashed: a folder rename, or a record with no checksum, is checked by
    // name alone.
    if (!record.sha256.empty() && fs::is_regular_file(status)) {
        // hash is set even when it matches; undo() compares it with the journal to tell whether a
        // repair changed the content.
        hash = sha256_file(now);
        if (!hash) return fmt::format("{} cannot be read", record.new_path);
        if (*hash != record.sha256 && !rewritten_by_repair(session, record, now)) {
            return fmt::format(
                "{} does not hold the content the journal recorded for it "
                "(sha256 {}), and no repair of it with a backup of that content is on record "
                "\u2014 not known to be the file that was renamed",
                record.new_path, record.sha256);
        }
    }
    return {};
}

}  // namespace

OperationCounts UndoService::undo(std::optional<std::int64_t> item_set_id) {
    BatchDB* db = session_.db();
    // Without an open batch nothing is read or moved, and the result says refused.
    if (db == nullptr) {
        session_.log("No open batch.", "error");
        return {.refused = true};
    }
    std::optional<std::string> folder_path;
    if (item_set_id) {
        const std::optional<Folder> folder = db->get_folder_by_item_set(*item_set_id);
        // A folder row with no disk name, or an empty one, cannot be turned into a journal path,
        // so the undo is refused.
        if (!folder || !folder->os_folder_name || folder->os_folder_name->empty()) {
            session_.log(
                fmt::format("Folder {} not found in DB \u2014 scan the batch first.", *item_set_id),
                "error");
            return {.refused = true};
        }
        // Journal paths are relative to the batch, so the filter has the form "media/<folder
        // name>".
        folder_path = "media/" + *folder->os_folder_name;
    }
    std::vector<RenameRecord> journal;
    try {
        journal = read_rename_journal(session_.catalog_path());
    } catch (const std::exception& error) {
        session_.log(fmt::format("Cannot read catalog/{}: {} \u2014 nothing undone.",
                                 RENAME_JOURNAL_NAME, error.what()),
                     "error");
        return {.refused = true};
    }
    const std::vector<RenameRecord> records = renames_to_undo(journal, folder_path);
    // No records is not a refusal: the counts stay zero and no rescan runs.
    if (records.empty()) {
        session_.log(
            fmt::format("Nothing to undo: catalog/{} holds no rename of {} that is not "
                        "undone already.",
                        RENAME_JOURNAL_NAME, folder_path ? *folder_path : std::string("the batch")),
            "info");
        return {};
    }

    session_.log(fmt::format("Undoing {} rename(s), newest first\u2026", records.size()), "info");
    OperationCounts counts;
    std::vector<std::int64_t> affected;
    ProgressMeter progress(session_.progress_sink(), "Undoing",
                           static_cast<std::int64_t>(records.size()));
    for (const RenameRecord& record : records) {
        // The check comes between records, so a stop never leaves a rename half journalled; the
        // folders touched so far are still rescanned below.
        if (stop_requested()) break;
        const ProgressStep step(progress);
        const std::optional<fs::path> now = path_inside(session_.batch_path(), record.new_path);
        const std::optional<fs::path> before = path_inside(session_.batch_path(), record.old_path);
        std::string reason;
        std::optional<std::string> hash;
        // Either path may resolve outside the batch; the record is then refused without touching
        // the disk.
        if (!now || !before) {
            reason = "the journalled path leads outside the batch folder";
        } else {
            reason = refusal(session_, record, *now, *before, hash);
        }
        if (reason.empty()) {
            // The move is tried only when refusal() found nothing; a failed rename becomes the
            // reason text and counts as failed.
            if (const std::error_code error = rename_no_replace(*now, *before)) {
                reason = rename_error_text(error, *now, *before);
            }
        }
        if (!reason.empty()) {
            ++counts.failed;
            session_.log(fmt::format("  Left {} as it is: {}.", record.new_path, reason), "error");
            continue;
        }
        ++counts.done;
        // True only when a hash was taken and it differs, which refusal() allowed only for a file
        // with a matching repair backup.
        const bool repaired = hash && *hash != record.sha256;
        session_.log(fmt::format("  {} -> {}{}", record.new_path, record.old_path,
                                 repaired ? " (repaired since: its repaired content is kept)" : ""),
                     "info");
        // The record names the content the file has now, a repair's included.
        const std::string failure =
            append_rename_record(session_.catalog_path(), record.new_path, record.old_path,
                                 UNDO_OPERATION, hash.value_or(record.sha256));
        // The rename has already happened, so a journal write failure is only a warning and the
        // record still counts as done.
        if (!failure.empty()) {
            session_.log(fmt::format("  renames.csv write failed: {}", failure), "warning");
        }
        // make_preferred gives the native separators that the cache's path keys are compared with.
        db->update_file_cache_path(fs::path(record.new_path).make_preferred().string(),
                                   fs::path(record.old_path).make_preferred().string());
        // A restored folder name is the one the folder's row must point to.
        if (fs::path(record.old_path).parent_path() == "media") {
            if (const std::optional<std::int64_t> id = item_set_of(record.old_path)) {
                // Only an existing folder row is rewritten; its catalog title and batch folder id
                // are kept, and its disk name becomes the restored one.
                if (const std::optional<Folder> folder = db->get_folder_by_item_set(*id)) {
                    db->upsert_folder(*id, folder->quarn_folder_name.value_or(""),
                                      fs::path(record.old_path).filename().string(),
                                      folder->batch_folder_id.value_or(""), false, false,
                                      RESTORED_FOLDER_NOTE);
                }
            }
        }
        // Both sides count, because an old and a new folder name may parse to different item sets,
        // and each must be rescanned.
        for (const std::string* path : {&record.old_path, &record.new_path}) {
            const std::optional<std::int64_t> id = item_set_of(*path);
            // The linear search keeps each item set once in the list.
            if (id && std::find(affected.begin(), affected.end(), *id) == affected.end()) {
                affected.push_back(*id);
            }
        }
    }
    session_.log(fmt::format("Undo complete: {} name(s) restored, {} left as they are.",
                             counts.done, counts.failed),
                 counts.failed == 0 ? "success" : "warning");
    // The rows follow the names now on disk; the folders are renamed again only by a scan. In
    // the scan's folder order, so that of two copies the earlier one stays the first.
    std::vector<std::pair<std::int64_t, std::int64_t>> ordered;  // folder number, item set
    for (const std::int64_t id : affected) {
        if (const std::optional<Folder> folder = db->get_folder_by_item_set(id)) {
            // A folder without a number sorts first, as 0; within one number the smaller item set
            // id comes first.
            ordered.emplace_back(folder->folder_number.value_or(0), id);
        }
    }
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [number, id] : ordered) scan_.rescan_folder(id, false);
    session_.collect_and_store_counts();
    return counts;
}

}  // namespace tollbeck
