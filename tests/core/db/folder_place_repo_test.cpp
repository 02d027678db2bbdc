/*
 * Tests the folder and place parts of BatchDB. Folders are upserted by item set, and their number
 * can be set later with assign_folder_index. A folder without an item set gets its own row and a
 * generated number, and that number must move aside when a real index needs it. A clash between
 * two folders with item sets throws instead. Also checked: media readiness worked out from a
 * folder's files, place upserts that overwrite every property including nulls, and documents that
 * keep pointing at a place that is upserted again.
 */
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;

// Lists item set ids in the order get_folders returns them.
std::vector<std::optional<std::int64_t>> item_sets_in_order(BatchDB& db) {
    std::vector<std::optional<std::int64_t>> out;
    for (const Folder& f : db.get_folders()) out.push_back(f.item_set_id);
    return out;
}

TEST_F(DbTest, UpsertFolderOverwritesByItemSetAndKeepsTheNumber) {
    db.upsert_folder(123, "Elm", "Elm-OF123", "QRB260430F1", true, true, "first");
    db.assign_folder_index(123, 4);
    // The second upsert passes only the required arguments. The batch id, both flags and the notes
    // go back to their defaults, but the folder number 4 set by assign_folder_index is kept.
    db.upsert_folder(123, "Elm Street", "F4-elm-street-OF123");

    const auto folders = db.get_folders();
    ASSERT_EQ(folders.size(), 1u);
    const Folder expected{.folder_number = 4,
                          .batch_folder_id = "",
                          .quarn_folder_name = "Elm Street",
                          .item_set_id = 123,
                          .os_folder_name = "F4-elm-street-OF123",
                          .name_ready = false,
                          .media_ready = false,
                          .notes = ""};
    EXPECT_EQ(folders[0], expected);
    EXPECT_EQ(db.get_folder_by_item_set(123), expected);
}

TEST_F(DbTest, FoldersWithoutItemSetEachGetTheirOwnRow) {
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    // With no item set there is nothing to match on, so each upsert adds a row with a different
    // number. A lookup by a null item set finds none of them.
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    const auto folders = db.get_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_NE(folders[0].folder_number, folders[1].folder_number);
    EXPECT_EQ(db.get_folder_by_item_set(std::nullopt), std::nullopt);
}

TEST_F(DbTest, FolderValuesAreStoredVerbatim) {
    // The name contains quotes and SQL text. It must come back unchanged and leave the table with
    // its single row.
    const std::string name = "O'Brien \"House\"'); DELETE FROM quarn_folder; --";
    db.upsert_folder(5, name, name);
    EXPECT_EQ(db.get_folder_by_item_set(5)->quarn_folder_name, name);
    EXPECT_EQ(db.get_folders().size(), 1u);
}

// An unparseable folder written before the parseable ones must not take a number that the scan
// then gives as index to one of them.
TEST_F(DbTest, UnparseableFolderNeverBlocksAFolderIndex) {
    // The same scan runs twice, with the tables cleared between runs. Both runs must give folders
    // 1 to 3 their own numbers and leave "Misc" last.
    for (int scan = 0; scan < 2; ++scan) {
        db.clear_working_tables();
        db.upsert_folder(std::nullopt, "Misc", "Misc", "", false, false,
                         "Folder name not in QUARN format");
        for (std::int64_t index = 1; index <= 3; ++index) {
            const std::int64_t item_set = 300 + index;
            db.upsert_folder(item_set, "F",
                             "F" + std::to_string(index) + "-f-OF" + std::to_string(item_set));
            db.assign_folder_index(item_set, index);
        }
        const auto folders = db.get_folders();
        ASSERT_EQ(folders.size(), 4u);
        for (std::int64_t index = 1; index <= 3; ++index) {
            EXPECT_EQ(folders[index - 1].folder_number, index);
            EXPECT_EQ(folders[index - 1].item_set_id, 300 + index);
        }
        EXPECT_EQ(folders[3].item_set_id, std::nullopt);
        EXPECT_EQ(folders[3].os_folder_name, "Misc");
    }
}

TEST_F(DbTest, IndexEqualToAnUnparseableFoldersNumberMovesThatFolderAside) {
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    // The folder without an item set gets a generated number of at least
    // GENERATED_FOLDER_NUMBER_BASE.
    const std::int64_t generated = *db.get_folders()[0].folder_number;
    EXPECT_GE(generated, GENERATED_FOLDER_NUMBER_BASE);
    db.upsert_folder(300, "Elm", "Elm-OF300");
    // Asking for the generated number does not throw. Folder 300 takes it, and "Misc" moves to a
    // larger number.
    db.assign_folder_index(300, generated);

    const auto folders = db.get_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].item_set_id, 300);
    EXPECT_EQ(folders[0].folder_number, generated);
    EXPECT_EQ(folders[1].os_folder_name, "Misc");
    EXPECT_GT(folders[1].folder_number, generated);
}

TEST_F(DbTest, AssignFolderIndexWithoutRowChangesNothingAndAClashWithAnotherFolderThrows) {
    db.upsert_folder(std::nullopt, "Misc", "Misc");
    db.upsert_folder(300, "Elm", "Elm-OF300");
    db.assign_folder_index(300, 1);
    const auto before = db.get_folders();

    // before[1] is "Misc", so this asks for its generated number for an item set that has no row.
    // Nothing must change.
    db.assign_folder_index(999, *before[1].folder_number);  // item set 999 has no row
    EXPECT_EQ(db.get_folders(), before);

    db.upsert_folder(301, "Oak", "Oak-OF301");
    // Index 1 already belongs to folder 300, which has an item set, so this throws DbError. Folder
    // 300 keeps 1, and 301 lists after "Misc".
    EXPECT_THROW(db.assign_folder_index(301, 1), DbError);
    EXPECT_EQ(db.get_folder_by_item_set(300)->folder_number, 1);
    EXPECT_EQ(item_sets_in_order(db),
              (std::vector<std::optional<std::int64_t>>{300, std::nullopt, 301}));
}

TEST_F(DbTest, FolderMediaReadinessFollowsItsFiles) {
    struct Case {
        const char* name;
        std::vector<const char*> ready;  // "1", "0" or "NULL" per file
        bool expected;
    };
    // media_ready is true only when the folder has at least one file and every file has ready = 1.
    // A 0 or a NULL on any file makes it false, and so does having no files.
    const std::vector<Case> cases{
        {"no files", {}, false},
        {"three ready files", {"1", "1", "1"}, true},
        {"one file not ready", {"1", "0", "1"}, false},
        {"one file of unknown readiness", {"1", "NULL", "1"}, false},
    };
    std::int64_t item_set = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++item_set;
        // The flag is first written as the opposite of the expected result, so each case can only
        // pass if the recalculation changes it.
        db.upsert_folder(item_set, "F", "F", "", true, !c.expected);
        for (const char* ready : c.ready) {
            // The same filename is reused inside a folder; insert_media accepts duplicates.
            const auto id = add_media(item_set, "f.tif");
            RawDb(path).exec(std::string("UPDATE quarn_media SET ready = ") + ready +
                             " WHERE media_id = " + std::to_string(id));
        }
        db.recalculate_folder_status(item_set);
        EXPECT_EQ(db.get_folder_by_item_set(item_set)->media_ready, c.expected);
    }
    // An unknown folder makes no error and creates no row.
    db.recalculate_folder_status(999);  // no such folder: nothing to do
    EXPECT_EQ(db.get_folders().size(), cases.size());
}

TEST_F(DbTest, UpsertPlaceWithIdAloneAndNullsOverStoredValues) {
    // With only an id, every property is null, ready is true and notes is empty.
    db.upsert_place(196223);
    Place bare;
    bare.place_item_id = 196223;
    bare.ready = true;
    bare.notes = "";
    EXPECT_EQ(db.get_place(196223), bare);

    const PlaceProps full{.place_item = "12 Elm St",
                          .place_name = "Elm House",
                          .place_type = "Building",
                          .house_num = "12",
                          .street_name = "Elm St",
                          .street_sort = "Elm St 0012",
                          .neighborhood = "North, Mill",
                          .vmt_dist = "D1",
                          .item_set_ids = "300, 301",
                          .lat = 44.26,
                          .lon = -72.58};
    db.upsert_place(196223, full, false, "checked");
    const auto stored = db.get_place(196223);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->neighborhood, "North, Mill");
    EXPECT_EQ(stored->lat, 44.26);
    EXPECT_EQ(stored->ready, false);
    EXPECT_EQ(stored->notes, "checked");

    PlaceProps without_lat = full;
    without_lat.lat.reset();
    // Props without a latitude overwrite the stored one with null. The longitude survives only
    // because it is passed again.
    db.upsert_place(196223, without_lat);
    EXPECT_EQ(db.get_place(196223)->lat, std::nullopt);
    EXPECT_EQ(db.get_place(196223)->lon, -72.58);
    // An id that was never written gives nullopt.
    EXPECT_EQ(db.get_place(1), std::nullopt);
}

TEST_F(DbTest, UpsertPlaceKeepsDocumentsThatReferToIt) {
    add_folder(300);
    PlaceProps props;
    props.place_name = "Old";
    db.upsert_place(7, props);
    const auto doc = add_doc(300, 1, 7);
    props.place_name = "New";
    // Upserting an existing place updates its row, and the document written in between still
    // refers to place 7.
    db.upsert_place(7, props);
    EXPECT_EQ(db.get_place(7)->place_name, "New");
    EXPECT_EQ(db.get_doc(doc)->place_item_id, 7);
}

}  // namespace
}  // namespace tollbeck
