/*
 * Moves media files flagged Reject into rejects/<folder>/ and records each move as a "Rejected"
 * row in catalog/repair_reject.csv. reject_media_files runs the shared media pass with reject_one
 * for each row, gathering the folders the files left. It then removes those folders that are now
 * empty, directly under media/. It rescans the whole batch when any folder was removed, and only
 * the affected folders otherwise. record_unlisted_rejects finds files in rejects/ that have no
 * row, such as a move whose row was never written, and gives them one.
 */
#include "core/services/reject.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/media/repair_media.h"
#include "core/services/media_pass.h"
#include "core/services/scanning.h"
#include "core/services/session.h"

namespace tollbeck {
namespace fs = std::filesystem;
namespace {

// The sub-folder of `rejects` for the row's file: its folder's on-disk name, or the name of the
// folder that holds the file when the folder has no row.
std::string rejects_folder_name(BatchDB& db, const Media& row, const fs::path& file) {
    // Falls back to the name of the folder holding the file. For example, media/Box 3/a.tif with
    // no folder row goes to rejects/Box 3.
    if (row.item_set_id) {
        const std::optional<Folder> folder = db.get_folder_by_item_set(*row.item_set_id);
        // A bare folder name only: anything else would place the file beside `rejects`.
        if (folder && folder->os_folder_name && !folder->os_folder_name->empty() &&
            *folder->os_folder_name != "." && *folder->os_folder_name != ".." &&
            folder->os_folder_name->find('/') == std::string::npos) {
            return *folder->os_folder_name;
        }
    }
    return file.parent_path().filename().string();
}

// Every error ends in false, so a folder that cannot be read is never treated as empty or removed.
bool holds_no_entry(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec;
}

}  // namespace

// The CSV rows are counted first, then each folder of rejects/ is walked. A missing CSV leaves
// every count at zero, so every file found gets a row. A CSV lacking one of the three columns
// returns an empty list without writing anything.
std::vector<std::string> record_unlisted_rejects(const fs::path& rejects_path,
                                                 const fs::path& catalog_path) {
    // How many "Rejected" rows each (media folder, file name) has.
    std::map<std::pair<std::string, std::string>, int> rows;
    std::map<std::string, int> rows_per_folder;
    const fs::path csv_path = catalog_path / REPAIR_REJECT_CSV_NAME;
    // symlink_status tests the entry itself, so a link named like the CSV still counts as present.
    if (fs::exists(fs::symlink_status(csv_path))) {
        const std::string text = read_file_bytes(csv_path);
        CsvReader reader(text);
        CsvRecord record;
        // The first record is the header; columns are found by name, so their order in the file
        // does not matter.
        reader.next(record);
        const auto index = [&record](std::string_view name) -> std::optional<std::size_t> {
            const auto it = std::find(record.begin(), record.end(), name);
            if (it == record.end()) return std::nullopt;
            return static_cast<std::size_t>(it - record.begin());
        };
        const auto folder = index(REPAIR_REJECT_COLUMNS[0]);
        const auto file = index(REPAIR_REJECT_COLUMNS[1]);
        const auto action = index(REPAIR_REJECT_COLUMNS[3]);
        if (!folder || !file || !action) return {};
        // A row too short to hold all three columns, or with any action other than Rejected, is
        // not counted.
        const std::size_t needed = std::max({*folder, *file, *action});
        while (reader.next(record)) {
            if (record.size() <= needed || record[*action] != REPAIR_REJECT_ACTION_REJECTED) {
                continue;
            }
            ++rows[{record[*folder], record[*file]}];
            ++rows_per_folder[record[*folder]];
        }
    }
    std::vector<std::string> recorded;
    std::error_code error;
    // With an error_code, a missing or unreadable rejects/ (or sub-folder) yields no entries
    // instead of throwing.
    for (fs::directory_iterator folders(rejects_path, error), end; !error && folders != end;
         folders.increment(error)) {
        if (folders->is_symlink() || !folders->is_directory()) continue;
        const std::string folder = folders->path().filename().string();
        std::vector<std::string> files;
        std::error_code inner;
        for (fs::directory_iterator it(folders->path(), inner); !inner && it != end;
             it.increment(inner)) {
            const std::string name = it->path().filename().string();
            if (it->is_symlink() || !it->is_regular_file() || is_hidden_temp_name(name)) continue;
            files.push_back(name);
        }
        std::sort(files.begin(), files.end());
        // A file kept under a numbered name has its row under its own name: only files beyond
        // the folder's rows, and without a row of their own, were moved without one.
        int unlisted = static_cast<int>(files.size()) - rows_per_folder[folder];
        for (const std::string& name : files) {
            if (unlisted <= 0) break;
            if (rows[{folder, name}] > 0) continue;
            const std::string warning =
                append_repair_reject_csv(catalog_path, folders->path() / name, {},
                                         REPAIR_REJECT_ACTION_REJECTED, std::nullopt);
            // A row that cannot be written stops the scan with an exception naming the file; rows
            // already appended stay in the CSV.
            if (!warning.empty())
                throw std::runtime_error("rejects/" + folder + "/" + name + warning);
            recorded.push_back(folder + "/" + name);
            --unlisted;
        }
    }
    return recorded;
}

std::vector<std::int64_t> RejectService::rejectable_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    return filter_media_ids(session_, media_ids, has_reject_code);
}

// The reject code is checked again for each row, so ids passed in without filtering are counted as
// skipped rather than moved.
void RejectService::reject_one(const Media& row, MediaPass& counts,
                               std::vector<fs::path>& source_folders) {
    const std::string name = row.filename.value_or("");
    if (!has_reject_code(row)) {
        ++counts.skipped;
        session_.log(fmt::format("Skipping {}: not flagged Reject.", name), "info");
        return;
    }
    const std::optional<fs::path> path = existing_media_file(session_, row, "reject", counts);
    if (!path) return;

    const std::string folder_name = rejects_folder_name(*session_.db(), row, *path);
    const fs::path destination_folder = session_.rejects_path() / folder_name;
    // Both folders must be real folders of the batch: through a link the master would move
    // out of it.
    std::string refused_folder = "rejects";
    std::error_code error = ensure_real_folder(session_.rejects_path());
    if (!error) {
        refused_folder += "/" + folder_name;
        error = ensure_real_folder(destination_folder);
    }
    if (error) {
        ++counts.failed;
        // A WriteRefusal message follows the folder directly, while other errors get a colon
        // first, as in "Cannot move a.tif: 'rejects/Box 3': <message>".
        const bool refusal = error.category() == make_error_code(WriteRefusal{}).category();
        session_.log(fmt::format("Cannot move {}: '{}'{} {}", name, refused_folder,
                                 refusal ? "" : ":", error.message()),
                     "error");
        return;
    }
    // The move never replaces an existing file. moved.destination holds the final path, whose name
    // may differ when the first choice was taken.
    const MoveResult moved = move_file_no_replace(*path, destination_folder);
    if (moved.error) {
        ++counts.failed;
        session_.log(fmt::format("Cannot move {}: {}", name, moved.error.message()), "error");
        return;
    }

    // The row is written after the move, so the log never claims a move that did not happen.
    // A row that cannot be written (a full disk) undoes the move: no master leaves its folder
    // without a record. A kill between the two is caught by the next scan
    // (record_unlisted_rejects).
    if (const std::string warning =
            append_repair_reject_csv(session_.catalog_path(), *path, normal_repair_codes(row),
                                     REPAIR_REJECT_ACTION_REJECTED, row.format_issues.value_or(""));
        !warning.empty()) {
        ++counts.failed;
        // The move back also refuses to replace. If it fails, the message gives where the file now
        // lies so it can be found.
        const std::error_code back = rename_no_replace(moved.destination, *path);
        session_.log(
            back ? fmt::format("Cannot reject {}: its row could not be written{} \u2014 the "
                               "file is now rejects/{}/{} and could not be moved back: {}",
                               name, warning, folder_name, moved.destination.filename().string(),
                               back.message())
                 : fmt::format("Cannot reject {}: its row could not be written{} \u2014 "
                               "moved back, nothing changed.",
                               name, warning),
            "error");
        return;
    }
    // Only a recorded move counts as done. It marks the folder for rescan, and remembers the
    // source folder once for the empty-folder check after the pass.
    ++counts.done;
    counts.mark_affected(row);
    if (std::find(source_folders.begin(), source_folders.end(), path->parent_path()) ==
        source_folders.end()) {
        source_folders.push_back(path->parent_path());
    }
    const std::string kept_as = moved.destination.filename() == path->filename()
                                    ? std::string()
                                    : fmt::format(" (kept as {}: the name was taken)",
                                                  moved.destination.filename().string());
    session_.log(fmt::format("  Rejected {} -> rejects/{}/{}", name, folder_name, kept_as),
                 "success");
}

// No open batch returns counts with refused set. Source folders are only considered for removal
// after the whole pass, once every selected file has had its turn.
OperationCounts RejectService::reject_media_files(const std::vector<std::int64_t>& media_ids) {
    std::vector<fs::path> source_folders;
    const std::optional<MediaPass> pass = run_media_pass(
        session_, media_ids, {"Rejecting", "Reject", "moved"},
        [&](const Media& row, MediaPass& counts) { reject_one(row, counts, source_folders); });
    if (!pass) return {.refused = true};

    bool removed_any = false;
    for (const fs::path& folder : source_folders) {
        // Only a folder directly under `media`: never `media` itself or anything outside it.
        if (folder.parent_path().lexically_normal() != session_.media_path().lexically_normal() ||
            !holds_no_entry(folder)) {
            continue;
        }
        const std::string folder_name = folder.filename().string();
        std::error_code error;
        // fs::remove fails on a folder that is no longer empty, so a file that arrived after the
        // check keeps the folder, and the error is logged.
        fs::remove(folder, error);
        if (error) {
            session_.log(
                fmt::format("Could not remove empty folder {}: {}", folder_name, error.message()),
                "error");
            continue;
        }
        removed_any = true;
        session_.log(
            fmt::format("ALERT: media folder '{}' is now empty and was removed.", folder_name),
            "warning");
    }

    // When any folder was removed, the whole batch is scanned in place of the per-folder rescans.
    if (removed_any) {
        scan_.scan_batch();
    } else {
        rescan_affected(scan_, *pass);
    }
    return pass->counts();
}

}  // namespace tollbeck
