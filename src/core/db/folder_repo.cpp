/*
 * Keeps the quarn_folder rows, one per item set, together with their folder numbers and media
 * readiness. upsert_folder inserts a row whose number is generated from the reserved range.
 * assign_folder_index later sets that number to the folder index, first moving aside a folder with
 * no item set that occupies it. recalculate_folder_status derives media_ready from the folder's
 * media rows, while set_folder_media_not_ready forces it false and records a note. The
 * generated-number expression is shared by the insert and the move-aside statement through a macro
 * that is undefined after use.
 */
#include "core/db/folder_repo.h"

#include "core/constants.h"
#include "core/db/database.h"

namespace tollbeck {

namespace {

// The next generated folder number: above the reserved base, above every number present, and
// above every number the table's AUTOINCREMENT sequence has seen, so none is reused after the
// rows are cleared. ?1 is the base.
#define NEXT_GENERATED_NUMBER                                                 \
    "max(?1, (SELECT coalesce(max(folder_number), 0) + 1 FROM quarn_folder)," \
    " coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'quarn_folder'), 0) + 1)"

// "WHERE true" keeps the upsert clause from being read as part of the SELECT.
constexpr std::string_view UPSERT_FOLDER =
    "INSERT INTO quarn_folder (folder_number, batch_folder_id, quarn_folder_name, item_set_id,"
    " os_folder_name, name_ready, media_ready, notes)"
    " SELECT " NEXT_GENERATED_NUMBER
    ", ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE true"
    " ON CONFLICT (item_set_id) DO UPDATE SET batch_folder_id = excluded.batch_folder_id,"
    " quarn_folder_name = excluded.quarn_folder_name, os_folder_name = excluded.os_folder_name,"
    " name_ready = excluded.name_ready, media_ready = excluded.media_ready,"
    " notes = excluded.notes";

// Parseable folders, whose numbers are indexes, sort before the generated numbers of the others.
constexpr std::string_view GET_FOLDERS = "SELECT * FROM quarn_folder ORDER BY folder_number";
constexpr std::string_view GET_FOLDER = "SELECT * FROM quarn_folder WHERE item_set_id = ?1";

// Only a folder without item set is moved, and only when the item set to be numbered exists.
constexpr std::string_view MOVE_ASIDE =
    "UPDATE quarn_folder SET folder_number = " NEXT_GENERATED_NUMBER
    " WHERE folder_number = ?2 AND item_set_id IS NULL"
    " AND EXISTS (SELECT 1 FROM quarn_folder WHERE item_set_id = ?3)";
// Must run after MOVE_ASIDE has freed the index; otherwise it would collide with the folder still
// holding it.
constexpr std::string_view ASSIGN_INDEX =
    "UPDATE quarn_folder SET folder_number = ?2 WHERE item_set_id = ?1";

// Rows with ready 1, 1 and 0 give count 3 but sum 2, so the result is false. A NULL ready makes
// "ready = 1" NULL, which sum() skips, so it counts as not ready. No rows gives false.
constexpr std::string_view RECALCULATE_STATUS = R"(
    UPDATE quarn_folder SET media_ready = (
        SELECT count(*) > 0 AND count(*) = coalesce(sum(ready = 1), 0)
        FROM quarn_media WHERE item_set_id = ?1)
    WHERE item_set_id = ?1)";

// An empty note leaves notes untouched. Empty or NULL notes become the note alone; otherwise,
// notes "x" and note "y" become "x", the separator ?3, then "y".
constexpr std::string_view MEDIA_NOT_READY =
    "UPDATE quarn_folder SET media_ready = 0,"
    " notes = CASE WHEN ?2 = '' THEN notes WHEN coalesce(notes, '') = '' THEN ?2"
    " ELSE notes || ?3 || ?2 END"
    " WHERE item_set_id = ?1";

#undef NEXT_GENERATED_NUMBER

}  // namespace

void FolderRepo::upsert_folder(std::optional<std::int64_t> item_set_id,
                               std::string_view quarn_folder_name, std::string_view os_folder_name,
                               std::string_view batch_folder_id, bool name_ready, bool media_ready,
                               std::string_view notes) {
    // ?1 is the base used only inside the generated-number expression. On conflict, folder_number
    // and item_set_id are not in the SET list, so an existing row keeps its number.
    db_.query(UPSERT_FOLDER)
        ->bind_all(GENERATED_FOLDER_NUMBER_BASE, batch_folder_id, quarn_folder_name, item_set_id,
                   os_folder_name, name_ready, media_ready, notes)
        .run();
}

std::vector<Folder> FolderRepo::get_folders() {
    std::vector<Folder> folders;
    auto q = db_.query(GET_FOLDERS);
    while (q->step()) {
        const RowMap row = q->row();
        folders.push_back(*from_row<Folder>(&row));
    }
    return folders;
}

std::optional<Folder> FolderRepo::get_folder_by_item_set(std::optional<std::int64_t> item_set_id) {
    // Returns before querying, since the bound value would be NULL and match nothing anyway.
    if (!item_set_id) return std::nullopt;
    auto q = db_.query(GET_FOLDER);
    q->bind(1, *item_set_id);
    if (!q->step()) return std::nullopt;
    const RowMap row = q->row();
    return from_row<Folder>(&row);
}

void FolderRepo::assign_folder_index(std::int64_t item_set_id, std::int64_t index) {
    // Both updates commit together. For example, an index of 1000000000 held by an unparseable
    // folder moves that folder to max(base, largest number + 1, sequence + 1) before the index is
    // assigned.
    Transaction tx(db_);
    db_.query(MOVE_ASIDE)->bind_all(GENERATED_FOLDER_NUMBER_BASE, index, item_set_id).run();
    db_.query(ASSIGN_INDEX)->bind_all(item_set_id, index).run();
    tx.commit();
}

void FolderRepo::recalculate_folder_status(std::int64_t item_set_id) {
    db_.query(RECALCULATE_STATUS)->bind(1, item_set_id).run();
}

void FolderRepo::set_folder_media_not_ready(std::int64_t item_set_id, std::string_view note) {
    // FILENAME_ISSUE_SEP is bound as ?3, the text placed between existing notes and the new one.
    db_.query(MEDIA_NOT_READY)->bind_all(item_set_id, note, FILENAME_ISSUE_SEP).run();
}

}  // namespace tollbeck
