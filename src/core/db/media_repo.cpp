/*
 * Reads and writes the quarn_media rows and their link to quarn_doc. insert_media adds a row per
 * file. assign_media_to_doc later attaches a file to a document as a page and strips the "Needs
 * Doc Type" note from its filename issues. delete_folder_records removes a folder's files and
 * documents together in one transaction. The listing queries left-join each file's document, so
 * files in no document still appear, with doc_type_code and num_pages absent.
 */
#include "core/db/media_repo.h"

#include <algorithm>

#include "core/constants.h"
#include "core/db/database.h"
#include "core/naming.h"

namespace tollbeck {

namespace {

// The 17 placeholders take the NewMedia fields in their declared order.
constexpr std::string_view INSERT_MEDIA = R"(
    INSERT INTO quarn_media (doc_item_id, item_set_id, filename, batch_media_id, filepath,
                             page_num, capture_date, file_size_mb, pixel_width, pixel_height,
                             format, format_issues, repair_issues, ready, filename_issues,
                             name_ready, pdf_pages)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))";
// Files refer to documents, so they go first.
constexpr std::string_view DELETE_FOLDER_MEDIA = "DELETE FROM quarn_media WHERE item_set_id = ?1";
// Run second, once no media row of the folder refers to these documents any more.
constexpr std::string_view DELETE_FOLDER_DOCS = "DELETE FROM quarn_doc WHERE item_set_id = ?1";
constexpr std::string_view GET_MEDIA = "SELECT * FROM quarn_media WHERE media_id = ?1";
// BINARY collation: byte order, so "Z..." lists before "a...".
constexpr std::string_view GET_MEDIA_FOR_FOLDER = R"(
    SELECT m.*, d.doc_type_code, d.num_pages
    FROM quarn_media AS m LEFT JOIN quarn_doc AS d ON d.doc_item_id = m.doc_item_id
    WHERE m.item_set_id = ?1
    ORDER BY m.filename, m.media_id)";
// Folders in number order, then as within a folder; a NULL ready counts as not ready.
constexpr std::string_view LIST_MEDIA = R"(
    SELECT m.*, d.doc_type_code, d.num_pages
    FROM quarn_media AS m LEFT JOIN quarn_doc AS d ON d.doc_item_id = m.doc_item_id
         LEFT JOIN quarn_folder AS f ON f.item_set_id = m.item_set_id
    WHERE (?1 IS NULL OR m.item_set_id = ?1) AND (?2 = 0 OR coalesce(m.ready, 0) = 0)
    ORDER BY f.folder_number, m.filename, m.media_id)";
// filename_issues is overwritten, not appended; the default "" clears it.
constexpr std::string_view SET_STATUS =
    "UPDATE quarn_media SET ready = ?2, filename_issues = ?3 WHERE media_id = ?1";
// Name and path change together, so filepath keeps ending in the current filename.
constexpr std::string_view UPDATE_FILENAME =
    "UPDATE quarn_media SET filename = ?2, filepath = ?3 WHERE media_id = ?1";
constexpr std::string_view GET_FILENAME_ISSUES =
    "SELECT filename_issues FROM quarn_media WHERE media_id = ?1";
// name_ready is set to 1, but ready is left as it was.
constexpr std::string_view ASSIGN_TO_DOC = R"(
    UPDATE quarn_media SET doc_item_id = ?2, page_num = ?3, batch_media_id = ?4, name_ready = 1,
                           filename_issues = ?5
    WHERE media_id = ?1)";
// "ready = 0" is NULL for a NULL ready, so such rows are not counted.
constexpr std::string_view COUNT_NOT_READY = "SELECT count(*) FROM quarn_media WHERE ready = 0";

// Every note equal to NEEDS_DOC_TYPE_NOTE is removed, duplicates included, and erase_if keeps the
// rest in their original order before rejoining.
std::string without_needs_doc_type(const std::optional<std::string>& issues) {
    std::vector<std::string> notes = split_filename_issues(issues);
    std::erase_if(notes, [](const std::string& note) { return note == NEEDS_DOC_TYPE_NOTE; });
    return join_filename_issues(notes);
}

}  // namespace

std::int64_t MediaRepo::insert_media(const NewMedia& m) {
    db_.query(INSERT_MEDIA)
        ->bind_all(m.doc_item_id, m.item_set_id, m.filename, m.batch_media_id, m.filepath,
                   m.page_num, m.capture_date, m.file_size_mb, m.pixel_width, m.pixel_height,
                   m.format, m.format_issues, m.repair_issues, m.ready, m.filename_issues,
                   m.name_ready, m.pdf_pages)
        .run();
    // The id of the row inserted just above on this connection.
    return db_.last_insert_rowid();
}

void MediaRepo::delete_folder_records(std::int64_t item_set_id) {
    // Both deletes commit together at tx.commit().
    Transaction tx(db_);
    db_.query(DELETE_FOLDER_MEDIA)->bind(1, item_set_id).run();
    db_.query(DELETE_FOLDER_DOCS)->bind(1, item_set_id).run();
    tx.commit();
}

std::optional<Media> MediaRepo::get_media(std::int64_t media_id) {
    auto q = db_.query(GET_MEDIA);
    q->bind(1, media_id);
    if (!q->step()) return std::nullopt;
    const RowMap row = q->row();
    return from_row<Media>(&row);
}

// Rows come in byte order of filename, with media_id breaking ties between equal names.
std::vector<MediaWithDoc> MediaRepo::get_media_for_folder(std::int64_t item_set_id) {
    std::vector<MediaWithDoc> media;
    auto q = db_.query(GET_MEDIA_FOR_FOLDER);
    q->bind(1, item_set_id);
    while (q->step()) {
        const RowMap row = q->row();
        media.push_back(*from_row<MediaWithDoc>(&row));
    }
    return media;
}

std::vector<MediaWithDoc> MediaRepo::list_media(std::optional<std::int64_t> item_set_id,
                                                bool not_ready_only) {
    std::vector<MediaWithDoc> media;
    auto q = db_.query(LIST_MEDIA);
    // ?1 NULL (nullopt) matches every folder, and ?2 false binds 0, which disables the readiness
    // filter. Files whose folder has no row sort first, because SQLite orders a NULL folder_number
    // before numbers.
    q->bind_all(item_set_id, not_ready_only);
    while (q->step()) {
        const RowMap row = q->row();
        media.push_back(*from_row<MediaWithDoc>(&row));
    }
    return media;
}

void MediaRepo::set_media_status(std::int64_t media_id, bool ready,
                                 std::string_view filename_issues) {
    db_.query(SET_STATUS)->bind_all(media_id, ready, filename_issues).run();
}

void MediaRepo::update_media_filename(std::int64_t media_id, std::string_view filename,
                                      std::string_view filepath) {
    db_.query(UPDATE_FILENAME)->bind_all(media_id, filename, filepath).run();
}

void MediaRepo::assign_media_to_doc(std::int64_t media_id, std::int64_t doc_item_id,
                                    std::int64_t page_num,
                                    std::optional<std::string_view> batch_media_id) {
    // The read and the rewrite of filename_issues share one transaction, so the notes kept are the
    // ones just read.
    Transaction tx(db_);
    std::optional<std::string> issues;
    {
        auto q = db_.query(GET_FILENAME_ISSUES);
        q->bind(1, media_id);
        // With no such row, issues stays empty, and the update below matches nothing.
        if (q->step()) issues = q->row().get_text("filename_issues");
    }
    db_.query(ASSIGN_TO_DOC)
        ->bind_all(media_id, doc_item_id, page_num, batch_media_id, without_needs_doc_type(issues))
        .run();
    tx.commit();
}

std::int64_t MediaRepo::count_not_ready_media() {
    auto q = db_.query(COUNT_NOT_READY);
    // count(*) always yields one row, so step() is not checked.
    q->step();
    return q->column_int64(0);
}

}  // namespace tollbeck
