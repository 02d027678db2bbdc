/*
 * Tests the batch rows through the DbTest fixture, using upsert_batch, update_batch_counts,
 * recalculate_batch_ready, set_batch_ready, count_batch_stats and count_not_ready_media, and
 * checks results both through BatchDB and with raw SQL. An upsert of an existing batch id replaces
 * its descriptive fields but keeps its counts. Readiness is derived from the folder rows.
 */
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;

TEST_F(DbTest, UpsertBatchUpdatesInPlaceKeepingCountsAndAnotherIdAddsARow) {
    EXPECT_EQ(db.get_batch(), std::nullopt);
    db.upsert_batch("QRB260430", "Elm", "/batches/QRB260430_Elm", "2026-04-30", true, "n");
    db.update_batch_counts(
        {.folders = 3, .places = 4, .documents = 5, .media = 6, .rejects = 1, .repaired = 2});
    // Same batch id again without the ready flag or note: the expected row shows ready back to
    // false and note empty, while the counts set just before are kept.
    db.upsert_batch("QRB260430", "Elm Street", "/moved", "2026-05-01");

    auto batch = db.get_batch();
    ASSERT_TRUE(batch);
    const Batch expected{.id = batch->id,
                         .batch_id = "QRB260430",
                         .name = "Elm Street",
                         .batch_folder_path = "/moved",
                         .initialized_date = "2026-05-01",
                         .rejected_count = 1,
                         .ready = false,
                         .note = "",
                         .folders_count = 3,
                         .places_count = 4,
                         .documents_count = 5,
                         .media_count = 6,
                         .repaired_count = 2};
    EXPECT_EQ(*batch, expected);

    db.upsert_batch("QRB990101", "Other", "/other", "2099-01-01");
    // get_batch still gives the first batch id, so it does not return the latest row added.
    EXPECT_EQ(db.get_batch()->batch_id, "QRB260430");
    db.update_batch_counts({.folders = 9});
    add_folder(300);
    db.upsert_folder(300, "Elm", "F1-elm-OF300", "QRB260430F1", true, true);
    EXPECT_TRUE(db.recalculate_batch_ready());

    RawDb raw(path);
    // Each row renders as folders_count then ready, so "91 91" means both batch rows have 9
    // folders and are ready. The count update and the readiness recalculation therefore reached
    // the second row too, not only the one get_batch returns.
    EXPECT_EQ(raw.text("SELECT group_concat(folders_count || ready, ' ') FROM quarn_batch"),
              "91 91");
}

TEST_F(DbTest, BatchReadinessNeedsFoldersThatAreAllNameAndMediaReady) {
    db.upsert_batch("QRB260430", "Elm", "/b", "2026-04-30", true, "keep me");
    EXPECT_FALSE(db.recalculate_batch_ready());  // no folder rows
    EXPECT_EQ(db.get_batch()->ready, false);

    db.upsert_folder(300, "Elm", "F1-elm-OF300", "QRB260430F1", true, true);
    EXPECT_TRUE(db.recalculate_batch_ready());
    EXPECT_EQ(db.get_batch()->ready, true);
    // Recalculating readiness leaves the stored note alone.
    EXPECT_EQ(db.get_batch()->note, "keep me");

    // A folder whose name does not parse is never name-ready.
    db.upsert_folder(std::nullopt, "Misc", "Misc", "", false, false,
                     "Folder name not in QUARN format");
    EXPECT_FALSE(db.recalculate_batch_ready());
    EXPECT_EQ(db.get_batch()->ready, false);

    // Unlike recalculating, setting ready directly leaves the note empty.
    db.set_batch_ready(true);
    EXPECT_EQ(db.get_batch()->ready, true);
    EXPECT_EQ(db.get_batch()->note, "");
}

TEST_F(DbTest, BatchStatsCountEveryRowAndNotReadyMediaSkipsNull) {
    add_folder(300);
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    db.upsert_place(7);
    const auto doc = add_doc(300, 1, 7);
    add_media(300, "a.tif", doc);
    const auto ready = add_media(300, "b.tif", doc);
    db.set_media_status(ready, true);
    const auto unknown = add_media(300, "c.tif");
    // NULL is written with raw SQL so that a media row whose readiness is unknown exists.
    RawDb(path).exec("UPDATE quarn_media SET ready = NULL WHERE media_id = " +
                     std::to_string(unknown));

    // Every row counts, including the folder with no item set and the media row with no document.
    EXPECT_EQ(db.count_batch_stats(),
              (BatchStats{.folders = 2, .places = 1, .documents = 1, .media = 3}));
    // Of the three media rows, b.tif is true and c.tif is NULL, so the 1 is a.tif alone, which was
    // never marked ready.
    EXPECT_EQ(db.count_not_ready_media(), 1);
    EXPECT_EQ(db.get_media(unknown)->ready, std::nullopt);
}

}  // namespace
}  // namespace tollbeck
