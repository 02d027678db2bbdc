/*
 * Tests BatchDB's export queries, each of which returns RowMap rows that join place, document,
 * folder and media data. They check row order, which joined columns are filled, and the number of
 * columns in each row. The absent helper tells a column that is present but NULL apart from a key
 * the row lacks, so each absent check also proves that the column exists.
 */
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;

// True only when the key exists and holds std::monostate. A missing key gives false, so the assert
// fails on a misspelled column instead of passing.
bool absent(const RowMap& row, std::string_view column) {
    const Value* v = row.find(column);
    return v != nullptr && std::holds_alternative<std::monostate>(*v);
}

TEST_F(DbTest, PlacesForExportOneRowPerPlaceWithOrWithoutDocuments) {
    db.upsert_folder(301, "Oak Folder", "F2-oak-OF301");
    db.upsert_folder(300, "Elm Folder", "F1-elm-OF300");
    PlaceProps props;
    props.place_name = "Lonely";
    db.upsert_place(9, props);
    props.place_name = "Shared";
    db.upsert_place(7, props);
    add_doc(301, 1, 7);
    add_doc(300, 1, 7);
    add_doc(300, 2, 7);

    // There is one row per place even though place 7 has three documents in two folders. Place 7
    // comes before place 9, although 9 was written first.
    const auto rows = db.places_for_export();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get_int("place_item_id"), 7);
    // The reported folder is 300's, although the first document for place 7 was written in folder
    // 301.
    EXPECT_EQ(rows[0].get_int("folder_item_set_id"), 300);
    EXPECT_EQ(rows[0].get_text("quarn_folder_name"), "Elm Folder");
    EXPECT_EQ(rows[0].get_bool("ready"), true);
    EXPECT_EQ(rows[1].get_text("place_name"), "Lonely");
    // A place with no documents still gets a row, with its folder columns NULL.
    EXPECT_TRUE(absent(rows[1], "quarn_folder_name"));
    EXPECT_TRUE(absent(rows[1], "folder_item_set_id"));
    // Each place row has 16 columns.
    EXPECT_EQ(rows[1].size(), 16u);
}

TEST_F(DbTest, DocsForExportAddPlaceAndFolderColumnsInFolderOrder) {
    db.upsert_folder(301, "Oak Folder", "F2-oak-OF301");
    db.assign_folder_index(301, 2);
    db.upsert_folder(300, "Elm Folder", "F1-elm-OF300");
    db.assign_folder_index(300, 1);
    PlaceProps props;
    props.street_sort = "Elm 12";
    props.neighborhood = "North";
    props.vmt_dist = "D1";
    props.lat = 1.5;
    props.lon = -2.5;
    db.upsert_place(7, props);
    add_doc(301, 1, 7);
    add_doc(300, 2);
    add_doc(300, 1, 7);
    // A document whose folder row has gone (foreign keys off for this raw connection).
    RawDb(path).exec(
        "INSERT INTO quarn_doc (folder_doc_sequence, item_set_id, batch_doc_id) "
        "VALUES (5, 555, 'orphan')");

    const auto rows = db.docs_for_export();
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.get_text("batch_doc_id").value_or("?"));
    // The expected order is the orphan first, then folder number 1's documents by sequence (D1,
    // D2), then folder 2's D1.
    EXPECT_EQ(ids, (std::vector<std::string>{"orphan", "D1", "D2", "D1"}));
    EXPECT_EQ(rows[1].get_int("folder_item_set_id"), 300);
    EXPECT_EQ(rows[1].get_text("street_sort"), "Elm 12");
    EXPECT_EQ(rows[1].get_real("place_lat"), 1.5);
    EXPECT_EQ(rows[1].get_real("place_lon"), -2.5);
    EXPECT_EQ(rows[3].get_text("quarn_folder_name"), "Oak Folder");
    // D2 has no place, so its place columns are NULL.
    EXPECT_TRUE(absent(rows[2], "neighborhood"));  // no place
    EXPECT_TRUE(absent(rows[0], "quarn_folder_name"));
    // Each document row has 19 columns, counted as 12 plus 7.
    EXPECT_EQ(rows[0].size(), 12u + 7u);
}

TEST_F(DbTest, MediaForExportByFolderThenByteOrderWithDocumentColumns) {
    add_folder(301);
    add_folder(300);
    const auto doc = add_doc(300, 1);
    // Adding zero pages leaves doc_pages at 0, which is not NULL, so it can be told apart from a
    // file in no document.
    db.increment_doc_pages(doc, std::nullopt, 0);
    add_media(301, "a.tif");
    add_media(300, "apple.tif", doc);
    add_media(300, "Zebra.tif");

    const auto rows = db.media_for_export();
    ASSERT_EQ(rows.size(), 3u);
    // Folder 300's files come before folder 301's, even though folder 301 was written first.
    // Within a folder the order is by filename bytes, so "Zebra.tif" comes before "apple.tif".
    EXPECT_EQ(rows[0].get_text("filename"), "Zebra.tif");
    EXPECT_EQ(rows[1].get_text("filename"), "apple.tif");
    EXPECT_EQ(rows[2].get_text("filename"), "a.tif");
    EXPECT_EQ(rows[1].get_text("batch_doc_id"), "D1");
    EXPECT_EQ(rows[1].get_int("doc_pages"), 0);
    // The file in no document has all its document columns NULL.
    for (const char* column : {"doc_type_code", "batch_doc_id", "doc_pages"}) {
        EXPECT_TRUE(absent(rows[0], column)) << column;
    }
    EXPECT_EQ(rows[0].get_bool("name_ready"), false);
}

TEST_F(DbTest, FoldersForExportInFolderNumberOrder) {
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    db.upsert_folder(301, "Oak", "F2-oak-OF301");
    db.assign_folder_index(301, 2);
    db.upsert_folder(300, "Elm", "F1-elm-OF300");
    db.assign_folder_index(300, 1);
    // Folders are listed by folder number. The "Misc" folder has no item set and no assigned
    // index, so it sorts after numbers 1 and 2.
    const auto rows = db.folders_for_export();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].get_int("folder_number"), 1);
    EXPECT_EQ(rows[1].get_int("folder_number"), 2);
    EXPECT_EQ(rows[2].get_text("os_folder_name"), "Misc");
    // Each folder row has 8 columns.
    EXPECT_EQ(rows[0].size(), 8u);
}

}  // namespace
}  // namespace tollbeck
