/*
 * Runs the batch row's statements through Database's prepared queries, binding parameters by
 * position. upsert_batch and recalculate_batch_ready each run two statements in one Transaction,
 * committed only after both succeed. Each other method is a single statement. The UPDATE
 * statements without a WHERE clause reach every batch row.
 */
#include "core/db/batch_repo.h"

#include "core/db/database.h"

namespace tollbeck {

namespace {

constexpr std::string_view UPDATE_BATCH = R"(
    UPDATE quarn_batch SET name = ?2, batch_folder_path = ?3, initialized_date = ?4, ready = ?5,
                           note = ?6
    WHERE batch_id = ?1)";
constexpr std::string_view INSERT_BATCH = R"(
    INSERT INTO quarn_batch (batch_id, name, batch_folder_path, initialized_date, ready, note)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6))";
constexpr std::string_view GET_BATCH = "SELECT * FROM quarn_batch ORDER BY id LIMIT 1";
constexpr std::string_view SET_BATCH_READY = "UPDATE quarn_batch SET ready = ?1, note = ?2";
constexpr std::string_view COUNT_STATS = R"(
    SELECT (SELECT count(*) FROM quarn_folder) AS folders,
           (SELECT count(*) FROM quarn_place) AS places,
           (SELECT count(*) FROM quarn_doc) AS documents,
           (SELECT count(*) FROM quarn_media) AS media)";
constexpr std::string_view UPDATE_COUNTS = R"(
    UPDATE quarn_batch SET folders_count = ?1, places_count = ?2, documents_count = ?3,
                           media_count = ?4, rejected_count = ?5, repaired_count = ?6)";
constexpr std::string_view FOLDER_READINESS = R"(
    SELECT count(*), coalesce(sum(name_ready = 1 AND media_ready = 1), 0) FROM quarn_folder)";
constexpr std::string_view SET_READY_ONLY = "UPDATE quarn_batch SET ready = ?1";

}  // namespace

void BatchRepo::upsert_batch(std::string_view batch_id, std::string_view name,
                             std::string_view batch_folder_path, std::string_view initialized_date,
                             bool ready, std::string_view note) {
    Transaction tx(db_);
    db_.query(UPDATE_BATCH)
        ->bind_all(batch_id, name, batch_folder_path, initialized_date, ready, note)
        .run();
    // changes() counts the rows the UPDATE just touched. Zero means no row has this batch_id, so
    // one is inserted; on the update path the stored counts keep their values.
    if (db_.changes() == 0) {
        db_.query(INSERT_BATCH)
            ->bind_all(batch_id, name, batch_folder_path, initialized_date, ready, note)
            .run();
    }
    // Commit comes last, so an exception from either statement leaves tx uncommitted.
    tx.commit();
}

std::optional<Batch> BatchRepo::get_batch() {
    auto q = db_.query(GET_BATCH);
    if (!q->step()) return std::nullopt;
    const RowMap row = q->row();
    return from_row<Batch>(&row);
}

void BatchRepo::set_batch_ready(bool ready, std::string_view note) {
    db_.query(SET_BATCH_READY)->bind_all(ready, note).run();
}

BatchStats BatchRepo::count_batch_stats() {
    auto q = db_.query(COUNT_STATS);
    // The scalar subqueries always give exactly one row, so the result of step() is not checked.
    q->step();
    return BatchStats{.folders = q->column_int64(0),
                      .places = q->column_int64(1),
                      .documents = q->column_int64(2),
                      .media = q->column_int64(3)};
}

void BatchRepo::update_batch_counts(const BatchCounts& counts) {
    db_.query(UPDATE_COUNTS)
        ->bind_all(counts.folders, counts.places, counts.documents, counts.media, counts.rejects,
                   counts.repaired)
        .run();
}

bool BatchRepo::recalculate_batch_ready() {
    Transaction tx(db_);
    bool ready = false;
    {
        auto q = db_.query(FOLDER_READINESS);
        q->step();
        const std::int64_t all = q->column_int64(0);
        // coalesce keeps the sum at 0 rather than NULL when the table is empty. Example: 3 folders
        // with 2 fully ready compare 2 with 3 and give false, and 0 folders give false through the
        // first test.
        ready = all > 0 && q->column_int64(1) == all;
    }
    db_.query(SET_READY_ONLY)->bind(1, ready).run();
    tx.commit();
    return ready;
}

}  // namespace tollbeck
