// The folder rows of the last scan, one per sub-folder of the batch's media folder.
//
// Folder numbers. A parseable folder's folder_number is its folder index (F1, F2, ...), set by
// assign_folder_index after the row is written. Every number the store generates itself (for a
// new row before its index is set, and for good for a folder whose name does not parse, whose
// item_set_id is null) is taken from a reserved range starting at
// GENERATED_FOLDER_NUMBER_BASE, above any folder index a batch reaches, and, like an
// auto-increment key, keeps rising across scans. So a folder written for an unparseable name
// early in a scan can never hold the index that the scan gives a parseable folder later;
// should an index ever reach the reserved range, assign_folder_index moves an unparseable
// folder that holds that number to a fresh generated one instead of failing. get_folders
// therefore lists the parseable folders in index order, followed by the unparseable ones in
// the order they were written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Database;

inline constexpr std::int64_t GENERATED_FOLDER_NUMBER_BASE = 1'000'000'000;

class FolderRepo {
public:
    explicit FolderRepo(Database& db) : db_(db) {}

    // Overwrites the row of this item set (its folder_number stays) or inserts one. A null
    // item set matches no row, so each call with it adds a row.
    void upsert_folder(std::optional<std::int64_t> item_set_id, std::string_view quarn_folder_name,
                       std::string_view os_folder_name, std::string_view batch_folder_id = "",
                       bool name_ready = false, bool media_ready = false,
                       std::string_view notes = "");
    // Every folder row, by folder_number.
    [[nodiscard]] std::vector<Folder> get_folders();
    // A null item set gives no folder.
    [[nodiscard]] std::optional<Folder> get_folder_by_item_set(
        std::optional<std::int64_t> item_set_id);
    // Sets the folder_number of the item set's row to the index; without such a row nothing
    // changes. Throws DbError when another parseable folder holds the index.
    void assign_folder_index(std::int64_t item_set_id, std::int64_t index);
    // media_ready becomes true when the folder has media rows and all of them are ready.
    void recalculate_folder_status(std::int64_t item_set_id);
    // media_ready becomes false whatever the rows say: the folder holds something that no row
    // lists and that must go before the folder can be exported. A non-empty `note` saying what
    // it is joins the folder's notes.
    void set_folder_media_not_ready(std::int64_t item_set_id, std::string_view note = "");

private:
    Database& db_;
};

}  // namespace tollbeck
