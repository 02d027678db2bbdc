/*
 * Stores and reads the quarn_doc rows through parameterized SQL run on the shared Database.
 * insert_doc writes a row with num_pages 0 and a type description looked up from its code.
 * increment_doc_pages then raises the count file by file and moves date_accepted to the earliest
 * capture date. renumber_doc_pages recomputes the files' page numbers and the page total from the
 * document's media rows in one transaction. next_doc_index gives the folder_doc_sequence a new
 * document should take.
 */
#include "core/db/doc_repo.h"

#include "core/constants.h"
#include "core/db/database.h"

namespace tollbeck {

namespace {

// num_pages is the literal 0, so the ten placeholders take the ten bound values, with the
// looked-up description as ?6.
constexpr std::string_view INSERT_DOC = R"(
    INSERT INTO quarn_doc (place_item_id, folder_doc_sequence, item_set_id, doc_title,
                           doc_type_code, doc_type_description, date_accepted, batch_doc_id,
                           num_pages, ready, notes)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10))";
// An empty folder gives max() NULL, so the result is 0 + 1 = 1; sequences 1, 2 and 5 give 6, so
// gaps are not refilled.
constexpr std::string_view NEXT_DOC_INDEX =
    "SELECT coalesce(max(folder_doc_sequence), 0) + 1 FROM quarn_doc WHERE item_set_id = ?1";
constexpr std::string_view GET_DOC = "SELECT * FROM quarn_doc WHERE doc_item_id = ?1";
// doc_item_id breaks ties, so two documents with the same sequence always list in insertion order.
constexpr std::string_view GET_DOCS_FOR_FOLDER =
    "SELECT * FROM quarn_doc WHERE item_set_id = ?1 ORDER BY folder_doc_sequence, doc_item_id";
// Text comparison of "YYYY-MM-DD" dates orders them by time.
constexpr std::string_view INCREMENT_PAGES = R"(
    UPDATE quarn_doc SET
        num_pages = num_pages + ?2,
        date_accepted = CASE WHEN ?3 IS NOT NULL AND ?3 <> ''
                                  AND (date_accepted IS NULL OR ?3 < date_accepted)
                             THEN ?3 ELSE date_accepted END
    WHERE doc_item_id = ?1)";
// BINARY collation: byte order, digits before upper case before lower case.
constexpr std::string_view DOC_FILES_BY_NAME =
    "SELECT media_id FROM quarn_media WHERE doc_item_id = ?1 ORDER BY filename, media_id";
constexpr std::string_view SET_PAGE_NUM =
    "UPDATE quarn_media SET page_num = ?2 WHERE media_id = ?1";
// A media row with NULL pdf_pages counts as one page, and a document with no media rows gets 0
// instead of NULL.
constexpr std::string_view SET_NUM_PAGES = R"(
    UPDATE quarn_doc SET num_pages = (
        SELECT coalesce(sum(coalesce(pdf_pages, 1)), 0) FROM quarn_media WHERE doc_item_id = ?1)
    WHERE doc_item_id = ?1)";

// A missing code, or one whose lookup gives an empty view, falls back to
// UNCATEGORIZED_DESCRIPTION.
std::string_view description_of(const std::optional<std::string>& code) {
    const std::string_view known = code ? doc_type_description(*code) : std::string_view{};
    return known.empty() ? UNCATEGORIZED_DESCRIPTION : known;
}

}  // namespace

std::int64_t DocRepo::insert_doc(const NewDoc& doc) {
    db_.query(INSERT_DOC)
        ->bind_all(doc.place_item_id, doc.folder_doc_sequence, doc.item_set_id, doc.doc_title,
                   doc.doc_type_code, description_of(doc.doc_type_code), doc.date_accepted,
                   doc.batch_doc_id, doc.ready, doc.notes)
        .run();
    // Read right after run() on the same connection, so it is the id of the row just inserted.
    return db_.last_insert_rowid();
}

std::int64_t DocRepo::next_doc_index(std::optional<std::int64_t> item_set_id) {
    auto q = db_.query(NEXT_DOC_INDEX);
    // An aggregate without GROUP BY yields exactly one row, so the result of step() is not
    // checked. A null item_set_id makes "= NULL" match nothing, which gives 1.
    q->bind(1, item_set_id).step();
    return q->column_int64(0);
}

std::optional<Doc> DocRepo::get_doc(std::int64_t doc_item_id) {
    auto q = db_.query(GET_DOC);
    q->bind(1, doc_item_id);
    if (!q->step()) return std::nullopt;
    const RowMap row = q->row();
    return from_row<Doc>(&row);
}

std::vector<Doc> DocRepo::get_docs_for_folder(std::int64_t item_set_id) {
    std::vector<Doc> docs;
    auto q = db_.query(GET_DOCS_FOR_FOLDER);
    q->bind(1, item_set_id);
    while (q->step()) {
        const RowMap row = q->row();
        docs.push_back(*from_row<Doc>(&row));
    }
    return docs;
}

void DocRepo::increment_doc_pages(std::int64_t doc_item_id,
                                  std::optional<std::string_view> capture_date,
                                  std::int64_t count) {
    // Binds ?1 to ?3 in order. A nullopt capture_date binds NULL, which the CASE skips, so
    // date_accepted stays as it was.
    db_.query(INCREMENT_PAGES)->bind_all(doc_item_id, count, capture_date).run();
}

void DocRepo::renumber_doc_pages(std::int64_t doc_item_id) {
    Transaction tx(db_);
    std::vector<std::int64_t> files;
    {
        auto q = db_.query(DOC_FILES_BY_NAME);
        q->bind(1, doc_item_id);
        while (q->step()) files.push_back(q->column_int64(0));
    }
    // Pre-incremented, so the first file gets page 1. Files "a.jpg" and "B.jpg" get B = 1 and a =
    // 2, because of byte order.
    std::int64_t page = 0;
    for (const std::int64_t media_id : files) {
        db_.query(SET_PAGE_NUM)->bind_all(media_id, ++page).run();
    }
    // Counts PDF pages, so it can exceed the number of files: a 4-page PDF plus one JPEG get
    // page_num 1 and 2 but num_pages 5.
    db_.query(SET_NUM_PAGES)->bind(1, doc_item_id).run();
    tx.commit();
}

}  // namespace tollbeck
